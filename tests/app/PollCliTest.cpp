// The headless monitor against the simulated rectifiers: several devices on
// one connection, readings streaming, a queued write reaching the device, and
// recovery after the simulator is stopped and started again on the same port.
#include "common/AtomicFile.h"
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;

const std::string kDesc = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";

std::unique_ptr<Process> startSim(int port) {
    auto sim = std::make_unique<Process>(std::vector<std::string>{
        KALVO_SIM_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "--desc", kDesc, "--type",
        "KR-4810", "--ids", "1,2", "--type", "KG-100", "--ids", "3"});
    EXPECT_TRUE(sim->waitFor("tcp: ")) << "simulator did not start";
    return sim;
}

// The monitor's output so far; lines come in any order between devices, so a
// check looks at everything since the last mark.
struct Output {
    Process& p;
    std::vector<std::string> lines;
    size_t from = 0;
    bool has(const std::string& l, std::initializer_list<std::string> parts) const {
        for (auto& part : parts)
            if (l.find(part) == std::string::npos) return false;
        return true;
    }
    bool seen(std::initializer_list<std::string> parts, int timeoutMs) {
        for (size_t i = from; i < lines.size(); ++i)
            if (has(lines[i], parts)) return true;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto l = p.readLine(200);
            if (!l) continue;
            lines.push_back(*l);
            if (has(*l, parts)) return true;
        }
        return false;
    }
    void mark() {
        while (auto l = p.readLine(0)) lines.push_back(*l);
        from = lines.size();
    }
};

