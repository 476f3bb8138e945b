/*
 * Holds the values of Modbus master registers and turns them into text and numbers for the user,
 * and back, as each register's definition line says. A device reading registers calls
 * SetRemoteValue, which stores the word and notifies through RemoteChanged, then Changed, then the
 * device's RegisterChanged. A user value goes through SetAsString or SetValueAsFloat to SetValue,
 * which hands the write to the device queue or writes at once, then calls LocalChanged. Two
 * registers linked by Next and Previous hold one 32-bit value: the first word waits and the second
 * word completes it. TSharedNotifyList keeps the callback lists as copy-on-write snapshots, so
 * callbacks can run while the list changes.
 */
#include "model/ModbusRegisters.h"

#include "model/HalfPrecisionFloat.h"
#include "model/ModbusRegisterCollections.h"
#include "model/NumberText.h"
#include "model/RegisterDevice.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <optional>

namespace kalvo {

namespace {

using Clock = std::chrono::steady_clock;

// Nearest integer, halves to even, saturated to 64 bits.
int64_t RoundHalfEven(long double x) {
    long double r = std::nearbyint(x); // the default mode rounds halves to even
    // Results at the ends of the 64-bit range saturate, so the cast below only gets values it can
    // hold; before this, 2.5 has become 2 and 3.5 has become 4.
    if (r >= 9223372036854775807.0L) return INT64_MAX;
    if (r <= -9223372036854775808.0L) return INT64_MIN;
    return static_cast<int64_t>(r);
}

// Truncates toward zero as the cast does, so -3.9 gives -3, and saturates at the 64-bit bounds
// like RoundHalfEven.
int64_t TruncateToInt64(long double x) {
    if (x >= 9223372036854775807.0L) return INT64_MAX;
    if (x <= -9223372036854775808.0L) return INT64_MIN;
    return static_cast<int64_t>(x);
}

// How the user knows the register in an error text.
std::string RegisterLabel(const TModbusRegister& reg) {
    // A register without a name shows as its address, e.g. "register 40".
    if (!reg.Name().empty()) return reg.Name();
    return "register " + std::to_string(reg.Address());
}

// Numbers in error texts use the system format settings, so the decimal separator matches what the
// user types.
std::string UserNumber(long double v) {
    return PlainNumberText(v, SystemFormatSettings());
}

// Throws ERegisterValueError with a text such as "galv_on: 1500 is outside 0 to 1000"; callers
// never get control back.
[[noreturn]] void RefuseRange(const TModbusRegister& reg, long double value, long double lo,
                              long double hi) {
    throw ERegisterValueError(RegisterLabel(reg) + ": " + UserNumber(value) + " is outside " +
                              UserNumber(lo) + " to " + UserNumber(hi));
}

// Gives texts such as "galv_on: 'abc' is not a number".
[[noreturn]] void RefuseText(const TModbusRegister& reg, std::string_view text,
                             const std::string& wanted) {
    throw ERegisterValueError(RegisterLabel(reg) + ": '" + std::string(text) + "' is not " +
                              wanted);
}

// A register without a definition takes a word read either way: -32768 to
// 65535, truncated toward zero.
uint16_t UndefinedWord(const TModbusRegister& reg, long double x) {
    // 65535.9 truncates to 65535 and is kept, and -1 is kept and stored as 0xFFFF. 65536 and
    // -32769 are refused with the range -32768 to 65535.
    const int64_t t = TruncateToInt64(x);
    if (t < INT16_MIN || t > UINT16_MAX) RefuseRange(reg, x, INT16_MIN, UINT16_MAX);
    return static_cast<uint16_t>(t);
}

} // namespace

// ---- TModbusRegister -------------------------------------------------------

TModbusRegister::TModbusRegister(TModbusRegisters* owner, uint16_t address)
    : FAddress(address), FOwner(owner) {
    // Each list starts with one empty slot at index 0, which SetOnChanged and the other setters
    // replace through Set(0). Callbacks added later with Add come after it, and Call skips the
    // empty slot.
    FLocalChangeList.Add(nullptr);
    FRemoteChangeList.Add(nullptr);
    FChangeList.Add(nullptr);
}

TModbusRegister::~TModbusRegister() {
    // Leave no pointer to this register behind: the pair partner and every
    // definition whose limit or scale named it.
    if (TModbusRegister* next = FDefinition.Next())
        if (next->Definition().Previous() == this) next->Definition().SetPrevious(nullptr);
    if (TModbusRegister* previous = FDefinition.Previous())
        if (previous->Definition().Next() == this) previous->Definition().SetNext(nullptr);
    // Definitions whose limit or scale fields named this register drop those links, so none of
    // them reads a freed register.
    for (TModbusRegisterDefinition* source : FLinkSources) source->ForgetRegister(this);
    // This definition is also taken off the source lists of the registers its own links name, so
    // their destructors never call ForgetRegister on it after it is gone.
    for (const TModbusRegisterLink* link : {&FDefinition.Minlink(), &FDefinition.MaxLink(),
                                            &FDefinition.MulLink(), &FDefinition.DivLink()})
        if (link->linked && link->reg) link->reg->RemoveLinkSource(&FDefinition);
}

void TModbusRegister::SetUnlisted(bool value) {
    // An unchanged flag returns early, so the collection is not asked to reorder for nothing.
    if (FUnlisted == value) return;
    FUnlisted = value;
    // Its place in its collection's order changes with it.
    if (FOwner) FOwner->KeyChanged();
}

IRegisterDevice* TModbusRegister::Device() const {
    // Null for a register that belongs to no collection; every write path checks for that before
    // using the device.
    return FOwner ? FOwner->Owner() : nullptr;
}

TModbusRegisterValue TModbusRegister::ValueRecord() const {
    // The raw word is read atomically and relaxed; the kind and the 64-bit value are copied
    // without a lock.
    TModbusRegisterValue v;
    v.kind = FKind;
    v.asDWord = FRaw.load(std::memory_order_relaxed);
    v.asInt64 = FInt64;
    return v;
}

void TModbusRegister::SetValueRecord(const TModbusRegisterValue& value) {
    FKind = value.kind;
    FRaw.store(value.asDWord, std::memory_order_relaxed);
    FInt64 = value.asInt64;
}

TRegisterVariant TModbusRegister::AsVariant() const {
    // A signed definition reads the word as a 16-bit two's complement number, so 0xFFFF gives -1;
    // any other definition gives 65535.
    if (FDefinition.IsSigned()) return static_cast<int16_t>(RawWord());
    return RawWord();
}

void TModbusRegister::SetAsVariant(const TRegisterVariant& value) {
    // bool gives 0 or 1, and int8 is sign-extended, so -1 becomes 0xFFFF. Wider integers keep only
    // their low 16 bits, so 0x12345 becomes 0x2345. An alternative not named here leaves the word
    // as it is.
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                SetRawWord(v ? 1 : 0);
            else if constexpr (std::is_same_v<T, int8_t>)
                SetRawWord(static_cast<uint16_t>(static_cast<int16_t>(v)));
            else if constexpr (std::is_same_v<T, uint8_t>)
                SetRawWord(v);
            else if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> ||
                               std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>)
                SetRawWord(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF));
        },
        value);
}

