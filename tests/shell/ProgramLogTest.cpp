#include "shell/ProgramLog.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"

#include <cctype>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

using namespace kalvo;

namespace {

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

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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
    const std::string shape = "00-00-0000 00:00:00:000 ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    return true;
}

std::string Numbered(std::size_t count) {
    std::string data;
    for (std::size_t i = 1; i <= count; ++i) data += "old " + std::to_string(i) + "\n";
    return data;
}

} // namespace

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
    log.Log("two\nlines");

    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    ASSERT_TRUE(Stamped(lines[1])) << lines[1];
    EXPECT_EQ(lines[1].substr(24), "========== program start ==========");
    ASSERT_TRUE(Stamped(lines[2])) << lines[2];
    EXPECT_EQ(lines[2].substr(24), "two lines"); // one entry stays one line
    // Appended in place: the file was not replaced.
    EXPECT_EQ(Inode(path), before);
    EXPECT_EQ(log.Lines().size(), 3u);
}

TEST(ProgramLog, KeepsTheNewestLinesAndTrimsThroughARename) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, Numbered(TProgramLog::kMaxLines)));
    const ino_t before = Inode(path);

    TProgramLog log;
    log.Open(path);
    log.Log("newest");
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), TProgramLog::kMaxLines);
    EXPECT_EQ(lines.front(), "old 2");
    EXPECT_NE(lines.back().find(" newest"), std::string::npos);
    EXPECT_NE(Inode(path), before); // a new file renamed over the old one
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"kalvo.log"});

    log.Log("one more");
    lines = FileLines(path);
    ASSERT_EQ(lines.size(), TProgramLog::kMaxLines);
    EXPECT_EQ(lines.front(), "old 3");
}

TEST(ProgramLog, AnOversizedFileIsCutOnTheFirstEntry) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, Numbered(TProgramLog::kMaxLines + 500)));
    TProgramLog log;
    log.Open(path);
    log.Log("entry");
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), TProgramLog::kMaxLines);
    EXPECT_EQ(lines.front(), "old 502");
}

TEST(ProgramLog, WriteErrorsNeverRaiseAndTheNextEntryCatchesUp) {
    test::TempDir dir;
    const std::string folder = dir.file("missing");
    const std::string path = folder + "/kalvo.log";
    TProgramLog log;
    log.Open(path);
    EXPECT_NO_THROW(log.Log("first"));
    EXPECT_FALSE(log.LastError().empty());
    // The path of exception logging: a write error inside it must not raise.
    EXPECT_NO_THROW(log.LogException(std::make_exception_ptr(std::runtime_error("boom"))));
    EXPECT_NO_THROW(log.LogException(std::make_exception_ptr(42)));

    ASSERT_TRUE(MakeDirectories(folder, 0755));
    log.Log("second");
    EXPECT_TRUE(log.LastError().empty());
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 4u); // nothing lost while the folder was missing
    EXPECT_NE(lines[0].find(" first"), std::string::npos);
    EXPECT_NE(lines[1].find(" Exception: boom"), std::string::npos);
    EXPECT_NE(lines[2].find(" Exception: unknown exception"), std::string::npos);
    EXPECT_NE(lines[3].find(" second"), std::string::npos);
}

TEST(ProgramLog, AFileWithoutFinalLineBreakIsNotJoinedToTheNextEntry) {
    test::TempDir dir;
    const std::string path = dir.file("kalvo.log");
    ASSERT_TRUE(WriteFileAtomic(path, "a\nb"));
    TProgramLog log;
    log.Open(path);
    log.Log("c");
    auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "b");
}
