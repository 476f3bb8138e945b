#pragma once
// Register objects: the raw word (or text) of one device register, its
// conversion to and from what the user sees, and its change events, which
// tell changes that came from the device ("remote") from changes made in the
// program ("local").
//
// Values spanning two registers (32-bit integers, single floats) are built
// from two neighbouring register objects: the first (high) word's definition
// points to the second through Next, the second back through Previous. Only
// the second word completes the value, so it raises the events and makes the
// write of a pair.
#include "common/EventListTypes.h"
#include "model/ModbusRegisterDefinition.h"
#include "model/RegisterTables.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kalvo {

class TModbusRegisters;
class TModbusMasterRegisters;
class IRegisterDevice;
class TModbusMasterInputDiscrete;

// Calling an operation a register class does not have, such as setting the
// value of an input register: an error of the caller.
class EAbstractError : public std::logic_error {
public:
    EAbstractError() : std::logic_error("Abstract Error") {}
};

// A value a register cannot take: a number outside what its kind holds once
// the limits have clamped it, or a text that is no number, no list text or
// no on/off. The text names the register and what it accepts; nothing was
// stored and nothing was written.
class ERegisterValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The raw value record. The 4-byte member is seen as asWord (its low half),
// asSmallInt, asDWord or asLongInt.
struct TModbusRegisterValue {
    int32_t kind = 0;
    uint32_t asDWord = 0;
    int64_t asInt64 = 0;

    uint16_t asWord() const { return static_cast<uint16_t>(asDWord & 0xFFFF); }
    int16_t asSmallInt() const { return static_cast<int16_t>(asWord()); }
    int32_t asLongInt() const { return static_cast<int32_t>(asDWord); }
};

using TRegisterVariant = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t,
                                      int32_t, uint32_t, int64_t, double, std::string>;

// A notify list that one thread may change while another calls it (the
// local changes of a register come from the main thread, the polling thread
// and script threads). A call works on a snapshot; a change waits for calls
// on other threads that still use the list it replaced, so a handler that was
// replaced is not called once the change has returned. A call further up the
// changing thread's own stack finishes. A handler must therefore not wait for
// a thread that changes its list.
class TSharedNotifyList {
public:
    TSharedNotifyList() : FItems(std::make_shared<const std::vector<TNotifyEvent>>()) {}
    std::size_t Count() const;
    int Add(TNotifyEvent cb);
    void Remove(const TNotifyEvent& cb);
    void Clear();
    TNotifyEvent Get(std::size_t index) const;
    void Set(std::size_t index, TNotifyEvent cb);
    void Call(TObject* sender) const;

private:
    using Items = std::vector<TNotifyEvent>;
    template <class F> void Change(F&& change);

    mutable std::mutex FLock;
    mutable std::condition_variable FIdle;
    std::shared_ptr<const Items> FItems;
    uint64_t FVersion = 0;
    // Calls running now: their thread and the version of the list they use.
    mutable std::vector<std::pair<std::thread::id, uint64_t>> FCalls;
};

class TModbusRegister : public TObject {
public:
    TModbusRegister(TModbusRegisters* owner, uint16_t address);
    ~TModbusRegister() override;
    TModbusRegister(const TModbusRegister&) = delete;
    TModbusRegister& operator=(const TModbusRegister&) = delete;

    // Free for users of the register.
    int32_t Tag = 0;
    bool Mark = false;
    void* ObjectTag = nullptr;

    uint16_t Address() const { return FAddress; }
    TModbusRegisterDefinition& Definition() { return FDefinition; }
    const TModbusRegisterDefinition& Definition() const { return FDefinition; }
    const std::string& Name() const { return FDefinition.Name(); }
    const std::string& Caption() const { return FDefinition.Caption(); }

    bool LinkTarget() const { return FLinkTarget; }
    void SetLinkTarget(bool value) { FLinkTarget = value; }
    TModbusRegisters* Owner() const { return FOwner; }
    void SetOwner(TModbusRegisters* owner) { FOwner = owner; }
    // The device of the owning collection, if any.
    IRegisterDevice* Device() const;
    bool Unlisted() const { return FUnlisted; }
    void SetUnlisted(bool value);

    // The raw 16-bit word, stored and read without events.
    uint16_t RawWord() const { return static_cast<uint16_t>(FRaw.load(std::memory_order_relaxed)); }
    void SetRawWord(uint16_t word) { FRaw.store(word, std::memory_order_relaxed); }
    TModbusRegisterValue ValueRecord() const;
    void SetValueRecord(const TModbusRegisterValue& value);

