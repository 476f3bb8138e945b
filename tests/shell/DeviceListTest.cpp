#include "shell/DeviceList.h"

#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "common/RegistryLayout.h"
#include "engine/ModbusMasterDevice.h"
#include "engine/SimBus.h"
#include "shell/MainEnable.h"
#include "shell/ScriptedUserInterface.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

namespace kalvo {
namespace {

using ::testing::ElementsAre;

// The live form without a window: records what the list asked and raises
// the frame's events when the test says so.
struct FakeFrame : IDeviceListFrame {
    TDeviceFrameRequest Request;
    TDeviceFrameEvents Events;
    bool Shown = false, Selected = false, Single = false, Stop = false;
    uint32_t Serial = 0;
    std::vector<TCloneChange> Clones;
    std::vector<std::string> Told;
    std::function<void()> OnDestroy;
    // What the frame does to the list while it goes offline or takes the
    // fast stop (a frame may run the user's actions meanwhile).
    std::function<void()> Leaving, Stopping;
    ~FakeFrame() override {
        if (Leaving) Leaving();
        if (OnDestroy) OnDestroy();
    }
    void SetShown(bool on) override { Shown = on; }
    void SetSelectedWake(bool on) override { Selected = on; }
    void SetSingleWake(bool on) override { Single = on; }
    void SetFastStop(bool on) override {
        Stop = on;
        if (Stopping) std::exchange(Stopping, nullptr)();
    }
    uint32_t SerialNumber() const override { return Serial; }
    TAdvModbusMasterDevice* Device() const override { return nullptr; }
    void ApplyClone(const TCloneChange& change) override { Clones.push_back(change); }
    void CloneFailed(const std::string& text) override { Told.push_back(text); }
    // The device read its serial number.
    void ReportSerial(uint32_t sn) {
        Serial = sn;
        Events.SerialNumberChanged(sn);
    }
};

TModRxTxLog Frame(std::initializer_list<uint8_t> bytes) {
    TModRxTxLog f;
    std::copy(bytes.begin(), bytes.end(), f.buf.begin());
    f.length = static_cast<uint16_t>(bytes.size());
    return f;
}

class DeviceListTest : public ::testing::Test {
protected:
    test::TempDir Dir;
    std::shared_ptr<TKeyStore> Store = std::make_shared<TKeyStore>(Dir.path());
    TEventLoopDispatcher Dispatcher;
    TMainEnableManagers Managers;
    std::map<uint8_t, FakeFrame*> Frames; // the live ones
    std::atomic<bool> Logging{true};
    std::vector<std::string> Log;
    std::vector<uint8_t> Redrawn;
    TDeviceList List{Dispatcher, Store, &Managers, Hooks()};

