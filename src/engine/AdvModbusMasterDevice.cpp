/*
 * Gives the extended master device its register set and its extra transactions. ReadFromIniFile
 * fills every table from a description section, maps packed input discretes onto carrier input
 * registers and then resolves links, while WriteToInifile rewrites the register lines and keeps
 * the section's other keys. Discovery asks the device over function 66 for its register addresses
 * page by page, then for each register's definition text. String registers, manufacturer tables,
 * clock, event log, EEPROM store and the access lock are request-reply exchanges that share the
 * FBuf/FLength frame buffer under FLock; outer helpers hold FLock while calling inner ones that
 * take it again on the same thread.
 */
#include "engine/AdvModbusMasterDevice.h"

#include "common/StringListTypes.h"
#include "link/EncapsulationServer.h"
#include "model/ServiceConstants.h"

#include <algorithm>
#include <cstring>

namespace kalvo {

// Creates the three tables this class adds, each built with a pointer back to this device; the
// manufacturer holding registers are not created here.
TAdvModbusMasterDevice::TAdvModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                               std::string AName)
    : TAuthModbusMasterDevice(AProtocol, AAddress, std::move(AName)),
      FInputStringRegisters(std::make_unique<TModbusMasterInputStringRegisters>(this)),
      FHoldingStringRegisters(std::make_unique<TModbusMasterHoldingStringRegisters>(this)),
      FMfgCoils(std::make_unique<TModbusMasterMfgCoils>(this)) {}

TAdvModbusMasterDevice::~TAdvModbusMasterDevice() {
    // Unbinds the encapsulation server only when it serves this device, and
    // waits for a tunnelled request of this device in flight.
    if (FEncapsulationTCPServer) FEncapsulationTCPServer->Release(this);
    // Empties the tables this class adds, then the remaining tables through ClearRegisters.
    FInputStringRegisters->Clear();
    FHoldingStringRegisters->Clear();
    FMfgCoils->Clear();
    ClearRegisters();
}

// Answers the four kinds this class adds from its own tables and passes every other kind to the
// base device.
TModbusMasterRegisters* TAdvModbusMasterDevice::GetRegistersByType(int kind) {
    switch (kind) {
    case rtInputStrings:
        return FInputStringRegisters.get();
    case rtHoldingStrings:
        return FHoldingStringRegisters.get();
    case rtMfgCoils:
        return FMfgCoils.get();
    case rtMfgHoldingRegisters:
        return FMfgHoldingRegisters.get();
    default:
        return TModbusMasterDevice::GetRegistersByType(kind);
    }
}

// ---------------------------------------------------------------- register set

void TAdvModbusMasterDevice::ReadFromIniFile(TCustomIniFile& store, const std::string& section,
                                             TCustomIniFile* filterStore) {
    // The whole reload runs under the device lock, so no transaction can see tables that are only
    // half filled.
    std::lock_guard g(FLock);
    // A missing key gives -1. Any value below 1 falls back to kDefaultRegisterTransLim, so every
    // table's limit is at least 1: register_max_trans=0 gives 255, and 40 gives 40.
    const int64_t maxTrans = ReadDescriptionInteger(store, section, "register_max_trans", -1);
    // The map is parsed now but applied only after the input discrete and input register tables
    // are loaded, because it needs registers from both.
    FInputDiscreteMap = ParseInputDiscreteMap(store.ReadString(section, "idir_map", ""));
    // A type without a limit of its own has the default one, also after a
    // type that had one.
    const int64_t limit = maxTrans >= 1 ? maxTrans : kDefaultRegisterTransLim;
    // Each table is emptied, refilled from the keys with its prefix (filterStore, when given,
    // switches single registers off), and then gets the shared per-request limit.
    auto load = [&](auto& table, const char* prefix) {
        table.Clear();
        table.Add(store, section, prefix, filterStore);
        table.SetRegisterTransLim(limit);
    };
    // Sets or clears the signed-function flags before the tables load, so they match this
    // description even when a caller only needs the key.
    ReadManufacturerKey(store, section);
    load(*FCoils, "co_");
    load(*FMfgCoils, "mfgco_");
    load(*FHoldingRegisters, "hr_");
    load(*FMfgHoldingRegisters, "mfghr_");
    load(*FInputDiscretes, "id_");
    load(*FInputRegisters, "ir_");
    // Must come after the id_ and ir_ loads because it adds carrier registers to the input
    // register table, and before ProcessAllLinks so that links can reach those carriers.
    ApplyInputDiscreteMap();
    load(*FHoldingStringRegisters, "hs_");
    load(*FInputStringRegisters, "is_");
    // Links are resolved only once every table is loaded, so a link can point into any of them.
    ProcessAllLinks();
    // The turnaround delay is read from the section named by the device's register table id (from
    // GetIdentificationExtended), or from this section while that id is empty, with the current
    // delay as the default.
    const std::string& tableId = FIdentificationExtended.ModbusRegisterTableId;
    const int64_t delay = ReadDescriptionInteger(store, tableId.empty() ? section : tableId,
                                                 "turnaround_delay", FTurnaroundDelay);
    // Keeps the delay within 0..600000: a stored -5 becomes 0.
    FTurnaroundDelay = static_cast<int>(std::clamp<int64_t>(delay, 0, 600000));
}

