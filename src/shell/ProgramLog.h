#pragma once
// The program's text log: one entry per line, "dd-mm-yyyy hh:nn:ss:zzz text"
// (local time). Entries are appended to the file; once it holds
// kMaxLines + kTrimBatch lines the oldest kTrimBatch go at once: the newest
// kMaxLines replace the file through a temporary file and a rename, so the
// old log stays whole until the new one is complete, and a full log costs
// one rewrite per kTrimBatch entries instead of one per entry.
//
// Log stamps the entry and queues it; a writer thread of the log does the
// disk work. No caller (a polling thread, the main thread) waits for the
// disk, and the queue's lock is never held during a write. The writer hands
// the file whole lines only, and drains the queue before it ends (Close, or
// the destructor).
//
// Log never throws: a failed write is remembered (LastError) and the next
// batch tries again. That makes it safe to call from an error handler.
//
// Thread: any. Open and Close from one thread (the main thread), not while
// another thread logs into the same object for the first time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvo {

class TProgramLog {
public:
    static constexpr std::size_t kMaxLines = 10000;
    static constexpr std::size_t kTrimBatch = 1000;

    // No log: Log does nothing until Open.
    TProgramLog() = default;
    // Drains what was logged into the file.
    ~TProgramLog();
    TProgramLog(const TProgramLog&) = delete;
    TProgramLog& operator=(const TProgramLog&) = delete;

    // Starts logging to the file, continuing an existing one. A file that
    // cannot be read is ignored: the log starts empty and replaces it.
    void Open(std::string FileName);
    // Writes what is queued and ends the writer; Log does nothing afterwards.
    void Close();
    bool Active() const;
    const std::string& FileName() const { return FFileName; }

    // Queues one entry; line breaks inside text become spaces.
    void Log(std::string_view Text) noexcept;
    // "Exception: %s" with the exception's text.
    void LogException(std::exception_ptr Error) noexcept;
    // Returns once every entry logged before the call has been handed to the
    // file (or failed). For tests and benchmarks.
    void Flush();

    // The lines the file holds (oldest first), as of the last write.
    std::deque<std::string> Lines() const;
    // Why the last write failed; empty after a successful one.
    std::string LastError() const;

private:
    void WriterLoop();
    void WriteBatch(std::vector<std::string>& Batch);
    bool Append(const std::string& Data);
    bool Rewrite();
    void CloseFile();

    std::string FFileName;

    // The queue, guarded by FQueueLock (never held during a write).
    mutable std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    std::vector<std::string> FQueue;
    bool FActive = false;
    bool FStopping = false;
    bool FWriterRunning = false;
    uint64_t FQueued = 0;  // entries queued since Open
    uint64_t FWritten = 0; // of those, entries the writer is done with
    std::thread FWriter;   // Open and Close only

    // The writer's state; FStateLock lets readers look at it.
    mutable std::mutex FStateLock;
    std::deque<std::string> FLines;
    // The file holds exactly FLines (false after a failed write, so the next
    // batch writes the whole list instead of appending to a partial file).
    bool FFileInSync = false;
    std::string FLastError;
    int FFd = -1; // writer thread only
};

// The time stamp of a log line for the given local time: "dd-mm-yyyy hh:nn:ss:zzz".
std::string LogTimeStamp();

} // namespace kalvo
