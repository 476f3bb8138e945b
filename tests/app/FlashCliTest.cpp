// kalvo-cli flash and xeh against kalvo-sim: a plain and an enciphered image
// programmed over TCP and a pseudo-terminal, the device's new build named
// afterwards; an incompatible image, a failing block and bad files give a
// non-zero exit.
#include "engine/HexRecord.h"
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sys/wait.h>

namespace kalvo {
namespace {

using test::Process;

// Appends CR LF to each record so the image text, like the hand-written bad file in Failures, has
// CR LF line ends.
std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    return test::HexRecord(type, offset, data) + "\r\n";
}

// kib KiB for the simulator's application area at 0x08004000.
std::string image(const std::string& compatible, int kib = 2) {
    // This extended-address record gives the upper address half 0x0800, so data offsets from
    // 0x4000 land at 0x08004000.
    std::string text = record(4, 0, {0x08, 0x00});
    // With the default kib = 2, offsets run from 0x4000 to 0x47F0, which is 2048 / 16 = 128 data
    // records. With 16, as in the interrupt test, there are 1024 records.
    for (uint16_t a = 0x4000; a < 0x4000 + 1024 * kib; a += 16) {
        std::vector<uint8_t> data;
        // Each byte is a/16 + i cut to 8 bits, so consecutive records differ. The record at 0x4000
        // starts 0x00 0x01 …, and the one at 0x4010 starts 0x01 0x02 ….
        for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(a / 16 + i));
        text += record(0, a, data);
    }
    // The compatible names follow the end-of-file record in a [VERIFY] section, separated by ";".
    // The tests expect both "other;sim-a" and "SIM-A" to pass against this simulator.
    return text + record(1, 0, {}) + "[VERIFY]\r\nID_84=" + compatible + "\r\n";
}