    TDeviceList::THooks Hooks() {
        TDeviceList::THooks h;
        h.CreateFrame = [this](const TDeviceFrameRequest& r, TDeviceFrameEvents e) {
            auto f = std::make_unique<FakeFrame>();
            f->Request = r;
            f->Events = std::move(e);
            Frames[r.Id] = f.get();
            f->OnDestroy = [this, id = r.Id] { Frames.erase(id); };
            return f;
        };
        h.LoggingOn = [this] { return Logging.load(); };
        h.Log = [this](const std::string& line) { Log.push_back(line); };
        h.EntryChanged = [this](uint8_t id) { Redrawn.push_back(id); };
        return h;
    }
    void Serve() { Dispatcher.processPending(); }
    void Block(uint8_t id, TModException r) {
        Frames.at(id)->Events.BlockDone(id, r, Frame({id, 3, 0, 0, 0, 1}), Frame({id, 3, 2, 0, 7}));
    }
};

TEST_F(DeviceListTest, EntriesGoLiveWhenTheConnectionOpensAndOfflineWhenItCloses) {
    List.Add(9);
    List.Add(3, "RECT");
    EXPECT_THAT(List.Ids(), ElementsAre(3, 9)); // sorted by ID
    EXPECT_EQ(List.Selected(), 3);              // the one added last
    EXPECT_EQ(List.Add(9), nullptr);            // listed already
    EXPECT_TRUE(Frames.empty());

    List.Select(9);
    TDeviceFrameSettings s;
    s.Retries = 4;
    List.ConnectionOpened(s);
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_TRUE(Frames[9]->Shown && Frames[9]->Selected);
    EXPECT_FALSE(Frames[3]->Shown || Frames[3]->Selected);
    EXPECT_EQ(Frames[3]->Request.ForceTableId, "RECT");
    EXPECT_EQ(Frames[3]->Request.Settings.Retries, 4);
    EXPECT_FALSE(Frames[3]->Request.SingleDevice);

    // Added while connected: live at once, selected, the others hidden.
    List.Add(5);
    ASSERT_TRUE(Frames.count(5));
    EXPECT_TRUE(Frames[5]->Shown);
    EXPECT_FALSE(Frames[9]->Shown || Frames[9]->Selected);

    List.Delete(5); // its frame goes with it; the next entry is selected
    EXPECT_FALSE(Frames.count(5));
    EXPECT_EQ(List.Selected(), 9);
    EXPECT_TRUE(Frames[9]->Shown);
    List.Select(9);
    List.Add(12);
    List.Select(12);
    List.Delete(12); // the last one: the one before it
    EXPECT_EQ(List.Selected(), 9);

    Block(3, meOk);
    Serve();
    ASSERT_TRUE(List.Find(3)->CommunicationResult());
    List.ConnectionClosing();
    EXPECT_TRUE(Frames.empty());
    EXPECT_FALSE(List.Find(3)->Live());
    EXPECT_FALSE(List.Find(3)->CommunicationResult());
    EXPECT_EQ(List.Find(3)->ImageIndex(), TListviewDevice::imgOffline);
}

TEST_F(DeviceListTest, AFrameGetsTheHighestScriptLevelAndRunsACommandFileScript) {
    List.Add(1)->SetScriptLevel(1, "/cmd/one.psc");
    List.Add(2);
    TDeviceFrameSettings s;
    s.AutoLoadScript = "/auto.psc";
    List.ConnectionOpened(s);
    EXPECT_EQ(Frames[1]->Request.Script, "/cmd/one.psc");
    EXPECT_TRUE(Frames[1]->Request.AutoExecuteScript);
    EXPECT_EQ(Frames[2]->Request.Script, "/auto.psc");
    EXPECT_FALSE(Frames[2]->Request.AutoExecuteScript);
    List.ConnectionClosing();
    s.AutoLoadScript.clear();
    s.AutoExecuteScript = true;
    List.ConnectionOpened(s);
    EXPECT_EQ(Frames[2]->Request.Script, "");
    EXPECT_TRUE(Frames[2]->Request.AutoExecuteScript);
}

TEST_F(DeviceListTest, OnlyOneEntryIsASingleDevice) {
    List.ConnectionOpened({});
    List.Add(1);
    EXPECT_TRUE(Frames[1]->Single);
    EXPECT_TRUE(List.Find(1)->IsSingleDevice());
    List.Add(2);
    EXPECT_FALSE(Frames[1]->Single);
    EXPECT_FALSE(Frames[2]->Single);
    List.Delete(2);
    EXPECT_TRUE(Frames[1]->Single);
}

TEST_F(DeviceListTest, ListEmptyOnTheSixActionsFollowsTheList) {
    auto empty = [&] {
        return std::vector<bool>{
            Managers.RemoveDevice.ListEmpty(), Managers.RemoveAllDevices.ListEmpty(),
            Managers.Move.ListEmpty(),         Managers.FastStop.ListEmpty(),
            Managers.AddToDefault.ListEmpty(), Managers.RemoveFromDefault.ListEmpty()};
    };
    List.Add(4);
    EXPECT_EQ(empty(), std::vector<bool>(6, false));
    EXPECT_FALSE(Managers.RemoveDevice.NoDeviceSelected());
    List.Add(6);
    List.Delete(4);
    EXPECT_EQ(empty(), std::vector<bool>(6, false)); // not the last one
    List.Delete(6);
    EXPECT_EQ(empty(), std::vector<bool>(6, true));
    EXPECT_TRUE(Managers.Move.NoDeviceSelected());
}

TEST_F(DeviceListTest, CaptionsComeFromTheHighestAliasLevelThatApplies) {
    auto* e = List.Add(12);
    EXPECT_EQ(e->Caption(), "12");
    e->SetAliasLevel(1, "Rectifier A");
    EXPECT_EQ(e->Caption(), "Rectifier A");
    Store->WriteString(settings::kDeviceAliasKey, "000000ff", "Hall 3");

    List.ConnectionOpened({});
    EXPECT_EQ(e->Caption(), "Rectifier A"); // serial number not known yet
    EXPECT_EQ(e->InfoTip(), "ID: 12");
    Frames[12]->ReportSerial(255);
    EXPECT_TRUE(e->SerialnumberKnown());
    EXPECT_EQ(e->Caption(), "Hall 3");
    EXPECT_EQ(e->InfoTip(), "ID: 12, SN: 255 [000000ffh]");
    // A device that fails says why, as long as it fails.
    struct Case {
        TModException result;
        std::string tip;
    } cases[] = {
        {4, "ID: 12, SN: 255 [000000ffh]\nLast failure: exception 4 slave device failure"},
        {meTimeout, "ID: 12, SN: 255 [000000ffh]\nLast failure: time-out"},
        {meOk, "ID: 12, SN: 255 [000000ffh]"},
    };
    for (const Case& c : cases) {
        Block(12, c.result);
        Serve();
        EXPECT_EQ(e->InfoTip(), c.tip) << int(c.result);
    }

    // Offline the user's alias does not count.
    List.ConnectionClosing();
    EXPECT_EQ(e->Caption(), "Rectifier A");
    EXPECT_EQ(e->InfoTip(), "ID: 12");
}

TEST_F(DeviceListTest, AnEditedCaptionIsStoredPerSerialNumberAndAnEmptyOneDeletesIt) {
    auto* e = List.Add(7);
    EXPECT_FALSE(List.EditCaption(7, "offline")); // nothing changes offline
    EXPECT_EQ(e->Caption(), "7");
    List.ConnectionOpened({});
    EXPECT_FALSE(List.EditCaption(7, "no serial yet"));
    Frames[7]->ReportSerial(0x12345678);
    EXPECT_TRUE(e->CanEditCaption(List.Connected()));
    ASSERT_TRUE(List.EditCaption(7, "Pump room"));
    EXPECT_EQ(e->Caption(), "Pump room");
    EXPECT_EQ(List.StoredAlias(0x12345678), "Pump room");
    EXPECT_TRUE(Store->ValueExists(settings::kDeviceAliasKey, "12345678"));

    // Another entry with the same device later finds the alias.
    List.Delete(7);
    auto* again = List.Add(8);
    Frames[8]->ReportSerial(0x12345678);
    EXPECT_EQ(again->Caption(), "Pump room");

    again->SetAliasLevel(1, "From cmd");
    ASSERT_TRUE(List.EditCaption(8, ""));
    EXPECT_FALSE(Store->ValueExists(settings::kDeviceAliasKey, "12345678"));
    EXPECT_EQ(again->Caption(), "From cmd");
}

TEST_F(DeviceListTest, AMissingAliasKeyGivesAnEmptyAlias) {
    List.ConnectionOpened({});
    auto* e = List.Add(2);
    Frames[2]->ReportSerial(99);
    EXPECT_EQ(e->AliasLevel(2), "");
    EXPECT_EQ(e->Caption(), "2");
    EXPECT_FALSE(Store->KeyExists(settings::kDeviceAliasKey)); // looking up creates nothing
}

TEST_F(DeviceListTest, IconsFollowTheLastBlockAndDefaultMarksTheDefaultList) {
    auto* e = List.Add(5);
    List.Add(6);
    EXPECT_EQ(e->ImageIndex(), TListviewDevice::imgOffline);
    List.ConnectionOpened({});
    EXPECT_EQ(e->ImageIndex(), TListviewDevice::imgFailed); // nothing heard yet
    Block(5, meOk);
    Serve();
    EXPECT_EQ(e->ImageIndex(), TListviewDevice::imgCommunicating);
    Block(5, meTimeout);
    Serve();
    EXPECT_EQ(e->ImageIndex(), TListviewDevice::imgFailed);
    Redrawn.clear();
    Block(5, meTimeout); // no change, no redraw
    Serve();
    EXPECT_TRUE(Redrawn.empty());
    Block(5, meOk);
    Serve();
    EXPECT_EQ(e->ImageIndex(), TListviewDevice::imgCommunicating);

    List.RefreshDefaultMarks("1,5,77");
    EXPECT_EQ(e->StateIndex(), 0);
    EXPECT_EQ(List.Find(6)->StateIndex(), std::nullopt);
    List.RefreshDefaultMarks("0");
    EXPECT_EQ(e->StateIndex(), std::nullopt);
}

TEST_F(DeviceListTest, TheDefaultListActionsOfferWhatTheSelectedEntryIsNot) {
    List.RefreshDefaultMarks("4");
    List.Add(4);
    EXPECT_EQ(List.Find(4)->StateIndex(), 0); // marked when added
    EXPECT_TRUE(Managers.RemoveFromDefault.Selected());
    EXPECT_FALSE(Managers.AddToDefault.Selected());
    List.Add(5);
    EXPECT_FALSE(Managers.RemoveFromDefault.Selected());
    EXPECT_TRUE(Managers.AddToDefault.Selected());
    List.RefreshDefaultMarks("4,5");
    EXPECT_TRUE(Managers.RemoveFromDefault.Selected());
    List.Select(std::nullopt);
    EXPECT_FALSE(Managers.RemoveFromDefault.Selected() || Managers.AddToDefault.Selected());
}

TEST_F(DeviceListTest, EveryBlockLogsFourLinesInOrderWhenLoggingIsOn) {
    List.Add(0x1a);
    List.ConnectionOpened({});
    Block(0x1a, meTimeout);
    EXPECT_TRUE(Log.empty()); // only on the main thread's step
    Serve();
    EXPECT_THAT(Log, ElementsAre("communication block: id: 1a", "... result: time-out",
                                 "... tx:  1a 03 00 00 00 01", "... rx:  1a 03 02 00 07"));

    Log.clear();
    Logging = false; // the mark still follows
    Block(0x1a, meOk);
    Serve();
    EXPECT_TRUE(Log.empty());
    EXPECT_TRUE(List.Find(0x1a)->CommunicationResult());
}

TEST_F(DeviceListTest, ABlockReportedAfterItsEntryWasDeletedIsDropped) {
    List.ConnectionOpened({});
    List.Add(3);
    auto blockDone = Frames[3]->Events.BlockDone; // as the device's thread holds it
    Block(3, meOk);                               // posted, not yet served
    List.Delete(3);
    blockDone(3, meTimeout, Frame({3}), Frame({})); // a late one
    Serve();
    EXPECT_TRUE(Log.empty());

    // A new entry with the same ID gets nothing of the old one's.
    List.Add(3);
    Serve();
    EXPECT_FALSE(List.Find(3)->CommunicationResult());
}

TEST_F(DeviceListTest, ATracedFrameLongerThan255BytesIsShownWhole) {
    TModRxTxLog big;
    big.length = 260;
    big.buf.fill(0xab);
    const auto lines = CommunicationBlockTrace(1, meOk, big, TModRxTxLog{});
    EXPECT_EQ(lines[2].size(), std::string("... tx: ").size() + 260 * 3);
    EXPECT_EQ(lines[3], "... rx: ");
}

TEST_F(DeviceListTest, FastStopReachesEveryFrameAndEndsOnlyWhenConfirmed) {
    test::TScriptedUserInterface ui;
    List.Add(1);
    List.ConnectionOpened({});
    List.ExecuteFastStop(ui);
    EXPECT_TRUE(List.FastStop());
    EXPECT_TRUE(Frames[1]->Stop);
    List.Add(2); // a frame made later starts stopped
    EXPECT_TRUE(Frames[2]->Request.FastStop);

    ui.ConfirmAnswers.push_back({TConfirmAnswer::No, {}});
    List.ExecuteFastStop(ui);
    EXPECT_THAT(ui.Confirms, ElementsAre("End Stop?"));
    EXPECT_TRUE(List.FastStop());
    EXPECT_TRUE(Frames[1]->Stop);

    ui.ConfirmAnswers.push_back({TConfirmAnswer::Yes, {}});
    List.ExecuteFastStop(ui);
    EXPECT_FALSE(List.FastStop());
    EXPECT_FALSE(Frames[1]->Stop);

    // Closing the connection switches it off on every frame first.
    List.ExecuteFastStop(ui);
    FakeFrame* one = Frames[1];
    bool offBeforeClose = false;
    one->OnDestroy = [&, one] {
        offBeforeClose = !one->Stop;
        Frames.erase(1);
    };
    List.ConnectionClosing();
    EXPECT_TRUE(offBeforeClose);
    EXPECT_FALSE(List.FastStop());
}

TEST_F(DeviceListTest, AFrameThatChangesTheListWhileTheListCallsItLeavesTheRestHandled) {
    for (int id : {1, 2, 3, 4, 5}) List.Add(id);
    List.ConnectionOpened({});
    ASSERT_EQ(Frames.size(), 5u);
    Frames[1]->Stopping = [this] { List.Delete(2); };
    Frames[3]->Stopping = [this] { List.Add(9); };
    List.SetFastStop(true);
    EXPECT_THAT(List.Ids(), ElementsAre(1, 3, 4, 5, 9));
    for (uint8_t id : {1, 3, 4, 5}) EXPECT_TRUE(Frames.at(id)->Stop) << int(id);
    EXPECT_TRUE(Frames.at(9)->Request.FastStop); // made while the stop is on

    Frames[1]->Leaving = [this] { List.Delete(4); };
    Frames[5]->Leaving = [this] { List.Delete(3); };
    List.ConnectionClosing();
    EXPECT_THAT(List.Ids(), ElementsAre(1, 5, 9));
    EXPECT_TRUE(Frames.empty()); // every frame that stayed listed went offline
    for (uint8_t id : {1, 5, 9}) EXPECT_FALSE(List.Find(id)->Live());
}

// A copied change reaches every other frame, each as a call of its own after
// the sender has returned; an entry deleted meanwhile is skipped, and a copy
// that failed is told to the frame it came from.
TEST_F(DeviceListTest, ACopiedChangeReachesEveryOtherFrameLater) {
    for (int id : {1, 2, 3, 4}) List.Add(id);
    List.ConnectionOpened({});
    TCloneChange change;
    change.origin = 1;
    change.tableId = "RECT";
    change.name = "u_set";
    change.text = "53.456";
    Frames[1]->Events.Clone(change);
    for (uint8_t id : {1, 2, 3, 4}) EXPECT_TRUE(Frames[id]->Clones.empty()) << int(id);
    List.Delete(3);
    Serve();
    EXPECT_TRUE(Frames[1]->Clones.empty());
    for (uint8_t id : {2, 4}) {
        ASSERT_EQ(Frames[id]->Clones.size(), 1u) << int(id);
        EXPECT_EQ(Frames[id]->Clones[0].text, "53.456");
        EXPECT_EQ(Frames[id]->Clones[0].origin, 1);
    }
    Frames[2]->Events.CloneFailed(1, "Not copied to ID 2: u_set: write failed: time-out");
    EXPECT_THAT(Frames[1]->Told, ElementsAre("Not copied to ID 2: u_set: write failed: time-out"));
    EXPECT_EQ(Log.back(), "clone: Not copied to ID 2: u_set: write failed: time-out");
}

// Devices polling one simulated bus on threads of their own, each frame
// reporting every block with the frames its device copied inside the
// transaction. blocks: how many each polls (0: until its frame goes).
class BusListTest : public DeviceListTest {
protected:
    struct BusFrame : FakeFrame {
        std::unique_ptr<TModbusMasterDevice> Dev;
        std::jthread Poll;
        ~BusFrame() override { Poll = {}; } // joined before the device goes
    };
    SimBusProtocol Bus;
    std::atomic<int> Running{0};
    int Blocks = 50;
    // The devices start polling once this is set: a block before the entry
    // has gone live is not traced, so a test counting lines waits for it.
    std::atomic<bool> Go{true};

