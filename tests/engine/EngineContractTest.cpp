// What a window may ask of a polling device from the main thread: stopping,
// restarting and releasing it from its own handlers; settings that reach the
// device with the value the user gave; results, changes and register sets
// that come back posted; handlers that stay away once cleared.
#include "engine/SimBus.h"
#include "engine/ThreadedModbusMasterDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kContractDescription = "[RECT]\n"
                                   "init_stages=GetId;GetSupReg\n"
                                   "run_stages=GetInputRegs;GetHoldingRegs;GetCoils\n"
                                   "ir_0000=;3;\"Output voltage?u=V\";u_out\n"
                                   "ir_0001=;3;\"Output current?u=A\";i_out\n"
                                   "hr_0010=;3;\"Set voltage?u=V\";u_set\n"
                                   "hr_0020=;4;\"Energy limit\";e_limit\n"
                                   "co_0000=;6;\"Output enabled\";output_on\n"
                                   "co_0001=F;6;\"Reset statistics\";reset_stats\n"
                                   "[EMPTY]\n"
                                   "init_stages=GetId;GetSupReg\n"
                                   "run_stages=GetInputRegs\n"
                                   "hr_0010=;3;\"Set voltage\";u_set\n";

struct ContractRig {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    ContractRig() { store.SetText(kContractDescription); }
    std::unique_ptr<TAdvThreadedModbusMasterDevice> device(uint8_t id,
                                                           const std::string& table = "RECT") {
        bus.add(id, table);
        auto d = std::make_unique<TAdvThreadedModbusMasterDevice>(&bus, id, "dev");
        d->SetIniFile(&store);
        d->SetMonitorSleep(25);
        d->SetDispatcher(&loop);
        return d;
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return loop.runUntil(done, limit);
    }
    uint16_t holding(uint8_t id, uint16_t a) {
        return bus.withSlave(id, [a](sim::SimDevice& s) { return s.holding.at(a); });
    }
    bool coil(uint8_t id, uint16_t a) {
        return bus.withSlave(id, [a](sim::SimDevice& s) { return s.coils.at(a) != 0; });
    }
};

template <class R = TModbusMasterRegister>
R* Writable(TAdvThreadedModbusMasterDevice& dev, int kind, uint16_t a, bool queued) {
    auto* reg = dynamic_cast<R*>(dev.GetRegistersByType(kind)->FindByAddress(a));
    if (reg) {
        reg->SetAutoUpdate(true);
        reg->SetQueued(queued);
    }
    return reg;
}

// ---- stopping from the device's own handlers

enum class Exit { StopWaiting, StopAndStart, Release };

struct OwnHandlerCase {
    const char* name;
    bool synchronous;
    Exit exit;
};

class OwnHandler : public testing::TestWithParam<OwnHandlerCase> {};

