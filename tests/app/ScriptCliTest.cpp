// kalvo-cli script: the example scripts run headless, and a failing script
// exits non-zero with row:col: message.
#include "support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

namespace kalvo {
namespace {

test::RunResult runScript(const std::string& path, const std::string& input = "") {
    return test::run({KALVO_CLI_EXE, "script", path}, input, 30000);
}

std::string example(const char* name) {
    return std::string(KALVO_SOURCE_DIR) + "/examples/" + name;
}

TEST(ScriptCli, ExamplesRunToTheEnd) {
    struct Case {
        const char* file;
        const char* input;
        std::vector<const char*> lines; // each must appear in the output
    } cases[] = {
        {"ramp_setpoint.psc",
         "",
         {"set point  48.0 V", "set point  54.0 V", "5 steps, ramp took at least 250 ms"}},
        {"readings_loop.psc",
         "",
         {"Nr  Voltage  Average  Status", " 8   54.094   53.616  OUT OF BAND",
          "5 of 8 readings out of band\nVersion "}},
        {"serial_labels.psc",
         "12345678\n12a45678\n00000042\n\n",
         {"skipped: serial \"12a45678\" has a non-digit at 3",
          "SN 12345678 / 00BC614E\nSN 00000042 / 0000002A", "2 labels made"}},
    };
    for (auto& c : cases) {
        auto r = runScript(example(c.file), c.input);
        EXPECT_EQ(r.exitCode, 0) << c.file << "\n" << r.out;
        for (const char* line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.file << ": " << line << "\n"
                                                           << r.out;
        EXPECT_EQ(r.out.find("timer ran slow"), std::string::npos) << r.out;
    }
}

TEST(ScriptCli, ConsoleLinesFollowWriteAndWriteln) {
    test::TempDir dir;
    std::ofstream(dir.file("c.psc"))
        << "procedure main;\nbegin\n  Console.Write('a');\n  Console.Write('b');\n"
           "  Console.Writeln('c');\n  ShowMessage('note');\n  Console.Writeln('d');\nend;\n";
    auto r = runScript(dir.file("c.psc"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ab\nc\nnote\nd\n");
}

TEST(ScriptCli, ErrorsExitNonZeroWithTheirPlace) {
    test::TempDir dir;
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"procedure main;\nbegin\n  Console.Writeln(Undefined);\nend;\n",
         "3:19: Undeclared identifier: 'Undefined'"},
        {"procedure main;\nvar i: Integer;\nbegin\n  i := StrToInt('x1');\nend;\n",
         "4:8: 'x1' is not a valid integer value"},
        {"procedure other;\nbegin\nend;\n", "0:0: Routine 'main' not found"},
    };
    for (auto& c : cases) {
        std::ofstream(dir.file("e.psc")) << c.source;
        auto r = runScript(dir.file("e.psc"));
        EXPECT_NE(r.exitCode, 0) << c.source;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    auto missing = runScript(dir.file("missing.psc"));
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.out.find("cannot read"), std::string::npos) << missing.out;
    // A folder opens but reads as nothing: not "Routine 'main' not found".
    auto folder = runScript(dir.file(""));
    EXPECT_NE(folder.exitCode, 0);
    EXPECT_NE(folder.out.find("(Is a directory)"), std::string::npos) << folder.out;
}

} // namespace
} // namespace kalvo
