// The send queue as the window uses it beyond single edits: a store that
// waits for the writes asked before it, queued writes taken back before they
// go out, a settings-file write that leaves the register shown alone and is
// bounded by the live limits, and a device that does not answer giving the
// bus to the others.
#include "engine/SimBus.h"
#include "engine/ThreadedModbusMasterDevice.h"
#include "model/OfflineRegisterDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[RECT]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetHoldingRegs;GetCoils\n"
                           "ir_0000=;3;\"Output voltage?u=V\";u_out\n"
                           "hr_0010=;3;\"Set voltage?u=V\";u_set\n"
                           "hr_0011=;3;\"Set current?u=A\";i_set\n"
                           "co_0000=;6;\"Relay\";coRelay\n";

struct Rig {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    std::vector<TWriteResult> results;
    std::unique_ptr<TAdvThreadedModbusMasterDevice> dev;

    // A device polling slave 1 in Monitoring, its write outcomes recorded.
    bool Start(const char* description = kDescription,
               const std::function<void(sim::SimDevice&)>& slave = {}) {
        store.SetText(description);
        sim::SimDevice& s = bus.add(1, "RECT");
        if (slave) slave(s);
        dev = std::make_unique<TAdvThreadedModbusMasterDevice>(&bus, 1, "dev");
        dev->SetIniFile(&store);
        dev->SetMonitorSleep(25);
        dev->SetDispatcher(&loop);
        dev->SetOnWriteFinished(
            [this](TThreadedDevice*, const TWriteResult& r) { results.push_back(r); });
        dev->start();
        return until([&] { return dev->CurrentState() == tdsMonitoring; });
    }
    ~Rig() {
        if (dev) dev->Stop(true);
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return loop.runUntil(done, limit);
    }
    template <class R> R* Writable(int kind, uint16_t a, bool queued) {
        auto* reg = dynamic_cast<R*>(dev->GetRegistersByType(kind)->FindByAddress(a));
        if (reg) {
            reg->SetAutoUpdate(true);
            reg->SetQueued(queued);
        }
        return reg;
    }
    uint16_t holding(uint16_t a) {
        return bus.withSlave(1, [a](sim::SimDevice& s) { return s.holding.at(a); });
    }
    std::vector<uint8_t> functions() { return bus.functions(1); }
    TModbusMasterRegister* shown(uint16_t address) {
        return dynamic_cast<TModbusMasterRegister*>(
            dev->GetRegistersByType(rtHoldingRegisters)->FindByAddress(address));
    }
};

// ---- store after edits

struct StoreCase {
    const char* name;
    bool edit;      // a queued edit of u_set before the store
    int refusals;   // how many times the edit is refused first
    uint8_t reason; // with this exception
    TModException result;
    bool storeSent;
};

