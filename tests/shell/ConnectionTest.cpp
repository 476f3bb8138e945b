// The connection workflow without a window: connect through COM port, TCP and
// UDP against the simulator, the enable managers through connect and
// disconnect, the serial open rules, the port dialog's choices, reconnect as
// last and COM ports that come and go.
#include "shell/Connection.h"
#include "ScriptedUserInterface.h"
#include "common/AtomicFile.h"
#include "common/KeyStore.h"
#include "common/RegistryLayout.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"
#include "link/SerialPort.h"
#include "support/TestSupport.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;
using test::TempDir;
using test::TScriptedUserInterface;

// Records every call the controller makes on its view (panels, caption, bound button, log lines,
// dialogs, close notices) so the tests can assert on what a window would show. The IP dialog is
// answered from a queue the test fills beforehand.
class TTestView : public IConnectionView {
public:
    // Starts as three empty panels, so a closed connection compares equal to
    // std::vector<std::string>(3). SetStatusPanel grows the vector if a higher index arrives.
    std::vector<std::string> Panels = std::vector<std::string>(3);
    // Same text the controller writes back on disconnect, so the closed state is checked against
    // this initial value.
    std::string Caption = "Port Closed";
    // Stays empty until the controller binds the connect button; a cancelled port dialog must
    // leave it empty.
    std::optional<TMainAction> Bound;
    std::vector<std::string> LogLines;
    std::vector<std::string> Ports;
    // Each SelectIP call takes one entry from the front. A std::nullopt entry, or an empty queue,
    // answers as Cancel.
    std::deque<std::optional<TSelectIPValues>> IpAnswers;
    // Counts every dialog shown, cancelled ones included; the reconnect test compares it before
    // and after to prove no dialog appeared.
    int SelectIpCalls = 0;
    bool LastShowReuse = false;
    int Reloads = 0;
    int QuestionsClosed = 0;
    std::vector<std::string> PowerLineSetups;
    // Thread on which ConnectionClosed ran; it stays a default id until then.
    std::thread::id ClosedOn;

    // Indexes past the end grow the vector instead of failing, so a panel beyond the third is kept
    // too.
    void SetStatusPanel(int i, const std::string& text) override {
        if (i >= int(Panels.size())) Panels.resize(std::size_t(i) + 1);
        Panels[std::size_t(i)] = text;
    }
    void SetDevicePanelCaption(const std::string& c) override { Caption = c; }
    void BindConnectButton(TMainAction a) override { Bound = a; }
    // Copies the values the dialog was prefilled with, taken before an answer overwrites them.
    std::vector<TSelectIPValues> Offered; // what each IP dialog showed
    bool SelectIP(const std::string&, TSelectIPValues& v, bool showReuse) override {
        ++SelectIpCalls;
        Offered.push_back(v);
        LastShowReuse = showReuse;
        // Returning false here leaves v as the controller filled it.
        if (IpAnswers.empty()) return false;
        auto a = IpAnswers.front();
        IpAnswers.pop_front();
        if (!a) return false;
        v = *a;
        return true;
    }
    void Log(const std::string& text) override { LogLines.push_back(text); }
    void ReloadDeviceData() override { ++Reloads; }
    std::vector<std::string> ComPorts() override { return Ports; }
    // Only counted; ComPortsArrivingAndLeaving expects exactly one close when a port goes while
    // its question is open.
    void CloseActiveQuestion() override { ++QuestionsClosed; }
    // Held until the test releases it (at most 5 s) when HoldPowerLine is set.
    bool HoldPowerLine = false;
    // Set by the test to let a held set-up continue. A promise's future can be taken only once, so
    // HoldPowerLine serves a single PowerLineSetup call per view.
    std::promise<void> PowerLineRelease;
    // True only if the release came within the 5 s wait. It is false if the release never came or
    // came later, for example because the set-up blocked the thread that should release it.
    bool PowerLineReleasedInTime = false;
    // Records the port and always reports success. When held, it blocks whatever thread calls it.
    // The power-line test depends on that thread not being the test's main thread.
    bool PowerLineSetup(const std::string& port) override {
        PowerLineSetups.push_back(port);
        if (HoldPowerLine)
            PowerLineReleasedInTime = PowerLineRelease.get_future().wait_for(
                                          std::chrono::seconds(5)) == std::future_status::ready;
        return true;
    }
    // Keeps only the thread id; derived views call this base before adding their own reaction.
    void ConnectionClosed() override { ClosedOn = std::this_thread::get_id(); }
    // Exact whole-line match, not a substring search.
    bool Logged(const std::string& line) const {
        return std::find(LogLines.begin(), LogLines.end(), line) != LogLines.end();
    }
};

// A simulator process and the address it listens on.
struct TSim {
    // Owns the simulator process; tests that need the port to vanish kill and reset it.
    std::unique_ptr<Process> P;
    std::string Address; // port number for IP, device path for serial
};

TSim StartSim(const std::string& transport) {
    TSim sim;
    // "--rtu" and "--ascii" take no listen address; the simulator reports the serial device it
    // made.
    const std::string arg = transport == "--rtu" || transport == "--ascii" ? "" : "127.0.0.1:0";
    std::vector<std::string> argv{KALVO_SIM_EXE, transport};
    if (!arg.empty()) argv.push_back(arg);
    argv.insert(argv.end(), {"--ids", "1"});
    sim.P = std::make_unique<Process>(argv);
    // TCP and UDP each have their own prefix; every other transport reports with "port: ".
    const std::string prefix = transport == "--tcp"   ? "tcp: 127.0.0.1:"
                               : transport == "--udp" ? "udp: 127.0.0.1:"
                                                      : "port: ";
    // For IP transports what follows the prefix is only the port number, which tests pass to
    // std::stoi and put into "Port: " panels.
    sim.Address = sim.P->waitFor(prefix).value_or("");
    return sim;
}

// Each test gets a fresh temporary key store, so registry values written by one test never reach
// another. C is built from the members above it, so it must stay declared after them.
class ConnectionTest : public ::testing::Test {
protected:
    TempDir Dir;
    std::shared_ptr<TKeyStore> Store = std::make_shared<TKeyStore>(Dir.path());
    TVostraRegistry Registry{Store};
    TEventLoopDispatcher Dispatcher;
    TScriptedUserInterface Ui;
    TTestView View;
    TMainEnableManagers Managers;
    std::unique_ptr<TConnectionController> C =
        std::make_unique<TConnectionController>(Dispatcher, Ui, View, Registry, Managers);

