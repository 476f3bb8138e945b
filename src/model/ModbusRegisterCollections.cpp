#include "model/ModbusRegisterCollections.h"

#include "common/IniFilesExt.h"
#include "model/NumberText.h"
#include "model/RegisterDevice.h"
#include "model/SettingsFile.h"

#include <algorithm>

namespace kalvo {

namespace {

int64_t SortKey(const TModbusRegister& reg) {
    return reg.Unlisted() ? -1 - static_cast<int64_t>(reg.Address()) : reg.Address();
}

bool ByKey(const std::unique_ptr<TModbusRegister>& a, const std::unique_ptr<TModbusRegister>& b) {
    return SortKey(*a) < SortKey(*b);
}

bool ByAddress(const std::unique_ptr<TModbusRegister>& a,
               const std::unique_ptr<TModbusRegister>& b) {
    return a->Address() < b->Address();
}

std::optional<uint16_t> AddressOfKey(const std::string& key, std::string_view prefix) {
    if (prefix.empty() || key.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // Every occurrence of the prefix goes, not only the leading one.
    std::string rest;
    for (std::size_t i = 0; i < key.size();) {
        if (key.compare(i, prefix.size(), prefix) == 0) {
            i += prefix.size();
        } else {
            rest += key[i++];
        }
    }
    auto number = TryParseInteger("$" + rest, 32);
    if (!number) return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint64_t>(*number) & 0xFFFF);
}

} // namespace

// ---- TModbusRegisters ------------------------------------------------------

TModbusRegisters::~TModbusRegisters() {
    Clear();
}

void TModbusRegisters::SetRegisterTransLim(int64_t limit) {
    FRegisterTransLim = static_cast<uint16_t>(std::clamp<int64_t>(limit, 1, 65535));
}

int TModbusRegisters::IndexOf(const TModbusRegister* reg) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == reg) return static_cast<int>(i);
    return -1;
}

int TModbusRegisters::Add(std::unique_ptr<TModbusRegister> reg) {
    if (!reg) return -1;
    TModbusRegister* raw = reg.get();
    raw->SetOwner(this);
    // The list is normally in order already: insert in place rather than
    // sorting the whole list on every add of a large table.
    if (std::is_sorted(FItems.begin(), FItems.end(), ByKey)) {
        auto pos = std::upper_bound(FItems.begin(), FItems.end(), reg, ByKey);
        FItems.insert(pos, std::move(reg));
    } else {
        FItems.push_back(std::move(reg));
        std::stable_sort(FItems.begin(), FItems.end(), ByKey);
    }
    FHighestAddress = FItems.back()->Address();
    return IndexOf(raw);
}

std::unique_ptr<TModbusRegister> TModbusRegisters::Extract(TModbusRegister* reg) {
    int i = IndexOf(reg);
    if (i < 0) return nullptr;
    std::unique_ptr<TModbusRegister> out = std::move(FItems[static_cast<std::size_t>(i)]);
    FItems.erase(FItems.begin() + i);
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
    if (i < 0 || static_cast<std::size_t>(i) + 1 >= FItems.size()) return nullptr;
    return FItems[static_cast<std::size_t>(i) + 1].get();
}

TModbusRegister* TModbusRegisters::FindLastUsedOfBlock(const TModbusRegister* reg) const {
    const TModbusRegister* current = reg ? reg : First();
    if (!current) return nullptr;
    int i = IndexOf(current);
    if (i < 0) return nullptr;
    std::size_t k = static_cast<std::size_t>(i);
    while (k + 1 < FItems.size() &&
           static_cast<uint32_t>(FItems[k + 1]->Address()) == FItems[k]->Address() + 1u)
        ++k;
    return FItems[k].get();
}

std::size_t TModbusRegisters::ListedCount() const {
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
    auto pos = std::lower_bound(
        FItems.begin(), FItems.end(), address,
        [](const std::unique_ptr<TModbusRegister>& r, uint16_t a) { return r->Address() < a; });
    if (pos != FItems.end() && (*pos)->Address() == address) return pos->get();
    return nullptr;
}

void TModbusRegisters::CollectByGroup(std::vector<TModbusRegister*>& list,
                                      std::string_view group) const {
    std::string wanted(group);
    std::replace(wanted.begin(), wanted.end(), ' ', '_');
    for (const auto& reg : FItems)
        if (SameText(reg->Definition().Group(), wanted)) list.push_back(reg.get());
}

void TModbusRegisters::RemoveByGroup(std::string_view group) {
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
    for (const auto& reg : FItems)
        if (!reg->Definition().IsExtension()) lines.emplace_back(reg->Name(), reg->AsString());
    return lines;
}

std::vector<std::pair<std::string, std::string>>
TModbusRegisters::FormatterLines(std::string_view prefix) const {
    static const char hex[] = "0123456789abcdef";
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& reg : FItems) {
        std::string key(prefix);
        uint16_t a = reg->Address();
        for (int shift = 12; shift >= 0; shift -= 4) key += hex[(a >> shift) & 0xF];
        lines.emplace_back(std::move(key), reg->Definition().Definition());
    }
    return lines;
}

