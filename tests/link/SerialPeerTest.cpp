// The serial transports over pseudo-terminals against the simulator and
// against Debian's pymodbus serial server on a socat pty pair.
#include "link/SerialModbusMasterProtocol.h"
#include "support/SerialLine.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace kalvo {
namespace {

using test::Process;

std::unique_ptr<TSerialModbusBaseMasterProtocol> openLine(bool ascii, const std::string& port) {
    return test::OpenSerialLine(port, ascii);
}

// Builds a function 3 request in the caller's buffer: start address big-endian in bytes 0 and 1,
// byte 2 zero and the count in byte 3. On return, len holds the reply's data length, taken from
// after the function code.
TModException readHolding(tModbusMasterProtocol& p, uint8_t slave, uint16_t start, uint16_t count,
                          std::vector<uint16_t>& values) {
    TModBuffer buf{};
    buf[0] = static_cast<uint8_t>(start >> 8);
    buf[1] = static_cast<uint8_t>(start & 0xFF);
    buf[2] = 0;
    buf[3] = static_cast<uint8_t>(count);
    uint16_t len = 4;
    TModException r = p.TxRx(slave, 3, buf, len, true, 0);
    // Cleared on every outcome, so a failed read never leaves values from an earlier call.
    values.clear();
    // On success buf starts with the byte count and then the register pairs. The loop takes a pair
    // only while both of its bytes lie below len: len 7 (count 6) gives i = 0, 1, 2, so three
    // registers.
    if (r == meOk)
        for (uint16_t i = 0; 1 + 2 * i + 1 < len; ++i)
            values.push_back(static_cast<uint16_t>(buf[1 + 2 * i] << 8 | buf[2 + 2 * i]));
    return r;
}

// Runs the simulator with slaves 1 and 2 and any extra arguments appended. port is whatever
// follows "port: " in its output, or empty if that never shows, which the tests check.
struct SimLine {
    std::unique_ptr<Process> sim;
    std::string port;
    SimLine(bool ascii, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, ascii ? "--ascii" : "--rtu", "--ids",
                                         "1,2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<Process>(argv);
        port = sim->waitFor("port: ").value_or("");
    }
};

// The far side of a pseudo-terminal reads the rate the port was set to: the
// table's rates through termios, the faster ones through termios2.
TEST(SerialBitRates, TheLineCarriesTheRateSet) {
    // The protocol opens the slave side by its name, while LineBitRate reads the master side to
    // see the rate actually set.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    for (int baud : {9600, 115200, 230400, 460800, 921600}) {
        SCOPED_TRACE(baud);
        PosixSerialPort port;
        port.Port = name;
        port.BaudRate = baud;
        port.Open();
        EXPECT_EQ(LineBitRate(master), baud);
        port.Close();
    }
    PosixSerialPort odd;
    odd.Port = name;
    odd.BaudRate = 250000;
    // 250000 is not among the accepted rates, so Open is expected to throw rather than fall back.
    EXPECT_THROW(odd.Open(), std::runtime_error);
    ::close(slave);
    ::close(master);
}

class SerialAgainstSimulator : public ::testing::TestWithParam<bool> {};

// The simulator answers register n with the value n, so reading 3 from address 5 gives 5, 6, 7.
TEST_P(SerialAgainstSimulator, ReadsExceptionsAndBroadcast) {
    const bool ascii = GetParam();
    SimLine line(ascii);
    ASSERT_FALSE(line.port.empty());
    auto p = openLine(ascii, line.port);
    std::vector<uint16_t> v;
    ASSERT_EQ(readHolding(*p, 1, 5, 3, v), meOk);
    EXPECT_EQ(v, (std::vector<uint16_t>{5, 6, 7}));
    // Five registers from 998 run past the simulator's map; 9 is not among the --ids given.
    EXPECT_EQ(readHolding(*p, 2, 998, 5, v), meIllegalDataAccess);
    EXPECT_EQ(readHolding(*p, 9, 0, 1, v), meTimeout); // nobody at 9

    TModBuffer buf{};
    uint16_t len = 0;
    // An empty request with function 0x30, which the simulator does not serve.
    EXPECT_EQ(p->TxRx(1, 0x30, buf, len, true, 0), meIllegalFunction);

    // Broadcast write reaches both slaves and gets no answer.
    buf = {0x00, 0x0A, 0x12, 0x34};
    len = 4;
    // Function 6 to address 0 writes 0x1234 into register 10; false means no reply is awaited.
    EXPECT_EQ(p->TxRx(0, 6, buf, len, false, 0), meOk);
    for (uint8_t slave : {1, 2}) {
        ASSERT_EQ(readHolding(*p, slave, 10, 1, v), meOk);
        EXPECT_EQ(v, std::vector<uint16_t>{0x1234});
    }

    // IdOffset shifts the address on the wire: slave 1 + 1 answers as 2.
    p->SetIdOffset(1);
    EXPECT_EQ(readHolding(*p, 1, 0, 1, v), meOk);
    // 2 goes out as 3, which no simulated slave answers.
    EXPECT_EQ(readHolding(*p, 2, 0, 1, v), meTimeout);
}

