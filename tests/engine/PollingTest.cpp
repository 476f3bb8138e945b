// The polling thread against in-process slaves: stage sequences from the
// description, the fall-back to identification and recovery, queued writes,
// load balancing between devices on one bus, and stopping.
#include "engine/SimBus.h"
#include "engine/ThreadedModbusMasterDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Four device descriptions keyed by table id. NOINPUTS uses the init_actions/run_actions keys
// instead of init_stages/run_stages, NOID has no GetId stage, and LOG polls GetErrorLog. The g=
// parameter puts hr_0010 and hr_0011 in different groups.
const char* kDescription = "[RECT]\n"
                           "init_stages=GetId;GetSupReg;GetInputRegs\n"
                           "run_stages=GetInputRegs;GetHoldingRegs\n"
                           "ir_0000=;3;\"Output voltage?u=V\";u_out\n"
                           "ir_0001=;3;\"Output current?u=A\";i_out\n"
                           "hr_0010=;3;\"Set voltage?u=V&g=Settings\";u_set\n"
                           "hr_0011=;3;\"Set current?u=A&g=Limits\";i_set\n"
                           "[NOINPUTS]\n"
                           "init_actions=GetId;GetSupReg\n"
                           "run_actions=GetInputRegs;GetHoldingRegs\n"
                           "hr_0010=;3;\"Set voltage\";u_set\n"
                           "[NOID]\n"
                           "init_stages=GetSupReg\n"
                           "run_stages=GetInputRegs\n"
                           "ir_0000=;3;\"Output voltage?u=V\";u_out\n"
                           "[LOG]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetHoldingRegs;GetErrorLog\n"
                           "hr_0010=;3;\"Set voltage\";u_set\n";

// Everything one device reports, recorded on the thread that delivers it.
struct Recorder {
    // Guards the three vectors; ready is atomic and needs no lock.
    std::mutex lock;
    std::vector<TThreadDevAction> actions;
    std::vector<TThreadDevState> states;
    std::vector<std::pair<TThreadDevAction, bool>> finished;
    std::atomic<int> ready{0};
    bool offMainThread = false;
    // Captured when the recorder is built on the test thread, which runs the event loop.
    std::thread::id main = std::this_thread::get_id();

    // checkMain is passed only when events are synchronous; otherwise offMainThread stays false,
    // whatever thread delivers them.
    void attach(TAdvThreadedModbusMasterDevice& dev, bool checkMain) {
        auto seen = [this, checkMain] {
            if (checkMain && std::this_thread::get_id() != main) offMainThread = true;
        };
        dev.SetOnActionChange([=, this](auto*, TThreadDevAction, TThreadDevAction& n) {
            seen();
            std::lock_guard g(lock);
            // Records the new action, the third argument.
            actions.push_back(n);
        });
        dev.SetOnStateChange([=, this](auto*, TThreadDevState, TThreadDevState n) {
            seen();
            std::lock_guard g(lock);
            states.push_back(n);
        });
        dev.SetOnActionFinished([=, this](auto*, TThreadDevAction a, bool ok) {
            seen();
            std::lock_guard g(lock);
            finished.emplace_back(a, ok);
        });
        dev.SetOnDeviceDescriptionReady([=, this](auto*) {
            seen();
            ++ready;
        });
    }
    size_t count() {
        std::lock_guard g(lock);
        return actions.size();
    }
    // Copies at most n elements under the lock; the min keeps the end iterator inside the vector
    // when fewer were recorded.
    template <class T> std::vector<T> first(const std::vector<T>& v, size_t n) {
        std::lock_guard g(lock);
        return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
    }
    std::vector<std::pair<TThreadDevAction, bool>> finishedCopy() {
        std::lock_guard g(lock);
        return finished;
    }
};

struct Rig {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    // Every device in a rig reads its description from this one store.
    Rig() { store.SetText(kDescription); }
    std::unique_ptr<TAdvThreadedModbusMasterDevice> device(uint8_t id, const std::string& table) {
        // Adds a simulated slave with this id that reports the given table id.
        bus.add(id, table);
        auto d = std::make_unique<TAdvThreadedModbusMasterDevice>(&bus, id, "dev");
        d->SetIniFile(&store);
        // A 25 ms monitor sleep keeps the steps short enough for the waits below.
        d->SetMonitorSleep(25);
        d->SetDispatcher(&loop);
        return d;
    }
    // Runs the event loop on the test thread until done holds or the limit passes, so dispatched
    // events are delivered while the test waits.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return loop.runUntil(done, limit);
    }
};

