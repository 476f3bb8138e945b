// kalvo-cli's link and device commands as a user runs them: against the
// simulator on all four transports and against pymodbus, with the exit
// statuses scripts rely on.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fnmatch.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;
using test::run;

// Starts the simulator with slave IDs 1 and 2 and builds the cli options that reach it. TCP and
// UDP bind port 0 and read the address the simulator announces; the serial kinds read the
// pseudo-terminal it announces. An announcement that never comes leaves an empty value, so the
// later cli runs fail instead of the constructor. RTU is given 8N1 and ASCII 7E1, which the
// argument checks further down require for each mode.
struct Sim {
    std::unique_ptr<Process> process;
    // Element 1 is the address or port path; some tests pass it straight to the cli or mbpoll.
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
    // Runs kalvo-cli with this simulator's connection options put before the command's own
    // arguments, so a command's options follow the connection as a user would type them.
    test::RunResult cli(std::vector<std::string> args) const {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), connection.begin(), connection.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

// Runs the same scenario once for each transport given to INSTANTIATE_TEST_SUITE_P below.
class CliOnEveryTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(CliOnEveryTransport, ReadWriteIdentEcho) {
    // One simulator serves the whole scenario, so each write stays visible to the reads that
    // follow it.
    Sim sim(GetParam());
    // The simulator's holding registers hold their own address at the start, so 10, 11 and 12 read
    // as 10, 11 and 12.
    auto r = sim.cli({"read", "1", "holding", "10", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "10 10\n11 11\n12 12\n");

    // 65535 is the largest value a register holds, which checks that it is written without sign
    // trouble.
    r = sim.cli({"write", "2", "register", "100", "7", "65535"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = sim.cli({"read", "2", "holding", "100", "2"});
    EXPECT_EQ(r.out, "100 7\n101 65535\n");

    r = sim.cli({"write", "1", "coil", "5", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = sim.cli({"read", "1", "coils", "4", "2"});
    EXPECT_EQ(r.out, "4 0\n5 1\n");

    // find, not equality: the identification carries more objects than the two checked.
    r = sim.cli({"ident", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("0x00 Kalvo Simulations\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x06 kalvo-sim\n"), std::string::npos) << r.out;

    r = sim.cli({"echo", "1", "100"});
    EXPECT_EQ(r.out, "result: 0 ok\n");

    r = sim.cli({"slave-id", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "slave id: 0x02\nrun indicator: on\n"
                     "data: 4B 61 6C 76 6F 20 53 69 6D 75 6C 61 74 69 6F 6E 73 20 53 49 4D 2D 31 "
                     "20 31 2E 30\ntext: Kalvo Simulations SIM-1 1.0\n");

    // A raw transaction: function 3 reads holding registers, and the reply's data comes back as
    // hex after the result line.
    r = sim.cli({"txrx", "1", "3", "00000002"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "result: 0 ok\nreply: 0400000001\n");

    // A refused request: exit status 1 and the result code in words.
    r = sim.cli({"read", "1", "holding", "999", "5"});
    // Register 999 is the last the simulator holds, so five from 999 run past the end and are
    // refused.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("result: 2 illegal data access"), std::string::npos) << r.out;
    // A broadcast is sent, and said to be unconfirmed as every command says it.
    r = sim.cli({"write", "0", "register", "100", "8", "9"});
    EXPECT_EQ(r.out, "result: 0 ok (broadcast, not confirmed)\n");
    r = sim.cli({"read", "2", "holding", "100", "2"});
    EXPECT_EQ(r.out, "100 8\n101 9\n");
    // Function 6 writes one register: 0x0064 is 100 and the value is 7, so slave 1's register 100
    // goes from the broadcast's 8 back to 7, as the next read shows. The empty reply line is
    // expected because a broadcast gets no answer.
    r = sim.cli({"txrx", "0", "6", "00640007"});
    EXPECT_EQ(r.out, "result: 0 ok (broadcast, not confirmed)\nreply: \n");
    r = sim.cli({"read", "1", "holding", "100", "1"});
    EXPECT_EQ(r.out, "100 7\n");
    // Slave 9 is not among --ids 1,2, so nothing answers and the result is 255, time-out.
    r = sim.cli({"txrx", "9", "3", "00000001"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "result: 255 time-out\nreply: \n");
}

INSTANTIATE_TEST_SUITE_P(Transport, CliOnEveryTransport,
                         ::testing::Values("tcp", "udp", "rtu", "ascii"));

// The fault drops the first two replies. The first run spends both of its tries on them; the
// second run's first try meets the simulator answering again.
TEST(Cli, RetriesAreCountedOnTheWire) {
    // Two lost replies, then answers: three tries get through, two do not.
    Sim sim("udp", {"--fault", "no-reply*2"});
    // 200 ms keeps the two lost tries short.
    auto r = sim.cli({"--tries", "2", "--timeout", "200", "read", "1", "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    r = sim.cli({"--tries", "2", "read", "1", "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

// The delay is longer than the 150 ms given, so each run with --timeout fails; the run without it
// waits long enough. "0.15s" checks that a unit is accepted and means the same as 150.
TEST(Cli, TimeoutAppliesToEveryTransport) {
    // A reply 400 ms late: inside the default wait of TCP and UDP, past a
    // --timeout of 150 ms on either, however the time-out is written.
    for (auto [kind, timeout] : {std::pair{"tcp", "150"}, {"udp", "150"}, {"tcp", "0.15s"}}) {
        // Names the case in any failure message, since the loop shares one test.
        SCOPED_TRACE(std::string(kind) + " " + timeout);
        Sim sim(kind, {"--fault", "delay=400"});
        auto r = sim.cli({"--timeout", timeout, "read", "1", "holding", "0", "1"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find("time-out"), std::string::npos) << r.out;
        r = sim.cli({"read", "1", "holding", "0", "1"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
}

// A bad reply is reported with the check that refused it, by the device
// commands and by a raw transaction alike.
TEST(Cli, BadRepliesSayWhichCheckRefusedThem) {
    // One injected fault per case, with the words the result line must contain for the check that
    // refused the reply.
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
    // Each case gets its own simulator, so a fault never carries over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.fault);
        Sim sim(c.transport, {"--fault", c.fault});
        auto r = sim.cli(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// --trace shows every frame as it went out and came in, check sum included,
// each with the time of day, and why a reply was refused; the command's own
// output is as without it.
TEST(Cli, TraceShowsEveryFrameAndWhyAReplyWasRefused) {
    // The simulator options and the cli arguments are kept apart, so the same arguments can be run
    // with and without --trace.
    struct Case {
        const char* transport;
        std::vector<std::string> sim;
        std::vector<std::string> args;
        // fnmatch patterns, so a '?' or '*' stands where the bytes differ between runs.
        std::vector<std::string> lines; // after the time of day, as fnmatch patterns
    };
    // The two '?' pairs are the MBAP transaction id, which changes from run to run. Protocol id 0
    // and length 6 cover the unit id plus the five PDU bytes that follow in each case.
    const std::string mbap = "-> ?? ?? 00 00 00 06 ";
    const Case cases[] = {
        {"rtu",
         {"--fault", "bad-crc"},
         {"--tries", "2", "read", "1", "holding", "0", "1"},
         {"-> 01 03 00 00 00 01 84 0A", "<- 01 03 02 00 00 ?? ?? refused: CRC",
          "-> 01 03 00 00 00 01 84 0A", "<- 01 03 02 00 00 ?? ?? refused: CRC"}},
        {"ascii",
         {},
         {"txrx", "1", "3", "00000001"},
         {"-> 01 03 00 00 00 01 FB", "<- 01 03 02 00 00 FA"}},
        {"udp",
         {"--fault", "no-reply"},
         {"--timeout", "100", "read", "1", "holding", "0", "1"},
         {mbap + "01 03 00 00 00 01", "<- nothing (255 time-out)"}},
        {"tcp",
         {"--fault", "wrong-address"},
         {"read", "1", "holding", "0", "1"},
         {mbap + "01 03 00 00 00 01", "<- * refused: slave address"}},
        {"tcp",
         {},
         {"write", "0", "register", "100", "8"},
         {mbap + "00 06 00 64 00 08 (no reply awaited)"}},
    };
    // Matches "HH:MM:SS.uuuuuu " and anything after it. The stamp and its space are
    // 2+1+2+1+2+1+6+1 = 16 characters, which is why the frame text is taken from substr(16).
    const char* stamp = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9].[0-9][0-9][0-9][0-9][0-9][0-9] *";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.args.back());
        Sim sim(c.transport, c.sim);
        // The untraced run is the reference for the command's own output and its exit status.
        auto plain = sim.cli(c.args);
        std::vector<std::string> args = {"--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto traced = sim.cli(args);
        // --trace must not change the exit status.
        EXPECT_EQ(traced.exitCode, plain.exitCode);
        std::vector<std::string> frames;
        std::string rest;
        std::istringstream lines(traced.out);
        for (std::string line; std::getline(lines, line);) {
            // A stamped line is a frame; every other line belongs to the command and is gathered
            // into rest.
            if (fnmatch(stamp, line.c_str(), 0) == 0)
                frames.push_back(line.substr(16));
            else
                rest += line + "\n";
        }
        // Once the frames are taken out, what remains must be exactly what the plain run printed.
        EXPECT_EQ(rest, plain.out);
        // ASSERT rather than EXPECT, so the loop below never indexes past either vector.
        ASSERT_EQ(frames.size(), c.lines.size()) << traced.out;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(fnmatch(c.lines[i].c_str(), frames[i].c_str(), 0), 0)
                << frames[i] << " against " << c.lines[i];
    }
}

// The rates above 115200 go through termios2; the simulator on the far side
// of the pseudo-terminal reads the rate the master set.
TEST(Cli, FastBitRates) {
    // The pace option is passed for the fast rates; each rate is a separate cli run against the
    // same simulator.
    Sim sim("rtu", {"--pace"});
    for (const char* baud : {"230400", "460800", "921600"}) {
        SCOPED_TRACE(baud);
        auto r = sim.cli({"--baud", baud, "read", "1", "holding", "10", "2"});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, "10 10\n11 11\n");
    }
}

// Every case must end with exit status 2 and a message naming the problem. Cases other than the
// connection check carry a connection option, so the check under test is the one that fails rather
// than the missing connection.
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
        // Nothing would be sent, and the link's 3 would read as the slave's.
        {{"--tcp", "127.0.0.1:1", "txrx", "1", "8", std::string(2 * 253, 'A')},
         "HEX: 253 bytes; a request carries at most 252"},
        {{"ports", "extra"}, "ports takes no arguments"},
        // Flags a command does not take would be ignored: "clock 1 --sync"
        // only read the clock, "write --unlock" did not unlock.
        {{"--tcp", "127.0.0.1:1", "clock", "1", "--sync"}, "unknown option --sync"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "2", "4500", "--unlock"},
         "write does not take --unlock"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--signed"},
         "read does not take --signed"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "coil", "0", "2"}, "VALUE"},
        // Unknown options are refused, also those another command takes.
        {{"--tcp", "127.0.0.1:1", "--bogus", "x", "read", "1", "holding", "0", "1"},
         "unknown option --bogus"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--intervall", "100"},
         "unknown option --intervall"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--pause", "3"},
         "read does not take --pause"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--verbose"},
         "unknown option --verbose"},
        // ID 0 is a broadcast: whatever needs an answer refuses it alike.
        {{"--tcp", "127.0.0.1:1", "read", "0", "holding", "0", "1"}, "ID 0 is the broadcast"},
        {{"--tcp", "127.0.0.1:1", "ident", "0"}, "ID 0 is the broadcast"},
        {{"--tcp", "127.0.0.1:1", "echo", "0"}, "ID 0 is the broadcast"},
        {{"--tcp", "127.0.0.1:1", "slave-id", "0"}, "ID 0 is the broadcast"},
        // More than one PDU holds was cut to 251 bytes without a word.
        {{"--tcp", "127.0.0.1:1", "echo", "1", "300"}, "LEN: 300 is outside 2..251"},
        {{"--tcp", "127.0.0.1:1", "echo", "1", "1"}, "LEN: 1 is outside 2..251"},
        {{"--tcp", "127.0.0.1:1", "bench", "0"}, "ID 0 is the broadcast"},
        {{"--tcp", "127.0.0.1:1", "txrx", "256", "3"}, "ID: 256 is outside 0..255"},
        {{"--tcp", "127.0.0.1:1", "read", "1,0", "holding", "0", "1"}, "ID 0 is the broadcast"},
        {{"--tcp", "127.0.0.1:1", "read", "3-1", "holding", "0", "1"}, "3-1 runs backwards"},
        {{"--tcp", "127.0.0.1:1", "read", "1,2,1", "holding", "0", "1"}, "1 is given twice"},
        {{"--tcp", "127.0.0.1:1", "read", "1,", "holding", "0", "1"}, "ID: empty value"},
        // Connection options: no silent fallback to another format or mode.
        {{"--rtu", "/dev/null", "--format", "8X1", "txrx", "1", "3"}, "unknown frame format 8X1"},
        {{"--rtu", "/dev/null", "--format", "8N1 ASCII", "txrx", "1", "3"}, "unknown frame format"},
        {{"--rtu", "/dev/null", "--format", "7e1 ascii", "txrx", "1", "3"}, "needs --ascii"},
        {{"--rtu", "/dev/null", "--mode", "RS422", "txrx", "1", "3"}, "unknown connection type"},
        {{"--udp", "127.0.0.1:1", "--format", "8N1", "txrx", "1", "3"}, "--rtu and --ascii only"},
        {{"--udp", "127.0.0.1:1", "--reuse", "txrx", "1", "3"}, "--reuse applies to --tcp only"},
        {{"--rtu", "/dev/null", "--baud", "1000000", "txrx", "1", "3"}, "921600"},
        // Time-outs: a unit or milliseconds, never a fraction of one.
        {{"--tcp", "127.0.0.1:1", "--timeout", "2h", "txrx", "1", "3"},
         "--timeout: not a time: 2h"},
        {{"--tcp", "127.0.0.1:1", "--timeout", "0.5ms", "txrx", "1", "3"},
         "0.5ms is not a whole number of milliseconds"},
        {{"--tcp", "127.0.0.1:1", "--timeout", "601s", "txrx", "1", "3"}, "outside 1 ms .. 600 s"},
        {{"--tcp", "127.0.0.1:1", "--timeout", "0", "txrx", "1", "3"}, "outside 1 ms .. 600 s"},
        // Decodings, address bases and output shapes.
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--decode", "int64"},
         "--decode"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "coils", "0", "1", "--decode", "int16"},
         "not to coils"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--base", "2"}, "--base"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "2", "--word-order", "middle"},
         "--word-order: high or low"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--base", "1"},
         "ADDR: 0 is outside 1..65536"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "65535", "1", "--decode", "uint32"},
         "ADDR: a 32-bit value at 65535 runs past the last register"},
        {{"--tcp", "127.0.0.1:1", "read", "1", "holding", "0", "1", "--output", "xml"},
         "--output: text, csv or json"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "40000", "--decode", "int16"},
         "outside -32768..32767"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "70000", "--decode", "float16"},
         "outside the range of float16"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "1e39", "--decode", "float32"},
         "outside the range of float32"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "abc", "--decode", "float32"},
         "not a number"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "G1", "--decode", "hex"},
         "not a number"},
        {{"--tcp", "127.0.0.1:1", "write", "1", "register", "0", "", "--decode", "string"},
         "an empty string writes nothing"},
    };
    // Runs the cli bare, without a simulator; the connection, if any, is in the case's own
    // arguments.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 2) << r.out;
        // find, not equality: the message may be framed with usage text around it.
        EXPECT_NE(r.out.find(c.says), std::string::npos)
            << "expected '" << c.says << "' in: " << r.out;
    }
}

// Help and version exit 0 without a connection; every command's help names
// the address base, the time-outs and the exit statuses.
TEST(Cli, HelpAndVersion) {
    // Each case lists texts that must all appear in the output, in any order.
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> says;
    };
    // Every case must exit 0, including those that name a connection, since help never uses it.
    const Case cases[] = {
        {{"-h"}, {"usage: kalvo-cli", "read ID", "exit status: 0 ok, 1", "count from 0"}},
        {{"--help"}, {"usage: kalvo-cli", "COMMAND --help"}},
        {{"--version"}, {"kalvo-cli ", "Copyright (C)", "GPL-3.0-or-later"}},
        {{"read", "--help"},
         {"--decode", "--base 0|1", "--repeat N", "50 ms", "1000 ms", "50 ms turnaround"}},
        {{"--tcp", "127.0.0.1:1", "write", "-h"}, {"not confirmed", "120 registers"}},
        {{"bench", "--help"}, {"default 1000", "tx/s"}},
        {{"xeh", "--help"}, {"exit status: 0 ok"}},
        {{"help"}, {"usage: kalvo-cli", "commands:"}},
        {{"help", "scan"}, {"usage: kalvo-cli [connection] scan FIRST LAST"}},
    };
    // Runs each case and checks that every listed text appears in its output.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        for (const char* text : c.says)
            EXPECT_NE(r.out.find(text), std::string::npos) << "'" << text << "' in: " << r.out;
    }
    // Every command answers --help with text of its own after the usage
    // (not only the shared part), and shows "[connection]" only when it
    // uses one; those on the bus state the exit statuses.
    auto list = run({KALVO_CLI_EXE, "--help"});
    // "commands:\n" is ten characters long, so the text kept starts at the first command line.
    const std::string commands = list.out.substr(list.out.find("commands:\n") + 10);
    // at is the start of the current command line in commands; seen counts the commands checked.
    size_t at = 0;
    int seen = 0;
    // A command line starts with two spaces and then a name. A third space marks a continuation,
    // and a '-' an option; either ends the list.
    while (commands.compare(at, 2, "  ") == 0 && commands[at + 2] != ' ' &&
           commands[at + 2] != '-') {
        // The name runs up to the first space or the end of the line.
        const size_t end = commands.find_first_of(" \n", at + 2);
        const std::string name = commands.substr(at + 2, end - at - 2);
        auto r = run({KALVO_CLI_EXE, name, "--help"});
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.out;
        // A command that uses the bus has a "connection:" section in its help; that decides
        // whether its usage must show "[connection]".
        const bool bus = r.out.find("\nconnection:\n") != std::string::npos;
        // rfind at position 0 checks that the output starts with the usage line.
        EXPECT_EQ(
            r.out.rfind(std::string("usage: kalvo-cli ") + (bus ? "[connection] " : "") + name, 0),
            0u)
            << r.out;
        // Skips the usage line and any indented continuation of it, leaving own at the first line
        // after the usage.
        size_t own = r.out.find('\n') + 1;
        while (r.out.compare(own, 1, " ") == 0) own = r.out.find('\n', own) + 1;
        // If the first text after the usage is a shared section, the command has no help text of
        // its own.
        EXPECT_NE(r.out.compare(own, 11, "connection:"), 0) << name << " has no help: " << r.out;
        EXPECT_NE(r.out.compare(own, 12, "exit status:"), 0) << name << " has no help: " << r.out;
        ++seen;
        // Moves to the next line, then past any continuation lines indented by three spaces, onto
        // the next command name.
        at = commands.find('\n', at) + 1;
        while (commands.compare(at, 3, "   ") == 0) at = commands.find('\n', at) + 1;
    }
    // Guards against the loop stopping early on a changed layout and checking almost nothing.
    EXPECT_GT(seen, 10) << list.out;
    auto r = run({KALVO_CLI_EXE, "scan", "--help"});
    EXPECT_NE(r.out.find("exit status: 0 ok, 1 the bus or the device failed, 2 bad arguments"),
              std::string::npos)
        << r.out;
}

// Registers written and read back with each decoding, counted from 0 and
// from 1, on TCP and RTU.
TEST(Cli, DecodingsAndAddressBases) {
    // Each case writes to slave 1 and reads back with the options given; out is the read's whole
    // output.
    struct Case {
        std::vector<std::string> write; // after "write 1 register"
        std::vector<std::string> read;  // after "read 1 holding"
        const char* out;
    };
    // -7 as int32 is 0xFFFFFFF9: the high word comes first by default, low first with --word-order
    // low. 4294967289 is 2^32 − 7. float32 1.5 is 0x3FC00000, so the low word 0x0000 leads with
    // --word-order low. Seven characters and a NUL fill four registers, two per register.
    const Case cases[] = {
        {{"100", "1.5", "-2.25", "--decode", "float32"},
         {"100", "2", "--decode", "float32"},
         "100 1.5\n102 -2.25\n"},
        {{"100", "-7", "--decode", "int32"},
         {"100", "2", "--decode", "hex"},
         "100 0xFFFF\n101 0xFFF9\n"},
        {{"100", "-7", "--decode", "int32"},
         {"100", "1", "--decode", "uint32"},
         "100 4294967289\n"},
        {{"100", "-7", "4", "--decode", "int16"},
         {"100", "2", "--decode", "int16"},
         "100 -7\n101 4\n"},
        {{"100", "fffe", "0x10", "--decode", "hex"}, {"100", "2"}, "100 65534\n101 16\n"},
        {{"100", "0.5", "-65504", "--decode", "float16"},
         {"100", "2", "--decode", "float16"},
         "100 0.5\n101 -65504\n"},
        {{"100", "-7", "--decode", "int32", "--word-order", "low"},
         {"100", "2", "--decode", "hex"},
         "100 0xFFF9\n101 0xFFFF\n"},
        {{"100", "1.5", "--decode", "float32", "--word-order", "low"},
         {"100", "2", "--decode", "hex"},
         "100 0x0000\n101 0x3FC0\n"},
        {{"100", "1.5", "--decode", "float32", "--word-order", "low"},
         {"100", "1", "--decode", "float32", "--word-order", "low"},
         "100 1.5\n"},
        // mbpoll's register 101 is our address 100.
        {{"101", "300", "301", "--base", "1"}, {"100", "2"}, "100 300\n101 301\n"},
        {{"100", "42"}, {"101", "1", "--base", "1"}, "101 42\n"},
        // A string is one value of all the registers, up to its NUL.
        {{"100", "Kalvo-7", "--decode", "string"},
         {"100", "4", "--decode", "string"},
         "100 Kalvo-7\n"},
        {{"100", "Kalvo-7", "--decode", "string"},
         {"100", "2", "--decode", "hex"},
         "100 0x4B61\n101 0x6C76\n"},
        // No NUL: all the registers; a control character cannot reach the terminal.
        {{"100", "0A41", "4243", "--decode", "hex"},
         {"100", "2", "--decode", "string"},
         "100 \\x0AABC\n"},
    };
    // One simulator per transport serves every case. Each case writes before it reads, so a case
    // never depends on the one before it.
    for (const char* kind : {"tcp", "rtu"}) {
        Sim sim(kind);
        for (const auto& c : cases) {
            // write[1] and the last write argument name the case: the first value and the decoding
            // or base.
            SCOPED_TRACE(std::string(kind) + " " + c.write[1] + " " + c.write.back());
            std::vector<std::string> w = {"write", "1", "register"};
            w.insert(w.end(), c.write.begin(), c.write.end());
            auto r = sim.cli(w);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            std::vector<std::string> rd = {"read", "1", "holding"};
            rd.insert(rd.end(), c.read.begin(), c.read.end());
            r = sim.cli(rd);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// A write split into several requests that is refused part-way says which
// registers were written; the simulator holds registers 0..999.
TEST(Cli, SplitWritesAndReadsSayHowFarTheyGot) {
    // The write below is split into several requests; a request that is refused stops the rest.
    Sim sim("tcp");
    // Value i is 5000 + i, so each register's value shows which request wrote it.
    auto values = [](int n) {
        std::vector<std::string> v;
        // With the first case, register 880 + i gets 5000 + i.
        for (int i = 0; i < n; ++i) v.push_back(std::to_string(5000 + i));
        return v;
    };
    struct Case {
        int addr, count;
        const char* says;
    };
    // The first case: two requests of 120 reach registers 880..999, and the second is refused at
    // 1000. The second case: the first request, 990..1109, is already refused, so nothing is
    // written.
    const Case cases[] = {
        {880, 200, "written: registers 880..999 (120 of 200); not written: 1000..1079\n"},
        {990, 200, "written: none of 200 registers; not written: 990..1189\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"write", "1", "register", std::to_string(c.addr)};
        auto v = values(c.count);
        args.insert(args.end(), v.begin(), v.end());
        auto r = sim.cli(args);
        // A write refused part-way is a failure: exit status 1.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find("result: 2 illegal data access\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // What it said was written was written.
    auto r = sim.cli({"read", "1", "holding", "998", "2"});
    EXPECT_EQ(r.out, "998 5118\n999 5119\n");
    // A read refused part-way shows what came before (924 was written above),
    // the rest as not read.
    r = sim.cli({"read", "1", "holding", "800", "300"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("924 5044\n925 (not read)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read: registers 800..924 (125 of 300); not read: 925..1099\n"),
              std::string::npos)
        << r.out;
    // With --base 1 the report counts from 1, the same as the arguments.
    r = sim.cli({"read", "1", "coils", "1", "4100", "--base", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("read: coils 1..4000 (4000 of 4100); not read: 4001..4100\n"),
              std::string::npos)
        << r.out;
}

// The csv and json shapes as Python's own modules read them; a poll that
// failed shows its values as not read (empty, null), never as 0.
TEST(Cli, CsvAndJsonParseInPython) {
    // Only the first request loses its reply. The simulator is shared by all the cases, so only
    // the first case sees a failed poll, and that case has to stay first.
    Sim sim("udp", {"--fault", "no-reply*1"});
    // The Python script prints the repr of poll, address, value and id for each row, read with
    // csv.DictReader or as one JSON object per line. So an empty CSV field shows as '' and a JSON
    // null as None.
    const std::string script =
        "import csv, json, sys\n"
        "fmt = sys.argv[1]\n"
        "rows = list(csv.DictReader(sys.stdin)) if fmt == 'csv' else "
        "[json.loads(l) for l in sys.stdin]\n"
        "for r in rows: print(repr(r.get('poll')), repr(r.get('address')), repr(r.get('value')), "
        "repr(r.get('id')))\n";
    // exit is the cli's expected exit status, checked apart from what Python parses.
    struct Case {
        std::vector<std::string> args;
        const char* format;
        const char* parsed;
        int exit;
    };
    // The first poll fails and shows empty values; the second reads 10 and 11. Register 10's value
    // 10 read as float16 is subnormal: 10 × 2^-24 ≈ 5.96e-07. The scans find slaves 1 and 2, with
    // no poll, address or value.
    const Case cases[] = {
        {{"--timeout", "200", "read", "1", "holding", "10", "2", "--repeat", "2", "--every", "0"},
         "csv",
         "'1' '10' '' '1'\n'1' '11' '' '1'\n'2' '10' '10' '1'\n'2' '11' '11' '1'\n",
         1},
        {{"read", "1", "holding", "10", "2", "--decode", "hex"},
         "json",
         "1 10 '0x000A' 1\n1 11 '0x000B' 1\n",
         0},
        {{"read", "1", "holding", "10", "1", "--decode", "float16"},
         "json",
         "1 10 5.9604645e-07 1\n",
         0},
        {{"read", "1", "coils", "1", "2", "--base", "1"},
         "csv",
         "'1' '1' '0' '1'\n'1' '2' '0' '1'\n",
         0},
        // Slave 3 is silent: its value is not read, the others' are.
        {{"--timeout", "100", "read", "1:3", "holding", "10", "1"},
         "json",
         "1 10 10 1\n1 10 10 2\n1 10 None 3\n",
         1},
        {{"scan", "1", "3", "--pause", "0"}, "json", "None None None 1\nNone None None 2\n", 0},
        {{"scan", "2", "3", "--pause", "0"}, "csv", "None None None '2'\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.format);
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), sim.connection.begin(), sim.connection.end());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The output shape is put last, after the command's own arguments.
        argv.insert(argv.end(), {"--output", c.format});
        // stdout alone: a failed poll's message goes to stderr.
        test::TempDir dir;
        // The cli's stdout goes into this file for Python to read.
        const std::string file = dir.file("out");
        std::string cmd;
        // Each argument is put in single quotes for the shell; none of the arguments contains a
        // quote.
        for (auto& a : argv) cmd += "'" + a + "' ";
        // The shell discards stderr and prints the cli's exit status, so that status is checked
        // through the output.
        auto r = run({"/bin/sh", "-c", cmd + ">" + file + " 2>/dev/null; echo exit $?"});
        EXPECT_EQ(r.out, "exit " + std::to_string(c.exit) + "\n");
        // The script is passed as the argument after the command string, so the shell sees it as
        // $0 and hands it to python -c unchanged.
        r = run({"/bin/sh", "-c",
                 std::string(test::kSystemPython) + " -c \"$0\" " + c.format + " <" + file,
                 script});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, c.parsed);
    }
}

// Polling with --repeat through a pipe: each poll arrives as it happens,
// and Ctrl+C ends the run between polls.
TEST(Cli, RepeatedReadsArriveAsTheyHappen) {
    // Two slaves, polled every 300 ms with no end set; only SIGINT ends the run here.
    Sim sim("tcp");
    std::vector<std::string> argv = {KALVO_CLI_EXE};
    argv.insert(argv.end(), sim.connection.begin(), sim.connection.end());
    argv.insert(argv.end(),
                {"read", "1,2", "holding", "10", "1", "--repeat", "0", "--every", "300"});
    // Runs in the background, so its output can be watched while it is still polling.
    Process cli(argv);
    for (const char* line :
         {"-- poll 1", "-- slave 1", "10 10", "-- slave 2", "10 10", "-- poll 2", "-- slave 1"})
        EXPECT_TRUE(cli.waitFor(line, 10000).has_value()) << line;
    // SIGINT stands for Ctrl+C; the run must stop with status 0, not be killed by the signal.
    cli.kill(SIGINT);
    const auto status = cli.wait(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Ctrl+C while a silent slave is tried again and again ends the read after
// the attempt in flight, not after every try.
TEST(Cli, CtrlCEndsTheRetriesOfARepeatedRead) {
    Sim sim("tcp");
    // Twenty tries of 1000 ms at slave 9, which does not answer, would take about twenty seconds.
    const int timeoutMs = 1000;
    std::vector<std::string> argv = {KALVO_CLI_EXE};
    argv.insert(argv.end(), sim.connection.begin(), sim.connection.end());
    argv.insert(argv.end(), {"--timeout", std::to_string(timeoutMs), "--tries", "20", "read", "9",
                             "holding", "0", "1", "--repeat", "0"});
    Process cli(argv);
    ASSERT_TRUE(cli.waitFor("-- poll 1", 10000).has_value());
    // Lets a try be under way when the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    cli.kill(SIGINT);
    // The wait allows far more than the expected time, so a hang shows as a failed check instead
    // of a blocked test.
    const auto status = cli.wait(30 * timeoutMs);
    ASSERT_TRUE(status.has_value());
    // One time-out and a generous margin; the tries waited out take twenty.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(timeoutMs + 3000));
    // The read in flight failed, so the run reports failure with status 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
}

// In text, too, a value a failed poll did not read is said to be not read.
TEST(Cli, FailedPollShowsValuesAsNotRead) {
    // Only the first reply is lost: poll 1 fails and poll 2 reads the value.
    Sim sim("udp", {"--fault", "no-reply*1"});
    auto r = sim.cli(
        {"--timeout", "200", "read", "1", "holding", "10", "1", "--repeat", "2", "--every", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "-- poll 1\nresult: 255 time-out\n10 (not read)\n-- poll 2\n10 10\n");
}

TEST(Cli, FrameFormatsAndModesInAnyCase) {
    // One simulator serves every option set; each run below reopens its port.
    Sim sim("rtu");
    // Lower case, upper case and extra spaces must all be accepted the same for the format and the
    // mode.
    for (std::vector<std::string> opts : {std::vector<std::string>{"--format", "8n1"},
                                          {"--format", "8N1 rtu"},
                                          {"--format", " 8n1   RTU ", "--mode", "rs485 auto"},
                                          {"--format", "8N1", "--mode", "RS232"}}) {
        SCOPED_TRACE(opts[1]);
        // Only the port path is taken from the simulator, so each case can give its own --format
        // and --mode.
        std::vector<std::string> argv = {KALVO_CLI_EXE, "--rtu", sim.connection[1]};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.insert(argv.end(), {"read", "1", "holding", "10", "1"});
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, "10 10\n");
    }
}

// Not a terminal: the bench's progress comes as plain lines, every tenth.
TEST(Cli, BenchProgressOffATerminal) {
    // 20 transactions give a progress line at every tenth, 10% through 100%.
    Sim sim("tcp");
    auto r = sim.cli({"bench", "1", "--count", "20", "--regs", "10"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"bench\n", "bench: 10%\n", "bench: 100%\n", "bench: done (",
                             "transactions: 20\n", "tx/s: "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in: " << r.out;
    // Without a terminal there is no carriage return, so the progress is never redrawn in place.
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
}

// On a terminal the bar is redrawn in place and the result stays on its line.
TEST(Cli, BenchProgressBarOnATerminal) {
    // script runs the command on a pseudo-terminal, so the cli sees a terminal.
    if (!test::haveProgram("script")) GTEST_SKIP() << "script missing";
    Sim sim("tcp");
    std::string cmd = KALVO_CLI_EXE;
    for (auto& a : sim.connection) cmd += " '" + a + "'";
    cmd += " bench 1 --count 50 --regs 10";
    // -q drops script's own messages, -e passes on the command's exit status, -c gives the
    // command, and /dev/null keeps no typescript file.
    auto r = run({"script", "-qec", cmd, "/dev/null"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The bar starts each redraw with a carriage return, and "\x1b[K" erases the rest of the line.
    for (const char* text : {"\rbench [###", "] 100% done (", "\x1b[K", "tx/s: "})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " in: " << r.out;
    // The plain progress lines of a run off a terminal must not appear.
    EXPECT_EQ(r.out.find("bench: 10%"), std::string::npos) << r.out;
}

// The README's command table has a row for every command --help lists, and
// lists no command that does not exist.
TEST(Cli, ReadmeTableMatchesHelp) {
    // Reads the whole README from the source tree.
    std::ifstream file(std::string(KALVO_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    const std::string text = readme.str();
    const size_t start = text.find("### kalvo-cli commands");
    ASSERT_NE(start, std::string::npos);
    // The section ends at the next line that begins with '#'; find returns npos if none does, and
    // substr then runs to the end.
    const size_t end = text.find("\n#", start + 5);
    std::set<std::string> inTable;
    std::istringstream rows(text.substr(start, end - start));
    // A table row begins "| `"; the command name runs up to the first space or backtick.
    for (std::string line; std::getline(rows, line);)
        if (line.rfind("| `", 0) == 0)
            inTable.insert(line.substr(3, line.find_first_of(" `", 3) - 3));
    std::set<std::string> inHelp;
    // The help's command list is read as in HelpAndVersion above.
    auto help = run({KALVO_CLI_EXE, "--help"});
    std::istringstream lines(help.out.substr(help.out.find("commands:\n") + 10));
    // Reading stops at the first line without the two-space indent; indented continuation lines,
    // whose third character is a space, are skipped.
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;)
        if (line[2] != ' ') inHelp.insert(line.substr(2, line.find(' ', 2) - 2));
    // Comparing sets catches commands that are missing from either side, whatever their order.
    EXPECT_EQ(inTable, inHelp);
}

TEST(Cli, PortsInUseAndUnreachableServers) {
    Sim sim("rtu");
    // One try of 3000 ms at slave 9, which does not answer, keeps the port open long enough for
    // the second run to find it busy.
    Process holder({KALVO_CLI_EXE, "--rtu", sim.connection[1], "--tries", "1", "--timeout", "3000",
                    "txrx", "9", "3", "00000001"});
    // Gives the holder time to open the port before the second run tries it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This run must fail on opening the port, not time out on the bus.
    auto r = run({KALVO_CLI_EXE, "--rtu", sim.connection[1], "txrx", "1", "3", "00000001"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Unable to open comport, in use by another program?"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("in use by another program: Device or resource busy)"), std::string::npos)
        << r.out;
    // The same text for every port that cannot be opened, with the system's reason.
    for (auto [port, reason] :
         {std::pair{"/dev/ttyNOPE", "(cannot open: No such file or directory)"},
          {"/etc/passwd", "(not a serial port: Inappropriate ioctl for device)"}}) {
        // Neither path can be opened as a serial port: one does not exist and one is not a
        // terminal. Each must give the same text, with the system's reason after it.
        r = run({KALVO_CLI_EXE, "--rtu", port, "read", "1", "holding", "0", "1"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, std::string("kalvo-cli: ") + port +
                             ": Unable to open comport, in use by another program? " + reason +
                             "\n");
    }

    // The port comes from test::freePort, so nothing is meant to be listening and the connection
    // should be refused.
    r = run({KALVO_CLI_EXE, "--tcp", "127.0.0.1:" + std::to_string(test::freePort()), "--timeout",
             "100", "read", "1", "holding", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("cannot connect"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(Connection refused)"), std::string::npos) << r.out;
    // A refused connection must not be reported as a name that failed to resolve.
    EXPECT_EQ(r.out.find("unknown host"), std::string::npos) << r.out;
    for (const char* kind : {"--tcp", "--udp"}) {
        // The .invalid domain is reserved and never resolves, so both transports must say unknown
        // host.
        r = run({KALVO_CLI_EXE, kind, "nosuchhost.invalid", "read", "1", "holding", "0", "1"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "kalvo-cli: cannot connect to nosuchhost.invalid (unknown host)\n");
    }
}

TEST(Cli, ReadsFromPymodbus) {
    // The peer needs Python's pymodbus package; the test is skipped without it.
    if (!test::havePymodbus()) GTEST_SKIP() << "pymodbus missing";
    for (const char* kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        // A free port of the matching kind, UDP or TCP.
        const int port = test::freePort(std::string(kind) == "udp");
        Process server({test::kSystemPython,
                        std::string(KALVO_SOURCE_DIR) + "/tests/peers/pymodbus_server.py", kind,
                        std::to_string(port)});
        // Waits up to ten seconds for the server to announce itself.
        ASSERT_TRUE(server.waitFor("ready", 10000));
        test::RunResult r;
        // Up to 30 tries 100 ms apart, so the first read can wait for the server to answer after
        // its announcement.
        for (int i = 0; i < 30; ++i) {
            r = run({KALVO_CLI_EXE, std::string("--") + kind, "127.0.0.1:" + std::to_string(port),
                     "read", "1", "holding", "2", "2"});
            if (r.exitCode == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Checked after the loop, so a server that never answered fails here with the last output.
        EXPECT_EQ(r.out, "2 20\n3 30\n");
        r = run({KALVO_CLI_EXE, std::string("--") + kind, "127.0.0.1:" + std::to_string(port),
                 "read", "1", "inputs", "0", "4"});
        EXPECT_EQ(r.out, "0 1\n1 0\n2 0\n3 1\n");
        // pymodbus answers the regular objects' request with the basic ones
        // again; each object is listed once.
        r = run({KALVO_CLI_EXE, std::string("--") + kind, "127.0.0.1:" + std::to_string(port),
                 "ident", "1"});
        // Equality checks that each object appears once, even though the server sends the basic
        // objects again.
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, "0x00 pymodbus\n0x01 PM\n0x02 3.0\n");
    }
}

TEST(Cli, MbpollReadsTheSimulator) {
    // The test is skipped when mbpoll is not installed.
    if (!test::haveProgram("mbpoll")) GTEST_SKIP() << "mbpoll missing";
    Sim sim("tcp");
    const std::string where = sim.connection[1];
    // mbpoll takes the port on its own, so it is cut from after the last ':' of the address.
    const std::string port = where.substr(where.rfind(':') + 1);
    // mbpoll counts registers from 1.
    auto r = run(
        {"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-r", "6", "-c", "3", "-1", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("[6]: \t5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[8]: \t7"), std::string::npos) << r.out;

    // 32-bit values written by us read the same in mbpoll: our default word
    // order is mbpoll's -B, --word-order low its default; --base 1 its numbers.
    struct Case {
        std::vector<std::string> write; // after "write 1 register 101 --base 1"
        std::vector<std::string> mbpoll;
        const char* shows;
    };
    // Each case writes one 32-bit value at mbpoll's register 101 and reads it back with mbpoll's
    // matching type and word order.
    const Case cases[] = {
        {{"-1.25", "--decode", "float32"}, {"-t", "4:float", "-B"}, "[101]: \t-1.25"},
        {{"-1.25", "--decode", "float32", "--word-order", "low"},
         {"-t", "4:float"},
         "[101]: \t-1.25"},
        {{"-70000", "--decode", "int32"}, {"-t", "4:int", "-B"}, "[101]: \t-70000"},
        {{"-70000", "--decode", "int32", "--word-order", "low"},
         {"-t", "4:int"},
         "[101]: \t-70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write[0] + " " + c.write.back());
        // With --base 1, register 101 is the same register mbpoll's -r 101 reads.
        std::vector<std::string> w = {"write", "1", "register", "101", "--base", "1"};
        w.insert(w.end(), c.write.begin(), c.write.end());
        // A write that failed would make the mbpoll check meaningless, so its status is checked as
        // well.
        EXPECT_EQ(sim.cli(w).exitCode, 0);
        std::vector<std::string> m = {"mbpoll", "-m", "tcp", "-p", port, "-a",
                                      "1",      "-r", "101", "-c", "1",  "-1"};
        m.insert(m.end(), c.mbpoll.begin(), c.mbpoll.end());
        // The host comes last, after every option.
        m.push_back("127.0.0.1");
        r = run(m);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace kalvo