TEST_P(OwnHandler, StopRestartAndReleaseNeitherHangNorAbort) {
    const OwnHandlerCase c = GetParam();
    ContractRig rig;
    auto owned = rig.device(1);
    TAdvThreadedModbusMasterDevice* dev = owned.get();
    dev->SetSynchronousEvents(c.synchronous);
    std::atomic<bool> done{false};
    std::atomic<int> monitoringSeen{0};
    dev->SetOnStateChange([&](TThreadedDevice* sender, TThreadDevState, TThreadDevState n) {
        if (n != tdsMonitoring || monitoringSeen++ > 0) return;
        switch (c.exit) {
        case Exit::StopWaiting:
            sender->Stop(true);
            break;
        case Exit::StopAndStart:
            sender->Stop(false);
            sender->start();
            break;
        case Exit::Release:
            TAdvThreadedModbusMasterDevice::Release(std::move(owned));
            break;
        }
        done = true;
    });
    dev->start();
    ASSERT_TRUE(rig.until([&] { return done.load(); }));
    switch (c.exit) {
    case Exit::StopWaiting:
        ASSERT_TRUE(rig.until([&] { return !dev->Running(); }));
        break;
    case Exit::StopAndStart: {
        // It goes on: more steps, and monitoring reached again.
        const uint64_t steps = dev->Steps();
        EXPECT_TRUE(rig.until([&] { return dev->Steps() > steps + 5; }));
        EXPECT_TRUE(dev->Running());
        dev->Stop(true);
        break;
    }
    case Exit::Release:
        // Deleted on the main thread once the thread is gone (ASan sees any
        // use after that).
        EXPECT_TRUE(
            rig.until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
        EXPECT_EQ(owned, nullptr);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, OwnHandler,
                         testing::Values(OwnHandlerCase{"SyncStop", true, Exit::StopWaiting},
                                         OwnHandlerCase{"SyncRestart", true, Exit::StopAndStart},
                                         OwnHandlerCase{"SyncRelease", true, Exit::Release},
                                         OwnHandlerCase{"AsyncStop", false, Exit::StopWaiting},
                                         OwnHandlerCase{"AsyncRestart", false, Exit::StopAndStart},
                                         OwnHandlerCase{"AsyncRelease", false, Exit::Release}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineContract, RequestStopPostsStoppedAndReleaseOfAStoppedDeviceDeletesIt) {
    ContractRig rig;
    auto dev = rig.device(1);
    std::atomic<int> stopped{0};
    dev->SetOnStopped([&](TThreadedDevice*) {
        EXPECT_TRUE(rig.loop.IsMainThread());
        ++stopped;
    });
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    dev->RequestStop();
    ASSERT_TRUE(rig.until([&] { return stopped.load() == 1; }));
    EXPECT_FALSE(dev->Running());
    TAdvThreadedModbusMasterDevice::Release(std::move(dev));
    EXPECT_TRUE(rig.until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
}

TEST(EngineContract, AStartServedWhileStopWaitsRunsAfterTheStop) {
    ContractRig rig;
    auto dev = rig.device(1);
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    // Stop(true) serves the main thread while it waits; a start asked there
    // must neither keep the old thread alive (the wait would never end) nor
    // get lost.
    rig.loop.post([&] { dev->start(); });
    dev->Stop(true);
    rig.loop.processPending();
    EXPECT_TRUE(dev->Running());
    const uint64_t steps = dev->Steps();
    EXPECT_TRUE(rig.until([&] { return dev->Steps() > steps + 3; }));
    dev->Stop(true);
}

// ---- settings that reach the device

struct WriteRecorder {
    std::vector<TWriteResult> results;
    void attach(TAdvThreadedModbusMasterDevice& dev, IDispatcher& main) {
        dev.SetOnWriteFinished([this, &main](TThreadedDevice*, const TWriteResult& r) {
            EXPECT_TRUE(main.IsMainThread());
            results.push_back(r);
        });
    }
};

// A device of the rig, its outcomes recorded, polling in Monitoring.
std::unique_ptr<TAdvThreadedModbusMasterDevice> Monitoring(ContractRig& rig, WriteRecorder& rec) {
    auto dev = rig.device(1);
    rec.attach(*dev, rig.loop);
    dev->start();
    if (!rig.until([&] { return dev->CurrentState() == tdsMonitoring; })) return nullptr;
    return dev;
}

TEST(EngineContract, AnEditDuringAReadInFlightIsWrittenWithItsOwnValue) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    rig.bus.holdingReadMs = 40; // every read of the setting is in flight for a while
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, true);
    ASSERT_NE(reg, nullptr);
    rig.bus.clearLog();
    for (uint16_t v = 1; v <= 20; ++v) {
        reg->SetValue(static_cast<uint16_t>(500 + v));
        // The register shows the user's value until it is written.
        EXPECT_EQ(reg->Value(), 500 + v);
        rig.until([] { return false; }, 30ms);
    }
    ASSERT_TRUE(rig.until([&] { return dev->QueuedWrites() == 0 && !reg->WritePending(); }));
    EXPECT_EQ(rig.holding(1, 0x10), 520);
    EXPECT_EQ(reg->Value(), 520);
    // Every write carried a value the user gave, none the old one read back.
    for (const WireWrite& w : rig.bus.writes(1)) {
        ASSERT_EQ(w.function, 6);
        EXPECT_GT(w.words.at(0), 500);
    }
    ASSERT_FALSE(rec.results.empty());
    EXPECT_EQ(rec.results.back().result, meOk);
    dev->Stop(true);
}

TEST(EngineContract, BusyIsRetriedARefusalIsReportedAndTheDeviceValueComesBack) {
    ContractRig rig;
    auto dev = rig.device(1);
    WriteRecorder rec;
    rec.attach(*dev, rig.loop);
    rig.bus.withSlave(1, [](sim::SimDevice& s) { return s.holding.at(0x10) = 480; });
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, true);
    ASSERT_TRUE(rig.until([&] { return reg->Value() == 480; }));

    // Busy once: the next step writes the same value again, and it lands.
    rig.bus.refusal = 6;
    rig.bus.refuseWrites = 1;
    reg->SetValue(490);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 1; }));
    EXPECT_EQ(rec.results[0].result, meOk);
    EXPECT_EQ(rec.results[0].attempts, 2);
    EXPECT_EQ(rig.holding(1, 0x10), 490);
    EXPECT_EQ(rig.bus.writes(1).back().words, std::vector<uint16_t>{490});

    // Refused for good (exception 4): reported with its text, not retried,
    // and the register shows what the device holds again.
    rig.bus.refusal = 4;
    rig.bus.refuseWrites = -1;
    const size_t sent = rig.bus.writes(1).size();
    reg->SetValue(495);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 2; }));
    EXPECT_EQ(rec.results[1].result, 4);
    EXPECT_EQ(rec.results[1].name, "u_set");
    EXPECT_FALSE(rec.results[1].text.empty());
    EXPECT_EQ(rig.bus.writes(1).size(), sent + 1);
    EXPECT_TRUE(rig.until([&] { return reg->Value() == 490; }));
    rig.bus.refuseWrites = 0;
    dev->Stop(true);
}