class StoreAfterEdits : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreAfterEdits, TheStoreWaitsForEarlierWritesAndIsNotSentAfterOneFailed) {
    const StoreCase c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.Start());
    auto* reg = rig.Writable<TModbusMasterHoldingRegister>(3, 0x10, true);
    ASSERT_NE(reg, nullptr);
    rig.bus.clearLog();
    rig.bus.refusal = c.reason;
    rig.bus.refuseWrites = c.refusals;
    if (c.edit) reg->SetValue(321);
    std::optional<TStoreResult> stored;
    rig.dev->RequestStore([&](const TStoreResult& r) {
        EXPECT_TRUE(rig.loop.IsMainThread());
        stored = r;
    });
    ASSERT_TRUE(rig.until([&] { return stored.has_value(); }));
    EXPECT_EQ(stored->result, c.result);
    const std::vector<uint8_t> fcs = rig.functions();
    const auto store = std::find(fcs.begin(), fcs.end(), 70);
    EXPECT_EQ(store != fcs.end(), c.storeSent);
    if (c.storeSent) {
        EXPECT_TRUE(stored->failedSetting.empty());
        // Every write went out before it, the last one answered.
        EXPECT_EQ(std::count(store, fcs.end(), 6), 0);
        if (c.edit) {
            EXPECT_EQ(rig.holding(0x10), 321);
        }
    } else {
        EXPECT_EQ(stored->failedSetting, "u_set");
        EXPECT_NE(stored->text.find("u_set"), std::string::npos) << stored->text;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, StoreAfterEdits,
                         testing::Values(StoreCase{"NothingQueued", false, 0, 6, meOk, true},
                                         StoreCase{"EditAnsweredBusyOnce", true, 1, 6, meOk, true},
                                         StoreCase{"EditRefusedForGood", true, 1, 3,
                                                   meIllegalDataValue, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- fast stop takes queued writes back

TEST(SendQueue, DropQueuedTakesBackWritesThatHaveNotGoneOut) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    auto* relay = rig.Writable<TModbusMasterCoil>(1, 0, true);
    auto* volt = rig.Writable<TModbusMasterHoldingRegister>(3, 0x10, true);
    ASSERT_NE(relay, nullptr);
    // Writes wait in the queue while the device is away.
    rig.bus.silent = true;
    ASSERT_TRUE(rig.until([&] { return rig.dev->CurrentState() != tdsMonitoring; }));
    relay->SetValue(true);
    volt->SetValue(450);
    EXPECT_EQ(rig.dev->DropQueued(rtCoils, 0), 1u);
    ASSERT_EQ(rig.results.size(), 0u); // posted
    ASSERT_TRUE(rig.until([&] { return rig.results.size() == 1; }));
    EXPECT_EQ(rig.results[0].address, 0);
    EXPECT_TRUE(rig.results[0].dropped);
    EXPECT_NE(rig.results[0].result, meOk);
    EXPECT_EQ(rig.results[0].text, "dropped");
    rig.bus.clearLog();
    rig.bus.silent = false;
    // The other write still goes; the relay is never written.
    ASSERT_TRUE(rig.until([&] { return rig.holding(0x10) == 450; }));
    const uint64_t steps = rig.dev->Steps();
    ASSERT_TRUE(rig.until([&] { return rig.dev->Steps() > steps + 3; }));
    for (const WireWrite& w : rig.bus.writes(1)) EXPECT_NE(w.function, 5);
    EXPECT_EQ(rig.dev->DropQueued(rtCoils, 0), 0u);
}

// A write already on the wire when it is dropped is answered busy: it is
// reported as dropped, not tried again after the fast stop's OFF.
TEST(SendQueue, AWriteOnTheWireWhenDroppedIsNotRetried) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    auto* relay = rig.Writable<TModbusMasterCoil>(1, 0, true);
    ASSERT_NE(relay, nullptr);
    rig.bus.refusal = 6; // busy
    rig.bus.refuseWrites = 1;
    rig.bus.delayMs = 200; // every request is in flight for a while
    rig.bus.clearLog();
    relay->SetValue(true);
    ASSERT_TRUE(rig.until([&] { return rig.dev->QueuedWrites() == 0; }));
    EXPECT_EQ(rig.dev->DropQueued(rtCoils, 0), 0u); // none waits in the queue
    ASSERT_TRUE(rig.until([&] { return rig.results.size() == 1; }));
    EXPECT_TRUE(rig.results[0].dropped);
    rig.bus.delayMs = 0;
    const uint64_t steps = rig.dev->Steps();
    ASSERT_TRUE(rig.until([&] { return rig.dev->Steps() > steps + 3; }));
    EXPECT_EQ(rig.bus.writes(1).size(), 1u);
    EXPECT_FALSE(rig.bus.withSlave(1, [](sim::SimDevice& s) { return s.coils.at(0) != 0; }));
}

// ---- a settings-file write

// The conversion of a RequestWrite left AutoUpdate off on the register shown
// while it ran: an edit then was stored and never written.
TEST(SendQueue, RequestWriteConvertsWithoutSwitchingTheShownRegister) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    auto* reg = rig.Writable<TModbusMasterHoldingRegister>(3, 0x11, false);
    ASSERT_NE(reg, nullptr);
    std::atomic<int> calls{0};
    std::atomic<bool> autoUpdate{false};
    reg->SetOnLocalChanged(TNotifyEvent([&](TObject*) {
        if (calls++ > 0) return;
        // An edit made while the file's value is on its way (here on the
        // polling thread, which writes it itself).
        autoUpdate = reg->AutoUpdate();
        reg->SetValue(777);
    }));
    rig.bus.clearLog();
    rig.dev->RequestWrite(3, 0x11, "55", TWriteTiming::AtOnce);
    ASSERT_TRUE(rig.until([&] { return !rig.results.empty(); }));
    EXPECT_EQ(rig.results[0].result, meOk);
    EXPECT_TRUE(autoUpdate.load());
    std::vector<uint16_t> sent;
    for (const WireWrite& w : rig.bus.writes(1))
        if (w.address == 0x11) sent.push_back(w.words.at(0));
    EXPECT_EQ(sent, (std::vector<uint16_t>{777, 55}));
    EXPECT_TRUE(reg->AutoUpdate());
    reg->SetOnLocalChanged({});
}

