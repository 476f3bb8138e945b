/*
 * Holds an exclusive flock on the folder's instance.lock from construction until destruction,
 * keeping its descriptor open.
 */
#include "shell/InstanceLock.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace kalvo {

TInstanceLock::TInstanceLock(const std::string& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    const std::string name = directory + "/instance.lock";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // LOCK_NB fails at once when another process holds it; FFd then stays -1.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    FFd = fd;
}

TInstanceLock::~TInstanceLock() {
    if (FFd >= 0) ::close(FFd);
}

} // namespace kalvo
