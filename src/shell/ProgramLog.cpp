/*
 * Writes timestamped log lines to a file through a background writer thread. Log formats each
 * entry and queues it under FQueueLock. WriterLoop takes the whole queue at once, and WriteBatch
 * adds it to FLines under FStateLock. It then either appends to the open descriptor, or rewrites
 * the file from FLines when the log grew past its limit or the file is out of step. FQueued and
 * FWritten count entries so Flush can wait for the entries already logged. Open loads an existing
 * file and starts the writer; Close stops the writer after the queue is drained.
 */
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

TProgramLog::~TProgramLog() {
    Close();
}

// Close first, so reopening joins the previous writer before its state is replaced.
void TProgramLog::Open(std::string FileName) {
    Close();
    std::deque<std::string> lines;
    bool inSync = false;
    std::string data;
    bool missing = false;
    if (ReadFileBytes(FileName, data, nullptr, &missing)) {
        std::size_t start = 0;
        while (start < data.size()) {
            std::size_t end = data.find('\n', start);
            if (end == std::string::npos) end = data.size();
            std::string line = data.substr(start, end - start);
            // CRLF line ends lose the CR, so stored lines hold only their text.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
        // A file we can simply append to ends with a line break and holds no
        // more lines than a full log; any other is rewritten by the first entry.
        inSync = (data.empty() || data.back() == '\n') &&
                 std::count(data.begin(), data.end(), '\n') == std::ptrdiff_t(lines.size());
        // A file over 11000 lines is cut to the newest 10000 in memory; marking it out of step
        // makes the first batch write the cut list out.
        if (lines.size() > kMaxLines + kTrimBatch) {
            while (lines.size() > kMaxLines) lines.pop_front();
            inSync = false;
        }
    } else {
        // Missing: the first entry creates it. Unreadable: the first entry
        // replaces it.
        inSync = missing;
    }
    {
        std::lock_guard state(FStateLock);
        FLines = std::move(lines);
        FFileInSync = inSync;
        FLastError.clear();
    }
    // Set before the thread starts, so the writer reads it without a lock.
    FFileName = std::move(FileName);
    {
        std::lock_guard queue(FQueueLock);
        FActive = true;
        FStopping = false;
        FWriterRunning = true;
        // The counters restart with each Open, so Flush compares only this session's entries.
        FQueued = FWritten = 0;
    }
    FWriter = std::thread([this] { WriterLoop(); });
}

void TProgramLog::Close() {
    // Never opened, or already closed: there is no writer to stop.
    if (!FWriter.joinable()) return;
    {
        std::lock_guard queue(FQueueLock);
        // FActive false makes later Log calls drop their entries. FStopping wakes the writer,
        // which ends only once the queue is empty, so join waits for the last entries.
        FActive = false;
        FStopping = true;
    }
    FQueueChanged.notify_all();
    FWriter.join();
}

bool TProgramLog::Active() const {
    std::lock_guard lock(FQueueLock);
    return FActive;
}

void TProgramLog::Log(std::string_view Text) noexcept {
    try {
        std::string line = LogTimeStamp() + " ";
        line.append(Text);
        // One entry is one line, or the limit would count wrong.
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        {
            std::lock_guard lock(FQueueLock);
            // Before Open or after Close the entry is discarded.
            if (!FActive) return;
            FQueue.push_back(std::move(line));
            ++FQueued;
        }
        FQueueChanged.notify_all();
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

void TProgramLog::Flush() {
    std::unique_lock lock(FQueueLock);
    // Entries logged after this snapshot are not waited for. With no writer running (never opened,
    // or closed) the wait returns at once.
    const uint64_t target = FQueued;
    FQueueChanged.wait(lock, [&] { return FWritten >= target || !FWriterRunning; });
}

void TProgramLog::WriterLoop() {
    std::vector<std::string> batch;
    std::unique_lock lock(FQueueLock);
    for (;;) {
        FQueueChanged.wait(lock, [&] { return !FQueue.empty() || FStopping; });
        if (FQueue.empty()) break; // stopping, and everything is handed over
        // The swap hands the whole queue to the writer and leaves FQueue empty, since batch was
        // cleared. Loggers can keep queuing while the batch is written without the lock.
        batch.swap(FQueue);
        lock.unlock();
        const std::size_t count = batch.size();
        WriteBatch(batch);
        batch.clear();
        lock.lock();
        // Counted only after the write, so Flush returns after the disk work and not before.
        FWritten += count;
        FQueueChanged.notify_all();
    }
    // Wakes Flush callers whose targets will now never be reached by the counters.
    FWriterRunning = false;
    FQueueChanged.notify_all();
    lock.unlock();
    CloseFile();
}

void TProgramLog::WriteBatch(std::vector<std::string>& Batch) {
    std::string data;
    for (const auto& line : Batch) {
        data += line;
        data += '\n';
    }
    bool trim = false, inSync = false;
    {
        std::lock_guard state(FStateLock);
        // The file text was built first, because moving the lines into FLines empties the batch
        // strings.
        for (auto& line : Batch) FLines.push_back(std::move(line));
        // 10998 lines plus a 5-entry batch make 11003, over 11000, so the oldest 1003 go and the
        // file is rewritten.
        if (FLines.size() > kMaxLines + kTrimBatch) {
            while (FLines.size() > kMaxLines) FLines.pop_front();
            trim = true;
        }
        inSync = FFileInSync;
    }
    const bool ok = inSync && !trim ? Append(data) : Rewrite();
    std::lock_guard state(FStateLock);
    // A failed append or rewrite leaves the file out of step, so the next batch rewrites it from
    // FLines.
    FFileInSync = ok;
    if (ok) FLastError.clear();
}

bool TProgramLog::Append(const std::string& Data) {
    // The descriptor is opened on first use and kept across batches; O_CREAT makes a missing file.
    if (FFd < 0) FFd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::string error;
    if (FFd < 0) {
        error = FFileName + ": " + std::strerror(errno);
    } else {
        // One write for the whole batch: lines reach the file whole.
        const char* p = Data.data();
        std::size_t left = Data.size();
        while (left > 0) {
            const ssize_t n = ::write(FFd, p, left);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes is reported as EIO so the loop cannot spin.
            if (n <= 0) {
                error = FFileName + ": " + std::strerror(n < 0 ? errno : EIO);
                break;
            }
            p += n;
            left -= std::size_t(n);
        }
    }
    if (error.empty()) return true;
    // Closing after a failure makes the next append reopen the file.
    CloseFile();
    std::lock_guard state(FStateLock);
    FLastError = error;
    return false;
}

bool TProgramLog::Rewrite() {
    // The open descriptor would still point at the file the rename replaces.
    CloseFile();
    std::string data;
    {
        std::lock_guard state(FStateLock);
        for (const auto& line : FLines) {
            data += line;
            data += '\n';
        }
    }
    std::string error;
    const bool ok = WriteFileAtomic(FFileName, data, &error);
    if (!ok) {
        std::lock_guard state(FStateLock);
        FLastError = error;
    }
    return ok;
}

void TProgramLog::CloseFile() {
    // Leaves FFd at -1, so a second call does nothing and the next Append reopens the file.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

// Returns a copy taken under the lock, so a reader never sees the writer's list mid-change.
std::deque<std::string> TProgramLog::Lines() const {
    std::lock_guard lock(FStateLock);
    return FLines;
}

std::string TProgramLog::LastError() const {
    std::lock_guard lock(FStateLock);
    return FLastError;
}

} // namespace kalvo
