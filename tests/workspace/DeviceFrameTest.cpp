// The frame's controller on an in-process bus whose device answers slowly:
// every action the user can start returns at once, and its end arrives
// later; closing during a download or while a fast stop ends frees nothing
// that is still in use; fast stop holds the relay off without ever letting
// the shown coil be switched, also when pressed again while it ends.
#include "workspace/DeviceFrame.h"
#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[FRAME]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetHoldingRegs;GetCoils\n"
                           "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";400;600;1;10\n"
                           "co_0002=;6;\"Relay?g=Power\";coRelay\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
                           "[NORELAY]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetHoldingRegs\n"
                           "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";400;600;1;10\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n";

struct FakeFrameView : IDeviceFrameView {
    std::map<int, std::string> panels;
    int repaints = 0, deselects = 0, detaches = 0;
    void SetPanelText(int index, const std::string& text) override { panels[index] = text; }
    void RepaintSettings() override { ++repaints; }
    void DeselectSettings(const TModbusMasterRegister*) override { ++deselects; }
    void DetachDevice() override { ++detaches; }
    void OpenUrl(const std::string&) override {}
};

struct DeviceFrameRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    FakeFrameView view;
    test::TScriptedUserInterface ui;
    std::unique_ptr<TDeviceFrame> frame;
    std::array<IEnableTarget*, faCount> noTargets{};

    void SetUp() override {
        store.SetText(kDescription);
        bus.add(0x1A, "FRAME");
        bus.add(0x1B, "NORELAY");
        relay(1);
    }
    void TearDown() override {
        if (frame && !frame->Closing()) {
            bool closed = false;
            frame->Close([&] { closed = true; });
            EXPECT_TRUE(until([&] { return closed; }));
        }
        frame.reset();
        EXPECT_TRUE(until([] {
            return TAdvThreadedModbusMasterDevice::PendingReleases() == 0 &&
                   TDeviceFrame::ClosingFrames() == 0;
        }));
    }
    void open(uint8_t id = 0x1A) {
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, id, &store, &loop}, view,
                                               ui, noTargets, nullptr);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faDownload); }));
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
    uint16_t relay(std::optional<uint8_t> set = {}) {
        return bus.withSlave(0x1A, [set](sim::SimDevice& s) {
            if (set) s.coils.at(2) = *set;
            return s.coils.at(2);
        });
    }
    TModbusMasterCoil* shownRelay() { return FindRelayCoil(frame->Device()->ShownSet().get()); }
    // The call returns while the device needs a second for each answer: it
    // did not wait for the bus.
    template <class F> void returnsAtOnce(const char* what, F&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << what;
    }
};

TEST_F(DeviceFrameRig, NoActionWaitsForASlowDevice) {
    open();
    const std::string file = testing::TempDir() + "/frame.set";
    ASSERT_TRUE(frame->SaveSettings(file));
    // A stored setting changed: Store is offered, and it returns at once too.
    frame->Device()->RequestWrite(rtHoldingRegisters, 0x10, "50.0", TWriteTiming::AtOnce);
    ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faStore); }));
    bus.delayMs = 1000;
    returnsAtOnce("store", [&] { frame->Execute(faStore); });
    EXPECT_TRUE(frame->Storing());
    EXPECT_FALSE(frame->Enable().Enabled(faDownload));
    bus.delayMs = 0;
    ASSERT_TRUE(until([&] { return !frame->Storing(); }));
    EXPECT_EQ(frame->Message(), "Settings stored");
    bus.delayMs = 1000;
    returnsAtOnce("download", [&] { frame->Execute(faDownload); });
    EXPECT_TRUE(frame->Downloading());
    // What would overlap the download waits for its end.
    EXPECT_FALSE(frame->Enable().Enabled(faStore));
    EXPECT_FALSE(frame->Enable().Enabled(faLoadSettings));
    EXPECT_TRUE(frame->Busy());
    returnsAtOnce("fast stop on", [&] { frame->SetFastStop(true); });
    returnsAtOnce("fast stop off", [&] { frame->SetFastStop(false); });
    bus.delayMs = 0;
    ASSERT_TRUE(until([&] { return !frame->Busy() && frame->Enable().Enabled(faLoadSettings); }));
    bus.delayMs = 1000;
    returnsAtOnce("settings load", [&] { frame->LoadSettings(file); });
    bool closed = false;
    returnsAtOnce("close", [&] { frame->Close([&] { closed = true; }); });
    bus.delayMs = 0;
    EXPECT_TRUE(until([&] { return closed; }));
}