void TAdvModbusMasterDevice::ReadManufacturerKey(const TCustomIniFile& store,
                                                 const std::string& section) {
    // FoldText makes the comparison ignore case, so "HMAC" also switches on the signed form of
    // every flag in kAllManufSettingsHMAC; any other text, or no key at all, clears every flag.
    AllManufSettingsHMAC = FoldText(store.ReadString(section, "manufacturer", "")) == "hmac";
}

// Packs IdCount input discretes into carrier input registers at sixteen per register. With IdCount
// 20, two carriers are added at IrOffset and IrOffset+1, and input IdOffset+17 maps to bit 1 of
// carrier IrOffset+1.
void TAdvModbusMasterDevice::ApplyInputDiscreteMap() {
    // Without a valid idir_map key the input discretes stay as loaded.
    if (!FInputDiscreteMap.valid) return;
    const auto& m = FInputDiscreteMap;
    TModbusMasterRegisterDescriptions carriers;
    for (uint32_t k = 0; k < (m.IdCount + 15u) / 16u; ++k)
        carriers.push_back({static_cast<uint16_t>(m.IrOffset + k), "H;3;;"});
    FInputRegisters->Add(carriers);
    for (uint32_t i = 0; i < m.IdCount; ++i) {
        auto* input = FInputDiscretes->FindByAddress(static_cast<uint16_t>(m.IdOffset + i));
        auto* carrier = FInputRegisters->FindByAddress(static_cast<uint16_t>(m.IrOffset + i / 16));
        // An input or carrier that is absent from its table is skipped, and its bit is left
        // unmapped.
        if (!input || !carrier) continue;
        // A mapped input is marked unlisted and takes its value from its bit in the carrier.
        input->SetUnlisted(true);
        input->MapTo(carrier, static_cast<int32_t>(i % 16));
    }
}

// Only the three word tables have their definitions' links processed; coils, input discretes and
// string tables are left alone.
void TAdvModbusMasterDevice::ProcessAllLinks() {
    for (TModbusRegisters* c : std::initializer_list<TModbusRegisters*>{
             FHoldingRegisters.get(), FMfgHoldingRegisters.get(), FInputRegisters.get()})
        for (size_t i = 0; i < c->Count(); ++i) c->Item(i)->Definition().ProcessLinks();
}

namespace {
// Tells register lines apart from keys about the whole device by a case-folded prefix test.
// "hr_12" matches, while "idir_map", "register_max_trans" and "turnaround_delay" do not, so those
// keys survive a rewrite.
bool IsRegisterKey(const std::string& key) {
    const std::string k = FoldText(key);
    for (const char* prefix : {"co_", "mfgco_", "hr_", "mfghr_", "id_", "ir_", "hs_", "is_"})
        if (k.rfind(prefix, 0) == 0) return true;
    return false;
}
} // namespace