    // Serves the dispatcher until the controller is idle and cond holds.
    bool Until(const std::function<bool()>& cond) {
        // Also waits for the controller's worker to finish, so cond is never judged while a
        // connect or disconnect is half done. It gives up after 20 s and returns false, which the
        // callers' ASSERT_TRUE turns into a failure.
        return Dispatcher.runUntil([&] { return !C->Working() && cond(); },
                                   std::chrono::seconds(20));
    }
    // After the controller goes idle, runs whatever the last step posted to the dispatcher. The
    // comma expression still yields true.
    bool Settle() {
        return Until([] { return true; }) && (Dispatcher.processPending(), true);
    }
    // The answer must be queued before ConnectTcp, because the dialog is answered from IpAnswers
    // inside that call. The port text is converted with std::stoi and narrowed to uint16_t.
    void ConnectTcpTo(const std::string& port) {
        View.IpAnswers.push_back(TSelectIPValues{"127.0.0.1", uint16_t(std::stoi(port)), false});
        C->ConnectTcp();
        ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    }
    // Waits until the protocol object is freed as well, not just closed, so the next connect
    // starts from no object.
    void Disconnect() {
        C->Disconnect();
        ASSERT_TRUE(Until([&] { return !C->IsOpen() && !C->Protocol(); }));
    }
};

// Each condition that follows the connection, with its value while open.
struct TConnectionCondition {
    // Shown in failure messages to say which condition differed.
    const char* Name;
    std::function<bool(TMainEnableManagers&)> Read;
    // The condition's value while connected; when closed, ExpectConditions expects the opposite.
    bool WhileOpen;
};
const std::vector<TConnectionCondition> kConnectionConditions{
    {"Disconnect.Disconnected", [](auto& m) { return m.Disconnect.Disconnected(); }, false},
    {"ConnectNerix.ProtocolDisconnected",
     [](auto& m) { return m.ConnectNerix.ProtocolDisconnected(); }, false},
    {"ConnectSerial.Connected", [](auto& m) { return m.ConnectSerial.Connected(); }, true},
    {"ConnectTcp.Connected", [](auto& m) { return m.ConnectTcp.Connected(); }, true},
    {"ConnectUdp.Connected", [](auto& m) { return m.ConnectUdp.Connected(); }, true},
    {"Reconnect.Connected", [](auto& m) { return m.Reconnect.Connected(); }, true},
    {"Scan.Disconnected", [](auto& m) { return m.Scan.Disconnected(); }, false},
    {"Import.Connected", [](auto& m) { return m.Import.Connected(); }, true},
    {"AddBySn.Disconnected", [](auto& m) { return m.AddBySn.Disconnected(); }, false},
    {"Move.Disconnected", [](auto& m) { return m.Move.Disconnected(); }, false},
    {"CheckProgramUpdate.Connected", [](auto& m) { return m.CheckProgramUpdate.Connected(); },
     true},
    {"CheckDevUpdate.Connected", [](auto& m) { return m.CheckDevUpdate.Connected(); }, true},
    {"FastStop.Disconnected", [](auto& m) { return m.FastStop.Disconnected(); }, false},
    {"Setup.Connected", [](auto& m) { return m.Setup.Connected(); }, true},
};

// Checks every entry of the table at once, so a manager that does not follow SetConnected shows up
// by name.
void ExpectConditions(TMainEnableManagers& m, bool open) {
    for (const auto& c : kConnectionConditions)
        EXPECT_EQ(c.Read(m), open ? c.WhileOpen : !c.WhileOpen)
            << c.Name << (open ? " open" : " closed");
}

// A default-built set of managers with nothing connected or listed.
TEST(MainEnableTest, InitialConditionsAndPendingActions) {
    TMainEnableManagers m;
    ExpectConditions(m, false);
    // With nothing listed and nothing selected, both list conditions start set, which keeps these
    // actions off.
    EXPECT_TRUE(m.RemoveDevice.ListEmpty() && m.RemoveDevice.NoDeviceSelected());
    EXPECT_TRUE(m.Move.ListEmpty() && m.Move.NoDeviceSelected());
    EXPECT_TRUE(m.FastStop.ListEmpty());
    EXPECT_FALSE(m.Reconnect.Used());
    EXPECT_FALSE(m.DisconnectNerix.Connected());
    EXPECT_TRUE(m.ConnectNerix.Allowed());
    EXPECT_FALSE(m.UpdateNow.Available());
    EXPECT_FALSE(m.LeaveProgram.FullScreen());
    // The hiding managers start hidden; the connect actions start enabled.
    EXPECT_FALSE(m.Reconnect.Enabled());
    EXPECT_FALSE(m.LeaveProgram.Enabled());
    EXPECT_TRUE(m.ConnectSerial.Enabled() && m.ConnectTcp.Enabled() && m.ConnectUdp.Enabled());
    // Actions whose part is not built stay disabled whatever else holds.
    for (const auto& info : MainActions()) {
        // Looked up before the Pending check, but used only for pending actions.
        auto* mgr = m.ForAction(info.Id);
        if (!info.Pending) continue;
        // The range scans follow Scan All's manager.
        if (!mgr) mgr = &m.Scan;
        EXPECT_FALSE(mgr->Enabled()) << info.Name;
    }
    // Fast stop: connected, a listed device, and the feature switched on.
    m.SetConnected(true);
    m.FastStop.SetListEmpty(false);
    m.FastStop.SetUsed(false);
    EXPECT_FALSE(m.FastStop.Enabled()) << "use fast stop is off";
    m.FastStop.SetUsed(true);
    EXPECT_TRUE(m.FastStop.Enabled());
    m.FastStop.SetListEmpty(true);
    EXPECT_FALSE(m.FastStop.Enabled());
}

