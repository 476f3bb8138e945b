#pragma once
// The main window's one connection: connect through a COM port, TCP or UDP,
// reconnect as last, disconnect, and what follows the protocol object's open
// and close. Qt-free; the window supplies an IConnectionView, the dialogs
// come through IUserInterface.
//
// Threads: every member is called on the main thread. Opening a TCP or UDP
// connection (name look-up and connect) and closing any connection run on a
// worker; results and the protocol object's callbacks come back through the
// dispatcher, never inside the socket's own call. While a worker runs,
// Working() is true, the busy cursor is shown and the connect and disconnect
// actions are blocked.
#include "common/AdvReg.h"
#include "common/Dispatcher.h"
#include "common/UserInterface.h"
#include "link/ModbusMasterProtocol.h"
#include "link/ModbusTypes.h"
#include "shell/CmdIni.h"
#include "shell/MainActions.h"
#include "shell/MainEnable.h"
#include "shell/ParamDecode.h"
#include "shell/StartupSettings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

struct TSerialSettings {
    TConnectionType ConnectionType = ctRS232;
    TTransMode ConnectionFormat = tm8E1;
    TBaud Bitrate = b9600;
    bool LocalConnect = false;
};

struct TNetworkSettings {
    std::string Host;
    uint16_t Port = 502;
    bool ReuseConnection = false;
};

// What the host/port dialog shows and returns.
struct TSelectIPValues {
    std::string Host;
    uint16_t Port = 502;
    bool ReuseConnection = false;
};

// What start-up hands the connection: command file and option values.
struct TConnectionOptions {
    std::string CommandPort; // [communication] port; empty when absent
    TCommandFileOpen CommandOpen = TCommandFileOpen::None; // [communication] open
    bool Locked = false;                                   // [general] locked
    bool Devel = false;                                    // devel flag
    TSpecialDevice SpecialDevice = sdNone;
};

// The window side of the connection. Main thread only.
class IConnectionView {
public:
    virtual ~IConnectionView() = default;
    // Status panels 0..2 (port/host, bit rate/IP port, format/kind).
    virtual void SetStatusPanel(int index, const std::string& text) = 0;
    virtual void SetDevicePanelCaption(const std::string& caption) = 0;
    // The Connect button now shows and runs this action.
    virtual void BindConnectButton(TMainAction action) = 0;
    // The host/port dialog; false when cancelled.
    virtual bool SelectIP(const std::string& caption, TSelectIPValues& values, bool showReuse) = 0;
    virtual void Log(const std::string& text) = 0;
    // Re-reads the device descriptions before a connect.
    virtual void ReloadDeviceData() = 0;
    // The COM ports present, sorted by number.
    virtual std::vector<std::string> ComPorts() = 0;
    // Closes the question box that is open (a port went away while asked).
    virtual void CloseActiveQuestion() = 0;
    // The power-line modem set-up on a port before a QUARN connect; false
    // when it failed. Runs on the connection's worker thread (it waits for
    // the port), never on the main thread.
    virtual bool PowerLineSetup(const std::string& port) = 0;
    // What the window runs on the bus on threads of its own (a scan, an ID
    // change) ends before the connection closes: then runs, posted, once
    // it has (at once when nothing runs).
    virtual void StopBusWork(std::function<void()> then) { then(); }
    // The device list follows the connection (entries go live or offline).
    virtual void ConnectionOpened(tModbusMasterProtocol& protocol) { (void)protocol; }
    // Entries go offline. Work that waits (stopping and joining polling
    // threads) is returned, not done here: it runs on a worker, before the
    // port closes when the window closes it, while the window keeps painting.
    virtual TDispatchTask ConnectionClosing() { return {}; }
    virtual void ConnectionClosed() {}
};

class TConnectionController {
public:
    TConnectionController(IDispatcher& dispatcher, IUserInterface& ui, IConnectionView& view,
                          TVostraRegistry& registry, TMainEnableManagers& managers);
    // Closes an open connection and waits for the workers (served through the
    // dispatcher, so a worker waiting for the main thread finishes).
    ~TConnectionController();
    TConnectionController(const TConnectionController&) = delete;
    TConnectionController& operator=(const TConnectionController&) = delete;

    TConnectionOptions Options;
    TSerialSettings Serial;
    TNetworkSettings Tcp;
    TNetworkSettings Udp;

    // Serial, TCP and UDP settings as start-up read them.
    void ApplySettings(const TShellSettings& settings);

