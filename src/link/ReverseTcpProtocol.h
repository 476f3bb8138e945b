#pragma once
// The support connection: an outgoing TCP connection to a support host,
// over which the host sends Modbus TCP requests that are carried out on the
// local bus through the open protocol object, each answered in Modbus TCP
// form (a failure as function | 0x80 with the data 0x00 and the result code).
//
// The socket lives on one I/O thread of the object: name look-up, connect,
// reads and writes never block the caller. Complete requests go, in order,
// to one relay thread that runs the transactions; so one relay runs at a
// time and competes with the polling threads through the protocol object's
// transaction lock. Connect, close and error notifications and the relay
// trace arrive through the dispatcher (on the main thread), or on the I/O
// thread when there is none.
#include "link/MbapStream.h"
#include "link/ModbusMasterProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

class IDispatcher;
class TReverseTcpIpModbusSlaveProtocol;

using TReverseNotifyEvent = std::function<void(TReverseTcpIpModbusSlaveProtocol* sender)>;

// One relayed request, for the trace.
struct TRelayRecord {
    uint16_t TransactionId = 0;
    uint8_t Unit = 0, Function = 0;
    std::vector<uint8_t> Request; // data after the function code
    TModException Result = meOk;
    size_t ReplyLength = 0; // data bytes of a successful reply
};
using TRelayEvent =
    std::function<void(TReverseTcpIpModbusSlaveProtocol* sender, const TRelayRecord& record)>;

// The answer to one request (unit, function, data) given the transaction's
// result and, on success, the reply data. Shared with the fuzz target.
std::vector<uint8_t> RelayAnswer(const TMbapFrame& request, TModException result,
                                 const uint8_t* replyData, size_t replyLength);
// Carries one request out on the protocol object and answers it.
std::vector<uint8_t> RelayRequest(tModbusMasterProtocol& protocol, const TMbapFrame& request,
                                  TRelayRecord* record = nullptr);

// Requests whose length field is below 2 (no function code) are dropped
// unanswered; a length beyond the Modbus limit closes the connection.
constexpr size_t kRelayMinBody = 2;
constexpr size_t kRelayMaxBody = kModbusMaxPdu + 1;
// A request must arrive whole within this time from its first byte; what came
// of it is then dropped, so the stream starts afresh with the next request.
constexpr std::chrono::milliseconds kPartialRequestDeadline{3000};

class TReverseTcpIpModbusSlaveProtocol {
public:
    TReverseTcpIpModbusSlaveProtocol(tModbusMasterProtocol* _protocol, std::string _host,
                                     uint16_t _port, IDispatcher* dispatcher = nullptr);
    // Waits for a relay in flight, closes the socket; no notification follows.
    ~TReverseTcpIpModbusSlaveProtocol();
    TReverseTcpIpModbusSlaveProtocol(const TReverseTcpIpModbusSlaveProtocol&) = delete;
    TReverseTcpIpModbusSlaveProtocol& operator=(const TReverseTcpIpModbusSlaveProtocol&) = delete;

    // Starts looking the host up and connecting; the outcome arrives as
    // OnAfterConnect or OnConnectError (an unknown host included). False when
    // there is no host or the object was opened before.
    bool open();
    bool Connected() const { return FConnected; }

    const std::string& Host() const { return FHost; }
    uint16_t Port() const { return FPort; }
    // The resolved dotted address, once connected.
    std::string IpAddress() const;

    void SetOnAfterConnect(TReverseNotifyEvent e) { FOnAfterConnect = std::move(e); }
    void SetOnAfterClose(TReverseNotifyEvent e) { FOnAfterClose = std::move(e); }
    void SetOnConnectError(TReverseNotifyEvent e) { FOnConnectError = std::move(e); }
    void SetOnRelay(TRelayEvent e) { FOnRelay = std::move(e); }

    // Why the relay closed the connection itself (a host out of step), empty
    // when the host closed it or it is open.
    std::string CloseReason() const;

    // Requests received and requests dropped as malformed or cut short (for
    // tests and the trace).
    uint64_t Received() const { return FReceived; }
    uint64_t Dropped() const { return FDropped; }

private:
    void ioLoop();
    bool connectSocket();
    void relayLoop();
    void wake();
    void notify(const TReverseNotifyEvent& e);

    TReverseNotifyEvent FOnAfterConnect, FOnAfterClose, FOnConnectError;
    TRelayEvent FOnRelay;
    tModbusMasterProtocol* Fprotocol;
    std::string FHost;
    uint16_t FPort;
    IDispatcher* FDispatcher;
    // Posted notifications check this first: the object may be gone by then.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);

    mutable std::mutex FLock; // the queues and FIpAddress
    std::condition_variable FRelayWake;
    std::deque<TMbapFrame> FRequests;
    std::deque<std::vector<uint8_t>> FAnswers;
    std::string FIpAddress;
    std::string FCloseReason;
    int FSocket = -1;
    int FWake[2] = {-1, -1};
    std::atomic<bool> FStop{false}, FConnected{false}, FOpened{false};
    std::atomic<uint64_t> FReceived{0}, FDropped{0};
    std::thread FIoThread, FThread;
};

} // namespace kalvo
