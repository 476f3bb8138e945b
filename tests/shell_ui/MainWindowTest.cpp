// The real main window on Qt's offscreen platform: its actions, shortcuts and
// enabled states, the connect button, the status panels while connected to
// the simulator, full screen, and the small dialogs and helpers.
#include "UiTestSupport.h"
#include "common/AdvReg.h"
#include "common/KeyStore.h"
#include "common/RegistryLayout.h"
#include "link/LoopbackSocket.h"
#include "shell/ui/Form_Main.h"
#include "shell/ui/Form_SelectIP.h"
#include "support/TestSupport.h"
#include "widgets/DialogTracker.h"
#include "widgets/FileDropHandler.h"
#include "widgets/Forms.h"
#include "widgets/QtDispatcher.h"
#include "widgets/StatusBar.h"
#include "widgets/ToolbarTools.h"
#include "workspace/ui/Frame_Device.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <arpa/inet.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kalvo::ui {
namespace {

// Test fixture that gives each test a fresh temporary directory for its settings and files. SetUp
// registers the fixture's TQtDispatcher as the main dispatcher and TearDown clears it again.
// DeviceListWindowTest builds on this fixture's Make and Until.
class MainWindowTest : public ::testing::Test {
protected:
    // The application object has to exist before any widget is built, so this call comes first.
    // Registering the dispatcher lets work posted from other threads, such as a frame's polling
    // thread, reach the GUI thread during the test.
    void SetUp() override {
        test::App();
        SetMainDispatcher(&Dispatcher);
    }
    // Dispatcher is a member and is destroyed with the fixture, so the global pointer is reset
    // here and cannot outlive it.
    void TearDown() override { SetMainDispatcher(nullptr); }

