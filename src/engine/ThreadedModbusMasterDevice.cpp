#include "engine/ThreadedModbusMasterDevice.h"

#include "model/OfflineRegisterDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

// How the register collections change hands between threads.
//
// The polling thread is the only thread that changes the structure of the
// collections (loading a description, discovery, matching the supported
// registers, leaving out suppressed groups), and it does so only while it
// holds the device lock, on collections nobody else has seen yet: a load
// starts on fresh collections, and the old ones stay alive for as long as a
// TRegisterSet handle of theirs is held. Others get a set through
// OnRegisterSetReady (or RegisterSet()) and may keep pointers into it; values
// are read without any lock.
//
// Writes never hold a lock across the bus but the device lock: the send
// queue lock only guards taking and putting back requests. Handlers run on
// the main thread are never called with the device lock held.

namespace kalvo {

namespace {

// The boards of the buses in use, one per protocol object.
std::mutex gPaceBoardsLock;
std::map<const tModbusMasterProtocol*, std::shared_ptr<TPaceBoard>> gPaceBoards;

int64_t MilliSteps(float speed) {
    return static_cast<int64_t>(std::llround(static_cast<double>(speed) * 1000.0));
}

TThreadDevAction LowestAction(TThreadDevActions set) {
    for (int a = 0; a < kThreadDevActionCount; ++a)
        if (set & (TThreadDevActions{1} << a)) return static_cast<TThreadDevAction>(a);
    return tmdInvalid;
}

std::optional<TThreadDevAction> NextHigher(TThreadDevActions set, TThreadDevAction after) {
    for (int a = after + 1; a <= tmdGetMfgHoldingRegs; ++a)
        if (set & (TThreadDevActions{1} << a)) return static_cast<TThreadDevAction>(a);
    return std::nullopt;
}

// The read stages: the register table each one reads (GetRegistersByType)
// and the whole-table read that does it.
struct TReadStage {
    TThreadDevAction action;
    TRegisterTable kind;
    TModException (*read)(TAdvThreadedModbusMasterDevice&);
};
constexpr TReadStage kReadStages[] = {
    {tmdGetInputRegs, rtInputRegisters,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputRegisters(0); }},
    {tmdGetInputDiscretes, rtInputDiscretes,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputDiscretes(0); }},
    {tmdGetHoldingRegs, rtHoldingRegisters,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadHoldingRegisters(0); }},
    {tmdGetCoils, rtCoils, [](TAdvThreadedModbusMasterDevice& d) { return d.ReadCoils(0); }},
    {tmdGetInputStringRegs, rtInputStrings,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputStringRegisters(0); }},
    {tmdGetHoldingStringRegs, rtHoldingStrings,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadHoldingStringRegisters(0); }},
    {tmdGetMfgCoils, rtMfgCoils,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadMfgCoils(0); }},
    {tmdGetMfgHoldingRegs, rtMfgHoldingRegisters,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadMfgHoldingRegisters(0); }},
};

// The tables whose groups can be suppressed.
constexpr TRegisterTable kGroupKinds[] = {
    rtCoils,          rtMfgCoils,      rtHoldingRegisters, rtMfgHoldingRegisters,
    rtInputDiscretes, rtInputRegisters};

// The devices a handler of which runs on this thread, innermost last.
thread_local std::vector<const void*> tHandlerStack;

bool InHandlerOf(const void* device) {
    return std::find(tHandlerStack.begin(), tHandlerStack.end(), device) != tHandlerStack.end();
}

std::atomic<int> gPendingReleases{0};

// A scratch collection holding a request's captured words: the device's own
// write functions send them as they send a register's.
template <class R>
R* ScratchRegister(TModbusMasterRegisters& scratch, uint16_t address, uint16_t word) {
    auto* reg = static_cast<R*>(scratch.Add(address, CreateMasterRegister<R>));
    reg->SetRawWord(word);
    return reg;
}

// Where a copy of a register of the table kind goes in a scratch device, and
// its class; none for a table that is neither written nor named by limits.
std::pair<TModbusMasterRegisters*, TModbusMasterRegisterClass>
ScratchTable(TOfflineRegisterDevice& scratch, int kind) {
    switch (kind) {
    case rtCoils:
        return {&scratch.Coils, &CreateMasterRegister<TModbusMasterCoil>};
    case rtHoldingRegisters:
        return {&scratch.Holding, &CreateMasterRegister<TModbusMasterHoldingRegister>};
    case rtHoldingStrings:
        return {&scratch.HoldingStrings, &CreateMasterRegister<TModbusMasterHoldingStringRegister>};
    case rtMfgCoils:
        return {&scratch.MfgCoils, &CreateMasterRegister<TModbusMasterMfgCoil>};
    case rtMfgHoldingRegisters:
        return {&scratch.MfgHolding, &CreateMasterRegister<TModbusMasterMfgHoldingRegister>};
    case rtInputRegisters:
        return {&scratch.Input, &CreateMasterRegister<TModbusMasterInputRegister>};
    default:
        return {nullptr, nullptr};
    }
}

// reg's definition and words as last read, at its address in scratch (the
// one already there, when a limit and a scale name the same register).
TModbusMasterRegister* ScratchTwin(TOfflineRegisterDevice& scratch,
                                   const TModbusMasterRegister& reg) {
    auto [table, cls] = ScratchTable(scratch, reg.TableKind());
    if (!table) return nullptr;
    if (TModbusRegister* there = table->FindByAddress(reg.Address()))
        return static_cast<TModbusMasterRegister*>(there);
    TModbusMasterRegister* twin = table->Add(reg.Address(), cls);
    twin->SetDefinitionString(reg.DefinitionString());
    twin->SetRawWord(reg.RawWord());
    twin->SetIsSet(reg.IsSet());
    return twin;
}

// A register of the same class and definition as reg (with its pair's
// second word) in the scratch device, for converting a value without
// touching reg; none for a table that is not written.
TModbusMasterRegister* ScratchCopy(TOfflineRegisterDevice& scratch, TModbusMasterRegister& reg) {
    if (reg.TableKind() == rtInputRegisters) return nullptr;
    const TModbusRegisterDefinition& def = reg.Definition();
    // The registers its limits and scales name go along as twins: the copy
    // links to them, never to the live ones, whose link lists belong to
    // the polling thread's loads.
    for (const TModbusRegisterLink* link :
         {&def.Minlink(), &def.MaxLink(), &def.MulLink(), &def.DivLink()})
        if (auto* named = link->linked ? dynamic_cast<TModbusMasterRegister*>(link->reg) : nullptr)
            ScratchTwin(scratch, *named);
    // The second word first: linking the first word finds it.
    if (auto* next = dynamic_cast<TModbusMasterRegister*>(def.Next())) ScratchTwin(scratch, *next);
    TModbusMasterRegister* copy = ScratchTwin(scratch, reg);
    if (copy) copy->Definition().ProcessLinks();
    return copy;
}

} // namespace

TModbusMasterRegister* ScratchRegisterCopy(TOfflineRegisterDevice& scratch,
                                           TModbusMasterRegister& reg) {
    return ScratchCopy(scratch, reg);
}

TRegisterSet::~TRegisterSet() {
    // Registers before their collections' other members; each collection
    // clears its own in its destructor.
    FRetired.clear();
}

TModbusMasterRegister* TRegisterSet::Find(int kind, uint16_t address) const {
    TModbusMasterRegisters* table = Table(kind);
    return table ? dynamic_cast<TModbusMasterRegister*>(table->FindByAddress(address)) : nullptr;
}

const char* ThreadDevStateName(TThreadDevState state) {
    switch (state) {
    case tdsInit:
        return "Init";
    case tdsDeviceInfo:
        return "DeviceInfo";
    case tdsMonitoring:
        return "Monitoring";
    }
    return "?";
}