// ---- TSharedNotifyList -----------------------------------------------------

std::size_t TSharedNotifyList::Count() const {
    // Count and Get read the current list under the lock; a Change made just after may already
    // have replaced it.
    std::lock_guard g(FLock);
    return FItems->size();
}

TNotifyEvent TSharedNotifyList::Get(std::size_t index) const {
    std::lock_guard g(FLock);
    return FItems->at(index);
}

// Copy-on-write: the change is made on a copy, which then becomes the current list with a new
// version number. The wait then lasts until every Call on another thread that started under an
// older version has finished. When Remove returns, the removed callback is no longer running on
// any other thread. Calls on the current thread are not waited for, so a callback that changes its
// own list cannot deadlock. Example: a Call that started at version 4 on thread B holds up a
// Remove on thread A, which made version 5, until B's Done runs.
template <class F> void TSharedNotifyList::Change(F&& change) {
    std::unique_lock g(FLock);
    auto items = std::make_shared<Items>(*FItems);
    change(*items);
    FItems = std::move(items);
    const uint64_t version = ++FVersion;
    const std::thread::id self = std::this_thread::get_id();
    FIdle.wait(g, [&] {
        return std::none_of(FCalls.begin(), FCalls.end(), [&](const auto& call) {
            return call.first != self && call.second < version;
        });
    });
}

int TSharedNotifyList::Add(TNotifyEvent cb) {
    // The index is the callback's place when it was added; a later Remove of an earlier entry
    // moves it down.
    int index = 0;
    Change([&](Items& items) {
        items.push_back(std::move(cb));
        index = static_cast<int>(items.size() - 1);
    });
    return index;
}

void TSharedNotifyList::Remove(const TNotifyEvent& cb) {
    // Only the first equal entry goes. A callback that is not in the list leaves it unchanged, but
    // this still waits like any other change.
    Change([&](Items& items) {
        auto it = std::find(items.begin(), items.end(), cb);
        if (it != items.end()) items.erase(it);
    });
}

void TSharedNotifyList::Clear() {
    Change([](Items& items) { items.clear(); });
}

void TSharedNotifyList::Set(std::size_t index, TNotifyEvent cb) {
    // at() throws when index is past the end; the slot the register constructor reserves makes
    // index 0 valid for register lists.
    Change([&](Items& items) { items.at(index) = std::move(cb); });
}

// The snapshot is taken and the call recorded under the lock, then the callbacks run without it,
// so they may add or remove entries without blocking. Done's destructor removes the record and
// wakes waiting changes even if a callback throws.
void TSharedNotifyList::Call(TObject* sender) const {
    std::shared_ptr<const Items> snapshot;
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard g(FLock);
        snapshot = FItems;
        FCalls.emplace_back(self, FVersion);
    }
    struct Done {
        const TSharedNotifyList& list;
        std::thread::id self;
        ~Done() {
            std::lock_guard g(list.FLock);
            auto it = std::find_if(list.FCalls.begin(), list.FCalls.end(),
                                   [&](const auto& call) { return call.first == self; });
            if (it != list.FCalls.end()) list.FCalls.erase(it);
            list.FIdle.notify_all();
        }
    } done{*this, self};
    for (const TNotifyEvent& cb : *snapshot)
        if (cb) cb(sender);
}

void TModbusRegister::Assign(const TModbusRegister& source) {
    // Copies the raw word, kind and 64-bit value. For a pair it then copies the source's second
    // word into this one's second word, but only when both registers have a partner.
    SetValueRecord(source.ValueRecord());
    TModbusRegister* next = FDefinition.Next();
    const TModbusRegister* sourceNext = source.Definition().Next();
    // The next != this test stops a register linked to itself from recursing without end.
    if (next && sourceNext && next != this) next->Assign(*sourceNext);
}

void TModbusRegister::RemoteChanged() {
    // The specific list runs before the general one, so OnRemoteChanged handlers run before
    // OnChanged handlers.
    FRemoteChangeList.Call(this);
    Changed();
}

void TModbusRegister::LocalChanged() {
    FLocalChangeList.Call(this);
    Changed();
}

void TModbusRegister::Changed() {
    FChangeList.Call(this);
}