    // The args stand in for the program's command line. The program directory ends with a slash.
    // The key store sits on the file "settings" in Dir, so values a test writes before calling
    // Make are what the window reads, and values the window writes at close can be read back
    // afterwards.
    std::unique_ptr<TForm_Main> Make(std::vector<std::string> args) {
        TStartupEnvironment env;
        env.Arguments = std::move(args);
        env.ProgramDirectory = Dir.path() + "/";
        env.WorkingDirectory = Dir.path();
        env.Store = std::make_shared<TKeyStore>(Dir.file("settings"));
        env.Dispatcher = &Dispatcher;
        return std::make_unique<TForm_Main>(std::move(env));
    }
    // Polls cond and processes events for up to 10 ms between checks, so timers, queued signals
    // and dispatched work keep running. cond is checked before the clock, so a condition that
    // already holds returns true without processing any events. The result is false once more than
    // ms milliseconds have passed (20 s by default).
    bool Until(const std::function<bool()>& cond, int ms = 20000) {
        QElapsedTimer t;
        t.start();
        while (!cond()) {
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    test::TempDir Dir;
    TQtDispatcher Dispatcher;
};

// Checks every entry of MainActions: the action exists as a child under its name and is the same
// object Action(Id) returns. Caption and hint are compared only when the table gives one, because
// an empty string makes *info.Caption false. Actions marked Pending must start disabled.
TEST_F(MainWindowTest, ActionsShortcutsAndStartingStates) {
    auto w = Make({"-no_splash", "-no_web"});
    for (const auto& info : MainActions()) {
        QAction* a = w->findChild<QAction*>(info.Name);
        ASSERT_NE(a, nullptr) << info.Name;
        EXPECT_EQ(a, w->Action(info.Id));
        if (*info.Caption) {
            EXPECT_EQ(a->text().toStdString(), info.Caption);
        }
        if (*info.Hint) {
            EXPECT_EQ(a->toolTip().toStdString(), info.Hint) << info.Name;
        }
        if (info.Pending) {
            EXPECT_FALSE(a->isEnabled()) << info.Name << " waits for its part";
        }
    }
    // The fixed key sequences, compared through QKeySequence so the text form and the stored form
    // must agree.
    struct {
        TMainAction Id;
        const char* Keys;
    } const shortcuts[] = {{TMainAction::ConnectSerial, "Ctrl+Shift+O"},
                           {TMainAction::ConnectTCP, "Ctrl+Shift+T"},
                           {TMainAction::ConnectUDP, "Ctrl+Shift+U"},
                           {TMainAction::Reconnect, "Ctrl+Shift+R"},
                           {TMainAction::Disconnect, "Ctrl+Shift+C"},
                           {TMainAction::Help, "F1"},
                           {TMainAction::FastStop, "Ctrl+S"}};
    for (const auto& s : shortcuts)
        EXPECT_EQ(w->Action(s.Id)->shortcut(), QKeySequence(s.Keys)) << s.Keys;
    // Starting state with no connection: TCP connect is on, Disconnect is off, and Reconnect and
    // LeaveProgram are hidden.
    EXPECT_TRUE(w->Action(TMainAction::ConnectTCP)->isEnabled());
    EXPECT_FALSE(w->Action(TMainAction::Disconnect)->isEnabled());
    EXPECT_FALSE(w->Action(TMainAction::Reconnect)->isVisible());
    EXPECT_FALSE(w->Action(TMainAction::LeaveProgram)->isVisible());
    EXPECT_TRUE(w->Action(TMainAction::ViewProgramInfo)->isEnabled());
    EXPECT_EQ(w->DevicePanelCaption()->text(), "Port Closed");
    EXPECT_TRUE(w->windowTitle().startsWith("Kalvo v")) << w->windowTitle().toStdString();
    // The status bar shows the description revision.
    EXPECT_TRUE(w->StatusPanels()->PanelText(4).startsWith("Device descr. rev.:"))
        << w->StatusPanels()->PanelText(4).toStdString();
}

TEST_F(MainWindowTest, ConnectedToTheSimulatorThroughTheStartOption) {
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--desc",
                       std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini", "--type",
                       "KR-4810", "--ids", "1,2,3"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    auto w = Make({"-no_splash", "-no_web", "-log_file", Dir.file("kalvo.log"), "-add_dev", "1,2,3",
                   "-open_TCP", "127.0.0.1;" + *port});
    w->show();
    // The start option only begins the connect, so the test waits with the event loop running
    // until it is open.
    ASSERT_TRUE(Until([&] { return w->Connection().IsOpen(); }));
    auto* bar = w->StatusPanels();
    EXPECT_EQ(bar->PanelText(0), "Host: 127.0.0.1");
    EXPECT_EQ(bar->PanelText(1), QString::fromStdString("Port: " + *port));
    EXPECT_EQ(bar->PanelText(2), "TCP");
    // Panel 0 is wider than its bare text, which shows the panel adds padding around the text.
    EXPECT_GT(bar->PanelWidth(0), bar->fontMetrics().horizontalAdvance("Host: 127.0.0.1"));
    EXPECT_EQ(w->DevicePanelCaption()->text(), "No device selected");
    EXPECT_EQ(w->DeviceList()->count(), 3);
    EXPECT_TRUE(w->Action(TMainAction::Disconnect)->isEnabled());
    EXPECT_FALSE(w->Action(TMainAction::ConnectTCP)->isEnabled());
    // Disconnect through the action: the status panels clear.
    w->Action(TMainAction::Disconnect)->trigger();
    // IsOpen alone is not enough here: the test also waits for Working to drop, so that the close
    // has fully finished before the panels are checked.
    ASSERT_TRUE(Until([&] { return !w->Connection().IsOpen() && !w->Connection().Working(); }));
    EXPECT_EQ(bar->PanelText(0), "");
    EXPECT_EQ(w->DevicePanelCaption()->text(), "Port Closed");
    // The window is closed and destroyed before the log is read, because "program close" is
    // expected only once the window has ended.
    w->close();
    w.reset();
    std::string log;
    test::RunResult r = test::run({"cat", Dir.file("kalvo.log")});
    EXPECT_NE(r.out.find("protocol opened"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("protocol closed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("program close"), std::string::npos) << r.out;
}

// Scans IDs 1 to 10 against a simulator that answers only on IDs 2 and 5. The list must end up
// with exactly those two, and the add/remove actions follow the scan's busy state.
TEST_F(MainWindowTest, ScanningFillsTheListAndRemoveEmptiesIt) {
    // For the project's pictures (KALVO_SCREENSHOT_DIR=dir), the scan goes at
    // a pace a picture can catch: the window with its progress dialog half-way.
    const char* pictures = getenv("KALVO_SCREENSHOT_DIR");
    const std::string examples = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--desc", examples, "--type",
                       "KR-4810", "--ids", "2,5"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    std::vector<std::string> args = {"-no_splash",          "-no_web",   "-log_file",
                                     Dir.file("kalvo.log"), "-open_TCP", "127.0.0.1;" + *port};
    // The description file is given only for the picture run; the normal run scans without it.
    if (pictures) args.insert(args.end(), {"-dev_file", examples});
    auto w = Make(args);
    w->show();
    ASSERT_TRUE(Until([&] { return w->Connection().IsOpen(); }));
    EXPECT_FALSE(w->Action(TMainAction::RemoveDevice)->isEnabled());
    ASSERT_TRUE(w->Action(TMainAction::Scan1_10)->isEnabled());
    // A 400 ms pause between probes slows the scan enough for the picture; with a pause of 0 the
    // normal run is not slowed down.
    w->DeviceManagement().SetScanPauseMs(pictures ? 400 : 0);
    w->Action(TMainAction::Scan1_10)->trigger();
    // While the scan is on the bus the list-changing actions wait.
    EXPECT_FALSE(w->Action(TMainAction::AddDevice)->isEnabled());
    if (pictures) {
        // Returns the visible progress dialog among the top-level widgets, or null while none is
        // shown.
        auto dialog = [] {
            for (QWidget* t : QApplication::topLevelWidgets())
                if (auto* f = qobject_cast<TForm_Progress*>(t); f && f->isVisible()) return f;
            return static_cast<TForm_Progress*>(nullptr);
        };
        // The picture is taken once both devices are listed and the progress value has reached 6.
        // With the 400 ms pause the scan of 1 to 10 is still running at that point.
        ASSERT_TRUE(Until([&] {
            return dialog() && dialog()->ProgressBar()->value() >= 6 &&
                   w->DeviceList()->count() == 2;
        }));
        w->resize(1000, 640);
        QApplication::processEvents();
        dialog()->layout()->activate();
        QPixmap picture = w->grab();
        const QPixmap box = dialog()->grab();
        // The offscreen platform draws no window frame: a plain one with the
        // dialog's title stands in for it.
        QPainter painter(&picture);
        // The title strip is one font line plus 8 pixels. The outer rectangle centres the box and
        // the strip and adds a one-pixel border on each side. Example: a 1000x640 window, a
        // 300x120 box and a 25-pixel title give left (700/2)-1 = 349, top (495/2)-1 = 246 and a
        // size of 302x147.
        const int title = painter.fontMetrics().height() + 8;
        const QRect outer((picture.width() - box.width()) / 2 - 1,
                          (picture.height() - box.height() - title) / 2 - 1, box.width() + 2,
                          box.height() + title + 2);
        // The Dark fill followed by a Highlight fill inset by one pixel leaves a one-pixel Dark
        // frame.
        painter.fillRect(outer, w->palette().color(QPalette::Dark));
        painter.fillRect(outer.adjusted(1, 1, -1, -1), w->palette().color(QPalette::Highlight));
        painter.setPen(w->palette().color(QPalette::HighlightedText));
        painter.drawText(QRect(outer.left() + 8, outer.top() + 1, box.width(), title),
                         Qt::AlignVCenter | Qt::AlignLeft, dialog()->windowTitle());
        // The dialog's picture goes below the title strip, inside the one-pixel frame.
        painter.drawPixmap(outer.left() + 1, outer.top() + 1 + title, box);
        painter.end();
        EXPECT_TRUE(picture.save(QString(pictures) + "/scan-in-progress.png"));
    }
    // Busy drops once the scan has probed its whole range.
    ASSERT_TRUE(Until([&] { return !w->DeviceManagement().Busy(); }));
    ASSERT_EQ(w->DeviceList()->count(), 2);
    // IDs are listed in the order the scan found them.
    EXPECT_EQ(w->ListedIds(), (std::vector<uint8_t>{2, 5}));
    EXPECT_TRUE(w->Action(TMainAction::AddDevice)->isEnabled());
    // The first entry found is selected: it can be removed.
    ASSERT_TRUE(w->SelectedId());
    EXPECT_TRUE(w->Action(TMainAction::RemoveDevice)->isEnabled());
    // Removal is by ID, taken from the current selection.
    w->DeleteDeviceEntry(*w->SelectedId());
    EXPECT_EQ(w->DeviceList()->count(), 1);
    w->close();
}

// The connect must run in the background: the event loop keeps ticking, the wait cursor shows, and
// a second connect stays blocked until the attempt fails and a message box reports the failure.
TEST_F(MainWindowTest, AHostThatNeverAnswersLeavesTheWindowResponsive) {
    // A loopback listener whose accept queue is full drops every handshake.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The address is zero-initialised, so sin_port is 0 and bind picks a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // Reads back the port the system chose, for the later OpenTcp call.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // The connects are non-blocking, so each one returns at once instead of waiting on its own
    // handshake while filling the listener's queue.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    auto w = Make({"-no_splash", "-no_web"});
    w->show();
    // Counts 10 ms timer rounds during the connect, to show the event loop was not blocked.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // The failed connect says why in a box; it is answered as a user would.
    QString told;
    // Accepts any modal message box as it appears and keeps its text, so the failure report does
    // not stall the test.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            told = box->text();
            box->accept();
        }
    });
    closer.start(10);
    // This returns at once with the connect still pending (Working is true), which is what makes
    // the following checks possible.
    w->OpenTcp("127.0.0.1", ntohs(a.sin_port), false);
    EXPECT_TRUE(w->Connection().Working());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_FALSE(w->Action(TMainAction::ConnectTCP)->isEnabled()) << "no second connect meanwhile";
    ASSERT_TRUE(Until([&] { return !w->Connection().Working(); }));
    // Ten or more rounds of the 10 ms timer mean events were processed throughout the wait.
    EXPECT_GE(ticks, 10) << "the event loop ran while the connect waited";
    EXPECT_FALSE(w->Connection().IsOpen());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(w->Action(TMainAction::ConnectTCP)->isEnabled());
    EXPECT_TRUE(Until([&] { return !told.isEmpty(); })) << "the failure is told";
    // The queue fillers and the listener are closed only after the attempt has ended.
    for (int f : fillers) close(f);
    close(listener);
}

// Binding UDP as the connect action makes it the button's default action and the marked entry of
// the button's drop-down menu.
TEST_F(MainWindowTest, ConnectButtonFollowsTheBoundAction) {
    auto w = Make({"-no_splash", "-no_web"});
    w->Connection().SetConnectAction(TMainAction::ConnectUDP);
    EXPECT_EQ(w->ConnectButton()->defaultAction(), w->Action(TMainAction::ConnectUDP));
    EXPECT_EQ(w->ConnectMenu()->Marked(), w->Action(TMainAction::ConnectUDP));
    EXPECT_EQ(w->ConnectButton()->menu(), w->ConnectMenu());
    // Its menu: Reconnect, separator, the three connect actions.
    const auto actions = w->ConnectMenu()->actions();
    // Five entries are expected, but only the first three positions are pinned down here.
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0], w->Action(TMainAction::Reconnect));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2], w->Action(TMainAction::ConnectSerial));
}

