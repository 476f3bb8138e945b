// kalvo-cli script: the example scripts run headless, and a failing script
// exits non-zero with FILE:ROW:COL: message; with --device against
// kalvo-sim, the device keeps what the script wrote (read back with
// kalvo-cli read).
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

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
    EXPECT_NE(folder.out.find("(not a regular file)"), std::string::npos) << folder.out;
}

// A script run on device 1 (KR-4810) of kalvo-sim.
struct DeviceScript {
    test::CliSim sim{test::ExampleTypes()};
    test::TempDir dir;
    test::RunResult run(const std::string& body, std::vector<std::string> extra = {},
                        const std::string& declarations = "") {
        std::ofstream(dir.file("d.psc")) << declarations << "\nprocedure main;\nbegin\n"
                                         << body << "\nend;\n";
        std::vector<std::string> args = {"script", dir.file("d.psc"), "--device",
                                         "1",      "--desc",          test::ExampleDescription()};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.cli(args);
    }
    // The holding registers' words from address on, as kalvo-cli read prints them.
    std::string holding(int address, int count) {
        return sim.cli({"read", "1", "holding", std::to_string(address), std::to_string(count)})
            .out;
    }
};

TEST(ScriptCli, DrivesADeviceThatKeepsWhatItWrote) {
    DeviceScript d;
    ASSERT_FALSE(d.sim.where.empty());
    auto r = d.run("Console.Writeln('table ' + Device.TableId + ', id ' + IntToStr(Device.Id));\n"
                   "Device.HoldingRegisterByNameAsFloat['i_limit'] := 8.5;\n"
                   "Device.HoldingRegisterByNameAsFloat['u_set'] := 48.25;\n"
                   "Console.Writeln(FloatToStr(Device.HoldingRegisterByNameAsFloat['i_limit']));\n"
                   "ShowMessage('to stderr');\n"
                   "if InputQuery('Unit', 'Operator', s) then Console.Writeln('by ' + s);",
                   {"--input", "Operator=Ann"}, "var s: string;");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("table KR-4810, id 1\n8.5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("to stderr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("by Ann"), std::string::npos) << r.out;
    const std::string words = d.holding(0, 2);
    EXPECT_NE(words.find("0 4825"), std::string::npos) << words; // u_set, bounded by u_min/u_max
    EXPECT_NE(words.find("1 85"), std::string::npos) << words;
}

// The ramp writes u_set, whose limits name u_min and u_max, from the
// moment the device is up, and waits for the output to follow each step.
TEST(ScriptCli, TheCommissioningRampRunsToItsEndOnADevice) {
    test::CliSim sim{test::ExampleTypes()};
    ASSERT_FALSE(sim.where.empty());
    auto r = sim.cli({"script", example("commission_ramp.psc"), "--device", "1", "--desc",
                      test::ExampleDescription()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const char* line :
         {"set 48.00 V, output", "set 54.00 V, output", "Ramp passed, settings stored"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("NOT SETTLED"), std::string::npos) << r.out;
    const std::string words = sim.cli({"read", "1", "holding", "0", "1"}).out;
    EXPECT_NE(words.find("0 5400"), std::string::npos) << words;
}

// The unit check reads an input register, input statuses and then a coil the
// moment the device is up: each is taken once it has been read, not as the 0
// it holds before (the relay, read after the others, was said to be off).
TEST(ScriptCli, TheUnitCheckReportsWhatTheDeviceHolds) {
    test::CliSim sim{test::ExampleTypes()};
    ASSERT_FALSE(sim.where.empty());
    test::TempDir dir;
    std::ofstream(dir.file("unit_check.psc")) << std::ifstream(example("unit_check.psc")).rdbuf();
    auto r = sim.cli({"script", dir.file("unit_check.psc"), "--device", "1", "--desc",
                      test::ExampleDescription(), "--input", "Operator=Ann"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"Serial number: 4810001", "Checked by: Ann", "Mains alarm: off  ok",
                             "Relay: on  ok", "Report written to unit_4810001.txt"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    std::ifstream report(dir.file("unit_4810001.txt"));
    std::stringstream text;
    text << report.rdbuf();
    EXPECT_NE(text.str().find("Relay: on  ok"), std::string::npos) << text.str();
}

TEST(ScriptCli, DeviceScriptFailuresHaveTheirExitStatus) {
    DeviceScript d;
    ASSERT_FALSE(d.sim.where.empty());
    struct Case {
        const char* body;
        int status;
        const char* message;
    } cases[] = {
        {"  x := ;", 2, "d.psc:4:8: "},
        {"  x := Device.HoldingRegisterByNameAsFloat['u_sett'];", 1, "d.psc:4:"},
        {"  x := Device.HoldingRegisterByNameAsFloat['u_sett'];", 1,
         "no holding register named 'u_sett'"},
        // Above its limit: the device is not written at all.
        {"  Device.HoldingRegisterByNameAsFloat['i_limit'] := 50;", 1,
         "i_limit: 50 is outside 0 to 12"},
        {"  if InputQuery('Unit', 'Serial', s) then x := 1;", 1, "--input \"Serial=VALUE\""},
        // Limits that name other registers (u_min 43.00, u_max 57.60).
        {"  Device.HoldingRegisterByNameAsFloat['u_set'] := 57.61;", 1,
         "d.psc:4:10: u_set: 57.61 is outside 43 to 57.6"},
    };
    for (const Case& c : cases) {
        auto r = d.run(c.body, {}, "var x: Double; s: string;");
        EXPECT_EQ(r.exitCode, c.status) << c.body << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.body << "\n" << r.out;
    }
}

} // namespace
} // namespace kalvo
