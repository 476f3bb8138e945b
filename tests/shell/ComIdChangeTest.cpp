// What the window does when a frame's device took new communication
// parameters: the list entry follows a confirmed ID change as Move Device Id
// moves it, the connection reopens at a confirmed new bit rate and format,
// and the MAC list sees the IDs the list holds. Frames with their service
// commands poll a simulated bus as the window's list makes them; the list,
// the device management and the connection controller are the window's.
#include "ScriptedUserInterface.h"
#include "common/KeyStore.h"
#include "engine/SimBus.h"
#include "model/ServiceConstants.h"
#include "shell/Connection.h"
#include "shell/DeviceList.h"
#include "shell/DeviceManagement.h"
#include "support/TestSupport.h"
#include "workspace/DeviceFrame.h"
#include "workspace/NullFrameView.h"
#include "workspace/ServiceCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[SVC]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
                           "ecapsulation_udp=1\n";

struct Dialogs : IServiceDialogs {
    std::optional<TComValues> answer;
    bool alsoProgram = false;
    std::vector<bool> serialOffered;
    bool SelectOptions(const std::string&, std::vector<TOption>&) override { return false; }
    bool EditComParams(TComValues& v, unsigned, bool serial, bool& also) override {
        serialOffered.push_back(serial);
        if (!answer) return false;
        v = *std::exchange(answer, std::nullopt);
        also = alsoProgram;
        return true;
    }
    bool AskEncapsulationPort(std::string&, uint16_t&) override { return false; }
};

// A frame with its service commands, hooked up as the window's list entry.
struct ListFrame : IDeviceListFrame {
    test::TNullFrameView view;
    std::unique_ptr<TDeviceFrame> ctl;
    std::unique_ptr<TServiceCommands> service; // goes before the frame
    ~ListFrame() override { service.reset(); }
    void SetShown(bool) override {}
    void SetSelectedWake(bool on) override { ctl->SetWake(TDeviceFrame::Wake_Selected, on); }
    void SetSingleWake(bool on) override { ctl->SetIsSingleDevice(on); }
    void SetFastStop(bool on) override { ctl->SetFastStop(on); }
    bool Busy() const override { return ctl->Busy(); }
    uint32_t SerialNumber() const override { return ctl->SerialNumber(); }
    TAdvModbusMasterDevice* Device() const override { return ctl->Device(); }
};

struct NoConnectionView : IConnectionView {
    void SetStatusPanel(int, const std::string&) override {}
    void SetDevicePanelCaption(const std::string&) override {}
    void BindConnectButton(TMainAction) override {}
    bool SelectIP(const std::string&, TSelectIPValues&, bool) override { return false; }
    void Log(const std::string&) override {}
    void ReloadDeviceData() override {}
    std::vector<std::string> ComPorts() override { return {}; }
    void CloseActiveQuestion() override {}
    bool PowerLineSetup(const std::string&) override { return false; }
};

struct ListHost : IDeviceListHost {
    TDeviceList* list = nullptr;
    tModbusMasterProtocol* protocol = nullptr;
    tModbusMasterProtocol* Protocol() override { return protocol; }
    bool AddDeviceEntry(uint8_t id, const std::string& table) override {
        return list->Add(id, table) != nullptr;
    }
    void DeleteDeviceEntry(uint8_t id) override { list->Delete(id); }
    std::vector<uint8_t> ListedIds() override { return list->Ids(); }
    std::optional<uint8_t> SelectedId() override { return list->Selected(); }
    TAdvModbusMasterDevice* SelectedLiveDevice() override {
        auto* e = list->SelectedEntry();
        return e && e->Frame() ? e->Frame()->Device() : nullptr;
    }
    std::string DefaultDevices() override { return "0"; }
    void SetDefaultDevices(const std::string&) override {}
};