// The single-shot timer fires inside the modal loop that trigger enters, reads the form and
// accepts it, so trigger returns with the values filled in. If no TForm_RichEdit is the active
// modal widget, title stays empty and cancelShown stays true, so the checks fail.
TEST_F(MainWindowTest, ProgramInfoShowsVersionCommandLineAndPorts) {
    auto w = Make({"-no_splash", "-no_web", "-devel"});
    QString title, text;
    bool cancelShown = true;
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TForm_RichEdit*>(QApplication::activeModalWidget());
        if (!form) return;
        title = form->windowTitle();
        text = form->Text()->toPlainText();
        cancelShown = form->CancelButton()->isVisible();
        form->accept();
    });
    w->Action(TMainAction::ViewProgramInfo)->trigger();
    EXPECT_EQ(title, "Program info");
    EXPECT_FALSE(cancelShown) << "only its OK button";
    EXPECT_TRUE(text.contains("Version:")) << text.toStdString();
    EXPECT_TRUE(text.contains("GPL-3.0-or-later")) << text.toStdString();
    // The command-line arguments appear joined with single spaces.
    EXPECT_TRUE(text.contains("-no_splash -no_web -devel")) << text.toStdString();
    EXPECT_TRUE(text.contains("Detected comports:")) << text.toStdString();
}

