#pragma once
// The support connection in the window without the window: Connect to and
// Disconnect from the support host, the state on the status bar, and the
// relay closed when the user disconnects it, when the local connection
// closes and at program close.
//
// The relay (TReverseTcpIpModbusSlaveProtocol) tells connect, close, errors
// and every relayed request through the dispatcher. A relay being closed may
// still run a request on the bus, so it is never destroyed on the main
// thread: it goes to a closer thread, and the local connection's closing job
// (ConnectionClosing) waits for those before the port closes.
//
// Thread: main thread.
#include "common/Dispatcher.h"
#include "common/UserInterface.h"
#include "link/ModbusMasterProtocol.h"
#include "shell/Connection.h"
#include "shell/MainEnable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

class TReverseTcpIpModbusSlaveProtocol;

// The status bar panel that shows the support connection.
constexpr int kSupportStatusPanel = 3;

class TSupportController {
public:
    // The view gives the host dialog (SelectIP), the status panel and the log.
    TSupportController(IDispatcher& Dispatcher, IUserInterface& Ui, IConnectionView& View,
                       TMainEnableManagers& Managers);
    // Closes the relay and waits for it (the program's last step).
    ~TSupportController();
    TSupportController(const TSupportController&) = delete;
    TSupportController& operator=(const TSupportController&) = delete;

    // What the dialog shows next: the host and port last entered in this run.
    TSelectIPValues Values{"Call Nerix for hostname", 502, false};

    // Connect to Nerix: the dialog, then the relay on the open local
    // connection. Its outcome arrives later (connected, or an error box).
    void ConnectExecute(tModbusMasterProtocol* Local);
    // Disconnect from Nerix.
    void DisconnectExecute();
    // The local connection closes: the relay goes first. The task returned
    // waits until every relay is gone; it runs on the connection's worker
    // before the port closes.
    TDispatchTask ConnectionClosing();

    bool Connecting() const { return FState == TState::Connecting; }
    bool Connected() const { return FState == TState::Connected; }
    uint64_t Relayed() const { return FRelayed; }
    std::string StatusText() const;

private:
    enum class TState { Closed, Connecting, Connected };
    void SetState(TState State);
    // The relay goes to a closer thread; its notifications no longer count.
    void Close();
    bool Current(const TReverseTcpIpModbusSlaveProtocol* Sender) const;
    void Failed();

    IDispatcher& FDispatcher;
    IUserInterface& FUi;
    IConnectionView& FView;
    TMainEnableManagers& FManagers;
    std::unique_ptr<TReverseTcpIpModbusSlaveProtocol> FRelay;
    TState FState = TState::Closed;
    uint64_t FRelayed = 0;
    std::string FHost;
    uint16_t FPort = 0;
    std::vector<std::jthread> FClosers; // each joins when it goes
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

} // namespace kalvo
