#pragma once
// Fast stop of one device: its relay coil ("coRelay") is written OFF about
// every 110 ms, so neither the user nor a read can switch the power back on
// while the stop holds. A device whose register set has no such coil (yet)
// is looked at again on every write pass.
//
// The OFF goes out through a scratch coil at the relay's address: the coil
// the window shows stays read-only for the whole stop (its owner marks it),
// so no click can queue an ON between two writes.
#include "engine/ThreadedModbusMasterDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kalvo {

class IDispatcher;

constexpr const char* kRelayCoilName = "coRelay";

// The relay coil of a register set, or none.
TModbusMasterCoil* FindRelayCoil(const TRegisterSet* set, const std::string& name = kRelayCoilName);
// Writes OFF to the coil at address, also when it already shows OFF (someone
// else may have switched it on since). Waits on the bus: not on the main thread.
TModException WriteRelayOff(TModbusMasterDevice& device, uint16_t address);

class TFastStopThread {
public:
    static constexpr int kPassMs = 10;
    static constexpr int kPassesPerWrite = 11;

    // The device is not owned: it must outlive the thread (see RequestStop).
    explicit TFastStopThread(TAdvThreadedModbusMasterDevice* device,
                             std::string coilName = kRelayCoilName);
    // Asks the thread to end and joins it: at once after onStopped has run,
    // otherwise as long as a write in flight takes.
    ~TFastStopThread();
    TFastStopThread(const TFastStopThread&) = delete;
    TFastStopThread& operator=(const TFastStopThread&) = delete;

    // Asks the thread to end without waiting. Once it has (its last write
    // answered), onStopped runs posted through dispatcher, or on the
    // thread itself without one. Only the first call counts.
    void RequestStop(IDispatcher* dispatcher, std::function<void()> onStopped);
    bool Stopped() const { return FDone.load(); }
    // The relay coil has been found in the device's present register set.
    bool CoilFound() const { return FCoilFound.load(); }
    // Write passes so far (each one wrote OFF to a found coil).
    uint64_t Writes() const { return FWrites.load(); }

private:
    void Execute();

    TAdvThreadedModbusMasterDevice* FOwner;
    std::string FCoilName;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FTerminated = false;           // FLock
    IDispatcher* FDispatcher = nullptr; // FLock
    std::function<void()> FOnStopped;   // FLock
    std::atomic<bool> FDone{false};
    std::atomic<bool> FCoilFound{false};
    std::atomic<uint64_t> FWrites{0};
    std::thread FThread;
};

} // namespace kalvo