// One manager set carried through all cases. Each case sets all three inputs, so nothing from the
// previous case decides the next.
TEST(MainEnableTest, TheDeviceListAndABusyListActionDriveTheListActions) {
    TMainEnableManagers m;
    m.SetConnected(true);
    // The first three fields are inputs; the rest are the expected enabled states of the six list
    // actions.
    struct Case {
        bool empty, selected, scanning;
        bool remove, removeAll, move, scan, add, addToDefault;
    } cases[] = {
        {true, false, false, false, false, false, true, true, false},
        {false, false, false, false, true, false, true, true, false},
        {false, true, false, true, true, true, true, true, true},
        // While a scan or a move is on the bus nothing else changes the list.
        {false, true, true, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.empty << c.selected << c.scanning);
        m.SetDeviceList(c.empty, c.selected);
        m.SetScanning(c.scanning);
        EXPECT_EQ(m.RemoveDevice.Enabled(), c.remove);
        EXPECT_EQ(m.RemoveAllDevices.Enabled(), c.removeAll);
        EXPECT_EQ(m.Move.Enabled(), c.move);
        EXPECT_EQ(m.Scan.Enabled(), c.scan);
        EXPECT_EQ(m.AddDevice.Enabled(), c.add);
        EXPECT_EQ(m.AddToDefault.Enabled(), c.addToDefault);
        // Disconnect is disabled exactly while a scan or move runs, whatever the list holds.
        EXPECT_EQ(m.Disconnect.Enabled(), !c.scanning);
    }
}

TEST(MainEnableTest, ScanCopiesItsStateToTheRangeScans) {
    std::map<TMainAction, bool> enabled;
    std::vector<std::unique_ptr<TCallbackEnableTarget>> targets;
    // The factory makes one callback target per action and keeps it alive in targets; enabled
    // holds each action's latest state.
    TMainEnableManagers m([&](TMainAction a) {
        auto t = std::make_unique<TCallbackEnableTarget>();
        t->OnEnabled = [&enabled, a](bool e) { enabled[a] = e; };
        targets.push_back(std::move(t));
        return targets.back().get();
    });
    // Before Scan's conditions clear, the range scans are off like Scan itself.
    EXPECT_FALSE(enabled[TMainAction::Scan1_50]);
    // Clearing Scan's last two conditions must switch on Scan All and each range scan together.
    m.Scan.SetUnavailable(false);
    m.Scan.SetDisconnected(false);
    EXPECT_TRUE(enabled[TMainAction::Scan1_10] && enabled[TMainAction::Scan1_50] &&
                enabled[TMainAction::Scan1_100] && enabled[TMainAction::ScanAll]);
}

TEST(MainActionsTest, CaptionsShortcutsAndTags) {
    EXPECT_STREQ(MainActionInfo(TMainAction::ConnectSerial).Caption, "Connect through COMPORT");
    EXPECT_STREQ(MainActionInfo(TMainAction::Reconnect).Hint, "Reconnect as Last");
    EXPECT_STREQ(MainActionInfo(TMainAction::Disconnect).Shortcut, "Ctrl+Shift+C");
    // These tags are the values stored as the default connect action: 2 for UDP and 3 for TCP, and
    // 1 picks the serial connect, as ConnectActionTagsAndRestore shows.
    EXPECT_EQ(MainActionInfo(TMainAction::ConnectUDP).Tag, 2);
    EXPECT_EQ(MainActionInfo(TMainAction::ConnectTCP).Tag, 3);
    struct {
        int Code;
        // Empty text means the code has no text form; both 0 and 0x40BA map to "".
        const char* Text;
    } const shortcuts[] = {{0x4053, "Ctrl+S"},
                           {0x6000 | 'X', "Ctrl+Shift+X"},
                           {0x8000 | 0x70, "Alt+F1"},
                           {0, ""},
                           {0x40BA, ""}};
    for (const auto& s : shortcuts) EXPECT_EQ(ShortcutCodeToText(s.Code), s.Text) << s.Code;
    // Back to the stored code, whatever order the modifiers come in.
    for (const auto& s : shortcuts) {
        // Codes without text cannot round-trip, so only the entries with text are parsed back.
        if (*s.Text) {
            EXPECT_EQ(ShortcutTextToCode(s.Text), s.Code) << s.Text;
        }
    }
    // Modifiers written in a different order still give the same code as "Ctrl+Shift+X".
    EXPECT_EQ(ShortcutTextToCode("Shift+Ctrl+X"), 0x6000 | 'X');
    EXPECT_EQ(ShortcutTextToCode("Ctrl+Alt+Del"), 0xC02E);
    // A lower-case letter parses to the upper-case key code.
    EXPECT_EQ(ShortcutTextToCode("s"), 'S');
    // Empty text, a missing key, an unknown key or modifier, and an out-of-range function key all
    // give 0.
    for (const char* bad : {"", "Ctrl+", "Ctrl+Tab", "Hyper+S", "Ctrl+F25"})
        EXPECT_EQ(ShortcutTextToCode(bad), 0) << bad;
}

TEST_F(ConnectionTest, TcpThroughTheDialogThenDisconnectAndReconnectAsLast) {
    auto sim = StartSim("--tcp");
    ASSERT_FALSE(sim.Address.empty());
    ConnectTcpTo(sim.Address);
    EXPECT_EQ(View.Panels[0], "Host: 127.0.0.1");
    EXPECT_EQ(View.Panels[1], "Port: " + sim.Address);
    EXPECT_EQ(View.Panels[2], "TCP");
    EXPECT_EQ(View.Caption, "No device selected");
    EXPECT_TRUE(View.Logged("protocol opened"));
    EXPECT_EQ(View.Bound, TMainAction::ConnectTCP);
    // 3 is the stored value for TCP, the same as its tag.
    EXPECT_EQ(Registry.ReadInteger(settings::MiscDefaultConnectAction), 3);
    EXPECT_EQ(Registry.ReadString(settings::TcpHost), "127.0.0.1");
    EXPECT_EQ(Registry.ReadInteger(settings::TcpPort), std::stoi(sim.Address));
    EXPECT_GE(View.Reloads, 1);
    EXPECT_FALSE(View.LastShowReuse) << "reuse box only with devel";
    // The busy cursor count is back to zero once the connect has ended, while MaxBusy keeps its
    // peak.
    EXPECT_EQ(Ui.Busy, 0);
    EXPECT_GE(Ui.MaxBusy, 1) << "the connect showed the busy cursor";
    ExpectConditions(Managers, true);
    // Reconnect as Last stays hidden while connected and is shown only once a dialog-made
    // connection has closed.
    EXPECT_FALSE(Managers.Reconnect.Enabled());
    EXPECT_TRUE(Managers.Disconnect.Enabled());
    // A transaction goes through the window's protocol object.
    TModBuffer data{};
    // A Modbus read of holding registers (function 3) for device 1: start register 0 and count 1,
    // each as two big-endian bytes, with len giving the request length.
    data[0] = 0, data[1] = 0, data[2] = 0, data[3] = 1;
    uint16_t len = 4;
    EXPECT_EQ(C->Protocol()->TxRx(1, 3, data, len, true, 0), 0);

    Disconnect();
    EXPECT_TRUE(View.Logged("protocol closed"));
    EXPECT_EQ(View.Caption, "Port Closed");
    EXPECT_EQ(View.Panels, std::vector<std::string>(3));
    ExpectConditions(Managers, false);
    EXPECT_TRUE(Managers.Reconnect.Enabled()) << "shown after a dialog connect";

    // The dialog count from before, so the reconnect can be shown to have reused the stored host
    // and port.
    const int dialogs = View.SelectIpCalls;
    C->Execute(TMainAction::Reconnect);
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_EQ(View.SelectIpCalls, dialogs) << "reconnect shows no dialog";
    EXPECT_EQ(View.Panels[1], "Port: " + sim.Address);
    Disconnect();
}

