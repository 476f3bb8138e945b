// The master device's standard function codes: block splitting, reply
// checks, the retry rule and identification, against an in-process slave
// (the simulator's device model behind a scripted protocol object).
#include "ScriptedProtocol.h"
#include "engine/ModbusMasterDevice.h"
#include "sim/SimDevice.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::requestCount;
using test::requestStart;
using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;

// Bundles a scripted bus, a simulated slave and a master device at address 1 on that bus, so a
// test can drive the master's function codes end to end and inspect both sides.
struct Rig {
    ScriptedProtocol bus;
    sim::SimDevice slave{1};
    // Declared after bus so that &bus points to a constructed object when the device is built; the
    // device registers with that protocol for its lifetime.
    TModbusMasterDevice dev{&bus, 1, "dev"};
    // Lets a test rewrite the n-th reply (0-based) before it goes back.
    std::function<void(size_t index, Frame& reply)> tamper;
    Rig() {
        // Every request the master sends is answered here by the simulated slave, without a real
        // port in between.
        bus.bus = [this](const Frame& rq) {
            // The PDU is the request minus its first byte, the address.
            sim::Pdu pdu(rq.begin() + 1, rq.end());
            Frame reply{rq[0]};
            // The second argument is true only for address 0, so the slave knows no reply is
            // expected.
            sim::Pdu answer = slave.handle(pdu, rq[0] == 0);
            reply.insert(reply.end(), answer.begin(), answer.end());
            // The index is the number of recorded requests minus one, so the protocol must have
            // stored the request before calling this; the first request gets index 0.
            if (tamper) tamper(bus.requests.size() - 1, reply);
            // An empty answer from the slave becomes an empty frame, which the master sees as
            // silence; edits made by tamper to such a reply are dropped.
            return answer.empty() ? Frame{} : reply;
        };
    }
    // Quantity fields of all recorded requests, in the order they were sent.
    std::vector<uint16_t> counts() const {
        std::vector<uint16_t> c;
        for (auto& rq : bus.requests) c.push_back(requestCount(rq));
        return c;
    }
};

// The counter is 32 bits wide so that last = 65535 still ends the loop; a 16-bit counter would
// wrap to 0 and never exceed it.
template <class C> void addRange(C& c, uint16_t first, uint16_t last) {
    for (uint32_t a = first; a <= last; ++a) c.Add(static_cast<uint16_t>(a));
}