TEST(Polling, StageSequenceFollowsTheDescription) {
    struct Case {
        const char* what;
        std::string table, force;
        bool synchronous;
        std::vector<TThreadDevAction> actions; // the first ones reported
        bool identifies;
    };
    // NOINPUTS reports GetInputRegs once but never sends function 4 and leaves it out of the run
    // actions; the forced id still reports GetId without sending function 43; an unknown id falls
    // back to GetId, GetSupReg, GetRegDisc.
    const Case cases[] = {
        {"init and run stages, events on the main thread",
         "RECT",
         "",
         true,
         {tmdGetId, tmdGetSupReg, tmdGetInputRegs, tmdGetHoldingRegs, tmdGetInputRegs,
          tmdGetHoldingRegs, tmdGetInputRegs},
         true},
        {"init_actions / run_actions; no input registers leaves the run cycle",
         "NOINPUTS",
         "",
         false,
         {tmdGetId, tmdGetSupReg, tmdGetInputRegs, tmdGetHoldingRegs},
         true},
        {"forced table id: no identification traffic",
         "",
         "RECT",
         false,
         {tmdGetId, tmdGetSupReg, tmdGetInputRegs, tmdGetHoldingRegs, tmdGetInputRegs},
         false},
        {"unknown table id without a handler keeps the default stages",
         "NOSUCH",
         "",
         false,
         {tmdGetId, tmdGetSupReg, tmdGetRegDisc},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        auto dev = rig.device(1, c.table);
        dev->SetForceTableId(c.force);
        dev->SetSynchronousEvents(c.synchronous);
        Recorder rec;
        rec.attach(*dev, c.synchronous);
        dev->start();
        // Waits for enough reported actions and for more than 8 steps, so the run cycle has
        // repeated.
        EXPECT_TRUE(rig.until([&] { return rec.count() >= c.actions.size() && dev->Steps() > 8; }));
        dev->Stop(true);
        EXPECT_EQ(rec.first(rec.actions, c.actions.size()), c.actions);
        EXPECT_FALSE(rec.offMainThread);
        const auto fc = rig.bus.functions(1);
        // Function 43 is the identification request.
        EXPECT_EQ(std::count(fc.begin(), fc.end(), 43) > 0, c.identifies);
        if (c.table == "NOINPUTS") {
            EXPECT_EQ(std::count(fc.begin(), fc.end(), 4), 0);
            EXPECT_EQ(dev->RunActions(), ActionBit(tmdGetHoldingRegs));
        }
        if (c.table == "RECT" || c.force == "RECT") {
            EXPECT_EQ(rec.ready.load(), 1);
            EXPECT_EQ(rec.first(rec.states, 2),
                      (std::vector<TThreadDevState>{tdsDeviceInfo, tdsMonitoring}));
            // Input register 1 holding the slave's value shows that the run-stage reads reached
            // the register table.
            EXPECT_EQ(dev->InputRegisters()->FindByAddress(1)->RawWord(), 1001);
        }
    }
}

TEST(Polling, UnknownTableIdHandlerSuppliesTheSection) {
    Rig rig;
    auto dev = rig.device(1, "KR-OLD");
    dev->SetSynchronousEvents(true);
    std::string asked;
    // The handler gets the unknown id and may rewrite it; here "KR-OLD" becomes "RECT", whose
    // stages and registers are then loaded.
    dev->SetOnUnknownTableId([&](auto*, std::string& id) {
        asked = id;
        id = "RECT";
    });
    Recorder rec;
    rec.attach(*dev, true);
    dev->start();
    EXPECT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    dev->Stop(true);
    EXPECT_EQ(asked, "KR-OLD");
    EXPECT_EQ(dev->IdentificationExtended().ModbusRegisterTableId, "RECT");
    EXPECT_EQ(dev->RunActions(), ActionBit(tmdGetInputRegs) | ActionBit(tmdGetHoldingRegs));
}

TEST(Polling, SuppressedGroupsAreLeftOut) {
    Rig rig;
    auto dev = rig.device(1, "RECT");
    // hr_0011 belongs to the Limits group and is never created; hr_0010 in Settings stays.
    dev->SetSuppressedGroups({"Limits"});
    dev->start();
    EXPECT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    dev->Stop(true);
    EXPECT_NE(dev->HoldingRegisters()->FindByAddress(0x10), nullptr);
    EXPECT_EQ(dev->HoldingRegisters()->FindByAddress(0x11), nullptr);
}

// A section whose init stages leave out the identification still falls back
// to it: without it the device could never come back.
TEST(Polling, CablePullFallsBackToIdentificationOrRepeatsWithStateUpOnly) {
    // RECT with the default setting, RECT with StateUpOnly, and NOID, whose init stages leave out
    // GetId.
    const std::pair<const char*, bool> cases[] = {{"RECT", false}, {"RECT", true}, {"NOID", false}};
    for (auto [table, upOnly] : cases) {
        SCOPED_TRACE(std::string(table) + (upOnly ? " StateUpOnly" : " default"));
        Rig rig;
        auto dev = rig.device(1, table);
        dev->SetStateUpOnly(upOnly);
        // Without the back-off of an absent device (SendQueueTest has it).
        dev->SetIdentifyBackoff({0, 0, 0});
        Recorder rec;
        rec.attach(*dev, false);
        dev->start();
        ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
        rig.bus.silent = true;
        // Three failed actions show that the outage has been noticed.
        ASSERT_TRUE(rig.until([&] {
            auto f = rec.finishedCopy();
            return std::count_if(f.begin(), f.end(), [](auto& p) { return !p.second; }) >= 3;
        }));
        // The state is sampled during the outage, before the bus speaks again.
        const TThreadDevState during = dev->CurrentState();
        rig.bus.clearLog();
        // Collects 100 ms of the traffic sent while the slave is silent.
        std::this_thread::sleep_for(100ms);
        const auto tried = rig.bus.functions(1);
        rig.bus.silent = false;
        ASSERT_TRUE(rig.until([&] {
            auto f = rec.finishedCopy();
            return dev->CurrentState() == tdsMonitoring && !f.empty() && f.back().second;
        }));
        dev->Stop(true);
        if (upOnly) {
            // The failing read is repeated; no identification meanwhile.
            EXPECT_EQ(during, tdsMonitoring);
            EXPECT_EQ(std::count(tried.begin(), tried.end(), 43), 0);
            EXPECT_GT(tried.size(), 0u);
        } else {
            EXPECT_NE(during, tdsMonitoring);
            // Every step tries the identification again; the basic one timed out.
            EXPECT_TRUE(std::all_of(tried.begin(), tried.end(), [](uint8_t f) { return f == 43; }));
            EXPECT_GE(tried.size(), 2u);
            // After the basic identification timed out, the turnaround delay is expected at 600.
            EXPECT_EQ(dev->TurnaroundDelay(), 600);
        }
    }
}

// Sets both flags so that SetValue queues a write; returns null when the register does not exist,
// such as one in a suppressed group.
TModbusMasterHoldingRegister* queuedRegister(TAdvThreadedModbusMasterDevice& dev, uint16_t a) {
    auto* reg = dev.HoldingRegisters()->FindByAddress(a);
    if (!reg) return nullptr;
    reg->SetAutoUpdate(true);
    reg->SetQueued(true);
    return reg;
}

TEST(Polling, QueuedWritesGoFirstOnceAndSurviveFailures) {
    Rig rig;
    auto dev = rig.device(1, "RECT");
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));

    // Queued twice before the thread gets to it: written once, before any
    // read. A long monitor sleep leaves the time to queue both.
    dev->SetMonitorSleep(800);
    const uint64_t steps = dev->Steps();
    // Two more steps put the thread into its 800 ms sleep, leaving time to queue both values.
    ASSERT_TRUE(rig.until([&] { return dev->Steps() > steps + 1; }));
    std::this_thread::sleep_for(100ms);
    auto* reg = queuedRegister(*dev, 0x10);
    ASSERT_NE(reg, nullptr);
    rig.bus.clearLog();
    reg->SetValue(480);
    reg->SetValue(481);
    // Two SetValue calls on one register share one queue entry; the later value, 481, is the one
    // written.
    EXPECT_EQ(dev->QueuedWrites(), 1u);
    ASSERT_TRUE(rig.until([&] { return dev->QueuedWrites() == 0; }));
    dev->SetMonitorSleep(25);
    std::this_thread::sleep_for(150ms);
    auto fc = rig.bus.functions(1);
    ASSERT_FALSE(fc.empty());
    // Function 6, the single register write, is the first request after the log is cleared and is
    // sent only once.
    EXPECT_EQ(fc.front(), 6);
    EXPECT_EQ(std::count(fc.begin(), fc.end(), 6), 1);
    EXPECT_EQ(rig.bus.withSlave(1, [](sim::SimDevice& s) { return s.holding.at(0x10); }), 481);

    // A write the device does not take stays queued and goes out later; a
    // re-identification in between carries it over to the reloaded register.
    rig.bus.silent = true;
    queuedRegister(*dev, 0x11)->SetValue(77);
    // The state leaving monitoring shows that the silence has been detected; the write is still
    // waiting.
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() != tdsMonitoring; }));
    EXPECT_EQ(dev->QueuedWrites(), 1u);
    rig.bus.silent = false;
    ASSERT_TRUE(rig.until([&] {
        return rig.bus.withSlave(1, [](sim::SimDevice& s) { return s.holding.at(0x11); }) == 77;
    }));
    EXPECT_EQ(dev->QueuedWrites(), 0u);
    dev->Stop(true);
}

