// Copy Changes to other Devices through the device list: frames of devices
// polling one simulated bus, each the list's live form of its entry. A change
// made on one device reaches the others of its type by their own polling
// threads, never a device of another type, and never comes back; a device
// that cannot take it is told to the frame it came from without keeping the
// others from it.
#include "ScriptedUserInterface.h"
#include "engine/SimBus.h"
#include "shell/DeviceList.h"
#include "workspace/DeviceFrame.h"
#include "workspace/NullFrameView.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Two types with a setting of the same name. The set voltage shows one
// decimal of a value kept in hundredths.
const char* kDescription =
    "[RECT]\n"
    "init_stages=GetId;GetSupReg\n"
    "run_stages=GetInputRegs;GetHoldingRegs\n"
    "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";4000;6000;1;100\n"
    "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
    "[CHARGER]\n"
    "init_stages=GetId;GetSupReg\n"
    "run_stages=GetInputRegs;GetHoldingRegs\n"
    "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";4000;6000;1;100\n"
    "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n";

constexpr uint8_t kFirst = 1, kTwin = 2, kOther = 3, kThird = 4;

struct MessageView : test::TNullFrameView {
    std::string message;
    void SetPanelText(int index, const std::string& text) override {
        if (index == fpMessage) message = text;
    }
};

// A frame as the window makes it for a list entry, without widgets.
struct ListFrame : IDeviceListFrame {
    MessageView view;
    std::unique_ptr<TDeviceFrame> ctl;
    std::vector<TCloneChange> received;
    std::vector<std::string> told;

    void SetShown(bool) override {}
    void SetSelectedWake(bool on) override { ctl->SetWake(TDeviceFrame::Wake_Selected, on); }
    void SetSingleWake(bool on) override { ctl->SetIsSingleDevice(on); }
    void SetFastStop(bool on) override { ctl->SetFastStop(on); }
    uint32_t SerialNumber() const override { return ctl->SerialNumber(); }
    TAdvModbusMasterDevice* Device() const override { return ctl->Device(); }
    void ApplyClone(const TCloneChange& change) override {
        received.push_back(change);
        ctl->ApplyClone(change);
    }
    void CloneFailed(const std::string& text) override { told.push_back(text); }
};

struct CloneRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    test::TScriptedUserInterface ui;
    std::map<uint8_t, ListFrame*> frames;
    std::array<IEnableTarget*, faCount> noTargets{};
    std::vector<std::string> log;
    std::atomic<uint8_t> refusing{0}; // a slave that answers writes with exception 4
    uint8_t silent = 0;               // a slave that never answers (set before open)
    std::unique_ptr<TDeviceList> list;

    void SetUp() override {
        store.SetText(kDescription);
        bus.answer = [this](uint8_t id, const sim::Pdu& rq) -> std::optional<sim::Pdu> {
            if (id == refusing && (rq[0] == 6 || rq[0] == 16))
                return sim::Pdu{static_cast<uint8_t>(rq[0] | 0x80), 4};
            if (id == silent) return sim::Pdu{};
            return std::nullopt;
        };
        TDeviceList::THooks hooks;
        hooks.CreateFrame = [this](const TDeviceFrameRequest& r, TDeviceFrameEvents e) {
            auto f = std::make_unique<ListFrame>();
            f->ctl = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, r.Id, &store, &loop},
                                                    f->view, ui, noTargets, nullptr);
            f->ctl->SetOnClone(std::move(e.Clone));
            f->ctl->SetOnCloneFailed(std::move(e.CloneFailed));
            f->ctl->SetIsSingleDevice(r.SingleDevice);
            f->ctl->Start();
            frames[r.Id] = f.get();
            return std::unique_ptr<IDeviceListFrame>(std::move(f));
        };
        hooks.Log = [this](const std::string& line) { log.push_back(line); };
        list = std::make_unique<TDeviceList>(loop, nullptr, nullptr, std::move(hooks));
    }
    void TearDown() override {
        list.reset();
        EXPECT_TRUE(until([] {
            return TAdvThreadedModbusMasterDevice::PendingReleases() == 0 &&
                   TDeviceFrame::ClosingFrames() == 0;
        }));
    }
    // The devices listed and monitoring; clone switched on where asked.
    void open(std::initializer_list<std::pair<uint8_t, const char*>> devices) {
        for (auto [id, table] : devices) {
            bus.add(id, table);
            list->Add(id);
        }
        list->ConnectionOpened({});
        for (auto [id, table] : devices)
            if (id != silent)
                ASSERT_TRUE(until([&, id = id] { return ctl(id).Enable().Enabled(faDownload); }))
                    << int(id);
    }
    TDeviceFrame& ctl(uint8_t id) { return *frames.at(id)->ctl; }
    void cloneOn(uint8_t id) {
        ASSERT_TRUE(ctl(id).Enable().Enabled(faClone)) << int(id);
        ctl(id).Execute(faClone);
        ASSERT_TRUE(ctl(id).CloneOn());
    }
    // The user types a value into the set voltage row.
    void type(uint8_t id, const std::string& text) {
        TModbusInspectorMasterDevice* dev = ctl(id).Device();
        for (int row = 0; dev->RowName(TInspectorSide::Settings, row); ++row)
            if (dev->RowName(TInspectorSide::Settings, row) == "Set voltage (V)") {
                dev->SetValue(TInspectorSide::Settings, row, text);
                return;
            }
        FAIL() << "no set voltage row";
    }
    std::vector<WireWrite> writes(uint8_t id) {
        std::vector<WireWrite> out;
        for (const WireWrite& w : bus.writes(id))
            if (w.address == 0x10) out.push_back(w);
        return out;
    }
    uint16_t setVoltage(uint8_t id) {
        return bus.withSlave(id, [](sim::SimDevice& d) { return d.holding.at(0x10); });
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
};