TModbusRegister* TModbusRegister::ChainEnd() {
    // A pair of registers returns its second word, so the handlers set below live in the lists of
    // the register that completes a 32-bit value.
    TModbusRegister* r = this;
    // A chain is at most a pair; the bound guards against a malformed cycle.
    for (int i = 0; i < 16 && r->FDefinition.Next(); ++i) r = r->FDefinition.Next();
    return r;
}

void TModbusRegister::SetOnChanged(TNotifyEvent event) {
    // Replaces slot 0 only; callbacks added with Add to the same list stay in place.
    ChainEnd()->FChangeList.Set(0, std::move(event));
}
void TModbusRegister::SetOnLocalChanged(TNotifyEvent event) {
    ChainEnd()->FLocalChangeList.Set(0, std::move(event));
}
void TModbusRegister::SetOnRemoteChanged(TNotifyEvent event) {
    ChainEnd()->FRemoteChangeList.Set(0, std::move(event));
}

void TModbusRegister::AddLinkSource(TModbusRegisterDefinition* source) {
    // Each definition is kept once, however many of its four fields name this register.
    if (std::find(FLinkSources.begin(), FLinkSources.end(), source) == FLinkSources.end())
        FLinkSources.push_back(source);
}

void TModbusRegister::RemoveLinkSource(TModbusRegisterDefinition* source) {
    // Erases every entry for source; the destructor relies on this after ForgetRegister.
    std::erase(FLinkSources, source);
}

// ---- TModbusMasterRegister -------------------------------------------------

TModbusMasterRegister::TModbusMasterRegister(TModbusRegisters* owner, uint16_t address)
    : TModbusRegister(owner, address) {}

TModbusMasterRegisters* TModbusMasterRegister::MasterOwner() const {
    // Null when the register's collection is not a master collection or there is none.
    return dynamic_cast<TModbusMasterRegisters*>(Owner());
}

void TModbusMasterRegister::SetAutoUpdate(bool value) {
    // The setting is passed down the Next chain, so both words of a pair poll or stop together;
    // next != this stops a self link.
    FAutoUpdate = value;
    if (auto* next = dynamic_cast<TModbusMasterRegister*>(Definition().Next()))
        if (next != this) next->SetAutoUpdate(value);
}

void TModbusMasterRegister::SetQueued(bool value) {
    // Passed down the Next chain like AutoUpdate, so both words of a pair use the same write
    // timing.
    FQueued = value;
    if (auto* next = dynamic_cast<TModbusMasterRegister*>(Definition().Next()))
        if (next != this) next->SetQueued(value);
}

bool TModbusMasterRegister::SetDefinitionString(std::string_view line) {
    // A refused line leaves the old definition in place; the caller gets false and nothing else
    // changes.
    if (!TModbusRegisterDefinition::DefinitionLineProblem(line).empty()) return false;
    TSemicolonSeperatedList fields(line);
    // The built-in replacement is applied to the fields before the definition parses them, so
    // attributes and limits come from the supplied line.
    TModbusRegisterDefinition::ApplyBuiltInDefinition(fields, Device());
    Definition().SetDefinition(fields.DelimitedText());
    return true;
}

void TModbusMasterRegister::RemoteChanged() {
    // The flag is set before the lists run, so handlers already see the register as updated.
    FUpdatedRemotely = true;
    TModbusRegister::RemoteChanged();
}

void TModbusMasterRegister::LocalChanged() {
    FUpdatedLocaly = true;
    TModbusRegister::LocalChanged();
}

void TModbusMasterRegister::Changed() {
    // The register's own handlers run before the device hears of the change.
    TModbusRegister::Changed();
    if (IRegisterDevice* device = Device()) device->RegisterChanged(this);
}

bool HoldsValue(const TModbusRegister& reg) {
    // Registers that are not master registers always count as holding a value. A master register
    // counts when it is set, or when its Next partner is set, e.g. a pair whose second word has
    // arrived.
    const auto* master = dynamic_cast<const TModbusMasterRegister*>(&reg);
    if (!master || master->IsSet()) return true;
    const auto* second = dynamic_cast<const TModbusMasterRegister*>(reg.Definition().Next());
    return second && second->IsSet();
}

// ---- Boolean registers -----------------------------------------------------

void TModbusMasterBooleanRegister::SetRemoteValue(bool state) {
    // Checks run in order: a pending user write wins, an unchanged value that is already set sends
    // nothing, and a write-only register ignores reads.
    if (WritePending()) return; // the user's value stands until written
    if (state == Value() && IsSet()) return;
    if (Definition().AttrWriteOnly()) return;
    SetRawWord(state ? 1 : 0);
    SetIsSet(true);
    RemoteChanged();
}

void TModbusMasterBooleanRegister::SetAsString(std::string_view text) {
    // True and False are checked first, then any number in system format: 0 gives false, and 2.5
    // or -1 gives true.
    if (SameText(text, "True")) {
        SetValue(true);
    } else if (SameText(text, "False")) {
        SetValue(false);
    } else if (auto n = TryParseFloat(text, SystemFormatSettings())) {
        SetValue(*n != 0);
    } else {
        RefuseText(*this, text, "True, False or a number");
    }
}

TModbusMasterCoil::~TModbusMasterCoil() {
    StopPulseThread();
}

void TModbusMasterCoil::SetValue(bool value) {
    // An unchanged value that is already set, or a read-only coil, sends nothing and raises no
    // event.
    if ((value == Value() && IsSet()) || ReadOnly()) return;
    SetRawWord(value ? 1 : 0);
    SetIsSet(true);
    if (AutoUpdate()) {
        IRegisterDevice* device = Device();
        // The queue is used only when the coil may queue and is marked Queued; a device that
        // declines the write, or no device at all, leads to a write at once.
        const TWriteTiming timing =
            MayQueue() && Queued() ? TWriteTiming::Queued : TWriteTiming::AtOnce;
        // The device takes the value as it is now, before the F flag below
        // puts the stored state back to off.
        if (!device || !device->QueueWrite(this, timing)) WriteNow();
        // The device resets such a coil by itself.
        if (Definition().AttrFalseAfterWrite()) SetRawWord(0);
    }
    // Raised even for an F coil whose stored state has already gone back to off, so handlers see
    // the off state.
    LocalChanged();
}

