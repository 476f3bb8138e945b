/*
 * Keeps a device's register tables as vectors of owning pointers held in a sort order, and builds,
 * searches, trims and serialises them. TModbusRegisters orders by OrderKey: the address, except
 * that unlisted registers, unless FByAddress is set, get negative keys and sit in front in falling
 * address order; FKeyOrderValid marks when that order must be restored. TModbusMasterRegisters
 * loads many registers at once through a TBatch that marks taken addresses and merges them in one
 * sorted step. It adds a helper register after each 32-bit analog value and cuts the table into
 * read and write blocks bounded by the protocol maximum and the transfer limit.
 */
#include "model/ModbusRegisterCollections.h"

#include "common/IniFilesExt.h"
#include "model/NumberText.h"
#include "model/RegisterDevice.h"
#include "model/SettingsFile.h"

#include <algorithm>
#include <iterator>
#include <variant>

namespace kalvo {

namespace {

bool ByAddress(const std::unique_ptr<TModbusRegister>& a,
               const std::unique_ptr<TModbusRegister>& b) {
    return a->Address() < b->Address();
}

// An empty prefix matches no key.
bool HasPrefix(std::string_view key, std::string_view prefix) {
    return !prefix.empty() && key.substr(0, prefix.size()) == prefix;
}

std::string Hex4(uint16_t a) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Four lowercase digits, high nibble first: 0x1A gives "001a".
    for (int shift = 12; shift >= 0; shift -= 4) text += hex[(a >> shift) & 0xF];
    return text;
}

} // namespace

std::variant<uint16_t, std::string> AddressOfKey(std::string_view key, std::string_view prefix) {
    std::string rest;
    // Every occurrence of the prefix is removed, not only the leading one, and the rest is read as
    // hexadecimal: "hr_0010" with "hr_" gives 0x0010.
    for (std::size_t i = 0; i < key.size();) {
        if (key.substr(i, prefix.size()) == prefix) {
            i += prefix.size();
        } else {
            rest += key[i++];
        }
    }
    auto number = TryParseInteger("$" + rest, 64);
    // A rest that is empty or not hexadecimal, such as from "hr_zz", becomes a warning text
    // instead of an address.
    if (!number) return std::string(key) + ": no hexadecimal address";
    // The address would otherwise wrap onto another register's.
    if (*number < 0 || *number > 0xFFFF) return std::string(key) + ": address past 65535";
    return static_cast<uint16_t>(*number);
}

std::string DescriptionLineProblem(std::string_view key, std::string_view line,
                                   std::string_view prefix) {
    // An empty result means either no problem or a key of another table; the definition line is
    // checked only once the address parses.
    if (!HasPrefix(key, prefix)) return {};
    auto address = AddressOfKey(key, prefix);
    if (auto* problem = std::get_if<std::string>(&address)) return *problem;
    std::string why = TModbusRegisterDefinition::DefinitionLineProblem(line);
    return why.empty() ? why : std::string(key) + ": " + why;
}

// ---- TModbusRegisters ------------------------------------------------------

TModbusRegisters::~TModbusRegisters() {
    Clear();
}

void TModbusRegisters::SetRegisterTransLim(int64_t limit) {
    // Clamped to 1..65535 so a block size is never 0 and fits uint16_t: 0 gives 1, 100000 gives
    // 65535.
    FRegisterTransLim = static_cast<uint16_t>(std::clamp<int64_t>(limit, 1, 65535));
}

int64_t TModbusRegisters::OrderKey(const TModbusRegister& reg) const {
    // Unlisted registers get -1 - address, below every listed key: addresses 2 and 5 give -3 and
    // -6, so the unlisted part runs 5, 2, and the listed registers follow from the lowest address.
    if (FByAddress || !reg.Unlisted()) return reg.Address();
    return -1 - static_cast<int64_t>(reg.Address());
}

int TModbusRegisters::IndexOf(const TModbusRegister* reg) const {
    if (!reg) return -1;
    if (FKeyOrderValid) {
        const int64_t key = OrderKey(*reg);
        // Binary search to the first entry with the same key, then a walk over the equal keys
        // comparing pointers.
        auto pos = std::lower_bound(FItems.begin(), FItems.end(), key,
                                    [this](const std::unique_ptr<TModbusRegister>& r, int64_t k) {
                                        return OrderKey(*r) < k;
                                    });
        for (; pos != FItems.end() && OrderKey(**pos) == key; ++pos)
            if (pos->get() == reg) return static_cast<int>(pos - FItems.begin());
        // Not at its place: not ours (or its key changed unannounced).
    }
    // Linear fallback, used while the order is invalid and when the binary search did not find the
    // pointer.
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == reg) return static_cast<int>(i);
    return -1;
}

