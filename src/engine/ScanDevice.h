#pragma once
// The bus scanner: a master device without registers that probes a list of
// slave addresses one after the other with the echo test and reports each
// address that answers. Every probe is preceded by a pause (one second by
// default) so that the polling threads of the listed devices keep the bus.
//
// Threads: construction, Scan, Stop, Release, the setters and destruction are
// for the main thread. The probes run on the scan thread. With
// SynchronousEvents the events are posted to the main thread (never waited
// for by the scan thread); without it they run on the scan thread. Once a
// stop is asked no event of that scan is raised any more, and posted events
// of a released or destroyed scanner do not run.
//
// Between scans the thread waits on a condition; a stop or destruction wakes
// it at once, and the pause before each probe is cut short too. What a stop
// cannot cut short is a probe already on the bus (at most the protocol's
// reply time-out times the tries).
#include "common/Dispatcher.h"
#include "engine/ExtThread.h"
#include "engine/ModbusMasterDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kalvo {

class TModbusMasterScanDevice;
using TModbusMasterScanDeviceDetectEvent =
    std::function<void(TModbusMasterScanDevice* sender, uint8_t Id)>;
using TModbusMasterScanDeviceProgressEvent =
    std::function<void(TModbusMasterScanDevice* sender, int32_t max, int32_t pos)>;
using TModbusMasterScanDeviceNotifyEvent = std::function<void(TModbusMasterScanDevice* sender)>;

class TModbusMasterScanDevice : public TModbusMasterDevice {
public:
    static constexpr int kDefaultPauseMs = 1000;

    explicit TModbusMasterScanDevice(tModbusMasterProtocol* AProtocol,
                                     IDispatcher* dispatcher = MainDispatcher());
    // Stops a running scan and waits for the scan thread (at most the probe
    // in flight).
    ~TModbusMasterScanDevice() override;

    // The addresses first, first+1, ..., last (none when last < first).
    void Scan(uint8_t first, uint8_t last);
    // The addresses of range, in that order. An empty list raises OnFinished
    // at once in the calling thread. Starting a scan while one runs is
    // refused (false).
    bool Scan(const std::vector<uint8_t>& range);
    // Asks a running scan to stop and returns at once: the pause is cut
    // short, no further probe goes out and no further event is raised.
    void Stop();
    // A scan has been started and its thread has not left it yet.
    bool Running() const { return FRunning.load(); }

    // Hands the scanner over for deletion: its events are cleared, a running
    // scan is stopped, and it is deleted on the main thread once its thread
    // has left the scan, so the caller never waits on the bus.
    static void Release(std::unique_ptr<TModbusMasterScanDevice> scanner);

    void Synchronize(const std::function<void()>& method);

    void SetOnDetect(TModbusMasterScanDeviceDetectEvent e);
    void SetOnFinished(TModbusMasterScanDeviceNotifyEvent e);
    void SetOnStep(TModbusMasterScanDeviceProgressEvent e);
    bool SynchronousEvents() const { return FSynchronousEvents.load(); }
    void SetSynchronousEvents(bool v) { FSynchronousEvents = v; }
    // The pause before each probe.
    int PauseMs() const { return FPauseMs.load(); }
    void SetPauseMs(int ms) { FPauseMs = ms; }

private:
    void ScanLoop();
    // generation: the scan's number; its posted events run only while it is
    // the latest scan.
    void RunScan(const std::vector<uint8_t>& addresses, uint32_t generation);
    // Raises an event unless the scan was asked to stop: on the main thread
    // (posted) or here.
    void Raise(uint32_t generation, std::function<void()> call);
    bool StopAsked() const { return FStop.load() || FThread.Terminated(); }

    IDispatcher* FDispatcher;
    std::mutex FEventLock; // the three handlers
    TModbusMasterScanDeviceDetectEvent FOnDetect;
    TModbusMasterScanDeviceNotifyEvent FOnFinished;
    TModbusMasterScanDeviceProgressEvent FOnStep;
    std::atomic<bool> FSynchronousEvents{false};
    std::atomic<int> FPauseMs{kDefaultPauseMs};

    std::mutex FWorkLock; // FAddresses, FPending; FWork waits on it
    std::condition_variable FWork;
    std::vector<uint8_t> FAddresses;
    bool FPending = false;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStop{false};
    std::atomic<int32_t> FIndex{0};
    std::atomic<uint32_t> FGeneration{0};
    bool FStarted = false; // the thread was resumed (main thread only)
    // Cleared when the scanner goes: posted events check it before running.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
    // Set by Release: the thread hands the scanner to the main thread for
    // deletion when it leaves.
    std::atomic<bool> FReleased{false};
    TExtThread FThread;
};

} // namespace kalvo
