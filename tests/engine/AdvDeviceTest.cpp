// The definition-driven device against scripted replies: the exact requests
// it sends and the checks it makes on what comes back.
#include "engine/ScriptedProtocol.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/ServiceConstants.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace kalvo {
namespace {

using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;

struct Rig {
    ScriptedProtocol bus;
    TAdvModbusMasterDevice dev{&bus, 1, "dev"};
    // Replies in order; when they run out, the last one repeats.
    std::vector<Frame> replies;
    size_t next = 0;
    Rig() {
        bus.bus = [this](const Frame&) {
            if (replies.empty()) return Frame{};
            Frame r = replies[std::min(next, replies.size() - 1)];
            ++next;
            return r;
        };
    }
};

Frame pdu(std::initializer_list<uint8_t> bytes) {
    return Frame(bytes);
}

TEST(AdvDevice, LoadingASectionWithLimitsAndMappedInputs) {
    TFixedFormatMemIniFile store;
    store.SetText("[RECT]\nregister_max_trans=16\nidir_map=0100;0200;20\nturnaround_delay=120\n"
                  "hr_0010=;3;SetVoltage;Uset\nhr_0011=;3;SetCurrent;Iset\nco_0001=;3;On;On\nir_"
                  "0002=;3;Voltage;Uout\n"
                  "id_0100=;3;Alarm0;Alarm0\nid_0113=;3;Alarm19;Alarm19\nhs_0005=;3;Name;Name\n"
                  "[ZERO]\nregister_max_trans=0\nidir_map=100;200\nhr_0001=;3;a;a\n");
    Rig rig;
    rig.dev.ReadFromIniFile(store, "RECT", nullptr);
    auto& d = rig.dev;
    EXPECT_EQ(d.HoldingRegisters()->Count(), 2u);
    EXPECT_EQ(d.HoldingRegisters()->RegisterTransLim(), 16);
    EXPECT_EQ(d.Coils().RegisterTransLim(), 16);
    EXPECT_EQ(d.TurnaroundDelay(), 120);
    ASSERT_TRUE(d.InputDiscreteMap().valid);
    auto* carrier0 = d.InputRegisters()->FindByAddress(0x200);
    auto* carrier1 = d.InputRegisters()->FindByAddress(0x201);
    ASSERT_TRUE(carrier0 && carrier1);
    EXPECT_TRUE(carrier0->Definition().AttrHidden());
    EXPECT_EQ(d.InputRegisters()->FindByAddress(0x202), nullptr);
    auto* alarm19 = d.InputDiscretes().FindByAddress(0x113);
    ASSERT_TRUE(alarm19);
    EXPECT_TRUE(alarm19->Unlisted());
    EXPECT_EQ(alarm19->MappedOffset(), 3);
    // The carrier's remote value drives the mapped input.
    carrier1->StoreRemoteWord(1u << 3);
    EXPECT_TRUE(alarm19->Value());

    Rig other;
    other.dev.ReadFromIniFile(store, "ZERO", nullptr);
    EXPECT_EQ(other.dev.HoldingRegisters()->RegisterTransLim(), 255);
    EXPECT_FALSE(other.dev.InputDiscreteMap().valid);

    // What is written reads back the same.
    TFixedFormatMemIniFile out;
    d.WriteToInifile(out, "COPY");
    Rig copy;
    copy.dev.ReadFromIniFile(out, "COPY", nullptr);
    EXPECT_EQ(copy.dev.HoldingRegisters()->Count(), 2u);
    EXPECT_EQ(copy.dev.HoldingRegisters()->FindByAddress(0x11)->Name(), "Iset");
    EXPECT_EQ(copy.dev.HoldingStringRegisters().Count(), 1u);
    EXPECT_EQ(out.ReadString("COPY", "idir_map", ""), "0100;0200;20");
    ASSERT_TRUE(copy.dev.InputDiscreteMap().valid);
    EXPECT_TRUE(copy.dev.InputDiscretes().FindByAddress(0x113)->Unlisted());
    // Written over its own section (as discovery does), the section keeps
    // what is not a register line.
    d.WriteToInifile(store, "RECT");
    EXPECT_EQ(store.ReadString("RECT", "register_max_trans", ""), "16");
    EXPECT_EQ(store.ReadString("RECT", "turnaround_delay", ""), "120");
    EXPECT_EQ(store.ReadString("RECT", "idir_map", ""), "0100;0200;20");
    EXPECT_NE(store.ReadString("RECT", "hr_0011", "").find("SetCurrent"), std::string::npos);
}

// What a type's section says about the device as a whole is set again by
// every load, so a reload as another type leaves nothing of the first.
TEST(AdvDevice, ReloadAsAnotherType) {
    TFixedFormatMemIniFile store;
    store.SetText("[SIGNED]\nmanufacturer=HMAC\nregister_max_trans=16\nhr_0001=;3;a;a\n"
                  "[PLAIN]\nhr_0001=;3;a;a\n");
    Rig rig;
    auto& d = rig.dev;
    d.ReadFromIniFile(store, "SIGNED", nullptr);
    EXPECT_TRUE(d.AllManufSettingsHMAC);
    EXPECT_TRUE(d.ManufSigned(mfgFuncSetFlags));
    EXPECT_EQ(d.HoldingRegisters()->RegisterTransLim(), 16);
    d.ReadFromIniFile(store, "PLAIN", nullptr);
    EXPECT_FALSE(d.AllManufSettingsHMAC);
    EXPECT_FALSE(d.ManufSigned(mfgFuncSetFlags));
    EXPECT_EQ(d.HoldingRegisters()->RegisterTransLim(), kDefaultRegisterTransLim);
    EXPECT_EQ(d.MfgCoils().RegisterTransLim(), kDefaultRegisterTransLim);
}

TEST(AdvDevice, SupportedRegisters) {
    Rig rig;
    rig.replies = {pdu({1, 66, 0x00, 0x81, 3, 0, 0, 3, 0x00, 0x10, 0x00, 0x11, 0x00, 0x20}),
                   pdu({1, 66, 0x00, 0x81, 3, 0, 3, 0})};
    std::vector<uint16_t> list;
    ASSERT_EQ(rig.dev.GetSupportedRegisters(3, list), meOk);
    EXPECT_EQ(list, (std::vector<uint16_t>{0x10, 0x11, 0x20}));
    ASSERT_EQ(rig.bus.requests.size(), 2u);
    EXPECT_EQ(rig.bus.requests[1], (Frame{1, 66, 0x00, 0x81, 3, 0, 3}));

    const Frame bad[] = {
        pdu({1, 66, 0x00, 0x81, 3, 0, 0, 2, 0x00, 0x10, 0x00, 0x0F}), // not increasing
        pdu({1, 66, 0x00, 0x81, 2, 0, 0, 1, 0x00, 0x10}),             // other kind
        pdu({1, 66, 0x00, 0x81, 3, 0, 0, 2, 0x00, 0x10}),             // shorter than n says
        pdu({1, 66, 0x00, 0x82, 3, 0, 0, 0}),                         // other sub-function
    };
    for (const auto& b : bad) {
        Rig r;
        r.replies = {b};
        EXPECT_EQ(r.dev.GetSupportedRegisters(3, list), meBadReply);
    }
}

TEST(AdvDevice, DiscoveryDefinesRegistersFromTheDevice) {
    Rig rig;
    rig.dev.HoldingRegisters()->Add(std::vector<uint16_t>{0x10});
    const std::string line = ";3;SetVoltage;Uset;%d";
    Frame reply = {1, 66, 0x00, 0x88, 3, 0, 0, static_cast<uint8_t>(line.size())};
    reply.insert(reply.end(), line.begin(), line.end());
    rig.replies = {reply};
    ASSERT_EQ(rig.dev.AutoGenerateFormatInfo(), meOk);
    EXPECT_EQ(rig.dev.HoldingRegisters()->Items(0)->Name(), "Uset");
    // A length byte pointing past the reply is refused rather than read from stale bytes.
    Rig shortReply;
    shortReply.replies = {pdu({1, 66, 0x00, 0x88, 3, 0, 0, 40, 'a', 'b'})};
    std::string text;
    EXPECT_EQ(shortReply.dev.GetRegisterFormatter(3, 0, text), meBadReply);
}

TEST(AdvDevice, StringRegisters) {
    Rig rig;
    auto* reg = rig.dev.HoldingStringRegisters().Add(0x0005);
    rig.replies = {pdu({1, 67, 0x00, 0x05, 5, 'h', 'e', 'l', 'l', 'o'})};
    ASSERT_EQ(rig.dev.ReadSingleHoldingStringRegister(reg), meOk);
    EXPECT_EQ(reg->Value(), "hello");
    EXPECT_EQ(rig.bus.requests[0], (Frame{1, 67, 0x00, 0x05}));

    rig.replies = {
        pdu({1, 67, 0x00, 0x05, 6, 'h', 'e', 'l', 'l', 'o'})}; // length byte one too many
    rig.next = 0;
    EXPECT_EQ(rig.dev.ReadSingleHoldingStringRegister(reg), meBadReply);

    // A longer text is cut to what fits one PDU with address and length byte.
    reg->SetRemoteValue(std::string(300, 'x'));
    rig.replies = {pdu({1, 68, 0x00, 0x05, 249})};
    rig.next = 0;
    ASSERT_EQ(rig.dev.WriteSingleHoldingStringRegister(reg), meOk);
    EXPECT_EQ(rig.bus.requests.back().size(), 2u + 3u + 249u);
    EXPECT_EQ(rig.bus.requests.back()[4], 249);
}

TEST(AdvDevice, EventLog) {
    Rig rig;
    // uptime 0x00010000, entries (t=5, code 3) and (t=6, code 0xFE = -2)
    Frame reply = {1, 66, 0x00, 0x84, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0,
                   5, 3,  0,    0,    0,    6,    0xFE, 0,    0,    0, 0};
    ASSERT_EQ(reply.size() - 2, 21u);
    rig.replies = {reply, pdu({1, 66, 0, 0x84, 0, 0, 0, 9, 0, 0})}; // then 10 bytes: the end
    TLoggedMessages log;
    uint32_t uptime = 0;
    ASSERT_EQ(rig.dev.GetLoggedMessages(log, uptime), meOk);
    EXPECT_EQ(uptime, 0x00010000u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Timestamp, 5u);
    EXPECT_EQ(log[0].MessageNr, 3);
    EXPECT_EQ(log[1].MessageNr, -2);
    EXPECT_EQ(rig.bus.requests[1][4], 2); // the next request starts at entry 2

    // A device that never runs out of entries ends after 256 of them.
    Rig endless;
    endless.replies = {reply};
    ASSERT_EQ(endless.dev.GetLoggedMessages(log, uptime), meOk);
    EXPECT_EQ(log.size(), 256u);

    Rig odd;
    odd.replies = {pdu({1, 66, 0, 0x84, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})}; // 11 + 1 bytes
    EXPECT_EQ(odd.dev.GetLoggedMessages(log, uptime), meBadReply);
}

TEST(AdvDevice, Clock) {
    auto clockReply = [](uint16_t sub, std::vector<uint16_t> words) {
        Frame f = {1, 66, static_cast<uint8_t>(sub >> 8), static_cast<uint8_t>(sub & 0xFF)};
        for (auto w : words) {
            f.push_back(static_cast<uint8_t>(w >> 8));
            f.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        return f;
    };
    Rig rig;
    rig.replies = {clockReply(0x0080, {2024, 5, 17, 0, 30, 15, 13})};
    TDateTime t = 0;
    ASSERT_EQ(rig.dev.GetDateTime(t), meOk);
    EXPECT_EQ(DateTimeToStr(t), "17-05-2024 13:15:30:000");

    const Frame bad[] = {clockReply(0x0080, {2024, 5, 17, 0, 30, 15}),
                         clockReply(0x0081, {2024, 5, 17, 0, 30, 15, 13}),
                         clockReply(0x0080, {2024, 13, 17, 0, 30, 15, 13})};
    for (const auto& b : bad) {
        Rig r;
        r.replies = {b};
        EXPECT_EQ(r.dev.GetDateTime(t), meBadReply);
    }

    Rig set;
    set.bus.bus = [](const Frame& rq) { return rq; }; // a device echoes the request
    ASSERT_EQ(set.dev.SetDateTime(0, t), meOk);
    EXPECT_EQ(set.bus.requests[0], clockReply(0x0000, {2024, 5, 17, 0, 30, 15, 13}));
}

// After any unlock attempt the lock follows, unless the device said it has
// none (1): an unlock whose answer was lost may have opened the device.
TEST(AdvDevice, LockBracketsAndStoreCommands) {
    struct Case {
        const char* what;
        bool silent; // the unlock's answer is lost
        Frame unlockReply;
        TModException result;
        size_t requests; // unlock, command, lock
    };
    const Case cases[] = {
        {"device with a lock", false, {}, meOk, 3},
        {"device without a lock", false, {1, 0xE4, 1}, meOk, 2},
        {"unlock refused", false, {1, 0xE4, 3}, meOk, 3},
        {"unlock answer lost", true, {}, meOk, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProtocol bus;
        bus.bus = [&](const Frame& rq) {
            if (rq[1] == 100 && rq.size() == 9) {
                if (c.silent) return Frame{};
                if (!c.unlockReply.empty()) return c.unlockReply;
            }
            return rq; // echo
        };
        TAdvModbusMasterDevice dev(&bus, 1);
        EXPECT_EQ(dev.Unlocked(0, [&] { return dev.StoreEeprom(); }), c.result);
        ASSERT_EQ(bus.requests.size(), c.requests);
        Frame unlock = {1, 100, 0, 0};
        unlock.insert(unlock.end(), kUnlockAccessCode.begin(), kUnlockAccessCode.end());
        EXPECT_EQ(bus.requests[0], unlock);
        EXPECT_EQ(bus.requests[1], (Frame{1, 70}));
        if (c.requests > 2) {
            EXPECT_EQ(bus.requests[2], (Frame{1, 100, 0, 1}));
        }
    }
}

TEST(AdvDevice, ManufacturerTablesAndKinds) {
    Rig rig;
    auto& d = rig.dev;
    EXPECT_EQ(d.GetRegistersByType(6), &d.MfgCoils());
    EXPECT_EQ(d.GetRegistersByType(7), d.MfgHoldingRegisters());
    EXPECT_EQ(d.GetRegistersByType(8), nullptr);
    d.MfgHoldingRegisters()->Add(std::vector<uint16_t>{0x20, 0x21});
    rig.replies = {pdu({1, 103, 0x87, 4, 0, 0x12, 0x34, 0x56, 0x78})};
    ASSERT_EQ(d.ReadMfgHoldingRegisters(), meOk);
    EXPECT_EQ(rig.bus.requests[0], (Frame{1, 103, 0x00, 0x87, 0x00, 0x20, 0x00, 0x02}));
    EXPECT_EQ(d.MfgHoldingRegisters()->Items(1)->RawWord(), 0x5678);
    rig.replies = {pdu({1, 103, 0x87, 4, 0, 0x12, 0x34})};
    rig.next = 0;
    EXPECT_EQ(d.ReadMfgHoldingRegisters(), meBadReply);
}

// One rule on the broadcast device, and at address 0, which no slave
// answers: what needs a reply answers 1 without traffic; what needs none is
// sent once, the unlock and the lock around a change included.
TEST(AdvDevice, BroadcastSendsOnlyWhatNeedsNoReply) {
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag ? "broadcast device" : "address 0");
        ScriptedProtocol bus;
        TAdvModbusMasterDevice dev(&bus, flag ? 9 : 0);
        dev.SetBroadcastDevice(flag);
        dev.SetTries(3);
        TDateTime t;
        TLoggedMessages log;
        uint32_t up;
        std::vector<uint16_t> list;
        EXPECT_EQ(dev.GetDateTime(t), meIllegalFunction);
        EXPECT_EQ(dev.GetLoggedMessages(log, up), meIllegalFunction);
        EXPECT_EQ(dev.GetSupportedRegisters(3, list), meIllegalFunction);
        EXPECT_EQ(dev.GetIdentificationExtended(), meIllegalFunction);
        EXPECT_TRUE(bus.requests.empty());
        EXPECT_EQ(dev.Unlocked(0, [&] { return dev.StoreEeprom(); }), meOk);
        EXPECT_EQ(dev.RestoreEeprom(), meOk);
        EXPECT_EQ(dev.ClearLoggedMessages(), meOk);
        EXPECT_EQ(dev.SetDateTime(0, 45000.5), meOk);
        std::vector<uint8_t> functions;
        for (const Frame& rq : bus.requests) functions.push_back(rq[1]);
        EXPECT_EQ(functions, (std::vector<uint8_t>{100, 70, 100, 71, 66, 66}));
    }
}

} // namespace
} // namespace kalvo
