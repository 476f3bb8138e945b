// The serial transports against a scripted port: exact bytes on the wire,
// reply checks, timing values and the modem lines.
#include "FakeSerialPort.h"
#include "link/Checksum.h"
#include "link/SerialModbusMasterProtocol.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace kalvo {
namespace {

using test::FakeSerialPort;
using Bytes = std::vector<uint8_t>;

Bytes withCrc(Bytes b) {
    const uint16_t crc = Crc16(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

Bytes asciiFrame(Bytes b, bool lower = false) {
    b.push_back(Lrc(b.data(), b.size()));
    const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    Bytes text{':'};
    for (auto x : b) {
        text.push_back(static_cast<uint8_t>(hex[x >> 4]));
        text.push_back(static_cast<uint8_t>(hex[x & 15]));
    }
    text.push_back('\r');
    text.push_back('\n');
    return text;
}

template <class P> struct Rig {
    FakeSerialPort* port;
    std::unique_ptr<P> protocol;
    Rig() {
        auto p = std::make_unique<FakeSerialPort>();
        port = p.get();
        protocol = std::make_unique<P>("test", std::move(p));
        protocol->Open();
    }
    TModBuffer given{}, after{}; // the caller's buffer before and after the last read
    TModException read(Bytes& data, uint8_t slave = 1, uint8_t fc = 3) {
        given.fill(0x5A);
        const Bytes rq = {0x00, 0x00, 0x00, 0x01};
        std::copy(rq.begin(), rq.end(), given.begin());
        after = given;
        uint16_t len = 4;
        TModException r = protocol->TxRx(slave, fc, after, len, true, 0);
        data.assign(after.begin(), after.begin() + len);
        return r;
    }
};

struct ReplyCase {
    const char* name;
    Bytes reply; // what the line answers
    TModException result;
    Bytes data;              // reply data handed back
    const char* reason = ""; // which check refused it
};

// A reply that is taken hands back its data; one that is refused (or never
// came) leaves the caller's buffer exactly as it was and says why.
template <class P> void expectReply(Rig<P>& rig, const ReplyCase& c) {
    SCOPED_TRACE(c.name);
    rig.port->responder = [&](const Bytes&) { return c.reply; };
    Bytes data;
    EXPECT_EQ(rig.read(data), c.result);
    EXPECT_EQ(data, c.data);
    EXPECT_STREQ(rig.protocol->LastRejectReason(), c.reason);
    if (c.result == meBadReply || c.result == meTimeout) {
        EXPECT_EQ(rig.after, rig.given);
    }
}

TEST(RtuProtocol, ReplyChecks) {
    const ReplyCase cases[] = {
        {"normal", withCrc({0x01, 0x03, 0x02, 0x00, 0x2A}), meOk, {0x02, 0x00, 0x2A}},
        {"exception", withCrc({0x01, 0x83, 0x02}), 2, {0x02}},
        {"other slave", withCrc({0x02, 0x03, 0x02, 0x00, 0x2A}), meBadReply, {}, "slave address"},
        {"other function",
         withCrc({0x01, 0x04, 0x02, 0x00, 0x2A}),
         meBadReply,
         {},
         "function code"},
        {"bad check sum leaves the caller's buffer unchanged",
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x00, 0x00},
         meBadReply,
         {},
         "CRC"},
        {"bad check sum on another slave's reply",
         {0x02, 0x03, 0x02, 0x00, 0x2A, 0x00, 0x00},
         meBadReply,
         {},
         "CRC"},
        {"corrupted exception", {0x01, 0x83, 0x01, 0x00, 0x00}, meBadReply, {}, "CRC"},
        {"exception without its code", withCrc({0x01, 0x83}), meBadReply, {}, "exception code"},
        {"exception code 0 is no success",
         withCrc({0x01, 0x83, 0x00}),
         meBadReply,
         {},
         "exception code"},
        {"exception code 254 is no closed port",
         withCrc({0x01, 0x83, 0xFE}),
         meBadReply,
         {},
         "exception code"},
        {"exception code 251", withCrc({0x01, 0x83, 0xFB}), 251, {0xFB}},
        {"two bytes", {0x01, 0x03}, meTimeout, {}},
        {"silence", {}, meTimeout, {}},
    };
    for (const auto& c : cases) {
        Rig<TSerialModbusMasterProtocol> rig;
        expectReply(rig, c);
    }
}

// Function 43 goes through the same checks as every other function: a
// refused reply leaves Data as it was, an exception reply has no data.
TEST(RtuProtocol, MeiTransactionsShareTheChecks) {
    struct Case {
        const char* name;
        Bytes reply;
        TModException result;
        Bytes data;
        const char* reason;
    };
    const Case cases[] = {
        {"answer", withCrc({1, 43, 14, 1, 0x83}), meOk, {1, 0x83}, ""},
        {"exception", withCrc({1, 0xAB, 2}), meIllegalDataAccess, {}, ""},
        {"another MEI type", withCrc({1, 43, 13, 1, 0x83}), meBadReply, {}, "MEI type"},
        {"bad check sum", {1, 43, 14, 1, 0x83, 0, 0}, meBadReply, {}, "CRC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = std::make_unique<test::FakeSerialPort>();
        port->responder = [&](const Bytes&) { return c.reply; };
        TSerialModbusMasterProtocol p("mei", std::move(port));
        ASSERT_TRUE(p.Open());
        TModBuffer given;
        given.fill(0x5A);
        given[0] = 1;
        given[1] = 0;
        TModBuffer buf = given;
        uint16_t length = 2;
        EXPECT_EQ(p.TxRxMEI(1, 14, buf, length, 0), c.result);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length), c.data);
        EXPECT_STREQ(p.LastRejectReason(), c.reason);
        if (c.result == meBadReply) {
            EXPECT_EQ(buf, given);
        }
    }
}

TEST(RtuProtocol, RequestFrameAndTraceCopies) {
    Rig<TSerialModbusMasterProtocol> rig;
    rig.port->responder = [](const Bytes&) { return withCrc({0x11, 0x03, 0x02, 0x12, 0x34}); };
    Bytes data;
    ASSERT_EQ(rig.read(data, 0x11), meOk);
    ASSERT_EQ(rig.port->writes.size(), 1u);
    EXPECT_EQ(rig.port->writes[0].bytes, withCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    const auto& sent = rig.protocol->LastSent();
    EXPECT_EQ(Bytes(sent.buf.begin(), sent.buf.begin() + sent.length),
              (Bytes{0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    const auto& got = rig.protocol->LastReceived();
    EXPECT_EQ(Bytes(got.buf.begin(), got.buf.begin() + got.length),
              (Bytes{0x11, 0x03, 0x02, 0x12, 0x34}));
}

TEST(RtuProtocol, IdOffsetAppliesBothWays) {
    Rig<TSerialModbusMasterProtocol> rig;
    rig.protocol->SetIdOffset(5);
    uint8_t answerFrom = 8;
    rig.port->responder = [&](const Bytes& w) {
        EXPECT_EQ(w[0], 8);
        return withCrc({answerFrom, 0x03, 0x02, 0x00, 0x01});
    };
    Bytes data;
    EXPECT_EQ(rig.read(data, 3), meOk);
    answerFrom = 3;
    EXPECT_EQ(rig.read(data, 3), meBadReply);
}

TEST(RtuProtocol, ClosedPortAndOversizedRequestsSendNothing) {
    auto port = std::make_unique<FakeSerialPort>();
    auto* raw = port.get();
    TSerialModbusMasterProtocol p("test", std::move(port));
    TModBuffer buf{};
    uint16_t len = 4;
    EXPECT_EQ(p.TxRx(1, 3, buf, len, true, 0), mePortClosed);
    p.Open();
    len = 271;
    EXPECT_EQ(p.TxRx(1, 16, buf, len, true, 0), meIllegalDataValue);
    EXPECT_TRUE(raw->writes.empty());
}

TEST(RtuProtocol, BroadcastPausesWithoutReading) {
    Rig<TSerialModbusMasterProtocol> rig;
    rig.port->responder = [](const Bytes&) {
        return withCrc({0x00, 0x06, 0x00, 0x01, 0x00, 0x02});
    };
    TModBuffer buf{};
    uint16_t len = 4;
    const uint64_t start = TickMs();
    EXPECT_EQ(rig.protocol->TxRx(0, 6, buf, len, false, 0), meOk);
    const uint64_t elapsed = TickMs() - start;
    EXPECT_EQ(len, 0);
    // Two pauses after the write, one for no reply, one before release.
    EXPECT_GE(elapsed, 4 * rig.protocol->MS3_5() - 1);
    EXPECT_GT(rig.port->InputCount(), 0u);
}

TEST(RtuProtocol, ExtraTurnaroundLengthensOneWaitOnly) {
    Rig<TSerialModbusMasterProtocol> rig;
    rig.protocol->SetTurnAroundDelay(50);
    TModBuffer buf{};
    uint16_t len = 4;
    uint64_t start = TickMs();
    EXPECT_EQ(rig.protocol->TxRx(1, 3, buf, len, true, 50), meTimeout);
    EXPECT_GE(TickMs() - start, 100u);
    EXPECT_EQ(rig.protocol->TurnAroundDelay(), 50u);
    len = 4;
    start = TickMs();
    EXPECT_EQ(rig.protocol->TxRx(1, 3, buf, len, true, -50), meTimeout);
    EXPECT_GE(TickMs() - start, 50u);
    EXPECT_EQ(rig.protocol->TurnAroundDelay(), 50u);
}

TEST(SerialTiming, CharacterTimesPerRate) {
    struct Case {
        TBaud baud;
        TTransMode mode;
        bool ascii;
        uint32_t ms1, ms3_5;
    };
    const Case cases[] = {
        {b1200, tm8N1, false, 9, 30}, {b9600, tm8E1, false, 2, 5},  {b19200, tm8E1, false, 1, 3},
        {b19200, tm8N1, false, 1, 2}, {b38400, tm8E1, false, 1, 2}, {b115200, tm8N2, false, 1, 2},
        {b2400, tm7E1, true, 5, 15},  {b9600, tm7N1, true, 1, 4},   {b57600, tm7E1, true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(BaudToInt(c.baud));
        if (c.ascii) {
            auto port = std::make_unique<FakeSerialPort>();
            auto* raw = port.get();
            tSerialModbusAsciiMasterProtocol p("t", std::move(port));
            p.SetTransMode(c.mode);
            p.SetBaudrate(c.baud);
            EXPECT_EQ(p.MS1(), c.ms1);
            EXPECT_EQ(p.MS3_5(), c.ms3_5);
            EXPECT_EQ(raw->Timeouts.ReadInterval, c.ms1);
            EXPECT_EQ(raw->Timeouts.ReadTotalConstant, c.ms3_5);
            EXPECT_EQ(raw->BaudRate, BaudToInt(c.baud));
        } else {
            auto port = std::make_unique<FakeSerialPort>();
            auto* raw = port.get();
            TSerialModbusMasterProtocol p("t", std::move(port));
            p.SetTransMode(c.mode);
            p.SetBaudrate(c.baud);
            EXPECT_EQ(p.MS1(), c.ms1);
            EXPECT_EQ(p.MS3_5(), c.ms3_5);
            EXPECT_EQ(raw->Timeouts.ReadInterval, c.ms3_5);
            EXPECT_EQ(raw->Timeouts.ReadTotalMultiplier, c.ms1);
            EXPECT_EQ(raw->Timeouts.WriteTotalConstant, 65535u);
        }
    }
}

TEST(SerialLine, FrameFormatsAndConnectionTypes) {
    auto port = std::make_unique<FakeSerialPort>();
    auto* raw = port.get();
    TSerialModbusMasterProtocol p("t", std::move(port));
    EXPECT_EQ(raw->DataBits, 8);
    EXPECT_EQ(raw->Parity, TParity::Even); // the default 8E1
    p.SetTransMode(tm8O1);
    EXPECT_EQ(raw->Parity, TParity::Odd);
    p.SetTransMode(tm8N2);
    EXPECT_EQ(raw->Parity, TParity::None);
    EXPECT_EQ(raw->StopBits, 2);
    p.SetTransMode(static_cast<TTransMode>(9));
    EXPECT_EQ(p.TransMode(), tm8N2);
    EXPECT_EQ(raw->StopBits, 2);

    p.SetConnectionType(ctRS232);
    EXPECT_EQ(raw->Dtr, TDtrControl::Enable);
    EXPECT_EQ(raw->Rts, TRtsControl::Disable);
    p.SetLocalConnect(true);
    p.SetConnectionType(ctRS485RTS);
    EXPECT_EQ(raw->Rts, TRtsControl::Toggle); // the lines follow the request...
    EXPECT_EQ(p.ConnectionType(), ctRS232);   // ...the stored type does not
    p.SetLocalConnect(false);
    p.SetConnectionType(ctRS485Auto);
    EXPECT_EQ(p.ConnectionType(), ctRS485Auto);
    EXPECT_EQ(raw->Dtr, TDtrControl::Disable);
    EXPECT_EQ(raw->Rts, TRtsControl::Disable);
}

TEST(AsciiProtocol, ReplyChecks) {
    Bytes good = {0x01, 0x03, 0x02, 0xAB, 0xCD};
    Bytes withG = asciiFrame(good);
    withG[5] = 'G';
    Bytes noCr = asciiFrame(good);
    noCr.erase(noCr.end() - 2);
    Bytes badLrc = asciiFrame(good);
    badLrc[badLrc.size() - 3] = badLrc[badLrc.size() - 3] == '0' ? '1' : '0';
    Bytes noise = {'x', 'y'};
    auto g = asciiFrame(good);
    noise.insert(noise.end(), g.begin(), g.end());
    const ReplyCase cases[] = {
        {"upper case", asciiFrame(good), meOk, {0x02, 0xAB, 0xCD}},
        {"lower case", asciiFrame(good, true), meOk, {0x02, 0xAB, 0xCD}},
        {"noise before colon", noise, meOk, {0x02, 0xAB, 0xCD}},
        {"non-hex character", withG, meTimeout, {}},
        {"missing CR", noCr, meTimeout, {}},
        {"bad check sum leaves the caller's buffer unchanged", badLrc, meBadReply, {}, "LRC"},
        {"exception", asciiFrame({0x01, 0x83, 0x04}), 4, {0x04}},
        {"other slave",
         asciiFrame({0x07, 0x03, 0x02, 0xAB, 0xCD}),
         meBadReply,
         {},
         "slave address"},
    };
    for (const auto& c : cases) {
        Rig<tSerialModbusAsciiMasterProtocol> rig;
        expectReply(rig, c);
    }
}

TEST(AsciiProtocol, RequestTextAndDtrControl) {
    Rig<tSerialModbusAsciiMasterProtocol> rig;
    rig.protocol->SetBaudrate(b1200); // a character time of about 9 ms
    rig.port->responder = [](const Bytes&) { return asciiFrame({0x01, 0x03, 0x02, 0x00, 0x01}); };
    Bytes data;
    ASSERT_EQ(rig.read(data), meOk);
    const std::string plain(rig.port->writes[0].bytes.begin(), rig.port->writes[0].bytes.end());
    EXPECT_EQ(plain, ":010300000001FB\r\n");

    rig.protocol->SetExtensions(MPEDtrRxTxCtrl);
    rig.port->lines.clear();
    ASSERT_EQ(rig.read(data), meOk);
    const auto& w = rig.port->writes[1];
    const std::string text(w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(text, ":010300000001FB\r\nU");
    EXPECT_EQ(w.dtrDuring, TDtrControl::Disable);
    auto lines = rig.port->lineEvents();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dtr, TDtrControl::Disable);
    EXPECT_EQ(lines[1].dtr, TDtrControl::Enable);
    EXPECT_GE(w.atMs - lines[0].atMs, 8u);
    EXPECT_GE(lines[1].atMs - w.atMs, 8u);
}

TEST(SerialLine, RtsWatchdogTogglesWhileOpen) {
    auto port = std::make_unique<FakeSerialPort>();
    auto* raw = port.get();
    TSerialModbusMasterProtocol p("t", std::move(port));
    p.SetExtensions(MPERtsWatchdogToggle);
    raw->lines.clear();
    p.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    p.Close();
    auto lines = raw->lineEvents();
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].rts, lines[i - 1].rts);
        EXPECT_GE(lines[i].atMs - lines[i - 1].atMs, 80u); // loaded machines may preempt
    }
    const size_t after = raw->lineEvents().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(raw->lineEvents().size(), after);
}

TEST(ProtocolDeviceList, AddRemoveAndByClass) {
    TSerialModbusMasterProtocol p("t", std::make_unique<FakeSerialPort>());
    auto* a = reinterpret_cast<TModbusDevice*>(0x10);
    auto* b = reinterpret_cast<TModbusDevice*>(0x20);
    EXPECT_EQ(p.Add(a), 0);
    EXPECT_EQ(p.Add(b), 1);
    EXPECT_EQ(p.Count(), 2);
    EXPECT_EQ(p.Device(1), b);
    EXPECT_EQ(p.Device(2), nullptr);
    EXPECT_EQ(p.Remove(a), 0);
    EXPECT_EQ(p.Remove(a), -1);
    EXPECT_EQ(p.Device(0), b);
}

} // namespace
} // namespace kalvo