// Holds no device lock and only reads the tables.
void TAdvModbusMasterDevice::WriteToInifile(TCustomIniFile& store,
                                            const std::string& section) const {
    // Discovery rewrites a type's register lines. What the section says about
    // the device as a whole (stages, limits, imports, the input map) is not in
    // the registers, and a type without its stages would never poll again.
    std::vector<std::string> keys;
    // Every non-register key is copied out before the section is erased. Erasing is what removes
    // the lines of registers that are no longer in a table, and copying first keeps the
    // device-wide keys.
    store.ReadSection(section, keys);
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& key : keys)
        if (!IsRegisterKey(key)) kept.emplace_back(key, store.ReadString(section, key, ""));
    store.EraseSection(section);
    for (const auto& [key, value] : kept) store.WriteString(section, key, value);
    // A valid map overwrites the idir_map value kept above. Without one, the kept value (if any)
    // stays as it was.
    if (FInputDiscreteMap.valid)
        store.WriteString(section, "idir_map",
                          InputDiscreteMapText(FInputDiscreteMap.IdOffset,
                                               FInputDiscreteMap.IrOffset,
                                               FInputDiscreteMap.IdCount));
    // Tables are written in the same prefix order ReadFromIniFile loads them.
    FCoils->WriteFormatterStringsToIniFile(store, section, "co_");
    FMfgCoils->WriteFormatterStringsToIniFile(store, section, "mfgco_");
    FHoldingRegisters->WriteFormatterStringsToIniFile(store, section, "hr_");
    FMfgHoldingRegisters->WriteFormatterStringsToIniFile(store, section, "mfghr_");
    FInputDiscretes->WriteFormatterStringsToIniFile(store, section, "id_");
    FInputRegisters->WriteFormatterStringsToIniFile(store, section, "ir_");
    FHoldingStringRegisters->WriteFormatterStringsToIniFile(store, section, "hs_");
    FInputStringRegisters->WriteFormatterStringsToIniFile(store, section, "is_");
}

// Pages through the device's list of supported addresses for one kind. s counts the addresses
// received so far and is sent as the start position: after a page of 10 addresses, the next
// request asks from position 10.
TModException TAdvModbusMasterDevice::GetSupportedRegisters(int kind,
                                                            std::vector<uint16_t>& addresses,
                                                            int ATries) {
    // On a failure after some pages, addresses keeps the pages already received.
    addresses.clear();
    // The broadcast device never replies, so the request is not sent at all.
    if (NoReply()) return meIllegalFunction;
    uint32_t s = 0;
    for (;;) {
        // The lock is taken per page, so other transactions may run between pages.
        std::lock_guard g(FLock);
        std::vector<uint16_t> got;
        auto send = [&] {
            PutWord(0, kSubSupportedRegisters);
            FBuf[2] = static_cast<uint8_t>(kind);
            PutWord(0, static_cast<uint16_t>(s), 3);
            FLength = 5;
            return Transact(66, true);
        };
        TModException r = RetryChecked(ATries, send, [&] {
            got.clear();
            // The reply must echo the sub-function, the kind and the start position before any
            // address is trusted.
            if (FLength <= 5 || GetWord(0) != kSubSupportedRegisters || FBuf[2] != kind ||
                GetWord(0, 3) != s)
                return Refuse("request not echoed");
            const size_t n = FBuf[5];
            // Byte 5 is the address count, and the reply must be exactly that many words after
            // byte 6: 3 addresses need a length of 12.
            if (FLength != 2 * n + 6) return Refuse("address count");
            for (size_t i = 0; i < n; ++i) {
                const uint16_t a = GetWord(static_cast<int>(i), 6);
                // Addresses must rise strictly within a page. A duplicate or a step back rejects
                // the attempt, which is then retried.
                if (!got.empty() && a <= got.back()) return Refuse("addresses out of order");
                got.push_back(a);
            }
            return TModException{meOk};
        });
        if (r != meOk) return r;
        const size_t n = got.size();
        // An empty page ends the list.
        if (n == 0) return meOk;
        addresses.insert(addresses.end(), got.begin(), got.end());
        s += static_cast<uint32_t>(n);
        // Stops once the position passes 0xFFFF, since it could not be sent in the 16-bit start
        // field.
        if (s > 0xFFFF) return meOk;
    }
}