TEST_P(SerialAgainstSimulator, InjectedFaults) {
    const bool ascii = GetParam();
    struct Case {
        const char* fault;
        TModException result;
    };
    // exception=6 makes the slave answer with exception code 6, which TxRx hands back as the
    // result itself.
    const Case cases[] = {
        {"no-reply", meTimeout},        {"bad-crc", meBadReply}, {"wrong-address", meBadReply},
        {"wrong-function", meBadReply}, {"exception=6", 6},      {"delay=600", meTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault hits the first request only: the second shows the line recovered.
        SimLine line(ascii, {"--fault", std::string(c.fault) + "*1"});
        auto p = openLine(ascii, line.port);
        std::vector<uint16_t> v;
        EXPECT_EQ(readHolding(*p, 1, 0, 2, v), c.result);
        // The 600 ms reply is still on its way after the time-out. The pause lets it land before
        // the second request goes out.
        if (std::string(c.fault).rfind("delay", 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(readHolding(*p, 1, 0, 2, v), meOk);
    }
}

TEST_P(SerialAgainstSimulator, VanishedPortReadsAsClosed) {
    const bool ascii = GetParam();
    SimLine line(ascii);
    auto p = openLine(ascii, line.port);
    std::vector<uint16_t> v;
    ASSERT_EQ(readHolding(*p, 1, 0, 1, v), meOk);
    line.sim.reset(); // the other end goes away like a pulled adapter
    TModException r = readHolding(*p, 1, 0, 1, v);
    // The first read after the loss may end some other way before the port notices; one retry
    // gives it the chance.
    if (r != mePortClosed) r = readHolding(*p, 1, 0, 1, v);
    EXPECT_EQ(r, mePortClosed);
    EXPECT_FALSE(p->Connected());
}

// A paced line hands the reply over a character at a time, as a real line
// does: every kind of reply is collected whole and ends where it should.
TEST_P(SerialAgainstSimulator, RepliesOnAPacedLine) {
    const bool ascii = GetParam();
    // Identification object 0 is 150 characters, longer than a byte-signed 128.
    SimLine line(ascii, {"--pace", "--ident", "0=" + std::string(150, 'v')});
    auto p = test::OpenSerialLine(line.port, ascii, b115200);
    std::vector<uint16_t> v;
    // 125 registers, the most one function 3 read asks for, so the reply is long on a paced line.
    ASSERT_EQ(readHolding(*p, 1, 0, 125, v), meOk);
    ASSERT_EQ(v.size(), 125u);
    EXPECT_EQ(v[124], 124);
    EXPECT_EQ(readHolding(*p, 2, 998, 5, v), meIllegalDataAccess);
    // Read device identification code 1 from object 0.
    TModBuffer buf{1, 0};
    uint16_t len = 2;
    ASSERT_EQ(p->TxRxMEI(1, 14, buf, len, 0), meOk); // objects walked as they arrive
    EXPECT_GT(len, 150);
    buf = {0x00, 0x81}; // the serial number: a reply that announces no length
    len = 2;
    EXPECT_EQ(p->TxRx(1, 103, buf, len, true, 0), meOk);
    EXPECT_EQ(len, 6);
}

// The first line still holds the port, so the second open is refused. A path that does not exist
// fails the same way.
TEST(SerialPort, SecondOpenOfAPortInUseFails) {
    SimLine line(false);
    auto first = openLine(false, line.port);
    TSerialModbusMasterProtocol second("t");
    second.SetPort(line.port);
    EXPECT_FALSE(second.Open());
    TSerialModbusMasterProtocol missing("t");
    missing.SetPort("/dev/kalvo-no-such-port");
    EXPECT_FALSE(missing.Open());
}

INSTANTIATE_TEST_SUITE_P(Framing, SerialAgainstSimulator, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ascii" : "Rtu"; });

class SerialAgainstPymodbus : public ::testing::TestWithParam<bool> {};

TEST_P(SerialAgainstPymodbus, ReadsAndExceptions) {
    if (!test::havePymodbus() || !test::haveProgram("socat"))
        GTEST_SKIP() << "pymodbus or socat missing";
    const bool ascii = GetParam();
    test::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    // socat links a pty pair at a and b. The loop polls for both links, at most 100 times 20 ms.
    Process socat({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
    for (int i = 0; i < 100 && (access(a.c_str(), F_OK) || access(b.c_str(), F_OK)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Process server({test::kSystemPython,
                    std::string(KALVO_SOURCE_DIR) + "/tests/peers/pymodbus_server.py",
                    ascii ? "ascii" : "rtu", a});
    ASSERT_TRUE(server.waitFor("ready", 10000));
    auto p = openLine(ascii, b);
    p->SetTurnAroundDelay(1000);
    std::vector<uint16_t> v;
    TModException r = meTimeout;
    // The server may not serve yet when "ready" prints, so the read is retried up to 20 times.
    for (int i = 0; i < 20 && r != meOk; ++i) r = readHolding(*p, 1, 0, 5, v);
    ASSERT_EQ(r, meOk);
    // The server's registers hold ten times their address; 198 with 5 runs past its block.
    EXPECT_EQ(v, (std::vector<uint16_t>{0, 10, 20, 30, 40}));
    EXPECT_EQ(readHolding(*p, 1, 198, 5, v), meIllegalDataAccess);
}

INSTANTIATE_TEST_SUITE_P(Framing, SerialAgainstPymodbus, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ascii" : "Rtu"; });

} // namespace
} // namespace kalvo