// Ctrl+Tab on the last row wraps to row 0, and Ctrl+Shift+Backtab on row 0 wraps back to the last
// row. Adding Alt leaves the row where it was.
TEST_F(MainWindowTest, CtrlTabStepsThroughTheDeviceListAndWraps) {
    auto w = Make({"-no_splash", "-no_web", "-add_dev", "4,5,6"});
    w->show();
    auto* list = w->DeviceList();
    ASSERT_EQ(list->count(), 3);
    list->setCurrentRow(2);
    QTest::keyClick(list, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(list->currentRow(), 0);
    QTest::keyClick(list, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(list->currentRow(), 2);
    QTest::keyClick(list, Qt::Key_Tab, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(list->currentRow(), 2) << "not with Alt";
}

// The registry lives in its own scope, so it is gone before Make opens the same settings file.
// With auto-hide on, the status bar starts hidden.
TEST_F(MainWindowTest, AutoHiddenStatusBarShowsNearTheBottomEdge) {
    {
        TVostraRegistry registry(std::make_shared<TKeyStore>(Dir.file("settings")));
        registry.WriteBool(settings::WindowAutoHideStatusBar, true);
    }
    auto w = Make({"-no_splash", "-no_web"});
    w->resize(800, 600);
    w->show();
    auto* bar = w->StatusPanels();
    EXPECT_FALSE(bar->isVisible());
    QWidget* client = w->centralWidget();
    // Sends a synthetic mouse move to the central widget, with the local position and its global
    // equivalent.
    auto moveTo = [&](QPoint local) {
        QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(client->mapToGlobal(local)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(client, &move);
    };
    // Three pixels above the client's bottom edge, inside the 10-pixel band that reveals the bar.
    moveTo(QPoint(100, client->height() - 3));
    EXPECT_TRUE(bar->isVisible()) << "the bottom 10 pixels show it";
    moveTo(QPoint(100, 50));
    EXPECT_FALSE(bar->isVisible());
}

// Full screen shows the LeaveProgram action and a remark in panel 6. Plain F11 leaves full screen
// and clears both.
TEST_F(MainWindowTest, FullScreenShowsTheExitButtonAndTheRemark) {
    auto w = Make({"-no_splash", "-no_web"});
    w->show();
    w->SetFullScreen(true);
    EXPECT_TRUE(w->Action(TMainAction::LeaveProgram)->isVisible());
    EXPECT_EQ(w->StatusPanels()->PanelText(6), "Press F11 to leave full screen mode");
    QTest::keyClick(w.get(), Qt::Key_F11);
    EXPECT_FALSE(w->FullScreen());
    EXPECT_FALSE(w->Action(TMainAction::LeaveProgram)->isVisible());
    EXPECT_EQ(w->StatusPanels()->PanelText(6), "");
    // Shift+F11 must not switch back into full screen.
    QTest::keyClick(w.get(), Qt::Key_F11, Qt::ShiftModifier);
    EXPECT_FALSE(w->FullScreen()) << "only F11 without modifiers";
}

// Live forms without the workspace library: a plain widget per entry that
// records what the list asked of it.
struct WidgetFrame : IDeviceListFrame {
    // The test's map of living frames by ID. The constructor adds each frame and the destructor
    // erases it, so the map shows which frames the window still holds.
    std::map<uint8_t, WidgetFrame*>& Live;
    uint8_t Id;
    QPointer<QWidget> Widget;
    TDeviceFrameEvents Events;
    bool Stop = false;
    uint32_t Serial = 0;
    int* DeletedInDialog = nullptr; // counts deletions while a dialog's loop runs
    // The label is parented to the frame's container and added to its layout when the container
    // has one.
    WidgetFrame(std::map<uint8_t, WidgetFrame*>& live, uint8_t id, QWidget* parent)
        : Live(live), Id(id), Widget(new QLabel(QString("frame %1").arg(id), parent)) {
        if (parent->layout()) parent->layout()->addWidget(Widget);
        Live[id] = this;
    }
    // A deletion made while any dialog's loop runs increments the test's counter. The QPointer is
    // null if the label was already destroyed with its parent, and deleting null does nothing.
    ~WidgetFrame() override {
        if (DeletedInDialog && RunningDialogs() > 0) ++*DeletedInDialog;
        Live.erase(Id);
        delete Widget;
    }
    void SetShown(bool on) override { Widget->setVisible(on); }
    void SetSelectedWake(bool) override {}
    void SetSingleWake(bool) override {}
    // Records the fast-stop state that the tests read back.
    void SetFastStop(bool on) override { Stop = on; }
    // The test sets Serial before it fires SerialNumberChanged, so the window reads the new value.
    uint32_t SerialNumber() const override { return Serial; }
    // There is no Modbus device behind these frames.
    TAdvModbusMasterDevice* Device() const override { return nullptr; }
};

// Adds a simulator-backed window whose device frames are WidgetFrame objects instead of real ones.
class DeviceListWindowTest : public MainWindowTest {
protected:
    std::map<uint8_t, WidgetFrame*> Frames;
    // Held in the fixture so the simulator outlives the window created in the test body.
    std::unique_ptr<test::Process> Sim;
    int DeletedInDialog = 0;

    // A window connected to a simulator with the given entries, its frames
    // made here.
    std::unique_ptr<TForm_Main> Connected(const std::string& ids) {
        // This simulator gets no description file and answers only on the given IDs.
        Sim = std::make_unique<test::Process>(
            std::vector<std::string>{KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", ids});
        const auto port = Sim->waitFor("tcp: 127.0.0.1:");
        // A null result on any failure lets the test stop at ASSERT_TRUE(w).
        if (!port) return nullptr;
        auto w = Make({"-no_splash", "-no_web", "-log_file", Dir.file("kalvo.log"), "-add_dev", ids,
                       "-open_TCP", "127.0.0.1;" + *port});
        // The factory is installed before show. Each frame is keyed by the request's ID, reports
        // its deletions to the fixture's counter, keeps the event callbacks, and starts in the
        // request's fast-stop state.
        w->SetDeviceFrameFactory([this](QWidget* parent, tModbusMasterProtocol*, TCustomIniFile*,
                                        const TDeviceFrameRequest& r, TDeviceFrameEvents e) {
            auto f = std::make_unique<WidgetFrame>(Frames, r.Id, parent);
            f->DeletedInDialog = &DeletedInDialog;
            f->Events = std::move(e);
            f->Stop = r.FastStop;
            return f;
        });
        w->show();
        if (!Until([&] { return w->Connection().IsOpen(); })) return nullptr;
        return w;
    }
    // Grabs the button and reads pixel (2,2) near its top-left corner; the fast-stop tests compare
    // this colour against lime, red and the palette colour.
    static QColor Painted(QToolButton* b) { return b->grab().toImage().pixelColor(2, 2); }
};

TEST_F(DeviceListWindowTest, EveryEntryHasItsFrameAndTheListShowsItsState) {
    auto w = Connected("1,2,3");
    ASSERT_TRUE(w);
    w->Devices().Find(2)->SetAliasLevel(1, "Pump");
    auto* list = w->DeviceList();
    ASSERT_EQ(list->count(), 3);
    // Three frames exist even though only one of them is shown.
    ASSERT_EQ(Frames.size(), 3u) << "every entry polls, not only the selected one";
    list->setCurrentRow(1);
    // Selecting row 1 (ID 2) shows that frame, hides the other two and hides the caption label.
    EXPECT_FALSE(Frames[2]->Widget->isHidden());
    EXPECT_TRUE(Frames[1]->Widget->isHidden() && Frames[3]->Widget->isHidden());
    EXPECT_TRUE(w->DevicePanelCaption()->isHidden());
    EXPECT_EQ(w->DeviceFrame(), Frames[2]);

    QListWidgetItem* item = list->item(1);
    EXPECT_EQ(item->text(), "Pump");
    EXPECT_EQ(item->toolTip(), "ID: 2");
    EXPECT_EQ(item->data(Qt::UserRole + 2).toInt(), 2) << "nothing heard yet";
    EXPECT_FALSE(item->flags() & Qt::ItemIsEditable) << "no serial number yet";

    // A block reported from the polling thread reaches the list through the dispatcher.
    std::thread([&] { Frames[2]->Events.BlockDone(2, meOk, {}, {}); }).join();
    ASSERT_TRUE(Until([&] { return item->data(Qt::UserRole + 2).toInt() == 1; }));

    Frames[2]->Serial = 255;
    Frames[2]->Events.SerialNumberChanged(255);
    // The serial number appears in decimal, then as eight hex digits with an h suffix: 255 becomes
    // 000000ffh.
    EXPECT_EQ(item->toolTip(), "ID: 2, SN: 255 [000000ffh]");
    ASSERT_TRUE(item->flags() & Qt::ItemIsEditable);
    item->setText("Boiler"); // as the in-place editor commits
    EXPECT_EQ(item->text(), "Boiler");
    // A second store on the same file finds the alias under the serial's eight hex digits, so the
    // rename is written at once rather than at close.
    TKeyStore store(Dir.file("settings"));
    TRegValue alias;
    ASSERT_TRUE(store.ReadValue(settings::kDeviceAliasKey, "000000ff", alias));
    EXPECT_EQ(alias.Str, "Boiler");

    // The list's Delete key removes the selected entry and its frame.
    QTest::keyClick(list, Qt::Key_Delete);
    // Delete removes row 1 (ID 2). The frame's destructor has already erased ID 2 from Frames.
    EXPECT_EQ(list->count(), 2);
    EXPECT_FALSE(Frames.count(2));

    w->Action(TMainAction::Disconnect)->trigger();
    ASSERT_TRUE(Until([&] { return !w->Connection().IsOpen() && !w->Connection().Working(); }));
    // The disconnect destroys every frame. Entry 1, which has no alias, shows its bare ID again.
    EXPECT_TRUE(Frames.empty());
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 2).toInt(), 0);
    EXPECT_EQ(list->item(0)->text(), "1");
    // Fresh settings leave the fast-stop feature off, so its action stays disabled.
    EXPECT_FALSE(w->Action(TMainAction::FastStop)->isEnabled()) << "use fast stop is off";
    w->close();
}

TEST_F(MainWindowTest, TheListsContextMenuOffersAddAllOnlyWhileSomeEntryIsNoDefault) {
    {
        TVostraRegistry registry(std::make_shared<TKeyStore>(Dir.file("settings")));
        // With "4" as the only default device, the list starts with one entry carrying the default
        // mark.
        registry.WriteString(settings::DeviceListDefaultDevices, "4");
    }
    auto w = Make({"-no_splash", "-no_web"});
    w->show();
    QStringList names;
    for (QAction* a : w->DeviceListMenu()->actions())
        names << (a->isSeparator() ? "-" : a->objectName());
    // The menu's order as object names, with "-" for each separator.
    EXPECT_EQ(names.join(' '),
              "Action_RemoveDeviceFromDefault Action_AddDeviceToDefault "
              "Action_AddAllDevicesToDefault - Action_AddDevice Action_AddDeviceBySN - "
              "Action_RemoveDevice Action_RemoveAllDevices - Action_MoveDeviceId - "
              "Action_Scan_1_10 Action_Scan_1_50 Action_Scan_1_100 Action_Scan_All");
    auto* list = w->DeviceList();
    QAction* addAll = w->Action(TMainAction::AddAllDevicesToDefault);
    // Emitting the request signal directly runs the window's handler, which updates the enabled
    // states. The menu is hidden at once so nothing waits on it.
    auto openMenu = [&] {
        emit list->customContextMenuRequested(QPoint(5, 5));
        w->DeviceListMenu()->hide();
    };
    ASSERT_EQ(list->count(), 1); // the default device
    openMenu();
    EXPECT_FALSE(addAll->isEnabled());
    EXPECT_EQ(list->item(0)->data(Qt::UserRole + 3).toInt(), 0) << "the default mark";
    // Entry 9 is not a default device: it gets no mark and makes "add all to default" available.
    ASSERT_TRUE(w->AddDeviceEntry(uint8_t(9), std::string()));
    openMenu();
    EXPECT_TRUE(addAll->isEnabled());
    EXPECT_FALSE(list->item(1)->data(Qt::UserRole + 3).isValid());
}

TEST_F(DeviceListWindowTest, FastStopPaintsItsButtonsAndEndsOnlyWhenConfirmed) {
    {
        TVostraRegistry registry(std::make_shared<TKeyStore>(Dir.file("settings")));
        registry.WriteBool(settings::MiscUseFastStop, true);
        registry.WriteInteger(settings::MiscFastStopShortcut, 0x4000 | 0x2000 | 'F');
    }
    auto w = Connected("1,2");
    ASSERT_TRUE(w);
    QAction* stop = w->Action(TMainAction::FastStop);
    EXPECT_EQ(stop->toolTip(), "All power relays off");
    EXPECT_EQ(stop->shortcut(), QKeySequence("Ctrl+Shift+F"));
    ASSERT_TRUE(stop->isEnabled());
    // The right toolbar carries four buttons, named ToolButton_FastStop0 to 3.
    QList<QToolButton*> buttons;
    for (int i = 0; i < 4; ++i)
        buttons << w->RightToolBar()->findChild<QToolButton*>(
            QString("ToolButton_FastStop%1").arg(i));
    ASSERT_FALSE(buttons.contains(nullptr));
    const QColor lime(0, 255, 0);
    // While the feature is on and fast stop is off, every button paints lime.
    for (auto* b : buttons) EXPECT_EQ(Painted(b), lime);

    // Switching on does not ask: it checks the action, calls SetFastStop(true) on each frame and
    // paints the buttons red.
    stop->trigger();
    EXPECT_TRUE(stop->isChecked());
    EXPECT_TRUE(Frames[1]->Stop && Frames[2]->Stop);
    for (auto* b : buttons) EXPECT_EQ(Painted(b), QColor(Qt::red));

    QString asked;
    QColor whileAsked; // the buttons stay red until the end is confirmed
    // Switching off opens a modal question, and trigger blocks inside its loop. A heap timer
    // therefore polls every 5 ms. Once it finds the box, it stops and deletes itself, records the
    // text and the colour, and clicks the chosen button. which is captured by value because the
    // timer outlives this call.
    auto answer = [&](QMessageBox::StandardButton which) {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [&, timer, which] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                timer->stop();
                timer->deleteLater();
                asked = box->text();
                whileAsked = Painted(buttons[0]);
                box->button(which)->click();
            }
        });
        timer->start(5);
    };
    // No keeps fast stop on and leaves the frames stopped.
    answer(QMessageBox::No);
    stop->trigger();
    EXPECT_EQ(asked, "End Stop?");
    EXPECT_EQ(whileAsked, QColor(Qt::red));
    EXPECT_TRUE(stop->isChecked()) << "No keeps it on";
    EXPECT_TRUE(Frames[1]->Stop);
    // Yes clears the check and the frames' stop state.
    answer(QMessageBox::Yes);
    stop->trigger();
    EXPECT_FALSE(stop->isChecked());
    EXPECT_FALSE(Frames[1]->Stop || Frames[2]->Stop);

    // On again, then the connection closes: off, and the buttons fall back
    // to the toolbar's colour.
    stop->trigger();
    ASSERT_TRUE(stop->isChecked());
    // A disconnect turns fast stop off and disables it, and the buttons return to the palette's
    // Window colour.
    w->Action(TMainAction::Disconnect)->trigger();
    ASSERT_TRUE(Until([&] { return !w->Connection().IsOpen() && !w->Connection().Working(); }));
    EXPECT_FALSE(stop->isChecked());
    EXPECT_FALSE(stop->isEnabled());
    for (auto* b : buttons) EXPECT_EQ(Painted(b), b->palette().color(QPalette::Window));
    w->close();
    w.reset();
    // The shortcut and the feature flag are written back at close.
    TVostraRegistry registry(std::make_shared<TKeyStore>(Dir.file("settings")));
    EXPECT_TRUE(registry.ReadBool(settings::MiscUseFastStop));
    EXPECT_EQ(registry.ReadInteger(settings::MiscFastStopShortcut), 0x6000 | 'F');
}

// A close that arrives during a modal file dialog must not delete the window or its frames inside
// that dialog's loop.
TEST_F(DeviceListWindowTest, ClosingWhileADialogRunsDeletesNothingInsideItsLoop) {
    auto w = Connected("1,2");
    ASSERT_TRUE(w);
    ASSERT_EQ(Frames.size(), 2u);
    std::optional<std::string> chosen = "not asked";
    int dialogsWhenClosed = -1;
    bool returned = false, shownWhenReturned = false;
    // The close request (a terminate signal, a logout) comes while the user
    // is in a file dialog.
    QTimer::singleShot(0, w.get(), [&] {
        QTimer::singleShot(100, [&] {
            dialogsWhenClosed = RunningDialogs();
            // An entry removed meanwhile: its frame waits for the loop too.
            w->DeleteDeviceEntry(1);
            w->Terminate();
        });
        // chosen starts as "not asked", so an empty result shows that the dialog actually ran and
        // was cancelled.
        chosen = w->Ui().SaveFile("Save Settings to File", Dir.file("device.set"),
                                  {{"Settings", {"*.set"}}});
        returned = true;
        shownWhenReturned = w->isVisible() && Frames.size() == 2;
    });
    // Waits until the dialog has returned and the deferred close has hidden the window.
    ASSERT_TRUE(Until([&] { return returned && !w->isVisible(); }));
    EXPECT_EQ(dialogsWhenClosed, 1);
    EXPECT_TRUE(shownWhenReturned) << "the window and its frames went after the dialog's loop";
    EXPECT_FALSE(chosen) << "the dialog was cancelled";
    EXPECT_TRUE(Frames.empty());
    // Counts frame deletions that happened while RunningDialogs() was above zero.
    EXPECT_EQ(DeletedInDialog, 0) << "a frame went inside the dialog's loop";
    EXPECT_FALSE(w->Connection().IsOpen());
    w.reset();
}

TEST_F(MainWindowTest, ClosingDuringAScanEndsTheScanBeforeTheConnection) {
    // IDs 1..39 are silent: each probe waits out its time-out, so the close
    // comes while a probe is on the bus.
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "40"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    // The progress dialog's value, or 0 while no progress dialog is shown.
    auto progress = [] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<TForm_Progress*>(t); f && f->isVisible())
                return f->ProgressBar()->value();
        return 0;
    };
    // Runs twice. The second pass destroys the window right after Terminate, without waiting for
    // the close to finish.
    for (const bool quitAtOnce : {false, true}) {
        SCOPED_TRACE(quitAtOnce ? "the program quits while the close runs" : "the close ends");
        auto w = Make({"-no_splash", "-no_web", "-open_TCP", "127.0.0.1;" + *port});
        w->show();
        ASSERT_TRUE(Until([&] { return w->Connection().IsOpen(); }));
        w->DeviceManagement().SetScanPauseMs(0);
        w->Action(TMainAction::Scan1_100)->trigger();
        // At least 2 means the first probe has passed, per the comment.
        ASSERT_TRUE(Until([&] { return progress() >= 2; })); // past the first probe
        // The scan holds one busy device while it runs.
        EXPECT_EQ(w->BusyDeviceCount(), 1);
        // As a terminate signal closes: no question, the scan ends first.
        w->Terminate();
        // Terminate returns while the probe is still counted as bus work, so the close finishes
        // later, on the event loop.
        EXPECT_GT(w->DeviceManagement().BusWorkCount(), 0) << "the probe in flight";
        if (!quitAtOnce) {
            ASSERT_TRUE(Until([&] { return !w->isVisible(); }));
            EXPECT_FALSE(w->Connection().IsOpen());
            // Once the close has finished, no bus work remains.
            EXPECT_EQ(w->DeviceManagement().BusWorkCount(), 0);
        }
        // AddressSanitizer: no scan device left on the freed connection; and
        // the window's end does not hang on a close still waiting for the scan.
        w.reset();
    }
}