// Download, then the frame is closed while the stop ends (a removal or a
// disconnect): the device goes once its thread has finished, never under it.
TEST_F(DeviceFrameRig, TheFrameSaysWhyADeviceFails) {
    open();
    ASSERT_TRUE(until([&] { return view.panels[fpTableId] == "{TICK} Table: FRAME"; }));
    EXPECT_EQ(frame->LastFailure(), "");
    // As the window runs it: states are told only on their way up, so the
    // failing requests themselves must tell.
    frame->SetStateUpOnly(true);
    struct Case {
        uint8_t refuse;
        bool silent;
        std::string message, failure;
    } cases[] = {
        {4, false, "{EXCLAMATION} The device refuses: exception 4 slave device failure",
         "exception 4 slave device failure"},
        {0, true, "{EXCLAMATION} No valid answer: time-out", "time-out"},
    };
    for (const Case& c : cases) {
        bus.refuseAll = c.refuse;
        bus.silent = c.silent;
        EXPECT_TRUE(until([&] { return frame->Message() == c.message; })) << frame->Message();
        EXPECT_EQ(frame->LastFailure(), c.failure);
        // No tick for a table of a device that does not answer.
        EXPECT_EQ(view.panels[fpTableId], "Table: FRAME");
        bus.refuseAll = 0;
        bus.silent = false;
        EXPECT_TRUE(until([&] { return view.panels[fpTableId] == "{TICK} Table: FRAME"; }));
        EXPECT_EQ(frame->Message(), "");
        EXPECT_EQ(frame->LastFailure(), "");
    }
}

TEST_F(DeviceFrameRig, AnEntryBeyondTheLimitsIsToldAsLimited) {
    open();
    auto* dev = frame->Device();
    int volt = -1;
    for (int row = 0; volt < 0 && dev->RowName(TInspectorSide::Settings, row); ++row)
        if (dev->RowName(TInspectorSide::Settings, row) == "Set voltage (V)") volt = row;
    ASSERT_GE(volt, 0);
    struct Case {
        const char* typed;
        std::string message; // empty: taken as typed, nothing said
    } cases[] = {
        {"99", "{WARNING} Set voltage: limited to 60.0 V"},
        {"12.5", "{WARNING} Set voltage: limited to 40.0 V"},
        {"45.04", ""}, // rounded to the digit shown
        {"47.5", ""},
    };
    for (const Case& c : cases) {
        frame->ShowMessage("");
        dev->SetValue(TInspectorSide::Settings, volt, c.typed);
        EXPECT_EQ(frame->Message(), c.message) << c.typed;
    }
}

TEST_F(DeviceFrameRig, ATableWithoutDescriptionIsExplained) {
    bus.add(0x1C, "NODESC");
    frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, 0x1C, &store, &loop}, view,
                                           ui, noTargets, nullptr);
    frame->SetWake(TDeviceFrame::Wake_Selected, true);
    frame->Start();
    ASSERT_TRUE(until([&] { return view.panels.count(fpDescription) > 0; }));
    EXPECT_EQ(view.panels[fpTableId], "{WARNING} Table: NODESC");
    EXPECT_NE(view.panels[fpDescription].find("No description of table NODESC"), std::string::npos);
    EXPECT_NE(view.panels[fpDescription].find("import"), std::string::npos);
    EXPECT_EQ(frame->LastFailure(), "no description for table NODESC");
}

TEST_F(DeviceFrameRig, ClosingDuringADownloadReleasesTheDeviceOnce) {
    open();
    bus.delayMs = 300;
    frame->Execute(faDownload);
    bool closed = false;
    frame->Close([&] { closed = true; });
    EXPECT_EQ(view.detaches, 1);
    EXPECT_FALSE(frame->Device());
    ASSERT_TRUE(until([&] { return closed; }));
    frame.reset();
}

TEST_F(DeviceFrameRig, DownloadIdentifiesTheDeviceAgain) {
    open();
    // The version panel names what it shows, also when the text is not "hw fw".
    EXPECT_EQ(view.panels[fpVersion].rfind("Version: ", 0), 0u) << view.panels[fpVersion];
    bus.clearLog();
    frame->Execute(faDownload);
    ASSERT_TRUE(until([&] { return !frame->Downloading(); }));
    ASSERT_TRUE(until([&] {
        const auto f = bus.functions(0x1A);
        return std::find(f.begin(), f.end(), 43) != f.end();
    }));
    EXPECT_TRUE(until([&] { return frame->Enable().Enabled(faDownload); }));
}

