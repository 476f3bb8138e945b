#pragma once
// A definition-driven device with its own polling thread: it identifies the
// device, loads its register set (the init stages), then reads its tables
// over and over (the run stages), writes queued register changes first,
// balances its pace against the other polling devices on the same bus and
// reports every step through callbacks, on the main thread when asked to.
#include "engine/AdvModbusMasterDevice.h"
#include "engine/ExtThread.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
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

// What became of a store of the settings in the device's memory.
struct TStoreResult {
    TModException result = meOk; // the store's own result, or the failed write's
    std::string failedSetting;   // the register whose earlier write failed; empty otherwise
    std::string text; // for the user: "Settings stored" is the caller's; this says why not
};
using TStoreDoneEvent = std::function<void(const TStoreResult&)>;

// A register write on its way to the device. It carries the value the user
// gave, captured at the edit, so a read that lands meanwhile changes nothing
// that is written; the register it was made for may be reloaded or gone by
// the time the thread gets to it.
struct TWriteRequest {
    // The table, a TRegisterTable.
    int kind = rtHoldingRegisters;
    uint16_t address = 0;        // the first word's
    std::string name;            // of the register, for reports
    std::vector<uint16_t> words; // one word, or a 32-bit pair high word first; a coil 0/1
    std::string text;            // a holding string register's
    uint32_t pulseMs = 0;        // a coil pulse: on, this long, off
    bool atOnce = false;         // wakes the thread instead of waiting out its sleep
    int attempts = 0;            // failed attempts so far
    // A text still to be converted into words on the polling thread, for
    // callers that hold no register (RequestWrite).
    std::optional<std::string> source;
    // A slider's write: at most one write of this register per this many
    // milliseconds; the newest value waits in the queue meanwhile.
    uint32_t minIntervalMs = 0;
    // The order requests were queued in (a newer value of a waiting write
    // keeps its place and its number): a store waits for every lower one.
    uint64_t seq = 0;
    // A store of the settings instead of a write (kind -1): done is told on
    // the main thread; failure is the first earlier write that failed.
    std::shared_ptr<TStoreDoneEvent> storeDone;
    std::optional<TStoreResult> storeFailure;
    uint64_t storeTicket = 0;
    bool IsStore() const { return storeDone != nullptr; }
    bool SameTarget(const TWriteRequest& other) const {
        return !IsStore() && !other.IsStore() && kind == other.kind && address == other.address;
    }
};
// First in, first out.
using TModbusMasterRegisterQueue = std::deque<TWriteRequest>;

// What became of a write request; delivered posted on the main thread.
struct TWriteResult {
    int kind = rtHoldingRegisters;
    uint16_t address = 0;
    std::string name;
    TModException result = meOk; // 0: written
    std::string text;            // why it failed, for the user
    int attempts = 0;
    bool dropped = false; // taken back before it went out (DropQueued)
};

// One register whose value changed, with its display text made on the
// polling thread. pending: a write of the shown value is on its way.
struct TRegisterChange {
    int kind = 0;
    uint16_t address = 0;
    std::string name;
    std::string text;
    bool pending = false;
};

// A register set as the polling thread loaded it. Whoever holds the handle
// may keep pointers to its collections and registers: they stay valid after
// the thread has loaded the next set, until the last handle goes. Read the
// structure only; values are safe to read from any thread.
class TRegisterSet {
public:
    TRegisterSet(std::array<TModbusMasterRegisters*, 9> tables, std::string tableId)
        : FTables(tables), FTableId(std::move(tableId)) {}
    ~TRegisterSet();
    TRegisterSet(const TRegisterSet&) = delete;
    TRegisterSet& operator=(const TRegisterSet&) = delete;

    // 0..7 as GetRegistersByType; 8 the disabled registers.
    TModbusMasterRegisters* Table(int kind) const {
        return kind >= 0 && kind < 9 ? FTables[static_cast<std::size_t>(kind)] : nullptr;
    }
    const std::string& TableId() const { return FTableId; }
    TModbusMasterRegister* Find(int kind, uint16_t address) const;

private:
    friend class TAdvThreadedModbusMasterDevice;
    std::array<TModbusMasterRegisters*, 9> FTables;
    std::string FTableId;
    // The collections once the device has moved on to another set (or gone).
    std::vector<std::unique_ptr<TModbusMasterRegisters>> FRetired;
};
using TRegisterSetHandle = std::shared_ptr<const TRegisterSet>;

