// The device frame on an in-process bus: it opens on its device, shows the
// inspectors once the device monitors, tells refused edits and failed writes
// in its status bar without a dialog, and closes cleanly, also while the
// device is still busy identifying.
#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"
#include "shell_ui/UiTestSupport.h"
#include "widgets/DialogTracker.h"
#include "widgets/QtDispatcher.h"
#include "widgets/StatusBar.h"
#include "workspace/ui/Frame_Device.h"
#include "workspace/ui/InspectorView.h"
#include "workspace/ui/TrackBarView.h"
#include "workspace_ui/UiWait.h"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QSplitter>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace kalvo::ui {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[FRAME]\n"
                           "description=Test rectifier\n"
                           "init_stages=GetId;GetSupReg;GetSn\n"
                           "run_stages=GetInputRegs;GetInputDiscretes;GetHoldingRegs;GetCoils\n"
                           "hr_0010=E;3;\"Set voltage?g=Power&u=V\";u_set;\"%.1f\";400;600;1;10\n"
                           "co_0001=E;6;\"Output enabled?g=Power\";output_on\n"
                           "co_0002=;6;\"Relay?g=Power\";coRelay\n"
                           "hr_0012=E;5;\"Mode?g=Power\";mode;Off;On;Auto\n"
                           "id_0000=;6;\"Mains ok?g=Alarm&color=clRed,clLime\";mains\n"
                           "id_0001=;6;\"Fan?g=Alarm\";fan\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n";

using test::Until;

struct FrameRig : testing::Test {
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    std::unique_ptr<TQtDispatcher> dispatcher;
    QPointer<TFrame_Device> frame;

