// kalvo-cli's link and device commands as a user runs them: against the
// simulator on all four transports and against pymodbus, with the exit
// statuses scripts rely on.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;
using test::run;

struct Sim {
    std::unique_ptr<Process> process;
    std::vector<std::string> connection; // the cli options that reach it
    explicit Sim(const std::string& kind, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, "--" + kind};
        if (kind == "tcp" || kind == "udp") argv.push_back("127.0.0.1:0");
        argv.insert(argv.end(), {"--ids", "1,2"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<Process>(argv);
        if (kind == "tcp" || kind == "udp") {
            auto where = process->waitFor(kind + ": ");
            connection = {"--" + kind, where.value_or("")};
        } else {
            auto port = process->waitFor("port: ");
            connection = {"--" + kind, port.value_or(""), "--format",
                          kind == "rtu" ? "8N1" : "7E1"};
        }
    }
    test::RunResult cli(std::vector<std::string> args) const {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), connection.begin(), connection.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

class CliOnEveryTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(CliOnEveryTransport, ReadWriteIdentEcho) {
    Sim sim(GetParam());
    auto r = sim.cli({"read", "1", "holding", "10", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "10 10\n11 11\n12 12\n");

    r = sim.cli({"write", "2", "register", "100", "7", "65535"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = sim.cli({"read", "2", "holding", "100", "2"});
    EXPECT_EQ(r.out, "100 7\n101 65535\n");

    r = sim.cli({"write", "1", "coil", "5", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = sim.cli({"read", "1", "coils", "4", "2"});
    EXPECT_EQ(r.out, "4 0\n5 1\n");

    r = sim.cli({"ident", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("0x00 Kalvo Simulations\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x06 kalvo-sim\n"), std::string::npos) << r.out;

    r = sim.cli({"echo", "1", "100"});
    EXPECT_EQ(r.out, "result: 0 ok\n");

    r = sim.cli({"txrx", "1", "3", "00000002"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "result: 0 ok\nreply: 0400000001\n");

    // A refused request: exit status 1 and the result code in words.
    r = sim.cli({"read", "1", "holding", "999", "5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("result: 2 illegal data access"), std::string::npos) << r.out;
    r = sim.cli({"txrx", "9", "3", "00000001"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "result: 255 time-out\nreply: \n");
}

INSTANTIATE_TEST_SUITE_P(Transport, CliOnEveryTransport,
                         ::testing::Values("tcp", "udp", "rtu", "ascii"));

TEST(Cli, RetriesAreCountedOnTheWire) {
    // Two lost replies, then answers: three tries get through, two do not.
    Sim sim("tcp", {"--fault", "no-reply*2"});
    auto r = sim.cli({"--tries", "2", "--timeout", "200", "read", "1", "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    r = sim.cli({"--tries", "2", "read", "1", "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

// A bad reply is reported with the check that refused it, by the device
// commands and by a raw transaction alike.
TEST(Cli, BadRepliesSayWhichCheckRefusedThem) {
    struct Case {
        const char* transport;
        const char* fault;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"rtu", "bad-crc", {"read", "1", "holding", "0", "2"}, "result: 253 bad reply (CRC)"},
        {"ascii", "bad-crc", {"txrx", "1", "3", "00000001"}, "result: 253 bad reply (LRC)"},
        {"tcp",
         "wrong-address",
         {"read", "1", "holding", "0", "2"},
         "result: 253 bad reply (slave address)"},
        {"tcp",
         "wrong-tid",
         {"txrx", "1", "3", "00000001"},
         "result: 253 bad reply (MBAP transaction id)"},
        {"udp",
         "wrong-function",
         {"read", "1", "holding", "0", "2"},
         "result: 253 bad reply (function code)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.fault);
        Sim sim(c.transport, {"--fault", c.fault});
        auto r = sim.cli(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST(Cli, BadArgumentsExitTwoWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command: frobnicate"},
        {{"read", "1", "holding", "0", "1"}, "needs a connection"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "registers", "0", "1"}, "unknown table registers"},
        {{"--tcp", "127.0.0.1:1", "read", "300", "holding", "0", "1"}, "ID: 300 is outside 0..255"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "65535", "2"}, "COUNT"},
        {{"--rtu", "/dev/null", "--baud", "12345", "txrx", "1", "3"}, "--baud"},
        {{"--rtu", "/dev/null", "--format", "7E1", "txrx", "1", "3"}, "needs --ascii"},
        {{"--tcp", "127.0.0.1:1", "txrx", "1", "3", "0G"}, "HEX"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "coil", "0", "2"}, "VALUE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos)
            << "expected '" << c.says << "' in: " << r.out;
    }
}

TEST(Cli, PortsInUseAndUnreachableServers) {
    Sim sim("rtu");
    Process holder({KALVO_CLI_EXE, "--rtu", sim.connection[1], "--tries", "1", "--timeout", "3000",
                    "txrx", "9", "3", "00000001"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = run({KALVO_CLI_EXE, "--rtu", sim.connection[1], "txrx", "1", "3", "00000001"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Unable to open comport, in use by another program?"), std::string::npos)
        << r.out;

    r = run({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(test::freePort()), "read", "1",
             "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("cannot connect"), std::string::npos) << r.out;
}

TEST(Cli, ReadsFromPymodbus) {
    if (!test::havePymodbus()) GTEST_SKIP() << "pymodbus missing";
    for (const char* kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        const int port = test::freePort(std::string(kind) == "udp");
        Process server({test::kSystemPython,
                        std::string(KALVO_SOURCE_DIR) + "/tests/peers/pymodbus_server.py", kind,
                        std::to_string(port)});
        ASSERT_TRUE(server.waitFor("ready", 10000));
        test::RunResult r;
        for (int i = 0; i < 30; ++i) {
            r = run({KALVO_CLI_EXE, std::string("--") + kind, "127.0.0.1:" + std::to_string(port),
                     "read", "1", "holding", "2", "2"});
            if (r.exitCode == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(r.out, "2 20\n3 30\n");
        r = run({KALVO_CLI_EXE, std::string("--") + kind, "127.0.0.1:" + std::to_string(port),
                 "read", "1", "inputs", "0", "4"});
        EXPECT_EQ(r.out, "0 1\n1 0\n2 0\n3 1\n");
    }
}

TEST(Cli, MbpollReadsTheSimulator) {
    if (!test::haveProgram("mbpoll")) GTEST_SKIP() << "mbpoll missing";
    Sim sim("tcp");
    const std::string where = sim.connection[1];
    const std::string port = where.substr(where.rfind(':') + 1);
    // mbpoll counts registers from 1.
    auto r = run(
        {"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-r", "6", "-c", "3", "-1", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("[6]: \t5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[8]: \t7"), std::string::npos) << r.out;
}

} // namespace
} // namespace kalvo
