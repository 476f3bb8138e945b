#pragma once
// Transports of the simulator: a serial line (RTU or ASCII, on a pseudo-
// terminal it creates or on a given port), a Modbus TCP server and a UDP server.
#include "sim/SimDevice.h"

#include <atomic>
#include <chrono>
#include <string>

namespace kalvo::sim {

enum class SerialFraming { Rtu, Ascii };

// Frames a reply as the line carries it, applying the framing faults.
std::vector<uint8_t> FrameSerialReply(SerialFraming framing, const SimBus::Answer& a);
// MBAP-framed reply for a request with this transaction identifier.
std::vector<uint8_t> FrameTcpReply(uint16_t transactionId, const SimBus::Answer& a);

// The line's own pace on a pseudo-terminal, which carries bytes at once: a
// character takes bitsPerChar / baud seconds (start, data, parity and stop
// bits), and RTU frames are told apart by 3.5 characters of silence (1.75 ms
// above 19200 bit/s, as the serial line rules fix it).
struct SerialPace {
    int bitsPerChar = 11;
    int baud = 19200;
    double charUs() const { return bitsPerChar * 1e6 / baud; }
    double silenceUs() const { return baud > 19200 ? 1750.0 : 3.5 * charUs(); }
};

class SimSerialServer {
public:
    SimSerialServer(SimBus& bus, SerialFraming framing) : bus_(bus), framing_(framing) {}
    ~SimSerialServer();
    // Opens a pseudo-terminal pair; returns the path the master should open.
    std::string OpenPty();
    // Serves an existing port (a real cable loop); throws on failure.
    // Data bits 7 or 8, parity 'N', 'E' or 'O', stop bits 1 or 2.
    void OpenPort(const std::string& path, int baud, int dataBits = 8, char parity = 'N',
                  int stopBits = 1);
    // On a pseudo-terminal: a request is answered only once it would have
    // crossed the line (for RTU, and the 3.5 characters that end it), and the
    // reply goes out a character at a time. The baud rate is the one the
    // master set on the line, pace.baud when it set none.
    void SetPace(const SerialPace& pace) {
        pace_ = pace;
        paced_ = true;
    }
    // Serves requests until stop is set.
    void Run(const std::atomic<bool>& stop);

private:
    void handleFrame(const std::vector<uint8_t>& frame);
    void send(const std::vector<uint8_t>& bytes);
    // The pace for a frame of the line as it is set now.
    SerialPace linePace() const;
    SimBus& bus_;
    SerialFraming framing_;
    int fd_ = -1;
    int slaveFd_ = -1; // kept open so the line stays up between masters
    int gapMs_ = 3;
    bool paced_ = false;
    SerialPace pace_;
    std::chrono::steady_clock::time_point frameStart_; // first byte of the frame in hand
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
