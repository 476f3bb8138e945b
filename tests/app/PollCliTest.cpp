// The headless monitor against the simulated rectifiers: several devices on
// one connection, readings streaming, a queued write reaching the device, and
// recovery after the simulator is stopped and started again on the same port.
#include "support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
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
    Process poll({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "--timeout", "300",
                  "poll", "1,2,3", "--desc", kDesc, "--interval", "25", "--for", "60", "--write",
                  "u_set=49.5"});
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

// A device that cannot name its table is polled as the type given; a type the
// description lacks is reported, not guessed.
TEST(PollCli, TypeStandsInForIdentification) {
    const int port = test::freePort();
    Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "--desc", kDesc,
                 "--type", "KM-10", "--ids", "5"});
    ASSERT_TRUE(sim.waitFor("tcp: "));
    struct Case {
        std::string type;
        std::vector<std::string> expected;
    } cases[] = {
        {"KM-10", {" 5 table \"KM-10\"", " 5 current "}},
        {"KM-99", {" 5 unknown table id \"KM-99\""}},
    };
    for (const Case& c : cases) {
        Process poll({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(port), "poll", "5",
                      "--desc", kDesc, "--type", c.type, "--interval", "25", "--for", "30"});
        Output out{poll, {}, 0};
        for (const std::string& e : c.expected)
            EXPECT_TRUE(out.seen({e}, 15000)) << c.type << ": " << e;
        poll.kill(SIGTERM);
    }
}

} // namespace
} // namespace kalvo
