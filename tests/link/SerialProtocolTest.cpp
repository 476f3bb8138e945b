// The serial transports against a scripted port: exact bytes on the wire,
// reply checks, timing values and the modem lines.
#include "FakeSerialPort.h"
#include "link/Checksum.h"
#include "link/SerialModbusMasterProtocol.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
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
    const uint64_t start = TickUs();
    EXPECT_EQ(rig.protocol->TxRx(0, 6, buf, len, false, 0), meOk);
    const uint64_t elapsed = TickUs() - start;
    EXPECT_EQ(len, 0);
    // Two pauses after the write, one for no reply, one before release.
    EXPECT_GE(elapsed, 4 * rig.protocol->US3_5());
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

// At 1200 baud a character takes about 9 ms: 3.5 characters are 33 ms and
// a read of 20 bytes waits up to 233 ms for its first byte, so the gaps
// below tell the line's own pace apart from a read's whole time-out.
struct SlowLine : Rig<TSerialModbusMasterProtocol> {
    SlowLine() { protocol->SetBaudrate(b1200); }
    // One request; Data holds the reply data (after the function code, or
    // after the MEI type for function 43).
    TModException ask(uint8_t fc, const Bytes& request, Bytes& data) {
        TModBuffer buf{};
        std::copy(request.begin(), request.end(), buf.begin());
        uint16_t len = static_cast<uint16_t>(request.size());
        TModException r = fc == 43 ? protocol->TxRxMEI(1, 14, buf, len, 0)
                                   : protocol->TxRx(1, fc, buf, len, true, 0);
        data.assign(buf.begin(), buf.begin() + len);
        return r;
    }
};

struct LengthCase {
    const char* name;
    uint8_t fc;
    Bytes request; // data after the function code (after the MEI type for 43)
    Bytes reply;   // the frame without check sum
    TModException result;
};