TEST(EngineContract, QueuedPairsCoilsAndPulsesGoOutWhole) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    rig.bus.clearLog();

    // 65535 -> 65536 as one function 16 of both words, high word first.
    auto* pair = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x20, true);
    ASSERT_NE(pair, nullptr);
    pair->SetValueAsFloat(65536);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 1; }));
    EXPECT_EQ(rig.bus.writes(1), (std::vector<WireWrite>{{16, 0x20, {1, 0}}}));

    // A coil with the F flag: written on, then shown off again.
    rig.bus.clearLog();
    auto* reset = Writable<TModbusMasterCoil>(*dev, 1, 1, true);
    reset->SetValue(true);
    EXPECT_FALSE(reset->Value());
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 2; }));
    EXPECT_EQ(rig.bus.writes(1), (std::vector<WireWrite>{{5, 1, {0xFF00}}}));

    // A pulse on a queued coil: on, then off, both on the wire.
    rig.bus.clearLog();
    auto* out = Writable<TModbusMasterCoil>(*dev, 1, 0, true);
    out->HiPulse(50);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 3; }));
    EXPECT_EQ(rig.bus.writes(1), (std::vector<WireWrite>{{5, 0, {0xFF00}}, {5, 0, {0}}}));
    EXPECT_FALSE(rig.coil(1, 0));
    dev->Stop(true);
}

TEST(EngineContract, AtOnceEditsFromTheMainThreadWakeTheThreadAndNeverTouchTheBus) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    // A long sleep: only the wake makes the write go out soon.
    dev->SetMonitorSleep(60000);
    rig.until([] { return false; }, 100ms);
    rig.bus.delayMs = 1000; // every transaction is slow
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, false);
    const auto start = std::chrono::steady_clock::now();
    reg->SetValue(333);
    // The main thread did not wait for the 1 s transaction.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 1; }, 5s));
    EXPECT_EQ(rig.holding(1, 0x10), 333);
    rig.bus.delayMs = 0;
    dev->Stop(true);
}

