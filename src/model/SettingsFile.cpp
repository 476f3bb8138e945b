/*
 * Builds the INI text of settings and readings files, and plans how a settings file would be
 * loaded into a device's register tables. A saved file holds a general section (table id and
 * decimal separator), one section per table with values keyed by register name, and the save
 * dates. Planning checks the file's table id, converts each value to the current decimal
 * separator, and gives every key an entry that is Skipped, Unchanged or left for the caller to
 * write. Nothing is written to a device here. A saved setting keeps a text that ConvertsToValue
 * reads back as the same raw value.
 */
#include "model/SettingsFile.h"

#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "model/HalfPrecisionFloat.h"
#include "model/NumberText.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <langinfo.h>
#include <set>

namespace kalvo {

using S = TLoadSaveSettingsItems;
using R = TLoadSaveReadingsItems;

// Each section is paired with its TRegisterTable number: holding registers 3, coils 1, holding
// strings 5, manufacturer coils 6, manufacturer holding registers 7. Only the writable tables are
// saved.
const TSettingsSection kSettingsSaveOrder[5] = {
    {S::section_holding_registers, 3},        {S::section_coils, 1},
    {S::section_holding_string_registers, 5}, {S::section_mfg_coils, 6},
    {S::section_mfg_holding_registers, 7},
};
// These are the same sections, but manufacturer holding registers come before manufacturer coils,
// so the plan's entries follow this order.
const TSettingsSection kSettingsLoadOrder[5] = {
    {S::section_holding_registers, 3},
    {S::section_coils, 1},
    {S::section_holding_string_registers, 5},
    {S::section_mfg_holding_registers, 7},
    {S::section_mfg_coils, 6},
};

namespace {

// A file larger than this is no settings file; it is refused before parsing.
constexpr std::size_t kMaxSettingsFileSize = 16u << 20;

// A device's text may hold line breaks; in a line-based file they would
// start new keys or sections.
std::string OneLine(std::string text) {
    // Each break becomes a space: "a\r\nb" turns into "a  b", with two spaces.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Gives the analog register when its value is a number. A list-kind register shows a list text and
// gets nullptr; an analog register without a definition counts as a number.
const TModbusMasterAnalogRegister* NumberRegister(const TModbusRegister& reg) {
    auto* analog = dynamic_cast<const TModbusMasterAnalogRegister*>(&reg);
    if (!analog) return nullptr;
    const TModbusRegisterDefinition& def = reg.Definition();
    if (def.IsSet() && def.Kind() == rftList) return nullptr;
    return analog;
}

// The 32 bits of a pair whose first word reg is.
uint32_t PairBits(const TModbusRegister& reg) {
    // The low word stays 0 when there is no owning table, no register at address + 1, or the
    // address is 0xFFFF, which has no next address in 16 bits. For example, 0x1234 followed by
    // 0xABCD gives 0x1234ABCD.
    uint32_t low = 0;
    if (TModbusRegisters* table = reg.Owner(); table && reg.Address() != 0xFFFF)
        if (TModbusRegister* next = table->FindByAddress(static_cast<uint16_t>(reg.Address() + 1)))
            low = next->RawWord();
    return static_cast<uint32_t>(reg.RawWord()) << 16 | low;
}

// Whether a number, as a write of the register would convert it, gives the
// raw value the register holds.
bool NumberHoldsValue(const TModbusMasterAnalogRegister& reg, long double x) {
    const TModbusRegisterDefinition& def = reg.Definition();
    if (!std::isfinite(x)) return false;
    // The 1e15 bound keeps the rounded value well inside int64_t before the cast.
    auto same = [](long double v, int64_t raw) {
        if (std::fabs(v) > 1e15L) return false;
        return static_cast<int64_t>(std::nearbyint(v)) == raw;
    };
    // With no definition, a match on either the signed 16-bit reading or Value is enough.
    if (!def.IsSet()) return same(x, reg.ValueAsSmallInt()) || same(x, reg.Value());
    const long double divider = def.ScaleDivider();
    const long double multiplier = def.ScaleMultiplier();
    // The raw number a write makes of x, limits applied as the write applies them.
    auto integer = [&](bool scaled, int64_t current) {
        // With divider 10 and multiplier 1, a typed 2.5 becomes raw 25.
        const long double v = scaled ? x * divider / multiplier : x;
        if (std::fabs(v) > 1e15L) return false;
        int64_t r = static_cast<int64_t>(std::nearbyint(v));
        // Clamping works like the write: with a maximum of 20, a typed 2.5 (raw 25) becomes 20, so
        // it matches a register that holds 20.
        if (def.HasMinimum()) r = std::max(r, def.Minimum());
        if (def.HasMaximum()) r = std::min(r, def.Maximum());
        return r == current;
    };
    // The second word is read only when the definition links a next register; otherwise the pair
    // is 0.
    const uint32_t pair = def.Next() ? PairBits(reg) : 0;
    switch (def.Kind()) {
    case rftInteger:
        // Each kind decodes the current raw value as the write would produce it. rftInteger reads
        // 0xFFFF as -1, rftWord reads it as 65535, and rftIntegerOffset reads 0x8000 as 0. The
        // double kinds are compared unscaled unless they are MulDiv.
        return integer(true, static_cast<int16_t>(reg.RawWord()));
    case rftWord:
        return integer(true, reg.RawWord());
    case rftIntegerOffset:
        return integer(true, static_cast<int64_t>(reg.RawWord()) - 0x8000);
    case rftDoubleInteger:
        return integer(false, static_cast<int32_t>(pair));
    case rftDoubleWord:
        return integer(false, pair);
    case rftDoubleIntegerMulDiv:
        return integer(true, static_cast<int32_t>(pair));
    case rftDoubleWordMulDiv:
        return integer(true, pair);
    case rftFloat:
        // Floats are compared bit for bit after narrowing. The FLT_MAX check keeps the cast to
        // float defined.
        return std::fabs(x) <= FLT_MAX &&
               std::bit_cast<uint32_t>(static_cast<float>(x)) == PairBits(reg);
    case rftHalfPrecisionFloat:
        return std::fabs(x) <= FLT_MAX && FloatToHalf(static_cast<float>(x)) == reg.RawWord();
    default:
        return same(x, reg.ValueAsSmallInt()) || same(x, reg.Value());
    }
}

// The result is empty when the pattern is empty or when strftime's result does not fit the
// 256-byte buffer, because strftime then returns 0.
std::string DateText(const std::tm& tm, const std::string& pattern) {
    if (pattern.empty()) return {};
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &tm);
    return std::string(buf, n);
}

void WriteGeneral(TCustomIniFile& ini, const std::string& tableId, const TFileLocale& locale) {
    ini.WriteString(S::section_general, S::value_general_tableid, OneLine(tableId));
    // PlanSettingsLoad uses this back only when it reads exactly one character.
    ini.WriteString(S::section_general, S::value_general_decimal_separator,
                    std::string(1, locale.DecimalSeparator));
}

void WriteDates(TCustomIniFile& ini, std::time_t now, const TFileLocale& locale) {
    ini.WriteString(S::section_general, S::value_general_save_datetime_local,
                    LocaleDateTimeText(now, false, locale));
    ini.WriteString(S::section_general, S::value_general_save_datetime_utc,
                    LocaleDateTimeText(now, true, locale));
}

// Settings keep every digit a load needs to set the same value again;
// readings are what the window shows.
enum class TValueText { Exact, Display };

// A null table writes nothing. The keys are register names, which PlanSettingsLoad matches again.
void WriteValues(TCustomIniFile& ini, const char* section, const TModbusRegisters* table,
                 TValueText texts) {
    if (!table) return;
    for (std::size_t i = 0; i < table->Count(); ++i) {
        const TModbusRegister* reg = table->Item(i);
        // An unnamed register (the second word of a pair among them) could
        // never be found again by its key.
        if (reg->Definition().IsExtension() || reg->Name().empty()) continue;
        // A value never read is the word the table started with: saved, it
        // would load back as a real setting (a relay switched off, a limit
        // at zero), and in a readings file it would pass for a measurement.
        if (!HoldsValue(*reg)) continue;
        ini.WriteString(
            section, reg->Name(),
            OneLine(texts == TValueText::Exact ? SettingsValueText(*reg) : reg->AsString()));
    }
}

TModbusRegister* FindReading(const TRegisterTables& tables, const std::string& name) {
    // Kinds 2, 0 and 4 are the input registers, input discretes and input strings, which are the
    // tables a readings file holds.
    for (int kind : {2, 0, 4})
        if (TModbusRegisters* t = tables(kind))
            if (TModbusRegister* reg = t->FindByName(name)) return reg;
    return nullptr;
}

} // namespace

void WriteWholeFile(const std::string& filename, const std::string& text) {
    std::string error;
    // A failed write throws EIniFileError carrying WriteFileAtomic's error text.
    if (!WriteFileAtomic(filename, text, &error)) throw EIniFileError(error);
}

TFileLocale SystemFileLocale() {
    TFileLocale locale;
    locale.DecimalSeparator = SystemFormatSettings().DecimalSeparator;
    // A null or empty answer from nl_langinfo keeps the TFileLocale default.
    if (const char* d = nl_langinfo(D_FMT); d && *d) locale.DateFormat = d;
    if (const char* t = nl_langinfo(T_FMT); t && *t) locale.TimeFormat = t;
    return locale;
}

std::string LocaleDateTimeText(std::time_t when, bool utc, const TFileLocale& locale) {
    std::tm tm{};
    // A time that cannot be converted gives an empty text.
    if (!(utc ? gmtime_r(&when, &tm) : localtime_r(&when, &tm))) return {};
    std::string text = DateText(tm, locale.DateFormat);
    // The time is added only when it is not exactly midnight, so 00:00:00 gives the date alone.
    if (tm.tm_hour || tm.tm_min || tm.tm_sec) text += " " + DateText(tm, locale.TimeFormat);
    return text;
}

namespace {

// Whether assigning the text converts to the value the register holds.
bool ConvertsToValue(const TModbusRegister& reg, std::string_view text) {
    if (auto* b = dynamic_cast<const TModbusMasterBooleanRegister*>(&reg)) {
        bool state;
        if (SameText(text, "True"))
            state = true;
        else if (SameText(text, "False"))
            state = false;
        else if (auto n = TryParseFloat(text, SystemFormatSettings()))
            state = *n != 0;
        else
            return false;
        return state == b->Value();
    }
    // An analog register of list kind matches only its own shown text.
    if (dynamic_cast<const TModbusMasterAnalogRegister*>(&reg) && !NumberRegister(reg))
        return SameText(text, reg.AsString()); // a list text
    if (const TModbusMasterAnalogRegister* analog = NumberRegister(reg)) {
        auto x = TryParseFloat(text, SystemFormatSettings());
        return x && NumberHoldsValue(*analog, *x);
    }
    // Other kinds, string registers among them, never convert, so TextHoldsValue accepts them only
    // on an exact text match.
    return false;
}

} // namespace

bool TextHoldsValue(const TModbusRegister& reg, std::string_view text) {
    return text == reg.AsString() || ConvertsToValue(reg, text);
}

// For example, with divider 1000 the register may show "1.2" while holding raw 1234. "1.2" reads
// back as 1200, so the loop tries "1", "1.2" and "1.23", and returns "1.234", which reads back as
// 1234.
std::string SettingsValueText(const TModbusRegister& reg) {
    std::string text = reg.AsString();
    const TModbusMasterAnalogRegister* analog = NumberRegister(reg);
    if (!analog || ConvertsToValue(reg, text)) return text;
    // Fewer decimals than the scale has: the shortest fixed-point text that
    // still reads back as the value.
    const TFormatSettings fs = SystemFormatSettings();
    const long double x = analog->ValueAsFloat();
    for (int decimals = 0; decimals <= 18; ++decimals) {
        auto t = SafeFormat("%." + std::to_string(decimals) + "f", TFormatArg::Float(x), fs);
        if (t && ConvertsToValue(reg, *t)) return *t;
    }
    // If no number of decimals up to 18 reads back, the shown text is kept.
    return text;
}

std::string LocalValueText(const TModbusRegister& reg, std::string text, char separator) {
    if (!NumberRegister(reg)) return text;
    const TFormatSettings fs = SystemFormatSettings();
    // With a file separator of ',' and a current separator of '.', "1,5" becomes "1.5". A file
    // that recorded no separator has the current thousands separator replaced instead.
    const char from = separator != '\0' ? separator : fs.ThousandSeparator;
    if (from != '\0') std::replace(text.begin(), text.end(), from, fs.DecimalSeparator);
    return text;
}

std::string SettingsFileText(const std::string& tableId, const TRegisterTables& tables,
                             std::time_t now, const TFileLocale& locale) {
    TFixedFormatMemIniFile ini;
    WriteGeneral(ini, tableId, locale);
    for (const TSettingsSection& s : kSettingsSaveOrder)
        WriteValues(ini, s.name, tables(s.kind), TValueText::Exact);
    WriteDates(ini, now, locale);
    return ini.GetText();
}

std::string ReadingsFileText(const std::string& tableId, const TRegisterTables& tables,
                             const TIdentificationTexts& id, std::time_t now,
                             const TFileLocale& locale) {
    TFixedFormatMemIniFile ini;
    WriteGeneral(ini, tableId, locale);
    WriteValues(ini, R::section_input_registers, tables(2), TValueText::Display);
    WriteValues(ini, R::section_input_discretes, tables(0), TValueText::Display);
    WriteValues(ini, R::section_input_string_registers, tables(4), TValueText::Display);
    // The identification keys are fixed, and each value goes through OneLine.
    const std::pair<const char*, const std::string*> basic[] = {
        {"VendorName", &id.basic.VendorName},
        {"ProductCode", &id.basic.ProductCode},
        {"MajorMinorRevision", &id.basic.MajorMinorRevision}};
    const std::pair<const char*, const std::string*> regular[] = {
        {"VendorUrl", &id.regular.VendorUrl},
        {"ProductName", &id.regular.ProductName},
        {"ModelName", &id.regular.ModelName},
        {"UserApplicationName", &id.regular.UserApplicationName}};
    const std::pair<const char*, const std::string*> extended[] = {
        {"ModbusRegisterTableId", &id.extended.ModbusRegisterTableId},
        {"SoftwareBuildNumber", &id.extended.SoftwareBuildNumber},
        {"SoftwareBuildDateTime", &id.extended.SoftwareBuildDateTime},
        {"CompiledModules", &id.extended.CompiledModules}};
    for (const auto& [key, value] : basic)
        ini.WriteString(R::section_identification_basic, key, OneLine(*value));
    for (const auto& [key, value] : regular)
        ini.WriteString(R::section_identification_regular, key, OneLine(*value));
    for (const auto& [key, value] : extended)
        ini.WriteString(R::section_identification_extended, key, OneLine(*value));
    WriteDates(ini, now, locale);
    return ini.GetText();
}

// ---- loading

const char* SettingsLoadStateName(TSettingsLoadState state) {
    switch (state) {
    case TSettingsLoadState::Pending:
        return "pending";
    case TSettingsLoadState::Written:
        return "written";
    case TSettingsLoadState::Failed:
        return "failed";
    case TSettingsLoadState::Unchanged:
        return "unchanged";
    case TSettingsLoadState::Skipped:
        return "skipped";
    }
    // A value outside the enumerators gives "?".
    return "?";
}

bool TSettingsLoadResult::Succeeded() const {
    // Skipped and Unchanged entries do not count against success. Entries still Pending do, so
    // success needs every write the caller was left to do to have been done.
    return applied && Count(TSettingsLoadState::Failed) == 0 &&
           Count(TSettingsLoadState::Pending) == 0;
}

std::size_t TSettingsLoadResult::Count(TSettingsLoadState state) const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [state](const auto& e) { return e.state == state; }));
}

