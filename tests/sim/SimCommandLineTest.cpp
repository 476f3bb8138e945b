// kalvo-sim as started from the command line: values that make no sense are
// refused before anything runs, devices get their own serial numbers, and a
// paced pseudo-terminal keeps a real line's timing.
#include "support/SerialLine.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kalvo {
namespace {

using test::Process;

// Each case is appended after "--rtu", so "7E1 does not suit --rtu" comes from that fixed mode;
// every case must end with exit code 2 and print its message somewhere in the output.
TEST(SimCommandLine, NonsenseIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Every case has at least two arguments, which the trace label below relies on. Two cases set
    // the same slave id twice, once with --serial and once with --ids, to show a repeat is caught
    // across separate options as well as within one list.
    const Case cases[] = {
        {{"--fault", "exception=0"}, "exception code from 1 to 255"},
        {{"--fault", "exception=300"}, "exception code from 1 to 255"},
        {{"--fault", "exception"}, "needs an exception code"},
        {{"--fault", "exception=2x"}, "exception code from 1 to 255"},
        {{"--fault", "delay=-5"}, "delay in ms from 0 to 600000"},
        {{"--fault", "split=0"}, "pause in ms from 1 to 600000"},
        {{"--fault", "no-reply=3"}, "no-reply takes no value"},
        {{"--fault", "bad-crc*0"}, "repeat count"},
        {{"--fault", "bad-crc*-2"}, "repeat count"},
        {{"--baud", "14400"}, "unknown baud rate 14400"},
        {{"--baud", "0"}, "bad baud rate"},
        {{"--format", "8X1"}, "unknown frame format 8X1"},
        {{"--format", "7E1"}, "7E1 does not suit --rtu"},
        {{"--serial", "1"}, "expected ID:SN"},
        {{"--serial", "1:12ab"}, "bad serial number"},
        {{"--serial", "1:4294967296"}, "bad serial number"},
        {{"--serial", "1:-1"}, "bad serial number"},
        {{"--serial", "5:1"}, "5 is not one of the slave ids"},
        {{"--serial", "1:1", "--serial", "1:2"}, "given twice"},
        {{"--ids", "1,2,1"}, "slave id 1 given twice"},
        {{"--fault", "no-reply@0*1"}, "start (1 or more)"},
        {{"--ids", "3", "--ids", "3"}, "slave id 3 given twice"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, "--rtu"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = test::run(argv, "", 10000);
        EXPECT_EQ(r.exitCode, 2);
        // The message only has to occur in the output, so the surrounding wording can change
        // without breaking the test.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

TEST(SimCommandLine, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        const auto r = test::run({KALVO_SIM_EXE, option}, "", 10000);
        EXPECT_EQ(r.exitCode, 0);
        // rfind with position 0 can only match at the start, so comparing with 0 checks that the
        // output begins with the usage line.
        EXPECT_EQ(r.out.rfind("usage: kalvo-sim", 0), 0u) << r.out;
    }
    const auto r = test::run({KALVO_SIM_EXE, "--version"}, "", 10000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("kalvo-sim ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("GPL-3.0-or-later"), std::string::npos) << r.out;
}

// The serial number a device reports (function 103, sub-function 0x0081).
std::optional<uint32_t> serialNumberOf(tModbusMasterProtocol& p, uint8_t id) {
    // The sub-function goes in high byte first (0x00 then 0x81), and len is the request's data
    // length on the way in and the reply's on the way out.
    TModBuffer buf{};
    buf[0] = 0x00;
    buf[1] = 0x81;
    uint16_t len = 2;
    // A good reply is exactly 6 bytes: the two sub-function bytes echoed, then four bytes of
    // serial number; any error or other length gives no value.
    if (p.TxRx(id, 103, buf, len, true, 0) != meOk || len != 6) return std::nullopt;
    // The four bytes are taken high byte first, e.g. 00 12 D6 87 gives 0x0012D687 = 1234567.
    return static_cast<uint32_t>(buf[2]) << 24 | buf[3] << 16 | buf[4] << 8 | buf[5];
}

// Device 1 gets no --serial and is expected to report 1234567; 4294967295 is the largest 32-bit
// value and is accepted, while 4294967296 is refused in the test above.
TEST(SimCommandLine, SerialNumbersPerDevice) {
    Process sim({KALVO_SIM_EXE, "--rtu", "--ids", "1,2,3", "--serial", "2:7654321", "--serial",
                 "3:4294967295"});
    const std::string port = sim.waitFor("port: ").value_or("");
    ASSERT_FALSE(port.empty());
    // false selects RTU framing, matching --rtu; the line runs at 19200 baud.
    auto p = test::OpenSerialLine(port, false, b19200, 1000);
    EXPECT_EQ(serialNumberOf(*p, 1), 1234567u);
    EXPECT_EQ(serialNumberOf(*p, 2), 7654321u);
    EXPECT_EQ(serialNumberOf(*p, 3), 4294967295u);
}

// At 1200 baud a paced line needs the request's characters, 3.5 characters
// of silence (RTU) and the reply's characters for one transaction; the rate
// is the one the master set on the line, not --baud.
TEST(SimCommandLine, PacedLineTakesTheWireTime) {
    struct Case {
        bool ascii;
        const char* format;
        double bits;
        // Bits per character: 8E1 is start + 8 data + parity + stop = 11, 8N1 is 10, 7E1 is 1 + 7
        // + 1 + 1 = 10.
        double chars; // request + reply characters, and the silence that ends an RTU request
    };
    // RTU: an 8-byte read request (address, function, 4 data, 2 CRC) and a 7-byte reply (address,
    // function, count, 2 data, 2 CRC). ASCII: the request is ':' + 12 hex + 2 LRC hex + CR LF = 17
    // and the reply is ':' + 10 hex + 2 + 2 = 15.
    const Case cases[] = {
        {false, "8E1", 11, 8 + 7 + 3.5},
        {false, "8N1", 10, 8 + 7 + 3.5},
        {true, "7E1", 10, 17 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // --baud 115200 is deliberately far from the 1200 the master uses, so only pacing at the
        // line's own rate can reach the expected time.
        Process sim({KALVO_SIM_EXE, c.ascii ? "--ascii" : "--rtu", "--pace", "--format", c.format,
                     "--baud", "115200"});
        const std::string port = sim.waitFor("port: ").value_or("");
        ASSERT_FALSE(port.empty());
        auto p = test::OpenSerialLine(port, c.ascii, b1200, 1000);
        // For example 8E1 gives 18.5 * 11 * 1000 / 1200 ≈ 169.6 ms, 8N1 ≈ 154.2 ms, and 7E1 ASCII
        // 32 * 10 / 1.2 ≈ 266.7 ms.
        const double wireMs = c.chars * c.bits * 1000.0 / 1200;
        // Both transactions are timed on their own, so pacing must hold after the first one too.
        for (int i = 0; i < 2; ++i) {
            // Function 3 data: start address 0, quantity 1.
            TModBuffer buf{0, 0, 0, 1};
            uint16_t len = 4;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(p->TxRx(1, 3, buf, len, true, 0), meOk);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            // Only a lower bound with 5% slack for timer granularity; a slower reply still passes.
            EXPECT_GE(ms, wireMs * 0.95);
        }
    }
}

} // namespace
} // namespace kalvo