int TModbusRegisters::Add(std::unique_ptr<TModbusRegister> reg) {
    if (!reg) return -1;
    reg->SetOwner(this);
    auto byKey = [this](const std::unique_ptr<TModbusRegister>& a,
                        const std::unique_ptr<TModbusRegister>& b) {
        return OrderKey(*a) < OrderKey(*b);
    };
    if (!FKeyOrderValid) {
        // Once after an Unlisted flag changed; then inserts in place again.
        std::stable_sort(FItems.begin(), FItems.end(), byKey);
        FKeyOrderValid = true;
    }
    // Tables are mostly built in address order: appending is the common case.
    auto pos = FItems.empty() || !byKey(reg, FItems.back())
                   ? FItems.end()
                   : std::upper_bound(FItems.begin(), FItems.end(), reg, byKey);
    // Inserting after equal keys, by upper_bound or at the end, keeps earlier registers with the
    // same key in front.
    pos = FItems.insert(pos, std::move(reg));
    // Records the address of the last entry in key order as the highest.
    SetHighestAddress(FItems.back()->Address());
    // The returned index holds only until the next insert or removal.
    return static_cast<int>(pos - FItems.begin());
}

std::unique_ptr<TModbusRegister> TModbusRegisters::Extract(TModbusRegister* reg) {
    int i = IndexOf(reg);
    if (i < 0) return nullptr;
    std::unique_ptr<TModbusRegister> out = std::move(FItems[static_cast<std::size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    // The caller now owns the register, so its owner link is cleared, unlike in Remove.
    out->SetOwner(nullptr);
    return out;
}

void TModbusRegisters::Remove(TModbusRegister* reg) {
    int i = IndexOf(reg);
    if (i < 0) return;
    // Out of the list first, then freed; it keeps its owner while it goes,
    // as a coil ending its pulse still writes through the device.
    std::unique_ptr<TModbusRegister> doomed = std::move(FItems[static_cast<std::size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    doomed.reset();
}

void TModbusRegisters::Clear() {
    // Registers are freed one by one while the list still holds the others,
    // so that a register going away can find and unlink its partners.
    while (!FItems.empty()) {
        std::unique_ptr<TModbusRegister> reg = std::move(FItems.back());
        FItems.pop_back();
        reg.reset();
    }
}

TModbusRegister* TModbusRegisters::First() const {
    for (const auto& reg : FItems)
        if (!reg->Unlisted()) return reg.get();
    return nullptr;
}

TModbusRegister* TModbusRegisters::Last() const {
    return FItems.empty() ? nullptr : FItems.back().get();
}

TModbusRegister* TModbusRegisters::FindNextUsed(const TModbusRegister* reg) const {
    if (!reg) return First();
    int i = IndexOf(reg);
    // Steps to the next entry in list order, listed or not; null when reg is last or not in this
    // table.
    if (i < 0 || static_cast<std::size_t>(i) + 1 >= FItems.size()) return nullptr;
    return FItems[static_cast<std::size_t>(i) + 1].get();
}

TModbusRegister* TModbusRegisters::FindLastUsedOfBlock(const TModbusRegister* reg) const {
    const TModbusRegister* current = reg ? reg : First();
    if (!current) return nullptr;
    int i = IndexOf(current);
    if (i < 0) return nullptr;
    std::size_t k = static_cast<std::size_t>(i);
    // Runs while addresses are consecutive: from 10, with 10, 11, 12 and 20 present, it returns
    // 12. The unsigned comparison keeps 0xFFFF + 1 from matching address 0.
    while (k + 1 < FItems.size() &&
           static_cast<uint32_t>(FItems[k + 1]->Address()) == FItems[k]->Address() + 1u)
        ++k;
    return FItems[k].get();
}

std::size_t TModbusRegisters::ListedCount() const {
    // Relies on unlisted registers sorting in front: counts them and subtracts.
    std::size_t unlisted = 0;
    while (unlisted < FItems.size() && FItems[unlisted]->Unlisted()) ++unlisted;
    return FItems.size() - unlisted;
}

void TModbusRegisters::GetAddresses(std::vector<uint16_t>& addresses) const {
    addresses.clear();
    for (const auto& reg : FItems) addresses.push_back(reg->Address());
}

void TModbusRegisters::GetItemCaptions(
    std::vector<std::pair<std::string, TModbusRegister*>>& list) const {
    list.clear();
    for (const auto& reg : FItems) list.emplace_back(reg->Caption(), reg.get());
}

void TModbusRegisters::GetItemNames(
    std::vector<std::pair<std::string, TModbusRegister*>>& list) const {
    list.clear();
    for (const auto& reg : FItems) list.emplace_back(reg->Name(), reg.get());
}

TModbusRegister* TModbusRegisters::FindByName(std::string_view name) const {
    for (const auto& reg : FItems)
        if (SameText(reg->Name(), name)) return reg.get();
    return nullptr;
}

TModbusRegister* TModbusRegisters::FindByAddress(uint16_t address) const {
    // Binary search by address, so it assumes FItems is in address order, as OrderKey gives when
    // no register is unlisted or FByAddress is set.
    auto pos = std::lower_bound(
        FItems.begin(), FItems.end(), address,
        [](const std::unique_ptr<TModbusRegister>& r, uint16_t a) { return r->Address() < a; });
    if (pos != FItems.end() && (*pos)->Address() == address) return pos->get();
    return nullptr;
}

void TModbusRegisters::CollectByGroup(std::vector<TModbusRegister*>& list,
                                      std::string_view group) const {
    std::string wanted(group);
    // Spaces become underscores before the case-insensitive compare; matches are appended, and the
    // list is not cleared first.
    std::replace(wanted.begin(), wanted.end(), ' ', '_');
    for (const auto& reg : FItems)
        if (SameText(reg->Definition().Group(), wanted)) list.push_back(reg.get());
}

void TModbusRegisters::RemoveByGroup(std::string_view group) {
    // Collected first, because Remove erases from FItems, which would break a loop running over
    // it.
    std::vector<TModbusRegister*> doomed;
    CollectByGroup(doomed, group);
    for (TModbusRegister* reg : doomed) Remove(reg);
}

void TModbusRegisters::ReadValues(
    const std::function<std::optional<std::string>(const std::string&)>& lookup,
    char separator) const {
    // Copy first: a write started by the value may not change the list, but
    // a handler of the change events could.
    std::vector<TModbusRegister*> regs;
    for (const auto& reg : FItems) regs.push_back(reg.get());
    for (TModbusRegister* reg : regs) {
        // An empty key must not reach an unnamed register (a pair's low word).
        if (reg->Name().empty()) continue;
        std::optional<std::string> text = lookup(reg->Name());
        if (!text) continue;
        try {
            // Separators are numbers' only: texts and list texts stay as written.
            reg->SetAsString(LocalValueText(*reg, std::move(*text), separator));
        } catch (const EAbstractError&) {
            // A read-only register (a reading in the file) is left alone,
            // and the rest of the file still loads.
        } catch (const ERegisterValueError&) {
            // So is a value the register cannot take (it stays unchanged).
        }
    }
}

std::vector<std::pair<std::string, std::string>> TModbusRegisters::ValueLines() const {
    std::vector<std::pair<std::string, std::string>> lines;
    // Extension registers are left out of the value lines.
    for (const auto& reg : FItems)
        if (!reg->Definition().IsExtension()) lines.emplace_back(reg->Name(), reg->AsString());
    return lines;
}

std::vector<std::pair<std::string, std::string>>
TModbusRegisters::FormatterLines(std::string_view prefix) const {
    std::vector<std::pair<std::string, std::string>> lines;
    // Keys are the prefix plus four hexadecimal digits, e.g. "hr_" and 0x10 give "hr_0010", the
    // form AddressOfKey reads back.
    for (const auto& reg : FItems)
        lines.emplace_back(std::string(prefix) + Hex4(reg->Address()),
                           reg->Definition().Definition());
    return lines;
}

// ---- TModbusMasterRegisters ------------------------------------------------

int32_t TModbusMasterRegisters::FilterConfig() const {
    // -1 stands for no owner device to ask.
    return Owner() ? Owner()->RegisterFilterConfig() : -1;
}

// Registers created by one load, taken into the list together: a load of n
// registers costs n log n, whatever the order of its addresses.
struct TModbusMasterRegisters::TBatch {
    explicit TBatch(const TModbusMasterRegisters& table) : taken(0x10000, false) {
        // The bitmap covers all 65536 addresses and starts with those the table already holds, so
        // a load never duplicates one.
        for (const auto& reg : table.FItems) taken[reg->Address()] = true;
    }
    std::vector<bool> taken;
    std::vector<std::unique_ptr<TModbusRegister>> regs;
};

void TModbusMasterRegisters::Merge(TBatch& batch) {
    if (batch.regs.empty()) return;
    // The stable sort keeps batch order among equal addresses; a batch lying wholly above the
    // current last address is just appended, otherwise the two sorted runs are merged in place.
    std::stable_sort(batch.regs.begin(), batch.regs.end(), ByAddress);
    const std::size_t before = FItems.size();
    const bool after = before == 0 || FItems.back()->Address() < batch.regs.front()->Address();
    FItems.insert(FItems.end(), std::make_move_iterator(batch.regs.begin()),
                  std::make_move_iterator(batch.regs.end()));
    batch.regs.clear();
    if (!after)
        std::inplace_merge(FItems.begin(), FItems.begin() + static_cast<std::ptrdiff_t>(before),
                           FItems.end(), ByAddress);
    SetHighestAddress(FItems.back()->Address());
}

int TModbusMasterRegisters::Add(std::unique_ptr<TModbusRegister> reg) {
    // Address order is the key order here: the base insert keeps it.
    return TModbusRegisters::Add(std::move(reg));
}

TModbusMasterRegister* TModbusMasterRegisters::Add(uint16_t address,
                                                   TModbusMasterRegisterClass cls) {
    // Null when there is no class or exists reports the address; the returned pointer is owned by
    // the table and stays valid while the register stays in it.
    if (!cls || exists(address)) return nullptr;
    std::unique_ptr<TModbusMasterRegister> reg = cls(address);
    TModbusMasterRegister* raw = reg.get();
    Add(std::unique_ptr<TModbusRegister>(std::move(reg)));
    return raw;
}

void TModbusMasterRegisters::Add(const std::vector<uint16_t>& addresses,
                                 TModbusMasterRegisterClass cls) {
    if (!cls) return;
    TBatch batch(*this);
    for (uint16_t a : addresses) {
        // Duplicates in addresses and addresses the table already holds are skipped without
        // notice.
        if (batch.taken[a]) continue;
        batch.taken[a] = true;
        std::unique_ptr<TModbusRegister> reg = cls(a);
        reg->SetOwner(this);
        batch.regs.push_back(std::move(reg));
    }
    Merge(batch);
}

std::string TModbusMasterRegisters::AddDefined(TBatch& batch, uint16_t address,
                                               const std::string& line,
                                               TModbusMasterRegisterClass cls, bool withPair) {
    // Returns a reason for the caller's warning, or an empty string once the register, and its
    // helper, are in the batch.
    if (!cls) return "no register class";
    // A line the register would not take makes no register either (it would
    // show as an empty value and be polled).
    if (std::string why = TModbusRegisterDefinition::DefinitionLineProblem(line); !why.empty())
        return why;
    if (batch.taken[address]) return "address " + Hex4(address) + " is already taken";
    std::unique_ptr<TModbusMasterRegister> reg = cls(address);
    // The owner first: a built-in line asks the device for its configuration.
    reg->SetOwner(this);
    reg->SetDefinitionString(line);
    // Only analog registers with a 32-bit definition get a helper, and only when the caller asks
    // for it through withPair.
    const bool pair = withPair && dynamic_cast<TModbusMasterAnalogRegister*>(reg.get()) &&
                      reg->Definition().IsDouble();
    if (pair) {
        // A pair whose second word would land on a taken address (or beyond
        // the last one) adds nothing at all.
        if (address == 0xFFFF) {
            // Cleared before returning, so the register that was not added is freed without an
            // owner.
            reg->SetOwner(nullptr);
            return "a 32-bit value needs the next address, past 65535";
        }
        if (batch.taken[address + 1u]) {
            reg->SetOwner(nullptr);
            return "address " + Hex4(static_cast<uint16_t>(address + 1)) +
                   " for its second word is already taken";
        }
    }
    batch.taken[address] = true;
    TModbusMasterRegister* first = reg.get();
    batch.regs.push_back(std::move(reg));
    if (pair) {
        const auto next = static_cast<uint16_t>(address + 1);
        // The helper at address + 1 gets the helper definition and links back to the first
        // register: a 32-bit hr_00ff holds 0x00ff and 0x0100.
        std::unique_ptr<TModbusMasterRegister> second = cls(next);
        second->SetOwner(this);
        second->SetDefinitionString(kHelperRegisterDefinition);
        second->Definition().SetNext(nullptr);
        second->Definition().SetPrevious(first);
        batch.taken[next] = true;
        batch.regs.push_back(std::move(second));
    }
    return {};
}

void TModbusMasterRegisters::Add(const TModbusMasterRegisterDescriptions& descriptions,
                                 TModbusMasterRegisterClass cls) {
    const int32_t config = FilterConfig();
    TBatch batch(*this);
    // Reasons are discarded here and no pairs are formed; the register filter decides which
    // descriptions load.
    for (const auto& d : descriptions)
        if (TModbusRegisterDefinition::IsRegisterIncluded(d.Formatter, config))
            AddDefined(batch, d.Address, d.Formatter, cls, false);
    Merge(batch);
}

void TModbusMasterRegisters::AddLines(const std::vector<std::pair<std::string, std::string>>& lines,
                                      std::string_view prefix, TModbusMasterRegisterClass cls,
                                      const std::function<bool(const std::string& key)>& keep,
                                      std::vector<std::string>* warnings) {
    const int32_t config = FilterConfig();
    TBatch batch(*this);
    for (const auto& [key, value] : lines) {
        // Checks run in this order: prefix, key and line problems (warned), register filter, keep
        // callback, then the address claim (warned). Lines left out by the filter or by keep give
        // no warning.
        if (!HasPrefix(key, prefix)) continue;
        if (std::string why = DescriptionLineProblem(key, value, prefix); !why.empty()) {
            if (warnings) warnings->push_back(std::move(why));
            continue;
        }
        // The problem check above has shown the key parses, so the variant holds a uint16_t here.
        const uint16_t address = std::get<uint16_t>(AddressOfKey(key, prefix));
        if (!TModbusRegisterDefinition::IsRegisterIncluded(value, config)) continue;
        if (keep && !keep(key)) continue;
        std::string why = AddDefined(batch, address, value, cls, true);
        if (!why.empty() && warnings) warnings->push_back(key + ": " + why);
    }
    Merge(batch);
}

void TModbusMasterRegisters::AndRegisters(const std::vector<uint16_t>& addresses) {
    std::vector<bool> listed(0x10000, false);
    // Keeps only registers whose address is in addresses; the others are freed.
    for (uint16_t a : addresses) listed[a] = true;
    // Out of the list first, then freed one by one in list order, each with
    // its owner still set (as Remove does).
    std::vector<std::unique_ptr<TModbusRegister>> kept, doomed;
    // Entries are moved out in list order, so kept keeps its order; the moved-from slots go when
    // FItems is replaced.
    for (auto& reg : FItems) (listed[reg->Address()] ? kept : doomed).push_back(std::move(reg));
    FItems = std::move(kept);
    for (auto& reg : doomed) reg.reset();
}

std::vector<TRegisterBlock> TModbusMasterRegisters::ReadBlocks(bool skipUnused) const {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // rmAll reads one span from the first listed register to the last one, gaps included; other
    // modes read each run of consecutive addresses.
    if (FReadMode == rmAll) {
        TModbusRegister* first = First();
        TModbusRegister* last = Last();
        if (first && last && last->Address() >= first->Address())
            ranges.emplace_back(first->Address(), last->Address());
    } else {
        for (TModbusRegister* r = FindNextUsed(nullptr); r;) {
            TModbusRegister* end = FindLastUsedOfBlock(r);
            ranges.emplace_back(r->Address(), end->Address());
            r = FindNextUsed(end);
        }
    }
    // The block size is the protocol maximum for bits or words, lowered by the transfer limit.
    const uint32_t most =
        std::min<uint32_t>(IsBitTable() ? kMaxReadBits : kMaxReadRegisters, RegisterTransLim());
    std::vector<TRegisterBlock> blocks;
    for (auto [from, to] : ranges) {
        uint32_t start = from;
        uint32_t remaining = to - from + 1;
        while (remaining > 0) {
            if (skipUnused) {
                // With skipUnused, leading gaps are skipped and a block ends before the first
                // address without a register: span 0..29 with registers at 0-9 and 20-29 gives
                // (0,10) and (20,10).
                while (remaining > 0 && !FindByAddress(static_cast<uint16_t>(start))) {
                    ++start;
                    --remaining;
                }
                if (remaining == 0) break;
            }
            // A longer run is cut: with a block size of 100, span 0..249 gives blocks of 100, 100
            // and 50.
            uint32_t n = std::min(remaining, most);
            if (skipUnused)
                for (uint32_t k = 1; k < n; ++k)
                    if (!FindByAddress(static_cast<uint16_t>(start + k))) {
                        n = k;
                        break;
                    }
            blocks.push_back({static_cast<uint16_t>(start), static_cast<uint16_t>(n)});
            start += n;
            remaining -= n;
        }
    }
    return blocks;
}

std::vector<TRegisterBlock> TModbusMasterRegisters::WriteBlocks() const {
    const uint32_t most =
        std::min<uint32_t>(IsBitTable() ? kMaxWriteBits : kMaxWriteRegisters, RegisterTransLim());
    std::vector<TRegisterBlock> blocks;
    for (TModbusRegister* r = FindNextUsed(nullptr); r;) {
        TModbusRegister* end = FindLastUsedOfBlock(r);
        uint32_t start = r->Address();
        // Write blocks follow runs of consecutive addresses only, so a write never covers an
        // address without a register.
        uint32_t remaining = static_cast<uint32_t>(end->Address()) - start + 1;
        while (remaining > 0) {
            uint32_t n = std::min(remaining, most);
            blocks.push_back({static_cast<uint16_t>(start), static_cast<uint16_t>(n)});
            start += n;
            remaining -= n;
        }
        r = FindNextUsed(end);
    }
    return blocks;
}

void TModbusMasterRegisters::StoreRemoteWords(uint16_t start, const uint16_t* words,
                                              std::size_t count) {
    if (!words) return;
    // start + i is computed in size_t, so the loop stops at 0xFFFF instead of wrapping: start
    // 0xFFFE with 4 words stores two. Words for addresses without a register are dropped.
    for (std::size_t i = 0; i < count && start + i <= 0xFFFF; ++i)
        if (TModbusRegister* reg = FindByAddress(static_cast<uint16_t>(start + i)))
            static_cast<TModbusMasterRegister*>(reg)->StoreRemoteWord(words[i]);
}

} // namespace kalvo

// ---- stores ----------------------------------------------------------------

namespace kalvo {

void TModbusRegisters::ReadValuesFromIniFile(TCustomIniFile& store, const std::string& section,
                                             char separator) const {
    ReadValues(
        [&](const std::string& name) -> std::optional<std::string> {
            // Absent keys give nullopt, so those registers keep their values; a key with an empty
            // value is still applied.
            if (!store.ValueExists(section, name)) return std::nullopt;
            return store.ReadString(section, name, "");
        },
        separator);
}

void TModbusRegisters::WriteValuesToIniFile(TCustomIniFile& store,
                                            const std::string& section) const {
    // Writes over existing keys; keys in the section with no register are left as they are.
    for (const auto& [key, value] : ValueLines()) store.WriteString(section, key, value);
}

void TModbusRegisters::WriteFormatterStringsToIniFile(TCustomIniFile& store,
                                                      const std::string& section,
                                                      const std::string& prefix) const {
    for (const auto& [key, value] : FormatterLines(prefix)) store.WriteString(section, key, value);
}

void TModbusMasterRegisters::Add(TCustomIniFile& store, const std::string& section,
                                 const std::string& prefix, TModbusMasterRegisterClass cls,
                                 TCustomIniFile* filterStore) {
    std::function<bool(const std::string&)> keep;
    if (filterStore)
        keep = [&](const std::string& key) {
            try {
                return filterStore->ReadBool(section, key, true);
            } catch (const std::exception&) {
                return true; // a filter that cannot be read switches nothing off
            }
        };
    // No warnings vector is passed, so the reasons for rejected lines are dropped.
    AddLines(store.ReadSectionPairs(section), prefix, cls, keep);
}

} // namespace kalvo