// ---- TModbusMasterRegisters ------------------------------------------------

int32_t TModbusMasterRegisters::FilterConfig() const {
    return Owner() ? Owner()->RegisterFilterConfig() : -1;
}

void TModbusMasterRegisters::SortByAddress() {
    if (!std::is_sorted(FItems.begin(), FItems.end(), ByAddress))
        std::stable_sort(FItems.begin(), FItems.end(), ByAddress);
}

int TModbusMasterRegisters::Add(std::unique_ptr<TModbusRegister> reg) {
    TModbusRegister* raw = reg.get();
    if (TModbusRegisters::Add(std::move(reg)) < 0) return -1;
    SortByAddress();
    return IndexOf(raw);
}

TModbusMasterRegister* TModbusMasterRegisters::Add(uint16_t address,
                                                   TModbusMasterRegisterClass cls) {
    if (!cls || exists(address)) return nullptr;
    std::unique_ptr<TModbusMasterRegister> reg = cls(address);
    TModbusMasterRegister* raw = reg.get();
    Add(std::unique_ptr<TModbusRegister>(std::move(reg)));
    return raw;
}

void TModbusMasterRegisters::Add(const std::vector<uint16_t>& addresses,
                                 TModbusMasterRegisterClass cls) {
    for (uint16_t a : addresses) Add(a, cls);
}

TModbusMasterRegister* TModbusMasterRegisters::AddDefined(uint16_t address, const std::string& line,
                                                          TModbusMasterRegisterClass cls,
                                                          bool withPair) {
    // A taken address, or a pair whose second word would land on a taken
    // address (or beyond the last one), adds nothing at all.
    if (exists(address)) return nullptr;
    TModbusMasterRegister* reg = Add(address, cls);
    if (!reg) return nullptr;
    reg->SetDefinitionString(line);
    if (!withPair || !dynamic_cast<TModbusMasterAnalogRegister*>(reg) ||
        !reg->Definition().IsDouble())
        return reg;
    if (address == 0xFFFF || exists(static_cast<uint16_t>(address + 1))) {
        Remove(reg);
        return nullptr;
    }
    TModbusMasterRegister* second = Add(static_cast<uint16_t>(address + 1), cls);
    second->SetDefinitionString(kHelperRegisterDefinition);
    second->Definition().SetNext(nullptr);
    second->Definition().SetPrevious(reg);
    return reg;
}

void TModbusMasterRegisters::Add(const TModbusMasterRegisterDescriptions& descriptions,
                                 TModbusMasterRegisterClass cls) {
    const int32_t config = FilterConfig();
    for (const auto& d : descriptions)
        if (TModbusRegisterDefinition::IsRegisterIncluded(d.Formatter, config))
            AddDefined(d.Address, d.Formatter, cls, false);
}

void TModbusMasterRegisters::AddLines(const std::vector<std::pair<std::string, std::string>>& lines,
                                      std::string_view prefix, TModbusMasterRegisterClass cls,
                                      const std::function<bool(const std::string& key)>& keep) {
    const int32_t config = FilterConfig();
    for (const auto& [key, value] : lines) {
        std::optional<uint16_t> address = AddressOfKey(key, prefix);
        if (!address) continue;
        if (!TModbusRegisterDefinition::IsRegisterIncluded(value, config)) continue;
        if (keep && !keep(key)) continue;
        AddDefined(*address, value, cls, true);
    }
}

void TModbusMasterRegisters::AndRegisters(const std::vector<uint16_t>& addresses) {
    std::vector<TModbusRegister*> doomed;
    for (const auto& reg : FItems)
        if (std::find(addresses.begin(), addresses.end(), reg->Address()) == addresses.end())
            doomed.push_back(reg.get());
    for (TModbusRegister* reg : doomed) Remove(reg);
}

std::vector<TRegisterBlock> TModbusMasterRegisters::ReadBlocks(bool skipUnused) const {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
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
    const uint32_t most =
        std::min<uint32_t>(IsBitTable() ? kMaxReadBits : kMaxReadRegisters, RegisterTransLim());
    std::vector<TRegisterBlock> blocks;
    for (auto [from, to] : ranges) {
        uint32_t start = from;
        uint32_t remaining = to - from + 1;
        while (remaining > 0) {
            if (skipUnused) {
                while (remaining > 0 && !FindByAddress(static_cast<uint16_t>(start))) {
                    ++start;
                    --remaining;
                }
                if (remaining == 0) break;
            }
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
            if (!store.ValueExists(section, name)) return std::nullopt;
            return store.ReadString(section, name, "");
        },
        separator);
}

void TModbusRegisters::WriteValuesToIniFile(TCustomIniFile& store,
                                            const std::string& section) const {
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
    AddLines(store.ReadSectionPairs(section), prefix, cls, keep);
}

} // namespace kalvo
