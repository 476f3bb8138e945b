#include "workspace/FastStop.h"

#include "common/Dispatcher.h"

namespace kalvo {

TModbusMasterCoil* FindRelayCoil(const TRegisterSet* set, const std::string& name) {
    if (!set) return nullptr;
    TModbusMasterRegisters* coils = set->Table(rtCoils);
    if (!coils) return nullptr;
    return dynamic_cast<TModbusMasterCoil*>(coils->FindByName(name));
}

void WriteRelayOff(TAdvThreadedModbusMasterDevice* device, TModbusMasterCoil* coil) {
    if (!coil) return;
    coil->SetReadOnly(false);
    // An OFF already shown is written all the same: the device may have been
    // switched on by someone else since.
    coil->SetIsSet(false);
    coil->SetValue(false);
    // Without AutoUpdate the value stays local; the stop must reach the relay.
    if (!coil->AutoUpdate() && device) device->WriteSingleCoil(coil);
    coil->SetReadOnly(true);
}

TFastStopThread::TFastStopThread(TAdvThreadedModbusMasterDevice* device, std::string coilName)
    : FOwner(device), FCoilName(std::move(coilName)) {
    FThread = std::thread([this] { Execute(); });
}

TFastStopThread::~TFastStopThread() {
    Stop();
}

void TFastStopThread::Stop(IDispatcher* dispatcher) {
    {
        std::lock_guard g(FLock);
        FTerminated = true;
    }
    FWake.notify_all();
    if (!FThread.joinable()) return;
    if (dispatcher && dispatcher->IsMainThread()) {
        // A write on its way may take a time-out; the window keeps serving.
        FWaiter = dispatcher;
        dispatcher->waitFor([this] {
            std::lock_guard g(FLock);
            return FDone;
        });
    }
    FThread.join();
    std::lock_guard g(FLock);
    if (FOffCoil) FOffCoil->SetReadOnly(false);
}

TModbusMasterCoil* TFastStopThread::OffCoil() const {
    std::lock_guard g(FLock);
    return FOffCoil;
}

void TFastStopThread::Execute() {
    int countdown = 0;
    std::unique_lock lock(FLock);
    while (!FTerminated) {
        if (countdown == 0) {
            // A reload brings new registers: the coil is looked up in the
            // set the device now uses.
            TRegisterSetHandle set = FOwner->RegisterSet();
            if (set != FSet) {
                if (FOffCoil) FOffCoil->SetReadOnly(false);
                FSet = set;
                FOffCoil = FindRelayCoil(set.get(), FCoilName);
            }
            if (TModbusMasterCoil* coil = FOffCoil) {
                lock.unlock();
                WriteRelayOff(FOwner, coil);
                ++FWrites;
                lock.lock();
            }
            countdown = kPassesPerWrite - 1;
        } else {
            --countdown;
        }
        FWake.wait_for(lock, std::chrono::milliseconds(kPassMs), [this] { return FTerminated; });
    }
    FDone = true;
    lock.unlock();
    if (IDispatcher* d = FWaiter.load()) d->wake();
}

} // namespace kalvo