    // The raw word as a signed or unsigned 16-bit number, by the definition.
    TRegisterVariant AsVariant() const;
    // Stores a 16/32-bit integer (truncated), a Boolean (0/1) or a byte
    // (extended) without events; other types are ignored.
    void SetAsVariant(const TRegisterVariant& value);

    virtual std::string AsString() const { return "0"; }
    virtual void SetAsString(std::string_view) {}
    // Copies the raw value record, and the pair's second word as well.
    virtual void Assign(const TModbusRegister& source);
    virtual void RemoteChanged();
    virtual void LocalChanged();
    virtual void Changed();

    // Slot 0 of each list; setting it on the first word of a pair sets it on
    // the register that ends the Next chain, which completes the value.
    const TNotifyEvent& OnChanged() const { return FChangeList.Get(0); }
    void SetOnChanged(TNotifyEvent event);
    TNotifyEvent OnLocalChanged() const { return FLocalChangeList.Get(0); }
    void SetOnLocalChanged(TNotifyEvent event);
    const TNotifyEvent& OnRemoteChanged() const { return FRemoteChangeList.Get(0); }
    void SetOnRemoteChanged(TNotifyEvent event);
    TNotifyEventList& OnChangedList() { return FChangeList; }
    TSharedNotifyList& OnLocalChangedList() { return FLocalChangeList; }
    TNotifyEventList& OnRemoteChangedList() { return FRemoteChangeList; }

    // Definitions whose limit or scale fields name this register; they are
    // told when it goes away.
    void AddLinkSource(TModbusRegisterDefinition* source);
    void RemoveLinkSource(TModbusRegisterDefinition* source);

protected:
    // The register that ends this register's Next chain (itself if none).
    TModbusRegister* ChainEnd();

    std::atomic<uint32_t> FRaw{0};
    int32_t FKind = 0;
    int64_t FInt64 = 0;

private:
    uint16_t FAddress;
    TModbusRegisterDefinition FDefinition{this};
    bool FLinkTarget = false;
    TModbusRegisters* FOwner;
    TSharedNotifyList FLocalChangeList;
    TNotifyEventList FRemoteChangeList, FChangeList;
    bool FUnlisted = false;
    std::vector<TModbusRegisterDefinition*> FLinkSources;
};

class TModbusMasterRegister : public TModbusRegister {
public:
    TModbusMasterRegister(TModbusRegisters* owner, uint16_t address);

    TModbusMasterRegisters* MasterOwner() const;

    bool AutoUpdate() const { return FAutoUpdate; }
    // Also sets it on the Next register, down the chain.
    void SetAutoUpdate(bool value);
    bool IsSet() const { return FIsSet; }
    void SetIsSet(bool value) { FIsSet = value; }
    bool UpdatedLocaly() const { return FUpdatedLocaly; }
    void SetUpdatedLocaly(bool value) { FUpdatedLocaly = value; }
    bool UpdatedRemotely() const { return FUpdatedRemotely; }
    void SetUpdatedRemotely(bool value) { FUpdatedRemotely = value; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    bool Queued() const { return FQueued; }
    // Also sets it on the Next register, down the chain.
    void SetQueued(bool value);

    const std::string& DefinitionString() const { return Definition().Definition(); }
    // Accepts a definition line: at least four fields and a kind 0..12, with
    // built-in registers replaced; anything else leaves the register as it
    // was and answers false.
    bool SetDefinitionString(std::string_view line);

    void RemoteChanged() override;
    void LocalChanged() override;
    // Also tells the device, which hands changes on to the main thread.
    void Changed() override;

    // The device read a word (or bit, as 0/1) for this register's address.
    virtual void StoreRemoteWord(uint16_t word) = 0;
    // The table the register belongs to, numbered as GetRegistersByType
    // numbers them (0 discrete inputs .. 7 manufacturer holding registers).
    virtual TRegisterTable TableKind() const = 0;

    // A write of this register's value is on its way to the device: reads
    // leave the value alone until the write has been answered.
    bool WritePending() const { return FWritePending.load(); }
    void SetWritePending(bool value) { FWritePending = value; }

protected:
    bool IsFirstOfPair() const { return Definition().Next() && !Definition().Previous(); }
    bool InPair() const { return Definition().Next() || Definition().Previous(); }

private:
    std::atomic<bool> FAutoUpdate{false}, FIsSet{false}, FUpdatedLocaly{false},
        FUpdatedRemotely{false}, FEnabled{true}, FReadOnly{false}, FQueued{false},
        FWritePending{false};
};

// Whether the register's value has come from the device, or from an edit,
// since it was listed. A read of a 32-bit pair sets its second word, an edit
// the first. A register that is not a master's (an offline table) holds a
// value by definition.
bool HoldsValue(const TModbusRegister& reg);

// ---- on/off registers ------------------------------------------------------

class TModbusMasterBooleanRegister : public TModbusMasterRegister {
public:
    using TModbusMasterRegister::TModbusMasterRegister;