TEST(PollCli, MonitorsSeveralDevicesWritesAndSurvivesARestart) {
    const int port = test::freePort();
    auto sim = startSim(port);
    Process poll({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "poll", "1,2,3",
                  "--desc", kDesc, "--interval", "25", "--for", "60", "--write", "u_set=49.5"});
    Output out{poll, {}, 0};
    // Each device finds its type and streams readings.
    EXPECT_TRUE(out.seen({" 1 table \"KR-4810\""}, 15000));
    EXPECT_TRUE(out.seen({" 3 table \"KG-100\""}, 15000));
    EXPECT_TRUE(out.seen({" 2 ", "u_out", "V"}, 15000));
    // The queued write reaches the devices of that type: u_set is hr_0000 in hundredths of a volt.
    EXPECT_TRUE(out.seen({" 1 queued u_set=49.5"}, 15000));
    test::RunResult r;
    for (int i = 0; i < 50; ++i) {
        r = test::run({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "read", "1",
                       "holding", "0", "1"});
        if (r.out == "0 4950\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.out, "0 4950\n");

    // Cable pulled: the devices fall back to identification...
    sim.reset();
    out.mark();
    EXPECT_TRUE(out.seen({" 1 failed"}, 15000));
    // ...and recover when the device answers again on the same port.
    sim = startSim(port);
    out.mark();
    EXPECT_TRUE(out.seen({" 1 table \"KR-4810\""}, 20000));
    EXPECT_TRUE(out.seen({" 1 ", "u_out"}, 15000));
    poll.kill(SIGTERM);
    EXPECT_TRUE(out.seen({"summary 1 steps"}, 10000));
}

// --type stands in for a device that cannot name its table; one that names
// its own keeps it, unless the type is given for that ID. A type the
// description lacks is reported, not guessed.
TEST(PollCli, TypeStandsInForIdentification) {
    test::CliSim sim(
        {"--desc", kDesc, "--type", "KM-10", "--ids", "5", "--type", "KR-2420", "--ids", "3"});
    ASSERT_FALSE(sim.where.empty());
    struct Case {
        std::string id;
        std::vector<std::string> types;
        std::vector<std::string> expected;
    } cases[] = {
        {"5", {"KM-10"}, {" 5 table \"KM-10\"", " 5 current "}},
        {"5", {"KM-99"}, {" 5 unknown table id \"KM-99\""}},
        {"3", {"KM-10"}, {" 3 table \"KR-2420\"", " 3 u_set "}},
        {"3", {"3=KR-4810"}, {" 3 table \"KR-4810\""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"poll",       c.id, "--desc", kDesc,
                                         "--interval", "25", "--for",  "30"};
        for (const auto& t : c.types) args.insert(args.end(), {"--type", t});
        Process poll(sim.argv(args));
        Output out{poll, {}, 0};
        for (const std::string& e : c.expected)
            EXPECT_TRUE(out.seen({e}, 15000)) << c.id << " " << c.types[0] << ": " << e;
        poll.kill(SIGTERM);
    }
}

// What cannot be applied is refused before anything is opened (nothing
// listens on port 1), with the reason; a file that is no description is
// refused as device refuses it.
TEST(PollCli, RefusesBeforeConnecting) {
    test::TempDir dir;
    const std::string garbage = dir.file("garbage.ini");
    ASSERT_TRUE(WriteFileAtomic(garbage, "this is not\na description\n"));
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
        const char* ids = "1";
    } cases[] = {
        {{"--write", "u_set=abc"}, 2, "u_set: 'abc' is not a number"},
        {{"--write", "mode=Turbo"}, 2, "'Turbo' is not one of Standby, Float, Boost, Equalize"},
        {{"--write", "u_set=100"}, 2, "u_set: 100 is outside 40 to 59"},
        {{"--write", "i_limit=-1"}, 2, "i_limit: -1 is outside 0 to 12"},
        {{"--write", "nosuch=1"}, 2, "nosuch is no writable register of any type"},
        {{"--write", "u_set"}, 2, "--write takes name=value"},
        {{"--type", "9=KM-10"}, 2, "ID 9 is not polled"},
        {{"--cycle", "soon"}, 2, "--cycle: not a number"},
        {{"--output", "xml"}, 2, "--output"},
        {{"--desc", garbage}, 1, "Invalid file"},
        {{"--desc", "/dev/null"}, 1, "Invalid file"},
        // Two monitors on one ID would fight over it.
        {{}, 2, "ID: 1 is given twice", "1,2,1"},
        {{}, 2, "ID: 3 is given twice", "1-3,3"},
        {{}, 2, "ID 0 is the broadcast", "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_CLI_EXE, "--tcp",  "127.0.0.1:1", "poll",
                                         c.ids,         "--desc", kDesc};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::run(argv);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.exitCode, c.exit) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    }
}

// Each write's outcome is reported, and the exit status says whether all
// went through and every device answered.
TEST(PollCli, ReportsWriteOutcomesAndSilentDevices) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> expected;
    } cases[] = {
        // The value the device holds (its start value) is not sent; the line
        // says so instead of leaving a "queued" without an outcome.
        {{"1", "--write", "u_set=53.5"},
         0,
         {" 1 unchanged u_set=53.5 (the device holds it already)\n"}},
        {{"1", "--write", "u_set=49.5"}, 0, {" 1 queued u_set=49.5", " 1 written u_set\n"}},
        // A protected setting of a locked device: refused on every attempt.
        {{"1", "--write", "u_min=45"},
         1,
         {" 1 write u_min failed: 4 slave device failure", "device 1: 1 write failed"}},
        // Within the type's limits but above this device's u_max.
        {{"1", "--write", "u_set=58.5"},
         1,
         {"1: refused: u_set: 58.5 is outside 43 to 57.6", "device 1: 1 write failed"}},
        {{"1,8-9"}, 1, {"device 8 never answered", "device 9 never answered"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"poll"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--desc", kDesc, "--interval", "25", "--for", "3"});
        auto r = sim.cli(args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exitCode, c.exit) << r.out;
        for (const auto& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << r.out;
    }
}

// A pipe reader sees the lines while the monitor runs; Ctrl-C while the
// monitor waits for a silent ID ends it within that one time-out, though
// every request may be tried three times.
TEST(PollCli, LinesArriveAsTheyHappenAndCtrlCEndsAWait) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"}, true);
    ASSERT_FALSE(sim.where.empty());
    {
        Process poll(sim.argv({"poll", "1", "--desc", kDesc, "--interval", "25", "--for", "60"}));
        Output out{poll, {}, 0};
        EXPECT_TRUE(out.seen({" 1 table \"KR-4810\""}, 15000));
        EXPECT_TRUE(out.seen({" 1 u_out "}, 15000));
        EXPECT_FALSE(poll.wait(0).has_value()) << "the lines came only at the exit";
        poll.kill(SIGINT);
        const auto status = poll.wait(15000);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const int timeoutMs = 3000;
    Process poll(sim.argv({"--timeout", std::to_string(timeoutMs), "--tries", "3", "poll", "9",
                           "--desc", kDesc, "--for", "60"}));
    Output out{poll, {}, 0};
    ASSERT_TRUE(out.seen({" 9 action GetId"}, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    poll.kill(SIGINT);
    const auto status = poll.wait(4 * timeoutMs);
    ASSERT_TRUE(status.has_value());
    // One time-out and a generous margin for a loaded machine; three tries
    // waited out would take three.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(timeoutMs + 2000));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

// A value that stays as it is shows once, also a 32-bit one (its register
// pair reports a remote change on every read); a written one shows anew.
TEST(PollCli, UnchangedValuesShowOnce) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    const auto r = sim.cli({"poll", "1", "--desc", kDesc, "--interval", "25", "--for", "3",
                            "--write", "e_limit=1600"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(" 1 bat_cap 200.0 Ah\n"), 1) << r.out;
    EXPECT_EQ(count(" 1 e_limit 1500.000 kWh\n"), 1) << r.out;
    EXPECT_EQ(count(" 1 written e_limit\n"), 1) << r.out;
    EXPECT_EQ(count(" 1 e_limit 1600.000 kWh\n"), 1) << r.out;
}

// --cycle spaces whole read cycles; --interval still spaces their stages.
TEST(PollCli, CycleIntervalSpacesTheReadCycles) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    auto cycles = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"poll",       "1",  "--desc", kDesc,
                                         "--interval", "25", "--for",  "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = sim.cli(args);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        int n = 0;
        for (size_t at = 0; (at = r.out.find(" 1 action GetInputRegs\n", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    const int free = cycles({});
    const int paced = cycles({"--cycle", "2000"});
    EXPECT_GE(paced, 1);
    EXPECT_LE(paced, 4);
    EXPECT_GT(free, paced);
}
} // namespace
} // namespace kalvo
