/*
 * Drives the support relay that carries a remote host's requests onto the open local Modbus
 * connection, and mirrors its state into the enable managers and a status panel. ConnectExecute
 * creates the relay and registers callbacks that arrive through the dispatcher. Close hands the
 * relay to a joining thread instead of destroying it here, and ConnectionClosing gives those
 * threads to the connection's closing task to wait on.
 */
#include "shell/SupportController.h"

#include "link/ReverseTcpProtocol.h"

namespace kalvo {

TSupportController::TSupportController(IDispatcher& Dispatcher, IUserInterface& Ui,
                                       IConnectionView& View, TMainEnableManagers& Managers)
    : FDispatcher(Dispatcher), FUi(Ui), FView(View), FManagers(Managers) {
    FManagers.DisconnectNerix.SetAllowed(FManagers.ConnectNerix.Allowed());
}

TSupportController::~TSupportController() {
    // FAlive goes first, so Close below skips SetState and any queued relay callback finds it
    // expired; FClosers then joins every closer thread as the object is destroyed.
    FAlive.reset();
    Close();
}

std::string TSupportController::StatusText() const {
    const std::string where = FHost + ":" + std::to_string(FPort);
    switch (FState) {
    case TState::Connecting:
        return "Support: connecting to " + where;
    case TState::Connected:
        return "Support: " + where + ", " + std::to_string(FRelayed) + " requests";
    default:
        return {};
    }
}

void TSupportController::SetState(TState State) {
    FState = State;
    FManagers.ConnectNerix.SetConnecting(State == TState::Connecting);
    FManagers.ConnectNerix.SetConnected(State == TState::Connected);
    // A connect that hangs can be given up.
    FManagers.DisconnectNerix.SetConnected(State != TState::Closed);
    FView.SetStatusPanel(kSupportStatusPanel, StatusText());
}

bool TSupportController::Current(const TReverseTcpIpModbusSlaveProtocol* Sender) const {
    // Only compared: a relay being closed may be gone already.
    return FRelay && Sender == FRelay.get();
}

void TSupportController::ConnectExecute(tModbusMasterProtocol* Local) {
    // Ignored without a local connection, while a relay already exists, or when Connect is not
    // enabled.
    if (!Local || FRelay || !FManagers.ConnectNerix.Enabled()) return;
    TSelectIPValues values = Values;
    // The dialog edits a copy, so a cancel leaves Values unchanged.
    if (!FView.SelectIP("Connect to Nerix", values, false)) return;
    Values.Host = values.Host;
    Values.Port = values.Port;
    FHost = values.Host;
    FPort = values.Port;
    FRelayed = 0;
    FRelay = std::make_unique<TReverseTcpIpModbusSlaveProtocol>(Local, FHost, FPort, &FDispatcher);
    std::weak_ptr<bool> alive = FAlive;
    // Each callback checks FAlive and Current, so a notification from a relay already closed, or
    // one arriving after destruction, is dropped.
    FRelay->SetOnAfterConnect([this, alive](TReverseTcpIpModbusSlaveProtocol* sender) {
        if (alive.expired() || !Current(sender)) return;
        FView.Log("Support connection to " + FHost + ":" + std::to_string(FPort) + " open");
        SetState(TState::Connected);
    });
    FRelay->SetOnAfterClose([this, alive](TReverseTcpIpModbusSlaveProtocol* sender) {
        if (alive.expired() || !Current(sender)) return;
        // The reason is read before Close, which moves FRelay away.
        const std::string why = FRelay->CloseReason();
        FView.Log("Support connection closed" + (why.empty() ? std::string() : ": " + why));
        Close();
    });
    FRelay->SetOnConnectError([this, alive](TReverseTcpIpModbusSlaveProtocol* sender) {
        if (alive.expired() || !Current(sender)) return;
        Failed();
    });
    FRelay->SetOnRelay(
        [this, alive](TReverseTcpIpModbusSlaveProtocol* sender, const TRelayRecord&) {
            if (alive.expired() || !Current(sender)) return;
            ++FRelayed;
            FView.SetStatusPanel(kSupportStatusPanel, StatusText());
        });
    SetState(TState::Connecting);
    // A failure to open is reported at once; otherwise the outcome comes through the callbacks
    // above.
    if (!FRelay->open()) Failed();
}

void TSupportController::Failed() {
    // FHost and FPort survive Close, so the message still names the host that failed.
    Close();
    const std::string text =
        "Failed to connect to Host: '" + FHost + ":" + std::to_string(FPort) + "'";
    FView.Log(text);
    FUi.Message(TMessageKind::Error, "Error", text);
}

void TSupportController::DisconnectExecute() {
    if (!FRelay) return;
    FView.Log("Support connection closed by the user");
    Close();
}

void TSupportController::Close() {
    if (FRelay)
        // Its destructor waits for a request on the bus: not here.
        FClosers.emplace_back([relay = std::move(FRelay)]() mutable { relay.reset(); });
    if (FState != TState::Closed && FAlive) SetState(TState::Closed);
}

TDispatchTask TSupportController::ConnectionClosing() {
    Close();
    // Shared ownership lets the returned task join every closer by clearing the vector; clearing
    // FClosers leaves the moved-from member in a known empty state.
    auto closers = std::make_shared<std::vector<std::jthread>>(std::move(FClosers));
    FClosers.clear();
    return [closers] { closers->clear(); };
}

} // namespace kalvo
