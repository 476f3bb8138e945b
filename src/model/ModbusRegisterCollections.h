#pragma once
// Register collections: one per register table of a device. A collection
// owns its registers, keeps them ordered by address, creates them from
// addresses, definition lines or a section of the description store, and cuts
// its table into request blocks for the device's reads and writes.
#include "model/ModbusRegisters.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kalvo {

class IRegisterDevice;
class TCustomIniFile;

struct TModbusMasterRegisterDescription {
    uint16_t Address = 0;
    std::string Formatter; // a definition line
};
using TModbusMasterRegisterDescriptions = std::vector<TModbusMasterRegisterDescription>;

enum TReadMode : int { rmAll = 0, rmUsed = 1 };

// One request: Count registers (or bits) from Start on.
struct TRegisterBlock {
    uint16_t Start = 0;
    uint16_t Count = 0;
    friend bool operator==(const TRegisterBlock&, const TRegisterBlock&) = default;
};

// Most registers/bits one standard request may carry.
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxWriteRegisters = 120;
constexpr uint16_t kMaxWriteBits = 1968;

class TModbusRegisters {
public:
    explicit TModbusRegisters(IRegisterDevice* owner) : FOwner(owner) {}
    virtual ~TModbusRegisters();
    TModbusRegisters(const TModbusRegisters&) = delete;
    TModbusRegisters& operator=(const TModbusRegisters&) = delete;

    IRegisterDevice* Owner() const { return FOwner.load(); }
    // The device goes away while someone still holds its registers: they
    // stay readable, and changes to them reach no device.
    void DetachDevice() { FOwner = nullptr; }
    uint16_t HighestAddress() const { return FHighestAddress; }
    uint16_t RegisterTransLim() const { return FRegisterTransLim; }
    // Clamped to 1..65535: a limit of 0 would never finish a table.
    void SetRegisterTransLim(int64_t limit);

    std::size_t Count() const { return FItems.size(); }
    TModbusRegister* Item(std::size_t index) const { return FItems.at(index).get(); }
    // A binary search while the list is in order; -1 when not held.
    int IndexOf(const TModbusRegister* reg) const;

    // Appends, orders by key (address; Unlisted registers first, by
    // descending address), takes ownership; answers the index.
    virtual int Add(std::unique_ptr<TModbusRegister> reg);
    // A register of this collection changed its Unlisted flag, and so its
    // place in the key order: the next add puts the list in order again.
    void KeyChanged() {
        if (!FByAddress) FKeyOrderValid = false;
    }
    // Takes a register out without freeing it (the caller owns it then).
    std::unique_ptr<TModbusRegister> Extract(TModbusRegister* reg);
    void Remove(TModbusRegister* reg);
    void Clear();

    TModbusRegister* First() const;
    TModbusRegister* Last() const;
    TModbusRegister* FindNextUsed(const TModbusRegister* reg) const;
    TModbusRegister* FindLastUsedOfBlock(const TModbusRegister* reg) const;
    std::size_t ListedCount() const;
    void GetAddresses(std::vector<uint16_t>& addresses) const;
    void GetItemCaptions(std::vector<std::pair<std::string, TModbusRegister*>>& list) const;
    void GetItemNames(std::vector<std::pair<std::string, TModbusRegister*>>& list) const;
    TModbusRegister* FindByName(std::string_view name) const;
    // Binary search: relies on the address order of the master collections.
    TModbusRegister* FindByAddress(uint16_t address) const;
    // Spaces in the group name count as '_'; the list does not own them.
    void CollectByGroup(std::vector<TModbusRegister*>& list, std::string_view group) const;
    void RemoveByGroup(std::string_view group);

