#pragma once
// Transports of the simulator: a serial line (RTU or ASCII, on a pseudo-
// terminal it creates or on a given port), a Modbus TCP server and a UDP server.
#include "sim/SimDevice.h"

#include <atomic>
#include <string>

namespace kalvo::sim {

enum class SerialFraming { Rtu, Ascii };

// Frames a reply as the line carries it, applying the framing faults.
std::vector<uint8_t> FrameSerialReply(SerialFraming framing, const SimBus::Answer& a);
// MBAP-framed reply for a request with this transaction identifier.
std::vector<uint8_t> FrameTcpReply(uint16_t transactionId, const SimBus::Answer& a);

class SimSerialServer {
public:
    SimSerialServer(SimBus& bus, SerialFraming framing) : bus_(bus), framing_(framing) {}
    ~SimSerialServer();
    // Opens a pseudo-terminal pair; returns the path the master should open.
    std::string OpenPty();
    // Serves an existing port (a real cable loop); throws on failure.
    void OpenPort(const std::string& path, int baud);
    // Serves requests until stop is set.
    void Run(const std::atomic<bool>& stop);

private:
    void handleFrame(const std::vector<uint8_t>& frame);
    void send(const std::vector<uint8_t>& bytes);
    SimBus& bus_;
    SerialFraming framing_;
    int fd_ = -1;
    int slaveFd_ = -1; // kept open so the line stays up between masters
    int gapMs_ = 3;
};

class SimIpServer {
public:
    SimIpServer(SimBus& bus, bool udp) : bus_(bus), udp_(udp) {}
    ~SimIpServer();
    // Binds host:port (port 0 picks one); returns the bound port.
    int Bind(const std::string& host, int port);
    void Run(const std::atomic<bool>& stop);
    // Number of TCP connections accepted so far.
    int Connections() const { return connections_; }

private:
    void serveTcp(int fd, const std::atomic<bool>& stop);
    void serveUdp(const std::atomic<bool>& stop);
    SimBus& bus_;
    bool udp_;
    int fd_ = -1;
    std::atomic<int> connections_{0};
};

} // namespace kalvo::sim