struct ComChangeRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    test::TScriptedUserInterface ui;
    Dialogs dialogs;
    std::array<IEnableTarget*, faCount> noTargets{};
    std::map<uint8_t, ListFrame*> frames;
    bool serialLine = false;
    std::atomic<int> sets{0}; // set requests of the communication parameters, when counted

    test::TempDir dir;
    TVostraRegistry registry{std::make_shared<TKeyStore>(dir.path())};
    NoConnectionView connectionView;
    TMainEnableManagers managers;
    TConnectionController connection{loop, ui, connectionView, registry, managers};
    std::vector<int> availableIds;
    ListHost host;
    std::unique_ptr<TDeviceList> list;
    std::unique_ptr<TDeviceManagement> devices;

    void SetUp() override {
        store.SetText(kDescription);
        for (int id = 1; id <= 255; ++id) availableIds.push_back(id);
        TDeviceList::THooks hooks;
        hooks.CreateFrame = [this](const TDeviceFrameRequest& r, TDeviceFrameEvents e) {
            auto f = std::make_unique<ListFrame>();
            f->ctl = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, r.Id, &store, &loop},
                                                    f->view, ui, noTargets, nullptr);
            f->service = std::make_unique<TServiceCommands>(*f->ctl, ui, dialogs, &loop);
            // As the window sets them where it makes a frame's service commands.
            f->service->UsedIds = std::move(e.UsedIds);
            f->service->SerialConnection = std::move(e.SerialConnection);
            f->service->OnComChanged = std::move(e.ComChanged);
            f->ctl->Start();
            frames[r.Id] = f.get();
            return std::unique_ptr<IDeviceListFrame>(std::move(f));
        };
        hooks.DisposeFrame = [this](std::unique_ptr<IDeviceListFrame> frame) {
            for (auto it = frames.begin(); it != frames.end(); ++it)
                if (it->second == frame.get()) {
                    frames.erase(it);
                    break;
                }
        };
        hooks.ComChanged = [this](const TComChange& change) {
            FollowComChange(change, *devices, connection);
        };
        hooks.SerialConnection = [this] { return serialLine; };
        list = std::make_unique<TDeviceList>(loop, nullptr, nullptr, std::move(hooks));
        host.list = list.get();
        host.protocol = &bus;
        devices = std::make_unique<TDeviceManagement>(host, ui, availableIds, &loop);
    }
    void TearDown() override {
        devices.reset();
        list.reset();
        EXPECT_TRUE(until([] {
            return TAdvThreadedModbusMasterDevice::PendingReleases() == 0 &&
                   TDeviceFrame::ClosingFrames() == 0;
        }));
    }
    void open(std::initializer_list<uint8_t> ids) {
        for (uint8_t id : ids) {
            bus.add(id, "SVC");
            devices->AddDeviceEntry(id);
        }
        list->ConnectionOpened({});
        for (uint8_t id : ids) ASSERT_TRUE(monitoring(id)) << int(id);
    }
    bool monitoring(uint8_t id) {
        return until(
            [&] { return frames.count(id) && frames[id]->ctl->Enable().Enabled(faSetCom); });
    }
    // Runs a service command of a frame to its shown outcome.
    void run(uint8_t id, TFrameAction action) {
        TServiceCommands& s = *frames.at(id)->service;
        s.Execute(action);
        ASSERT_TRUE(until([&] { return !s.Running(); }));
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
    bool available(int id) const {
        return std::find(availableIds.begin(), availableIds.end(), id) != availableIds.end();
    }
};

TEST_F(ComChangeRig, AConfirmedIdChangeMovesTheEntry) {
    open({5, 7});
    bus.add(9, "SVC"); // the device at its new address
    dialogs.answer = TComValues{4, 0, 9, 0};
    run(5, faSetCom);
    EXPECT_EQ(ui.Messages.back().Text, "Communication settings written");
    // After the command, posted: the frame that asked has gone with its entry.
    ASSERT_TRUE(until([&] { return list->Find(9) != nullptr; }));
    EXPECT_EQ(list->Ids(), (std::vector<uint8_t>{7, 9}));
    EXPECT_TRUE(available(5));
    EXPECT_FALSE(available(9));
    EXPECT_TRUE(monitoring(9));
    EXPECT_EQ(connection.Serial.Bitrate, b9600) << "a changed ID alone does not reconnect";
}