TEST_F(CloneRig, AChangeReachesTheDeviceOfItsTypeOnlyAndNeverComesBack) {
    open({{kFirst, "RECT"}, {kTwin, "RECT"}, {kOther, "CHARGER"}});
    // Both devices of the type copy: the change must still go out once.
    cloneOn(kFirst);
    cloneOn(kTwin);
    type(kFirst, "53.46"); // shown as 53.5
    // Nothing is waited for: the copy is queued for later.
    EXPECT_TRUE(frames[kTwin]->received.empty());
    ASSERT_TRUE(until([&] { return setVoltage(kTwin) == 5346 && setVoltage(kFirst) == 5346; }));
    loop.processPending();
    const std::vector<WireWrite> once{{6, 0x10, {5346}}};
    EXPECT_EQ(writes(kFirst), once);
    EXPECT_EQ(writes(kTwin), once);
    EXPECT_TRUE(writes(kOther).empty()) << "a device of another type is left alone";
    EXPECT_TRUE(frames[kFirst]->received.empty()) << "the change came back to its origin";
    EXPECT_EQ(frames[kTwin]->received.size(), 1u);
    EXPECT_TRUE(frames[kFirst]->told.empty());

    // Clone off: a change stays on its device.
    ctl(kFirst).Execute(faClone);
    EXPECT_FALSE(ctl(kFirst).CloneOn());
    type(kFirst, "48.00");
    ASSERT_TRUE(until([&] { return setVoltage(kFirst) == 4800; }));
    loop.processPending();
    EXPECT_EQ(frames[kTwin]->received.size(), 1u);
    EXPECT_EQ(setVoltage(kTwin), 5346);
}

// A device refusing the write, and one that has not identified itself (its
// type unknown), are each told; the others still get the change.
TEST_F(CloneRig, ARefusedCopyIsToldAndTheOthersStillGetIt) {
    silent = 5;
    open({{kFirst, "RECT"}, {kTwin, "RECT"}, {kOther, "CHARGER"}, {kThird, "RECT"}, {5, "RECT"}});
    cloneOn(kFirst);
    refusing = kTwin;
    type(kFirst, "55.55");
    ASSERT_TRUE(until([&] { return frames[kFirst]->told.size() == 2; }));
    EXPECT_EQ(frames[kFirst]->told[0],
              "Not copied to ID 5: its type is not known yet (still identifying)");
    EXPECT_EQ(frames[kFirst]->told[1].rfind("Not copied to ID 2: u_set: write failed: ", 0), 0u)
        << frames[kFirst]->told[1];
    EXPECT_NE(frames[kTwin]->view.message.find("write failed"), std::string::npos);
    EXPECT_EQ(log.back(), "clone: " + frames[kFirst]->told[1]);
    ASSERT_TRUE(until([&] { return setVoltage(kThird) == 5555; }));
    EXPECT_EQ(setVoltage(kFirst), 5555);
    EXPECT_TRUE(writes(kOther).empty());
}

// Download on the origin restarts the devices of its type too (each
// identifies itself again), each frame doing its own download.
TEST_F(CloneRig, DownloadIsCopiedToTheDevicesOfItsType) {
    open({{kFirst, "RECT"}, {kTwin, "RECT"}, {kOther, "CHARGER"}});
    cloneOn(kFirst);
    cloneOn(kTwin);
    bus.clearLog();
    ctl(kFirst).Execute(faDownload);
    EXPECT_TRUE(ctl(kFirst).Downloading());
    loop.processPending();
    EXPECT_TRUE(ctl(kTwin).Downloading());
    EXPECT_FALSE(ctl(kOther).Downloading());
    auto identified = [&](uint8_t id) {
        auto f = bus.functions(id);
        return std::find(f.begin(), f.end(), 43) != f.end();
    };
    ASSERT_TRUE(until(
        [&] { return identified(kFirst) && identified(kTwin) && !ctl(kTwin).Downloading(); }));
    EXPECT_FALSE(identified(kOther));
    EXPECT_TRUE(frames[kFirst]->received.empty()) << "the download came back to its origin";
    EXPECT_EQ(frames[kTwin]->received.size(), 1u);
}

} // namespace
} // namespace kalvo