TEST_F(ConnectionTest, UdpStoresTheValuesOfTheSuccessfulOpen) {
    auto sim = StartSim("--udp");
    ASSERT_FALSE(sim.Address.empty());
    // Host and port are those of the UDP simulator; they are stored only because this open
    // succeeds.
    View.IpAnswers.push_back(TSelectIPValues{"127.0.0.1", uint16_t(std::stoi(sim.Address)), true});
    C->ConnectUdp();
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_EQ(View.Panels[2], "UDP");
    EXPECT_EQ(Registry.ReadString(settings::UdpHost), "127.0.0.1");
    EXPECT_EQ(Registry.ReadInteger(settings::UdpPort), std::stoi(sim.Address));
    // 2 is the stored value for UDP.
    EXPECT_EQ(Registry.ReadInteger(settings::MiscDefaultConnectAction), 2);
    Disconnect();
}

TEST_F(ConnectionTest, FailedIpOpensSayWhyAndTheNextConnectReplacesTheObject) {
    // An unknown name and a refused port: both leave a closed object and a
    // box that says why, logged too.
    C->OpenTcp("no-such-host.invalid", 502, false);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(C->IsOpen());
    // A failed open still leaves a closed protocol object behind; only the next connect or
    // disconnect replaces it.
    ASSERT_NE(C->Protocol(), nullptr);
    // A port with nothing listening, so the connect is refused rather than timing out.
    const int refused = test::freePort();
    C->OpenTcp("127.0.0.1", uint16_t(refused), false);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(C->IsOpen());
    // Exactly one box per failure, each of kind Error and each also logged.
    ASSERT_EQ(Ui.Messages.size(), 2u);
    EXPECT_EQ(Ui.Messages[0].Text,
              "Unable to connect to no-such-host.invalid:502: the host name is not known");
    EXPECT_EQ(Ui.Messages[1].Text,
              "Unable to connect to 127.0.0.1:" + std::to_string(refused) + ": Connection refused");
    for (const auto& m : Ui.Messages) {
        EXPECT_EQ(m.Kind, TMessageKind::Error);
        EXPECT_TRUE(View.Logged(m.Text));
    }
    EXPECT_FALSE(View.Logged("protocol opened"));
    EXPECT_EQ(Ui.Busy, 0);
    // The dialogs show again what the user typed, though it did not connect.
    for (TMainAction a : {TMainAction::ConnectTCP, TMainAction::ConnectUDP}) {
        const auto connect = [&] {
            a == TMainAction::ConnectTCP ? C->ConnectTcp() : C->ConnectUdp();
        };
        View.IpAnswers.push_back(TSelectIPValues{"no-such-host.invalid", 1502, false});
        connect();
        ASSERT_TRUE(Settle());
        // IpAnswers is empty, so this dialog is recorded in Offered and then cancelled.
        connect(); // no answer: cancelled
        ASSERT_GE(View.Offered.size(), 2u);
        EXPECT_EQ(View.Offered.back().Host, "no-such-host.invalid");
        EXPECT_EQ(View.Offered.back().Port, 1502);
    }
    // The old object is freed first (LeakSanitizer watches the rest).
    auto sim = StartSim("--tcp");
    // Replaces the closed object left by the refused TCP open.
    ConnectTcpTo(sim.Address);
    Disconnect();
}

TEST_F(ConnectionTest, WhileAWorkerRunsNoOtherConnectStarts) {
    auto sim = StartSim("--tcp");
    // OpenTcp returns before the open finishes; the worker is still running when the next line
    // checks.
    C->OpenTcp("127.0.0.1", uint16_t(std::stoi(sim.Address)), false);
    EXPECT_TRUE(C->Working());
    EXPECT_FALSE(Managers.ConnectUdp.Enabled());
    EXPECT_FALSE(Managers.Disconnect.Enabled());
    View.IpAnswers.push_back(TSelectIPValues{"127.0.0.1", 1, false});
    // Ignored while the worker runs: no dialog is shown and the queued answer stays unused.
    C->ConnectUdp();
    EXPECT_EQ(View.SelectIpCalls, 0);
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_TRUE(Managers.Disconnect.Enabled());
    Disconnect();
}

TEST_F(ConnectionTest, AProtocolClosingOnAnotherThreadReachesTheViewOnTheMainThread) {
    auto sim = StartSim("--tcp");
    ConnectTcpTo(sim.Address);
    // Closed from a thread that is not the dispatcher's, and joined before the loop runs again.
    // The controller must pass the close notice on to the main thread.
    std::thread([p = C->Protocol()] { p->Close(); }).join();
    ASSERT_TRUE(Until([&] { return !C->IsOpen(); }));
    EXPECT_EQ(View.ClosedOn, std::this_thread::get_id());
    EXPECT_TRUE(View.Logged("protocol closed"));
    ExpectConditions(Managers, false);
    EXPECT_NE(C->Protocol(), nullptr) << "kept (closed) until the next connect or disconnect";
    Disconnect();
}