    void SetUp() override {
        test::App();
        dispatcher = std::make_unique<TQtDispatcher>();
        store.SetText(kDescription);
        bus.add(0x1A, "FRAME");
        bus.withSlave(0x1A, [](sim::SimDevice& s) {
            s.discreteInputs.at(0) = 1;
            s.inputRegisters.at(0) = 4790;
            return s.holding.at(0x10) = 480;
        });
    }
    void TearDown() override {
        if (frame) frame->CloseFrame();
        // The frame and then its device go on the main thread.
        EXPECT_TRUE(Until(
            [&] { return !frame && TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
    }
    void open() {
        frame = new TFrame_Device(nullptr, &bus, 0x1A, &store, dispatcher.get());
        frame->resize(900, 500);
        frame->show();
    }
    int row(const QString& name) {
        TInspectorModel* m = frame->SettingsModel();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0).data().toString() == name) return r;
        return -1;
    }
    QString value(const QString& name) {
        return frame->SettingsModel()->index(row(name), 1).data(Qt::EditRole).toString();
    }
};

TEST_F(FrameRig, OpensOnItsDeviceAndShowsTheInspectorsOnceItMonitors) {
    open();
    EXPECT_EQ(frame->StatusBar()->PanelText(TFrame_Device::kCaptionPanel), "Slave ID: 1Ah [26d]");
    EXPECT_FALSE(frame->ClientPanel()->isVisible());
    EXPECT_FALSE(frame->Trackbar()->parentWidget()->isVisible());
    ASSERT_TRUE(Until(
        [&] { return frame->ClientPanel()->isVisible() && value("Set voltage (V)") == "48.0"; }));
    EXPECT_EQ(frame->ReadingsModel()->rowCount(), 5);
    EXPECT_EQ(frame->Device()->CurrentState(), tdsMonitoring);
    // Selecting a word register shows the slider.
    frame->SettingsInspector()->setCurrentIndex(
        frame->SettingsModel()->index(row("Set voltage (V)"), 0));
    EXPECT_TRUE(frame->Trackbar()->parentWidget()->isVisible());
    EXPECT_EQ(frame->Trackbar()->toolTip(), "Set voltage (40.0V ... 60.0V)");
}

// The lamps as drawn: the description's "on" colour for an input that is on,
// the button face for one without colours that is off.
TEST_F(FrameRig, DrawsTheLampsOfDiscreteInputs) {
    open();
    TInspectorModel* readings = frame->ReadingsModel();
    auto rowOf = [&](const QString& name) {
        for (int r = 0; r < readings->rowCount(); ++r)
            if (readings->index(r, 0).data().toString() == name) return r;
        return -1;
    };
    ASSERT_TRUE(Until([&] {
        return frame->ClientPanel()->isVisible() && rowOf("Mains ok") >= 0 &&
               readings->index(rowOf("Mains ok"), 1).data(TInspectorModel::LampColorRole) ==
                   QColor(0, 255, 0);
    }));
    TInspectorView* view = frame->ReadingsInspector();
    const QImage image = view->viewport()->grab().toImage();
    auto lampCentre = [&](int row) {
        const QRect cell = view->visualRect(readings->index(row, 1)).adjusted(2, 1, -2, -1);
        const int side = std::min(cell.width(), cell.height());
        return image.pixelColor(cell.left() + side / 2, cell.top() + side / 2);
    };
    EXPECT_EQ(lampCentre(rowOf("Mains ok")), QColor(0, 255, 0));
    EXPECT_EQ(lampCentre(rowOf("Fan")), view->palette().color(QPalette::Button));
    // For the project's pictures: KALVO_SCREENSHOT_DIR=dir renders the frame there.
    if (const char* dir = getenv("KALVO_SCREENSHOT_DIR")) {
        ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
        frame->SettingsInspector()->setCurrentIndex(
            frame->SettingsModel()->index(row("Set voltage (V)"), 0));
        EXPECT_TRUE(frame->grab().save(QString(dir) + "/device-frame.png"));
    }
}

TEST_F(FrameRig, RefusedEditsAndFailedWritesAreToldInTheStatusBar) {
    open();
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
    const QModelIndex volt = frame->SettingsModel()->index(row("Set voltage (V)"), 1);
    frame->SettingsModel()->setData(volt, "abc", Qt::EditRole);
    EXPECT_TRUE(frame->Message().startsWith("Set voltage: \"abc\" refused: "))
        << frame->Message().toStdString();
    EXPECT_EQ(value("Set voltage (V)"), "48.0");

    // The slave answers the write with "illegal data value": the row goes
    // back to what the device holds.
    bus.refusal = 3;
    bus.refuseWrites = -1;
    frame->SettingsModel()->setData(volt, "45.0", Qt::EditRole);
    ASSERT_TRUE(Until([&] { return frame->Message().contains("write failed"); }))
        << frame->Message().toStdString();
    EXPECT_TRUE(frame->Message().startsWith("Set voltage: write failed: "))
        << frame->Message().toStdString();
    EXPECT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
    EXPECT_EQ(bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10); }), 480);
    // A later write of the register that reaches the device ends the failure
    // on screen.
    bus.refuseWrites = 0;
    frame->SettingsModel()->setData(volt, "46.0", Qt::EditRole);
    EXPECT_TRUE(Until([&] {
        return bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10); }) == 460;
    }));
    EXPECT_TRUE(Until([&] { return !frame->Message().contains("write failed"); }))
        << frame->Message().toStdString();
}

