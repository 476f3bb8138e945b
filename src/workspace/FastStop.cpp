/*
 * Runs one worker thread per fast stop. The thread wakes every kPassMs (10 ms) and, on every
 * kPassesPerWrite-th pass, writes OFF to the relay coil through a scratch coil, first looking the
 * coil up again when the device's register set has changed or the coil was not yet found.
 * RequestStop and the destructor both set FTerminated under FLock and wake the thread. The loop is
 * left only between passes, so a write under way finishes first. The stop callback is taken out
 * under the lock and then run or posted after the lock is released.
 */
#include "workspace/FastStop.h"

#include "common/Dispatcher.h"

namespace kalvo {

// Null when there is no set, the set has no coil table, or the register of that name there is not
// a TModbusMasterCoil (the dynamic_cast fails).
TModbusMasterCoil* FindRelayCoil(const TRegisterSet* set, const std::string& name) {
    if (!set) return nullptr;
    TModbusMasterRegisters* coils = set->Table(rtCoils);
    if (!coils) return nullptr;
    return dynamic_cast<TModbusMasterCoil*>(coils->FindByName(name));
}

TModException WriteRelayOff(TModbusMasterDevice& device, uint16_t address) {
    // Belongs to no collection: nothing reads it, nothing shows it, and no
    // write of it is ever queued.
    TModbusMasterCoil scratch(nullptr, address);
    // The scratch coil carries 0, the OFF value that the write sends.
    scratch.SetRawWord(0);
    // Execute does not look at the returned result; the next write pass simply writes OFF again.
    return device.WriteSingleCoil(&scratch, 1);
}

TFastStopThread::TFastStopThread(TAdvThreadedModbusMasterDevice* device, std::string coilName)
    : FOwner(device), FCoilName(std::move(coilName)) {
    // FThread is the last member, so every field that Execute reads is set up before the thread
    // starts; the first pass has countdown 0 and writes at once.
    FThread = std::thread([this] { Execute(); });
}

// Clearing FOnStopped under the lock means a callback the thread has not yet taken never runs; one
// already taken has been posted or run by the time the join returns.
TFastStopThread::~TFastStopThread() {
    {
        std::lock_guard g(FLock);
        FTerminated = true;
        FOnStopped = nullptr;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TFastStopThread::RequestStop(IDispatcher* dispatcher, std::function<void()> onStopped) {
    {
        std::lock_guard g(FLock);
        // Only the first call counts: after a stop, or during destruction, a later dispatcher and
        // callback are dropped.
        if (FTerminated) return;
        FTerminated = true;
        FDispatcher = dispatcher;
        FOnStopped = std::move(onStopped);
    }
    FWake.notify_all();
}

void TFastStopThread::Execute() {
    // Counts passes until the next write. 0 writes on this pass, then it is set to 10, so a write
    // goes out every 11 passes of 10 ms: about every 110 ms plus the time the write itself takes.
    int countdown = 0;
    TRegisterSetHandle set;
    uint16_t address = 0;
    bool found = false;
    std::unique_lock lock(FLock);
    while (!FTerminated) {
        if (countdown == 0) {
            // The lock is released for the lookup and the write, so RequestStop and the destructor
            // never wait on the bus.
            lock.unlock();
            // A reload brings new registers: the coil is looked up in the set
            // the device now uses.
            TRegisterSetHandle now = FOwner->RegisterSet();
            // An unchanged handle with the coil found skips the lookup; a set without the coil is
            // searched again on every write pass until it appears or the set changes.
            if (now != set || !found) {
                set = now;
                TModbusMasterCoil* coil = FindRelayCoil(set.get(), FCoilName);
                found = coil != nullptr;
                if (coil) {
                    address = coil->Address();
                    // An ON the user queued before the stop must not follow it.
                    FOwner->DropQueued(rtCoils, address);
                }
                FCoilFound = found;
            }
            if (found) {
                WriteRelayOff(*FOwner, address);
                ++FWrites;
            }
            lock.lock();
            countdown = kPassesPerWrite - 1;
        } else {
            --countdown;
        }
        // The predicate is checked before waiting, so a stop requested while the lock was released
        // ends the wait at once rather than after 10 ms.
        FWake.wait_for(lock, std::chrono::milliseconds(kPassMs), [this] { return FTerminated; });
    }
    // Dispatcher and callback are read under the lock; FDone is set before the callback is run or
    // posted.
    IDispatcher* dispatcher = FDispatcher;
    std::function<void()> done = std::move(FOnStopped);
    FDone = true;
    lock.unlock();
    if (!done) return;
    if (dispatcher)
        dispatcher->post(std::move(done));
    else
        done();
}

} // namespace kalvo