void TModbusMasterCoil::WriteNow() {
    if (IRegisterDevice* device = Device()) device->WriteSingleCoil(this);
}

void TModbusMasterCoil::HiPulse(uint32_t ms) {
    // Two queued changes, on then off, would meet in the queue as one: the
    // polling thread writes the whole pulse instead.
    if (AutoUpdate() && !ReadOnly() && MayQueue() && Queued()) {
        IRegisterDevice* device = Device();
        if (device && device->QueuePulse(this, ms)) return;
    }
    std::lock_guard lock(FPulseLock);
    // A coil that is stopping takes no new pulse and starts no thread.
    if (FPulseStop) return;
    FPulseMs = ms;
    FPulseRequest = true;
    // One thread per coil, started on the first pulse and kept for later ones.
    if (!FPulseThread.joinable()) FPulseThread = std::thread([this] { PulseLoop(); });
    // A request made while a pulse runs overwrites FPulseMs; the loop picks it up after the
    // current pulse ends and runs a second pulse of the new length.
    FPulseWake.notify_all();
}

void TModbusMasterCoil::PulseLoop() {
    std::unique_lock lock(FPulseLock);
    for (;;) {
        // The wait only ends for a stop or a pending request, so a wake-up with nothing to do goes
        // back to sleep.
        FPulseWake.wait(lock, [this] { return FPulseStop || FPulseRequest; });
        if (FPulseStop) return;
        FPulseRequest = false;
        uint32_t ms = FPulseMs;
        // The lock is released around SetValue, because writing goes through the device and
        // HiPulse must be able to take the lock meanwhile.
        lock.unlock();
        SetValue(true);
        lock.lock();
        // Only a stop ends the on time early; a new request does not shorten the pulse that is
        // running.
        FPulseWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FPulseStop; });
        lock.unlock();
        // Also when the coil is going away: a pulse never leaves it on.
        SetValue(false);
        lock.lock();
    }
}

void TModbusMasterCoil::StopPulseThread() {
    {
        std::lock_guard lock(FPulseLock);
        // The flag is set under the lock so the loop cannot miss it between its check and its
        // wait.
        FPulseStop = true;
    }
    FPulseWake.notify_all();
    // Joined outside the lock, because the loop needs the lock to notice the stop and switch the
    // coil off.
    if (FPulseThread.joinable()) FPulseThread.join();
}

TModbusMasterMfgCoil::~TModbusMasterMfgCoil() {
    // The pulse thread calls WriteNow: stop it while this class is whole.
    StopPulseThread();
}

void TModbusMasterMfgCoil::WriteNow() {
    // Mfg coils go out through the device's manufacturer write instead of the plain coil write.
    if (IRegisterDevice* device = Device()) device->WriteSingleMfgCoil(this);
}

TModbusMasterInputDiscrete::~TModbusMasterInputDiscrete() {
    // Unmaps first, so the source register no longer calls a discrete that is gone.
    Unmap();
}

void TModbusMasterInputDiscrete::MapTo(TModbusMasterInputRegister* source, int32_t bit) {
    // A discrete follows at most one source: any earlier mapping goes first, and a null source
    // leaves it unmapped.
    Unmap();
    if (!source) return;
    FMapped = true;
    FMappedOffset = bit;
    FMappedSource = source;
    // A mapped discrete is hidden from listing; Unmap leaves this flag as it is.
    SetUnlisted(true);
    // The back pointer lets the source's destructor clear this mapping; the remote change callback
    // brings every new reading of the source here.
    source->FMappedInputs.push_back(this);
    source->OnRemoteChangedList().Add(
        TNotifyEvent::Bind<&TModbusMasterInputDiscrete::MappedRegisterChanged>(this));
}

void TModbusMasterInputDiscrete::Unmap() {
    if (!FMappedSource) return;
    // Remove waits for calls running on other threads, so once Unmap returns no callback can reach
    // this discrete from the source.
    FMappedSource->OnRemoteChangedList().Remove(
        TNotifyEvent::Bind<&TModbusMasterInputDiscrete::MappedRegisterChanged>(this));
    std::erase(FMappedSource->FMappedInputs, this);
    FMappedSource = nullptr;
    FMapped = false;
}

void TModbusMasterInputDiscrete::MappedRegisterChanged(TObject* sender) {
    auto* source = dynamic_cast<TModbusMasterInputRegister*>(sender);
    // Offsets outside 0..15 are ignored, so the discrete keeps its old state.
    if (!source || FMappedOffset < 0 || FMappedOffset > 15) return;
    // Value() here is the input register's own, the filtered average when a filter runs. Offset 3
    // with a source value of 0x0008 gives true.
    SetRemoteValue((source->Value() & (1u << FMappedOffset)) != 0);
}

// ---- Analog registers ------------------------------------------------------

TModbusMasterAnalogRegister::~TModbusMasterAnalogRegister() = default;

TModbusMasterAnalogRegister* TModbusMasterAnalogRegister::NextInList() const {
    TModbusRegisters* table = Owner();
    // Address 0xFFFF has no following address, so it has no partner.
    if (!table || Address() == 0xFFFF) return nullptr;
    // The partner is found by address in the same table, not by the definition's Next link; a
    // register of another type there counts as none.
    return dynamic_cast<TModbusMasterAnalogRegister*>(table->FindByAddress(Address() + 1));
}

