/*
 * Checks TProgramLog, which after Open(path) prefixes each Log entry with a time stamp. Entries
 * are appended to an existing file in place. Past kMaxLines the oldest lines are cut in kTrimBatch
 * batches by writing a new file and renaming it over the log. Log returns without waiting for the
 * disk and Flush waits for pending writes, so every test flushes before reading the file back.
 * Write errors land in LastError instead of raising, and unwritten entries go out with the next
 * successful write. The helpers read the file as lines, compare inodes to tell an append from a
 * replacement, and check the stamp's shape.
 */
#include "shell/ProgramLog.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kalvo;

namespace {

// Splits on '\n'. A final line without a break still counts, and a trailing break adds no empty
// line, so "a\nb" gives {"a","b"}.
std::vector<std::string> FileLines(const std::string& path) {
    std::string data;
    ReadFileBytes(path, data);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Returns 0 when stat fails. An unchanged inode shows the file was written in place rather than
// replaced by a rename.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Lists entry names without "." and "..". Used to show that no temporary file is left beside the
// log after a cut.
std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// "dd-mm-yyyy hh:nn:ss:zzz " in front of the text.
bool Stamped(const std::string& line) {
    // Each '0' in the shape stands for any digit and every other character must match exactly. The
    // shape is 24 characters long, which is why the tests take the entry text with substr(24).
    const std::string shape = "00-00-0000 00:00:00:000 ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    return true;
}

// Numbered(3) gives "old 1\nold 2\nold 3\n": lines without stamps, as an earlier run would have
// left.
std::string Numbered(std::size_t count) {
    std::string data;
    for (std::size_t i = 1; i <= count; ++i) data += "old " + std::to_string(i) + "\n";
    return data;
}

} // namespace

// Without Open the log stays inactive, Log discards the entry and Lines stays empty.
TEST(ProgramLog, DoesNothingWithoutAFile) {
    TProgramLog log;
    log.Log("ignored");
    EXPECT_FALSE(log.Active());
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ProgramLog, AppendsTimeStampedLinesToTheExistingFile) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, "earlier run\n"));
    const ino_t before = Inode(path);

    TProgramLog log;
    log.Open(path);
    log.Log("========== program start ==========");
    // The line break inside this entry turns into a space, so the entry stays one line.
    log.Log("two\nlines");
    log.Flush();

    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    ASSERT_TRUE(Stamped(lines[1])) << lines[1];
    EXPECT_EQ(lines[1].substr(24), "========== program start ==========");
    ASSERT_TRUE(Stamped(lines[2])) << lines[2];
    EXPECT_EQ(lines[2].substr(24), "two lines"); // one entry stays one line
    // Appended in place: the file was not replaced.
    EXPECT_EQ(Inode(path), before);
    // Lines() counts every line of the file, the earlier run's line included: 1 + 2.
    EXPECT_EQ(log.Lines().size(), 3u);
}

TEST(ProgramLog, AFullLogIsTrimmedInBatchesThroughARename) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, Numbered(TProgramLog::kMaxLines)));
    const ino_t before = Inode(path);

    TProgramLog log;
    log.Open(path);
    // A full log takes the next entries as appends: no rewrite per entry.
    log.Log("newest");
    log.Flush();
    auto lines = FileLines(path);
    // A log already at kMaxLines takes one more line as an append, giving kMaxLines + 1 with the
    // oldest line still first.
    ASSERT_EQ(lines.size(), TProgramLog::kMaxLines + 1);
    EXPECT_EQ(lines.front(), "old 1");
    EXPECT_NE(lines.back().find(" newest"), std::string::npos);
    EXPECT_EQ(Inode(path), before);

    // Past the batch the oldest lines go at once, through a new file renamed
    // over the old one; the lines stay whole and in order across the cut.
    for (std::size_t i = 1; i <= TProgramLog::kTrimBatch; ++i)
        log.Log("entry " + std::to_string(i));
    log.Flush();
    lines = FileLines(path);
    // A new inode shows the cut went through a rename. The folder listing below shows no temporary
    // file remains.
    EXPECT_NE(Inode(path), before);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"kalvo.log"});
    // How many lines survive the cut is only bounded here: at least kMaxLines, at most kMaxLines +
    // kTrimBatch.
    ASSERT_GE(lines.size(), TProgramLog::kMaxLines);
    ASSERT_LE(lines.size(), TProgramLog::kMaxLines + TProgramLog::kTrimBatch);
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= TProgramLog::kMaxLines; ++i)
        expected.push_back("old " + std::to_string(i));
    expected.push_back("newest");
    for (std::size_t i = 1; i <= TProgramLog::kTrimBatch; ++i)
        expected.push_back("entry " + std::to_string(i));
    // Old lines carry no stamp, so they compare as written; new lines compare by their text after
    // the stamp.
    const auto text = [](const std::string& line) {
        return Stamped(line) ? line.substr(24) : line;
    };
    // The file must be the tail of the expected sequence. first is how many leading lines the cut
    // dropped: all expected lines minus those kept.
    const std::size_t first = expected.size() - lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(text(lines[i]), expected[first + i]) << "line " << i;
    EXPECT_EQ(log.Lines().size(), lines.size());
}