TEST_F(FrameRig, ClosesCleanlyWhileTheDeviceIsBusy) {
    // Each transaction takes a while: the frame closes in the middle of
    // identification, and again in the middle of polling.
    bus.delayMs = 30;
    open();
    Until([] { return false; }, 20ms);
    frame->CloseFrame();
    frame->CloseFrame(); // once only
    ASSERT_TRUE(
        Until([&] { return !frame && TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));

    open();
    ASSERT_TRUE(Until([&] { return frame->ClientPanel()->isVisible(); }));
    TModbusInspectorMasterDevice* device = frame->Device();
    frame->CloseFrame();
    EXPECT_EQ(frame->Device(), nullptr);
    EXPECT_EQ(frame->SettingsModel()->Device(), nullptr);
    EXPECT_EQ(frame->SettingsModel()->rowCount(), 0);
    (void)device;

    // Deleted with its parent instead of closed: the same order.
    open();
    ASSERT_TRUE(Until([&] { return frame->Device()->CurrentState() == tdsMonitoring; }));
    delete frame.data();
}

TEST_F(FrameRig, DataAgeCountsFromTheLastReadingOnly) {
    bus.silent = true;
    open();
    Until([] { return false; }, 1500ms);
    EXPECT_EQ(frame->StatusBar()->PanelText(TFrame_Device::kDataAgePanel), "");
    bus.silent = false;
    ASSERT_TRUE(Until([&] {
        const QString age = frame->StatusBar()->PanelText(TFrame_Device::kDataAgePanel);
        return age == "Data age: 0 sec" || age == "Data age: 1 sec";
    }));
    // A frame too narrow for all its panels still shows the data age, on a
    // further line of its status bar.
    TStatusBar* bar = frame->StatusBar();
    frame->resize(bar->PanelWidth(TFrame_Device::kCaptionPanel) +
                      bar->PanelWidth(TFrame_Device::kDataAgePanel) + 20,
                  500);
    ASSERT_TRUE(Until([&] {
        const QRect age = bar->PanelRects(bar->width())[TFrame_Device::kDataAgePanel];
        return age.top() > 1 && age.bottom() < bar->height();
    })) << bar->width()
        << "x" << bar->height() << " frame " << frame->width() << " age "
        << bar->PanelRects(bar->width())[TFrame_Device::kDataAgePanel].top() << " hfw "
        << bar->heightForWidth(bar->width());
    // No more readings: the age grows.
    bus.silent = true;
    EXPECT_TRUE(Until(
        [&] {
            const QString age = frame->StatusBar()->PanelText(TFrame_Device::kDataAgePanel);
            return age.startsWith("Data age: ") && age.mid(10).section(' ', 0, 0).toInt() >= 2;
        },
        6s));
}

TEST_F(FrameRig, WakeFlagsSetThePollingPace) {
    open();
    TModbusInspectorMasterDevice* device = frame->Device();
    EXPECT_EQ(device->MonitorSleep(), 500); // not in view until the list says so
    device->SetMonitorSleep(100);           // neither pace: only a change of the flags sets one
    frame->SetWake(TFrame_Device::Wake_Logging, false);
    EXPECT_EQ(device->MonitorSleep(), 100);
    struct Step {
        TFrame_Device::TWakeFlag flag;
        bool on;
        int sleep;
    } steps[] = {
        {TFrame_Device::Wake_Selected, true, 25},  {TFrame_Device::Wake_Single, true, 25},
        {TFrame_Device::Wake_Selected, false, 25}, {TFrame_Device::Wake_Single, false, 500},
        {TFrame_Device::Wake_Script, true, 25},    {TFrame_Device::Wake_Script, false, 500},
    };
    for (const Step& s : steps) {
        frame->SetWake(s.flag, s.on);
        EXPECT_EQ(frame->Wake(s.flag), s.on);
        EXPECT_EQ(device->MonitorSleep(), s.sleep) << int(s.flag) << s.on;
    }
}

// Fast stop keeps the relay off against anyone switching it on, the row
// stays read-only while it holds, and switching off leaves the relay alone.
TEST_F(FrameRig, FastStopKeepsTheRelayOffUntilSwitchedOff) {
    open();
    ASSERT_TRUE(Until([&] { return row("Relay") >= 0; }));
    auto relay = [&](std::optional<uint8_t> set = {}) {
        return bus.withSlave(0x1A, [set](sim::SimDevice& s) {
            if (set) s.coils.at(2) = *set;
            return s.coils.at(2);
        });
    };
    relay(1);
    frame->SetFastStop(true);
    EXPECT_TRUE(frame->FastStop());
    ASSERT_TRUE(Until([&] { return relay() == 0; }));
    const QModelIndex cell = frame->SettingsModel()->index(row("Relay"), 1);
    EXPECT_FALSE(frame->SettingsModel()->flags(cell) & Qt::ItemIsUserCheckable);
    // Nor can the user switch it on.
    EXPECT_FALSE(frame->SettingsModel()->setData(cell, Qt::Checked, Qt::CheckStateRole));
    for (int i = 0; i < 3; ++i) {
        relay(1); // switched on by someone else
        ASSERT_TRUE(Until([&] { return relay() == 0; }, 2s)) << i;
    }
    frame->SetFastStop(false);
    EXPECT_FALSE(frame->FastStop());
    // The stop's last write may still be on its way; nothing after it.
    ASSERT_TRUE(Until([&] { return !frame->Busy(); }));
    const std::size_t writesBefore = bus.writes(0x1A).size();
    relay(1);
    Until([] { return false; }, 300ms);
    EXPECT_EQ(relay(), 1);
    for (std::size_t i = writesBefore; i < bus.writes(0x1A).size(); ++i)
        ADD_FAILURE() << "a write after fast stop ended: function "
                      << int(bus.writes(0x1A)[i].function) << " at " << bus.writes(0x1A)[i].address;
    EXPECT_TRUE(frame->SettingsModel()->flags(cell) & Qt::ItemIsUserCheckable);
}

// Switched on before the device has any registers: the worker finds the
// coil once the set is loaded; the frame closes while it runs.
TEST_F(FrameRig, FastStopFindsTheRelayLaterAndEndsWithTheFrame) {
    bus.silent = true;
    bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.coils.at(2) = 1; });
    open();
    frame->SetFastStop(true);
    Until([] { return false; }, 200ms);
    bus.silent = false;
    ASSERT_TRUE(Until(
        [&] { return bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.coils.at(2); }) == 0; }));
    frame->CloseFrame();
    EXPECT_FALSE(frame->FastStop());
}

