/*
 * Drives the window's single Modbus connection from the connect actions through open and close.
 * Each protocol object is adopted under a fresh id, and its open and close callbacks are posted
 * back to the main thread. Those callbacks are ignored once the id or the controller has changed,
 * and they move FState from Closed to Open, then Closing, then Closed. Slow steps (IP opens,
 * closing, modem set-up) run on the FWorker thread through RunWorker, whose posted completion
 * clears Working(). FHandlerDepth and FReleased keep an object alive while a handler is on the
 * stack, and weak pointers to FAlive stop posted work after destruction.
 */
#include "shell/Connection.h"

#include "common/RegistryLayout.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"
#include "link/SerialPort.h"
#include "shell/DeviceManagement.h"
#include "workspace/ServiceCommands.h"

#include <algorithm>
#include <utility>

namespace kalvo {

namespace {
// Maps each connect action to its FTags slot (serial 0, TCP 1, UDP 2); any other action gives -1,
// which callers treat as having no slot.
int ConnectIndex(TMainAction a) {
    switch (a) {
    case TMainAction::ConnectSerial:
        return 0;
    case TMainAction::ConnectTCP:
        return 1;
    case TMainAction::ConnectUDP:
        return 2;
    default:
        return -1;
    }
}

// A port picked from the list, or a typed path of a character device;
// anything else is told.
bool SerialPortChoiceUsable(const std::string& port, const std::vector<std::string>& listed,
                            IUserInterface& ui) {
    if (std::find(listed.begin(), listed.end(), port) != listed.end() || IsCharacterDevice(port))
        return true;
    ui.Message(TMessageKind::Error, "Error",
               "'" + port + "' is not a serial port: no character device has that name.");
    // On false, ConnectSerial returns before it binds the action or writes the port to the
    // registry.
    return false;
}

// The Connect menu's connect actions in menu order.
constexpr TMainAction kConnectMenu[] = {TMainAction::ConnectSerial, TMainAction::ConnectTCP,
                                        TMainAction::ConnectUDP};

// Sets a tag bit for the time a connect action runs.
class TRunningTag {
public:
    // The bit is cleared in the destructor on every return path of a connect action;
    // ComPortArrived checks it so it asks no question during that action's dialog.
    explicit TRunningTag(int& tag) : FTag(tag) { FTag |= kTagRunning; }
    ~TRunningTag() { FTag &= ~kTagRunning; }
    TRunningTag(const TRunningTag&) = delete;
    TRunningTag& operator=(const TRunningTag&) = delete;

private:
    int& FTag;
};

} // namespace

TConnectionController::TConnectionController(IDispatcher& dispatcher, IUserInterface& ui,
                                             IConnectionView& view, TVostraRegistry& registry,
                                             TMainEnableManagers& managers)
    : FDispatcher(dispatcher), FUi(ui), FView(view), FRegistry(registry), FManagers(managers) {}

TConnectionController::~TConnectionController() {
    // With no worker running, this only starts the close through StopBusWork; its posted steps are
    // dropped once FAlive is reset below.
    if (FProtocol && !FWorking) CloseProtocol();
    // Continuations are not run any more: only the worker must have ended.
    FAlive.reset();
    if (FWorker.joinable()) {
        // Joining without this wait could block the main thread while the worker still needs it;
        // the flag is set at the end of the thread body, after the completion is posted.
        FDispatcher.waitFor([this] { return FWorkerFinished.load(); });
        FWorker.join();
    }
}

// Port numbers are narrowed to uint16_t, and UDP never reuses a connection.
void TConnectionController::ApplySettings(const TShellSettings& s) {
    Serial.ConnectionType = s.ConnectionType;
    Serial.ConnectionFormat = s.Format;
    Serial.Bitrate = s.Bitrate;
    Tcp = {s.TcpHost, static_cast<uint16_t>(s.TcpPort), s.TcpReuse};
    Udp = {s.UdpHost, static_cast<uint16_t>(s.UdpPort), false};
}

// ---------------------------------------------------------------- protocol object

void TConnectionController::BindHandlers(tModbusMasterProtocol& p, unsigned id) {
    // The callbacks may come from a worker or a polling thread, and from
    // inside the protocol's own call: the window hears of them afterwards,
    // on the main thread, and only while this object is still the current one.
    auto deliver = [this, alive = std::weak_ptr<int>(FAlive),
                    id](void (TConnectionController::*handler)(unsigned)) {
        FDispatcher.post([this, alive, id, handler] {
            if (alive.expired()) return;
            (this->*handler)(id);
        });
    };
    p.SetOnAfterOpen(
        [deliver](tModbusMasterProtocol*) { deliver(&TConnectionController::ProtocolOpened); });
    // A before-close event also starts the view's closing job. A close begun by
    // CloseStoppedProtocol has already set FState to Closing and taken the job, so in that case
    // this call does nothing.
    p.SetOnBeforeClose([deliver](tModbusMasterProtocol*) {
        deliver(&TConnectionController::ProtocolClosingPosted);
    });
    p.SetOnAfterClose(
        [deliver](tModbusMasterProtocol*) { deliver(&TConnectionController::ProtocolClosed); });
}

void TConnectionController::Adopt(std::unique_ptr<tModbusMasterProtocol> p) {
    // The old object goes first: a new connect replaces it and must not leak it.
    ReleaseProtocol();
    FProtocol = std::move(p);
    // If the old object was bound with id 4, the release moves the id to 5 and the adoption to 6,
    // so any queued event carrying 4 is ignored.
    ++FProtocolId;
    BindHandlers(*FProtocol, FProtocolId);
}

void TConnectionController::ReleaseProtocol() {
    if (!FProtocol) return;
    ++FProtocolId; // callbacks still queued for it are void now
    // While one of this controller's handlers is on the stack, the object may still be in use
    // further up, so it is parked in FReleased and freed by a posted task instead.
    if (FHandlerDepth > 0) {
        FReleased.push_back(std::move(FProtocol));
        FDispatcher.post([alive = std::weak_ptr<int>(FAlive), this] {
            if (alive.expired()) return;
            // If a handler is still running when this task arrives, the parked objects stay until
            // the next release clears them.
            if (FHandlerDepth == 0) FReleased.clear();
        });
        return;
    }
    FProtocol.reset();
    FReleased.clear();
}

void TConnectionController::SetWorking(bool working) {
    // Repeated calls with the same value do nothing, which keeps BeginBusy and EndBusy paired.
    if (working == FWorking) return;
    FWorking = working;
    FManagers.SetWorking(working);
    if (working)
        FUi.BeginBusy();
    else
        FUi.EndBusy();
}

void TConnectionController::RunWorker(TWork work, TDone done) {
    SetWorking(true);
    // Reset before the thread starts, so the destructor's wait cannot see the previous worker's
    // true.
    FWorkerFinished = false;
    FWorker = std::thread([this, work = std::move(work), done = std::move(done),
                           alive = std::weak_ptr<int>(FAlive)]() mutable {
        bool ok = false;
        try {
            ok = work();
        } catch (...) {
            ok = false; // a refused or unreachable connect: the state tells
        }
        // The completion is queued before FWorkerFinished is set, so once the destructor stops
        // waiting, this task finds FAlive expired and returns.
        FDispatcher.post([this, ok, done = std::move(done), alive] {
            if (alive.expired()) return;
            // Only the flag and wake are left in the thread body, so this join is short. It must
            // come before SetWorking(false) allows another RunWorker to assign to FWorker, because
            // assigning to a joinable std::thread terminates.
            if (FWorker.joinable()) FWorker.join();
            SetWorking(false);
            // Counting done as a handler makes a ReleaseProtocol inside it park the object rather
            // than free it.
            ++FHandlerDepth;
            RunGuarded([&] { done(ok); });
            --FHandlerDepth;
            // A closing job that arrived while this worker ran, when RunClosingJob returned early
            // on FWorking, starts now.
            RunClosingJob();
        });
        FWorkerFinished = true;
        FDispatcher.wake();
    });
}

void TConnectionController::WaitIdle() {
    FDispatcher.waitFor([this] { return !FWorking; });
}

void TConnectionController::OpenSerial(const std::string& port, TTransMode format,
                                       TConnectionType type, TBaud bitrate, bool force) {
    // Ignored while a worker runs or while the state is anything but Closed, including Closing.
    if (FWorking || IsOpen()) return;
    std::unique_ptr<TSerialModbusBaseMasterProtocol> p;
    // force keeps the given format and bit rate even on RS232; the ST7538Q path uses it to get 7E1
    // at 2400.
    if (type != ctRS232 || force) {
        if (TransModeIsAscii(format))
            p = std::make_unique<tSerialModbusAsciiMasterProtocol>("COM");
        else
            p = std::make_unique<TSerialModbusMasterProtocol>("COM");
        p->SetTransMode(format);
        p->SetBaudrate(bitrate);
    } else {
        // A plain RS232 link to one of our devices always runs 8E1 at 9600.
        p = std::make_unique<TSerialModbusMasterProtocol>("COM");
        p->SetTransMode(tm8E1);
        p->SetBaudrate(b9600);
    }
    p->SetPort(port);
    p->SetConnectionType(type);
    // The raw pointer stays valid after Adopt moves ownership into FProtocol. Open runs here on
    // the main thread, and its after-open callback only posts, so ProtocolOpened runs later.
    auto* serial = p.get();
    Adopt(std::move(p));
    if (!serial->Open()) {
        // When the port gives no reason, the port name is used instead. A failed object stays in
        // FProtocol with FState Closed until the next Adopt releases it.
        const std::string why = serial->Comport().LastOpenError;
        // The reason names the port.
        const std::string text = "Unable to open " + (why.empty() ? port : why);
        FView.Log(text);
        FUi.Message(TMessageKind::Error, "Error", text);
    }
}

void TConnectionController::OpenIp(std::unique_ptr<tModbusMasterProtocol> p,
                                   TNetworkSettings values, bool udp,
                                   std::function<void()> afterOpen) {
    if (FWorking || IsOpen()) return;
    auto* proto = p.get();
    Adopt(std::move(p));
    // Captured so the completion can tell whether this object is still the current one when the
    // worker ends.
    const unsigned id = FProtocolId;
    // proto is owned by FProtocol, and every entry point that could replace or close it returns
    // while FWorking is set.
    RunWorker([proto] { return proto->Open(); },
              [this, id, values, udp, afterOpen = std::move(afterOpen)](bool ok) {
                  // A result for a replaced object is not reported, but afterOpen still runs
                  // either way.
                  if (!ok && id == FProtocolId) IpOpenFailed(values);
                  if (ok && id == FProtocolId) {
                      TNetworkSettings& target = udp ? Udp : Tcp;
                      target.Host = values.Host;
                      target.Port = values.Port;
                      // The TCP reuse flag is kept only when Options.Devel is set; otherwise Tcp
                      // stores false.
                      if (!udp) target.ReuseConnection = Options.Devel && values.ReuseConnection;
                  }
                  if (afterOpen) afterOpen();
              });
}

void TConnectionController::IpOpenFailed(const TNetworkSettings& values) {
    const auto* tcp = dynamic_cast<const tTcpIpModbusMasterProtocol*>(FProtocol.get());
    // An open that failed before it tried a socket could not resolve the name.
    std::string why = tcp ? tcp->LastConnectError() : std::string();
    // The cast fails for UDP, so every UDP failure is reported with this unknown-host text.
    if (why.empty()) why = "the host name is not known";
    const std::string text =
        "Unable to connect to " + values.Host + ":" + std::to_string(values.Port) + ": " + why;
    FView.Log(text);
    FUi.Message(TMessageKind::Error, "Error", text);
}

void TConnectionController::OpenTcp(const std::string& host, uint16_t port, bool persistentSocket) {
    auto p = std::make_unique<tTcpIpModbusMasterProtocol>("TCP", persistentSocket);
    p->SetAddress(host);
    p->SetPort(port);
    // The values travel separately because Tcp is updated only after a successful open.
    OpenIp(std::move(p), {host, port, persistentSocket}, false, {});
}

void TConnectionController::OpenUdp(const std::string& host, uint16_t port) {
    auto p = std::make_unique<tUdpIpModbusMasterProtocol>("UDP");
    p->SetAddress(host);
    p->SetPort(port);
    OpenIp(std::move(p), {host, port, false}, true, {});
}

void TConnectionController::CloseProtocol(std::function<void()> andThen) {
    // Ignored entirely while a worker runs, and andThen is dropped too.
    if (FWorking) return;
    if (!FProtocol) {
        if (andThen) andThen();
        return;
    }
    // A scan or an ID change uses the protocol object on a thread of its
    // own: it ends first, and the close goes on from its posted end.
    SetWorking(true);
    FView.StopBusWork(
        [this, alive = std::weak_ptr<int>(FAlive), andThen = std::move(andThen)]() mutable {
            if (alive.expired()) return;
            SetWorking(false);
            CloseStoppedProtocol(std::move(andThen));
        });
}

void TConnectionController::CloseStoppedProtocol(std::function<void()> andThen) {
    if (!FProtocol) {
        if (andThen) andThen();
        return;
    }
    // The device list lets go of the connection before the port closes; its
    // waiting (polling threads stopping) happens on the worker.
    ProtocolClosing(FProtocolId);
    auto* proto = FProtocol.get();
    RunWorker(
        [proto, job = std::exchange(FClosingJob, {})] {
            if (job) job();
            proto->Close();
            return true;
        },
        [this, andThen = std::move(andThen)](bool) {
            // A protocol that never opened raises no close events of its own.
            if (FState != TState::Closed) ProtocolClosed(FProtocolId);
            // done runs with FHandlerDepth raised, so the object is parked here and freed by the
            // posted task after the completion returns.
            ReleaseProtocol();
            if (andThen) andThen();
        });
}

void TConnectionController::ProtocolOpened(unsigned id) {
    // Events with a stale id, events after the object was released, and a repeated open are all
    // ignored.
    if (id != FProtocolId || !FProtocol || FState == TState::Open) return;
    FState = TState::Open;
    // Raised so that a release set off from the view's calls defers freeing the object those calls
    // were handed.
    ++FHandlerDepth;
    FManagers.SetConnected(true);
    FView.ConnectionOpened(*FProtocol);
    FView.SetDevicePanelCaption("No device selected");
    // A TCP link to port 502 shows "Port: 502" in panel 1 and "TCP" in panel 2.
    if (auto* serial = dynamic_cast<TSerialModbusBaseMasterProtocol*>(FProtocol.get())) {
        FView.SetStatusPanel(0, "Port: " + serial->Port());
        FView.SetStatusPanel(1, "Bitrate: " + std::to_string(BaudToInt(serial->Baudrate())));
        FView.SetStatusPanel(2, "Mode: " + TransModeToStr(serial->TransMode()));
    } else if (auto* ip = dynamic_cast<tIpModbusMasterProtocol*>(FProtocol.get())) {
        FView.SetStatusPanel(0, "Host: " + ip->Address());
        FView.SetStatusPanel(1, "Port: " + std::to_string(ip->Port()));
        FView.SetStatusPanel(2, dynamic_cast<tUdpIpModbusMasterProtocol*>(ip) ? "UDP" : "TCP");
    }
    FView.Log("protocol opened");
    --FHandlerDepth;
}

void TConnectionController::ProtocolClosing(unsigned id) {
    // Only an open connection can start closing, so a second before-close event does nothing.
    if (id != FProtocolId || FState != TState::Open) return;
    FState = TState::Closing;
    ++FHandlerDepth;
    // The job is kept, not run: either CloseStoppedProtocol's worker or RunClosingJob takes it.
    FClosingJob = FView.ConnectionClosing();
    FView.SetDevicePanelCaption("Port Closed");
    --FHandlerDepth;
}

void TConnectionController::ProtocolClosingPosted(unsigned id) {
    ProtocolClosing(id);
    RunClosingJob();
}

void TConnectionController::RunClosingJob() {
    // One worker at a time: a job waiting behind another worker runs when
    // that one is done.
    if (!FClosingJob || FWorking) return;
    RunWorker(
        [job = std::exchange(FClosingJob, {})] {
            job();
            return true;
        },
        [](bool) {});
}

void TConnectionController::ProtocolClosed(unsigned id) {
    // Accepted from Open or Closing, so a close with no earlier before-close event still updates
    // the window.
    if (id != FProtocolId || FState == TState::Closed) return;
    FState = TState::Closed;
    ++FHandlerDepth;
    FManagers.SetConnected(false);
    FView.ConnectionClosed();
    FView.SetDevicePanelCaption("Port Closed");
    for (int i = 0; i < 3; ++i) FView.SetStatusPanel(i, "");
    FView.Log("protocol closed");
    --FHandlerDepth;
}

// ---------------------------------------------------------------- actions

TConnectActionDisablers& TConnectionController::ManagerOf(TMainAction a) {
    // Any action other than TCP or UDP maps to the serial manager.
    switch (a) {
    case TMainAction::ConnectTCP:
        return FManagers.ConnectTcp;
    case TMainAction::ConnectUDP:
        return FManagers.ConnectUdp;
    default:
        return FManagers.ConnectSerial;
    }
}

int TConnectionController::Tag(TMainAction a) const {
    const int i = ConnectIndex(a);
    return i < 0 ? 0 : FTags[i];
}

bool TConnectionController::PortPresent(const std::string& port) {
    const auto ports = FView.ComPorts();
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

void TConnectionController::ConnectSerial() {
    // Returns without a dialog when a worker runs, a connection exists, or the serial connect
    // action is disabled.
    if (FWorking || IsOpen() || !ManagerOf(TMainAction::ConnectSerial).Enabled()) return;
    TRunningTag running(FTags[0]);
    FView.ReloadDeviceData();
    // A port from the command file overrides the one stored at the last connect.
    std::string port = Options.CommandPort.empty() ? FRegistry.ReadString(settings::SerialComPort)
                                                   : Options.CommandPort;
    auto ports = FView.ComPorts();
    // A port the user gave before (a pseudo-terminal, a link) is offered too.
    if (std::find(ports.begin(), ports.end(), port) == ports.end() && IsCharacterDevice(port))
        ports.push_back(port);
    // Without a listed port the dialog still opens: a port the system does
    // not list (an adapter's link, a pseudo-terminal) can be typed there.
    if (ports.empty() && Options.CommandOpen == TCommandFileOpen::Force) {
        // Only a forced open fails outright on an empty list, because it shows no dialog where a
        // port could be typed.
        FUi.Message(TMessageKind::Error, "Error", "No serial port found");
        return;
    }
    bool local = false;
    if (Options.CommandOpen != TCommandFileOpen::Force) {
        // A stored port that is no longer listed is replaced by the first listed one as the
        // dialog's preset, or by empty text.
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            port = ports.empty() ? std::string() : ports.front();
        bool checked = Serial.LocalConnect;
        const std::string checkCaption =
            Options.Locked ? std::string() : "Connect to RS232 / USB of Nerix Device";
        const auto choice =
            FUi.SelectText("Pick COMPORT to use", ports, port, checkCaption, &checked);
        if (!choice || !SerialPortChoiceUsable(*choice, ports, FUi)) return;
        port = *choice;
        local = checked;
        // Remembered for forced opens later in this run, which show no dialog.
        FLastLocalChoice = checked;
    } else {
        // A forced open gives up silently when the port is not listed; a character device added
        // above counts as listed.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) return;
        local = FLastLocalChoice.value_or(false);
    }
    // The action is bound and stored before the open, so the binding stands even if the open
    // fails.
    SetConnectAction(TMainAction::ConnectSerial);
    Serial.LocalConnect = local;
    // A local connect always uses RS232, which OpenSerial without force turns into 8E1 at 9600.
    const TConnectionType type = local ? ctRS232 : Serial.ConnectionType;
    switch (Options.SpecialDevice) {
    case sdST7538Q:
        OpenSerial(port, tm7E1, ctRS232, b2400, true);
        if (FProtocol)
            FProtocol->SetExtensions(FProtocol->Extensions() | MPERtsWatchdogToggle |
                                     MPEDtrRxTxCtrl);
        // Reconnect only replays the plain serial settings, so it is disabled for special devices.
        FManagers.Reconnect.SetUsed(false);
        break;
    case sdQuarn:
        FManagers.Reconnect.SetUsed(false);
        if (type == ctRS232) {
            OpenSerial(port, Serial.ConnectionFormat, type, Serial.Bitrate, false);
            break;
        }
        // The modem's set-up waits for its port (up to two seconds): on the
        // worker, with the connect actions disabled; the port opens after it.
        RunWorker([this, port] { return FView.PowerLineSetup(port); },
                  [this, port, type](bool ok) {
                      if (!ok) FView.Log("power-line modem set-up on " + port + " failed");
                      OpenSerial(port, Serial.ConnectionFormat, type, Serial.Bitrate, false);
                  });
        break;
    case sdNone:
        OpenSerial(port, Serial.ConnectionFormat, type, Serial.Bitrate, false);
        FManagers.Reconnect.SetUsed(true);
        break;
    }
    // Written even when the open failed or, for QUARN, has not happened yet.
    FRegistry.WriteString(settings::SerialComPort, port);
}

void TConnectionController::ConnectTcp() {
    if (FWorking || IsOpen() || !ManagerOf(TMainAction::ConnectTCP).Enabled()) return;
    TRunningTag running(FTags[1]);
    FView.ReloadDeviceData();
    // The stored values seed the dialog unless something was typed in an earlier TCP dialog in
    // this run.
    TSelectIPValues v{Tcp.Host, Tcp.Port, Tcp.ReuseConnection};
    if (FTyped[0]) v = *FTyped[0];
    if (!FView.SelectIP("Select IP & Port", v, Options.Devel)) return;
    FTyped[0] = v;
    SetConnectAction(TMainAction::ConnectTCP);
    OpenTcp(v.Host, v.Port, v.ReuseConnection);
    // Stored as typed before the worker knows whether the connect succeeds, unlike the UDP values.
    FRegistry.WriteString(settings::TcpHost, v.Host);
    FRegistry.WriteInteger(settings::TcpPort, v.Port);
    FRegistry.WriteBool(settings::TcpReuse, v.ReuseConnection);
    FManagers.Reconnect.SetUsed(true);
}

void TConnectionController::ConnectUdp() {
    if (FWorking || IsOpen() || !ManagerOf(TMainAction::ConnectUDP).Enabled()) return;
    TRunningTag running(FTags[2]);
    FView.ReloadDeviceData();
    TSelectIPValues v{Udp.Host, Udp.Port, false};
    if (FTyped[1]) v = *FTyped[1];
    if (!FView.SelectIP("Select IP & Port", v, false)) return;
    FTyped[1] = v;
    SetConnectAction(TMainAction::ConnectUDP);
    auto p = std::make_unique<tUdpIpModbusMasterProtocol>("UDP");
    p->SetAddress(v.Host);
    p->SetPort(v.Port);
    // The stored values are those of the last successful open, known only
    // once the worker is done.
    OpenIp(std::move(p), {v.Host, v.Port, false}, true, [this] {
        // Udp holds the typed values only after a successful open, so a failed open writes the
        // previous pair again.
        FRegistry.WriteString(settings::UdpHost, Udp.Host);
        FRegistry.WriteInteger(settings::UdpPort, Udp.Port);
    });
    FManagers.Reconnect.SetUsed(true);
}

void TConnectionController::Reconnect() {
    // Needs a bound action, and reconnects from stored settings without any dialog.
    if (FWorking || IsOpen() || !FBound) return;
    FView.ReloadDeviceData();
    switch (*FBound) {
    case TMainAction::ConnectSerial: {
        const std::string port = FRegistry.ReadString(settings::SerialComPort);
        // A port given by its path (a pseudo-terminal, a link) is not listed.
        if (!PortPresent(port) && !IsCharacterDevice(port)) return;
        OpenSerial(port, Serial.ConnectionFormat,
                   Serial.LocalConnect ? ctRS232 : Serial.ConnectionType, Serial.Bitrate, false);
        break;
    }
    case TMainAction::ConnectTCP:
        OpenTcp(Tcp.Host, Tcp.Port, Tcp.ReuseConnection);
        break;
    case TMainAction::ConnectUDP:
        OpenUdp(Udp.Host, Udp.Port);
        break;
    default:
        break;
    }
}

void TConnectionController::ConnectButton() {
    // Before any action is bound, the button runs the serial connect.
    Execute(FBound.value_or(TMainAction::ConnectSerial));
}

void TConnectionController::Execute(TMainAction action) {
    switch (action) {
    case TMainAction::ConnectSerial:
        ConnectSerial();
        break;
    case TMainAction::ConnectTCP:
        ConnectTcp();
        break;
    case TMainAction::ConnectUDP:
        ConnectUdp();
        break;
    case TMainAction::Reconnect:
        // Reconnect and Disconnect check their managers here; the connect actions check theirs
        // inside their own methods.
        if (FManagers.Reconnect.Enabled()) Reconnect();
        break;
    case TMainAction::Disconnect:
        if (FManagers.Disconnect.Enabled()) Disconnect();
        break;
    default:
        break;
    }
}

void TConnectionController::BindAction(TMainAction action) {
    const int i = ConnectIndex(action);
    if (i < 0) return;
    // The bound mark lives in the 0xF0 bits: they are cleared on the previous action and set on
    // the new one.
    if (FBound) FTags[ConnectIndex(*FBound)] &= ~0xF0;
    FTags[i] = (FTags[i] & ~0xF0) | kTagBoundToButton;
    FBound = action;
    FView.BindConnectButton(action);
}

void TConnectionController::SetConnectAction(TMainAction action) {
    if (ConnectIndex(action) < 0) return;
    BindAction(action);
    // Only the low four bits are stored; RestoreConnectAction matches them against each connect
    // action's tag in menu order.
    FRegistry.WriteInteger(settings::MiscDefaultConnectAction, Tag(action) & 0xF);
}

void TConnectionController::RestoreConnectAction() {
    const int stored = FRegistry.ReadInteger(settings::MiscDefaultConnectAction);
    for (TMainAction a : kConnectMenu) {
        if ((Tag(a) & 0xF) == stored) {
            BindAction(a);
            return;
        }
    }
    // A stored value that matches no connect action binds the serial connect.
    BindAction(TMainAction::ConnectSerial);
}

// ---------------------------------------------------------------- COM ports

void TConnectionController::ComPortArrived(const std::string& name) {
    // No question is asked while connected, while busy, while already asking, or while a connect
    // action runs.
    if (IsOpen() || FWorking || FPortQuestionOpen) return;
    for (int tag : FTags)
        if (tag & kTagRunning) return;
    if (!PortPresent(name)) return;
    // This flag lets ComPortRemoved close the question if the port disappears while it is still
    // shown.
    FPortQuestionOpen = true;
    const auto answer = FUi.Confirm("Confirm", "New comport detected, connect?");
    FPortQuestionOpen = false;
    if (answer != TConfirmAnswer::Yes) return;
    // Stored so that ConnectSerial presets this port, unless the command file names a port of its
    // own.
    FRegistry.WriteString(settings::SerialComPort, name);
    ConnectSerial();
}

void TConnectionController::ComPortRemoved(const std::string& name) {
    if (FPortQuestionOpen) FView.CloseActiveQuestion();
    // A connection through a port that is gone can only fail from now on.
    auto* serial = dynamic_cast<TSerialModbusBaseMasterProtocol*>(FProtocol.get());
    // Only an open serial connection on this very port is closed; a connection already closing is
    // left alone.
    if (serial && FState == TState::Open && serial->Port() == name) {
        FView.Log("comport " + name + " removed");
        CloseProtocol();
    }
}

void TConnectionController::ApplyNewSerialParameters(TBaud bitrate, TTransMode format) {
    // The new values apply only after the close finishes, and Reconnect then reopens on the
    // registry's port. While a worker runs, CloseProtocol returns and the values are dropped.
    CloseProtocol([this, bitrate, format] {
        Serial.Bitrate = bitrate;
        Serial.ConnectionFormat = format;
        Reconnect();
    });
}

bool TConnectionController::IsSerial() const {
    return dynamic_cast<const TSerialModbusBaseMasterProtocol*>(FProtocol.get()) != nullptr;
}

void FollowComChange(const TComChange& change, TDeviceManagement& devices,
                     TConnectionController& connection) {
    // When idChanged is set but the id is unchanged, no entry moves.
    if (change.idChanged && change.values.id != change.oldId) {
        devices.RemoveDeviceEntry(change.oldId);
        devices.AddDeviceEntry(change.values.id);
    }
    const auto& v = change.values;
    // Raw values outside the enum counts skip the reconnect instead of being cast to an invalid
    // TBaud or TTransMode.
    if (change.reconnect && v.bitrate < kBaudCount && v.format < kTransModeCount)
        connection.ApplyNewSerialParameters(TBaud(v.bitrate), TTransMode(v.format));
}

} // namespace kalvo