TEST(EngineContract, RequestWriteConvertsOnThePollingThreadAndReportsBadValues) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, false);
    dev->RequestWrite(3, 0x10, "123", TWriteTiming::AtOnce);
    dev->RequestWrite(3, 0x77, "1", TWriteTiming::AtOnce);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 2; }));
    EXPECT_EQ(rig.holding(1, 0x10), 123);
    EXPECT_EQ(rec.results[0].result, meOk);
    EXPECT_NE(rec.results[1].result, meOk);
    EXPECT_EQ(rec.results[1].text, "no such register");
    dev->RequestWrite(3, 0x10, "70000", TWriteTiming::AtOnce);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 3; }));
    // Refused by the register with its range; nothing written, nothing lost.
    EXPECT_NE(rec.results[2].result, meOk);
    EXPECT_NE(rec.results[2].text.find("65535"), std::string::npos) << rec.results[2].text;
    EXPECT_EQ(reg->Value(), 123);
    EXPECT_TRUE(reg->AutoUpdate());
    dev->Stop(true);
}

TEST(EngineContract, WritesOfADeviceWithoutARunningThreadGoThroughAWorker) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    dev->Stop(true);
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, false);
    reg->SetValue(222);
    ASSERT_TRUE(rig.until([&] { return rec.results.size() == 1; }));
    EXPECT_EQ(rig.holding(1, 0x10), 222);
}

// ---- lock order

TEST(EngineContract, EditsUnderTheDeviceLockAndChangeHandlersCallingTheMainThreadDoNotDeadlock) {
    ContractRig rig;
    WriteRecorder rec;
    auto dev = Monitoring(rig, rec);
    ASSERT_NE(dev, nullptr);
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, true);
    // A change handler on the polling thread that waits for the main thread.
    auto* input = dev->InputRegisters()->FindByAddress(0);
    std::atomic<int> calls{0};
    input->OnRemoteChangedList().Add(
        TNotifyEvent::Of(input, 1, [&](TObject*) { rig.loop.invoke([&] { ++calls; }); }));
    // Edits leave steps in between for reads (a step that writes reads nothing).
    for (uint16_t v = 0; v < 20; ++v) {
        rig.bus.withSlave(1, [v](sim::SimDevice& s) { return s.inputRegisters.at(0) = v; });
        {
            // Queuing while holding the device lock: the queue never waits on it.
            std::lock_guard g(dev->DeviceLock());
            reg->SetValue(static_cast<uint16_t>(600 + v));
        }
        rig.until([] { return false; }, 60ms);
    }
    ASSERT_TRUE(rig.until([&] { return rig.holding(1, 0x10) == 619; }));
    EXPECT_GT(calls.load(), 0);
    dev->Stop(true);
}

// ---- what comes back to the main thread