    bool Value() const { return RawWord() != 0; }
    virtual void SetValue(bool) { throw EAbstractError(); }
    // The device read this state.
    void SetRemoteValue(bool state);
    void StoreRemoteWord(uint16_t word) override { SetRemoteValue(word != 0); }

    std::string AsString() const override { return Value() ? "True" : "False"; }
    // "True"/"False" in any case, or a number (0 is off).
    void SetAsString(std::string_view text) override;
};

class TModbusMasterCoil : public TModbusMasterBooleanRegister {
public:
    using TModbusMasterBooleanRegister::TModbusMasterBooleanRegister;
    ~TModbusMasterCoil() override;

    void SetValue(bool value) override;
    // Switches the coil on, and ms milliseconds later off again, on a
    // background thread. A call during a running pulse gives one more pulse
    // after it. A queued coil of a polling device is pulsed by its thread.
    void HiPulse(uint32_t ms);
    TRegisterTable TableKind() const override { return rtCoils; }

protected:
    virtual bool MayQueue() const { return true; }
    virtual void WriteNow();
    void StopPulseThread();

private:
    void PulseLoop();

    std::mutex FPulseLock;
    std::condition_variable FPulseWake;
    std::thread FPulseThread;
    bool FPulseStop = false;
    bool FPulseRequest = false;
    uint32_t FPulseMs = 0;
};

class TModbusMasterMfgCoil : public TModbusMasterCoil {
public:
    using TModbusMasterCoil::TModbusMasterCoil;
    ~TModbusMasterMfgCoil() override;

    TRegisterTable TableKind() const override { return rtMfgCoils; }

protected:
    bool MayQueue() const override { return false; }
    void WriteNow() override;
};

class TModbusMasterInputRegister;

class TModbusMasterInputDiscrete : public TModbusMasterBooleanRegister {
public:
    using TModbusMasterBooleanRegister::TModbusMasterBooleanRegister;
    ~TModbusMasterInputDiscrete() override;

    bool Mapped() const { return FMapped; }
    int32_t MappedOffset() const { return FMappedOffset; }
    // Follows bit `bit` (0..15) of an input register: marks this input
    // Unlisted and updates it on every remote change of the register.
    void MapTo(TModbusMasterInputRegister* source, int32_t bit);
    void Unmap();
    TRegisterTable TableKind() const override { return rtInputDiscretes; }

private:
    friend class TModbusMasterInputRegister;
    void MappedRegisterChanged(TObject* sender);

    bool FMapped = false;
    int32_t FMappedOffset = 0;
    TModbusMasterInputRegister* FMappedSource = nullptr;
};

// ---- 16-bit registers ------------------------------------------------------

class TModbusMasterAnalogRegister : public TModbusMasterRegister {
public:
    using TModbusMasterRegister::TModbusMasterRegister;
    ~TModbusMasterAnalogRegister() override;

    virtual int16_t ValueAsSmallInt() const { return static_cast<int16_t>(RawWord()); }
    virtual uint16_t Value() const { return RawWord(); }
    virtual void SetValue(uint16_t) { throw EAbstractError(); }
    virtual void SetValueAsSmallInt(int16_t) { throw EAbstractError(); }
    virtual void SetValueAsFloat(long double) { throw EAbstractError(); }
    // The scaled number the register (or its pair) stands for.
    long double ValueAsFloat() const;

    virtual void SetRemoteValue(uint16_t word);
    void StoreRemoteWord(uint16_t word) override { SetRemoteValue(word); }