TEST(Polling, EventLogIsReadAtMostOncePerSixSeconds) {
    Rig rig;
    auto dev = rig.device(1, "LOG");
    std::atomic<int> logs{0};
    dev->SetOnErrorLogChanged([&](auto*, const TLoggedMessages&, uint32_t) { ++logs; });
    dev->start();
    ASSERT_TRUE(rig.until([&] { return logs.load() >= 1; }));
    const uint64_t steps = dev->Steps();
    ASSERT_TRUE(rig.until([&] { return dev->Steps() > steps + 10; }));
    dev->Stop(true);
    const auto fc = rig.bus.functions(1);
    // Function 66 is sent once in more than ten steps, as is the change event.
    EXPECT_EQ(std::count(fc.begin(), fc.end(), 66), 1);
    EXPECT_EQ(logs.load(), 1);
}

TEST(Polling, DevicesOnOneBusBalance) {
    // Two devices at different monitor sleeps: the faster one is slowed down
    // at a lower priority, the slower one sped up.
    {
        Rig rig;
        auto fast = rig.device(1, "RECT");
        auto slow = rig.device(2, "RECT");
        slow->SetMonitorSleep(200);
        fast->start();
        slow->start();
        ASSERT_TRUE(rig.until([&] { return slow->Steps() > 18; }, 20s));
        // Expected balance with monitor sleeps of 25 and 200 ms: 12 extra for the fast device at
        // lower priority, −100 for the slow one at higher priority.
        EXPECT_EQ(fast->ExtraSleep(), 12);
        EXPECT_EQ(fast->BalancePriority(), tpLower);
        EXPECT_EQ(slow->ExtraSleep(), -100);
        EXPECT_EQ(slow->BalancePriority(), tpHigher);
    }
    // Ten devices at one monitor sleep: every one is polled.
    Rig rig;
    std::vector<std::unique_ptr<TAdvThreadedModbusMasterDevice>> devs;
    for (uint8_t id = 1; id <= 10; ++id) devs.push_back(rig.device(id, "RECT"));
    for (auto& d : devs) d->start();
    ASSERT_TRUE(rig.until(
        [&] {
            return std::all_of(devs.begin(), devs.end(), [](auto& d) { return d->Steps() > 30; });
        },
        30s));
    uint64_t total = 0, least = UINT64_MAX;
    for (auto& d : devs) {
        total += d->Steps();
        least = std::min(least, d->Steps());
    }
    // Every device must have at least half the average step count; with 10 devices and 400 steps
    // in all, least must be at least 20.
    EXPECT_GE(least * 2 * devs.size(), total);
    for (auto& d : devs) EXPECT_GT(d->Speed(), 0.0f);
}