TEST_F(MainWindowTest, FastStopsKeyWinsWithTheFocusInAFrame) {
    {
        TVostraRegistry registry(std::make_shared<TKeyStore>(Dir.file("settings")));
        registry.WriteBool(settings::MiscUseFastStop, true);
    }
    const std::string examples = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--desc", examples, "--type",
                       "KR-4810", "--ids", "1"});
    const auto port = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(port);
    auto w = Make({"-no_splash", "-no_web", "-dev_file", examples, "-add_dev", "1", "-open_TCP",
                   "127.0.0.1;" + *port});
    // Uses the real frame factory, so a real frame with its own item views takes the focus.
    w->SetDeviceFrameFactory(CreateDeviceListFrame);
    w->show();
    w->activateWindow();
    ASSERT_TRUE(Until([&] { return w->Connection().IsOpen() && w->DeviceFrame(); }));
    QAbstractItemView* inspector = nullptr;
    // Takes any visible item view other than the device list; if there are several, the last one
    // found is used.
    ASSERT_TRUE(Until([&] {
        for (auto* v : w->findChildren<QAbstractItemView*>())
            if (v != w->DeviceList() && v->isVisible()) inspector = v;
        return inspector != nullptr;
    }));
    inspector->setFocus();
    QApplication::processEvents();
    QAction* stop = w->Action(TMainAction::FastStop);
    ASSERT_TRUE(stop->isEnabled());
    QTest::keyClick(inspector, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(stop->isChecked()) << "Ctrl+S in the inspector";

    // Also from another window of the program (a frame's own window).
    stop->setChecked(false);
    // Both the action and the devices' stop state are cleared before the second try.
    w->Devices().SetFastStop(false);
    // A separate top-level window with the focus: the shortcut still checks the action, so it
    // works from the program's other windows too.
    QLineEdit other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    other.setFocus();
    QTest::keyClick(&other, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(stop->isChecked()) << "Ctrl+S in another window";
}

TEST_F(MainWindowTest, AFirstStartTakesFourFifthsOfTheScreen) {
    auto w = Make({"-no_splash", "-no_web"});
    w->show();
    const QRect area = w->screen()->availableGeometry();
    // Four fifths of the available area, but at least 1000x700 unless the screen is smaller. A
    // 1920x1040 area gives 1536x832; an 800x600 area gives 800x600.
    const QSize expected(std::max(area.width() * 4 / 5, std::min(1000, area.width())),
                         std::max(area.height() * 4 / 5, std::min(700, area.height())));
    // The size is polled rather than read once, because it may settle only after show, through the
    // event loop.
    ASSERT_TRUE(Until([&] { return w->size() == expected; }, 5000))
        << w->width() << "x" << w->height() << " on " << area.width() << "x" << area.height();
    // Where it is placed (centred) is StartWindowRect's, tested with the settings.
}

TEST(StatusBarTest, KeywordPanelsAndCopy) {
    test::App();
    TStatusBar bar;
    bar.resize(800, 24);
    // The {IMPORT} keyword is left out of the shown text, which keeps its leading space, and it
    // adds room for an image.
    bar.SetPanelText(0, "{IMPORT} Device descr. rev.: 7");
    // Setting index 2, even to empty, gives three panels; panel 1 was never set.
    bar.SetPanelText(2, "");
    EXPECT_EQ(bar.PanelCount(), 3);
    const int textOnly = bar.fontMetrics().horizontalAdvance(" Device descr. rev.: 7");
    // The width is the text plus two borders, 2 pixels, the image size and 1 pixel.
    EXPECT_EQ(bar.PanelWidth(0),
              textOnly + 2 * TStatusBar::kBorder + 2 + TStatusBar::kImageSize + 1);
    EXPECT_EQ(bar.PanelAt({1, 3}), 0);
    // A point 5 pixels past the last of the three panels hits none of them.
    EXPECT_EQ(bar.PanelAt({bar.PanelWidth(0) + bar.PanelWidth(1) + bar.PanelWidth(2) + 5, 3}), -1);
    QAction copy("Copy to Clipboard");
    bar.SetCopyAction(&copy);
    QContextMenuEvent onFirst(QContextMenuEvent::Mouse, QPoint(3, 3),
                              bar.mapToGlobal(QPoint(3, 3)));
    // The menu would block: only record the panel, as the event handler does first.
    QTimer::singleShot(0, [] {
        if (auto* m = QApplication::activePopupWidget()) m->close();
    });
    QApplication::sendEvent(&bar, &onFirst);
    EXPECT_EQ(bar.ContextPanel(), 0);
    copy.trigger();
    // The copy takes the recorded panel's text without its keyword.
    EXPECT_EQ(QApplication::clipboard()->text(), " Device descr. rev.: 7");
    // Painted panels are read from the description, keywords left out.
    bar.SetPanelText(3, "Port: /dev/ttyUSB0");
    // The description joins the non-empty panels with " | ". Panel 0 appears there without the
    // leading space the clipboard text keeps.
    EXPECT_EQ(bar.accessibleDescription(), "Device descr. rev.: 7 | Port: /dev/ttyUSB0");
}

// A bar narrower than its panels goes on to a second line instead of
// drawing the last panels past its right edge.
TEST(StatusBarTest, PanelsThatDoNotFitGoOnToAnotherLine) {
    test::App();
    TStatusBar bar;
    bar.SetPanelText(0, "Slave ID: 02h [2d]");
    bar.SetPanelText(1, "SN: 4810002 [rating plate], 00496512 [info display]");
    bar.SetPanelText(2, "Data age: 0.2 s");
    const int all = bar.PanelWidth(0) + bar.PanelWidth(1) + bar.PanelWidth(2);
    // The height needed when every panel fits on one line.
    const int oneLine = bar.heightForWidth(all);
    EXPECT_EQ(bar.PanelRects(all).back().top(), bar.PanelRects(all).front().top());

    // A width for exactly two panels: the third wraps to a second line starting at x 0, and every
    // rectangle stays within the taller height.
    const int narrow = bar.PanelWidth(0) + bar.PanelWidth(1);
    const std::vector<QRect> rects = bar.PanelRects(narrow);
    EXPECT_EQ(rects[1].top(), rects[0].top());
    EXPECT_GT(rects[2].top(), rects[0].top());
    EXPECT_EQ(rects[2].left(), 0);
    EXPECT_GT(bar.heightForWidth(narrow), oneLine);
    for (const QRect& r : rects) EXPECT_LE(r.bottom(), bar.heightForWidth(narrow));
    // Narrower than one panel: that panel still takes a line of its own.
    EXPECT_EQ(bar.PanelRects(10)[1].left(), 0);

    // Resizing to the narrow width makes PanelAt use the wrapped layout. A point 5 pixels right of
    // panel 2 on its line hits nothing.
    bar.resize(narrow, bar.heightForWidth(narrow));
    EXPECT_EQ(bar.PanelAt(rects[2].center()), 2);
    EXPECT_EQ(bar.PanelAt({rects[2].right() + 5, rects[2].center().y()}), -1);
}

TEST(ToolbarToolsTest, SeparatorsOnlyAfterShownButtons) {
    test::App();
    QToolBar bar;
    QAction* s1 = bar.addSeparator();
    QAction* a = bar.addAction("a");
    QAction* s2 = bar.addSeparator();
    QAction* s3 = bar.addSeparator();
    QAction* b = bar.addAction("b");
    QAction* s4 = bar.addSeparator();
    // b is hidden before the first tidy, so a is the only shown button. s1 is hidden because it
    // leads, s2 and s4 because no shown button follows them, and s3 because it follows another
    // separator.
    b->setVisible(false);
    TidySeparators(&bar);
    EXPECT_FALSE(s1->isVisible()) << "none at the start";
    EXPECT_TRUE(a->isVisible());
    EXPECT_FALSE(s2->isVisible()) << "the last shown one is hidden";
    EXPECT_FALSE(s3->isVisible()) << "none after another separator";
    EXPECT_FALSE(s4->isVisible());
    b->setVisible(true);
    // Once b is shown, only s2 sits between two shown buttons; s3 follows s2, and s4 is last.
    TidySeparators(&bar);
    EXPECT_TRUE(s2->isVisible());
    EXPECT_FALSE(s3->isVisible());
    EXPECT_FALSE(s4->isVisible()) << "a separator that ends up last is hidden";
}

TEST(SelectIPTest, PortBoxTakesDigitsAndPingRunsOffTheGuiThread) {
    test::App();
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    std::thread::id pingedOn;
    // The ping function records its thread and then blocks until release is set, so the test can
    // check the dialog while the ping is pending.
    TForm_SelectIP dialog(nullptr, [&](const std::string& host) {
        pingedOn = std::this_thread::get_id();
        std::unique_lock l(lock);
        cv.wait(l, [&] { return release; });
        return host == "127.0.0.1" ? std::string("Ping OK, (1ms)") : std::string("Ping Failed");
    });
    EXPECT_EQ(dialog.windowTitle(), "Select IP & Port");
    EXPECT_EQ(dialog.Port(), 502);
    EXPECT_FALSE(dialog.CheckBox_Reuse_Connection()->isVisibleTo(&dialog));
    dialog.Edit_Port()->clear();
    // Letters and the minus sign are dropped as they are typed, leaving "502".
    QTest::keyClicks(dialog.Edit_Port(), "5a0-2x");
    EXPECT_EQ(dialog.Edit_Port()->text(), "502");
    // setText bypasses the typed-key filter, so the box can hold "abc", which Port reads as 0.
    dialog.Edit_Port()->setText("abc");
    EXPECT_EQ(dialog.Port(), 0);
    dialog.SetHost("127.0.0.1");
    QSignalSpy answered(&dialog, &TForm_SelectIP::pingAnswered);
    // Trigger returns while the ping function is still blocked on another thread.
    dialog.Action_Ping()->trigger();
    EXPECT_TRUE(dialog.Pinging());
    // The GUI thread keeps running while the ping waits.
    QApplication::processEvents();
    {
        std::lock_guard g(lock);
        release = true;
    }
    cv.notify_all();
    // Accepts the box that reports the ping's answer, so the signal can be delivered.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    closer.start(10);
    // Runs the event loop for up to 10 s until the answer arrives.
    ASSERT_TRUE(answered.wait(10000));
    EXPECT_EQ(answered.at(0).at(0).toString(), "Ping OK, (1ms)");
    EXPECT_NE(pingedOn, std::this_thread::get_id());
    EXPECT_FALSE(dialog.Pinging());
}

TEST(SelectIPTest, PortBoxTakesOnlyAPortAndItsEditingKeys) {
    test::App();
    TForm_SelectIP dialog(nullptr, [](const std::string&) { return std::string(); });
    QLineEdit* port = dialog.Edit_Port();
    struct Case {
        const char* typed;
        const char* shown;
        int port; // 0: not a port, OK is off
    } cases[] = {
        {"50215020", "50215", 50215},
        {"65535", "65535", 65535},
        {"70000", "70000", 0},
        {"0", "0", 0},
        {"1", "1", 1},
    };
    for (const Case& c : cases) {
        port->clear();
        QTest::keyClicks(port, c.typed);
        EXPECT_EQ(port->text(), c.shown) << c.typed;
        EXPECT_EQ(dialog.Port(), c.port) << c.typed;
        EXPECT_EQ(dialog.Button_OK()->isEnabled(), c.port != 0) << c.typed;
    }
    // The keys of any edit box move and delete as they always do.
    port->setText("502");
    QTest::keyClick(port, Qt::Key_Home);
    QTest::keyClick(port, Qt::Key_1);
    EXPECT_EQ(port->text(), "1502");
    QTest::keyClick(port, Qt::Key_End);
    QTest::keyClick(port, Qt::Key_Backspace);
    QTest::keyClick(port, Qt::Key_Left);
    QTest::keyClick(port, Qt::Key_Delete);
    EXPECT_EQ(port->text(), "15");
    QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(port, Qt::Key_8);
    EXPECT_EQ(port->text(), "8");
    // Tab goes from the host to its port.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.Edit_Host()->setFocus();
    QTest::keyClick(dialog.Edit_Host(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), port);
}

// Closing the dialog while a ping waits for its host does not wait for the
// ping: its answer is dropped when it comes.
TEST(SelectIPTest, ClosingDuringAPingDoesNotWaitForIt) {
    test::App();
    // The gate is shared with the ping function by value, so it stays alive after the dialog is
    // gone. The 10 s limit keeps the ping thread from waiting forever.
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool release = false, done = false;
    };
    auto gate = std::make_shared<Gate>();
    auto dialog = std::make_unique<TForm_SelectIP>(nullptr, [gate](const std::string&) {
        std::unique_lock l(gate->lock);
        gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->release; });
        gate->done = true;
        gate->cv.notify_all();
        return std::string("Ping OK, (1ms)");
    });
    dialog->SetHost("127.0.0.1");
    dialog->Action_Ping()->trigger();
    ASSERT_TRUE(dialog->Pinging());
    // The dialog is destroyed while the ping is blocked; done still being false shows the
    // destructor did not wait for it.
    dialog.reset();
    {
        std::unique_lock l(gate->lock);
        EXPECT_FALSE(gate->done) << "the close waited for the ping";
        gate->release = true;
    }
    gate->cv.notify_all();
    std::unique_lock l(gate->lock);
    // Waits until the ping has returned its answer, then runs events for 100 ms so that any posted
    // answer would show up.
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->done; }));
    l.unlock();
    // Nothing of the dialog is reached any more: no answer box comes.
    QTest::qWait(100);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(FileDropHandlerTest, EachFileThenAllJoined) {
    test::App();
    QWidget target;
    target.show();
    std::vector<QString> each;
    QString all;
    auto* handler = new TFileDropHandler(&target);
    handler->OnFileDrop = [&](const QString& f) { each.push_back(f); };
    handler->OnFilesDrop = [&](const QString& f) { all = f; };
    EXPECT_TRUE(target.acceptDrops());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a.set"), QUrl::fromLocalFile("/tmp/b.psc")});
    // A drop goes to the widget that accepted the drag's entry.
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &drop);
    // OnFileDrop fires once per file, in URL order. OnFilesDrop fires once with all the paths
    // joined by ';'.
    EXPECT_EQ(each, (std::vector<QString>{"/tmp/a.set", "/tmp/b.psc"}));
    EXPECT_EQ(all, "/tmp/a.set;/tmp/b.psc");
    delete handler;
    EXPECT_FALSE(target.acceptDrops());
}