// A register of the same class and definition as reg, with its value (and
// its pair's second word), in scratch, a device without a bus: setting its
// value converts it without writing anything. The registers its limits and
// scales name are copied along with the words last read, so it is bounded
// and scaled as reg is. None for a table that is not written.
class TOfflineRegisterDevice;
TModbusMasterRegister* ScratchRegisterCopy(TOfflineRegisterDevice& scratch,
                                           TModbusMasterRegister& reg);

class TAdvThreadedModbusMasterDevice;

// The devices of one protocol object and the sum of their paces (steps per
// second in thousandths), kept up to date by each device as it measures.
struct TPaceBoard {
    std::atomic<int64_t> milliSteps{0};
    std::atomic<int> devices{0};
    // Devices backing off after failed identifications: they set no pace
    // (their sum leaves out theirs), or the others would hurry for nothing.
    std::atomic<int> away{0};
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
using TWriteFinishedEvent =
    std::function<void(TThreadedDevice* sender, const TWriteResult& result)>;
using TRegistersChangedEvent =
    std::function<void(TThreadedDevice* sender, const std::vector<TRegisterChange>& changes)>;
using TRegisterSetReadyEvent =
    std::function<void(TThreadedDevice* sender, const TRegisterSetHandle& set)>;

// A failed write that may go through later (time-out, busy) is tried this
// many times in all before it is reported as failed.
constexpr int kMaxWriteAttempts = 5;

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

// A device that does not answer gives the bus to the others: after this many
// failed identifications in a row it waits before the next one, twice as long
// each time, from the first pause up to the longest.
struct TIdentifyBackoff {
    int failures = 3; // 0: no back-off, identification every step
    int firstMs = 1000;
    int longestMs = 10000;
};

class TAdvThreadedModbusMasterDevice : public TAdvModbusMasterDevice {
public:
    TAdvThreadedModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                   std::string AName = "");
    // Stops the thread first, waiting for it. Not from one of the device's
    // own handlers: use Release there.
    ~TAdvThreadedModbusMasterDevice() override;

    // Starts the thread. A thread asked to stop that has not finished yet
    // goes on instead (nothing waits, so this is safe in the device's own
    // handlers).
    void start();
    // Asks the thread to stop; WaitStopped waits until it has (serving the
    // dispatcher meanwhile), except on the thread itself or inside one of its
    // calls into the main thread, where waiting could never end: there it
    // only asks.
    void Stop(bool WaitStopped);
    // Asks the thread to stop without waiting; OnStopped follows, posted.
    void RequestStop() { Stop(false); }
    bool Running();
    // Deletes the device once its thread has finished and no handler of it
    // is running on the main thread; from any thread and any handler, its
    // own included. Handlers are cleared at once; nothing more is delivered.
    static void Release(std::unique_ptr<TAdvThreadedModbusMasterDevice> device);
    // Devices handed to Release and not deleted yet (for an orderly exit).
    static int PendingReleases();
    // Where events and Synchronize reach the main thread; the program's
    // main dispatcher when none is set. Takes effect at the next start.
    void SetDispatcher(IDispatcher* dispatcher) { FDispatcher = dispatcher; }

    // Runs method on the main thread through the polling thread when there
    // is one, otherwise directly.
    void Synchronize(const std::function<void()>& method);
    // Raises OnDeviceDescriptionReady (on the main thread with SynchronousEvents).
    virtual void CallOnDeviceDescriptionReady();