// A value converted without touching the register shown (a write by text
// from a settings file, a script's write by number) is bounded and scaled by
// the same registers the shown one is, with the values last read. u_set is
// bounded by u_min and u_max and scaled by u_div; i_set has plain limits.
const char* kLinkedDescription =
    "[RECT]\n"
    "init_stages=GetId;GetSupReg\n"
    "run_stages=GetInputRegs;GetHoldingRegs\n"
    "ir_0000=;3;\"Output voltage?u=V\";u_out\n"
    "hr_0010=E;3;\"Set voltage?u=V\";u_set;\"%.2f\";u_min;u_max;1;u_div\n"
    "hr_0011=;3;\"Set current?u=A\";i_set;\"%.1f\";0;120;1;10\n"
    "hr_0012=;3;\"Minimum voltage?u=V\";u_min;\"%.2f\";;;1;100\n"
    "hr_0013=;3;\"Maximum voltage?u=V\";u_max;\"%.2f\";;;1;100\n"
    "hr_0014=;3;\"Voltage divider\";u_div\n";

struct ScratchCase {
    const char* value;
    bool byText;         // RequestWrite, else ScratchRegisterCopy and SetValueAsFloat
    uint16_t address;    // u_set or i_set
    long expectedWord;   // -1: refused
    const char* refusal; // part of the refusal's text
};

TEST(SendQueue, ConversionsUseTheLiveValuesOfTheRegistersLimitsAndScalesName) {
    Rig rig;
    ASSERT_TRUE(rig.Start(kLinkedDescription, [](sim::SimDevice& s) {
        s.holding.at(0x10) = 5000;
        s.holding.at(0x12) = 4300;
        s.holding.at(0x13) = 5760;
        s.holding.at(0x14) = 100;
    }));
    // The limits and the divider have been read.
    ASSERT_TRUE(rig.until([&] { return rig.shown(0x14)->IsSet(); }));
    const ScratchCase cases[] = {
        {"48.25", true, 0x10, 4825, ""},
        {"48.25", false, 0x10, 4825, ""},
        // Beyond u_max the register takes u_max, as an edit does.
        {"60", true, 0x10, 5760, ""},
        {"60", false, 0x10, 5760, ""},
        {"42", false, 0x10, 4300, ""},
        // Plain limits as ever.
        {"11.5", true, 0x11, 115, ""},
        {"13", false, 0x11, 120, ""},
        {"abc", true, 0x10, -1, "u_set: 'abc'"},
    };
    for (const ScratchCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + (c.byText ? " as text" : " as number"));
        TModbusMasterRegister* reg = rig.shown(c.address);
        ASSERT_NE(reg, nullptr);
        const uint16_t shownBefore = reg->RawWord();
        if (c.byText) {
            rig.results.clear();
            rig.bus.clearLog();
            rig.dev->RequestWrite(rtHoldingRegisters, c.address, c.value, TWriteTiming::AtOnce);
            ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.results.empty(); }, 10s));
            const std::vector<WireWrite> sent = rig.bus.writes(1);
            if (c.expectedWord < 0) {
                EXPECT_NE(rig.results[0].result, meOk);
                EXPECT_NE(rig.results[0].text.find(c.refusal), std::string::npos)
                    << rig.results[0].text;
                EXPECT_TRUE(sent.empty());
            } else {
                EXPECT_EQ(rig.results[0].result, meOk) << rig.results[0].text;
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].address, c.address);
                EXPECT_EQ(sent[0].words, std::vector<uint16_t>{uint16_t(c.expectedWord)});
            }
        } else {
            TOfflineRegisterDevice scratch;
            TModbusMasterRegister* copy = ScratchRegisterCopy(scratch, *reg);
            ASSERT_NE(copy, nullptr);
            static_cast<TModbusMasterHoldingRegister*>(copy)->SetValueAsFloat(std::stold(c.value));
            EXPECT_EQ(copy->RawWord(), c.expectedWord);
            // The shown register is not touched.
            EXPECT_EQ(reg->RawWord(), shownBefore);
        }
    }
    // The copies are gone; the live limits still bound the shown register.
    TModbusMasterRegister* uSet = rig.shown(0x10);
    EXPECT_EQ(uSet->Definition().Maximum(), 5760);
    EXPECT_EQ(uSet->Definition().Minlink().reg, rig.shown(0x12));
}