// Queries every kind selected in kindFlags before touching any table, so a failure on any kind
// leaves all tables unchanged. Unselected kinds add empty lists.
TModException TAdvModbusMasterDevice::AutoGenerateUsedRegisters(int ATries, uint8_t kindFlags) {
    std::vector<uint16_t> lists[kTableCount];
    for (TRegisterTable t : kAllTables)
        if (kindFlags & (1u << t))
            if (TModException r = GetSupportedRegisters(t, lists[t], ATries); r != meOk) return r;
    // The tables are extended under one lock hold after all the traffic is done.
    std::lock_guard g(FLock);
    FCoils->Add(lists[rtCoils]);
    FHoldingRegisters->Add(lists[rtHoldingRegisters]);
    FInputDiscretes->Add(lists[rtInputDiscretes]);
    FInputRegisters->Add(lists[rtInputRegisters]);
    FHoldingStringRegisters->Add(lists[rtHoldingStrings]);
    FInputStringRegisters->Add(lists[rtInputStrings]);
    FMfgCoils->Add(lists[rtMfgCoils]);
    FMfgHoldingRegisters->Add(lists[rtMfgHoldingRegisters]);
    return meOk;
}

// The definition text is taken only from bytes that arrived.
TModException TAdvModbusMasterDevice::GetRegisterFormatter(int kind, uint16_t index,
                                                           std::string& text, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    auto send = [&] {
        PutWord(0, kSubRegisterFormatter);
        FBuf[2] = static_cast<uint8_t>(kind);
        PutWord(0, index, 3);
        FLength = 5;
        return Transact(66, true);
    };
    return RetryChecked(ATries, send, [&] {
        // A reply shorter than its own length byte claims is refused, so a reply of length 10 with
        // a length byte of 5 is rejected rather than read past its end.
        if (FLength < 6 || FLength < 6u + FBuf[5]) return Refuse("text length");
        text.assign(reinterpret_cast<const char*>(FBuf.data() + 6), FBuf[5]);
        return TModException{meOk};
    });
}

// Fetches and sets the definition of every register in every table, in table order. The first
// failure returns, leaving the definitions set so far in place.
TModException TAdvModbusMasterDevice::AutoGenerateFormatInfo(int ATries) {
    for (TRegisterTable kind : kAllTables) {
        TModbusMasterRegisters* c = GetRegistersByType(kind);
        // i is the position in the table, which is what GetRegisterFormatter sends as index.
        for (size_t i = 0; i < c->Count(); ++i) {
            std::string text;
            if (TModException r =
                    GetRegisterFormatter(kind, static_cast<uint16_t>(i), text, ATries);
                r != meOk)
                return r;
            c->MasterItem(i)->SetDefinitionString(text);
        }
    }
    // Links are resolved once, after every definition is in place.
    std::lock_guard g(FLock);
    ProcessAllLinks();
    return meOk;
}

// ---------------------------------------------------------------- identification

TModException TAdvModbusMasterDevice::GetIdentificationExtended(int ATries) {
    // Reads the extended identification objects starting at 0x80.
    AIdObject objects;
    TModException r = ReadIdentification(3, 0x80, objects, ATries);
    if (r != meOk) return r;
    for (auto& o : objects) {
        // Each value is cut to 255 characters.
        std::string v = o.ObjectValue.substr(0, 255);
        // Objects 0x80 to 0x84 fill the five fields. Other ids are ignored, and a field whose
        // object did not arrive keeps its previous value.
        switch (o.ObjectId) {
        case 0x80:
            FIdentificationExtended.ModbusRegisterTableId = v;
            break;
        case 0x81:
            FIdentificationExtended.SoftwareBuildNumber = v;
            break;
        case 0x82:
            FIdentificationExtended.SoftwareBuildDateTime = v;
            break;
        case 0x83:
            FIdentificationExtended.CompiledModules = v;
            break;
        case 0x84:
            FIdentificationExtended.Compatibility = v;
            break;
        default:
            break;
        }
    }
    return meOk;
}