TEST(ProgramLog, AnOversizedFileIsCutOnTheFirstEntry) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    // The file starts beyond what one batch allows.
    const std::size_t stored = TProgramLog::kMaxLines + TProgramLog::kTrimBatch + 500;
    ASSERT_TRUE(WriteFileAtomic(path, Numbered(stored)));
    TProgramLog log;
    log.Open(path);
    log.Log("entry");
    log.Flush();
    auto lines = FileLines(path);
    // The first entry cuts the file straight down to kMaxLines old lines plus the entry. With
    // stored = 10 and kMaxLines = 4, "old 7" to "old 10" would remain: 10 - 4 + 1 = 7.
    ASSERT_EQ(lines.size(), TProgramLog::kMaxLines + 1);
    EXPECT_EQ(lines.front(), "old " + std::to_string(stored - TProgramLog::kMaxLines + 1));
}

TEST(ProgramLog, WriteErrorsNeverRaiseAndTheNextEntryCatchesUp) {
    test::TempDir dir;
    const std::string folder = dir.file("missing");
    const std::string path = folder + "/kalvo.log";
    TProgramLog log;
    // The log's folder does not exist yet, so every write fails.
    log.Open(path);
    EXPECT_NO_THROW(log.Log("first"));
    log.Flush();
    // Flush returns even though the write failed, and the failure shows in LastError.
    EXPECT_FALSE(log.LastError().empty());
    // The path of exception logging: a write error inside it must not raise.
    EXPECT_NO_THROW(log.LogException(std::make_exception_ptr(std::runtime_error("boom"))));
    // An exception that is not a std::exception is logged as "unknown exception", as the checks
    // below show.
    EXPECT_NO_THROW(log.LogException(std::make_exception_ptr(42)));

    ASSERT_TRUE(MakeDirectories(folder, 0755));
    log.Log("second");
    log.Flush();
    // A successful write clears LastError. All four entries then appear in order, so entries that
    // failed earlier were kept and written now.
    EXPECT_TRUE(log.LastError().empty());
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 4u); // nothing lost while the folder was missing
    EXPECT_NE(lines[0].find(" first"), std::string::npos);
    EXPECT_NE(lines[1].find(" Exception: boom"), std::string::npos);
    EXPECT_NE(lines[2].find(" Exception: unknown exception"), std::string::npos);
    EXPECT_NE(lines[3].find(" second"), std::string::npos);
}

// The file's last line has no break. The log adds one before its first entry, so "b" stays a line
// of its own.
TEST(ProgramLog, AFileWithoutFinalLineBreakIsNotJoinedToTheNextEntry) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, "a\nb"));
    TProgramLog log;
    log.Open(path);
    log.Log("c");
    log.Flush();
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "b");
}

TEST(ProgramLog, AStalledDiskHoldsUpNoThreadThatLogs) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    TProgramLog log;
    log.Open(path);
    // A pipe in the log's place: its writes wait until someone reads.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                log.Log("t" + std::to_string(t) + " " + std::to_string(i));
            ++returned;
        });
    // Polls a counter against a deadline rather than joining, so a Log call stuck on the pipe
    // shows up as the failed check below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (returned < kThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(returned, kThreads) << "Log waited for the disk";

    // A reader lets the writes through; every line arrives whole, each
    // thread's in the order it logged them.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (auto& t : threads) t.join();
    log.Flush();
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        data.append(buffer, std::size_t(n));
    log.Close();
    ::close(reader);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), '\n');
    // next[t] is the index expected next from thread t. Lines of different threads may interleave,
    // but each thread's lines must come in the order it logged them.
    int next[kThreads] = {};
    std::size_t start = 0, count = 0;
    while (start < data.size()) {
        const std::size_t end = data.find('\n', start);
        const std::string line = data.substr(start, end - start);
        start = end + 1;
        ++count;
        ASSERT_TRUE(Stamped(line)) << line;
        int t = -1, i = -1;
        // Reads the thread number and entry index from the text after the 24-character stamp.
        ASSERT_EQ(std::sscanf(line.c_str() + 24, "t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    // The count shows that all 800 entries arrived, none lost or split.
    EXPECT_EQ(count, std::size_t(kThreads * kEach));
}
