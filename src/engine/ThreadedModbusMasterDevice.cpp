#include "engine/ThreadedModbusMasterDevice.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

// How the register collections change hands between threads.
//
// The polling thread is the only thread that changes the structure of the
// collections (loading a description, discovery, matching the supported
// registers, leaving out suppressed groups, dropping registers), and it does
// so only while it holds the device lock, for the whole stage: a reader never
// sees half a load. Every other thread walks the collections, or keeps a
// register pointer, only while it holds the device lock (Lock()), or between
// OnDeviceDescriptionReady and the next stage that can change the set (a
// description load or discovery); register values themselves are read without
// the lock. Handlers run on the main thread are never called with the device
// lock held, so a main thread waiting for the device lock cannot block the
// polling thread's call into it.
//
// Lock order: send queue lock, device lock, the protocol's locks. A queued
// write therefore must not be started by a thread that holds the device lock.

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
    int kind;
    TModException (*read)(TAdvThreadedModbusMasterDevice&);
};
constexpr TReadStage kReadStages[] = {
    {tmdGetInputRegs, 2, [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputRegisters(0); }},
    {tmdGetInputDiscretes, 0,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputDiscretes(0); }},
    {tmdGetHoldingRegs, 3,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadHoldingRegisters(0); }},
    {tmdGetCoils, 1, [](TAdvThreadedModbusMasterDevice& d) { return d.ReadCoils(0); }},
    {tmdGetInputStringRegs, 4,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadInputStringRegisters(0); }},
    {tmdGetHoldingStringRegs, 5,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadHoldingStringRegisters(0); }},
    {tmdGetMfgCoils, 6, [](TAdvThreadedModbusMasterDevice& d) { return d.ReadMfgCoils(0); }},
    {tmdGetMfgHoldingRegs, 7,
     [](TAdvThreadedModbusMasterDevice& d) { return d.ReadMfgHoldingRegisters(0); }},
};

// Kinds of GetRegistersByType whose groups can be suppressed.
constexpr int kGroupKinds[] = {1, 6, 3, 7, 0, 2};

} // namespace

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
    Stop(true);
    {
        std::lock_guard g(gPaceBoardsLock);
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
    if (FThreadOwner) {
        if (!FThreadOwner->Terminated()) return;
        FThreadOwner->WaitFor();
        FThread = nullptr;
        FThreadOwner.reset();
    }
    auto t = std::make_unique<TExtThread>(true, FDispatcher ? FDispatcher : MainDispatcher());
    t->SetExeProc([this](TExtThread* self) { Execute(self); });
    FThread = t.get();
    FThreadOwner = std::move(t);
    FThreadOwner->Resume();
}

void TAdvThreadedModbusMasterDevice::Stop(bool WaitStopped) {
    std::lock_guard g(FStartStopLock);
    if (!FThreadOwner) return;
    FThreadOwner->Terminate();
    if (!WaitStopped) return;
    FThreadOwner->WaitFor();
    FThread = nullptr;
    FThreadOwner.reset();
}

bool TAdvThreadedModbusMasterDevice::Running() {
    std::lock_guard g(FStartStopLock);
    return FThreadOwner && !FThreadOwner->Finished();
}