// Worked numbers: 300 holding registers at limit 255 give 125 + 125 + 50, because register reads
// stay at 125 per request; 2500 coils at 255 give nine blocks of 255 (2295) and then 205.
TEST(MasterDevice, ReadBlocksFollowTheLimits) {
    struct Case {
        const char* what;
        int kind; // 1 coils, 3 holding
        uint16_t last;
        int64_t transLim;
        std::vector<uint16_t> requests;
    };
    const Case cases[] = {
        {"300 registers", 3, 299, 255, {125, 125, 50}},
        {"300 registers, limit 100", 3, 299, 100, {100, 100, 100}},
        {"2500 coils, limit 2000", 1, 2499, 2000, {2000, 500}},
        {"2500 coils, default limit",
         1,
         2499,
         255,
         {255, 255, 255, 255, 255, 255, 255, 255, 255, 205}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Every seventh coil is set, so read results differ from the all-zero default and a
        // wrongly placed bit shows up.
        for (uint32_t i = 0; i < 2500; ++i) rig.slave.coils.at(i) = (i % 7) == 0;
        TModbusMasterRegisters* table = rig.dev.GetRegistersByType(c.kind);
        table->SetRegisterTransLim(c.transLim);
        if (c.kind == 1)
            addRange(rig.dev.Coils(), 0, c.last);
        else
            addRange(*rig.dev.HoldingRegisters(), 0, c.last);
        ASSERT_EQ(c.kind == 1 ? rig.dev.ReadCoils() : rig.dev.ReadHoldingRegisters(), meOk);
        EXPECT_EQ(rig.counts(), c.requests);
        // Samples every 97th address: 0, 97, 194 and 291 for 300 registers. Holding registers are
        // expected to read back their own address.
        for (uint32_t a = 0; a <= c.last; a += 97) {
            const uint16_t expect = c.kind == 1 ? ((a % 7) == 0) : static_cast<uint16_t>(a);
            EXPECT_EQ(table->FindByAddress(static_cast<uint16_t>(a))->RawWord(), expect) << a;
        }
    }
}

// 500 coils need 500 / 8 = 62.5, rounded up to 63 data bytes; with the byte-count field that makes
// 64 bytes after the address and function code.
TEST(MasterDevice, FiveHundredCoilReplyCarriesSixtyFourBytes) {
    Rig rig;
    rig.dev.Coils().SetRegisterTransLim(2000);
    addRange(rig.dev.Coils(), 0, 499);
    Frame seen;
    // The reply is only captured, not changed; with a limit of 2000, all 500 coils go in one
    // request.
    rig.tamper = [&](size_t, Frame& reply) { seen = reply; };
    ASSERT_EQ(rig.dev.ReadCoils(), meOk);
    EXPECT_EQ(seen[2], 63);
    EXPECT_EQ(seen.size() - 2, 64u);
}

TEST(MasterDevice, SkipUnusedAndUsedBlocks) {
    Rig rig;
    auto& h = *rig.dev.HoldingRegisters();
    addRange(h, 10, 19);
    addRange(h, 30, 39);
    // With skipping on, the 20 unused addresses between the two ranges split the read into two
    // requests.
    rig.dev.SetSkipUnusedRegisters(true);
    ASSERT_EQ(rig.dev.ReadHoldingRegisters(), meOk);
    ASSERT_EQ(rig.bus.requests.size(), 2u);
    EXPECT_EQ(requestStart(rig.bus.requests[0]), 10);
    EXPECT_EQ(requestCount(rig.bus.requests[0]), 10);
    EXPECT_EQ(requestStart(rig.bus.requests[1]), 30);
    EXPECT_EQ(requestCount(rig.bus.requests[1]), 10);

    // Without skipping, rmAll reads the gap too; rmUsed walks the blocks.
    rig.bus.requests.clear();
    rig.dev.SetSkipUnusedRegisters(false);
    ASSERT_EQ(rig.dev.ReadHoldingRegisters(), meOk);
    // 30 registers: one request from 10 through 39, covering the gap.
    EXPECT_EQ(rig.counts(), std::vector<uint16_t>{30});
    rig.bus.requests.clear();
    h.SetReadMode(rmUsed);
    ASSERT_EQ(rig.dev.ReadHoldingRegisters(), meOk);
    EXPECT_EQ(rig.counts(), (std::vector<uint16_t>{10, 10}));
}

TEST(MasterDevice, ShortReplyFailsOnlyItsOwnRequest) {
    Rig rig;
    auto& h = *rig.dev.HoldingRegisters();
    // A limit of 100 splits the 200 registers into requests 0..99 and 100..199.
    h.SetRegisterTransLim(100);
    addRange(h, 0, 199);
    // Only the second request's reply is damaged: its byte count and its length agree with each
    // other but carry 99 words instead of the 100 asked for.
    rig.tamper = [](size_t index, Frame& reply) {
        if (index == 1) {
            reply[2] = static_cast<uint8_t>(reply[2] - 2); // byte count one word short
            reply.erase(reply.end() - 2, reply.end());
        }
    };
    // 5000 + i makes each value distinct and nonzero, so registers left untouched stay visibly 0.
    for (size_t i = 0; i < 200; ++i)
        rig.slave.holding.at(static_cast<uint32_t>(i)) = static_cast<uint16_t>(5000 + i);
    EXPECT_EQ(rig.dev.ReadHoldingRegisters(), meBadReply);
    EXPECT_EQ(h.FindByAddress(99)->RawWord(), 5099); // the first request's values stay
    EXPECT_EQ(h.FindByAddress(100)->RawWord(), 0);   // the bad request's registers are untouched
}

TEST(MasterDevice, WritesAndTheirEchoChecks) {
    Rig rig;
    auto& h = *rig.dev.HoldingRegisters();
    addRange(h, 0, 299);
    for (size_t i = 0; i < 300; ++i) h.Items(i)->SetRawWord(static_cast<uint16_t>(0x4000 + i));
    h.SetRegisterTransLim(255);
    ASSERT_EQ(rig.dev.WriteMultipleRegisters(), meOk);
    // 300 registers at limit 255 are written as 120 + 120 + 60: register writes are capped at 120
    // per request.
    EXPECT_EQ(rig.counts(), (std::vector<uint16_t>{120, 120, 60}));
    EXPECT_EQ(rig.slave.holding.at(299), 0x4000 + 299);

    rig.bus.requests.clear();
    rig.dev.Coils().SetRegisterTransLim(2000);
    addRange(rig.dev.Coils(), 0, 2499);
    // Coil 2400 lies in the second block (start 1968) at offset 432, byte 54 bit 0; its neighbour
    // 2399 must stay 0, which checks the bit packing.
    rig.dev.Coils().FindByAddress(2400)->SetRawWord(1);
    ASSERT_EQ(rig.dev.WriteMultipleCoils(), meOk);
    // Coil writes are capped at 1968 per request even at limit 2000, leaving 2500 − 1968 = 532.
    EXPECT_EQ(rig.counts(), (std::vector<uint16_t>{1968, 532}));
    EXPECT_EQ(rig.slave.coils.at(2400), 1);
    EXPECT_EQ(rig.slave.coils.at(2399), 0);

    // Single coil: only FF 00 confirms "on"; a wrong echo is retried within the budget.
    rig.bus.requests.clear();
    auto* coil = rig.dev.Coils().FindByAddress(5);
    coil->SetRawWord(1);
    rig.dev.SetTries(3);
    // reply[4] is the high byte of the echoed value; zeroing it turns the FF 00 echo into 00 00,
    // so "on" is not confirmed and each of the three tries fails.
    rig.tamper = [](size_t, Frame& reply) { reply[4] = 0x00; };
    EXPECT_EQ(rig.dev.WriteSingleCoil(coil), meBadReply);
    EXPECT_EQ(rig.bus.requests.size(), 3u);
    rig.tamper = nullptr;
    rig.bus.requests.clear();
    EXPECT_EQ(rig.dev.WriteSingleCoil(coil), meOk);
    EXPECT_EQ(rig.bus.requests.size(), 1u);
    // Address 1, function 5, coil address 0 5, value FF 00.
    EXPECT_EQ(rig.bus.requests[0], (Frame{1, 5, 0, 5, 0xFF, 0x00}));

    auto* reg = h.FindByAddress(7);
    reg->SetRawWord(0xBEEF);
    EXPECT_EQ(rig.dev.WriteSingleRegister(reg), meOk);
    EXPECT_EQ(rig.slave.holding.at(7), 0xBEEF);
}

// Silence and exception 6 (busy) use up all three tries; exceptions 2 and 10 end the request after
// the first reply. 0x83 is the exception reply to function 3.
TEST(MasterDevice, RetryRuleOnTheWire) {
    struct Case {
        const char* what;
        Frame reply;
        TModException result;
        size_t sent;
    };
    const Case cases[] = {
        {"silence", {}, meTimeout, 3},
        {"illegal data access", {1, 0x83, 2}, meIllegalDataAccess, 1},
        {"busy", {1, 0x83, 6}, 6, 3},
        {"gateway path", {1, 0x83, 10}, meGatewayPathUnavailable, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProtocol bus;
        bus.bus = [&](const Frame&) { return c.reply; };
        TModbusMasterDevice dev(&bus, 1);
        dev.SetTries(3);
        addRange(*dev.HoldingRegisters(), 0, 0);
        int failures = 0;
        // The handler counts failed attempts; it is expected to fire once per request sent.
        dev.SetOnProtocolException([&](TModbusMasterDevice*, TModException) { ++failures; });
        EXPECT_EQ(dev.ReadHoldingRegisters(), c.result);
        EXPECT_EQ(bus.requests.size(), c.sent);
        EXPECT_EQ(failures, static_cast<int>(c.sent));
    }
    ScriptedProtocol closed;
    // With the port closed, the read fails as mePortClosed even with five tries.
    closed.open = false;
    TModbusMasterDevice dev(&closed, 1);
    dev.SetTries(5);
    addRange(*dev.HoldingRegisters(), 0, 0);
    EXPECT_EQ(dev.ReadHoldingRegisters(), mePortClosed);
}

// Ctrl+C in a command-line tool: the attempt in flight is the last one of
// the request; once cleared, requests retry again.
TEST(MasterDevice, StopAllAttemptsEndsTheRetryChain) {
    // The stop flag is set through a free function rather than on one device, so leaving it set
    // would cut short the retries of later tests; the destructor clears it on every way out.
    struct Clear {
        ~Clear() { SetStopAllAttempts(false); } // for the tests after this one
    } clear;
    ScriptedProtocol bus;
    bus.bus = [&](const Frame&) {
        // The flag is set while the second attempt is in flight, which makes that attempt the
        // last: two requests instead of five.
        if (bus.requests.size() == 2) SetStopAllAttempts(true);
        return Frame{};
    };
    TModbusMasterDevice dev(&bus, 1);
    dev.SetTries(5);
    addRange(*dev.HoldingRegisters(), 0, 0);
    EXPECT_EQ(dev.ReadHoldingRegisters(), meTimeout);
    EXPECT_EQ(bus.requests.size(), 2u);
    // Once cleared, the full five tries are used again.
    SetStopAllAttempts(false);
    bus.requests.clear();
    bus.bus = [](const Frame&) { return Frame{}; };
    EXPECT_EQ(dev.ReadHoldingRegisters(), meTimeout);
    EXPECT_EQ(bus.requests.size(), 5u);
}

TEST(MasterDevice, BroadcastDevice) {
    Rig rig;
    rig.dev.SetBroadcastDevice(true);
    addRange(*rig.dev.HoldingRegisters(), 0, 3);
    // Reads, identification and diagnostics need a reply, so a broadcast device refuses them
    // without sending anything; a write goes out and the slave applies it.
    EXPECT_EQ(rig.dev.ReadHoldingRegisters(), meIllegalFunction);
    EXPECT_EQ(rig.dev.GetIdentificationBasic(), meIllegalFunction);
    EXPECT_EQ(rig.dev.ReturnQueryData(10), meIllegalFunction);
    EXPECT_TRUE(rig.bus.requests.empty());
    rig.dev.HoldingRegisters()->Items(0)->SetRawWord(77);
    EXPECT_EQ(rig.dev.WriteSingleRegister(rig.dev.HoldingRegisters()->Items(0)), meOk);
    EXPECT_EQ(rig.slave.holding.at(0), 77);
}

TEST(MasterDevice, ReturnQueryDataLengths) {
    Rig rig;
    EXPECT_EQ(rig.dev.ReturnQueryData(0), meOk);
    // Address, function 8, sub-function 0 0, and no data for a length of 0.
    EXPECT_EQ(rig.bus.requests.back(), (Frame{1, 8, 0, 0}));
    EXPECT_EQ(rig.dev.ReturnQueryData(300), meOk);
    // A length of 300 is cut so that the request frame is 253 bytes: the address and function code
    // plus 251 bytes.
    EXPECT_EQ(rig.bus.requests.back().size(), 2u + 251u);
    // Flipping the lowest bit of the last echoed byte makes the echo differ from the request,
    // which is refused as meBadReply.
    rig.tamper = [](size_t, Frame& reply) { reply.back() ^= 1; };
    EXPECT_EQ(rig.dev.ReturnQueryData(20), meBadReply);
}

TEST(MasterDevice, IdentificationFollowsMoreFollows) {
    Rig rig;
    rig.slave.identification[0x00] = std::string(120, 'V');
    rig.slave.identification[0x01] = std::string(120, 'P');
    rig.slave.identification[0x02] = "2.1";
    ASSERT_EQ(rig.dev.GetIdentificationBasic(), meOk);
    ASSERT_EQ(rig.bus.requests.size(), 2u);
    // Two 120-byte objects do not fit in one reply, so the second request continues at object 2:
    // address, function 43, MEI type 14, read code 1, object 2.
    EXPECT_EQ(rig.bus.requests[1], (Frame{1, 43, 14, 1, 0x02}));
    // The objects of every reply are kept, not only the last reply's.
    EXPECT_EQ(rig.dev.IdentificationBasic().VendorName, std::string(120, 'V'));
    EXPECT_EQ(rig.dev.IdentificationBasic().ProductCode, std::string(120, 'P'));
    EXPECT_EQ(rig.dev.IdentificationBasic().MajorMinorRevision, "2.1");

    ASSERT_EQ(rig.dev.GetIdentificationRegular(), meOk);
    // A regular read is expected to return the simulator's user application name.
    EXPECT_EQ(rig.dev.IdentificationRegular().UserApplicationName, "kalvo-sim");
}

// Objects are walked by their real length; only what is kept is cut.
TEST(MasterDevice, LongIdentificationObjectIsSteppedOverWhole) {
    Rig rig;
    rig.slave.identification[0x00] = std::string(150, 'V');
    rig.slave.identification[0x01] = "P-1";
    rig.slave.identification[0x02] = "2.1";
    ASSERT_EQ(rig.dev.GetIdentificationBasic(), meOk);
    // The 150-byte vendor name still fits in one reply; the parser steps over its full length to
    // reach the product code and the revision.
    EXPECT_EQ(rig.bus.requests.size(), 1u);
    EXPECT_EQ(rig.dev.IdentificationBasic().VendorName, std::string(kMaxIdObjectKept, 'V'));
    EXPECT_EQ(rig.dev.IdentificationBasic().ProductCode, "P-1");
    EXPECT_EQ(rig.dev.IdentificationBasic().MajorMinorRevision, "2.1");
}

// A slave asked for an object it lacks may start its stream again at
// object 0: what it sends is taken and the walk ends there.
TEST(MasterDevice, IdentificationStreamRestartedAtObjectZero) {
    ScriptedProtocol bus;
    // rq[4] is the requested object id. The reply fields are read code, conformity, more-follows
    // 0xFF, next object 2, object count 2, then objects 0 and 1 of one byte each.
    bus.bus = [](const Frame& rq) {
        if (rq[4] == 0) // basic, first part: more follows from object 2
            return Frame{1, 43, 14, 1, 0x81, 0xFF, 0x02, 2, 0, 1, 'V', 1, 1, 'P'};
        // Object 2 is not there: the stream starts again at object 0.
        return Frame{1, 43, 14, rq[3], 0x81, 0xFF, 0x02, 2, 0, 1, 'V', 1, 1, 'P'};
    };
    TModbusMasterDevice dev(&bus, 1);
    EXPECT_EQ(dev.GetIdentificationBasic(), meOk);
    // The second reply starts at object 0 again, so the walk stops after two requests and keeps
    // what it got.
    EXPECT_EQ(bus.requests.size(), 2u);
    EXPECT_EQ(dev.IdentificationBasic().VendorName, "V");
    EXPECT_EQ(dev.IdentificationBasic().ProductCode, "P");
    // A regular read from object 3 answered from object 0 on.
    bus.requests.clear();
    EXPECT_EQ(dev.GetIdentificationRegular(), meOk);
    EXPECT_EQ(bus.requests.size(), 1u);
}

// Each identification request retries itself: a silent slave costs tries
// time-outs, not tries times tries.
TEST(MasterDevice, SilentSlaveCostsTriesRequestsPerIdentification) {
    // The bus has no reply function, so every attempt times out.
    ScriptedProtocol bus;
    TModbusMasterDevice dev(&bus, 1);
    dev.SetTries(3);
    EXPECT_EQ(dev.GetIdentificationBasic(), meTimeout);
    EXPECT_EQ(bus.requests.size(), 3u);
    bus.requests.clear();
    EXPECT_EQ(dev.GetIdentificationRegular(2), meTimeout);
    // With the argument 2, this request is expected to cost two attempts instead of the device's
    // three tries.
    EXPECT_EQ(bus.requests.size(), 2u);
}

// Address 0 is heard by every slave and answered by none: what needs no
// reply goes out once, what needs one is refused without traffic.
TEST(MasterDevice, AddressZeroExpectsNoReply) {
    Rig rig;
    // A second device at address 0 on the rig's bus; Rig passes rq[0] == 0 to the slave as its
    // broadcast flag.
    TModbusMasterDevice dev(&rig.bus, 0);
    dev.SetTries(3);
    addRange(*dev.HoldingRegisters(), 4, 4);
    dev.HoldingRegisters()->Items(0)->SetRawWord(99);
    EXPECT_EQ(dev.WriteSingleRegister(dev.HoldingRegisters()->Items(0)), meOk);
    // The write goes out once despite three tries, since no reply is expected.
    EXPECT_EQ(rig.bus.requests.size(), 1u);
    EXPECT_EQ(rig.slave.holding.at(4), 99);
    rig.bus.requests.clear();
    EXPECT_EQ(dev.ReturnQueryData(4), meIllegalFunction);
    EXPECT_EQ(dev.GetIdentificationBasic(), meIllegalFunction);
    EXPECT_EQ(dev.ReadHoldingRegisters(), meIllegalFunction);
    EXPECT_TRUE(rig.bus.requests.empty());
}

// Trace copies keep frames past 255 bytes whole, and each device keeps its
// own last frames however many share the bus.
TEST(MasterDevice, TraceCopiesOfLongFramesAndOfEachDevice) {
    // A 6-byte header makes the ReturnQueryData frame 6 + 2 + 251 = 259 bytes, above 255.
    struct Headed : ScriptedProtocol {
        int FrameHeaderSize() const override { return 6; }
    } bus;
    // The bus echoes each request back as its reply, which ReturnQueryData accepts.
    bus.bus = [](const Frame& rq) { return rq; };
    TModbusMasterDevice a(&bus, 1), b(&bus, 2);
    ASSERT_EQ(a.ReturnQueryData(251), meOk);
    const size_t frame = 6 + 2 + 251;
    EXPECT_EQ(bus.LastSent().length, frame);
    EXPECT_EQ(bus.LastReceived().length, frame);
    EXPECT_EQ(a.LastBlockSent().length, frame);
    EXPECT_EQ(a.LastBlockReceived().length, frame);
    ASSERT_EQ(b.ReturnQueryData(2), meOk);
    // buf[6] is the first byte after the header, the address; a's copies still hold its own frame
    // after b's exchange.
    EXPECT_EQ(a.LastBlockSent().buf[6], 1);
    EXPECT_EQ(a.LastBlockSent().length, frame);
    EXPECT_EQ(b.LastBlockSent().buf[6], 2);
    EXPECT_EQ(b.LastBlockReceived().buf[6], 2);
}

TEST(MasterDevice, IdentificationRepliesThatLieAreRefused) {
    struct Case {
        const char* what;
        Frame reply;
        TModException result;
    };
    // Each reply breaks one rule: object 0 claims 10 bytes but only 2 follow; read code 2 answers
    // a basic (1) request; the first object is 5 instead of 0; the MEI type is 13, not 14. 0xAB is
    // the exception reply to function 43.
    const Case cases[] = {
        {"object longer than the reply",
         {1, 43, 14, 1, 0x83, 0, 0, 1, 0, 10, 'a', 'b'},
         meBadReply},
        {"wrong read code", {1, 43, 14, 2, 0x83, 0, 0, 1, 0, 1, 'a'}, meBadReply},
        {"wrong first object", {1, 43, 14, 1, 0x83, 0, 0, 1, 5, 1, 'a'}, meBadReply},
        {"wrong MEI type", {1, 43, 13, 1, 0x83, 0, 0, 1, 0, 1, 'a'}, meBadReply},
        {"MEI exception", {1, 0xAB, 2}, meIllegalDataAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProtocol bus;
        bus.bus = [&](const Frame&) { return c.reply; };
        TModbusMasterDevice dev(&bus, 1);
        EXPECT_EQ(dev.GetIdentificationBasic(), c.result);
    }
    // A slave that always says "more follows" from the same object ends the walk.
    ScriptedProtocol bus;
    // "More follows" names object 0, where the walk began, so the walk ends after one request and
    // keeps that reply's object.
    bus.bus = [](const Frame&) { return Frame{1, 43, 14, 1, 0x83, 0xFF, 0x00, 1, 0, 1, 'a'}; };
    TModbusMasterDevice dev(&bus, 1);
    EXPECT_EQ(dev.GetIdentificationBasic(), meOk);
    EXPECT_EQ(bus.requests.size(), 1u);
}

TEST(MasterDevice, RegistersWithTheProtocolForItsLifetime) {
    ScriptedProtocol bus;
    {
        // Constructing a device adds it to the protocol's list in construction order; leaving the
        // scope removes both.
        TModbusMasterDevice a(&bus, 1), b(&bus, 2);
        EXPECT_EQ(bus.Count(), 2);
        std::vector<TModbusMasterDevice*> list;
        bus.ListByClass(list);
        EXPECT_EQ(list, (std::vector<TModbusMasterDevice*>{&a, &b}));
    }
    EXPECT_EQ(bus.Count(), 0);
}

} // namespace
} // namespace kalvo