TEST(FormsTest, SelectRichEditAndSplash) {
    test::App();
    TForm_Select select;
    // A fresh TForm_Select is 300x150 and its check box is hidden.
    EXPECT_EQ(select.size(), QSize(300, 150));
    EXPECT_FALSE(select.CheckBox()->isVisibleTo(&select));
    TForm_RichEdit rich;
    rich.WriteLine(TForm_RichEdit::Bold, "Version:");
    rich.WriteLine(TForm_RichEdit::Normal, "\t2.0.0");
    EXPECT_TRUE(rich.Text()->toPlainText().startsWith("Version:"));
    bool allowed = false;
    // accept closes the form only while CanClose returns true.
    rich.CanClose = [&] { return allowed; };
    rich.show();
    rich.accept();
    EXPECT_TRUE(rich.isVisible()) << "CanClose said no";
    allowed = true;
    rich.accept();
    EXPECT_FALSE(rich.isVisible());
    QWidget main;
    TForm_Splash splash(&main);
    splash.ShowSplash();
    EXPECT_TRUE(splash.isVisible());
    // The splash hides itself through its 2000 ms timer. The loop waits up to 20 s, and the 1900
    // ms floor leaves room for timer slack.
    EXPECT_EQ(splash.Timer()->interval(), 2000);
    QElapsedTimer shown;
    shown.start();
    while (splash.isVisible() && shown.elapsed() < 20000) QTest::qWait(20);
    EXPECT_FALSE(splash.isVisible()) << "the timer hides it";
    EXPECT_GE(shown.elapsed(), 1900);
}

