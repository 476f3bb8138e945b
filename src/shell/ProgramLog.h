#pragma once
// The program's text log: one entry per line, "dd-mm-yyyy hh:nn:ss:zzz text"
// (local time), at most kMaxLines lines. Entries are appended to the file, so
// a crash loses at most the entry being written; when the file would grow past
// the limit, the newest kMaxLines lines replace it through a temporary file
// and a rename, so the old log stays whole until the new one is complete.
//
// Log never throws: a failed write is remembered (LastError) and the next
// entry tries again. That makes it safe to call from an error handler.
//
// Thread: any (entries are serialised by an internal lock); normally the main
// thread.
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace kalvo {

class TProgramLog {
public:
    static constexpr std::size_t kMaxLines = 10000;

    // No log: Log does nothing until Open.
    TProgramLog() = default;
    TProgramLog(const TProgramLog&) = delete;
    TProgramLog& operator=(const TProgramLog&) = delete;

    // Starts logging to the file, continuing an existing one. A file that
    // cannot be read is ignored: the log starts empty and replaces it.
    void Open(std::string FileName);
    bool Active() const;
    const std::string& FileName() const { return FFileName; }

    // Appends one entry; line breaks inside text become spaces.
    void Log(std::string_view Text) noexcept;
    // "Exception: %s" with the exception's text.
    void LogException(std::exception_ptr Error) noexcept;

    // The lines kept (oldest first).
    std::deque<std::string> Lines() const;
    // Why the last write failed; empty after a successful one.
    std::string LastError() const;

private:
    bool AppendLine(const std::string& Line);
    bool RewriteFile();

    mutable std::mutex FLock;
    std::string FFileName;
    bool FActive = false;
    std::deque<std::string> FLines;
    // The file holds exactly FLines (false after a failed write, so the next
    // entry writes the whole list instead of appending to a partial file).
    bool FFileInSync = false;
    std::string FLastError;
};

// The time stamp of a log line for the given local time: "dd-mm-yyyy hh:nn:ss:zzz".
std::string LogTimeStamp();

} // namespace kalvo