TEST(Polling, StopWaitsForTheTransactionAndThenNothingMoreIsSent) {
    Rig rig;
    auto dev = rig.device(1, "RECT");
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    // A 400 ms delay on each transaction means the stop below lands during one.
    rig.bus.delayMs = 400; // every transaction now waits as for a time-out
    rig.bus.clearLog();
    // Waits until a request is in flight after the log was cleared.
    ASSERT_TRUE(rig.until([&] { return !rig.bus.functions(1).empty(); }));
    const auto start = std::chrono::steady_clock::now();
    dev->Stop(true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(dev->Running());
    const size_t sent = rig.bus.functions(1).size();
    std::this_thread::sleep_for(100ms);
    // Nothing more is sent once Stop(true) has returned.
    EXPECT_EQ(rig.bus.functions(1).size(), sent);

    // A silent device with many tries: the attempt in flight ends the
    // request, no further attempts follow the stop.
    dev->SetTries(5);
    rig.bus.silent = true;
    dev->start();
    ASSERT_TRUE(rig.until([&] { return rig.bus.functions(1).size() > sent; }));
    dev->Stop(true);
    // At most two requests follow the one seen before the stop, although five tries are set.
    EXPECT_LE(rig.bus.functions(1).size(), sent + 2);
    rig.bus.silent = false;

    // A stop during a long monitor sleep is not held up by it; start again works.
    rig.bus.delayMs = 0;
    // A 60 s monitor sleep means the thread is asleep when Stop(false) comes.
    dev->SetMonitorSleep(60000);
    dev->start();
    std::this_thread::sleep_for(50ms);
    const auto again = std::chrono::steady_clock::now();
    dev->Stop(false);
    dev->start(); // waits for the old thread, then runs a new one
    dev->Stop(true);
    // Both stops and the restart in between must finish well before the 60 s sleep would.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}

} // namespace
} // namespace kalvo
