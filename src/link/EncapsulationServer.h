#pragma once
// The encapsulation server: a Modbus TCP server whose every request is
// tunnelled to one device with function 108 (see TxRxEncapsulate of the
// definition-driven device). One listening socket; one thread per client,
// which reads each request whole before it asks the device, so a slow or
// stalled client never holds the device; a client's requests are answered
// in order.
//
// The server is shared by the whole program and belongs to the device bound
// last. Only that device may release it, which unbinds it and stops it.
#include "link/MbapStream.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

// The tunnelled part of a request (unit identifier, function code, data):
// function 108 puts a 4-byte sub-header in front, and the whole must stay
// one Modbus PDU.
constexpr size_t kEncapMinRequest = 2;
constexpr size_t kEncapMaxRequest = kModbusMaxPdu - 5;

// Runs one tunnelled request (unit, function, data) and gives the reply in
// the same form. The result is that of the device transaction.
using TEncapsulationHandler = std::function<TModException(const uint8_t* request, size_t length,
                                                          std::vector<uint8_t>& reply)>;

// The Modbus TCP answer to one request: the reply, or on a failed
// transaction an exception response (0x0B when the device did not answer in
// time, the gateway's own 0x0A/0x0B as given, 0x04 for anything else).
std::vector<uint8_t> EncapsulationAnswer(const TMbapFrame& request, TModException result,
                                         const std::vector<uint8_t>& reply);

class TEncapsulationServer {
public:
    TEncapsulationServer() = default;
    ~TEncapsulationServer();
    TEncapsulationServer(const TEncapsulationServer&) = delete;
    TEncapsulationServer& operator=(const TEncapsulationServer&) = delete;

    // Makes owner the device requests go to, in place of the previous one.
    void Bind(const void* owner, TEncapsulationHandler handler);
    // Unbinds and stops the server when owner is the device bound; waits for a
    // request of that device in flight. False (and nothing done) otherwise.
    bool Release(const void* owner);
    bool IsOwner(const void* owner) const;

    // Listens on host ("" for all local addresses) and port (0 picks one).
    // Already active: does nothing and succeeds. False with the socket
    // layer's error text when the address cannot be bound.
    bool Start(const std::string& host, uint16_t port, std::string* error = nullptr);
    // Closes the listener and every client connection and waits for their threads.
    void Stop();
    bool Active() const { return FActive; }
    uint16_t BoundPort() const { return FPort; }

    // How long the rest of a request may take once its first byte has arrived.
    void SetRequestTimeout(int ms) { FRequestTimeoutMs = ms; }

    // For the trace and for tests.
    size_t OpenConnections() const;
    uint64_t AcceptedConnections() const { return FAccepted; }
    uint64_t RequestsServed() const { return FServed; }

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void acceptLoop();
    void serve(Client& client);
    void reap(bool all);
    TModException dispatch(const TMbapFrame& request, std::vector<uint8_t>& reply);

    mutable std::shared_mutex FBindLock; // shared while a request runs
    const void* FOwner = nullptr;
    TEncapsulationHandler FHandler;

    std::mutex FStartLock; // Start and Stop
    std::atomic<bool> FActive{false}, FStopping{false};
    int FListen = -1;
    int FWake[2] = {-1, -1};
    uint16_t FPort = 0;
    std::thread FAcceptThread;
    mutable std::mutex FClientsLock;
    std::list<std::unique_ptr<Client>> FClients;
    std::atomic<int> FRequestTimeoutMs{3000};
    std::atomic<uint64_t> FAccepted{0}, FServed{0};
};

} // namespace kalvo
