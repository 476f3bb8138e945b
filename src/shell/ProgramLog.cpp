#include "shell/ProgramLog.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "common/TextFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kalvo {

std::string LogTimeStamp() {
    return DateTimeToStr(Now());
}

void TProgramLog::Open(std::string FileName) {
    std::lock_guard lock(FLock);
    FFileName = std::move(FileName);
    FActive = true;
    FLines.clear();
    FLastError.clear();
    std::string data;
    bool missing = false;
    if (!ReadFileBytes(FFileName, data, nullptr, &missing)) {
        // Missing: the first entry creates it. Unreadable: the first entry
        // replaces it.
        FFileInSync = missing;
        return;
    }
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FLines.push_back(std::move(line));
        if (FLines.size() > kMaxLines) FLines.pop_front();
        start = end + 1;
    }
    // A file we can simply append to ends with a line break and holds no more
    // lines than we keep; any other is rewritten by the first entry.
    FFileInSync = (data.empty() || data.back() == '\n') &&
                  std::count(data.begin(), data.end(), '\n') == std::ptrdiff_t(FLines.size());
}

bool TProgramLog::Active() const {
    std::lock_guard lock(FLock);
    return FActive;
}

bool TProgramLog::AppendLine(const std::string& Line) {
    int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        FLastError = FFileName + ": " + std::strerror(errno);
        return false;
    }
    std::string data = Line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            FLastError = FFileName + ": " + std::strerror(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    if (::close(fd) != 0 && ok) {
        FLastError = FFileName + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

bool TProgramLog::RewriteFile() {
    std::string data;
    for (const auto& line : FLines) {
        data += line;
        data += '\n';
    }
    std::string error;
    if (!WriteFileAtomic(FFileName, data, &error)) {
        FLastError = error;
        return false;
    }
    return true;
}

void TProgramLog::Log(std::string_view Text) noexcept {
    try {
        std::lock_guard lock(FLock);
        if (!FActive) return;
        std::string line = LogTimeStamp() + " ";
        line.append(Text);
        // One entry is one line, or the limit would count wrong.
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        FLines.push_back(line);
        bool dropped = false;
        while (FLines.size() > kMaxLines) {
            FLines.pop_front();
            dropped = true;
        }
        bool ok = FFileInSync && !dropped ? AppendLine(line) : RewriteFile();
        FFileInSync = ok;
        if (ok) FLastError.clear();
    } catch (...) {
        // Out of memory or a lock failure: the entry is lost, nothing is raised.
    }
}

void TProgramLog::LogException(std::exception_ptr Error) noexcept {
    try {
        Log("Exception: " + ExceptionText(Error));
    } catch (...) {
    }
}

std::deque<std::string> TProgramLog::Lines() const {
    std::lock_guard lock(FLock);
    return FLines;
}

std::string TProgramLog::LastError() const {
    std::lock_guard lock(FLock);
    return FLastError;
}

} // namespace kalvo
