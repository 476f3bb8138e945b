// Modbus TCP and UDP against the simulator and Debian's pymodbus on loopback.
#include "link/IpModbusMasterProtocol.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;

// Starts the simulator serving slave ids 1 and 2 on an ephemeral loopback port, then reads the
// port it actually bound from the line it prints; port stays 0 if that line never appears, which
// tests guard with ASSERT_NE.
struct IpSim {
    std::unique_ptr<Process> sim;
    uint16_t port = 0;
    explicit IpSim(bool udp, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, udp ? "--udp" : "--tcp", "127.0.0.1:0",
                                         "--ids", "1,2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<Process>(argv);
        auto where = sim->waitFor(udp ? "udp: 127.0.0.1:" : "tcp: 127.0.0.1:");
        // The text waitFor returns after the prefix begins with the port number, and std::stoi
        // reads only those leading digits.
        if (where) port = static_cast<uint16_t>(std::stoi(*where));
    }
};

// Builds a function 3 request as start address high and low, then a count whose high byte is
// always 0, so only counts up to 255 can be asked for.
TModException readHolding(tModbusMasterProtocol& p, uint8_t slave, uint16_t start, uint16_t count,
                          std::vector<uint16_t>* values = nullptr) {
    TModBuffer buf{static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start & 0xFF), 0,
                   static_cast<uint8_t>(count)};
    uint16_t len = 4;
    // A nonzero slave expects a reply; slave 0 is broadcast and gets none. On success buf starts
    // with the byte count and len covers it plus the data: for 2 registers len is 5, so i=0 reads
    // buf[1..2], i=1 reads buf[3..4], and i=2 stops since 6 is not below 5.
    TModException r = p.TxRx(slave, 3, buf, len, slave != 0, 0);
    if (values) {
        values->clear();
        if (r == meOk)
            for (uint16_t i = 0; 2 + 2 * i < len; ++i)
                values->push_back(static_cast<uint16_t>(buf[1 + 2 * i] << 8 | buf[2 + 2 * i]));
    }
    return r;
}

std::unique_ptr<tTcpIpModbusMasterProtocol> tcp(uint16_t port, bool persistent) {
    auto p = std::make_unique<tTcpIpModbusMasterProtocol>("t", persistent);
    // Open's result is checked with EXPECT rather than ASSERT, so a failed connect is reported but
    // the caller still gets the object and its later reads fail on their own.
    p->SetAddress("localhost");
    p->SetPort(port);
    EXPECT_TRUE(p->Open());
    return p;
}

TEST(TcpProtocol, PersistentAndPerTransactionSockets) {
    IpSim sim(false);
    ASSERT_NE(sim.port, 0);
    for (bool persistent : {true, false}) {
        auto p = tcp(sim.port, persistent);
        std::vector<uint16_t> v;
        // The simulator's registers start out equal to their addresses, as every expected vector
        // in these tests shows.
        ASSERT_EQ(readHolding(*p, 1, 3, 2, &v), meOk);
        EXPECT_EQ(v, (std::vector<uint16_t>{3, 4}));
        ASSERT_EQ(readHolding(*p, 2, 0, 1), meOk);
        // Open connects once; without reuse the first transaction uses that
        // connection and every later one connects again.
        EXPECT_EQ(p->ConnectCount(), persistent ? 1 : 2);
    }
}

TEST(TcpProtocol, TransactionIdWrapsToZero) {
    IpSim sim(false);
    auto p = tcp(sim.port, true);
    // The id is advanced before sending, so 65535 wraps and the MBAP header's first two bytes
    // carry 0.
    p->SetTransactionId(65535);
    ASSERT_EQ(readHolding(*p, 1, 0, 1), meOk);
    EXPECT_EQ(p->LastSent().buf[0], 0);
    EXPECT_EQ(p->LastSent().buf[1], 0);
    EXPECT_EQ(p->TransactionId(), 0);
}

TEST(TcpProtocol, InjectedFaults) {
    struct Case {
        const char* fault;
        TModException result;
    };
    // Each fault is applied to one transaction only ("*1" below); a split reply is reassembled, a
    // mismatched header or a short read reply is a bad reply, silence is a time-out, and exception
    // 4 maps to slave device failure.
    const Case cases[] = {
        {"split=200", meOk},       {"wrong-tid", meBadReply}, {"wrong-length", meBadReply},
        {"drop", meTimeout},       {"no-reply", meTimeout},   {"exception=4", meSlaveDeviceFailure},
        {"truncated", meBadReply}, // shorter than a read reply's byte count says
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        IpSim sim(false, {"--fault", std::string(c.fault) + "*1"});
        auto p = tcp(sim.port, true);
        EXPECT_EQ(readHolding(*p, 1, 0, 4), c.result);
        // The next transaction finds a clean connection and a normal reply.
        std::vector<uint16_t> v;
        EXPECT_EQ(readHolding(*p, 1, 0, 4, &v), meOk);
        EXPECT_EQ(v, (std::vector<uint16_t>{0, 1, 2, 3}));
    }
}