TEST_F(DeviceFrameRig, FastStopHoldsTheRelayAndTheShownCoilStaysReadOnly) {
    open();
    ASSERT_TRUE(until([&] { return shownRelay() != nullptr; }));
    frame->SetFastStop(true);
    TModbusMasterCoil* coil = shownRelay();
    ASSERT_TRUE(coil);
    EXPECT_FALSE(frame->FastStopWithoutRelay());
    // Every write of the stop goes out while the shown coil stays read-only:
    // there is no moment in which a click could queue an ON.
    for (int i = 0; i < 3; ++i) {
        relay(1);
        ASSERT_TRUE(until(
            [&] {
                EXPECT_TRUE(coil->ReadOnly());
                return relay() == 0;
            },
            3s))
            << i;
    }
    // Off and on again while the first thread may still be ending: the new
    // stop holds, and the old one's end does not undo it.
    frame->SetFastStop(false);
    frame->SetFastStop(true);
    frame->SetFastStop(false);
    frame->SetFastStop(true);
    ASSERT_TRUE(until([&] { return !frame->Busy(); }));
    EXPECT_TRUE(frame->FastStop());
    EXPECT_TRUE(shownRelay()->ReadOnly());
    relay(1);
    EXPECT_TRUE(until([&] { return relay() == 0; }, 3s));
    frame->SetFastStop(false);
    EXPECT_FALSE(shownRelay()->ReadOnly());
    ASSERT_TRUE(until([&] { return !frame->Busy(); }));
    relay(1);
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(relay(), 1) << "the relay is written after the stop ended";
}

// An ON the user queued just before the stop was pressed must not reach
// the relay after the stop's first OFF.
TEST_F(DeviceFrameRig, FastStopDropsAQueuedOnOfTheRelay) {
    open();
    ASSERT_TRUE(until([&] { return shownRelay() != nullptr; }));
    relay(0);
    ASSERT_TRUE(until([&] { return shownRelay()->IsSet() && !shownRelay()->Value(); }));
    // Held back: the polling thread is busy with a slow step.
    bus.delayMs = 200;
    frame->Device()->RequestWrite(rtCoils, 2, "1", TWriteTiming::Queued);
    frame->SetFastStop(true);
    bus.delayMs = 0;
    loop.runUntil([] { return false; }, 800ms);
    for (const WireWrite& w : bus.writes(0x1A))
        EXPECT_FALSE(w.function == 5 && w.address == 2 && w.words == std::vector<uint16_t>{0xFF00})
            << "an ON reached the relay";
    EXPECT_EQ(relay(), 0);
}

TEST_F(DeviceFrameRig, FastStopOnADeviceWithoutRelayIsTold) {
    open(0x1B);
    ASSERT_TRUE(until([&] { return frame->Device()->ShownSet() != nullptr; }));
    int changes = 0;
    frame->SetOnFastStopChanged([&] { ++changes; });
    frame->SetFastStop(true);
    EXPECT_TRUE(frame->FastStopWithoutRelay());
    EXPECT_NE(view.panels[fpMessage].find("no relay coil \"coRelay\""), std::string::npos)
        << view.panels[fpMessage];
    frame->SetFastStop(false);
    EXPECT_FALSE(frame->FastStopWithoutRelay());
    EXPECT_EQ(view.panels[fpMessage], "");
    EXPECT_EQ(changes, 2);
}

// Closed while a fast stop's write is on the bus: the device is released
// only after that write, and the connection sees the frame as closing until then.
TEST_F(DeviceFrameRig, ClosingWhileAFastStopWritesWaitsForItsEnd) {
    open();
    ASSERT_TRUE(until([&] { return shownRelay() != nullptr; }));
    frame->SetFastStop(true);
    bus.delayMs = 300;
    loop.runUntil([] { return false; }, 100ms);
    bool closed = false;
    frame->Close([&] { closed = true; });
    EXPECT_EQ(TDeviceFrame::ClosingFrames(), 1);
    ASSERT_TRUE(until([&] { return closed; }));
    EXPECT_EQ(TDeviceFrame::ClosingFrames(), 0);
    bus.delayMs = 0;
}

} // namespace
} // namespace kalvo