void TAdvThreadedModbusMasterDevice::Synchronize(const std::function<void()>& method) {
    if (TExtThread* t = FThread.load()) {
        t->Synchronize(method);
        return;
    }
    RunGuarded(method);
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

void TAdvThreadedModbusMasterDevice::Deliver(const std::function<void()>& call) {
    if (SynchronousEvents()) {
        Synchronize(call);
        return;
    }
    RunGuarded(call); // a handler's error must not count as a failed action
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

// ---------------------------------------------------------------- send queue

void TAdvThreadedModbusMasterDevice::QueueWrite(TModbusMasterRegister* reg) {
    // Only the tables the queue knows how to write; anything else would
    // stay in front of the queue for ever.
    if (!reg ||
        !(dynamic_cast<TModbusMasterHoldingStringRegister*>(reg) ||
          (dynamic_cast<TModbusMasterCoil*>(reg) && !dynamic_cast<TModbusMasterMfgCoil*>(reg)) ||
          (dynamic_cast<TModbusMasterHoldingRegister*>(reg) &&
           !dynamic_cast<TModbusMasterMfgHoldingRegister*>(reg))))
        return;
    std::lock_guard g(FSendQueueLock);
    if (std::find(FSendQueue.begin(), FSendQueue.end(), reg) == FSendQueue.end())
        FSendQueue.push_back(reg);
}

std::size_t TAdvThreadedModbusMasterDevice::QueuedWrites() {
    std::lock_guard g(FSendQueueLock);
    return FSendQueue.size();
}

// The queue lock is held for the whole write, so a register queued meanwhile
// waits and is written again afterwards with its newest value. A failed
// write goes back to the end of the queue and the step goes on with its read:
// ending the step there would let one register the device refuses (or a dead
// bus) hold off every read for ever, with nothing reported.
bool TAdvThreadedModbusMasterDevice::WriteQueued() {
    std::lock_guard g(FSendQueueLock);
    if (FSendQueue.empty()) return false;
    TModbusMasterRegister* reg = FSendQueue.front();
    FSendQueue.pop_front();
    TModException r = meSlaveDeviceFailure;
    try {
        if (auto* s = dynamic_cast<TModbusMasterHoldingStringRegister*>(reg))
            r = WriteSingleHoldingStringRegister(s, 0);
        else if (auto* c = dynamic_cast<TModbusMasterCoil*>(reg))
            r = WriteSingleCoil(c, 0);
        else if (auto* h = dynamic_cast<TModbusMasterHoldingRegister*>(reg))
            r = WriteSingleRegister(h, 0);
    } catch (...) {
        HandleApplicationError(std::current_exception());
    }
    if (r == meOk) return true;
    QueueWrite(reg);
    return false;
}

void TAdvThreadedModbusMasterDevice::DropFromQueue(const std::vector<TModbusRegister*>& regs) {
    std::lock_guard g(FSendQueueLock);
    for (TModbusRegister* reg : regs)
        FSendQueue.erase(std::remove(FSendQueue.begin(), FSendQueue.end(), reg), FSendQueue.end());
}

// ---------------------------------------------------------------- the thread

void TAdvThreadedModbusMasterDevice::Execute(TExtThread* thread) {
    FCurrentAction = tmdInvalid;
    FCurrentState = tdsInit;
    const uint64_t now = TickMs();
    std::fill(std::begin(FTimingData.stamps), std::end(FTimingData.stamps), now);
    FTimingData.sti = FTimingData.stc = 0;
    FExtraSleep = 0;
    FExtraCycleSleep = false;
    while (!thread->Terminated()) Step(thread);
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
    if (!thread->Sleep((extra ? 2 * sleep : sleep) + jitter)) return;
    ++FSteps;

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
    FPaceBoard->milliSteps += MilliSteps(speed) - MilliSteps(old);

    Balance(thread);

    if (FCurrentState == tdsMonitoring && WriteQueued()) return;

    try {
        ExecuteAction(FCurrentAction);
    } catch (...) {
        HandleApplicationError(std::current_exception());
        ActionFailed();
    }
}

void TAdvThreadedModbusMasterDevice::Balance(TExtThread* thread) {
    // The board sums the pace of every device of this bus as each one
    // measures it: a step costs the same with 2 devices or 247.
    const float own = Speed();
    const int count = FPaceBoard->devices.load();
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
        if (Identify() == meOk)
            NextAction();
        else
            ActionFailed();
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
        CallOnDeviceDescriptionReady();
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

namespace {
// A queued change that must outlive the reload of its register set.
struct TPendingWrite {
    int kind;
    uint16_t address;
    TModbusRegisterValue value;
    std::optional<std::string> text;
};
} // namespace

bool TAdvThreadedModbusMasterDevice::LoadRegisterSet() {
    TCustomIniFile* file = inifile();
    if (!file) {
        TModException r = AutoGenerateUsedRegisters(tries(), 255);
        if (r != meOk) r = AutoGenerateUsedRegisters(tries(), 15);
        return r == meOk;
    }
    bool ok = true;
    {
        std::lock_guard q(FSendQueueLock);
        std::lock_guard g(FLock);
        // Loading frees every register. Writes still queued are carried over
        // to the registers at the same addresses of the new set, so a change
        // made while the device was away is not lost.
        std::vector<TPendingWrite> pending;
        for (TModbusMasterRegister* reg : FSendQueue) {
            TPendingWrite p{-1, reg->Address(), reg->ValueRecord(), std::nullopt};
            if (auto* s = dynamic_cast<TModbusMasterHoldingStringRegister*>(reg)) {
                p.kind = 5;
                p.text = s->Value();
            } else if (dynamic_cast<TModbusMasterCoil*>(reg))
                p.kind = 1;
            else
                p.kind = 3;
            pending.push_back(std::move(p));
        }
        FSendQueue.clear();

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

        for (const TPendingWrite& p : pending) {
            auto* reg = dynamic_cast<TModbusMasterRegister*>(
                GetRegistersByType(p.kind)->FindByAddress(p.address));
            if (!reg) continue; // the device no longer has it
            if (auto* s = dynamic_cast<TModbusMasterHoldingStringRegister*>(reg)) {
                const bool autoUpdate = s->AutoUpdate();
                s->SetAutoUpdate(false);
                s->SetValue(p.text.value_or(""));
                s->SetAutoUpdate(autoUpdate);
            } else {
                reg->SetValueRecord(p.value);
                reg->SetIsSet(true);
            }
            QueueWrite(reg);
        }
    }
    if (ok) CallOnDeviceDescriptionReady();
    return ok;
}

// Resumes at the kind where the last pass timed out; kinds answered before
// are applied again from what they answered, since the set was reloaded.
TModException TAdvThreadedModbusMasterDevice::MatchSupported() {
    TModException result = meOk;
    for (int kind = 0; kind <= 7; ++kind) {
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
            DropFromQueue({reg});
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