TEST_F(ConnectionTest, AReconnectFromInsideTheCloseHandlerKeepsTheOldObjectUntilItReturns) {
    auto sim = StartSim("--tcp");
    ConnectTcpTo(sim.Address);
    auto* first = C->Protocol();
    // On close, this view reconnects from inside the close handler, while the old object's close
    // is still being handled.
    struct TReconnectingView : TTestView {
        TConnectionController* C = nullptr;
        void ConnectionClosed() override {
            TTestView::ConnectionClosed();
            C->Reconnect(); // replaces the object whose close is being handled
        }
    } view;
    // A second controller sharing the dispatcher, UI, registry and managers with C, so C's own
    // connection must come through unchanged.
    TConnectionController c(Dispatcher, Ui, view, Registry, Managers);
    view.C = &c;
    // Copies C's TCP settings and binds the TCP action, so Reconnect reopens the same simulator
    // address.
    c.Tcp = C->Tcp;
    c.SetConnectAction(TMainAction::ConnectTCP);
    c.OpenTcp("127.0.0.1", uint16_t(std::stoi(sim.Address)), false);
    ASSERT_TRUE(
        Dispatcher.runUntil([&] { return !c.Working() && c.IsOpen(); }, std::chrono::seconds(20)));
    auto* old = c.Protocol();
    // The protocol closes itself (its port went, say): the window reconnects.
    std::thread([old] { old->Close(); }).join();
    // The new object is made while the old one still exists, so its address differs from old; that
    // is what tells the reconnect happened.
    ASSERT_TRUE(
        Dispatcher.runUntil([&] { return !c.Working() && c.IsOpen() && c.Protocol() != old; },
                            std::chrono::seconds(20)));
    EXPECT_TRUE(view.Logged("protocol closed"));
    c.Disconnect();
    ASSERT_TRUE(Dispatcher.runUntil([&] { return !c.Working() && !c.Protocol(); },
                                    std::chrono::seconds(20)));
    // C's object is untouched by everything the second controller did.
    EXPECT_EQ(C->Protocol(), first);
    Disconnect();
}

