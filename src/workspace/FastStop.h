#pragma once
// Fast stop of one device: its relay coil ("coRelay") is written OFF about
// every 110 ms and kept read-only, so neither the user nor a read can switch
// the power back on while the stop holds. A device whose register set has no
// such coil (yet) is looked at again on every write pass.
#include "engine/ThreadedModbusMasterDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kalvo {

class IDispatcher;

// The relay coil of a register set, or none.
TModbusMasterCoil* FindRelayCoil(const TRegisterSet* set, const std::string& name = "coRelay");
// Writes OFF to the coil, as the user could not: writable for the write,
// read-only again after it. Written at once, also when it already shows OFF.
void WriteRelayOff(TAdvThreadedModbusMasterDevice* device, TModbusMasterCoil* coil);

class TFastStopThread {
public:
    static constexpr int kPassMs = 10;
    static constexpr int kPassesPerWrite = 11;

    // The device is not owned: stop the thread before it goes.
    explicit TFastStopThread(TAdvThreadedModbusMasterDevice* device,
                             std::string coilName = "coRelay");
    // Stops and joins.
    ~TFastStopThread();
    TFastStopThread(const TFastStopThread&) = delete;
    TFastStopThread& operator=(const TFastStopThread&) = delete;

    // Ends the thread and joins it; a write in progress finishes first. On
    // the main thread of dispatcher the queued calls are served meanwhile.
    // Leaves the coil writable again. Idempotent.
    void Stop(IDispatcher* dispatcher = nullptr);
    // The coil kept off, none while not found (any thread).
    TModbusMasterCoil* OffCoil() const;
    // Write passes so far (each one wrote OFF to a found coil).
    uint64_t Writes() const { return FWrites.load(); }

private:
    void Execute();

    TAdvThreadedModbusMasterDevice* FOwner;
    std::string FCoilName;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    bool FTerminated = false;              // FLock
    bool FDone = false;                    // FLock
    TRegisterSetHandle FSet;               // FLock: the set FOffCoil belongs to
    TModbusMasterCoil* FOffCoil = nullptr; // FLock
    std::atomic<uint64_t> FWrites{0};
    std::atomic<IDispatcher*> FWaiter{nullptr};
    std::thread FThread;
};

} // namespace kalvo
