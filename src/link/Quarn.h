#pragma once
// Set-up of the power-line communication module: before the Modbus
// connection opens on an RS485 line to such a module, one two-byte command
// sets one of its registers, sent at 19200 8N1 over the same port on a
// short-lived thread. The port is drained before it is closed, so both bytes
// have left the line driver when the Modbus protocol takes the port.
#include "link/SerialPort.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalvo {

// The two command bytes: (register << 4) | 0x05, then the value.
std::array<uint8_t, 2> QuarnCommand(uint8_t ARegister, uint8_t AValue);

class tQuarn {
public:
    // Configures the port (the program's own serial port unless one is
    // given, as tests do) and starts the thread.
    tQuarn(const std::string& AComport, uint8_t ARegister, uint8_t AValue,
           std::unique_ptr<ISerialPort> port = nullptr);
    // Joins a finished thread; one still running is left to finish on its own.
    ~tQuarn();
    tQuarn(const tQuarn&) = delete;
    tQuarn& operator=(const tQuarn&) = delete;

    // Waits at most timeoutMs for the thread; true when it has finished.
    bool WaitFor(int timeoutMs);
    // 0 when the command was written, 1 otherwise (also while running).
    int ReturnValue() const;

private:
    // Shared with the thread, which may outlive the object.
    struct State {
        std::unique_ptr<ISerialPort> FComport;
        uint8_t FRegister = 0, FValue = 0;
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        int result = 1;
    };
    static void Execute(State& s);
    std::shared_ptr<State> FState;
    std::thread FThread;
};

// Sends the command and waits for it, at most waitMs (the caller's thread is
// the main thread). True when the command was written; false on failure and
// when the port did not finish in time.
bool ConfigureQuarn(const std::string& AComport, uint8_t ARegister, uint8_t AValue,
                    std::unique_ptr<ISerialPort> port = nullptr, int waitMs = 2000);

} // namespace kalvo