TEST_F(ConnectionTest, ClosingWorkOfTheDeviceListRunsOffTheMainThreadBeforeThePortCloses) {
    struct TStoppingView : TTestView {
        TConnectionController* C = nullptr;
        std::thread::id RanOn;
        bool PortOpenMeanwhile = false;
        std::atomic<bool> Release{false};
        // The controller runs the returned task on a worker before the port closes. Here the task
        // spins until released, standing in for polling threads that stop slowly.
        TDispatchTask ConnectionClosing() override {
            auto* proto = C->Protocol();
            // The protocol pointer is taken when the task is made, so the task can check whether
            // the port is still open while it runs.
            return [this, proto] {
                RanOn = std::this_thread::get_id();
                PortOpenMeanwhile = proto->Connected();
                // Stands for polling threads that take a while to stop.
                while (!Release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
        }
    } view;
    TConnectionController c(Dispatcher, Ui, view, Registry, Managers);
    view.C = &c;
    auto sim = StartSim("--tcp");
    c.OpenTcp("127.0.0.1", uint16_t(std::stoi(sim.Address)), false);
    ASSERT_TRUE(
        Dispatcher.runUntil([&] { return !c.Working() && c.IsOpen(); }, std::chrono::seconds(20)));
    // Returns at once while the closing task spins on its worker.
    c.Disconnect();
    // The main thread keeps serving calls while the devices stop.
    bool served = false;
    // A posted call that runs proves the main loop is not blocked by the closing work.
    Dispatcher.post([&] { served = true; });
    ASSERT_TRUE(Dispatcher.runUntil([&] { return served; }, std::chrono::seconds(20)));
    EXPECT_TRUE(c.Working());
    // The caption already reads closed while the devices are still stopping.
    EXPECT_EQ(view.Caption, "Port Closed");
    view.Release = true;
    ASSERT_TRUE(Dispatcher.runUntil([&] { return !c.Working() && !c.Protocol(); },
                                    std::chrono::seconds(20)));
    // The task ran on another thread, and the port was still open while it ran.
    EXPECT_NE(view.RanOn, std::this_thread::get_id());
    EXPECT_TRUE(view.PortOpenMeanwhile) << "devices stop before the port closes";
    EXPECT_TRUE(view.Logged("protocol closed"));
    // A protocol that closes by itself hands the same work to a worker.
    view.Release = false;
    view.RanOn = {};
    c.OpenTcp("127.0.0.1", uint16_t(std::stoi(sim.Address)), false);
    ASSERT_TRUE(
        Dispatcher.runUntil([&] { return !c.Working() && c.IsOpen(); }, std::chrono::seconds(20)));
    std::thread([p = c.Protocol()] { p->Close(); }).join();
    // Working turns true once the close notice reaches the main thread and the closing task starts
    // on its worker.
    ASSERT_TRUE(Dispatcher.runUntil([&] { return c.Working(); }, std::chrono::seconds(20)));
    view.Release = true;
    ASSERT_TRUE(
        Dispatcher.runUntil([&] { return !c.Working() && !c.IsOpen(); }, std::chrono::seconds(20)));
    EXPECT_NE(view.RanOn, std::this_thread::get_id());
    EXPECT_NE(view.RanOn, std::thread::id());
    // A self-closed object is kept until a disconnect frees it, as the other-thread close test
    // also shows.
    c.Disconnect();
    ASSERT_TRUE(Dispatcher.runUntil([&] { return !c.Working() && !c.Protocol(); },
                                    std::chrono::seconds(20)));
}

// ---------------------------------------------------------------- serial

struct TSerialCase {
    // The first five fields are the controller's stored settings and options before the connect
    // plus the check-box answer; the rest are the expected results of the open.
    const char* Name;
    TConnectionType StoredType;
    TTransMode StoredFormat;
    TBaud StoredBaud;
    bool LocalChecked;
    TSpecialDevice Special;
    bool Ascii;
    TTransMode Format;
    TBaud Baud;
    TConnectionType Type;
    // Whether Reconnect as Last is offered after this open; it is false for the special devices.
    bool ReconnectUsed;
    // Whether the modem set-up ran once during the connect.
    bool PowerLine;
};

TEST_F(ConnectionTest, SerialOpenRules) {
    // RS232, the local check box and QUARN over RS232 all force 8E1 at 9600 on RS232. ST7538Q
    // forces 7E1 at 2400 on RS232 as ASCII. QUARN over RS485 keeps the stored line and runs the
    // modem set-up.
    const TSerialCase cases[] = {
        {"RS232 forces 8E1 at 9600", ctRS232, tm7N1, b19200, false, sdNone, false, tm8E1, b9600,
         ctRS232, true, false},
        {"RS485 keeps the stored line", ctRS485Auto, tm8N1, b19200, false, sdNone, false, tm8N1,
         b19200, ctRS485Auto, true, false},
        {"7N1 is ASCII", ctRS485Auto, tm7N1, b4800, false, sdNone, true, tm7N1, b4800, ctRS485Auto,
         true, false},
        {"local connect is RS232", ctRS485RTS, tm8N1, b19200, true, sdNone, false, tm8E1, b9600,
         ctRS232, true, false},
        {"ST7538Q", ctRS485Auto, tm8N1, b19200, false, sdST7538Q, true, tm7E1, b2400, ctRS232,
         false, false},
        {"QUARN over RS485 sets the modem up", ctRS485Auto, tm8O1, b38400, false, sdQuarn, false,
         tm8O1, b38400, ctRS485Auto, false, true},
        {"QUARN over RS232", ctRS232, tm8O1, b38400, false, sdQuarn, false, tm8E1, b9600, ctRS232,
         false, false},
    };
    // Only the opened protocol's settings are checked, so one RTU simulator's port serves every
    // case, ASCII cases included.
    auto sim = StartSim("--rtu");
    ASSERT_FALSE(sim.Address.empty());
    View.Ports = {sim.Address};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        C->Serial = {c.StoredType, c.StoredFormat, c.StoredBaud, false};
        C->Options.SpecialDevice = c.Special;
        View.PowerLineSetups.clear();
        // Picks item 0 (the simulator's port) and sets the check box as the case says.
        Ui.SelectAnswers.push_back({0, c.LocalChecked});
        C->ConnectSerial();
        ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
        // Every serial open must give a protocol derived from TSerialModbusBaseMasterProtocol; the
        // ASCII check then narrows the type further.
        auto* p = dynamic_cast<TSerialModbusBaseMasterProtocol*>(C->Protocol());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(dynamic_cast<tSerialModbusAsciiMasterProtocol*>(p) != nullptr, c.Ascii);
        EXPECT_EQ(p->TransMode(), c.Format);
        EXPECT_EQ(p->Baudrate(), c.Baud);
        EXPECT_EQ(p->ConnectionType(), c.Type);
        EXPECT_EQ(p->Port(), sim.Address);
        EXPECT_EQ(Managers.Reconnect.Used(), c.ReconnectUsed);
        EXPECT_EQ(View.PowerLineSetups.size(), c.PowerLine ? 1u : 0u);
        const bool st = c.Special == sdST7538Q;
        // The RTS watchdog and DTR direction extensions are set only for ST7538Q.
        EXPECT_EQ((p->Extensions() & (MPERtsWatchdogToggle | MPEDtrRxTxCtrl)) != 0, st);
        EXPECT_EQ(View.Panels[0], "Port: " + sim.Address);
        EXPECT_EQ(View.Panels[1], "Bitrate: " + std::to_string(BaudToInt(c.Baud)));
        EXPECT_EQ(View.Panels[2], "Mode: " + TransModeToStr(c.Format));
        EXPECT_EQ(Registry.ReadString(settings::SerialComPort), sim.Address);
        // Closes and frees before the next case, so each case starts with no protocol object.
        Disconnect();
    }
}

// The modem's set-up waits for its port: the connect returns at once, the
// connect actions are disabled while the set-up runs, and the port opens
// after it.
TEST_F(ConnectionTest, PowerLineSetUpRunsOffTheMainThread) {
    auto sim = StartSim("--rtu");
    ASSERT_FALSE(sim.Address.empty());
    View.Ports = {sim.Address};
    C->Serial = {ctRS485Auto, tm8N1, b19200, false};
    C->Options.SpecialDevice = sdQuarn;
    // PowerLineSetup will block its caller until PowerLineRelease is set.
    View.HoldPowerLine = true;
    Ui.SelectAnswers.push_back({0, false});
    // Returns while the set-up is still waiting on its worker, so the checks below run on a free
    // main thread.
    C->ConnectSerial();
    // Still held: the main thread is free and nothing else may connect.
    EXPECT_FALSE(C->IsOpen());
    EXPECT_TRUE(C->Working());
    EXPECT_FALSE(Managers.ConnectTcp.Enabled());
    // Released from the test's main thread; that works only because the set-up waits on another
    // thread.
    View.PowerLineRelease.set_value();
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_TRUE(View.PowerLineReleasedInTime);
    EXPECT_EQ(View.PowerLineSetups, std::vector<std::string>{sim.Address});
    Disconnect();
}

TEST_F(ConnectionTest, ASerialPortThatCannotOpenSaysSoAndStaysClosed) {
    // Listed as a port but not present, so the open itself fails.
    View.Ports = {Dir.file("ttyGONE0")};
    Ui.SelectAnswers.push_back({0, false});
    C->ConnectSerial();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(Ui.Messages.size(), 1u);
    EXPECT_EQ(Ui.Messages[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Ui.Messages[0].Text, "Unable to open " + Dir.file("ttyGONE0") +
                                       ": cannot open: No such file or directory");
    EXPECT_TRUE(View.Logged(Ui.Messages[0].Text));
    EXPECT_FALSE(C->IsOpen());
    // As with IP failures, the closed object stays until the next connect or disconnect.
    EXPECT_NE(C->Protocol(), nullptr);
    ExpectConditions(Managers, false);
}

TEST_F(ConnectionTest, PortDialogChoices) {
    const std::string a = Dir.file("ttyUSB0"), b = Dir.file("ttyUSB1");
    View.Ports = {a, b};
    // No ports listed: the dialog still asks, for a path to be typed;
    // cancelling it opens nothing.
    {
        // A view listing no ports: the dialog is still shown, empty, so a path can be typed. With
        // no answer queued it cancels and nothing is made.
        TTestView empty;
        TConnectionController c(Dispatcher, Ui, empty, Registry, Managers);
        c.ConnectSerial();
        ASSERT_EQ(Ui.SelectCalls.size(), 1u);
        EXPECT_TRUE(Ui.SelectCalls[0].Items.empty());
        EXPECT_EQ(c.Protocol(), nullptr);
        // Cleared so the checks below index from the first call.
        Ui.SelectCalls.clear();
    }
    // The stored port is preselected; cancel changes nothing.
    Registry.WriteString(settings::SerialComPort, b);
    C->Serial.LocalConnect = true;
    C->ConnectSerial();
    ASSERT_EQ(Ui.SelectCalls.size(), 1u);
    EXPECT_EQ(Ui.SelectCalls[0].Caption, "Pick COMPORT to use");
    EXPECT_EQ(Ui.SelectCalls[0].Items, View.Ports);
    EXPECT_EQ(Ui.SelectCalls[0].Selected, 1);
    EXPECT_EQ(Ui.SelectCalls[0].CheckCaption, "Connect to RS232 / USB of Nerix Device");
    EXPECT_TRUE(Ui.SelectCalls[0].Checked) << "checked as LocalConnect";
    // A cancelled dialog creates nothing, binds nothing and leaves the running bit of the action's
    // tag clear.
    EXPECT_EQ(C->Protocol(), nullptr);
    EXPECT_FALSE(View.Bound.has_value());
    EXPECT_EQ(C->Tag(TMainAction::ConnectSerial) & kTagRunning, 0);
    // A stored port that is gone selects the first; a command-file port wins
    // over the stored one; locked hides the check box.
    Registry.WriteString(settings::SerialComPort, Dir.file("ttyS9"));
    C->ConnectSerial();
    EXPECT_EQ(Ui.SelectCalls.back().Selected, 0);
    // The command-file port b is preselected over the stored one, and Locked leaves the check box
    // caption empty.
    C->Options.CommandPort = b;
    C->Options.Locked = true;
    C->ConnectSerial();
    EXPECT_EQ(Ui.SelectCalls.back().Selected, 1);
    EXPECT_EQ(Ui.SelectCalls.back().CheckCaption, "");
    // OK picks the port: it is stored and the connect action bound.
    C->Options = {};
    // Item 0 with the box unchecked: a is stored, the serial action is bound and LocalConnect
    // follows the box. Whether the temporary path then opens is not what is checked.
    Ui.SelectAnswers.push_back({0, false});
    C->ConnectSerial();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Registry.ReadString(settings::SerialComPort), a);
    EXPECT_EQ(View.Bound, TMainAction::ConnectSerial);
    EXPECT_FALSE(C->Serial.LocalConnect);
}

TEST_F(ConnectionTest, ForcedOpenUsesTheStoredPortWithoutADialog) {
    auto sim = StartSim("--rtu");
    View.Ports = {Dir.file("ttyUSB0"), sim.Address};
    C->Options.CommandOpen = TCommandFileOpen::Force;
    C->Serial = {ctRS485Auto, tm8N1, b19200, false};
    // A stored port that is absent from the listing, so the forced open does nothing.
    Registry.WriteString(settings::SerialComPort, Dir.file("ttyUSB7"));
    C->ConnectSerial();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(C->Protocol(), nullptr) << "stored port absent: nothing happens";
    // Now the stored port is the simulator's and is listed; it opens with no dialog.
    Registry.WriteString(settings::SerialComPort, sim.Address);
    C->ConnectSerial();
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_TRUE(Ui.SelectCalls.empty());
    auto* p = dynamic_cast<TSerialModbusBaseMasterProtocol*>(C->Protocol());
    ASSERT_NE(p, nullptr);
    // With LocalConnect false and no dialog run, the stored RS485 type stays.
    EXPECT_EQ(p->ConnectionType(), ctRS485Auto) << "no local choice made in this run";
    Disconnect();
}

TEST_F(ConnectionTest, SerialReconnectAsLastAndNewSerialParameters) {
    auto sim = StartSim("--rtu");
    View.Ports = {sim.Address};
    C->Serial = {ctRS485Auto, tm8N1, b19200, false};
    Ui.SelectAnswers.push_back({0, false});
    C->ConnectSerial();
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    // A device took new line settings: disconnect, take them, reconnect.
    C->ApplyNewSerialParameters(b38400, tm8O1);
    ASSERT_TRUE(Until([&] { return C->IsOpen() && View.Panels[1] == "Bitrate: 38400"; }));
    auto* p = dynamic_cast<TSerialModbusBaseMasterProtocol*>(C->Protocol());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->TransMode(), tm8O1);
    // The reopen reused the port and showed no second dialog.
    EXPECT_EQ(Ui.SelectCalls.size(), 1u);
    Disconnect();
    // Unlisted, but its path is still a port: reconnect opens it.
    View.Ports.clear();
    C->Execute(TMainAction::Reconnect);
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    Disconnect();
    // The stored port went away (its pseudo-terminal with the simulator):
    // reconnect does nothing.
    sim.P->kill();
    sim.P.reset();
    // Killing the simulator removes its pseudo-terminal; the wait lasts until the path is no
    // longer a character device.
    ASSERT_TRUE(Until([&] { return !IsCharacterDevice(sim.Address); }));
    C->Execute(TMainAction::Reconnect);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(C->Protocol(), nullptr);
}

