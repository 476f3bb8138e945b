/*
 * Reads and writes whole files through POSIX descriptors, reporting failures as text built with
 * strerror into an optional error string. ReadFileBytes and ReadRegularFile both read in 64 KiB
 * chunks and retry reads cut short by a signal; the second also refuses anything that is not a
 * regular file and anything past maxBytes. WriteFileAtomic writes a temporary file beside the
 * target, flushes it and renames it over the target, then flushes the folder that DirectoryOf
 * names. MakeDirectories uses DirectoryOf to climb to the parents.
 */
#include "common/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {

namespace {

// The message has the form: Cannot open "/a/b": followed by the system's text for the error
// number.
std::string ErrText(const std::string& what, const std::string& path, int err) {
    return what + " \"" + path + "\": " + std::strerror(err);
}

// A null error pointer means the caller wants no text, so the message is dropped.
void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// write may store fewer bytes than asked, so the loop moves past each partial write until n
// reaches zero; an interrupted call is retried, and any other failure leaves errno for the caller.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

} // namespace

// Examples: "a/b/c" gives "a/b", "/c" gives "/", "c" gives "."; with a trailing slash only that
// slash goes, so "a/b/" gives "a/b".
std::string DirectoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool MakeDirectories(const std::string& path, unsigned mode, std::string* error) {
    if (path.empty()) return true;
    struct stat st {};
    // An existing folder ends the recursion at once, so only the missing levels are created, from
    // the top down.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        SetError(error, ErrText("Not a folder", path, ENOTDIR));
        return false;
    }
    // Parents are made first, and the recursion stops at "." and "/", which need no creating;
    // EEXIST is accepted below because another process may create the folder between the stat and
    // the mkdir.
    std::string parent = DirectoryOf(path);
    if (parent != path && parent != "." && parent != "/" && !MakeDirectories(parent, mode, error))
        return false;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        SetError(error, ErrText("Cannot create folder", path, errno));
        return false;
    }
    return true;
}

bool ReadFileBytes(const std::string& path, std::string& data, std::string* error, bool* missing) {
    // missing is cleared first, so it is true only for ENOENT from open; data is left untouched
    // when open fails but may hold part of the file after a read error.
    if (missing) *missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        SetError(error, ErrText("Cannot open", path, errno));
        return false;
    }
    data.clear();
    struct stat st {};
    // The size only sizes the reserve; the loop reads to end of file regardless, so a file that
    // changes size meanwhile is still read fully.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            SetError(error, ErrText("Cannot read", path, err));
            return false;
        }
        if (r == 0) break;
        data.append(buf, std::size_t(r));
    }
    ::close(fd);
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& data,
                     std::string* error) {
    // The size is rounded down to whole MiB: a maxBytes of 4194304 gives "larger than 4 MiB".
    const std::string tooLarge = "larger than " + std::to_string(maxBytes >> 20) + " MiB";
    // Checked on the open descriptor: the name may be swapped between a
    // check and the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetError(error, std::strerror(errno));
        return false;
    }
    // why keeps the first reason for failure; once it is set it stops the read loop, and data
    // keeps its old content.
    std::string why;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (std::size_t(st.st_size) > maxBytes)
        why = tooLarge;
    std::string read;
    char buf[65536];
    while (why.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            why = std::strerror(errno);
        else if (n == 0)
            break;
        else if (read.size() + std::size_t(n) > maxBytes)
            why = tooLarge;
        else
            read.append(buf, std::size_t(n));
    }
    ::close(fd);
    if (!why.empty()) {
        SetError(error, why);
        return false;
    }
    data = std::move(read);
    return true;
}

bool WriteFileAtomic(const std::string& linkOrPath, std::string_view data, std::string* error) {
    // Replacing a symbolic link would cut it; write to the file it points at.
    std::string path = linkOrPath;
    struct stat lst {};
    // realpath resolves the whole chain of links; if it fails, the given path is kept.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
    }
    std::string dir = DirectoryOf(path);
    // The temporary name sits next to the target so that the rename stays within one file system;
    // mkstemp fills in the six X characters.
    std::string tmpl = path + ".tmp.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        SetError(error, ErrText("Cannot create a temporary file for", path, errno));
        return false;
    }
    // fail saves errno before close and unlink can change it, removes the temporary file, and
    // always answers false so that callers can return its result directly.
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        SetError(error, ErrText(what, path, err));
        return false;
    };
    // mkstemp makes the file 0600; keep the bits of the file being replaced,
    // or give a new one the usual bits of the user's umask.
    struct stat st {};
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once; with the
        // common 022 a new file gets 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) return fail("Cannot set the permissions of");
    if (!WriteAll(fd, data.data(), data.size())) return fail("Cannot write");
    if (::fsync(fd) != 0) return fail("Cannot flush");
    // close can report a delayed write error, so its result is checked; fail is not used here
    // because the descriptor is already closed.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        SetError(error, ErrText("Cannot write", path, err));
        return false;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        SetError(error, ErrText("Cannot replace", path, err));
        return false;
    }
    // The rename itself must reach the disk, or a crash could bring back the old file.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is not treated as an error, since the file is already in
    // place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace kalvo