TSettingsLoadResult PlanSettingsLoad(std::string_view fileText, const std::string& tableId,
                                     const TRegisterTables& tables) {
    TSettingsLoadResult result;
    TFixedFormatMemIniFile ini;
    ini.SetText(fileText);
    const std::string fileId = ini.ReadString(S::section_general, S::value_general_tableid, "");
    // The ids must be equal exactly. On a mismatch the result is not applied, holds no entries,
    // and carries the reason.
    if (fileId != tableId) {
        result.reason =
            "the file is for table id \"" + fileId + "\", the device has \"" + tableId + "\"";
        return result;
    }
    const std::string sepText =
        ini.ReadString(S::section_general, S::value_general_decimal_separator, "");
    const char separator = sepText.size() == 1 ? sepText[0] : '\0';
    result.applied = true;

    for (const TSettingsSection& s : kSettingsLoadOrder) {
        const TIniPairs pairs = ini.ReadSectionPairs(s.name);
        // A missing or empty section adds no entries.
        if (pairs.empty()) continue;
        std::set<std::string> matched; // folded keys
        if (TModbusRegisters* table = tables(s.kind)) {
            // Entries follow the table's order, not the file's. Each register with a key in the
            // file gets exactly one entry.
            for (std::size_t i = 0; i < table->Count(); ++i) {
                TModbusRegister* reg = table->Item(i);
                const std::string& name = reg->Name();
                // An empty key must not reach an unnamed register.
                if (name.empty() || !ini.ValueExists(s.name, name)) continue;
                matched.insert(FoldText(name));
                TSettingsLoadEntry e;
                e.kind = s.kind;
                e.address = reg->Address();
                e.name = name;
                e.text = LocalValueText(*reg, ini.ReadString(s.name, name, ""), separator);
                auto* master = dynamic_cast<TModbusMasterRegister*>(reg);
                if (reg->Definition().AttrHidden()) {
                    // Hidden registers only take the value in the program,
                    // where the next read replaces it: nothing to write.
                    e.state = TSettingsLoadState::Skipped;
                    e.why = "hidden";
                } else if (!master || master->ReadOnly()) {
                    e.state = TSettingsLoadState::Skipped;
                    e.why = "read-only";
                } else if (TextHoldsValue(*reg, e.text)) {
                    e.state = TSettingsLoadState::Unchanged;
                }
                result.entries.push_back(std::move(e));
            }
        }
        // File keys that matched no register are Skipped. They are called "read-only" when a
        // reading of that name exists, and an empty key is never looked up.
        for (const auto& [key, value] : pairs) {
            if (matched.count(FoldText(key))) continue;
            TSettingsLoadEntry e;
            e.name = key;
            e.text = value;
            e.state = TSettingsLoadState::Skipped;
            e.why = !key.empty() && FindReading(tables, key) ? "read-only" : "no such register";
            result.entries.push_back(std::move(e));
        }
    }
    return result;
}

TSettingsLoadResult PlanSettingsLoadFromFile(const std::string& filename,
                                             const std::string& tableId,
                                             const TRegisterTables& tables) {
    TSettingsLoadResult refused;
    // Checked before anything is read: a huge file is no settings file.
    std::error_code ec;
    const auto size = std::filesystem::file_size(filename, ec);
    // The size is checked before reading when the file system can give it. When it cannot, for
    // example for a missing file, ReadFileBytes reports the problem.
    if (!ec && size > kMaxSettingsFileSize) {
        refused.reason = "not a settings file (larger than 16 MiB): " + filename;
        return refused;
    }
    std::string data, error;
    bool missing = false;
    if (!ReadFileBytes(filename, data, &error, &missing)) {
        refused.reason = missing ? "no such file: " + filename : error;
        return refused;
    }
    // A second check after reading covers a size that was unknown or that grew in the meantime.
    if (data.size() > kMaxSettingsFileSize) {
        refused.reason = "not a settings file (larger than 16 MiB): " + filename;
        return refused;
    }
    return PlanSettingsLoad(data, tableId, tables);
}

} // namespace kalvo