Bytes objects(const std::vector<std::pair<uint8_t, size_t>>& list) {
    Bytes b = {1, 43, 14, 1, 0x83, 0, 0, static_cast<uint8_t>(list.size())};
    for (auto [id, length] : list) {
        b.push_back(id);
        b.push_back(static_cast<uint8_t>(length));
        for (size_t i = 0; i < length; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
    }
    return b;
}

const LengthCase kLengthCases[] = {
    {"read by byte count", 3, {0, 0, 0, 2}, {1, 3, 4, 0, 1, 0, 2}, meOk},
    {"exception", 3, {0, 0, 0, 2}, {1, 0x83, 2}, meIllegalDataAccess},
    {"write single echo", 6, {0, 1, 0, 2}, {1, 6, 0, 1, 0, 2}, meOk},
    {"write multiple", 16, {0, 1, 0, 1, 2, 0, 5}, {1, 16, 0, 1, 0, 1}, meOk},
    {"diagnostics echo", 8, {0, 0, 0xAB, 0xCD, 0x00}, {1, 8, 0, 0, 0xAB, 0xCD, 0x00}, meOk},
    {"identification objects", 43, {1, 0}, objects({{0, 3}, {1, 1}}), meOk},
    {"identification object longer than 128", 43, {1, 0}, objects({{0, 150}, {1, 20}}), meOk},
    {"maker's function, no length announced", 65, {0, 1}, {1, 65, 7, 8, 9}, meOk},
};

Bytes dataOf(const LengthCase& c) {
    const size_t head = c.fc == 43 ? 3 : 2;
    return Bytes(c.reply.begin() + static_cast<long>(head), c.reply.end());
}

// A reply ends when the length it announces has arrived and the line stayed
// quiet 3.5 characters (a reply without announced length: on that silence,
// its check sum holding); what comes later belongs to no reply. A read that
// waited out its whole time-out would take the stray bytes in and refuse it.
TEST(RtuReception, EndsAtTheAnnouncedLength) {
    for (const auto& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        SlowLine line;
        line.port->burstResponder = [&](const Bytes&) {
            return std::vector<FakeSerialPort::Burst>{{0, withCrc(c.reply)},
                                                      {200, {0x55, 0x55, 0x55}}};
        };
        Bytes data;
        EXPECT_EQ(line.ask(c.fc, c.request, data), c.result);
        if (c.result == meOk) {
            EXPECT_EQ(data, dataOf(c));
        }
        EXPECT_STREQ(line.protocol->LastRejectReason(), "");
    }
}

// A USB adapter hands a frame over in pieces: gaps longer than 3.5
// characters but shorter than a read's time-out do not cut it.
TEST(RtuReception, BurstsAreCollectedWhole) {
    for (const auto& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        SlowLine line;
        const Bytes frame = withCrc(c.reply);
        line.port->burstResponder = [&](const Bytes&) {
            std::vector<FakeSerialPort::Burst> bursts;
            // Cut after the function code, inside the data and before the check sum.
            const size_t cuts[] = {2, frame.size() / 2 + 1, frame.size() - 1, frame.size()};
            size_t from = 0;
            for (size_t to : cuts) {
                if (to <= from) continue;
                bursts.push_back({from ? 80u : 0u, Bytes(frame.begin() + static_cast<long>(from),
                                                         frame.begin() + static_cast<long>(to))});
                from = to;
            }
            return bursts;
        };
        Bytes data;
        EXPECT_EQ(line.ask(c.fc, c.request, data), c.result);
        if (c.result == meOk) {
            EXPECT_EQ(data, dataOf(c));
        }
    }
}

// Bytes within 3.5 characters after the announced end mean the frame was not
// what it announced: a bad reply, whose surplus does not spoil the next one.
TEST(RtuReception, RunningPastItsLengthIsABadReply) {
    for (uint32_t gap : {0u, 10u}) {
        SCOPED_TRACE(gap);
        for (const auto& c : kLengthCases) {
            if (c.fc == 65) continue; // announces nothing to run past
            SCOPED_TRACE(c.name);
            SlowLine line;
            bool first = true;
            line.port->burstResponder = [&](const Bytes&) {
                std::vector<FakeSerialPort::Burst> b{{0, withCrc(c.reply)}};
                if (first) b.push_back({gap, {0x01, 0x02, 0x03}});
                first = false;
                return b;
            };
            Bytes data;
            EXPECT_EQ(line.ask(c.fc, c.request, data), meBadReply);
            EXPECT_STREQ(line.protocol->LastRejectReason(), "too long");
            const auto& got = line.protocol->LastReceived();
            EXPECT_EQ(got.length, c.reply.size() + 3); // the surplus shows in the trace
            EXPECT_EQ(line.ask(c.fc, c.request, data), c.result);
        }
    }
}

TEST(SerialTiming, CharacterTimesPerRate) {
    struct Case {
        TBaud baud;
        TTransMode mode;
        bool ascii;
        uint32_t ms1, ms3_5;
        uint32_t us3_5; // the pause itself, to the microsecond
    };
    const Case cases[] = {
        {b1200, tm8N1, false, 9, 30, 29167}, {b9600, tm8E1, false, 2, 5, 4011},
        {b19200, tm8E1, false, 1, 3, 2006},  {b19200, tm8N1, false, 1, 2, 1823},
        {b38400, tm8E1, false, 1, 2, 1750},  {b115200, tm8N2, false, 1, 2, 1750},
        {b921600, tm8E1, false, 1, 2, 1750}, {b2400, tm7E1, true, 5, 15, 14584},
        {b9600, tm7N1, true, 1, 4, 3282},    {b57600, tm7E1, true, 1, 2, 1750},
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
            EXPECT_EQ(p.US3_5(), c.us3_5);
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
            EXPECT_EQ(p.US3_5(), c.us3_5);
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

// The same for ASCII: at 1200 baud a read for the last character gives up
// after 39 ms, a read of 20 waits 210 ms for its first; a frame cut before
// its LF is still taken whole.
TEST(AsciiProtocol, BurstsAreCollectedWhole) {
    Rig<tSerialModbusAsciiMasterProtocol> rig;
    rig.protocol->SetBaudrate(b1200);
    const Bytes text = asciiFrame({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    rig.port->burstResponder = [&](const Bytes&) {
        return std::vector<FakeSerialPort::Burst>{{0, Bytes(text.begin(), text.begin() + 5)},
                                                  {80, Bytes(text.begin() + 5, text.end() - 1)},
                                                  {80, Bytes(text.end() - 1, text.end())}};
    };
    Bytes data;
    EXPECT_EQ(rig.read(data), meOk);
    EXPECT_EQ(data, (Bytes{0x04, 0x00, 0x01, 0x00, 0x02}));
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

// The watchdog drives RTS alone: a DTR it read before a transaction dropped
// DTR must not be put back while that transaction writes.
TEST(SerialLine, RtsWatchdogLeavesDtrToTheTransaction) {
    auto port = std::make_unique<FakeSerialPort>();
    auto* raw = port.get();
    tSerialModbusAsciiMasterProtocol p("t", std::move(port));
    p.SetConnectionType(ctRS232); // DTR enabled between transactions
    p.SetExtensions(MPERtsWatchdogToggle | MPEDtrRxTxCtrl);
    raw->responder = [](const Bytes&) {
        // Long enough inside the write for the watchdog to toggle RTS.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return asciiFrame({0x01, 0x03, 0x02, 0x00, 0x01});
    };
    p.Open();
    TModBuffer buf{};
    uint16_t len = 4;
    EXPECT_EQ(p.TxRx(1, 3, buf, len, true, 0), meOk);
    p.Close();
    bool toggled = false;
    for (const auto& e : raw->lineEvents()) {
        if (e.which == FakeSerialPort::Lines::RtsOnly) toggled = true;
        // Only the connection type sets both lines; the transaction sets DTR alone.
        if (e.which == FakeSerialPort::Lines::Both) {
            EXPECT_FALSE(toggled) << "a line set beside the watchdog besides RTS";
        }
    }
    EXPECT_TRUE(toggled);
    for (const auto& w : raw->writes) EXPECT_EQ(w.dtrDuring, TDtrControl::Disable);
}

// Close waits for the transaction on the line: the reply of a request in
// progress is still taken, and the port closes after it.
TEST(SerialLine, CloseWaitsForTheTransaction) {
    auto port = std::make_unique<FakeSerialPort>();
    auto* raw = port.get();
    TSerialModbusMasterProtocol p("t", std::move(port));
    std::mutex m;
    std::condition_variable cv;
    bool writing = false, release = false;
    raw->responder = [&](const Bytes&) {
        std::unique_lock g(m);
        writing = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        return withCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    };
    p.Open();
    TModException result = meTimeout;
    std::thread transaction([&] {
        TModBuffer buf{};
        uint16_t len = 4;
        result = p.TxRx(1, 3, buf, len, true, 0);
    });
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return writing; });
    }
    std::thread closer([&] { p.Close(); });
    // Give Close the chance to run ahead; it must wait however long this is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stamped before the reply is let out: the closer may run the instant
    // the transaction ends, before that thread could stamp anything itself.
    uint64_t releasedAt = 0;
    {
        std::lock_guard g(m);
        releasedAt = TickMs();
        release = true;
    }
    cv.notify_all();
    transaction.join();
    closer.join();
    EXPECT_EQ(result, meOk);
    EXPECT_FALSE(p.Connected());
    EXPECT_GE(raw->closedAtMs, releasedAt);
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