    // Values and definitions as key=value lines of a store.
    void ReadValuesFromIniFile(TCustomIniFile& store, const std::string& section,
                               char separator) const;
    void WriteValuesToIniFile(TCustomIniFile& store, const std::string& section) const;
    void WriteFormatterStringsToIniFile(TCustomIniFile& store, const std::string& section,
                                        const std::string& prefix) const;
    // The same on plain lines, for stores of any kind: reading takes the
    // value of a register's name (nullopt when the key is absent).
    void ReadValues(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                    char separator) const;
    std::vector<std::pair<std::string, std::string>> ValueLines() const;
    std::vector<std::pair<std::string, std::string>> FormatterLines(std::string_view prefix) const;

    // Bit tables (coils, discrete inputs) carry more per request.
    virtual bool IsBitTable() const { return false; }

protected:
    // Master collections order by address alone.
    explicit TModbusRegisters(IRegisterDevice* owner, bool byAddress)
        : FOwner(owner), FByAddress(byAddress) {}
    void SetHighestAddress(uint16_t address) { FHighestAddress = address; }

    std::vector<std::unique_ptr<TModbusRegister>> FItems;

private:
    int64_t OrderKey(const TModbusRegister& reg) const;

    std::atomic<IRegisterDevice*> FOwner;
    const bool FByAddress = false;
    // False once an Unlisted flag changed after the last sort (base order only).
    bool FKeyOrderValid = true;
    uint16_t FHighestAddress = 0;
    uint16_t FRegisterTransLim = 255;
};

class TModbusMasterRegisters;
using TModbusMasterRegisterClass = std::unique_ptr<TModbusMasterRegister> (*)(uint16_t address);

template <class R> std::unique_ptr<TModbusMasterRegister> CreateMasterRegister(uint16_t address) {
    return std::make_unique<R>(nullptr, address);
}

// The address of a key of the table (prefix and hex digits), or the reason
// it has none. Every occurrence of the prefix goes, not only the leading one.
std::variant<uint16_t, std::string> AddressOfKey(std::string_view key, std::string_view prefix);

// Why a key=line of a description section makes no register of the table
// whose keys start with prefix (the key and the reason, for a warning); empty
// when the key and the line alone are fine. Keys of other tables ("ir_..."
// for "hr_") and the other keys of a section are none of its business.
std::string DescriptionLineProblem(std::string_view key, std::string_view line,
                                   std::string_view prefix);

class TModbusMasterRegisters : public TModbusRegisters {
public:
    explicit TModbusMasterRegisters(IRegisterDevice* owner) : TModbusRegisters(owner, true) {}

    TReadMode ReadMode() const { return FReadMode; }
    void SetReadMode(TReadMode mode) { FReadMode = mode; }

    TModbusMasterRegister* MasterItem(std::size_t index) const {
        return static_cast<TModbusMasterRegister*>(Item(index));
    }

    bool exists(uint16_t address) const { return FindByAddress(address) != nullptr; }
    // Keeps the list in plain address order.
    int Add(std::unique_ptr<TModbusRegister> reg) override;
    // None when the address is taken.
    TModbusMasterRegister* Add(uint16_t address, TModbusMasterRegisterClass cls);
    void Add(const std::vector<uint16_t>& addresses, TModbusMasterRegisterClass cls);
    void Add(const TModbusMasterRegisterDescriptions& descriptions, TModbusMasterRegisterClass cls);
    // Loads the lines of a store section whose keys start with the prefix
    // ("hr_0010=<definition>"); filterStore, when given, can switch single
    // keys off (a Boolean false under the same section and key).
    void Add(TCustomIniFile& store, const std::string& section, const std::string& prefix,
             TModbusMasterRegisterClass cls, TCustomIniFile* filterStore = nullptr);
    // The same from lines already read; keep(key) plays the filter store.
    // Lines that define no register (see DescriptionLineProblem; an address
    // already taken, a 32-bit value with no room for its second word) add
    // one text each to warnings, when given.
    void AddLines(const std::vector<std::pair<std::string, std::string>>& lines,
                  std::string_view prefix, TModbusMasterRegisterClass cls,
                  const std::function<bool(const std::string& key)>& keep = nullptr,
                  std::vector<std::string>* warnings = nullptr);
    // Removes every register whose address is not listed.
    void AndRegisters(const std::vector<uint16_t>& addresses);

