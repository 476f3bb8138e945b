#pragma once
// A definition-driven device with its own polling thread: it identifies the
// device, loads its register set (the init stages), then reads its tables
// over and over (the run stages), writes queued register changes first,
// balances its pace against the other polling devices on the same bus and
// reports every step through callbacks, on the main thread when asked to.
#include "engine/ExtThread.h"
#include "model/AdvModbusMasterDevice.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kalvo {

enum TThreadDevState : int { tdsInit, tdsDeviceInfo, tdsMonitoring };
const char* ThreadDevStateName(TThreadDevState state);

// The pace of the polling thread: the last 16 step times.
struct TAdvThreadedModbusMasterDeviceTimingData {
    uint64_t stamps[16] = {};
    int sti = 0; // next stamp
    int stc = 0; // valid stamps
};

// First in, first out; the queue does not own its registers.
using TModbusMasterRegisterQueue = std::deque<TModbusMasterRegister*>;

class TAdvThreadedModbusMasterDevice;

// The devices of one protocol object and the sum of their paces (steps per
// second in thousandths), kept up to date by each device as it measures.
struct TPaceBoard {
    std::atomic<int64_t> milliSteps{0};
    std::atomic<int> devices{0};
};
using TThreadedDevice = TAdvThreadedModbusMasterDevice;
// The handler may replace the new action.
using TActionChangeEvent =
    std::function<void(TThreadedDevice* sender, TThreadDevAction old, TThreadDevAction& New)>;
using TStateChangeEvent =
    std::function<void(TThreadedDevice* sender, TThreadDevState old, TThreadDevState New)>;
using TActionFinishedEvent =
    std::function<void(TThreadedDevice* sender, TThreadDevAction action, bool result)>;
using TThreadedDeviceNotifyEvent = std::function<void(TThreadedDevice* sender)>;
// The handler may supply another table id (at most 255 characters).
using TUnknownTableIdEvent = std::function<void(TThreadedDevice* sender, std::string& tableid)>;
using TErrorLogChangedEvent =
    std::function<void(TThreadedDevice* sender, const TLoggedMessages& messages, uint32_t runtime)>;

constexpr TThreadDevActions ActionBit(TThreadDevAction a) {
    return TThreadDevActions{1} << a;
}
constexpr TThreadDevActions kDefaultInitActions =
    ActionBit(tmdGetId) | ActionBit(tmdGetSupReg) | ActionBit(tmdGetRegDisc) | ActionBit(tmdGetSn) |
    ActionBit(tmdGetInputRegs) | ActionBit(tmdGetInputDiscretes) | ActionBit(tmdGetHoldingRegs) |
    ActionBit(tmdGetCoils) | ActionBit(tmdGetInputStringRegs) | ActionBit(tmdGetHoldingStringRegs);
constexpr TThreadDevActions kDefaultRunActions =
    ActionBit(tmdGetInputRegs) | ActionBit(tmdGetInputDiscretes);
constexpr int kMinMonitorSleep = 25;

class TAdvThreadedModbusMasterDevice : public TAdvModbusMasterDevice {
public:
    TAdvThreadedModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                   std::string AName = "");
    // Stops the thread first, waiting for it.
    ~TAdvThreadedModbusMasterDevice() override;

    void start();
    void Stop(bool WaitStopped);
    bool Running();
    // Where events and Synchronize reach the main thread; the program's
    // main dispatcher when none is set. Takes effect at the next start.
    void SetDispatcher(IDispatcher* dispatcher) { FDispatcher = dispatcher; }

    // Runs method on the main thread through the polling thread when there
    // is one, otherwise directly.
    void Synchronize(const std::function<void()>& method);
    // Raises OnDeviceDescriptionReady (on the main thread with SynchronousEvents).
    virtual void CallOnDeviceDescriptionReady();

    // Writes the register before the next read; a register already waiting
    // is not queued twice.
    void QueueWrite(TModbusMasterRegister* reg) override;
    bool IsPolling() const override { return true; }
    std::size_t QueuedWrites();

    // ---- events (set them before start or from the main thread)
    void SetOnActionChange(TActionChangeEvent e);
    void SetOnStateChange(TStateChangeEvent e);
    void SetOnActionFinished(TActionFinishedEvent e);
    void SetOnDeviceDescriptionReady(TThreadedDeviceNotifyEvent e);
    void SetOnUnknownTableId(TUnknownTableIdEvent e);
    void SetOnErrorLogChanged(TErrorLogChangedEvent e);

    // ---- properties
    // The description store and the register filter store; not owned. One
    // store serves many devices: use it under DescriptionLock().
    TCustomIniFile* inifile() const { return FIniFile.load(); }
    void SetIniFile(TCustomIniFile* f) { FIniFile = f; }
    TCustomIniFile* RegFilterIniFile() const { return FRegFilterIniFile.load(); }
    void SetRegFilterIniFile(TCustomIniFile* f) { FRegFilterIniFile = f; }
    static std::mutex& DescriptionLock();

    TThreadDevActions InitActions() const { return FInitActions.load(); }
    void SetInitActions(TThreadDevActions a) { FInitActions = a; }
    TThreadDevActions RunActions() const { return FRunActions.load(); }
    void SetRunActions(TThreadDevActions a) { FRunActions = a; }
    int MonitorSleep();
    void SetMonitorSleep(int ms);
    // Steps per second over the last 16 steps.
    float Speed();
    std::vector<std::string> SuppressedGroups();
    void SetSuppressedGroups(std::vector<std::string> groups);
    bool SynchronousEvents() const { return FSynchronousEvents.load(); }
    void SetSynchronousEvents(bool v) { FSynchronousEvents = v; }
    bool StateUpOnly() const { return FStateUpOnly.load(); }
    void SetStateUpOnly(bool v) { FStateUpOnly = v; }
    std::string ForceTableId();
    void SetForceTableId(std::string id);

    TThreadDevAction CurrentAction() const { return FCurrentAction.load(); }
    TThreadDevState CurrentState() const { return FCurrentState.load(); }
    // What load balancing asked for in the last step.
    int ExtraSleep() const { return FExtraSleep.load(); }
    TThreadPriority BalancePriority() const { return FBalancePriority.load(); }
    // Steps taken since start (for monitors and tests).
    uint64_t Steps() const { return FSteps.load(); }

