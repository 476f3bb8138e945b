// Script files: only regular files of at most 4 MiB are loaded, saves keep
// the bytes, and the names a script writes to stay in its folder.
#include "workspace/ScriptFiles.h"
#include "script/FilePolicy.h"
#include "script/Value.h"
#include "workspace/ScriptConsole.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps parallel test runs apart. The folder and everything in it are
// removed when the test ends.
struct TempFolder {
    fs::path dir = fs::temp_directory_path() / ("kalvo-sf-" + std::to_string(getpid()));
    TempFolder() { fs::create_directories(dir); }
    ~TempFolder() { fs::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

TEST(ScriptFiles, LoadsOnlyRegularFilesUpToTheLimit) {
    TempFolder t;
    std::ofstream(t.file("ok.psc"), std::ios::binary) << "procedure main;\r\nbegin end;\r\n";
    // Exactly the limit is accepted; one byte more is refused.
    std::ofstream(t.file("limit.psc"), std::ios::binary) << std::string(kMaxScriptFileBytes, 'x');
    std::ofstream(t.file("big.psc"), std::ios::binary) << std::string(kMaxScriptFileBytes + 1, 'x');
    fs::create_directory(t.dir / "folder.psc");
    // A named pipe. ASSERT stops the test if it cannot be made.
    ASSERT_EQ(mkfifo(t.file("fifo.psc").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool loaded;
        const char* why;
    };
    const Case cases[] = {
        {"ok.psc", true, ""},
        {"limit.psc", true, ""},
        {"big.psc", false, "larger than 4 MiB"},
        {"folder.psc", false, "not a regular file"},
        // A pipe would block the editor until someone writes to it.
        {"fifo.psc", false, "not a regular file"},
        {"missing.psc", false, "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "unchanged", why;
        // A refused read leaves bytes as it was and explains why. "No such file" comes from the
        // system's error text for a missing path.
        EXPECT_EQ(ReadScriptFile(t.file(c.name), bytes, why), c.loaded);
        if (c.loaded) {
            // The whole file is read, byte for byte.
            EXPECT_EQ(bytes.size(), fs::file_size(t.dir / c.name));
        } else {
            EXPECT_EQ(bytes, "unchanged");
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(ScriptFiles, SaveKeepsTheBytesAsTheyAre) {
    TempFolder t;
    // CR LF lines and Latin-1 text stay as they were written.
    const std::string bytes = "{ Pr\xfc"
                              "fung }\r\nprocedure main;\r\nbegin end;";
    std::string why, back;
    ASSERT_TRUE(SaveScriptFile(t.file("s.psc"), bytes, why)) << why;
    ASSERT_TRUE(ReadScriptFile(t.file("s.psc"), back, why)) << why;
    EXPECT_EQ(back, bytes);
    // Saving does not create missing folders; it fails instead.
    EXPECT_FALSE(SaveScriptFile(t.file("no/such/folder/s.psc"), bytes, why));
}

TEST(ScriptFiles, ScriptOutputStaysInTheScriptsFolder) {
    struct Case {
        const char* name;
        bool picked;
        const char* path; // null: refused
    };
    // Relative names resolve under /scripts, and ".." inside a name is fine. Any ".." path step is
    // refused, even "out/.." that ends at the folder itself. Absolute and empty names are refused
    // too, unless the user picked them.
    const Case cases[] = {
        {"report.txt", false, "/scripts/report.txt"},
        {"out/report.txt", false, "/scripts/out/report.txt"},
        {"a..b.txt", false, "/scripts/a..b.txt"},
        {"../report.txt", false, nullptr},
        {"out/../../report.txt", false, nullptr},
        {"out/..", false, nullptr},
        {"/tmp/report.txt", false, nullptr},
        {"", false, nullptr},
        // What the user picked in a dialog goes where it says.
        {"/tmp/report.txt", true, "/tmp/report.txt"},
        {"../report.txt", true, "../report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh policy for each case stops an allowPicked from leaking into later cases;
        // "/tmp/report.txt" is both refused and picked here.
        script::FilePolicy policy("/scripts");
        if (c.picked) policy.allowPicked(c.name);
        if (c.path) {
            EXPECT_EQ(policy.resolve(c.name), c.path);
        } else {
            // A refusal is a thrown script::Error that carries a message.
            try {
                policy.resolve(c.name);
                ADD_FAILURE() << "not refused";
            } catch (const script::Error& e) {
                EXPECT_FALSE(std::string(e.what()).empty());
            }
        }
    }
}

TEST(ScriptConsoleText, WriteContinuesTheLineAndOnlyTheNewestLinesStay) {
    TScriptConsoleText console;
    console.Write("a");
    console.Write("b");
    console.Writeln("c");
    console.Write("d");
    // An unfinished line has no trailing newline.
    EXPECT_EQ(console.Text(), "ab\ncd");
    console.Clear();
    EXPECT_EQ(console.Text(), "");
    // Five lines more than the cap are written, so the first five ("0" to "4") are dropped.
    for (std::size_t i = 0; i < TScriptConsoleText::kMaxLines + 5; ++i)
        console.Writeln(std::to_string(i));
    const auto lines = console.Lines();
    ASSERT_EQ(lines.size(), TScriptConsoleText::kMaxLines);
    EXPECT_EQ(lines.front(), "5");
    EXPECT_EQ(lines.back(), std::to_string(TScriptConsoleText::kMaxLines + 4));
    // A view that fetched nothing for long starts afresh from a clear.
    const auto edits = console.TakeEdits();
    ASSERT_FALSE(edits.empty());
    // The edit queue stays bounded however much was written, and taking it empties it.
    EXPECT_LE(edits.size(), 2 * TScriptConsoleText::kMaxLines + 1);
    EXPECT_TRUE(console.TakeEdits().empty());
}

} // namespace
} // namespace kalvo