// ---- an absent device

TEST(SendQueue, AnAbsentDeviceBacksOffAndRetryNowOrAStartEndsIt) {
    SimBusProtocol bus; // slave 9 is not on it
    TEventLoopDispatcher loop;
    TAdvThreadedModbusMasterDevice dev(&bus, 9, "absent");
    dev.SetDispatcher(&loop);
    dev.SetMonitorSleep(25);
    dev.SetIdentifyBackoff({2, 150, 600});
    dev.start();
    // The pause doubles from the first to the longest and stays there.
    std::vector<int> pauses;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const int p = dev.BackoffMs();
            if (p && (pauses.empty() || pauses.back() != p)) pauses.push_back(p);
            return dev.IdentifyFailures() >= 6;
        },
        10s));
    EXPECT_EQ(pauses, (std::vector<int>{150, 300, 600}));
    EXPECT_EQ(dev.BackoffMs(), 600);
    EXPECT_NE(dev.CurrentState(), tdsMonitoring);

    // RetryNow: the next identification goes out long before the pause ends.
    auto sent = [&] { return bus.functions(9).size(); };
    ASSERT_TRUE(loop.runUntil([&] { return dev.BackoffMs() == 600; }, 2s));
    std::size_t before = sent();
    dev.RetryNow();
    EXPECT_EQ(dev.BackoffMs(), 0);
    EXPECT_TRUE(loop.runUntil([&] { return sent() > before; }, 300ms));

    // A start after a stop identifies at once as well.
    ASSERT_TRUE(loop.runUntil([&] { return dev.BackoffMs() == 600; }, 5s));
    dev.Stop(true);
    before = sent();
    dev.start();
    EXPECT_TRUE(loop.runUntil([&] { return sent() > before; }, 300ms));
    dev.Stop(true);
}

// A device that backs off sets no pace: the one next to it on the bus does
// not slow itself down to match it.
TEST(SendQueue, ADeviceBackingOffLeavesThePaceToTheOthers) {
    Rig rig;
    ASSERT_TRUE(rig.Start());
    TAdvThreadedModbusMasterDevice absent(&rig.bus, 9, "absent");
    absent.SetDispatcher(&rig.loop);
    absent.SetMonitorSleep(25);
    absent.SetIdentifyBackoff({2, 200, 400});
    absent.start();
    ASSERT_TRUE(rig.until([&] { return absent.BackoffMs() == 400; }));
    const uint64_t steps = rig.dev->Steps();
    ASSERT_TRUE(rig.until([&] { return rig.dev->Steps() > steps + 5; }));
    EXPECT_EQ(rig.dev->ExtraSleep(), 0);
    EXPECT_EQ(rig.dev->BalancePriority(), tpNormal);
    absent.Stop(true);
}

} // namespace
} // namespace kalvo