TEST(EngineContract, ChangesArrivePostedOncePerStepAndSetsStayValidWhileHeld) {
    ContractRig rig;
    auto dev = rig.device(1);
    std::vector<std::vector<TRegisterChange>> deliveries;
    std::vector<TRegisterSetHandle> sets;
    dev->SetOnRegistersChanged([&](TThreadedDevice*, const std::vector<TRegisterChange>& c) {
        EXPECT_TRUE(rig.loop.IsMainThread());
        deliveries.push_back(c);
    });
    dev->SetOnRegisterSetReady([&](TThreadedDevice*, const TRegisterSetHandle& set) {
        EXPECT_TRUE(rig.loop.IsMainThread());
        sets.push_back(set);
    });
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    ASSERT_TRUE(rig.until([&] { return !sets.empty(); }));
    TModbusMasterRegister* voltage = sets[0]->Find(2, 0);
    ASSERT_NE(voltage, nullptr);

    // Both input registers change in one read: one delivery with both.
    deliveries.clear();
    rig.bus.withSlave(1, [](sim::SimDevice& s) {
        s.inputRegisters.at(0) = 4811;
        return s.inputRegisters.at(1) = 120;
    });
    ASSERT_TRUE(rig.until([&] {
        for (const auto& d : deliveries)
            if (d.size() >= 2) return true;
        return false;
    }));
    for (const auto& d : deliveries) {
        const bool both = d.size() >= 2 && d[0].kind == 2 && d[0].address == 0 && d[1].kind == 2 &&
                          d[1].address == 1;
        if (!both) continue;
        EXPECT_EQ(d[0].text, "4811");
        EXPECT_EQ(d[0].name, "u_out");
    }

    // The device goes away and comes back: a new set is announced, and the
    // old one, still held, stays readable (ASan checks every access).
    rig.bus.silent = true;
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() != tdsMonitoring; }));
    rig.bus.silent = false;
    ASSERT_TRUE(rig.until([&] { return sets.size() >= 2; }));
    EXPECT_NE(sets.back().get(), sets[0].get());
    EXPECT_EQ(dev->RegisterSet(), sets.back());
    EXPECT_EQ(voltage->Name(), "u_out");
    EXPECT_FALSE(voltage->AsString().empty());
    dev->Stop(true);
    // The old set outlives the device too; its registers reach no device.
    TRegisterSetHandle old = sets[0];
    sets.clear();
    dev.reset();
    EXPECT_EQ(old->Find(2, 0)->Name(), "u_out");
    EXPECT_EQ(old->Table(2)->Owner(), nullptr);
}

TEST(EngineContract, AClearedHandlerIsNeverCalledAgain) {
    for (bool synchronous : {false, true}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "on the polling thread");
        ContractRig rig;
        auto dev = rig.device(1);
        dev->SetSynchronousEvents(synchronous);
        std::atomic<int> calls{0};
        std::atomic<bool> cleared{false};
        std::atomic<bool> lateCall{false};
        dev->SetOnActionChange([&](auto*, TThreadDevAction, TThreadDevAction&) {
            if (cleared) lateCall = true;
            std::this_thread::sleep_for(2ms); // widen the window
            ++calls;
        });
        dev->start();
        ASSERT_TRUE(rig.until([&] { return calls.load() > 3; }));
        dev->SetOnActionChange(nullptr);
        cleared = true;
        const uint64_t steps = dev->Steps();
        ASSERT_TRUE(rig.until([&] { return dev->Steps() > steps + 5; }));
        dev->Stop(true);
        EXPECT_FALSE(lateCall.load());
    }
}

TEST(EngineContract, ASetWithNothingToReadKeepsMonitoringAndStillWrites) {
    ContractRig rig;
    auto dev = rig.device(1, "EMPTY");
    std::vector<TThreadDevState> states;
    dev->SetOnStateChange([&](auto*, TThreadDevState, TThreadDevState n) { states.push_back(n); });
    dev->SetSynchronousEvents(true);
    dev->start();
    ASSERT_TRUE(rig.until([&] { return dev->CurrentState() == tdsMonitoring; }));
    const uint64_t steps = dev->Steps();
    ASSERT_TRUE(rig.until([&] { return dev->Steps() > steps + 10; }));
    EXPECT_EQ(dev->CurrentState(), tdsMonitoring);
    EXPECT_EQ(std::count(states.begin(), states.end(), tdsInit), 0);
    auto* reg = Writable<TModbusMasterHoldingRegister>(*dev, 3, 0x10, true);
    reg->SetValue(42);
    ASSERT_TRUE(rig.until([&] { return rig.holding(1, 0x10) == 42; }));
    dev->Stop(true);
}

} // namespace
} // namespace kalvo