uint32_t TModbusMasterAnalogRegister::PairBits() const {
    const TModbusMasterAnalogRegister* next = NextInList();
    // The high word is this register's and the low word the next address's, with 0 when that is
    // missing. Words 0x4148 and 0x0000 give 0x41480000, which reads as float 12.5.
    return (static_cast<uint32_t>(RawWord()) << 16) | (next ? next->RawWord() : 0u);
}

long double TModbusMasterAnalogRegister::ValueAsFloat() const {
    const TModbusRegisterDefinition& def = Definition();
    // Without a definition the word reads as unsigned and unscaled.
    if (!def.IsSet()) return Value();
    // A multiplier of 0 or less counts as 1 here as in a write: otherwise
    // every value would read as 0 and could never be written back.
    auto scaled = [&def](long double x) { return x * def.ScaleMultiplier() / def.ScaleDivider(); };
    switch (def.Kind()) {
    case rftInteger:
        // rftInteger with raw 0xFFF6, multiplier 1 and divider 10 gives -10 * 1 / 10 = -1.0.
        return scaled(ValueAsSmallInt());
    case rftWord:
        return scaled(Value());
    case rftIntegerOffset:
        // The offset kind stores zero at 0x8000, so raw 0x8005 reads as 5 before scaling.
        return scaled(static_cast<long double>(RawWord()) - 0x8000);
    case rftFloat:
        return std::bit_cast<float>(PairBits());
    case rftDoubleInteger:
        // The plain 32-bit kinds and both float kinds ignore multiplier and divider; only the
        // MulDiv kinds and the 16-bit number kinds are scaled.
        return static_cast<int32_t>(PairBits());
    case rftDoubleWord:
        return PairBits();
    case rftDoubleIntegerMulDiv:
        return scaled(static_cast<int32_t>(PairBits()));
    case rftDoubleWordMulDiv:
        return scaled(PairBits());
    case rftHalfPrecisionFloat:
        return HalfToFloat(RawWord());
    default:
        return 0;
    }
}

void TModbusMasterAnalogRegister::SetRemoteValue(uint16_t word) {
    // A pending user write also keeps the raw word from changing, so a stale read cannot overwrite
    // it.
    if (Definition().AttrWriteOnly() || WritePending()) return;
    uint16_t old = RawWord();
    SetRawWord(word);
    TModbusRegister* next = Definition().Next();
    TModbusRegister* previous = Definition().Previous();
    // A single register reports only a real change, or its first value.
    if (!next && !previous) {
        if (word != old || !IsSet()) RemoteChanged();
        SetIsSet(true);
    } else if (previous) {
        // The second word completes the value: both words report it.
        previous->RemoteChanged();
        SetIsSet(true);
        RemoteChanged();
    }
    // The first word of a pair waits for its second word.
}

std::string TModbusMasterAnalogRegister::DisplayFormat() const {
    const TModbusRegisterDefinition& def = Definition();
    // Auto precision needs the P attribute and a multiplier and divider that are not 0; this uses
    // the raw field values, not the ScaleMultiplier and ScaleDivider fallbacks.
    if (def.AttrAutoPrecision() && def.Multiplier() != 0 && def.Divider() != 0) {
        int64_t minimum = def.Minimum();
        long double v = minimum >= 1 ? static_cast<long double>(minimum) : 1.0L;
        // Minimum 0 (taken as 1), multiplier 1 and divider 10 give p = 0.1, so ceil(1 - 1e-9) = 1
        // and the format is "%.1f". With divider 3, p = 0.333 also gives 1 decimal.
        long double p = v / static_cast<long double>(def.Divider()) *
                        static_cast<long double>(def.Multiplier());
        // A negative multiplier or divider makes p negative, which has no logarithm, so the
        // definition's own format is used.
        if (p > 0) {
            // The small epsilon keeps exact powers of ten (0.01) from
            // rounding up to one more decimal.
            long double n = std::ceil(-std::log10(p) - 1e-9L);
            // The number of decimals is clamped to 0..18, so a step of 100 gives "%.0f" instead of
            // a negative precision.
            int decimals = n < 0 ? 0 : (n > 18 ? 18 : static_cast<int>(n));
            return "%." + std::to_string(decimals) + "f";
        }
    }
    return def.Format();
}

std::string TModbusMasterAnalogRegister::AsString() const {
    const TModbusRegisterDefinition& def = Definition();
    const TFormatSettings fs = SystemFormatSettings();
    // Without a definition, an empty format shows the word as signed, and any other format gets
    // the unsigned word as an integer argument.
    if (!def.IsSet()) {
        const std::string& fmt = def.Format();
        if (fmt.empty()) return IntToStr(ValueAsSmallInt());
        auto text = SafeFormat(fmt, TFormatArg::Int(Value()), fs);
        return text ? *text : FormatErrorText(fmt);
    }
    if (def.Kind() == rftList) {
        std::vector<std::string> list;
        def.GetListValues(list);
        // A list without texts cannot name the value: show the number.
        if (list.empty()) return IntToStr(Value());
        // A value past the last text shows the last one, so 7 with three texts shows the third.
        return list[std::min<std::size_t>(Value(), list.size() - 1)];
    }
    std::string fmt = DisplayFormat();
    if (fmt.empty()) {
        // Without a pattern the value shows as its kind holds it: a pair as
        // its 32-bit number, an unsigned word unsigned, a float as the
        // shortest decimal that reads back as the same bits.
        switch (def.Kind()) {
        case rftFloat:
            return PlainNumberText(ShortestDecimal(std::bit_cast<float>(PairBits())), fs);
        case rftHalfPrecisionFloat:
            return PlainNumberText(ShortestDecimal(HalfToFloat(RawWord())), fs);
        case rftInteger:
        case rftWord:
        case rftIntegerOffset:
        case rftDoubleInteger:
        case rftDoubleWord:
        case rftDoubleIntegerMulDiv:
        case rftDoubleWordMulDiv:
            return PlainNumberText(ValueAsFloat(), fs);
        default:
            return IntToStr(ValueAsSmallInt()); // kinds without a number show the word
        }
    }
    // A format that cannot be applied gives FormatErrorText instead of throwing.
    auto text = SafeFormat(fmt, TFormatArg::Float(ValueAsFloat()), fs);
    return text ? *text : FormatErrorText(fmt);
}