// Every block is reported with this device's address and its own frames,
// failures included; the serial number read shows in its panel.
TEST_F(FrameRig, BlocksAndTheSerialNumberReachTheDeviceList) {
    bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.identification[2] = "HW1 \"FW 2.0\""; });
    struct Seen {
        std::mutex lock;
        std::set<int> results;
        bool foreign = false, empty = false;
    } seen;
    open();
    frame->SetOnBlockDone(
        [&seen](uint8_t id, TModException r, const TModRxTxLog& sent, const TModRxTxLog&) {
            std::lock_guard g(seen.lock);
            seen.results.insert(r);
            if (id != 0x1A || sent.buf[0] != 0x1A) seen.foreign = true;
            if (sent.length == 0) seen.empty = true;
        });
    std::vector<uint32_t> serials;
    frame->SetOnSerialNumberChanged([&](uint32_t sn) { serials.push_back(sn); });
    ASSERT_TRUE(Until([&] { return frame->SerialNumber() == 1234567; }));
    EXPECT_EQ(frame->StatusBar()->PanelText(TFrame_Device::kTableIdPanel), "{TICK} Table: FRAME");
    EXPECT_EQ(frame->StatusBar()->PanelText(TFrame_Device::kDescriptionPanel),
              "Descr: Test rectifier");
    EXPECT_TRUE(Until([&] {
        return frame->StatusBar()->PanelText(TFrame_Device::kVersionPanel) ==
               "Version: hw HW1, fw FW 2.0";
    })) << frame->StatusBar()->PanelText(TFrame_Device::kVersionPanel).toStdString();
    EXPECT_EQ(serials, std::vector<uint32_t>{1234567});
    EXPECT_EQ(frame->StatusBar()->PanelText(TFrame_Device::kSerialnumberPanel),
              "SN: 1234567 [rating plate], 0012D687 [info display]");
    bus.silent = true;
    ASSERT_TRUE(Until([&] {
        std::lock_guard g(seen.lock);
        return seen.results.count(meTimeout) == 1;
    }));
    frame->SetOnBlockDone({});
    std::lock_guard g(seen.lock);
    EXPECT_EQ(seen.results.count(meOk), 1u);
    EXPECT_FALSE(seen.foreign);
    EXPECT_FALSE(seen.empty);
}

TEST_F(FrameRig, OptionsPassedToTheDevice) {
    open();
    TModbusInspectorMasterDevice* device = frame->Device();
    struct {
        int retries, tries;
    } cases[] = {{0, 1}, {-3, 1}, {1, 2}, {4, 5}};
    for (auto c : cases) {
        frame->SetRetries(c.retries);
        EXPECT_EQ(device->tries(), c.tries) << c.retries;
        EXPECT_EQ(frame->Retries(), c.tries);
    }
    frame->SetStateUpOnly(true);
    EXPECT_TRUE(device->StateUpOnly());
    frame->SetSkipUnusedRegisters(true);
    EXPECT_TRUE(device->SkipUnusedRegisters());
    // The slider goes where it is asked, or nowhere.
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
    QWidget* panel = frame->Trackbar()->parentWidget();
    auto select = [&](const QString& name) {
        frame->SettingsInspector()->setCurrentIndex(frame->SettingsModel()->index(row(name), 0));
    };
    QWidget* inspector = frame->SettingsInspector();
    frame->SetSliderPosition(spBottom);
    select("Set voltage (V)");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(Until([&] { return panel->y() > inspector->y(); }));
    frame->SetSliderPosition(spTop);
    EXPECT_TRUE(Until([&] { return panel->y() < inspector->y(); }));
    frame->SetSliderPosition(spNone);
    select("Output enabled");
    select("Set voltage (V)");
    EXPECT_FALSE(panel->isVisible());
}