TEST_F(ConnectionTest, ComPortsArrivingAndLeaving) {
    auto sim = StartSim("--rtu");
    // Arrival while disconnected asks; Yes stores it and opens the port dialog.
    View.Ports = {sim.Address};
    // Yes to the question and item 0 in the port dialog that follows.
    Ui.ConfirmAnswers.push_back({TConfirmAnswer::Yes, {}});
    Ui.SelectAnswers.push_back({0, false});
    // The question is asked inside this call, since the confirm count is checked right after it.
    C->ComPortArrived(sim.Address);
    ASSERT_EQ(Ui.Confirms.size(), 1u);
    EXPECT_EQ(Ui.Confirms[0], "New comport detected, connect?");
    EXPECT_EQ(Registry.ReadString(settings::SerialComPort), sim.Address);
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    // Arrival while connected asks nothing.
    C->ComPortArrived(sim.Address);
    EXPECT_EQ(Ui.Confirms.size(), 1u);
    // The connected port vanishes: the connection closes.
    C->ComPortRemoved(Dir.file("ttyUSB3"));
    EXPECT_TRUE(C->IsOpen()) << "another port went";
    C->ComPortRemoved(sim.Address);
    ASSERT_TRUE(Until([&] { return !C->IsOpen() && !C->Protocol(); }));
    EXPECT_TRUE(View.Logged("protocol closed"));
    ExpectConditions(Managers, false);
    // Removal while the question is open closes it; a second arrival meanwhile asks nothing.
    Ui.ConfirmAnswers.push_back({TConfirmAnswer::No, [&] {
                                     EXPECT_TRUE(C->PortQuestionOpen());
                                     C->ComPortArrived(sim.Address);
                                     C->ComPortRemoved(sim.Address);
                                 }});
    C->ComPortArrived(sim.Address);
    EXPECT_EQ(Ui.Confirms.size(), 2u);
    EXPECT_EQ(View.QuestionsClosed, 1);
    EXPECT_FALSE(C->PortQuestionOpen());
    // A name that is not among the ports present is ignored.
    C->ComPortArrived(Dir.file("ttyACM0"));
    EXPECT_EQ(Ui.Confirms.size(), 2u);
}