void TModbusMasterAnalogRegister::SetAsString(std::string_view text) {
    const TModbusRegisterDefinition& def = Definition();
    if (def.IsSet() && def.Kind() == rftList) {
        std::vector<std::string> list;
        def.GetListValues(list);
        // The first list text that matches gives the value, i.e. its index in the list.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (SameText(list[i], text)) {
                SetValue(static_cast<uint16_t>(i));
                return;
            }
        std::string texts;
        for (const std::string& item : list) texts += (texts.empty() ? "" : ", ") + item;
        // RefuseText does not return, so a list register never goes on to parse a number.
        RefuseText(*this, text,
                   list.empty() ? "a list text (the list has none)" : "one of " + texts);
    }
    // Numbers are parsed with the system format settings, as they are shown.
    auto number = TryParseFloat(text, SystemFormatSettings());
    if (!number) RefuseText(*this, text, "a number");
    if (def.IsSet())
        SetValueAsFloat(*number);
    else
        SetValue(UndefinedWord(*this, *number));
}

// ---- Holding registers -----------------------------------------------------

TModbusMasterHoldingRegister::~TModbusMasterHoldingRegister() {
    StopDelayThread();
}

void TModbusMasterHoldingRegister::SetValue(uint16_t word) {
    // A read-only register stores nothing and raises no event.
    if (ReadOnly()) return;
    // An unchanged word that is already set is skipped, except in a pair, where each word must go
    // on so that the second can write both.
    if (word == RawWord() && IsSet() && !InPair()) return;
    SetRawWord(word);
    SetIsSet(true);
    if (!AutoUpdate()) return;
    IRegisterDevice* device = Device();
    // The queue is only used when the device is polling; otherwise a Queued register writes as if
    // it were not queued.
    const bool queued = MayQueueOrDelay() && Queued() && device && device->IsPolling();
    // With UpdateDelay 200 and no polling device, the change goes to DelayedWrite; a polling
    // device takes it on its send queue, either at once or queued.
    if (!queued && MayQueueOrDelay() && UpdateDelay() > 0 && !InPair()) {
        // A polling device takes each move on its send queue with the value
        // of that move, marked pending so that a read cannot put the old one
        // back, and thins the moves out itself; only a device without a
        // polling thread has the register's own delayed write.
        const bool taken = device && device->IsPolling() &&
                           (device->QueueWrite(this, TWriteTiming::AtOnce) ||
                            device->QueueWrite(this, TWriteTiming::Queued));
        if (!taken) DelayedWrite();
        LocalChanged();
        return;
    }
    // The first word of a pair waits for its second, which writes both.
    if (IsFirstOfPair()) return;
    if (!device ||
        !device->QueueWrite(this, queued ? TWriteTiming::Queued : TWriteTiming::AtOnce)) {
        // The second word of a pair writes both registers in one request, with the first word as
        // the start.
        if (auto* first = dynamic_cast<TModbusMasterHoldingRegister*>(Definition().Previous()))
            WritePair(first);
        else
            WriteSingle();
    }
    // Raised after the write has been handed on, on every path that reaches here.
    LocalChanged();
}

void TModbusMasterHoldingRegister::WriteSingle() {
    if (IRegisterDevice* device = Device()) device->WriteSingleRegister(this);
}

void TModbusMasterHoldingRegister::WritePair(TModbusMasterHoldingRegister* first) {
    if (IRegisterDevice* device = Device()) device->WriteMultipleRegisters(first, this);
}

