/*
 * Runs the bus scan on its own thread. Scan hands an address list to ScanLoop through FAddresses
 * and FPending under FWorkLock and wakes it with FWork. RunScan then pauses, probes each address
 * and raises the step, detect and finished events through Raise. Each scan bumps FGeneration, and
 * posted events carry that number and the shared FAlive flag, so they run only for the latest scan
 * of a scanner still alive. Stop, Release and the destructor set FStop or terminate the thread,
 * take FWorkLock once and notify, so the waiting thread does not miss the wake-up; Release leaves
 * the deletion to the main thread after ScanLoop exits.
 */
#include "engine/ScanDevice.h"

#include <chrono>

namespace kalvo {

TModbusMasterScanDevice::TModbusMasterScanDevice(tModbusMasterProtocol* AProtocol,
                                                 IDispatcher* dispatcher)
    : TModbusMasterDevice(AProtocol, 0, ""), FDispatcher(dispatcher), FThread(true, dispatcher) {
    // The thread body is ScanLoop, which keeps the thread alive across scans until the thread is
    // terminated, not just until one scan ends.
    FThread.SetExeProc([this](TExtThread*) { ScanLoop(); });
}

TModbusMasterScanDevice::~TModbusMasterScanDevice() {
    // Cleared before the handlers go, so that events already posted to the main thread are dropped
    // when they come to run.
    FAlive->store(false);
    {
        std::lock_guard g(FEventLock);
        FOnDetect = nullptr;
        FOnFinished = nullptr;
        FOnStep = nullptr;
    }
    FStop = true;
    FThread.Terminate();
    {
        // Taken so that the thread is either before its predicate check or
        // already waiting: the notification cannot fall between the two.
        std::lock_guard g(FWorkLock);
    }
    FWork.notify_all();
    FThread.WaitFor();
}

void TModbusMasterScanDevice::Release(std::unique_ptr<TModbusMasterScanDevice> scanner) {
    if (!scanner) return;
    TModbusMasterScanDevice* s = scanner.release();
    s->FAlive->store(false);
    {
        std::lock_guard g(s->FEventLock);
        s->FOnDetect = nullptr;
        s->FOnFinished = nullptr;
        s->FOnStep = nullptr;
    }
    // A thread that never ran has nothing on the bus to wait for; without a
    // main thread to hand it to there is no other way than waiting.
    if (!s->FStarted || !s->FDispatcher) {
        delete s;
        return;
    }
    // FReleased is stored before the thread is terminated, so ScanLoop sees it when it leaves and
    // posts the delete. From here on the scanner is deleted from its own thread's exit, not by the
    // caller.
    s->FReleased = true;
    s->FStop = true;
    s->FThread.Terminate();
    { std::lock_guard g(s->FWorkLock); }
    s->FWork.notify_all();
}

void TModbusMasterScanDevice::SetOnDetect(TModbusMasterScanDeviceDetectEvent e) {
    std::lock_guard g(FEventLock);
    FOnDetect = std::move(e);
}

void TModbusMasterScanDevice::SetOnFinished(TModbusMasterScanDeviceNotifyEvent e) {
    std::lock_guard g(FEventLock);
    FOnFinished = std::move(e);
}

void TModbusMasterScanDevice::SetOnStep(TModbusMasterScanDeviceProgressEvent e) {
    std::lock_guard g(FEventLock);
    FOnStep = std::move(e);
}

void TModbusMasterScanDevice::Synchronize(const std::function<void()>& method) {
    FThread.Synchronize(method);
}

void TModbusMasterScanDevice::Scan(uint8_t first, uint8_t last) {
    std::vector<uint8_t> range;
    // An int counter lets last = 255 end the loop; first 250 and last 255 give the six addresses
    // 250 to 255.
    for (int a = first; a <= last; ++a) range.push_back(static_cast<uint8_t>(a));
    Scan(range);
}

bool TModbusMasterScanDevice::Scan(const std::vector<uint8_t>& range) {
    if (FRunning.load()) return false;
    FIndex = 0;
    // An empty list starts no thread and reports the finish at once: the handler is copied under
    // FEventLock and called outside it.
    if (range.empty()) {
        TModbusMasterScanDeviceNotifyEvent finished;
        {
            std::lock_guard g(FEventLock);
            finished = FOnFinished;
        }
        if (finished) finished(this);
        return true;
    }
    {
        std::lock_guard g(FWorkLock);
        FAddresses = range;
        FPending = true;
        FStop = false;
        // The new generation makes any event still queued from an earlier scan fail its check in
        // Raise.
        ++FGeneration;
        FRunning = true;
    }
    FWork.notify_all();
    // Resuming after the notify still works, because FPending stays set until the thread takes the
    // list.
    FStarted = true;
    FThread.Resume();
    return true;
}

void TModbusMasterScanDevice::Stop() {
    FStop = true;
    { std::lock_guard g(FWorkLock); }
    FWork.notify_all();
}

void TModbusMasterScanDevice::Raise(uint32_t generation, std::function<void()> call) {
    if (StopAsked()) return;
    if (FSynchronousEvents.load() && FDispatcher) {
        // The stop is looked at again on the main thread: a stop asked there
        // while the call waited in the queue drops it.
        FDispatcher->post([this, alive = FAlive, generation, call = std::move(call)] {
            if (alive->load() && !FStop.load() && FGeneration.load() == generation) call();
        });
        return;
    }
    RunGuarded(call);
}

void TModbusMasterScanDevice::ScanLoop() {
    FThread.SetPriority(tpHigher);
    for (;;) {
        std::vector<uint8_t> addresses;
        uint32_t generation = 0;
        {
            std::unique_lock l(FWorkLock);
            // Wakes only for a pending list or for termination. The list is moved out, so the next
            // Scan can refill FAddresses.
            FWork.wait(l, [&] { return FPending || FThread.Terminated(); });
            if (FThread.Terminated()) break;
            addresses = std::move(FAddresses);
            generation = FGeneration.load();
            FPending = false;
        }
        RunScan(addresses, generation);
    }
    FRunning = false;
    // Posted last: the main thread deletes the scanner, joining a thread
    // that has nothing left to do.
    if (FReleased.load()) FDispatcher->post([this] { delete this; });
}

void TModbusMasterScanDevice::RunScan(const std::vector<uint8_t>& addresses, uint32_t generation) {
    const auto count = static_cast<int32_t>(addresses.size());
    for (FIndex = 0; FIndex < count; ++FIndex) {
        {
            std::unique_lock l(FWorkLock);
            // wait_for returns true only when StopAsked has become true, so a stop cuts the pause
            // short. A pause of 0 probes at once.
            if (FWork.wait_for(l, std::chrono::milliseconds(FPauseMs.load()),
                               [&] { return StopAsked(); }))
                break;
        }
        const int32_t pos = FIndex.load();
        const uint8_t id = addresses[static_cast<size_t>(pos)];
        {
            std::lock_guard g(FLock);
            FAddress = id;
        }
        TModbusMasterScanDeviceProgressEvent step;
        {
            std::lock_guard g(FEventLock);
            step = FOnStep;
        }
        // max is the last index: a list of three addresses gives max 2 and pos 0, 1 and 2.
        if (step) Raise(generation, [this, step, count, pos] { step(this, count - 1, pos); });
        if (StopAsked()) break;
        // The stop is checked on both sides of the probe because a probe on the bus cannot be cut
        // short; a reply that comes after a stop raises no detect.
        const TModException r = ReturnQueryData(2);
        if (StopAsked()) break;
        if (r == meOk) {
            TModbusMasterScanDeviceDetectEvent detect;
            {
                std::lock_guard g(FEventLock);
                detect = FOnDetect;
            }
            if (detect) Raise(generation, [this, detect, id] { detect(this, id); });
        }
    }
    // Cleared before the finish event, so a handler sees the scanner idle. After a stop, Raise
    // drops that event.
    FRunning = false;
    TModbusMasterScanDeviceNotifyEvent finished;
    {
        std::lock_guard g(FEventLock);
        finished = FOnFinished;
    }
    if (finished) Raise(generation, [this, finished] { finished(this); });
}

} // namespace kalvo