    // Takes the write of reg's present value (both words for the second word
    // of a pair): queued ones before the next read, at-once ones now. At once
    // is taken only from the main thread, which must not wait on the bus;
    // other threads write themselves. A newer value for a register already
    // waiting replaces the older one. Never blocks on the bus.
    bool QueueWrite(TModbusMasterRegister* reg, TWriteTiming timing) override;
    bool QueuePulse(TModbusMasterCoil* coil, uint32_t ms) override;
    // Writes text into the register (kind, address) as if the user had typed
    // it, converted on the polling thread; for callers that keep no register
    // pointer. The outcome comes with OnWriteFinished.
    void RequestWrite(int kind, uint16_t address, std::string text, TWriteTiming timing);
    void RegisterChanged(TModbusMasterRegister* reg) override;
    bool IsPolling() const override { return true; }
    std::size_t QueuedWrites();
    // Drops the queued writes to (kind, address) that have not gone out; each is
    // reported through OnWriteFinished as failed with text "dropped". Returns how many.
    // A write of it on the wire now is not retried after a busy reply or time-out.
    std::size_t DropQueued(int kind, uint16_t address);
    // Stores the settings in the device's memory once every write queued before
    // it has been answered; if one of them failed, the store is not sent and the
    // result names that setting. done runs on the main thread, posted (dropped
    // when the device is released first). Never blocks; from the main thread.
    void RequestStore(TStoreDoneEvent done);
    // Cuts the thread's sleep short (a write waits).
    void Wake();
    // Ends a back-off after failed identifications: the next step identifies
    // (Download, Reconnect). Any thread.
    void RetryNow();
    TIdentifyBackoff IdentifyBackoff();
    void SetIdentifyBackoff(TIdentifyBackoff backoff);
    // Failed identifications in a row, and the pause the thread takes before
    // the next one because of them (0: none).
    int IdentifyFailures() const { return FIdFailures.load(); }
    int BackoffMs();
    // The register set last announced by OnRegisterSetReady, or none.
    TRegisterSetHandle RegisterSet();
    // Adds a register with a definition line to a table (a TRegisterTable),
    // or redefines the one at that address, for a script. The set a window
    // holds is never changed: the thread identifies the device again and
    // loads a fresh set with it, and keeps it in later loads. done(true)
    // runs on the polling thread once that set is published, done(false)
    // when the table takes no such register. Any thread.
    void RequestRegisterDefinition(int kind, uint16_t address, std::string definition,
                                   std::function<void(bool)> done);

    // ---- events (set them before start or from the main thread)
    void SetOnActionChange(TActionChangeEvent e);
    void SetOnStateChange(TStateChangeEvent e);
    void SetOnActionFinished(TActionFinishedEvent e);
    void SetOnDeviceDescriptionReady(TThreadedDeviceNotifyEvent e);
    void SetOnUnknownTableId(TUnknownTableIdEvent e);
    void SetOnErrorLogChanged(TErrorLogChangedEvent e);
    // Posted to the main thread (run on the polling thread without a
    // dispatcher), never waited for:
    void SetOnWriteFinished(TWriteFinishedEvent e);
    // One delivery per step with every register that changed in it.
    void SetOnRegistersChanged(TRegistersChangedEvent e);
    // A new register set is whole (after OnDeviceDescriptionReady).
    void SetOnRegisterSetReady(TRegisterSetReadyEvent e);
    // The thread has finished (after RequestStop or Stop).
    void SetOnStopped(TThreadedDeviceNotifyEvent e);
    // After a Set... call returns, the old handler is not called any more
    // (a call running on another thread is waited for; one further up this
    // thread's own stack finishes).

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
    // The end of the thread body: goes on when start was asked meanwhile.
    bool FinishOrRestart(TExtThread* thread);
    void SetAction(TThreadDevAction action);
    void SetState(TThreadDevState state);

    TModException Identify();
    bool LoadRegisterSet();
    TModException MatchSupported();

    // Register sets: the next load starts on fresh collections, the old ones
    // go to the handle of the set they belonged to.
    void RetireRegisterSet();
    void PublishRegisterSet();
    // The current collections in GetRegistersByType order, 8 the disabled.
    std::array<TModbusMasterRegisters*, 9> Tables();