void TModbusMasterHoldingRegister::SetValueAsFloat(long double x) {
    // Throws at once for NaN, before any word changes.
    if (std::isnan(x)) RefuseText(*this, "NaN", "a number");
    const TModbusRegisterDefinition& def = Definition();
    if (!def.IsSet()) {
        SetValue(UndefinedWord(*this, x));
        return;
    }
    const long double divider = def.ScaleDivider();
    const long double multiplier = def.ScaleMultiplier();
    // The raw number rounded and clamped to the limits; what the kind cannot
    // hold even then is refused, with the range in the units the user typed.
    auto toRaw = [&](bool scaled, int64_t lo, int64_t hi) {
        // rftWord with multiplier 1 and divider 10: 12.34 becomes 123.4, which rounds to raw 123.
        // With a maximum of 1000, an input of 150 gives 1500, clamped to 1000, and is not refused.
        int64_t r = RoundHalfEven(scaled ? x * divider / multiplier : x);
        if (def.HasMinimum()) r = std::max(r, def.Minimum());
        if (def.HasMaximum()) r = std::min(r, def.Maximum());
        // Only a value the kind cannot hold after clamping is refused. An rftWord without limits
        // given -5 becomes raw -50, and the text says 0 to 6553.5, the raw range times 0.1.
        if (r < lo || r > hi) {
            int64_t a = def.HasMinimum() ? std::max(lo, def.Minimum()) : lo;
            int64_t b = def.HasMaximum() ? std::min(hi, def.Maximum()) : hi;
            // Limits that lie wholly outside the kind's range would give an empty range, so the
            // text shows the kind's own range instead.
            if (a > b) a = lo, b = hi;
            const long double unit = scaled ? multiplier / divider : 1;
            RefuseRange(*this, x, static_cast<long double>(a) * unit,
                        static_cast<long double>(b) * unit);
        }
        return r;
    };
    auto setPair = [this](uint32_t bits) {
        // The high word is written first. SetValue on the first of a pair only stores it, and the
        // low word's SetValue then writes both.
        SetValue(static_cast<uint16_t>(bits >> 16));
        if (TModbusMasterAnalogRegister* next = NextInList())
            next->SetValue(static_cast<uint16_t>(bits & 0xFFFF));
    };
    switch (def.Kind()) {
    case rftInteger:
        SetValue(static_cast<uint16_t>(toRaw(true, INT16_MIN, INT16_MAX)));
        break;
    case rftWord:
        SetValue(static_cast<uint16_t>(toRaw(true, 0, UINT16_MAX)));
        break;
    case rftIntegerOffset:
        // The user value is stored with 0x8000 added, so -5 goes out as 0x7FFB, the inverse of
        // ValueAsFloat.
        SetValue(static_cast<uint16_t>(toRaw(true, INT16_MIN, INT16_MAX) + 0x8000));
        break;
    case rftFloat: {
        long double v = x;
        if (def.HasMaximum() && v > static_cast<long double>(def.Maximum()))
            v = static_cast<long double>(def.Maximum());
        else if (def.HasMinimum() && v < static_cast<long double>(def.Minimum()))
            v = static_cast<long double>(def.Minimum());
        // The negated test also refuses infinities, which the clamping leaves in place when there
        // are no limits.
        if (!(std::fabs(v) <= FLT_MAX)) RefuseRange(*this, x, -FLT_MAX, FLT_MAX);
        setPair(std::bit_cast<uint32_t>(static_cast<float>(v)));
        break;
    }
    case rftDoubleInteger:
        setPair(static_cast<uint32_t>(toRaw(false, INT32_MIN, INT32_MAX)));
        break;
    case rftDoubleWord:
        setPair(static_cast<uint32_t>(toRaw(false, 0, UINT32_MAX)));
        break;
    case rftDoubleIntegerMulDiv:
        setPair(static_cast<uint32_t>(toRaw(true, INT32_MIN, INT32_MAX)));
        break;
    case rftDoubleWordMulDiv:
        setPair(static_cast<uint32_t>(toRaw(true, 0, UINT32_MAX)));
        break;
    case rftHalfPrecisionFloat: {
        // Beyond the float range the conversion would be undefined; an
        // infinity still meets the limits below.
        float f =
            std::fabs(x) <= FLT_MAX ? static_cast<float>(x) : (x > 0 ? HUGE_VALF : -HUGE_VALF);
        if (def.HasMaximum() && static_cast<float>(def.Maximum()) < f)
            f = static_cast<float>(def.Maximum());
        else if (def.HasMinimum() && static_cast<float>(def.Minimum()) > f)
            f = static_cast<float>(def.Minimum());
        // Clamping to a limit inside ±65504 still gives a finite half, so only values beyond the
        // half range with no such limit are refused.
        const uint16_t half = FloatToHalf(f);
        // An exponent of all ones: the number became an infinity.
        if ((half & 0x7C00) == 0x7C00) RefuseRange(*this, x, -65504, 65504);
        SetValue(half);
        break;
    }
    // Kinds with no case here (list, bool, used, string and unknown numbers) store nothing.
    default:
        break;
    }
}

// A slider sends many values; the thread writes the latest one at most once
// per UpdateDelay.
void TModbusMasterHoldingRegister::DelayedWrite() {
    // Only marks a write as pending; the thread sends the word as it is when its turn comes, so
    // older values are dropped.
    std::lock_guard lock(FDelayLock);
    // A register that is stopping takes no delayed write and starts no thread.
    if (FDelayStop) return;
    FDelayPending = true;
    if (!FDelayThread.joinable()) FDelayThread = std::thread([this] { DelayLoop(); });
}

void TModbusMasterHoldingRegister::DelayLoop() {
    std::unique_lock lock(FDelayLock);
    while (!FDelayStop) {
        const auto now = Clock::now();
        const auto delay = std::chrono::milliseconds(UpdateDelay());
        auto sleep = std::chrono::milliseconds(100);
        // A change waits until UpdateDelay has passed since the last write,
        // then goes out even if no later change follows.
        if (FDelayPending && now - FLastDelayedWrite > delay) {
            FDelayPending = false;
            FLastDelayedWrite = now;
            // The lock is released while writing, so DelayedWrite from the user's thread does not
            // block on the device.
            lock.unlock();
            WriteSingle();
            lock.lock();
            // After a write the thread sleeps at least the full delay; otherwise it checks every
            // 100 ms.
            sleep = std::max(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(delay));
        }
        FDelayWake.wait_for(lock, sleep, [this] { return FDelayStop; });
    }
}

void TModbusMasterHoldingRegister::StopDelayThread() {
    {
        std::lock_guard lock(FDelayLock);
        FDelayStop = true;
    }
    FDelayWake.notify_all();
    // Joined outside the lock, which the loop needs in order to see the stop.
    if (FDelayThread.joinable()) FDelayThread.join();
}

TModbusMasterMfgHoldingRegister::~TModbusMasterMfgHoldingRegister() {
    // Stopped here while this class's WriteSingle can still be called by the thread.
    StopDelayThread();
}

void TModbusMasterMfgHoldingRegister::WriteSingle() {
    if (IRegisterDevice* device = Device()) device->WriteSingleMfgRegister(this);
}

void TModbusMasterMfgHoldingRegister::WritePair(TModbusMasterHoldingRegister* first) {
    IRegisterDevice* device = Device();
    // A pair is written only when the first word is also an mfg register; otherwise nothing is
    // sent.
    auto* mfgFirst = dynamic_cast<TModbusMasterMfgHoldingRegister*>(first);
    if (device && mfgFirst) device->WriteMultipleMfgRegisters(mfgFirst, this);
}

// ---- Input registers -------------------------------------------------------