// ---------------------------------------------------------------- string registers

TModException TAdvModbusMasterDevice::ReadStringRegister(uint8_t FunctionCode,
                                                         TModbusMasterStringRegister* reg,
                                                         int ATries) {
    // A null register is not an error and sends nothing.
    if (!reg) return meOk;
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // The request is only the register address. The reply echoes the address, gives the text
    // length in byte 2 and the text from byte 3.
    auto send = [&] {
        PutWord(0, reg->Address());
        FLength = 2;
        return Transact(FunctionCode, true);
    };
    TModException r = RetryChecked(ATries, send, [&] {
        // The length must match exactly: the text "AB" needs a reply length of 5 with byte 2 equal
        // to 2.
        if (FLength < 3 || FLength != FBuf[2] + 3u) return Refuse("text length");
        return GetWord(0) == reg->Address() ? meOk : Refuse("address echo");
    });
    if (r != meOk) return r;
    // The register's value is set only after the reply passed every check.
    reg->SetRemoteValue(std::string_view(reinterpret_cast<const char*>(FBuf.data() + 3), FBuf[2]));
    return meOk;
}

TModException
TAdvModbusMasterDevice::ReadSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                        int ATries) {
    // Function 67 reads a holding string register.
    return ReadStringRegister(67, reg, ATries);
}

TModException
TAdvModbusMasterDevice::ReadSingleInputStringRegister(TModbusMasterInputStringRegister* reg,
                                                      int ATries) {
    // Function 69 reads an input string register.
    return ReadStringRegister(69, reg, ATries);
}

TModException
TAdvModbusMasterDevice::WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                         int ATries) {
    // A null register sends nothing and succeeds.
    if (!reg) return meOk;
    std::lock_guard g(FLock);
    size_t sent = 0;
    auto send = [&] {
        // The text is re-read and cut to kMaxStringRegisterBytes on every attempt, and sent
        // records the length that went out so the echo check can compare against it.
        const std::string text = reg->Value().substr(0, kMaxStringRegisterBytes);
        PutWord(0, reg->Address());
        FBuf[2] = static_cast<uint8_t>(text.size());
        std::memcpy(FBuf.data() + 3, text.data(), text.size());
        FLength = static_cast<uint16_t>(3 + text.size());
        sent = text.size();
        return Transact(68, true);
    };
    return RetryChecked(ATries, send, [&] {
        // The reply must be exactly the address echo and the byte count that was sent.
        return FLength == 3 && GetWord(0) == reg->Address() && FBuf[2] == sent ? meOk
                                                                               : Refuse("echo");
    });
}