    TDeviceList::THooks BusHooks() {
        TDeviceList::THooks h;
        h.LoggingOn = [] { return true; };
        h.Log = [this](const std::string& line) { Log.push_back(line); };
        h.CreateFrame = [this](const TDeviceFrameRequest& r, TDeviceFrameEvents e) {
            auto f = std::make_unique<BusFrame>();
            f->Events = std::move(e);
            f->Dev = std::make_unique<TModbusMasterDevice>(&Bus, r.Id);
            f->Dev->SetProtocolExceptionAlways(true);
            f->Dev->SetOnProtocolException(
                [events = f->Events](TModbusMasterDevice* d, TModException x) {
                    events.BlockDone(d->Id(), x, d->LastBlockSent(), d->LastBlockReceived());
                });
            ++Running;
            f->Poll = std::jthread([dev = f->Dev.get(), this, n = Blocks](std::stop_token stop) {
                while (!Go && !stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int i = 0; (n == 0 || i < n) && !stop.stop_requested(); ++i)
                    dev->ReturnQueryData(2, 1);
                --Running;
            });
            return f;
        };
        return h;
    }
    // Every block's four lines carry one device's address throughout.
    void ExpectOwnFrames(std::size_t from = 0) {
        for (std::size_t i = from; i + 3 < Log.size(); i += 4) {
            const std::string id = Log[i].substr(Log[i].size() - 2);
            ASSERT_EQ(Log[i].substr(0, 25), "communication block: id: ") << Log[i];
            EXPECT_EQ(Log[i + 2].substr(0, 11), "... tx:  " + id) << Log[i] << Log[i + 2];
            EXPECT_EQ(Log[i + 3].substr(0, 11), "... rx:  " + id) << Log[i] << Log[i + 3];
        }
    }
};

TEST_F(BusListTest, TwoDevicesOnOneBusEachTraceTheirOwnFrames) {
    Bus.add(5);
    Bus.add(6);
    Bus.delayMs = 1; // each transaction takes a while: the other device is on the bus meanwhile
    TDeviceList list(Dispatcher, Store, nullptr, BusHooks());
    list.Add(5);
    list.Add(6);
    Go = false;
    list.ConnectionOpened({});
    Go = true;
    Dispatcher.runUntil([&] { return Running == 0; }, std::chrono::seconds(60));
    Serve();
    ASSERT_EQ(Log.size(), 2u * 50 * 4);
    for (std::size_t i = 0; i < Log.size(); i += 4) {
        const std::string id = Log[i].substr(Log[i].size() - 2);
        ASSERT_TRUE(id == "05" || id == "06") << Log[i];
        EXPECT_EQ(Log[i + 1], "... result: ok");
    }
    ExpectOwnFrames();
    list.ConnectionClosing();
}

// An entry deleted while its device is still reporting: the blocks already
// posted find it gone, and the other device's trace goes on.
TEST_F(BusListTest, AnEntryDeletedWhileItsDevicePollsLeavesNoTraceBehind) {
    Bus.add(5);
    Bus.add(6);
    Blocks = 0;
    TDeviceList list(Dispatcher, Store, nullptr, BusHooks());
    list.Add(5);
    list.Add(6);
    list.ConnectionOpened({});
    auto count = [&](const std::string& id) {
        return std::count(Log.begin(), Log.end(), "communication block: id: " + id);
    };
    ASSERT_TRUE(Dispatcher.runUntil([&] { return count("05") > 20 && count("06") > 20; },
                                    std::chrono::seconds(60)));
    list.Delete(5); // its thread reported right up to here
    const auto five = count("05");
    const std::size_t after = Log.size();
    ASSERT_TRUE(Dispatcher.runUntil([&] { return count("06") > 40; }, std::chrono::seconds(60)));
    EXPECT_EQ(count("05"), five) << "nothing of the deleted entry after it went";
    EXPECT_EQ(after % 4, 0u);
    ExpectOwnFrames();
    list.ConnectionClosing();
    EXPECT_EQ(Running, 0);
}

} // namespace
} // namespace kalvo