// A device that takes firmware images of "sim-a" and restarts quickly.
test::CliSim flashSim(bool pty, std::vector<std::string> extra = {}) {
    // Serves device ID 3 only. The 300 ms restart keeps the post-programming steps short.
    std::vector<std::string> args = {"--ids",   "3",         "--ident",      "128=SIM",
                                     "--ident", "132=SIM-A", "--restart-ms", "300"};
    // Extra options such as "--flash-fail 3:7" come after the defaults.
    args.insert(args.end(), extra.begin(), extra.end());
    // pty picks a pseudo-terminal instead of TCP for the connection.
    return test::CliSim(args, pty);
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// Runs a 2 × 2 matrix: a plain and an enciphered file, each over TCP and over a pseudo-terminal.
TEST(FlashCli, ProgramsPlainAndEncipheredImages) {
    test::TempDir dir;
    const std::string hex = dir.file("app.hex"), xeh = dir.file("app.xeh");
    std::ofstream(hex, std::ios::binary) << image("other;sim-a");
    // The enciphered file is made once from the plain image. The loops need it, so a failure stops
    // the test here.
    const test::RunResult made = test::run({KALVO_CLI_EXE, "xeh", hex, xeh});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    for (bool pty : {false, true}) {
        for (const std::string& file : {hex, xeh}) {
            SCOPED_TRACE((pty ? "pty " : "tcp ") + file);
            // Each run gets a fresh simulator, so every flash starts from firmware 1.0.
            const auto sim = flashSim(pty);
            ASSERT_FALSE(sim.where.empty());
            const test::RunResult r = sim.cli({"flash", "3", file}, 120000);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            // The version is printed before the update, and a build name (checked below) after it.
            EXPECT_TRUE(has(r.out, "device 3 firmware: 1.0\n")) << r.out;
            for (auto step : {"Checking compatibility: Ok", "Programming: 100%", "Programming: Ok",
                              "Copying: Ok", "Polling: Ok", "Finishing up: Done"})
                EXPECT_TRUE(has(r.out, step)) << step << "\n" << r.out;
            EXPECT_TRUE(has(r.out, "device 3 firmware: build ")) << r.out;
        }
    }
}

// Each case starts its own simulator, even the xeh cases that never connect to it.
TEST(FlashCli, Failures) {
    test::TempDir dir;
    const std::string good = dir.file("good.hex"), other = dir.file("other.hex"),
                      bad = dir.file("bad.hex"), cut = dir.file("cut.xeh");
    std::ofstream(good, std::ios::binary) << image("SIM-A");
    std::ofstream(other, std::ios::binary) << image("SIM-B");
    // The checksum byte 05 does not match: the record bytes sum to 0x16, so the checksum should be
    // 0xEA.
    std::ofstream(bad, std::ios::binary) << ":04000A000102030405\r\n:00000001FF\r\n";
    // Twelve bytes are too few for an enciphered file.
    std::ofstream(cut, std::ios::binary) << std::string(12, '\x07');
    struct Case {
        const char* name;
        std::vector<std::string> simExtra;
        std::vector<std::string> args;
        // Exit 2 marks refused arguments such as a broadcast ID, an unknown extension or an output
        // equal to the input. Exit 1 marks a failed file or update.
        int exit;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"incompatible image",
         {},
         {"flash", "3", other},
         1,
         {"Checking compatibility: Failed", "Finishing up: Done", "firmware update failed: 1"}},
        {"a block the device refuses",
         {"--flash-fail", "3:7"},
         {"flash", "3", good},
         1,
         {"Programming: Failed", "Finishing up: Done", "firmware update failed: 4"}},
        {"bad check sum", {}, {"flash", "3", bad}, 1, {"Invalid record checksum"}},
        {"enciphered file too short", {}, {"flash", "3", cut}, 1, {"Invalid file"}},
        {"missing plain image", {}, {"flash", "3", dir.file("none.hex")}, 1, {"no such file"}},
        {"missing enciphered image", {}, {"flash", "3", dir.file("none.xeh")}, 1, {"no such file"}},
        {"unknown extension", {}, {"flash", "3", dir.file("app.bin")}, 2, {"neither"}},
        {"broadcast", {}, {"flash", "0", good}, 2, {"ID"}},
        {"enciphering a bad file",
         {},
         {"xeh", bad, dir.file("x.xeh")},
         1,
         {"Invalid record checksum"}},
        // The plain image must survive a slip of the output name.
        {"enciphering a file onto itself", {}, {"xeh", good, good}, 2, {"is the input file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sim = flashSim(false, c.simExtra);
        ASSERT_FALSE(sim.where.empty());
        const test::RunResult r = sim.cli(c.args, 120000);
        EXPECT_EQ(r.exitCode, c.exit) << r.out;
        for (auto& text : c.out) EXPECT_TRUE(has(r.out, text)) << text << "\n" << r.out;
        // After the self-enciphering case, the plain image must still hold exactly the text
        // written above.
        if (c.args[0] == "xeh" && c.args[1] == good) {
            std::ifstream in(good, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image("SIM-A"));
        }
        // A failed flash whose output has no "Invalid" must stop before the copy step.
        if (c.exit == 1 && c.args[0] == "flash" && !has(r.out, "Invalid")) {
            EXPECT_FALSE(has(r.out, "Copying")) << r.out;
        }
    }
}

// Interrupted mid-transfer: the update stops, the device is locked again and
// the exit status says it did not finish.
TEST(FlashCli, InterruptStopsTheUpdate) {
    test::TempDir dir;
    const std::string file = dir.file("big.hex");
    // A 16 KiB image and a slowed simulator keep the transfer running long enough to interrupt it.
    std::ofstream(file, std::ios::binary) << image("SIM-A", 16);
    const auto sim = flashSim(false, {"--fault", "delay=20"});
    ASSERT_FALSE(sim.where.empty());
    Process cli({KALVO_CLI_EXE, "--tcp", sim.where, "flash", "3", file});
    // The test waits until programming has begun, so SIGINT lands mid-transfer.
    ASSERT_TRUE(cli.waitFor("Programming", 30000));
    cli.kill(SIGINT);
    std::string rest;
    while (auto line = cli.readLine(30000)) rest += *line + "\n";
    const auto status = cli.wait(30000);
    ASSERT_TRUE(status.has_value());
    // The CLI must catch SIGINT and exit with status 1, not be killed by the signal.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(has(rest, "stopped; the device is locked again")) << rest;
    EXPECT_FALSE(has(rest, "Copying")) << rest;
}

} // namespace
} // namespace kalvo