TEST(TcpProtocol, RefusalsWithoutTraffic) {
    IpSim sim(false);
    auto p = tcp(sim.port, true);
    ASSERT_EQ(readHolding(*p, 1, 0, 1), meOk);
    const TModRxTxLog sent = p->LastSent();
    // A PDU (function code, MEI type, data) of more than 253 bytes goes nowhere.
    TModBuffer buf{};
    uint16_t len = 253;
    // Function 16 plus 253 data bytes is a 254-byte PDU; the MEI call adds its type byte, so 252
    // data bytes also make 254.
    EXPECT_EQ(p->TxRx(1, 16, buf, len, true, 0), meIllegalDataValue);
    len = 252;
    EXPECT_EQ(p->TxRxMEI(1, 14, buf, len, 0), meIllegalDataValue);
    len = 265;
    EXPECT_EQ(p->TxRx(1, 16, buf, len, true, 0), meIllegalDataValue);
    // LastSent is unchanged, so none of the three refusals wrote to the socket.
    EXPECT_EQ(p->LastSent().length, sent.length);
    EXPECT_EQ(p->LastSent().buf, sent.buf);

    tTcpIpModbusMasterProtocol unknown("t");
    unknown.SetAddress("no-such-host.invalid");
    EXPECT_FALSE(unknown.Open());
    // An object whose Open failed answers every transaction with mePortClosed.
    EXPECT_EQ(readHolding(unknown, 1, 0, 1), mePortClosed);

    tTcpIpModbusMasterProtocol refused("t");
    refused.SetAddress("127.0.0.1");
    // freePort returns a port nobody listens on, so the connect is refused.
    refused.SetPort(static_cast<uint16_t>(test::freePort()));
    EXPECT_FALSE(refused.Open());
    EXPECT_FALSE(refused.Connected());
    EXPECT_EQ(refused.LastConnectError(), "Connection refused");
}

TEST(UdpProtocol, ReadsBroadcastAndTimeout) {
    IpSim sim(true, {"--fault", "no-reply*1"});
    ASSERT_NE(sim.port, 0);
    tUdpIpModbusMasterProtocol p("u");
    p.SetAddress("127.0.0.1");
    p.SetPort(sim.port);
    ASSERT_TRUE(p.Open());
    EXPECT_FALSE(p.Open()); // already open
    // The turn-around delay bounds the wait for a reply; 190 rather than 200 leaves room for timer
    // granularity.
    p.SetTurnAroundDelay(200);
    uint64_t start = TickMs();
    EXPECT_EQ(readHolding(p, 1, 0, 1), meTimeout);
    EXPECT_GE(TickMs() - start, 190u);
    std::vector<uint16_t> v;
    ASSERT_EQ(readHolding(p, 2, 7, 3, &v), meOk);
    EXPECT_EQ(v, (std::vector<uint16_t>{7, 8, 9}));

    TModBuffer buf{0x00, 0x05, 0x00, 0x63};
    uint16_t len = 4;
    p.SetTurnAroundDelay(5000);
    start = TickMs();
    // Broadcast: slave 0 writes 0x63 to register 5 and returns without waiting, well under the
    // 5000 ms delay.
    EXPECT_EQ(p.TxRx(0, 6, buf, len, false, 0), meOk);
    EXPECT_LT(TickMs() - start, 2500u); // no wait for a reply
    // No reply confirms the broadcast, so slave 1 is read up to 20 times until the write shows.
    for (int i = 0; i < 20 && v != std::vector<uint16_t>{0x63}; ++i) readHolding(p, 1, 5, 1, &v);
    EXPECT_EQ(v, std::vector<uint16_t>{0x63});
}

class IpAgainstPymodbus : public ::testing::TestWithParam<bool> {};

TEST_P(IpAgainstPymodbus, ReadsAndExceptions) {
    if (!test::havePymodbus()) GTEST_SKIP() << "pymodbus missing";
    const bool udp = GetParam();
    const int port = test::freePort(udp);
    Process server({test::kSystemPython,
                    std::string(KALVO_SOURCE_DIR) + "/tests/peers/pymodbus_server.py",
                    udp ? "udp" : "tcp", std::to_string(port)});
    ASSERT_TRUE(server.waitFor("ready", 10000));
    std::unique_ptr<tIpModbusMasterProtocol> p;
    if (udp)
        p = std::make_unique<tUdpIpModbusMasterProtocol>("u");
    else
        p = std::make_unique<tTcpIpModbusMasterProtocol>("t", true);
    p->SetAddress("127.0.0.1");
    p->SetPort(static_cast<uint16_t>(port));
    TModException r = mePortClosed;
    std::vector<uint16_t> v;
    // The server may say ready before it answers, so up to 50 tries are made, sleeping 100 ms
    // whenever Open fails.
    for (int i = 0; i < 50 && r != meOk; ++i) {
        if (!p->Connected() && !p->Open()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        r = readHolding(*p, 1, 1, 3, &v);
    }
    ASSERT_EQ(r, meOk);
    EXPECT_EQ(v, (std::vector<uint16_t>{10, 20, 30}));
    // Code 2, illegal data access, is expected for this range.
    EXPECT_EQ(readHolding(*p, 1, 199, 5), meIllegalDataAccess);
}

INSTANTIATE_TEST_SUITE_P(Transport, IpAgainstPymodbus, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

TEST(Ping, LoopbackAnswersAndNonsenseFails) {
    const std::string ok = PingHost("127.0.0.1", 2000);
    // PingHost returns "Ping Failed" for any failure, including a refused ICMP socket, so a failed
    // loopback ping skips rather than fails.
    if (ok == "Ping Failed") GTEST_SKIP() << "no ICMP socket allowed here";
    EXPECT_EQ(ok.rfind("Ping OK, (", 0), 0u) << ok;
    EXPECT_EQ(ok.substr(ok.size() - 3), "ms)");
    EXPECT_EQ(PingHost("no-such-host.invalid"), "Ping Failed");
}

} // namespace
} // namespace kalvo