// An update server that takes the connection and then says nothing: both
// checks the start begins hang in their handshake, and the window's close
// does not wait for them.
TEST_F(MainWindowTest, ClosingAbortsTheUpdateChecksOfTheStart) {
    // The listener accepts connections but never sends anything, so the HTTPS handshake of both
    // update checks stays pending.
    test::LoopbackSocket server;
    const std::string url =
        "https://127.0.0.1:" + std::to_string(server.listen()) + "/public/Kalvo/update.inf";
    auto w = Make({"-no_splash", "-prog_update_url", url, "-dev_update_url", url});
    w->show();
    // Both checks run at once, and their actions stay disabled while they do.
    ASSERT_TRUE(Until([&] { return w->Updates().Running() == 2; }));
    EXPECT_FALSE(w->Action(TMainAction::CheckProgramUpdate)->isEnabled());
    EXPECT_FALSE(w->Action(TMainAction::CheckDevUpdate)->isEnabled());
    // Accepting both connections confirms each check reached the server before the close.
    test::LoopbackSocket first = server.accept(), second = server.accept();
    ASSERT_TRUE(first.valid() && second.valid()) << "both checks reached the server";
    QElapsedTimer closing;
    closing.start();
    w->close();
    ASSERT_TRUE(Until([&] { return !w->isVisible(); }, 5000));
    w.reset();
    // The close must finish well within the wait of a stalled handshake: under 2 s.
    EXPECT_LT(closing.elapsed(), 2000);
}

} // namespace
} // namespace kalvo::ui