    std::string AsString() const override;
    void SetAsString(std::string_view text) override;
    // The pattern the value is shown with (the definition's format, or the
    // one derived from the scale with the P flag); empty for plain "%d".
    std::string DisplayFormat() const;

protected:
    // The register at the next list position when its address is this one
    // plus 1: the low word of a 32-bit value.
    TModbusMasterAnalogRegister* NextInList() const;
    uint32_t PairBits() const;
};

class TModbusMasterHoldingRegister : public TModbusMasterAnalogRegister {
public:
    using TModbusMasterAnalogRegister::TModbusMasterAnalogRegister;
    ~TModbusMasterHoldingRegister() override;

    uint16_t UpdateDelay() const { return FUpdateDelay; }
    void SetUpdateDelay(uint16_t ms) { FUpdateDelay = ms; }

    void SetValue(uint16_t word) override;
    void SetValueAsSmallInt(int16_t value) override { SetValue(static_cast<uint16_t>(value)); }
    void SetValueAsFloat(long double value) override;
    TRegisterTable TableKind() const override { return rtHoldingRegisters; }

protected:
    virtual bool MayQueueOrDelay() const { return true; }
    virtual void WriteSingle();
    // This register is the second word; first is the pair's first word.
    virtual void WritePair(TModbusMasterHoldingRegister* first);
    void StopDelayThread();

private:
    void DelayedWrite();
    void DelayLoop();

    std::atomic<uint16_t> FUpdateDelay{0};
    std::mutex FDelayLock;
    std::condition_variable FDelayWake;
    std::thread FDelayThread;
    bool FDelayStop = false;
    bool FDelayPending = false;
    std::chrono::steady_clock::time_point FLastDelayedWrite{};
};

class TModbusMasterMfgHoldingRegister : public TModbusMasterHoldingRegister {
public:
    using TModbusMasterHoldingRegister::TModbusMasterHoldingRegister;
    ~TModbusMasterMfgHoldingRegister() override;
    TRegisterTable TableKind() const override { return rtMfgHoldingRegisters; }

protected:
    bool MayQueueOrDelay() const override { return false; }
    void WriteSingle() override;
    void WritePair(TModbusMasterHoldingRegister* first) override;
};

class TModbusMasterInputRegister : public TModbusMasterAnalogRegister {
public:
    using TModbusMasterAnalogRegister::TModbusMasterAnalogRegister;
    ~TModbusMasterInputRegister() override;

    uint16_t FilterSize() const { return FFilterSize; }
    // A moving average over the last n samples (0 switches it off); restarts
    // the filter.
    void SetFilterSize(uint16_t n);

    int16_t ValueAsSmallInt() const override;
    uint16_t Value() const override;
    void SetRemoteValue(uint16_t word) override;
    TRegisterTable TableKind() const override { return rtInputRegisters; }

private:
    friend class TModbusMasterInputDiscrete;
    bool Filtered() const;

    mutable std::mutex FFilterLock;
    uint16_t FFilterSize = 0;
    std::vector<uint16_t> FFilter;
    int32_t FFilterTotal = 0;
    uint16_t FFilterCount = 0;
    uint16_t FFilterIndex = 0;
    std::vector<TModbusMasterInputDiscrete*> FMappedInputs;
};

// ---- text registers --------------------------------------------------------

class TModbusMasterStringRegister : public TModbusMasterRegister {
public:
    using TModbusMasterRegister::TModbusMasterRegister;

    std::string Value() const;
    virtual void SetValue(std::string_view) { throw EAbstractError(); }
    void SetRemoteValue(std::string_view text);
    // Text registers are read as text, not word by word.
    void StoreRemoteWord(uint16_t) override {}

    std::string AsString() const override { return Value(); }
    void SetAsString(std::string_view text) override { SetValue(text); }
    // Copies the text as well, without events.
    void Assign(const TModbusRegister& source) override;

protected:
    // Stores the text; false when it equals the stored one while IsSet.
    bool StoreText(std::string_view text);

private:
    mutable std::mutex FTextLock;
    std::string FText;
};

class TModbusMasterHoldingStringRegister : public TModbusMasterStringRegister {
public:
    using TModbusMasterStringRegister::TModbusMasterStringRegister;
    void SetValue(std::string_view text) override;
    TRegisterTable TableKind() const override { return rtHoldingStrings; }
};

class TModbusMasterInputStringRegister : public TModbusMasterStringRegister {
public:
    using TModbusMasterStringRegister::TModbusMasterStringRegister;
    TRegisterTable TableKind() const override { return rtInputStrings; }
};

} // namespace kalvo