    // The configuration word the register filter uses for this table.
    int32_t FilterConfig() const;

    // Requests that read the table: per range, blocks of at most 125
    // registers (2000 bits) and RegisterTransLim; with skipUnused, blocks
    // start and end at addresses that have a register.
    std::vector<TRegisterBlock> ReadBlocks(bool skipUnused) const;
    // Requests that write the table: runs of consecutive addresses in blocks
    // of at most 120 registers (1968 coils) and RegisterTransLim.
    std::vector<TRegisterBlock> WriteBlocks() const;
    // Hands words read from the device to the registers at their addresses
    // (bits as 0/1); words for addresses without a register are dropped.
    void StoreRemoteWords(uint16_t start, const uint16_t* words, std::size_t count);

private:
    struct TBatch;
    // Creates a register with a definition line into the batch; a 32-bit
    // analog definition gets its helper second word. Nothing is created when
    // an address is taken; the answer says why (empty when it was created).
    std::string AddDefined(TBatch& batch, uint16_t address, const std::string& line,
                           TModbusMasterRegisterClass cls, bool withPair);
    // Takes the batch's registers into the list, in address order.
    void Merge(TBatch& batch);

    TReadMode FReadMode = rmAll;
};

// A table whose registers are all of one class.
template <class R, bool Bits> class TModbusMasterTable : public TModbusMasterRegisters {
public:
    using TModbusMasterRegisters::Add;
    using TModbusMasterRegisters::TModbusMasterRegisters;

    static TModbusMasterRegisterClass RegClass() { return &CreateMasterRegister<R>; }

    R* Items(std::size_t index) const { return static_cast<R*>(Item(index)); }
    R* FindByName(std::string_view name) const {
        return static_cast<R*>(TModbusRegisters::FindByName(name));
    }
    R* FindByAddress(uint16_t address) const {
        return static_cast<R*>(TModbusRegisters::FindByAddress(address));
    }
    R* Add(uint16_t address) {
        return static_cast<R*>(TModbusMasterRegisters::Add(address, RegClass()));
    }
    void Add(const std::vector<uint16_t>& addresses) {
        TModbusMasterRegisters::Add(addresses, RegClass());
    }
    void Add(const TModbusMasterRegisterDescriptions& descriptions) {
        TModbusMasterRegisters::Add(descriptions, RegClass());
    }
    void Add(TCustomIniFile& store, const std::string& section, const std::string& prefix,
             TCustomIniFile* filterStore = nullptr) {
        TModbusMasterRegisters::Add(store, section, prefix, RegClass(), filterStore);
    }
    bool IsBitTable() const override { return Bits; }
};

#define KALVO_MASTER_TABLE(Name, Reg, Bits)                                                        \
    class Name : public TModbusMasterTable<Reg, Bits> {                                            \
    public:                                                                                        \
        using TModbusMasterTable::TModbusMasterTable;                                              \
    };

KALVO_MASTER_TABLE(TModbusMasterCoils, TModbusMasterCoil, true)
KALVO_MASTER_TABLE(TModbusMasterInputDiscretes, TModbusMasterInputDiscrete, true)
KALVO_MASTER_TABLE(TModbusMasterHoldingRegisters, TModbusMasterHoldingRegister, false)
KALVO_MASTER_TABLE(TModbusMasterInputRegisters, TModbusMasterInputRegister, false)
KALVO_MASTER_TABLE(TModbusMasterMfgCoils, TModbusMasterMfgCoil, true)
KALVO_MASTER_TABLE(TModbusMasterMfgHoldingRegisters, TModbusMasterMfgHoldingRegister, false)
KALVO_MASTER_TABLE(TModbusMasterHoldingStringRegisters, TModbusMasterHoldingStringRegister, false)
KALVO_MASTER_TABLE(TModbusMasterInputStringRegisters, TModbusMasterInputStringRegister, false)

#undef KALVO_MASTER_TABLE

} // namespace kalvo
