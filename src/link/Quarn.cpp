/*
 * Sends one register command to the module on a worker thread, so the caller can bound how long it
 * waits. The object and its thread share a State through a shared_ptr: the thread stores result
 * under State::lock, then sets done and signals finished, and WaitFor waits on that. If the object
 * is destroyed first, the thread keeps the port and State alive through its own reference.
 * ConfigureQuarn is the usual entry: construct, wait, read ReturnValue.
 */
#include "link/Quarn.h"

#include <chrono>

namespace kalvo {

std::array<uint8_t, 2> QuarnCommand(uint8_t ARegister, uint8_t AValue) {
    // Register 1 with value 0x20 gives 0x15, 0x20; only the low four bits of ARegister survive the
    // shift into a byte.
    return {static_cast<uint8_t>(ARegister << 4 | 0x05), AValue};
}

tQuarn::tQuarn(const std::string& AComport, uint8_t ARegister, uint8_t AValue,
               std::unique_ptr<ISerialPort> port)
    : FState(std::make_shared<State>()) {
    State& s = *FState;
    s.FComport = port ? std::move(port) : std::make_unique<PosixSerialPort>();
    s.FRegister = ARegister;
    s.FValue = AValue;
    ISerialPort& c = *s.FComport;
    c.Port = AComport;
    c.BaudRate = 19200;
    c.DataBits = 8;
    c.Parity = TParity::None;
    c.StopBits = 1;
    c.Dtr = TDtrControl::Enable;
    c.Rts = TRtsControl::Disable;
    // The lambda captures the shared_ptr by value, keeping State alive however long the thread
    // runs; done is set even when Execute returned early.
    FThread = std::thread([state = FState] {
        Execute(*state);
        std::lock_guard g(state->lock);
        state->done = true;
        state->finished.notify_all();
    });
}

tQuarn::~tQuarn() {
    // WaitFor(0) only checks done without waiting; done is the thread's last step, so the join
    // returns promptly.
    if (WaitFor(0))
        FThread.join();
    else
        FThread.detach(); // it holds its own reference to the port
}

bool tQuarn::WaitFor(int timeoutMs) {
    std::unique_lock g(FState->lock);
    return FState->finished.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                     [this] { return FState->done; });
}

int tQuarn::ReturnValue() const {
    std::lock_guard g(FState->lock);
    // Reports 1 until the thread has finished, so a failure and a thread still running look alike;
    // WaitFor tells them apart.
    return FState->done ? FState->result : 1;
}

void tQuarn::Execute(State& s) {
    // Any other register leaves result at 1 without opening the port.
    if (s.FRegister > 1) return; // only registers 0 and 1 exist
    ISerialPort& port = *s.FComport;
    int result = 1;
    try {
        port.Open();
        try {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Drops bytes already waiting in the input before the command goes out.
            port.PurgeInput();
            const auto command = QuarnCommand(s.FRegister, s.FValue);
            // A short write counts as failure and result stays 1.
            if (port.Write(command.data(), command.size()) == command.size()) {
                // Closing discards what the driver still holds: wait until it has left.
                port.FlushOutput();
                result = 0;
            }
        } catch (...) {
        }
        // Reached also after a throw inside, so the opened port is closed even when the write
        // failed.
        port.Close();
    } catch (...) {
        // The port could not be opened or closed: result stays 1.
    }
    std::lock_guard g(s.lock);
    s.result = result;
}

bool ConfigureQuarn(const std::string& AComport, uint8_t ARegister, uint8_t AValue,
                    std::unique_ptr<ISerialPort> port, int waitMs) {
    tQuarn quarn(AComport, ARegister, AValue, std::move(port));
    // On a time-out false is returned and the destructor detaches the still running thread, so the
    // command may still go out afterwards.
    if (!quarn.WaitFor(waitMs)) return false;
    return quarn.ReturnValue() == 0;
}

} // namespace kalvo