// Until the device monitors only the main toolbar shows, its device actions
// disabled or hidden; then the settings actions follow the device.
TEST_F(FrameRig, ActionsFollowTheDeviceState) {
    bus.silent = true;
    open();
    Until([] { return false; }, 300ms);
    EXPECT_TRUE(frame->MainToolBar()->isVisible());
    EXPECT_FALSE(frame->ClientPanel()->isVisible());
    EXPECT_FALSE(frame->Action(faDownload)->isEnabled());
    EXPECT_FALSE(frame->Action(faSetSerialNumber)->isVisible());
    EXPECT_EQ(frame->Action(faFlash)->toolTip(), "Upload Flash");
    EXPECT_FALSE(frame->Action(faFlash)->isEnabled());
    bus.silent = false;
    ASSERT_TRUE(Until([&] { return frame->ClientPanel()->isVisible(); }));
    EXPECT_TRUE(frame->Action(faDownload)->isEnabled());
    // Nothing unstored yet; an edit of an E register is.
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
    EXPECT_FALSE(frame->Action(faStore)->isEnabled());
    frame->SettingsModel()->setData(frame->SettingsModel()->index(row("Set voltage (V)"), 1),
                                    "50.0", Qt::EditRole);
    ASSERT_TRUE(Until([&] { return frame->Action(faStore)->isEnabled(); }));
    // The store goes out after the edit and is told.
    frame->Action(faStore)->trigger();
    ASSERT_TRUE(Until([&] { return frame->Message() == "Settings stored"; }))
        << frame->Message().toStdString();
    // A device that stops answering hides the inspectors again.
    frame->SetStateUpOnly(false);
    bus.silent = true;
    EXPECT_TRUE(Until([&] { return !frame->ClientPanel()->isVisible(); }));
    EXPECT_FALSE(frame->Action(faDownload)->isEnabled());
}

TEST_F(FrameRig, SettingsFilesSaveAndLoad) {
    test::TScriptedUserInterface ui;
    open();
    frame->SetUserInterface(&ui);
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "48.0"; }));
    QTemporaryDir dir;
    const std::string file = (dir.path() + "/frame.set").toStdString();
    ASSERT_TRUE(frame->SaveSettings(file));
    EXPECT_TRUE(frame->SaveReadings((dir.path() + "/frame.rd").toStdString()));
    bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10) = 555; });
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "55.5"; }));
    frame->LoadSettings(file);
    EXPECT_TRUE(Until([&] {
        return bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10); }) == 480;
    }));
    EXPECT_TRUE(Until([&] { return !frame->LoadingSettings(); }));
    EXPECT_EQ(value("Set voltage (V)"), "48.0");
    EXPECT_TRUE(ui.Messages.empty());
    // A file of another device type writes nothing and is told.
    const std::string other = (dir.path() + "/other.set").toStdString();
    {
        std::FILE* f = std::fopen(other.c_str(), "w");
        std::fputs("[Device]\nTableId=OTHER\n[Holding Registers]\nu_set=45.0\n", f);
        std::fclose(f);
    }
    frame->LoadSettings(other);
    ASSERT_TRUE(Until([&] { return !ui.Messages.empty(); }));
    EXPECT_TRUE(ui.Messages[0].Text.rfind("Loading settings failed", 0) == 0)
        << ui.Messages[0].Text;
    EXPECT_EQ(bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10); }), 480);
    // Any name is tried: a settings file saved without extension loads, a
    // file that is not there is told.
    const std::string bare = (dir.path() + "/dev3").toStdString();
    std::filesystem::copy_file(file, bare);
    bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10) = 555; });
    ASSERT_TRUE(Until([&] { return value("Set voltage (V)") == "55.5"; }));
    frame->LoadSettings(bare);
    EXPECT_TRUE(Until([&] {
        return bus.withSlave(0x1A, [](sim::SimDevice& s) { return s.holding.at(0x10); }) == 480;
    }));
    // Loaded without a word of refusal (the panel's text is the device's
    // state again by now).
    EXPECT_TRUE(Until([&] { return !frame->LoadingSettings(); }));
    EXPECT_EQ(ui.Messages.size(), 1u);
    frame->LoadSettings((dir.path() + "/frame.SET").toStdString());
    ASSERT_TRUE(Until([&] { return ui.Messages.size() == 2; }));
    EXPECT_NE(ui.Messages[1].Text.find("no such file"), std::string::npos) << ui.Messages[1].Text;
    EXPECT_FALSE(frame->SaveSettings("/nonexistent-dir/x.set"));
    EXPECT_EQ(ui.Messages.size(), 3u);
}