    // The write queue, on the polling thread or a worker.
    bool CaptureWrite(TModbusMasterRegister* reg, TWriteRequest& request);
    void Enqueue(TWriteRequest request);
    TModException Execute(TWriteRequest& request, TExtThread* thread);
    void Finish(TWriteRequest& request, TModException result, std::string text,
                bool dropped = false);
    void ShowWaiting(const TWriteRequest& request);
    void MarkPending(const TWriteRequest& request, bool pending);
    // What a request taken from the queue comes to now: carried out, or put
    // back to wait (a store behind an unanswered write, a slider's write
    // within its interval). FSendQueueLock.
    bool MustWait(const TWriteRequest& request, uint64_t now);
    // Takes the first request that may go now; false when none.
    bool TakeNext(TWriteRequest& request, std::size_t& budget);
    // After an attempt: the request is put back for another, or not.
    void Requeue(TWriteRequest request, TModException r);
    void ExecuteStore(TWriteRequest& request);
    // The store's hooks: a ticket taken when it is asked for, and its outcome
    // on the thread that stored (before done is posted).
    virtual uint64_t StoreTicket() { return 0; }
    virtual void StoreFinished(TModException /*result*/, uint64_t /*ticket*/) {}
    void StartWorker();
    void FlushChanges();
    IDispatcher* EventDispatcher() const;
    static void ScheduleDelete(TAdvThreadedModbusMasterDevice* d);
    // Ends a main-thread call of the device; a deletion that waited for it
    // follows.
    void LeaveMain();

    // On the main thread, posted (on the polling thread without a
    // dispatcher): a new register set, and the registers a step changed. The
    // base raises OnRegisterSetReady and OnRegistersChanged.
    virtual void RegisterSetReadyOnMain(const TRegisterSetHandle& set);
    virtual void RegistersChangedOnMain(const std::vector<TRegisterChange>& changes);
    // Collect register changes for RegistersChangedOnMain even without a
    // handler of OnRegistersChanged.
    void SetCollectChanges(bool on) { FCollectAlways = on; }
    // Runs fn on the main thread posted, unless the device is released
    // first; directly without a dispatcher.
    void PostToMain(std::function<void()> fn);

    virtual void DoActionFinished(TThreadDevAction action, bool result);
    virtual void DoActionChange(TThreadDevAction old, TThreadDevAction& New);
    virtual void DoStateChange(TThreadDevState old, TThreadDevState New);
    virtual void DoErrorLogChanged(const TLoggedMessages& messages, uint32_t runtime);
    virtual void DoUnknownTableId(std::string& tableid);

private:
    // Registers scripts added, applied to every set loaded from now on.
    struct TAddedDefinition {
        int kind = 0;
        uint16_t address = 0;
        std::string line;
        std::function<void(bool)> done; // until the set with it is published
    };
    void ApplyAddedDefinitions();
    std::mutex FAddedLock;
    std::vector<TAddedDefinition> FAdded;
    std::atomic<bool> FReloadAsked{false};

private:
    // A handler is copied under the event lock, so one set from the main
    // thread meanwhile is never torn. By-reference arguments are locals of
    // the polling thread that a main-thread call writes through while the
    // thread waits, which copies them back.
    // The handler is looked up where it runs, so one cleared meanwhile is
    // not called. A call on the polling thread is counted, so that a handler
    // replaced from another thread can be waited out.
    template <class H, class... Args> void Raise(const H& slot, Args&&... args) {
        if (SynchronousEvents()) {
            Synchronize([&] {
                H h;
                {
                    std::lock_guard g(FEventLock);
                    h = slot;
                }
                if (h) h(this, args...);
            });
            return;
        }
        H h;
        {
            std::lock_guard g(FEventLock);
            h = slot;
            if (!h) return;
            ++FCallsInFlight;
        }
        InHandlerScope scope(this);
        RunGuarded([&] { h(this, args...); });
        --FCallsInFlight;
        if (TExtThread* t = FThread.load(); t && t->Dispatcher()) t->Dispatcher()->wake();
    }
    template <class H> void Assign(H& slot, H handler) {
        {
            std::lock_guard g(FEventLock);
            slot = std::move(handler);
        }
        WaitForHandlers();
    }
    // Posts a call of the handler in slot to the main thread.
    template <class H, class... Args> void Post(const H& slot, Args... args) {
        {
            std::lock_guard g(FEventLock);
            if (!slot) return;
        }
        PostToMain([this, &slot, args...] {
            H h;
            {
                std::lock_guard g(FEventLock);
                h = slot;
            }
            if (h) h(this, args...);
        });
    }
    void WaitForHandlers();
    // Marks a handler of this device on the current thread's stack.
    struct InHandlerScope {
        explicit InHandlerScope(TAdvThreadedModbusMasterDevice* d);
        ~InHandlerScope();
        TAdvThreadedModbusMasterDevice* device;
        const void* previous;
    };

