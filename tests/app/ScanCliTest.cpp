// kalvo-cli scan, add-by-sn and move-id against kalvo-sim on TCP and on a
// pseudo-terminal: the IDs found, IDs given and moved end to end, the
// refusals, and Ctrl+C stopping a scan at once.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sys/wait.h>

namespace kalvo {
namespace {

using test::Process;

// Starts kalvo-sim on TCP or on a pseudo-terminal and records in where the address the simulator
// announces; where stays empty if the announcement never comes, which every test asserts against
// before going on.
struct Sim {
    std::unique_ptr<Process> process;
    std::string where;
    bool pty;
    Sim(bool onPty, const std::string& ids) : pty(onPty) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, pty ? "--rtu" : "--tcp"};
        if (!pty) argv.push_back("127.0.0.1:0");
        argv.push_back("--ids");
        argv.push_back(ids);
        process = std::make_unique<Process>(argv);
        if (pty)
            where = process->waitFor("port: ").value_or("");
        else if (auto port = process->waitFor("tcp: 127.0.0.1:"))
            where = "127.0.0.1:" + *port;
    }
    // Points kalvo-cli at the same transport and address as the simulator, then appends args; the
    // interrupt test uses this to start a Process it can signal instead of waiting for it to
    // finish.
    std::vector<std::string> argv(std::vector<std::string> args) const {
        std::vector<std::string> a = {KALVO_CLI_EXE, pty ? "--rtu" : "--tcp", where};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    test::RunResult cli(std::vector<std::string> args) const {
        return test::run(argv(std::move(args)), "", 120000);
    }
};

TEST(ScanCli, FindsMovesAndAddsBySerialNumber) {
    // A fresh simulator for each transport, so the IDs moved and added on TCP do not carry over to
    // the pty run.
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        Sim sim(pty, "2,5");
        ASSERT_FALSE(sim.where.empty());
        struct Step {
            std::vector<std::string> args;
            int exit;
            const char* out;
        };
        // Both simulated devices have the serial number 1234567: the
        // broadcast moves the first one only, the second keeps its ID.
        const Step steps[] = {
            {{"scan", "1", "6", "--pause", "0"},
             0,
             "scanning 1..6\nfound: 2\nfound: 5\nscanned 1..6: 2 found\n"},
            {{"move-id", "2", "5"}, 1, "kalvo-cli: ID already active on bus\n"},
            {{"move-id", "2", "4"}, 0, "moved: 2 -> 4\n"},
            {{"add-by-sn", "4", "1234567"}, 1, "kalvo-cli: ID already active on bus\n"},
            {{"add-by-sn", "6", "7"}, 1, "kalvo-cli: Detecting device failed (255 time-out)\n"},
            {{"add-by-sn", "6", "$12D687"}, 0, "device 1234567 is ID 6\n"},
            {{"scan", "3", "7", "--pause", "0"},
             0,
             "scanning 3..7\nfound: 5\nfound: 6\nscanned 3..7: 2 found\n"},
        };
        // The steps share one simulator and depend on their order: after 2 moves to 4, add-by-sn
        // on 4 is refused, and the last scan finds 5 and the newly added 6.
        for (const auto& s : steps) {
            // Reads args[0] to args[2], so every step needs at least three arguments.
            SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + s.args[2]);
            auto r = sim.cli(s.args);
            EXPECT_EQ(r.exitCode, s.exit);
            EXPECT_EQ(r.out, s.out);
        }
    }
}

TEST(ScanCli, BadArgumentsAreRefusedBeforeConnecting) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"scan", "5", "4"}, "LAST is below FIRST"},
        {{"scan", "0", "4"}, "outside 1..255"},
        {{"add-by-sn", "3", "4294967297"}, "Invalid serialnumber"},
        {{"add-by-sn", "3", "-5"}, "Invalid serialnumber"},
        {{"add-by-sn", "3", "12ab"}, "Invalid serialnumber"},
        {{"move-id", "3", "3"}, "NEW is the device's ID already"},
        {{"move-id", "3", "248"}, "outside 1..247"},
    };
    for (const auto& c : cases) {
        // Nothing listens on port 1, so exit code 2 together with the message shows the arguments
        // were refused without any connection being made.
        std::vector<std::string> argv = {KALVO_CLI_EXE, "--tcp", "127.0.0.1:1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::run(argv);
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

// Each probe waits a minute first: the scan ends in time only because
// Ctrl+C cuts the pause short.
TEST(ScanCli, InterruptStopsAScanAtOnce) {
    Sim sim(false, "1");
    ASSERT_FALSE(sim.where.empty());
    // A 60000 pause before each probe means all 247 probes could never finish in time by
    // themselves.
    Process cli(sim.argv({"scan", "1", "247", "--pause", "60000"}));
    ASSERT_TRUE(cli.waitFor("scanning 1..247", 10000).has_value());
    // The clock starts only once the scan has begun, so it measures just the time Ctrl+C takes to
    // stop it.
    const auto t0 = std::chrono::steady_clock::now();
    cli.kill(SIGINT);
    const auto status = cli.wait(30000);
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // waitFor returns whatever follows the prefix, so "" means the line is exactly "kalvo-cli:
    // scan stopped".
    EXPECT_EQ(cli.waitFor("kalvo-cli: scan stopped", 5000), "");
}

} // namespace
} // namespace kalvo