// The password is asked for on the main thread, whichever thread needs it.
TEST_F(FrameRig, PasswordIsAskedOnTheMainThread) {
    struct Ui : test::TScriptedUserInterface {
        std::vector<std::string> captions;
        bool offMain = false;
        std::optional<std::string> Input(const std::string& caption, const std::string& prompt,
                                         const std::string& initial, bool password) override {
            captions.push_back(caption + "/" + prompt + (password ? "/masked" : ""));
            if (QThread::currentThread() != qApp->thread()) offMain = true;
            return TScriptedUserInterface::Input(caption, prompt, initial, password);
        }
    } ui;
    open();
    frame->SetUserInterface(&ui);
    ui.InputAnswers = {std::nullopt};
    TModException r = meOk;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        r = frame->Device()->EnsureHmacSession();
        done = true;
    });
    ASSERT_TRUE(Until([&] { return done.load(); }));
    asker.join();
    EXPECT_NE(r, meOk); // cancelled
    EXPECT_EQ(ui.captions, std::vector<std::string>{"Enter password/Password/masked"});
    EXPECT_FALSE(ui.offMain);
}

TEST_F(FrameRig, CreateDeviceFrameFillsTheParentsLayout) {
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    QWidget* made = CreateDeviceFrame(&panel, &bus, 0x1A, &store);
    frame = qobject_cast<TFrame_Device*>(made);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(layout->indexOf(made), 0);
    CloseDeviceFrame(&panel); // not a frame: nothing
    EXPECT_TRUE(frame);
    CloseDeviceFrame(made);
    EXPECT_TRUE(Until([&] { return !frame; }));
}

} // namespace
} // namespace kalvo::ui

namespace kalvo::ui {
namespace {

// Closed from inside one of its own dialogs' loops (a logout or SIGTERM
// while a file dialog of the frame is open): the dialog is rejected, and
// the frame goes only after the loop has returned, not under it.
TEST_F(FrameRig, AFrameClosedWhileItsDialogRunsGoesAfterTheDialog) {
    open();
    ASSERT_TRUE(Until([&] { return frame->Action(faSaveSettings)->isEnabled(); }));
    bool stillThereAfterTheLoop = false;
    QTimer::singleShot(100, [&] {
        ASSERT_EQ(RunningDialogs(), 1);
        frame->CloseFrame();
        RejectRunningDialogs();
    });
    QPointer<TFrame_Device> watch = frame;
    frame->Action(faSaveSettings)->trigger(); // opens the save dialog and runs its loop
    stillThereAfterTheLoop = !watch.isNull();
    EXPECT_TRUE(stillThereAfterTheLoop);
    EXPECT_TRUE(Until([&] { return watch.isNull(); }));
}

// The emergency stop's key is never one of the frame's: two actions on one
// key would run neither.
TEST_F(FrameRig, TheFrameLeavesFastStopsKeyFree) {
    open();
    EXPECT_EQ(frame->Action(faSaveSettings)->shortcut(), QKeySequence()); // Ctrl+S by default
    EXPECT_EQ(frame->Action(faLoadSettings)->shortcut(), QKeySequence("ctrl+o"));
    frame->SetFastStopShortcut(QKeySequence(Qt::Key_F12)[0].toCombined());
    EXPECT_EQ(frame->Action(faSaveSettings)->shortcut(), QKeySequence("ctrl+s"));
    EXPECT_EQ(frame->Action(faSaveLogData)->shortcut(), QKeySequence());
    // Ctrl+S follows the visible tab: on the Logging tab it exports the log.
    frame->ShowLoggingTab();
    EXPECT_EQ(frame->Action(faSaveLogData)->shortcut(), QKeySequence("ctrl+s"));
    EXPECT_EQ(frame->Action(faSaveSettings)->shortcut(), QKeySequence());
    EXPECT_EQ(frame->Action(faLoadSettings)->shortcut(), QKeySequence());
}

} // namespace
} // namespace kalvo::ui