// An ID another listed device has is refused before anything is sent: the
// two devices would answer at one address.
TEST_F(ComChangeRig, AnIdAnotherListedDeviceHasIsRefused) {
    bus.answer = [this](uint8_t, const sim::Pdu& rq) -> std::optional<sim::Pdu> {
        if (rq.size() >= 3 && rq[0] == kFuncComm && (rq[1] << 8 | rq[2]) < 0x80) ++sets;
        return std::nullopt;
    };
    open({5, 7});
    dialogs.answer = TComValues{4, 0, 7, 0};
    frames.at(5)->service->Execute(faSetCom);
    ASSERT_TRUE(until([&] { return !ui.Messages.empty(); }));
    EXPECT_EQ(ui.Messages.back().Text, "Slave ID 7 is already used by a listed device");
    ASSERT_TRUE(until([&] { return !frames.at(5)->service->Running(); })); // asked again: cancelled
    EXPECT_EQ(dialogs.serialOffered.size(), 2u);
    EXPECT_EQ(sets, 0);
    EXPECT_EQ(list->Ids(), (std::vector<uint8_t>{5, 7}));
}

TEST_F(ComChangeRig, AnIdChangeTheDeviceRefusedLeavesTheEntry) {
    // The set requests of the communication parameters are refused.
    bus.answer = [](uint8_t, const sim::Pdu& rq) -> std::optional<sim::Pdu> {
        if (rq.size() >= 3 && rq[0] == kFuncComm && (rq[1] << 8 | rq[2]) < 0x80)
            return sim::Pdu{static_cast<uint8_t>(rq[0] | 0x80), 4};
        return std::nullopt;
    };
    open({5, 7});
    dialogs.answer = TComValues{4, 0, 9, 0};
    run(5, faSetCom);
    EXPECT_EQ(ui.Messages.back().Text, "Writing communication settings failed");
    loop.processPending();
    EXPECT_EQ(list->Ids(), (std::vector<uint8_t>{5, 7}));
    EXPECT_FALSE(available(5));
}

// With the program's settings asked to follow on a serial line, the
// connection takes the new bit rate and format; without, it keeps its own.
TEST_F(ComChangeRig, ALinkChangeReopensTheConnectionAtTheNewSettingsWhenAsked) {
    open({5, 7});
    serialLine = true;
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        dialogs.alsoProgram = follow;
        dialogs.answer = TComValues{uint16_t(follow ? 5 : 6), uint16_t(follow ? 1 : 2), 5, 0};
        run(5, faSetCom);
        EXPECT_TRUE(dialogs.serialOffered.back());
        EXPECT_EQ(ui.Messages.back().Text, "Communication settings written");
        loop.processPending();
        ASSERT_TRUE(until([&] { return !connection.Working(); }));
        EXPECT_EQ(connection.Serial.Bitrate, follow ? b38400 : b9600);
        EXPECT_EQ(connection.Serial.ConnectionFormat, follow ? tm8O1 : tm8E1);
        EXPECT_EQ(list->Ids(), (std::vector<uint8_t>{5, 7}));
    }
    serialLine = false;
    run(7, faSetCom); // cancelled
    EXPECT_FALSE(dialogs.serialOffered.back());
}

TEST_F(ComChangeRig, TheMacListRefusesTheListedIds) {
    open({5, 3});
    const std::string path = testing::TempDir() + "/macs.txt";
    std::ofstream(path) << "0011223344556677\n0011223344556678\n"; // IDs 2 and 3
    ui.OpenAnswers = {path};
    run(5, faReadMACList);
    EXPECT_NE(ui.Messages.back().Text.find("slave ID 3 is already used by a listed device"),
              std::string::npos)
        << ui.Messages.back().Text;
}

} // namespace
} // namespace kalvo