    std::mutex FEventLock; // the handlers below
    TActionChangeEvent FOnActionChange;
    TStateChangeEvent FOnStateChange;
    TActionFinishedEvent FOnActionFinished;
    TThreadedDeviceNotifyEvent FOnDeviceDescriptionReady;
    TUnknownTableIdEvent FOnUnknownTableId;
    TErrorLogChangedEvent FOnErrorLogChanged;
    TWriteFinishedEvent FOnWriteFinished;
    TRegistersChangedEvent FOnRegistersChanged;
    TRegisterSetReadyEvent FOnRegisterSetReady;
    TThreadedDeviceNotifyEvent FOnStopped;
    std::atomic<int> FCallsInFlight{0}; // handlers running on the polling thread
    // Handlers and posted calls of this device running on the main thread;
    // the device is not deleted while one is.
    std::atomic<int> FMainDepth{0};
    // Calls of the polling thread that it waits for on the main thread.
    std::atomic<int> FInSyncCall{0};
    std::atomic<bool> FDeleteWhenIdle{false};
    // Every posted call checks it: a released device delivers nothing more.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);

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
    // Held only to take or put back requests, never during a bus
    // transaction, so an edit never waits on the bus.
    TModbusMasterRegisterQueue FSendQueue;
    std::recursive_mutex FSendQueueLock;
    std::thread FWorker;      // writes for a device without a running thread; FSendQueueLock
    bool FWorkerBusy = false; // FSendQueueLock
    uint64_t FNextSeq = 1;    // FSendQueueLock
    // Requests taken out and being carried out; DropQueued marks them so
    // that a busy reply does not bring them back. FSendQueueLock.
    struct TInFlight {
        int kind;
        uint16_t address;
        uint64_t seq;
        bool dropped;
    };
    std::vector<TInFlight> FInFlight;
    // When each slider target was last written, and when the next waiting
    // one may go (0: none waits); FSendQueueLock.
    std::map<std::pair<int, uint16_t>, uint64_t> FLastThinned;
    std::atomic<uint64_t> FThinnedDue{0};
    // Identification back-off.
    std::atomic<int> FIdFailures{0};
    std::atomic<bool> FRetryNow{false};
    TIdentifyBackoff FBackoff; // FEventLock
    bool FOffBoard = false;    // counted as away on the pace board; the polling thread's
    std::recursive_mutex FStartStopLock;
    bool FExited = true;          // FStartStopLock: the thread body has returned
    bool FRestart = false;        // FStartStopLock: start asked before it returned
    bool FReleased = false;       // FStartStopLock
    int FStopWaiters = 0;         // FStartStopLock: Stop(true) calls waiting for the thread
    bool FStartAfterStop = false; // FStartStopLock: start asked while they wait

    // Register changes of the running step; FChangeLock.
    std::mutex FChangeLock;
    std::vector<std::pair<int, uint16_t>> FChanged;
    std::map<std::pair<int, uint16_t>, std::string> FShownTexts; // last delivered; FChangeLock
    std::atomic<bool> FCollectChanges{false}, FCollectAlways{false};

    // The set last announced, and whether its collections are still the
    // ones in use (no load has started since); FSetLock.
    std::mutex FSetLock;
    std::shared_ptr<TRegisterSet> FPublished;
    bool FPublishedCurrent = false;
    std::vector<std::weak_ptr<TRegisterSet>> FSets; // every set handed out, for the destructor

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