TEST_F(ConnectionTest, ConnectActionTagsAndRestore) {
    C->SetConnectAction(TMainAction::ConnectTCP);
    // The bound bit moves with SetConnectAction, and the choice is stored.
    EXPECT_EQ(C->Tag(TMainAction::ConnectTCP), kTagConnectTcp | kTagBoundToButton);
    C->SetConnectAction(TMainAction::ConnectUDP);
    EXPECT_EQ(C->Tag(TMainAction::ConnectTCP), kTagConnectTcp);
    EXPECT_EQ(C->Tag(TMainAction::ConnectUDP), kTagConnectUdp | kTagBoundToButton);
    EXPECT_EQ(Registry.ReadInteger(settings::MiscDefaultConnectAction), 2);
    // Unknown stored values, 0 and 9, fall back to the serial connect.
    struct {
        int Stored;
        TMainAction Bound;
    } const cases[] = {{1, TMainAction::ConnectSerial},
                       {2, TMainAction::ConnectUDP},
                       {3, TMainAction::ConnectTCP},
                       {0, TMainAction::ConnectSerial},
                       {9, TMainAction::ConnectSerial}};
    for (const auto& c : cases) {
        // A fresh view and controller for each case, so Bound starts empty.
        TTestView view;
        TConnectionController fresh(Dispatcher, Ui, view, Registry, Managers);
        // Written after construction, so only RestoreConnectAction reads it.
        Registry.WriteInteger(settings::MiscDefaultConnectAction, c.Stored);
        fresh.RestoreConnectAction();
        EXPECT_EQ(view.Bound, c.Bound) << c.Stored;
        EXPECT_EQ(fresh.Tag(c.Bound) & kTagBoundToButton, kTagBoundToButton);
    }
}

// A port the kernel does not list (a pseudo-terminal, an adapter's by-id
// link) is typed into the port dialog: a character device is taken and
// remembered like a listed port, anything else is told and nothing opens.
TEST_F(ConnectionTest, APortPathTypedInTheDialogMustBeACharacterDevice) {
    auto sim = StartSim("--rtu");
    ASSERT_FALSE(sim.Address.empty());
    // Lists only a path that is not the simulator's, so the simulator's path has to be typed.
    View.Ports = {Dir.file("ttyUSB0")}; // the simulator's line is not among them
    ASSERT_TRUE(WriteFileAtomic(Dir.file("notes.txt"), "not a port\n"));
    auto refused = [](const std::string& path) {
        return "'" + path + "' is not a serial port: no character device has that name.";
    };
    struct {
        const char* What;
        std::string Typed;
        std::string Message; // empty: it opens
    } const cases[] = {
        {"a regular file", Dir.file("notes.txt"), refused(Dir.file("notes.txt"))},
        {"no such path", Dir.file("ttyNONE3"), refused(Dir.file("ttyNONE3"))},
        {"a folder", Dir.path(), refused(Dir.path())},
        {"the simulator's pseudo-terminal", sim.Address, ""},
    };
    // Each typed path is answered through the text-entry form of the select dialog.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Ui.Messages.clear();
        Ui.SelectTextAnswers.push_back({c.Typed, false});
        C->ConnectSerial();
        if (!c.Message.empty()) {
            ASSERT_TRUE(Settle());
            ASSERT_EQ(Ui.Messages.size(), 1u);
            EXPECT_EQ(Ui.Messages[0].Text, c.Message);
            EXPECT_EQ(C->Protocol(), nullptr);
            // A refused path is never stored as the serial port.
            EXPECT_NE(Registry.ReadString(settings::SerialComPort), c.Typed);
            continue;
        }
        ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
        auto* p = dynamic_cast<TSerialModbusBaseMasterProtocol*>(C->Protocol());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Port(), c.Typed);
        EXPECT_TRUE(Ui.Messages.empty());
        EXPECT_EQ(Registry.ReadString(settings::SerialComPort), c.Typed);
        Disconnect();
    }
    // The next dialog offers the typed port again, chosen.
    Ui.SelectTextAnswers.push_back({std::nullopt, false});
    C->ConnectSerial();
    const auto& shown = Ui.SelectCalls.back();
    EXPECT_EQ(shown.Items, (std::vector<std::string>{Dir.file("ttyUSB0"), sim.Address}));
    EXPECT_EQ(shown.Selected, 1);

    // A machine that lists no port at all: the path is typed just the same.
    View.Ports.clear();
    // With no stored port and no listing, the dialog shows no items at all.
    Registry.WriteString(settings::SerialComPort, "");
    Ui.SelectTextAnswers.push_back({sim.Address, false});
    C->ConnectSerial();
    ASSERT_TRUE(Until([&] { return C->IsOpen(); }));
    EXPECT_TRUE(Ui.SelectCalls.back().Items.empty());
    Disconnect();
}

} // namespace
} // namespace kalvo