TAdvThreadedModbusMasterDevice::TAdvThreadedModbusMasterDevice(tModbusMasterProtocol* AProtocol,
                                                               uint8_t AAddress, std::string AName)
    : TAdvModbusMasterDevice(AProtocol, AAddress, std::move(AName)) {
    std::lock_guard g(gPaceBoardsLock);
    auto& board = gPaceBoards[AProtocol];
    if (!board) board = std::make_shared<TPaceBoard>();
    FPaceBoard = board;
    FPaceBoard->milliSteps += MilliSteps(FSpeed.load());
    ++FPaceBoard->devices;
}

TAdvThreadedModbusMasterDevice::~TAdvThreadedModbusMasterDevice() {
    *FAlive = false;
    Stop(true);
    {
        std::unique_lock q(FSendQueueLock);
        FSendQueue.clear();
        std::thread worker = std::move(FWorker);
        q.unlock();
        if (worker.joinable()) worker.join();
    }
    // Sets still held elsewhere keep their registers, cut off from this
    // device; the collections in use go to the set they belong to.
    RetireRegisterSet();
    {
        std::lock_guard g(FSetLock);
        for (auto& weak : FSets)
            if (auto set = weak.lock())
                for (auto& table : set->FRetired) table->DetachDevice();
        FPublished.reset();
        FSets.clear();
    }
    {
        std::lock_guard g(gPaceBoardsLock);
        if (FOffBoard)
            --FPaceBoard->away;
        else
            FPaceBoard->milliSteps -= MilliSteps(FSpeed.load());
        if (--FPaceBoard->devices == 0) gPaceBoards.erase(Protocol());
        FPaceBoard.reset();
    }
    // Registers may call back into the device; they go while it is whole.
    FInputStringRegisters->Clear();
    FHoldingStringRegisters->Clear();
    FMfgCoils->Clear();
    ClearRegisters();
}

std::mutex& TAdvThreadedModbusMasterDevice::DescriptionLock() {
    static std::mutex lock;
    return lock;
}

// ---------------------------------------------------------------- start and stop

void TAdvThreadedModbusMasterDevice::start() {
    std::lock_guard g(FStartStopLock);
    if (FReleased) return;
    // A start (Download, Reconnect) identifies at once, whatever failed before.
    FIdFailures = 0;
    if (FStopWaiters > 0) {
        // Stop(true) is waiting for this thread to end (serving the main
        // thread meanwhile, which may be where this call comes from): the
        // new thread starts once it has.
        FStartAfterStop = true;
        return;
    }
    if (FThreadOwner) {
        if (!FThreadOwner->Terminated()) return;
        if (!FExited) {
            // Still finishing its step: it goes on instead of ending, so
            // nothing here waits for it (this may be one of its handlers).
            FRestart = true;
            FThreadOwner->Revive();
            return;
        }
        FThreadOwner->WaitFor(); // its body has returned: a join, not a wait
        FThread = nullptr;
        FThreadOwner.reset();
    }
    auto t = std::make_unique<TExtThread>(true, EventDispatcher());
    t->SetExeProc([this](TExtThread* self) { Execute(self); });
    FThread = t.get();
    FThreadOwner = std::move(t);
    FExited = false;
    FThreadOwner->Resume();
}

void TAdvThreadedModbusMasterDevice::Stop(bool WaitStopped) {
    std::unique_lock g(FStartStopLock);
    FRestart = false;
    FStartAfterStop = false;
    if (!FThreadOwner) return;
    FThreadOwner->Terminate();
    if (!WaitStopped) return;
    // On the thread itself, or while it waits for one of its calls on the
    // main thread, waiting would never end: the stop is only asked then.
    if (FThreadOwner->IsCurrentThread()) return;
    if (FInSyncCall.load() > 0) {
        IDispatcher* d = FThreadOwner->Dispatcher();
        if (d && d->IsMainThread()) return;
    }
    TExtThread* t = FThreadOwner.get();
    // Not under the lock: the thread takes it on its way out.
    ++FStopWaiters;
    g.unlock();
    t->WaitFor();
    g.lock();
    --FStopWaiters;
    if (FThreadOwner.get() == t && FExited) {
        FThread = nullptr;
        FThreadOwner.reset();
    }
    if (FStopWaiters == 0 && std::exchange(FStartAfterStop, false) && !FReleased) {
        g.unlock();
        start();
    }
}

bool TAdvThreadedModbusMasterDevice::Running() {
    std::lock_guard g(FStartStopLock);
    return FThreadOwner && !FExited;
}

bool TAdvThreadedModbusMasterDevice::FinishOrRestart(TExtThread* thread) {
    bool released;
    {
        std::lock_guard g(FStartStopLock);
        if (FRestart && !FReleased) {
            FRestart = false;
            thread->Revive();
            return true;
        }
        FExited = true;
        released = FReleased;
    }
    if (released) {
        // The last thing this thread does with the device.
        ScheduleDelete(this);
        return false;
    }
    Post(FOnStopped);
    return false;
}

void TAdvThreadedModbusMasterDevice::Release(
    std::unique_ptr<TAdvThreadedModbusMasterDevice> device) {
    if (!device) return;
    TAdvThreadedModbusMasterDevice* d = device.release();
    ++gPendingReleases;
    *d->FAlive = false;
    {
        std::lock_guard g(d->FEventLock);
        d->FOnActionChange = nullptr;
        d->FOnStateChange = nullptr;
        d->FOnActionFinished = nullptr;
        d->FOnDeviceDescriptionReady = nullptr;
        d->FOnUnknownTableId = nullptr;
        d->FOnErrorLogChanged = nullptr;
        d->FOnWriteFinished = nullptr;
        d->FOnRegistersChanged = nullptr;
        d->FOnRegisterSetReady = nullptr;
        d->FOnStopped = nullptr;
    }
    bool running;
    {
        std::lock_guard g(d->FStartStopLock);
        d->FReleased = true;
        d->FRestart = false;
        running = d->FThreadOwner && !d->FExited;
        if (running) d->FThreadOwner->Terminate();
    }
    if (running) return; // the thread hands it over on its way out
    ScheduleDelete(d);
}

// Deletes on the main thread, where handlers and posted calls of the device
// run, once none of them is on the stack; without a main thread a helper
// thread deletes it (joining the polling thread, which no longer needs it).
void TAdvThreadedModbusMasterDevice::ScheduleDelete(TAdvThreadedModbusMasterDevice* d) {
    IDispatcher* dispatcher = d->EventDispatcher();
    if (!dispatcher) {
        std::thread([d] {
            delete d;
            --gPendingReleases;
        }).detach();
        return;
    }
    dispatcher->post([d] {
        if (d->FMainDepth.load() > 0) {
            d->FDeleteWhenIdle = true; // the outermost handler posts this again
            return;
        }
        delete d;
        --gPendingReleases;
    });
}

void TAdvThreadedModbusMasterDevice::LeaveMain() {
    if (--FMainDepth == 0 && FDeleteWhenIdle.exchange(false)) ScheduleDelete(this);
}

int TAdvThreadedModbusMasterDevice::PendingReleases() {
    return gPendingReleases.load();
}

IDispatcher* TAdvThreadedModbusMasterDevice::EventDispatcher() const {
    return FDispatcher ? FDispatcher : MainDispatcher();
}

void TAdvThreadedModbusMasterDevice::Synchronize(const std::function<void()>& method) {
    if (TExtThread* t = FThread.load()) {
        t->Synchronize([&] {
            ++FInSyncCall;
            ++FMainDepth;
            InHandlerScope scope(this);
            RunGuarded(method);
            --FInSyncCall;
            LeaveMain();
        });
        return;
    }
    RunGuarded(method);
}

void TAdvThreadedModbusMasterDevice::PostToMain(std::function<void()> fn) {
    IDispatcher* d = EventDispatcher();
    if (!d) {
        if (*FAlive) RunGuarded(fn);
        return;
    }
    d->post([this, alive = FAlive, fn = std::move(fn)] {
        if (!*alive) return;
        ++FMainDepth;
        InHandlerScope scope(this);
        RunGuarded(fn);
        LeaveMain();
    });
}