protected:
    // The thread body and one of its steps.
    virtual void Execute(TExtThread* thread);
    void Step(TExtThread* thread);
    void ExecuteAction(TThreadDevAction action);
    void Balance(TExtThread* thread);
    bool WriteQueued();

    void NextAction();
    void ActionFailed();
    void SetAction(TThreadDevAction action);
    void SetState(TThreadDevState state);

    TModException Identify();
    bool LoadRegisterSet();
    TModException MatchSupported();
    void DropFromQueue(const std::vector<TModbusRegister*>& regs);

    virtual void DoActionFinished(TThreadDevAction action, bool result);
    virtual void DoActionChange(TThreadDevAction old, TThreadDevAction& New);
    virtual void DoStateChange(TThreadDevState old, TThreadDevState New);
    virtual void DoErrorLogChanged(const TLoggedMessages& messages, uint32_t runtime);
    virtual void DoUnknownTableId(std::string& tableid);
    // Calls handler(args) on the main thread when SynchronousEvents, else here.
    void Deliver(const std::function<void()>& call);

private:
    // A handler is copied under the event lock, so one set from the main
    // thread meanwhile is never torn. By-reference arguments are locals of
    // the polling thread that a main-thread call writes through while the
    // thread waits, which copies them back.
    template <class H, class... Args> void Raise(const H& slot, Args&&... args) {
        H h;
        {
            std::lock_guard g(FEventLock);
            h = slot;
        }
        if (h) Deliver([&] { h(this, args...); });
    }
    template <class H> void Assign(H& slot, H handler) {
        std::lock_guard g(FEventLock);
        slot = std::move(handler);
    }

    std::mutex FEventLock; // the handlers below
    TActionChangeEvent FOnActionChange;
    TStateChangeEvent FOnStateChange;
    TActionFinishedEvent FOnActionFinished;
    TThreadedDeviceNotifyEvent FOnDeviceDescriptionReady;
    TUnknownTableIdEvent FOnUnknownTableId;
    TErrorLogChangedEvent FOnErrorLogChanged;

    std::atomic<TCustomIniFile*> FIniFile{nullptr}, FRegFilterIniFile{nullptr};
    int FMonitorSleep = 100; // FSync
    TAdvThreadedModbusMasterDeviceTimingData FTimingData;
    std::atomic<bool> FSynchronousEvents{false}, FStateUpOnly{false};
    std::vector<std::string> FSuppressedGroups; // FEventLock
    std::shared_mutex FSync;                    // FMonitorSleep
    std::atomic<TExtThread*> FThread{nullptr};
    std::unique_ptr<TExtThread> FThreadOwner; // FStartStopLock
    IDispatcher* FDispatcher = nullptr;
    std::atomic<TThreadDevAction> FCurrentAction{tmdInvalid};
    TThreadDevAction FTempAction = tmdInvalid;
    std::atomic<TThreadDevActions> FInitActions{kDefaultInitActions},
        FRunActions{kDefaultRunActions};
    std::atomic<float> FSpeed{1.0f};
    std::shared_ptr<TPaceBoard> FPaceBoard; // this bus's, for the whole life
    std::atomic<TThreadDevState> FCurrentState{tdsInit};
    TThreadDevState FTempState = tdsInit;
    std::string FForceTableId; // FEventLock
    TModbusMasterRegisterQueue FSendQueue;
    std::recursive_mutex FSendQueueLock;
    std::recursive_mutex FStartStopLock;

    // Thread-side state.
    std::atomic<int> FExtraSleep{0};
    std::atomic<TThreadPriority> FBalancePriority{tpNormal};
    std::atomic<uint64_t> FSteps{0};
    bool FExtraCycleSleep = false;
    std::minstd_rand FJitter{std::random_device{}()}; // the polling thread's
    uint64_t FLastErrorLogRead = 0;
    bool FErrorLogRead = false;
    int FMatchKind = 0;
    // Supported addresses per kind already answered in an unfinished match.
    std::optional<std::vector<uint16_t>> FMatchLists[8];
    std::string FMatchTableId;
};

} // namespace kalvo