    void OpenSerial(const std::string& port, TTransMode format, TConnectionType type, TBaud bitrate,
                    bool force);
    void OpenTcp(const std::string& host, uint16_t port, bool persistentSocket);
    void OpenUdp(const std::string& host, uint16_t port);
    // Closes and frees the protocol object once the window's own bus work
    // has ended; then runs andThen (if given). Nothing waits: the steps
    // follow each other through posted completions.
    void CloseProtocol(std::function<void()> andThen = {});

    // The actions.
    void ConnectSerial();
    void ConnectTcp();
    void ConnectUdp();
    void Reconnect();
    void Disconnect() { CloseProtocol(); }
    // The Connect button's main part.
    void ConnectButton();
    void Execute(TMainAction action);

    void SetConnectAction(TMainAction action);
    void RestoreConnectAction();
    std::optional<TMainAction> BoundAction() const { return FBound; }
    int Tag(TMainAction connectAction) const;

    // A COM port appeared or went away (full device name).
    void ComPortArrived(const std::string& name);
    void ComPortRemoved(const std::string& name);
    bool PortQuestionOpen() const { return FPortQuestionOpen; }

    // A device wrote new communication parameters to itself: reconnect with them.
    void ApplyNewSerialParameters(TBaud bitrate, TTransMode format);
    // The open connection is a serial one.
    bool IsSerial() const;

    tModbusMasterProtocol* Protocol() const { return FProtocol.get(); }
    bool IsOpen() const { return FState != TState::Closed; }
    bool Working() const { return FWorking; }
    // Serves the dispatcher until no worker runs.
    void WaitIdle();

private:
    enum class TState { Closed, Open, Closing };
    using TWork = std::function<bool()>;
    using TDone = std::function<void(bool ok)>;

    void ProtocolOpened(unsigned id);
    void ProtocolClosing(unsigned id);
    // A protocol that closed by itself: the closing work goes to a worker.
    void ProtocolClosingPosted(unsigned id);
    void RunClosingJob();
    void ProtocolClosed(unsigned id);
    void BindHandlers(tModbusMasterProtocol& p, unsigned id);
    // Frees the protocol object (closed by now), or later when a handler of
    // it is on the stack.
    void ReleaseProtocol();
    void Adopt(std::unique_ptr<tModbusMasterProtocol> p);
    void RunWorker(TWork work, TDone done);
    // Working() on or off: the busy cursor, and the connect and disconnect actions.
    void SetWorking(bool working);
    // CloseProtocol's steps after the bus work has ended.
    void CloseStoppedProtocol(std::function<void()> andThen);
    void BindAction(TMainAction action);
    void OpenIp(std::unique_ptr<tModbusMasterProtocol> p, TNetworkSettings values, bool udp,
                std::function<void()> afterOpen);
    bool PortPresent(const std::string& port);
    TConnectActionDisablers& ManagerOf(TMainAction connectAction);

    IDispatcher& FDispatcher;
    IUserInterface& FUi;
    IConnectionView& FView;
    TVostraRegistry& FRegistry;
    TMainEnableManagers& FManagers;

    std::unique_ptr<tModbusMasterProtocol> FProtocol;
    unsigned FProtocolId = 0; // changes with every new protocol object
    TState FState = TState::Closed;
    int FHandlerDepth = 0;
    std::vector<std::unique_ptr<tModbusMasterProtocol>> FReleased;

    int FTags[3] = {kTagConnectSerial, kTagConnectTcp, kTagConnectUdp};
    std::optional<TMainAction> FBound;
    bool FPortQuestionOpen = false;
    // The local-connection choice made in the port dialog during this run.
    std::optional<bool> FLastLocalChoice;
    // What the user typed in the TCP and UDP dialogs, shown again in the
    // next one also when that connect failed.
    std::optional<TSelectIPValues> FTyped[2];
    void IpOpenFailed(const TNetworkSettings& values);

    TDispatchTask FClosingJob; // returned by ConnectionClosing, not run yet
    bool FWorking = false;
    std::thread FWorker;
    std::atomic<bool> FWorkerFinished{true};
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

class TDeviceManagement;
struct TComChange;

// A device confirmed new communication parameters from its frame (called
// posted, after the command has ended): a new ID moves its list entry as
// Move Device Id does, and a connection asked to follow reopens at the new
// bit rate and format. Either frees the frame that made the change.
void FollowComChange(const TComChange& change, TDeviceManagement& devices,
                     TConnectionController& connection);

} // namespace kalvo
