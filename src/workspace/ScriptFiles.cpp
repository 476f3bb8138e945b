#include "workspace/ScriptFiles.h"

#include "common/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {

bool ReadScriptFile(const std::string& path, std::string& bytes, std::string& why) {
    // Checked on the open descriptor: the name may be swapped for something
    // else between a check and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        why = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        ok = false;
    } else if (std::size_t(st.st_size) > kMaxScriptFileBytes) {
        why = path + ": larger than " + std::to_string(kMaxScriptFileBytes >> 20) + " MiB";
        ok = false;
    }
    std::string data;
    // Read to the end: a file that grows meanwhile is still held to the limit.
    char chunk[65536];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (data.size() + std::size_t(n) > kMaxScriptFileBytes) {
            why = path + ": larger than " + std::to_string(kMaxScriptFileBytes >> 20) + " MiB";
            ok = false;
        } else {
            data.append(chunk, std::size_t(n));
        }
    }
    ::close(fd);
    if (ok) bytes = std::move(data);
    return ok;
}

bool SaveScriptFile(const std::string& path, const std::string& bytes, std::string& why) {
    std::string error;
    if (WriteFileAtomic(path, bytes, &error)) return true;
    why = error;
    return false;
}

std::optional<std::string> ScriptOutputPath(const std::string& folder, const std::string& name,
                                            bool pickedByUser, std::string& why) {
    if (name.empty()) {
        why = "no file name";
        return std::nullopt;
    }
    if (pickedByUser) return name;
    if (name.front() == '/') {
        why = "'" + name + "': a script writes only inside its own folder (absolute path)";
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            why = "'" + name + "': a script writes only inside its own folder ('..')";
            return std::nullopt;
        }
        start = end + 1;
    }
    const std::string base = folder.empty() ? std::string(".") : folder;
    return base.back() == '/' ? base + name : base + "/" + name;
}

} // namespace kalvo