// Walks every address from AFirst to ALast inclusive. The 32-bit counter lets the walk end at
// address 0xFFFF without wrapping, addresses with no register are skipped, and the first failure
// stops the walk.
TModException TAdvModbusMasterDevice::StringRange(TModbusMasterRegisters& c,
                                                  TModbusRegister* AFirst, TModbusRegister* ALast,
                                                  bool write, int ATries) {
    if (!AFirst || !ALast) return meOk;
    std::lock_guard g(FLock);
    for (uint32_t a = AFirst->Address(); a <= ALast->Address(); ++a) {
        auto* reg = c.FindByAddress(static_cast<uint16_t>(a));
        if (!reg) continue;
        TModException r;
        // Only WriteMultipleHoldingStringRegisters asks for writes, and it always passes the
        // holding string table, so the cast matches that table.
        if (write)
            r = WriteSingleHoldingStringRegister(
                static_cast<TModbusMasterHoldingStringRegister*>(reg), ATries);
        else
            r = ReadStringRegister(&c == FHoldingStringRegisters.get() ? 67 : 69,
                                   static_cast<TModbusMasterStringRegister*>(reg), ATries);
        if (r != meOk) return r;
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::StringTable(TModbusMasterRegisters& c, bool write,
                                                  int ATries) {
    std::lock_guard g(FLock);
    // A read in rmAll mode covers the whole table from First to Last in one walk. Writes, and
    // reads in any other mode, go block by block over the used registers only.
    if (!write && c.ReadMode() == rmAll) return StringRange(c, c.First(), c.Last(), write, ATries);
    // FindNextUsed(nullptr) gives the first used register; each block ends at FindLastUsedOfBlock,
    // and the search resumes after that end.
    for (TModbusRegister* block = c.FindNextUsed(nullptr); block;) {
        TModbusRegister* end = c.FindLastUsedOfBlock(block);
        if (TModException r = StringRange(c, block, end, write, ATries); r != meOk) return r;
        block = c.FindNextUsed(end);
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::ReadHoldingStringRegisters(int ATries) {
    return StringTable(*FHoldingStringRegisters, false, ATries);
}
TModException TAdvModbusMasterDevice::ReadHoldingStringRegisters(TModbusRegister* a,
                                                                 TModbusRegister* b, int ATries) {
    return StringRange(*FHoldingStringRegisters, a, b, false, ATries);
}
TModException TAdvModbusMasterDevice::WriteMultipleHoldingStringRegisters(int ATries) {
    return StringTable(*FHoldingStringRegisters, true, ATries);
}
TModException TAdvModbusMasterDevice::WriteMultipleHoldingStringRegisters(TModbusRegister* a,
                                                                          TModbusRegister* b,
                                                                          int ATries) {
    return StringRange(*FHoldingStringRegisters, a, b, true, ATries);
}
TModException TAdvModbusMasterDevice::ReadInputStringRegisters(int ATries) {
    return StringTable(*FInputStringRegisters, false, ATries);
}
TModException TAdvModbusMasterDevice::ReadInputStringRegisters(TModbusRegister* a,
                                                               TModbusRegister* b, int ATries) {
    return StringRange(*FInputStringRegisters, a, b, false, ATries);
}

// ---------------------------------------------------------------- manufacturer tables

TModException TAdvModbusMasterDevice::ReadMfgRange(TModbusRegister* AFirst, TModbusRegister* ALast,
                                                   bool bits, int ATries) {
    // Unlike the string reads, the broadcast check comes before the null-argument check.
    if (NoReply()) return meIllegalFunction;
    if (!AFirst || !ALast) return meOk;
    std::lock_guard g(FLock);
    TModbusMasterRegisters& c =
        bits ? static_cast<TModbusMasterRegisters&>(*FMfgCoils) : *FMfgHoldingRegisters;
    uint32_t start = AFirst->Address();
    // A signed 64-bit count, so a range whose last address lies below its first gives zero or less
    // and sends nothing.
    int64_t remaining = static_cast<int64_t>(ALast->Address()) - start + 1;
    while (remaining > 0) {
        // Each request carries at most 125 words or 1856 coils, and never more than the table's
        // limit. With a limit of 255, 300 holding registers go as 125, 125 and 50. ReadFromIniFile
        // keeps the limit at least 1, so each pass moves forward.
        const int64_t count =
            std::min<int64_t>({remaining, bits ? 1856 : 125, c.RegisterTransLim()});
        // The expected data size: 10 coils need (10+7)/8 = 2 bytes, and 10 registers need 20.
        const size_t bytes =
            bits ? static_cast<size_t>((count + 7) / 8) : static_cast<size_t>(2 * count);
        auto send = [&] {
            PutWord(0, bits ? kSubReadMfgCoils : kSubReadMfgRegisters);
            PutWord(1, static_cast<uint16_t>(start));
            PutWord(2, static_cast<uint16_t>(count));
            FLength = 6;
            return Transact(103, true);
        };
        TModException r = RetryChecked(ATries, send, [&] {
            // The reply must carry exactly the data bytes this chunk asked for, announced in byte
            // 1.
            return FLength == bytes + 3 && FBuf[1] == static_cast<uint8_t>(bytes)
                       ? meOk
                       : Refuse("byte count");
        });
        if (r != meOk) return r;
        for (int64_t i = 0; i < count; ++i) {
            auto* reg = static_cast<TModbusMasterRegister*>(
                c.FindByAddress(static_cast<uint16_t>(start + i)));
            if (!reg) continue;
            // Coils come least significant bit first from byte 3: coil 10 of a chunk is bit 2 of
            // byte 4. Addresses without a register are skipped, but their data is still stepped
            // over.
            if (bits)
                reg->StoreRemoteWord((FBuf[3 + static_cast<size_t>(i / 8)] >> (i % 8)) & 1);
            else
                reg->StoreRemoteWord(GetWord(static_cast<int>(i), 3));
        }
        remaining -= count;
        start += static_cast<uint32_t>(count);
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::ReadMfgTable(TModbusMasterRegisters& c, bool bits,
                                                   int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // Same walk as StringTable: rmAll reads First to Last, any other mode reads only the blocks of
    // used registers.
    if (c.ReadMode() == rmAll) return ReadMfgRange(c.First(), c.Last(), bits, ATries);
    for (TModbusRegister* block = c.FindNextUsed(nullptr); block;) {
        TModbusRegister* end = c.FindLastUsedOfBlock(block);
        if (TModException r = ReadMfgRange(block, end, bits, ATries); r != meOk) return r;
        block = c.FindNextUsed(end);
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::ReadMfgCoils(int ATries) {
    return ReadMfgTable(*FMfgCoils, true, ATries);
}
TModException TAdvModbusMasterDevice::ReadMfgCoils(TModbusRegister* a, TModbusRegister* b,
                                                   int ATries) {
    return ReadMfgRange(a, b, true, ATries);
}
TModException TAdvModbusMasterDevice::ReadMfgHoldingRegisters(int ATries) {
    return ReadMfgTable(*FMfgHoldingRegisters, false, ATries);
}
TModException TAdvModbusMasterDevice::ReadMfgHoldingRegisters(TModbusRegister* a,
                                                              TModbusRegister* b, int ATries) {
    return ReadMfgRange(a, b, false, ATries);
}

// ---------------------------------------------------------------- housekeeping

TModException TAdvModbusMasterDevice::StoreEeprom(int ATries) {
    std::lock_guard g(FLock);
    // The request is cleared inside the retried call, so every attempt sends function 70 with no
    // data.
    return Retry(ATries, [&] {
        FLength = 0;
        return EchoTransactBuffer(70);
    });
}

TModException TAdvModbusMasterDevice::RestoreEeprom(int ATries) {
    std::lock_guard g(FLock);
    // As StoreEeprom, with function 71.
    return Retry(ATries, [&] {
        FLength = 0;
        return EchoTransactBuffer(71);
    });
}

TModException TAdvModbusMasterDevice::GetDateTime(TDateTime& value, int ATries) {
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    auto send = [&] {
        PutWord(0, kSubGetClock);
        FLength = 2;
        return Transact(66, true);
    };
    // The reply must be 16 bytes: the sub-function echo, then year, month, day, milliseconds,
    // seconds, minutes and hours as words.
    return RetryChecked(ATries, send, [&] {
        if (FLength != 16 || GetWord(0) != kSubGetClock) return Refuse("sub-function");
        const int year = GetWord(1), month = GetWord(2), day = GetWord(3), ms = GetWord(4),
                  sec = GetWord(5), min = GetWord(6), hour = GetWord(7);
        TDateTime date = 0, time = 0;
        // A date or time the device reports out of range rejects the attempt, and the attempt is
        // retried.
        if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, min, sec, ms, time))
            return Refuse("date and time");
        // For dates before the TDateTime epoch the time of day is counted away from zero, so day
        // -1 at 06:00 becomes -1.25.
        value = date + (date < 0 ? -time : time);
        return TModException{meOk};
    });
}

TModException TAdvModbusMasterDevice::SetDateTime(int ATries, TDateTime value) {
    int year, month, day, hour, min, sec, ms;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, ms);
    // The same word order GetDateTime reads: sub-function, year, month, day, milliseconds,
    // seconds, minutes, hours.
    const uint16_t words[8] = {kSubSetClock,
                               static_cast<uint16_t>(year),
                               static_cast<uint16_t>(month),
                               static_cast<uint16_t>(day),
                               static_cast<uint16_t>(ms),
                               static_cast<uint16_t>(sec),
                               static_cast<uint16_t>(min),
                               static_cast<uint16_t>(hour)};
    uint8_t data[16];
    // Each word goes high byte first.
    for (int i = 0; i < 8; ++i) {
        data[2 * i] = static_cast<uint8_t>(words[i] >> 8);
        data[2 * i + 1] = static_cast<uint8_t>(words[i] & 0xFF);
    }
    std::lock_guard g(FLock);
    return Retry(ATries, [&] { return EchoTransact(66, data, 15); });
}

TModException TAdvModbusMasterDevice::GetLoggedMessages(TLoggedMessages& messages, uint32_t& uptime,
                                                        int ATries) {
    messages.clear();
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    // Fetches the log page by page until kMaxLoggedMessages entries are held. The count received
    // so far, taken modulo 256, is sent as the start entry.
    while (static_cast<int>(messages.size()) < kMaxLoggedMessages) {
        const uint8_t s = static_cast<uint8_t>(messages.size() % 256);
        auto send = [&] {
            PutWord(0, kSubEventLog);
            FBuf[2] = s;
            FBuf[3] = 0;
            FBuf[4] = 0;
            FLength = 5;
            return Transact(66, true);
        };
        TModException r = RetryChecked(ATries, send, [&] {
            // A reply shorter than 11 bytes is accepted and means the log has no more entries. A
            // longer one must be 11 bytes plus whole 5-byte entries.
            return FLength < 11 || (FLength - 6) % 5 == 0 ? meOk : Refuse("entry length");
        });
        if (r != meOk) return r;
        if (FLength < 11) return meOk;
        // uptime is taken from each page with entries, so it ends with the last page's value. It
        // is left untouched when the first reply has none.
        uptime = GetDWord(0, 2);
        // A reply length of 21 carries two entries, at bytes 7 and 12.
        const size_t entries = (FLength - 11u) / 5u;
        if (entries == 0) return meOk;
        for (size_t i = 0; i < entries && static_cast<int>(messages.size()) < kMaxLoggedMessages;
             ++i) {
            const size_t at = 7 + 5 * i;
            TLoggedMessage m;
            m.Timestamp = GetDWord(0, static_cast<int>(at));
            // Each entry is a 32-bit timestamp followed by a message number read as a signed byte.
            m.MessageNr = static_cast<int8_t>(FBuf[at + 4]);
            messages.push_back(m);
        }
    }
    return meOk;
}

TModException TAdvModbusMasterDevice::ClearLoggedMessages(int ATries) {
    std::lock_guard g(FLock);
    // Function 66 with the clear-log sub-function. The reply must echo the request.
    return Retry(ATries, [&] {
        PutWord(0, kSubClearLog);
        FLength = 2;
        return EchoTransactBuffer(66);
    });
}

// The function 100 request that Unlocked sends after its command to close the device again.
TModException TAdvModbusMasterDevice::Lock(int ATries) {
    std::lock_guard g(FLock);
    return Retry(ATries, [&] {
        PutWord(0, 0x0001);
        FLength = 2;
        return EchoTransactBuffer(100);
    });
}

TModException TAdvModbusMasterDevice::Unlock(int ATries) {
    // Two zero bytes, then the access code from byte 2 onward.
    uint8_t data[7] = {0x00, 0x00};
    std::copy(kUnlockAccessCode.begin(), kUnlockAccessCode.end(), data + 2);
    std::lock_guard g(FLock);
    return Retry(ATries, [&] { return EchoTransact(100, data, 6); });
}

} // namespace kalvo