TAdvThreadedModbusMasterDevice::InHandlerScope::InHandlerScope(TAdvThreadedModbusMasterDevice* d)
    : device(d), previous(nullptr) {
    tHandlerStack.push_back(d);
}

TAdvThreadedModbusMasterDevice::InHandlerScope::~InHandlerScope() {
    tHandlerStack.pop_back();
}

void TAdvThreadedModbusMasterDevice::WaitForHandlers() {
    // A call further up this thread's own stack finishes on its own.
    if (InHandlerOf(this)) return;
    if (FCallsInFlight.load() == 0) return;
    IDispatcher* d = EventDispatcher();
    if (d && d->IsMainThread()) {
        // Serving the main thread meanwhile: the handler may be waiting in
        // a call into it.
        d->waitFor([this] { return FCallsInFlight.load() == 0; });
        return;
    }
    while (FCallsInFlight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------- properties

int TAdvThreadedModbusMasterDevice::MonitorSleep() {
    std::shared_lock g(FSync);
    return FMonitorSleep;
}

void TAdvThreadedModbusMasterDevice::SetMonitorSleep(int ms) {
    std::unique_lock g(FSync);
    FMonitorSleep = ms;
}

float TAdvThreadedModbusMasterDevice::Speed() {
    return FSpeed.load(std::memory_order_relaxed);
}

std::vector<std::string> TAdvThreadedModbusMasterDevice::SuppressedGroups() {
    std::lock_guard g(FEventLock);
    return FSuppressedGroups;
}

void TAdvThreadedModbusMasterDevice::SetSuppressedGroups(std::vector<std::string> groups) {
    std::lock_guard g(FEventLock);
    FSuppressedGroups = std::move(groups);
}

std::string TAdvThreadedModbusMasterDevice::ForceTableId() {
    std::lock_guard g(FEventLock);
    return FForceTableId;
}

void TAdvThreadedModbusMasterDevice::SetForceTableId(std::string id) {
    std::lock_guard g(FEventLock);
    FForceTableId = id.substr(0, 255);
}

void TAdvThreadedModbusMasterDevice::SetOnActionChange(TActionChangeEvent e) {
    Assign(FOnActionChange, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnStateChange(TStateChangeEvent e) {
    Assign(FOnStateChange, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnActionFinished(TActionFinishedEvent e) {
    Assign(FOnActionFinished, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnDeviceDescriptionReady(TThreadedDeviceNotifyEvent e) {
    Assign(FOnDeviceDescriptionReady, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnUnknownTableId(TUnknownTableIdEvent e) {
    Assign(FOnUnknownTableId, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnErrorLogChanged(TErrorLogChangedEvent e) {
    Assign(FOnErrorLogChanged, std::move(e));
}

// ---------------------------------------------------------------- events

void TAdvThreadedModbusMasterDevice::SetOnWriteFinished(TWriteFinishedEvent e) {
    Assign(FOnWriteFinished, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnRegistersChanged(TRegistersChangedEvent e) {
    FCollectChanges = static_cast<bool>(e);
    Assign(FOnRegistersChanged, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnRegisterSetReady(TRegisterSetReadyEvent e) {
    Assign(FOnRegisterSetReady, std::move(e));
}
void TAdvThreadedModbusMasterDevice::SetOnStopped(TThreadedDeviceNotifyEvent e) {
    Assign(FOnStopped, std::move(e));
}

void TAdvThreadedModbusMasterDevice::DoActionFinished(TThreadDevAction action, bool result) {
    Raise(FOnActionFinished, action, result);
}

void TAdvThreadedModbusMasterDevice::DoActionChange(TThreadDevAction old, TThreadDevAction& New) {
    Raise(FOnActionChange, old, New);
}

void TAdvThreadedModbusMasterDevice::DoStateChange(TThreadDevState old, TThreadDevState New) {
    Raise(FOnStateChange, old, New);
}

void TAdvThreadedModbusMasterDevice::DoErrorLogChanged(const TLoggedMessages& messages,
                                                       uint32_t runtime) {
    Raise(FOnErrorLogChanged, messages, runtime);
}

void TAdvThreadedModbusMasterDevice::DoUnknownTableId(std::string& tableid) {
    Raise(FOnUnknownTableId, tableid);
    if (tableid.size() > 255) tableid.resize(255);
}

void TAdvThreadedModbusMasterDevice::CallOnDeviceDescriptionReady() {
    Raise(FOnDeviceDescriptionReady);
}

// ---------------------------------------------------------------- register sets

std::array<TModbusMasterRegisters*, 9> TAdvThreadedModbusMasterDevice::Tables() {
    return {FInputDiscretes.get(),
            FCoils.get(),
            FInputRegisters.get(),
            FHoldingRegisters.get(),
            FInputStringRegisters.get(),
            FHoldingStringRegisters.get(),
            FMfgCoils.get(),
            FMfgHoldingRegisters.get(),
            FDisabledRegisters.get()};
}

// Called by the polling thread before it changes the structure of the set
// (and by the destructor). Collections nobody was shown are simply freed.
void TAdvThreadedModbusMasterDevice::RetireRegisterSet() {
    std::lock_guard g(FLock);
    std::shared_ptr<TRegisterSet> shown;
    {
        std::lock_guard s(FSetLock);
        if (FPublishedCurrent) shown = FPublished;
        FPublishedCurrent = false;
    }
    std::vector<std::unique_ptr<TModbusMasterRegisters>> old;
    auto swap = [&](auto& table) {
        using T = typename std::decay_t<decltype(table)>::element_type;
        old.push_back(std::move(table));
        table = std::make_unique<T>(this);
    };
    swap(FInputDiscretes);
    swap(FCoils);
    swap(FInputRegisters);
    swap(FHoldingRegisters);
    swap(FInputStringRegisters);
    swap(FHoldingStringRegisters);
    swap(FMfgCoils);
    swap(FMfgHoldingRegisters);
    swap(FDisabledRegisters);
    if (shown) {
        std::lock_guard s(FSetLock);
        for (auto& table : old) shown->FRetired.push_back(std::move(table));
        return;
    }
    // Registers may call back into the device: they go while it is whole.
    for (auto& table : old) table->Clear();
}

void TAdvThreadedModbusMasterDevice::PublishRegisterSet() {
    std::shared_ptr<TRegisterSet> set;
    {
        std::lock_guard g(FLock);
        set =
            std::make_shared<TRegisterSet>(Tables(), FIdentificationExtended.ModbusRegisterTableId);
    }
    {
        std::lock_guard c(FChangeLock);
        FShownTexts.clear(); // every register of the new set is new
    }
    {
        std::lock_guard s(FSetLock);
        FPublished = set;
        FPublishedCurrent = true;
        std::erase_if(FSets, [](const std::weak_ptr<TRegisterSet>& w) { return w.expired(); });
        FSets.push_back(set);
    }
    CallOnDeviceDescriptionReady();
    PostToMain([this, handle = TRegisterSetHandle(set)] { RegisterSetReadyOnMain(handle); });
    std::vector<std::function<void(bool)>> added;
    {
        std::lock_guard a(FAddedLock);
        for (TAddedDefinition& d : FAdded)
            if (d.done) added.push_back(std::exchange(d.done, {}));
    }
    for (auto& done : added) done(true);
}

void TAdvThreadedModbusMasterDevice::RegisterSetReadyOnMain(const TRegisterSetHandle& set) {
    TRegisterSetReadyEvent h;
    {
        std::lock_guard g(FEventLock);
        h = FOnRegisterSetReady;
    }
    if (h) h(this, set);
}

void TAdvThreadedModbusMasterDevice::RegistersChangedOnMain(
    const std::vector<TRegisterChange>& changes) {
    TRegistersChangedEvent h;
    {
        std::lock_guard g(FEventLock);
        h = FOnRegistersChanged;
    }
    if (h) h(this, changes);
}

TRegisterSetHandle TAdvThreadedModbusMasterDevice::RegisterSet() {
    std::lock_guard s(FSetLock);
    return FPublished;
}

// ---------------------------------------------------------------- send queue

bool TAdvThreadedModbusMasterDevice::CaptureWrite(TModbusMasterRegister* reg,
                                                  TWriteRequest& request) {
    const int kind = reg->TableKind();
    if (kind != rtCoils && kind != rtHoldingRegisters && kind != rtHoldingStrings &&
        kind != rtMfgCoils && kind != rtMfgHoldingRegisters)
        return false;
    request.kind = kind;
    request.name = reg->Name();
    auto* first = dynamic_cast<TModbusMasterRegister*>(reg->Definition().Previous());
    if (first && (kind == rtHoldingRegisters || kind == rtMfgHoldingRegisters)) {
        // The pair goes out as one write of both words, high word first.
        request.address = first->Address();
        request.words = {first->RawWord(), reg->RawWord()};
        if (request.name.empty()) request.name = first->Name();
    } else {
        request.address = reg->Address();
        request.words = {reg->RawWord()};
    }
    if (auto* text = dynamic_cast<TModbusMasterStringRegister*>(reg)) request.text = text->Value();
    return true;
}

// Only hands over: the request is carried out by the polling thread (or a
// worker when none runs). The queue lock is never held across the bus.
void TAdvThreadedModbusMasterDevice::Enqueue(TWriteRequest request) {
    bool wake = request.atOnce;
    bool worker = false;
    {
        std::lock_guard g(FSendQueueLock);
        auto same = std::find_if(FSendQueue.begin(), FSendQueue.end(), [&](const TWriteRequest& r) {
            return r.SameTarget(request) && !r.pulseMs && !request.pulseMs;
        });
        if (same != FSendQueue.end()) {
            // A newer value for a register still waiting: written once, with
            // it, in the place (and order) of the older one.
            request.atOnce = request.atOnce || same->atOnce;
            request.seq = same->seq;
            *same = std::move(request);
        } else {
            request.seq = FNextSeq++;
            FSendQueue.push_back(std::move(request));
        }
        worker = !Running();
    }
    if (worker)
        StartWorker();
    else if (wake)
        Wake();
}

bool TAdvThreadedModbusMasterDevice::QueueWrite(TModbusMasterRegister* reg, TWriteTiming timing) {
    if (!reg) return false;
    const bool atOnce = timing == TWriteTiming::AtOnce;
    if (atOnce) {
        // Other threads may wait on the bus; only the main thread must not.
        IDispatcher* d = EventDispatcher();
        if (!d || !d->IsMainThread()) return false;
    }
    TWriteRequest request;
    if (!CaptureWrite(reg, request)) return false;
    request.atOnce = atOnce;
    // A slider's register: its moves are thinned out here, on the queue,
    // where each keeps the value of its own move.
    if (auto* h = dynamic_cast<TModbusMasterHoldingRegister*>(reg);
        h && request.words.size() == 1 && !reg->Queued())
        request.minIntervalMs = h->UpdateDelay();
    // Marked here, on the caller's register: the polling thread may be
    // loading another set right now.
    reg->SetWritePending(true);
    if (auto* first = dynamic_cast<TModbusMasterRegister*>(reg->Definition().Previous()))
        first->SetWritePending(true);
    Enqueue(std::move(request));
    return true;
}

bool TAdvThreadedModbusMasterDevice::QueuePulse(TModbusMasterCoil* coil, uint32_t ms) {
    if (!coil || coil->TableKind() != rtCoils) return false;
    TWriteRequest request;
    request.kind = rtCoils;
    request.address = coil->Address();
    request.name = coil->Name();
    request.words = {1};
    request.pulseMs = ms;
    Enqueue(std::move(request));
    return true;
}

void TAdvThreadedModbusMasterDevice::RequestWrite(int kind, uint16_t address, std::string text,
                                                  TWriteTiming timing) {
    TWriteRequest request;
    request.kind = kind;
    request.address = address;
    request.source = std::move(text);
    request.atOnce = timing == TWriteTiming::AtOnce;
    Enqueue(std::move(request));
}

void TAdvThreadedModbusMasterDevice::RequestStore(TStoreDoneEvent done) {
    TWriteRequest request;
    request.kind = -1;
    request.name = "store";
    request.storeDone = std::make_shared<TStoreDoneEvent>(std::move(done));
    request.storeTicket = StoreTicket();
    request.atOnce = true;
    Enqueue(std::move(request));
}

std::size_t TAdvThreadedModbusMasterDevice::QueuedWrites() {
    std::lock_guard g(FSendQueueLock);
    return FSendQueue.size();
}

std::size_t TAdvThreadedModbusMasterDevice::DropQueued(int kind, uint16_t address) {
    auto covers = [&](int k, uint16_t first, std::size_t words) {
        return k == kind && address >= first && address < first + std::max<std::size_t>(words, 1);
    };
    std::vector<TWriteRequest> dropped;
    {
        std::lock_guard g(FSendQueueLock);
        for (TInFlight& f : FInFlight)
            if (covers(f.kind, f.address, 1)) f.dropped = true;
        for (auto it = FSendQueue.begin(); it != FSendQueue.end();) {
            if (!it->IsStore() && covers(it->kind, it->address, it->words.size())) {
                dropped.push_back(std::move(*it));
                it = FSendQueue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TWriteRequest& request : dropped) Finish(request, mePortClosed, "dropped", true);
    return dropped.size();
}

void TAdvThreadedModbusMasterDevice::Wake() {
    std::lock_guard g(FStartStopLock);
    if (FThreadOwner) FThreadOwner->Wake();
}

void TAdvThreadedModbusMasterDevice::RetryNow() {
    FIdFailures = 0;
    Wake();
}

TIdentifyBackoff TAdvThreadedModbusMasterDevice::IdentifyBackoff() {
    std::lock_guard g(FEventLock);
    return FBackoff;
}

void TAdvThreadedModbusMasterDevice::SetIdentifyBackoff(TIdentifyBackoff backoff) {
    {
        std::lock_guard g(FEventLock);
        FBackoff = backoff;
    }
    Wake();
}

int TAdvThreadedModbusMasterDevice::BackoffMs() {
    const TIdentifyBackoff b = IdentifyBackoff();
    const int failures = FIdFailures.load();
    if (b.failures <= 0 || failures < b.failures) return 0;
    int64_t ms = std::max(b.firstMs, 1);
    for (int i = b.failures; i < failures && ms < b.longestMs; ++i) ms *= 2;
    return static_cast<int>(std::min<int64_t>(ms, std::max(b.longestMs, 1)));
}

void TAdvThreadedModbusMasterDevice::MarkPending(const TWriteRequest& request, bool pending) {
    if (request.pulseMs || request.source || request.IsStore()) return;
    // The registers of the set in use; a register reloaded meanwhile is
    // found by its address.
    TModbusMasterRegisters* table = GetRegistersByType(request.kind);
    if (!table) return;
    for (std::size_t i = 0; i < request.words.size(); ++i)
        if (auto* reg = dynamic_cast<TModbusMasterRegister*>(
                table->FindByAddress(static_cast<uint16_t>(request.address + i))))
            reg->SetWritePending(pending);
}

bool TAdvThreadedModbusMasterDevice::MustWait(const TWriteRequest& request, uint64_t now) {
    if (request.IsStore()) {
        // Every write queued before the store is answered first; one being
        // retried waits in the queue or is on the wire right now.
        const auto earlier = [&](uint64_t seq) { return seq < request.seq; };
        return std::any_of(
                   FSendQueue.begin(), FSendQueue.end(),
                   [&](const TWriteRequest& q) { return !q.IsStore() && earlier(q.seq); }) ||
               std::any_of(FInFlight.begin(), FInFlight.end(),
                           [&](const TInFlight& f) { return earlier(f.seq); });
    }
    if (request.minIntervalMs == 0) return false;
    auto last = FLastThinned.find({request.kind, request.address});
    if (last == FLastThinned.end() || now - last->second >= request.minIntervalMs) return false;
    const uint64_t due = last->second + request.minIntervalMs;
    uint64_t seen = FThinnedDue.load();
    while ((seen == 0 || due < seen) && !FThinnedDue.compare_exchange_weak(seen, due)) {
    }
    return true;
}

bool TAdvThreadedModbusMasterDevice::TakeNext(TWriteRequest& request, std::size_t& budget) {
    std::lock_guard g(FSendQueueLock);
    const uint64_t now = TickMs();
    while (budget > 0 && !FSendQueue.empty()) {
        --budget;
        TWriteRequest front = std::move(FSendQueue.front());
        FSendQueue.pop_front();
        if (MustWait(front, now)) {
            FSendQueue.push_back(std::move(front));
            continue;
        }
        if (front.minIntervalMs) FLastThinned[{front.kind, front.address}] = now;
        FInFlight.push_back({front.kind, front.address, front.seq, false});
        request = std::move(front);
        return true;
    }
    return false;
}

void TAdvThreadedModbusMasterDevice::Requeue(TWriteRequest request, TModException r) {
    bool dropped = false;
    {
        std::lock_guard g(FSendQueueLock);
        auto it = std::find_if(FInFlight.begin(), FInFlight.end(),
                               [&](const TInFlight& f) { return f.seq == request.seq; });
        if (it != FInFlight.end()) {
            dropped = it->dropped;
            FInFlight.erase(it);
        }
        // Answered, or reported as failed for good by Execute.
        if (r == meOk || !IsRetryable(r) || request.attempts + 1 >= kMaxWriteAttempts) return;
        if (!dropped) {
            ++request.attempts;
            auto newer =
                std::find_if(FSendQueue.begin(), FSendQueue.end(),
                             [&](const TWriteRequest& q) { return q.SameTarget(request); });
            if (newer == FSendQueue.end()) {
                FSendQueue.push_back(std::move(request));
            } else {
                // A newer value for it came meanwhile: that one is written, in
                // this one's order (a store asked in between waits for it).
                newer->seq = std::min(newer->seq, request.seq);
            }
            return;
        }
    }
    Finish(request, mePortClosed, "dropped", true);
}

// A device without a running thread writes on a worker, one at a time.
void TAdvThreadedModbusMasterDevice::StartWorker() {
    std::unique_lock g(FSendQueueLock);
    if (FWorkerBusy) return;
    FWorkerBusy = true;
    std::thread old = std::move(FWorker);
    FWorker = std::thread([this] {
        for (;;) {
            std::size_t budget;
            {
                std::lock_guard q(FSendQueueLock);
                if (FSendQueue.empty() || !*FAlive) {
                    FWorkerBusy = false;
                    break;
                }
                budget = FSendQueue.size();
            }
            TWriteRequest request;
            if (!TakeNext(request, budget)) {
                // Everything waits: a slider's interval, or a store behind a
                // write on another thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (request.IsStore()) {
                ExecuteStore(request);
            } else {
                // No steps to spread the attempts over: the rest go first.
                const TModException r = Execute(request, nullptr);
                Requeue(std::move(request), r);
            }
            FlushChanges();
        }
    });
    g.unlock();
    if (old.joinable()) old.join(); // it ended: it cleared FWorkerBusy on its way out
}

// Writes the requests waiting at the start of the step (a time-out ends it:
// the device is likely away). True when something was written; a step whose
// writes all failed goes on with its read, so that a register the device
// refuses cannot hold off reading, and a device that went away falls back to
// identification while its writes wait.
bool TAdvThreadedModbusMasterDevice::WriteQueued() {
    std::size_t budget;
    {
        std::lock_guard g(FSendQueueLock);
        budget = FSendQueue.size();
        FThinnedDue = 0; // set again by a slider's write that still waits
    }
    bool wrote = false;
    TExtThread* thread = FThread.load();
    while (budget > 0 && !(thread && thread->Terminated())) {
        TWriteRequest request;
        if (!TakeNext(request, budget)) break;
        if (request.IsStore()) {
            ExecuteStore(request);
            wrote = true;
            continue;
        }
        const TModException r = Execute(request, thread);
        if (r == meOk) wrote = true;
        Requeue(std::move(request), r);
        if (r == meTimeout) break;
    }
    return wrote;
}

void TAdvThreadedModbusMasterDevice::ExecuteStore(TWriteRequest& request) {
    std::optional<TStoreResult> failure;
    {
        std::lock_guard g(FSendQueueLock);
        std::erase_if(FInFlight, [&](const TInFlight& f) { return f.seq == request.seq; });
        failure = request.storeFailure;
    }
    TStoreResult result;
    if (failure) {
        result = *failure;
    } else {
        TModException r;
        try {
            // The device's own store; an override that keeps a flag hears of
            // it through StoreFinished.
            r = TAdvModbusMasterDevice::StoreEeprom(0);
        } catch (...) {
            HandleApplicationError(std::current_exception());
            r = meSlaveDeviceFailure;
        }
        StoreFinished(r, request.storeTicket);
        result.result = r;
        if (r != meOk) result.text = "storing the settings failed: " + ModExceptionToStr(r);
    }
    PostToMain([done = request.storeDone, result] { (*done)(result); });
}

// One attempt (with the device's tries). Returns the result; a result that
// ends the request is reported and the register's pending mark goes.
TModException TAdvThreadedModbusMasterDevice::Execute(TWriteRequest& request, TExtThread* thread) {
    if (request.source) {
        // Converted against the register's definition on a scratch copy, on
        // this thread: the register shown is neither switched nor written,
        // so the user's own edits of it meanwhile go out as ever.
        TOfflineRegisterDevice scratch;
        TModbusMasterRegister* copy = nullptr;
        TModbusMasterRegister* shown = nullptr;
        {
            std::lock_guard g(FLock);
            TModbusMasterRegisters* table = GetRegistersByType(request.kind);
            shown =
                table ? dynamic_cast<TModbusMasterRegister*>(table->FindByAddress(request.address))
                      : nullptr;
            if (shown) copy = ScratchCopy(scratch, *shown);
        }
        if (!shown) {
            Finish(request, meIllegalDataAccess, "no such register");
            return meIllegalDataAccess;
        }
        request.name = shown->Name();
        if (shown->ReadOnly() || !copy) {
            Finish(request, meIllegalDataAccess, "read-only");
            return meIllegalDataAccess;
        }
        const std::string text = *request.source;
        request.source.reset();
        try {
            copy->SetAsString(text);
        } catch (const std::exception& e) {
            Finish(request, meIllegalDataValue, e.what());
            return meIllegalDataValue;
        }
        // The pair's second word completes the value.
        TModbusMasterRegister* last = copy;
        if (auto* next = dynamic_cast<TModbusMasterRegister*>(copy->Definition().Next()))
            last = next;
        const bool atOnce = request.atOnce;
        if (!CaptureWrite(last, request)) {
            Finish(request, meIllegalFunction, "not writable");
            return meIllegalFunction;
        }
        request.atOnce = atOnce;
        ShowWaiting(request);
    }

    TModException r = meOk;
    bool offFailed = false; // a pulse's coil switched on and not off
    try {
        std::lock_guard g(FLock);
        TModbusMasterRegisters scratch(nullptr);
        const uint16_t a = request.address;
        const bool pair = request.words.size() == 2;
        switch (request.kind) {
        case rtCoils: {
            auto* coil = ScratchRegister<TModbusMasterCoil>(scratch, a, request.words[0] ? 1 : 0);
            r = WriteSingleCoil(coil, 0);
            if (r == meOk && request.pulseMs) {
                // A wake meanwhile is kept for the next sleep, not taken for
                // the end of the pulse.
                if (thread)
                    thread->Pause(static_cast<int>(request.pulseMs));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(request.pulseMs));
                // Off also when asked to stop meanwhile: a pulse never leaves it on.
                coil->SetRawWord(0);
                r = WriteSingleCoil(coil, 0);
                // One more try; a coil still on is told, and the pulse is not
                // repeated (that would switch it on again).
                if (r != meOk) r = WriteSingleCoil(coil, 0);
                if (r != meOk) offFailed = true;
            }
            break;
        }
        case rtHoldingRegisters:
            if (pair) {
                auto* hi =
                    ScratchRegister<TModbusMasterHoldingRegister>(scratch, a, request.words[0]);
                auto* lo = ScratchRegister<TModbusMasterHoldingRegister>(
                    scratch, static_cast<uint16_t>(a + 1), request.words[1]);
                r = TModbusMasterDevice::WriteMultipleRegisters(hi, lo, 0);
            } else {
                r = WriteSingleRegister(
                    ScratchRegister<TModbusMasterHoldingRegister>(scratch, a, request.words[0]), 0);
            }
            break;
        case rtHoldingStrings: {
            auto* text = ScratchRegister<TModbusMasterHoldingStringRegister>(scratch, a, 0);
            text->SetRemoteValue(request.text);
            r = WriteSingleHoldingStringRegister(text, 0);
            break;
        }
        case rtMfgCoils:
            r = WriteSingleMfgCoil(
                ScratchRegister<TModbusMasterMfgCoil>(scratch, a, request.words[0] ? 1 : 0), 0);
            break;
        case rtMfgHoldingRegisters:
            if (pair) {
                auto* hi =
                    ScratchRegister<TModbusMasterMfgHoldingRegister>(scratch, a, request.words[0]);
                auto* lo = ScratchRegister<TModbusMasterMfgHoldingRegister>(
                    scratch, static_cast<uint16_t>(a + 1), request.words[1]);
                r = WriteMultipleMfgRegisters(hi, lo, 0);
            } else {
                r = WriteSingleMfgRegister(
                    ScratchRegister<TModbusMasterMfgHoldingRegister>(scratch, a, request.words[0]),
                    0);
            }
            break;
        default:
            r = meIllegalFunction;
            break;
        }
    } catch (...) {
        HandleApplicationError(std::current_exception());
        r = meSlaveDeviceFailure;
    }
    if (offFailed) {
        Finish(request, r,
               "switching it off failed (" + ModExceptionToStr(r) + "): the coil may still be on");
        return r;
    }
    const bool final = r == meOk || !IsRetryable(r) || request.attempts + 1 >= kMaxWriteAttempts;
    if (final) Finish(request, r, r == meOk ? std::string() : ModExceptionToStr(r));
    return r;
}

// The registers shown take a converted value as an edit of theirs would: it
// stands until written, and their local-change handlers hear of it.
void TAdvThreadedModbusMasterDevice::ShowWaiting(const TWriteRequest& request) {
    TModbusMasterRegister* last = nullptr;
    {
        std::lock_guard g(FLock);
        TModbusMasterRegisters* table = GetRegistersByType(request.kind);
        for (std::size_t i = 0; table && i < request.words.size(); ++i) {
            auto* reg = dynamic_cast<TModbusMasterRegister*>(
                table->FindByAddress(static_cast<uint16_t>(request.address + i)));
            if (!reg) continue;
            if (auto* text = dynamic_cast<TModbusMasterStringRegister*>(reg))
                text->SetRemoteValue(request.text);
            reg->SetRawWord(request.words[i]);
            reg->SetIsSet(true);
            reg->SetWritePending(true);
            last = reg;
        }
    }
    if (last) last->LocalChanged();
    std::lock_guard c(FChangeLock);
    if (FCollectChanges || FCollectAlways) FChanged.emplace_back(request.kind, request.address);
}

void TAdvThreadedModbusMasterDevice::Finish(TWriteRequest& request, TModException result,
                                            std::string text, bool dropped) {
    bool newer;
    {
        std::lock_guard g(FSendQueueLock);
        newer = std::any_of(FSendQueue.begin(), FSendQueue.end(),
                            [&](const TWriteRequest& q) { return q.SameTarget(request); });
        // A store asked after this write is not sent: the device would keep
        // settings without this one. A newer value still on its way decides.
        if (result != meOk && !newer)
            for (TWriteRequest& q : FSendQueue)
                if (q.IsStore() && q.seq > request.seq && !q.storeFailure)
                    q.storeFailure = TStoreResult{result, request.name,
                                                  "'" + request.name + "' was not written (" +
                                                      text + "): the settings were not stored"};
    }
    // On failure the register shows the device's value again with the next
    // read, unless a newer value of the user's is still on its way.
    if (!newer) MarkPending(request, false);
    TWriteResult outcome{request.kind,    request.address,      request.name, result,
                         std::move(text), request.attempts + 1, dropped};
    Post(FOnWriteFinished, outcome);
}

// ---------------------------------------------------------------- register changes

void TAdvThreadedModbusMasterDevice::RegisterChanged(TModbusMasterRegister* reg) {
    if (!FCollectChanges.load(std::memory_order_relaxed) &&
        !FCollectAlways.load(std::memory_order_relaxed))
        return;
    std::lock_guard g(FChangeLock);
    FChanged.emplace_back(reg->TableKind(), reg->Address());
}

// On the polling thread (or the write worker), outside the device lock:
// the changes of the step go to the main thread in one posted call.
void TAdvThreadedModbusMasterDevice::FlushChanges() {
    std::vector<std::pair<int, uint16_t>> keys;
    {
        std::lock_guard g(FChangeLock);
        keys.swap(FChanged);
    }
    if (keys.empty()) return;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<TRegisterChange> changes;
    changes.reserve(keys.size());
    {
        std::lock_guard g(FLock);
        for (const auto& [kind, address] : keys) {
            TModbusMasterRegisters* table = GetRegistersByType(kind);
            auto* reg = table ? dynamic_cast<TModbusMasterRegister*>(table->FindByAddress(address))
                              : nullptr;
            if (!reg) continue;
            changes.push_back({kind, address, reg->Name(), reg->AsString(), reg->WritePending()});
        }
    }
    {
        // A 32-bit pair reports a change with every read: only what the user
        // would see change goes on.
        std::lock_guard g(FChangeLock);
        std::erase_if(changes, [this](const TRegisterChange& c) {
            auto [it, added] = FShownTexts.try_emplace({c.kind, c.address});
            const std::string shown = c.text + (c.pending ? "\x01" : "");
            if (!added && it->second == shown) return true;
            it->second = shown;
            return false;
        });
    }
    if (!changes.empty())
        PostToMain([this, changes = std::move(changes)] { RegistersChangedOnMain(changes); });
}

// ---------------------------------------------------------------- the thread

void TAdvThreadedModbusMasterDevice::Execute(TExtThread* thread) {
    do {
        FCurrentAction = tmdInvalid;
        FCurrentState = tdsInit;
        const uint64_t now = TickMs();
        std::fill(std::begin(FTimingData.stamps), std::end(FTimingData.stamps), now);
        FTimingData.sti = FTimingData.stc = 0;
        FExtraSleep = 0;
        FExtraCycleSleep = false;
        FIdFailures = 0;
        while (!thread->Terminated()) Step(thread);
    } while (FinishOrRestart(thread));
}

void TAdvThreadedModbusMasterDevice::Step(TExtThread* thread) {
    // The extra sleep after a completed cycle would follow this one back to
    // back; one timed wait of both saves a wake-up per cycle.
    const int sleep = std::max(MonitorSleep(), kMinMonitorSleep) + FExtraSleep.load();
    const bool extra = FExtraCycleSleep;
    FExtraCycleSleep = false;
    // Devices of one bus that wake together queue for it, and a device that
    // waited ends its step right after the other and so wakes with it again
    // next time: every transaction would wait for the bus. A spread of up to
    // an eighth of the sleep either way, zero on average, breaks such chains.
    const int spread = sleep / 8;
    const int jitter = spread > 0 ? static_cast<int>(FJitter() % (2u * spread + 1u)) - spread : 0;
    int pause = (extra ? 2 * sleep : sleep) + jitter;
    // A slider's write held back by its interval goes when the interval ends.
    if (const uint64_t due = FThinnedDue.load()) {
        const uint64_t now = TickMs();
        pause =
            std::min(pause, due > now ? static_cast<int>(std::min<uint64_t>(due - now, 60000)) : 0);
    }
    if (BackoffMs() > 0) {
        // A device that does not answer leaves the bus to the others; RetryNow
        // (or a start) ends the pause. Wakes for writes do not: they wait for
        // monitoring anyway.
        const uint64_t until = TickMs() + static_cast<uint64_t>(BackoffMs());
        for (;;) {
            const uint64_t now = TickMs();
            if (now >= until || BackoffMs() == 0) break;
            if (!thread->Sleep(static_cast<int>(until - now))) return;
        }
    } else if (!thread->Sleep(pause)) {
        return;
    }
    ++FSteps;

    // A script added a register: the set is loaded anew with it.
    if (FCurrentState == tdsMonitoring && FReloadAsked.exchange(false)) SetState(tdsInit);
    if (FCurrentState == tdsInit) {
        SetState(tdsDeviceInfo);
        SetAction(LowestAction(FInitActions.load()));
    }

    // Steps per second over the last 16 steps.
    const uint64_t now = TickMs();
    auto& t = FTimingData;
    const uint64_t d = now - t.stamps[t.sti];
    t.stamps[t.sti] = now;
    t.sti = (t.sti + 1) % 16;
    t.stc = std::min(t.stc + 1, 16);
    const float speed = d ? static_cast<float>(t.stc) * 1000.0f / static_cast<float>(d)
                          : 1000.0f * static_cast<float>(t.stc);
    const float old = FSpeed.exchange(speed);
    const bool away = BackoffMs() > 0;
    if (away && !FOffBoard) {
        FPaceBoard->milliSteps -= MilliSteps(old);
        ++FPaceBoard->away;
    } else if (!away && FOffBoard) {
        FPaceBoard->milliSteps += MilliSteps(speed);
        --FPaceBoard->away;
    } else if (!away) {
        FPaceBoard->milliSteps += MilliSteps(speed) - MilliSteps(old);
    }
    FOffBoard = away;

    Balance(thread);

    if (FCurrentState == tdsMonitoring) {
        // Writes go before reads, and a step that wrote reads nothing.
        const bool wrote = WriteQueued();
        // A set without anything to read keeps monitoring: it still takes writes.
        if (wrote || FRunActions.load() == 0) {
            FlushChanges();
            return;
        }
    }

    try {
        ExecuteAction(FCurrentAction);
    } catch (...) {
        HandleApplicationError(std::current_exception());
        ActionFailed();
    }
    FlushChanges();
}

void TAdvThreadedModbusMasterDevice::Balance(TExtThread* thread) {
    // The board sums the pace of every device of this bus as each one
    // measures it: a step costs the same with 2 devices or 247.
    const float own = Speed();
    const int count = FPaceBoard->devices.load() - FPaceBoard->away.load();
    const double total = static_cast<double>(FPaceBoard->milliSteps.load()) / 1000.0;
    TThreadPriority priority = tpNormal;
    int extra = 0;
    if (count >= 2 && own > 0) {
        const float r = static_cast<float>(total / count) / own;
        const int ms = MonitorSleep();
        if (r < 0.8f) {
            priority = tpLower;
            extra = ms / 2;
        } else if (r > 1.2f) {
            priority = tpHigher;
            extra = -(ms / 2);
        }
    }
    thread->SetPriority(priority);
    FBalancePriority = priority;
    FExtraSleep = extra;
}

// ---------------------------------------------------------------- stage results

void TAdvThreadedModbusMasterDevice::SetAction(TThreadDevAction action) {
    const TThreadDevAction old = FCurrentAction.load();
    if (action == old) return;
    FTempAction = old;
    FCurrentAction = action;
    DoActionChange(old, action);
    FCurrentAction = action;
}

void TAdvThreadedModbusMasterDevice::SetState(TThreadDevState state) {
    const TThreadDevState old = FCurrentState.load();
    if (state == old) return;
    FTempState = old;
    FCurrentState = state;
    DoStateChange(old, state);
}

void TAdvThreadedModbusMasterDevice::NextAction() {
    const TThreadDevAction current = FCurrentAction.load();
    DoActionFinished(current, true);
    std::optional<TThreadDevAction> next;
    if (FCurrentState == tdsDeviceInfo) {
        next = NextHigher(FInitActions.load(), current);
        if (!next) SetState(tdsMonitoring);
    }
    if (FCurrentState == tdsMonitoring) next = NextHigher(FRunActions.load(), current);
    if (next) {
        SetAction(*next);
        return;
    }
    SetAction(LowestAction(FRunActions.load()));
    FExtraCycleSleep = true; // one extra monitor sleep per completed cycle, taken with the next
}

void TAdvThreadedModbusMasterDevice::ActionFailed() {
    DoActionFinished(FCurrentAction.load(), false);
    if (StateUpOnly()) return;
    SetState(tdsInit);
    SetAction(tmdInvalid);
}

// ---------------------------------------------------------------- stages

void TAdvThreadedModbusMasterDevice::ExecuteAction(TThreadDevAction action) {
    switch (action) {
    case tmdGetId:
        if (Identify() == meOk) {
            FIdFailures = 0;
            NextAction();
        } else {
            ++FIdFailures;
            ActionFailed();
        }
        return;
    case tmdGetConfig:
    case tmdGetSn:
        (action == tmdGetSn ? GetSerialNumber(0) : GetConfigRegister(0)) == meOk ? NextAction()
                                                                                 : ActionFailed();
        return;
    case tmdGetSupReg:
        LoadRegisterSet() ? NextAction() : ActionFailed();
        return;
    case tmdGetRegDisc: {
        TModException r;
        {
            std::lock_guard g(FLock);
            r = AutoGenerateFormatInfo(0);
            TCustomIniFile* file = inifile();
            if (r == meOk && file) {
                std::lock_guard d(DescriptionLock());
                WriteToInifile(*file, FIdentificationExtended.ModbusRegisterTableId);
            }
        }
        if (r != meOk) {
            ActionFailed();
            return;
        }
        PublishRegisterSet();
        NextAction();
        return;
    }
    case tmdGetErrorLog: {
        const uint64_t now = TickMs();
        if (FErrorLogRead && (now - FLastErrorLogRead) / 1000 <= 5) {
            NextAction();
            return;
        }
        TLoggedMessages messages;
        uint32_t runtime = 0;
        if (GetLoggedMessages(messages, runtime, tries()) != meOk) {
            ActionFailed();
            return;
        }
        DoErrorLogChanged(messages, runtime);
        FLastErrorLogRead = now;
        FErrorLogRead = true;
        NextAction();
        return;
    }
    case tmdInvalid:
        ActionFailed();
        return;
    default:
        break;
    }
    const TReadStage* stage =
        std::find_if(std::begin(kReadStages), std::end(kReadStages),
                     [action](const TReadStage& st) { return st.action == action; });
    const TModbusMasterRegisters* table =
        stage == std::end(kReadStages) ? nullptr : GetRegistersByType(stage->kind);
    if (!table || table->ListedCount() == 0) {
        if (FCurrentState == tdsMonitoring) FRunActions &= ~ActionBit(action);
        NextAction();
        return;
    }
    stage->read(*this) == meOk ? NextAction() : ActionFailed();
}

TModException TAdvThreadedModbusMasterDevice::Identify() {
    const std::string forced = ForceTableId();
    std::string tableId;
    {
        // Identification objects are written here and read by other threads
        // under the device lock.
        std::lock_guard g(FLock);
        if (forced.empty()) {
            TModException r = GetIdentificationBasic(0);
            if (r == meOk)
                r = GetIdentificationRegular(0);
            else if (r == meTimeout)
                SetTurnaroundDelay(600);
            if (r == meOk) {
                r = GetIdentificationExtended(0);
                if (r >= 1 && r <= 3)
                    FIdentificationExtended.ModbusRegisterTableId.clear();
                else if (r != meOk)
                    r = meTimeout;
            }
            if (r != meOk) return r;
        } else {
            FIdentificationExtended.ModbusRegisterTableId = forced;
        }
        tableId = FIdentificationExtended.ModbusRegisterTableId;
    }
    if (tableId != FMatchTableId) {
        // Another device type: what a half-done match learned is not its.
        FMatchTableId = tableId;
        FMatchKind = 0;
        for (auto& list : FMatchLists) list.reset();
    }
    TCustomIniFile* file = inifile();
    if (!file) return meOk;
    bool exists;
    {
        std::lock_guard d(DescriptionLock());
        exists = file->SectionExists(tableId);
    }
    if (!exists) {
        std::string supplied = tableId;
        DoUnknownTableId(supplied);
        if (supplied != tableId) {
            {
                std::lock_guard g(FLock);
                FIdentificationExtended.ModbusRegisterTableId = supplied;
            }
            tableId = supplied;
            std::lock_guard d(DescriptionLock());
            exists = file->SectionExists(tableId);
        }
    }
    if (exists) {
        std::lock_guard d(DescriptionLock());
        // Identification always stays: every fall-back to the first stage
        // starts there, and a section that lists no init stages would
        // otherwise leave the device failing an empty stage for good.
        FInitActions =
            ReadStages(*file, tableId, "init_stages", "init_actions") | ActionBit(tmdGetId);
        FRunActions = ReadStages(*file, tableId, "run_stages", "run_actions");
    }
    return meOk;
}

bool TAdvThreadedModbusMasterDevice::LoadRegisterSet() {
    // A fresh set: one that was shown stays whole for whoever holds it.
    RetireRegisterSet();
    TCustomIniFile* file = inifile();
    bool ok = true;
    if (!file) {
        TModException r = AutoGenerateUsedRegisters(tries(), 255);
        if (r != meOk) r = AutoGenerateUsedRegisters(tries(), 15);
        ok = r == meOk;
    } else {
        std::lock_guard g(FLock);
        const std::string tableId = FIdentificationExtended.ModbusRegisterTableId;
        bool match;
        {
            std::lock_guard d(DescriptionLock());
            ReadFromIniFile(*file, tableId, RegFilterIniFile());
            match = ReadDescriptionBool(*file, tableId, "match_supported", false);
        }
        if (match && MatchSupported() != meOk) ok = false;
        if (ok)
            for (const std::string& group : SuppressedGroups())
                for (int kind : kGroupKinds) GetRegistersByType(kind)->RemoveByGroup(group);
    }
    if (!ok) return false;
    ApplyAddedDefinitions();
    {
        // Writes still waiting show their values in the new registers, and
        // reads leave them alone until they have been written.
        std::vector<TWriteRequest> waiting;
        {
            std::lock_guard q(FSendQueueLock);
            waiting.assign(FSendQueue.begin(), FSendQueue.end());
        }
        std::lock_guard g(FLock);
        for (const TWriteRequest& w : waiting) {
            if (w.pulseMs || w.source || w.IsStore()) continue;
            TModbusMasterRegisters* table = GetRegistersByType(w.kind);
            for (std::size_t i = 0; table && i < w.words.size(); ++i) {
                auto* reg = dynamic_cast<TModbusMasterRegister*>(
                    table->FindByAddress(static_cast<uint16_t>(w.address + i)));
                if (!reg) continue;
                if (auto* text = dynamic_cast<TModbusMasterStringRegister*>(reg))
                    text->SetRemoteValue(w.text);
                reg->SetRawWord(w.words[i]);
                reg->SetIsSet(true);
                reg->SetWritePending(true);
            }
        }
    }
    // Discovery still changes the definitions of this pass's registers: the
    // set is shown once it has run.
    const bool discoveryFollows =
        FCurrentState == tdsDeviceInfo && (FInitActions.load() & ActionBit(tmdGetRegDisc));
    if (!discoveryFollows) PublishRegisterSet();
    return true;
}

void TAdvThreadedModbusMasterDevice::RequestRegisterDefinition(int kind, uint16_t address,
                                                               std::string definition,
                                                               std::function<void(bool)> done) {
    {
        std::lock_guard a(FAddedLock);
        std::erase_if(FAdded, [&](const TAddedDefinition& d) {
            if (d.kind != kind || d.address != address) return false;
            if (d.done) d.done(false); // replaced before it was loaded
            return true;
        });
        FAdded.push_back({kind, address, std::move(definition), std::move(done)});
    }
    FReloadAsked = true;
    RetryNow();
}

// On the polling thread, into the set being loaded.
void TAdvThreadedModbusMasterDevice::ApplyAddedDefinitions() {
    std::lock_guard g(FLock);
    std::lock_guard a(FAddedLock);
    FReloadAsked = false; // this load takes them
    if (FAdded.empty()) return;
    std::erase_if(FAdded, [this](TAddedDefinition& d) {
        bool ok = false;
        if (auto* table = dynamic_cast<TModbusMasterRegisters*>(GetRegistersByType(d.kind))) {
            if (!table->FindByAddress(d.address)) {
                const TModbusMasterRegisterDescriptions line{{d.address, d.line}};
                switch (d.kind) {
                case rtCoils:
                    FCoils->Add(line);
                    break;
                case rtMfgCoils:
                    FMfgCoils->Add(line);
                    break;
                case rtHoldingRegisters:
                    FHoldingRegisters->Add(line);
                    break;
                case rtMfgHoldingRegisters:
                    FMfgHoldingRegisters->Add(line);
                    break;
                case rtInputRegisters:
                    FInputRegisters->Add(line);
                    break;
                case rtInputDiscretes:
                    FInputDiscretes->Add(line);
                    break;
                default:
                    break;
                }
            }
            if (auto* reg = dynamic_cast<TModbusMasterRegister*>(table->FindByAddress(d.address)))
                ok = reg->SetDefinitionString(d.line);
        }
        if (ok) return false;
        if (d.done) d.done(false);
        return true;
    });
    ProcessAllLinks();
}

// Resumes at the kind where the last pass timed out; kinds answered before
// are applied again from what they answered, since the set was reloaded.
TModException TAdvThreadedModbusMasterDevice::MatchSupported() {
    TModException result = meOk;
    for (TRegisterTable kind : kAllTables) {
        TModbusMasterRegisters* c = GetRegistersByType(kind);
        if (kind >= FMatchKind) {
            FMatchKind = kind;
            if (!c) {
                result = meIllegalDataAccess;
                continue;
            }
            std::vector<uint16_t> addresses;
            const TModException r = GetSupportedRegisters(kind, addresses, tries());
            result = r;
            if (r == meTimeout) return r;
            if (r != meOk) continue;
            std::sort(addresses.begin(), addresses.end());
            FMatchLists[kind] = std::move(addresses);
        }
        if (!c || !FMatchLists[kind]) continue;
        const std::vector<uint16_t>& listed = *FMatchLists[kind];
        std::size_t i = 0;
        while (i < c->Count()) {
            TModbusRegister* reg = c->Item(i);
            if (std::binary_search(listed.begin(), listed.end(), reg->Address())) {
                // Kept, with the words that continue its value.
                ++i;
                for (TModbusRegister* cur = reg; i < c->Count() && cur->Definition().Next() &&
                                                 c->Item(i) == cur->Definition().Next();
                     ++i)
                    cur = c->Item(i);
                continue;
            }
            if (reg->LinkTarget())
                DisabledRegisters().Add(c->Extract(reg));
            else
                c->Remove(reg);
        }
    }
    // A finished pass starts from the first kind next time.
    FMatchKind = 0;
    for (auto& list : FMatchLists) list.reset();
    return result;
}

} // namespace kalvo