TModbusMasterInputRegister::~TModbusMasterInputRegister() {
    // Clears each mapped discrete's back pointer, so its later Unmap does not touch this register;
    // the change list it was in goes away with this register.
    for (TModbusMasterInputDiscrete* input : FMappedInputs) {
        input->FMappedSource = nullptr;
        input->FMapped = false;
    }
}

void TModbusMasterInputRegister::SetFilterSize(uint16_t n) {
    // Changing the size discards the history; a size of 0 turns the filter off.
    std::lock_guard lock(FFilterLock);
    FFilterSize = n;
    FFilter.assign(n, 0);
    FFilterTotal = 0;
    FFilterCount = 0;
    FFilterIndex = 0;
}

bool TModbusMasterInputRegister::Filtered() const {
    if (FFilterSize == 0) return false;
    TModbusRegisterKind kind = Definition().Kind();
    // Only the 16-bit number kinds are averaged; every other kind passes raw words through.
    return kind == rftInteger || kind == rftWord;
}

uint16_t TModbusMasterInputRegister::Value() const {
    std::lock_guard lock(FFilterLock);
    // Until the window fills, the average is over the words received so far. It rounds half up:
    // total 10 over 4 words gives (10 + 2) / 4 = 3.
    if (FFilterSize > 0 && FFilterCount > 0) {
        uint32_t total = static_cast<uint32_t>(FFilterTotal);
        return static_cast<uint16_t>((total + FFilterCount / 2u) / FFilterCount);
    }
    return RawWord();
}

int16_t TModbusMasterInputRegister::ValueAsSmallInt() const {
    std::lock_guard lock(FFilterLock);
    if (FFilterSize > 0 && FFilterCount > 0) {
        int32_t count = FFilterCount;
        // Positive totals round half up, and others divide with truncation toward zero: total -10
        // over 4 words gives -2.
        int32_t v = FFilterTotal > 0 ? (FFilterTotal + count / 2) / count : FFilterTotal / count;
        return static_cast<int16_t>(v);
    }
    return static_cast<int16_t>(RawWord());
}

void TModbusMasterInputRegister::SetRemoteValue(uint16_t word) {
    if (Definition().AttrWriteOnly()) return;
    std::optional<bool> totalChanged; // set when the word went through the filter
    {
        std::lock_guard lock(FFilterLock);
        if (Filtered()) {
            // The ring replaces its oldest slot. The running total drops the old word and adds the
            // new one, unsigned for rftWord and sign-extended for rftInteger.
            uint16_t old = FFilter[FFilterIndex];
            int32_t before = FFilterTotal;
            // The sum is done in uint32 so that wrapping is defined, then stored back as int32.
            uint32_t total = static_cast<uint32_t>(FFilterTotal);
            if (Definition().Kind() == rftWord)
                total = total - old + word;
            else
                total = total -
                        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(old))) +
                        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word)));
            FFilterTotal = static_cast<int32_t>(total);
            FFilter[FFilterIndex] = word;
            if (FFilterCount < FFilterSize) ++FFilterCount;
            if (++FFilterIndex >= FFilterSize) FFilterIndex = 0;
            totalChanged = FFilterTotal != before;
        }
    }
    // An empty optional means the filter did not run, so the plain analog path handles the word.
    if (!totalChanged) {
        TModbusMasterAnalogRegister::SetRemoteValue(word);
        return;
    }
    // With a window of 2 holding 3 and 7, a new 3 replacing the old 3 leaves the total unchanged
    // and raises no event.
    if (!*totalChanged && IsSet()) return;
    // Notifications go out after the filter lock is released; Value() takes the same lock, and
    // handlers may call it.
    SetRawWord(word);
    SetIsSet(true);
    // A first word stays silent; the word after it notifies the first register.
    if (Definition().Next()) return;
    if (TModbusRegister* previous = Definition().Previous())
        previous->RemoteChanged();
    else
        RemoteChanged();
}

// ---- String registers ------------------------------------------------------

std::string TModbusMasterStringRegister::Value() const {
    std::lock_guard lock(FTextLock);
    // A copy is returned under the lock, so a reader never sees half of a text being stored.
    return FText;
}

bool TModbusMasterStringRegister::StoreText(std::string_view text) {
    std::lock_guard lock(FTextLock);
    // Returns whether the text changed; the first store always counts, even for an empty text.
    if (IsSet() && FText == text) return false;
    FText.assign(text);
    SetIsSet(true);
    return true;
}

void TModbusMasterStringRegister::Assign(const TModbusRegister& source) {
    TModbusMasterRegister::Assign(source);
    if (auto* text = dynamic_cast<const TModbusMasterStringRegister*>(&source)) {
        if (text == this) return;
        // The source text is copied out before this register's lock is taken, so no two text locks
        // are ever held at once.
        std::string value = text->Value();
        std::lock_guard lock(FTextLock);
        FText = std::move(value);
    }
}

void TModbusMasterStringRegister::SetRemoteValue(std::string_view text) {
    // A pending user write keeps the user's text against reads.
    if (WritePending()) return;
    if (StoreText(text)) RemoteChanged();
}

void TModbusMasterHoldingStringRegister::SetValue(std::string_view text) {
    // A read-only register, or an unchanged text, sends nothing and raises no event.
    if (ReadOnly()) return;
    if (!StoreText(text)) return;
    if (AutoUpdate()) {
        if (IRegisterDevice* device = Device()) {
            const TWriteTiming timing = Queued() ? TWriteTiming::Queued : TWriteTiming::AtOnce;
            // A device that declines the queue gets a direct string write; with no device, the
            // text is only stored.
            if (!device->QueueWrite(this, timing)) device->WriteSingleHoldingStringRegister(this);
        }
    }
    // Raised whenever the text changed, also when AutoUpdate is off and nothing was sent.
    LocalChanged();
}

} // namespace kalvo
