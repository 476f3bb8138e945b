#pragma once
// Settings files (".set") and readings files (".rd"): a device's register
// values as INI text, keyed by register name, in the user's number and date
// conventions, with the table id of the device type they belong to.
//
// Loading a settings file never touches the bus on the caller's thread: the
// file is checked and compared with the registers first (a plan), then every
// register whose value differs is handed to the polling device as a write
// request; the outcomes come back one by one and end in one result.
#include "model/Identification.h"
#include "model/ModbusRegisterCollections.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvo {

struct TLoadSaveSettingsItems {
    static constexpr const char* section_general = "general";
    static constexpr const char* value_general_tableid = "tableid";
    static constexpr const char* section_holding_registers = "holding registers";
    static constexpr const char* section_coils = "coils";
    static constexpr const char* section_holding_string_registers = "holding string registers";
    static constexpr const char* section_mfg_coils = "mfg_coils";
    static constexpr const char* section_mfg_holding_registers = "mfg_holding registers";
    static constexpr const char* value_general_decimal_separator = "decimal_separator";
    static constexpr const char* value_general_save_datetime_local = "date_time_local";
    static constexpr const char* value_general_save_datetime_utc = "date_time_utc";
};

struct TLoadSaveReadingsItems {
    static constexpr const char* section_general = "general";
    static constexpr const char* value_general_tableid = "tableid";
    static constexpr const char* section_input_registers = "input registers";
    static constexpr const char* section_input_discretes = "discrete inputs";
    static constexpr const char* section_input_string_registers = "input string registers";
    static constexpr const char* section_identification_basic = "id basic";
    static constexpr const char* section_identification_regular = "id regular";
    static constexpr const char* section_identification_extended = "id extended";
    static constexpr const char* value_general_decimal_separator = "decimal_separator";
    static constexpr const char* value_general_save_datetime_local = "date_time_local";
    static constexpr const char* value_general_save_datetime_utc = "date_time_utc";
};

// The user's conventions a file is written in: the decimal separator (the
// register texts use it as well) and the short date and long time patterns
// (strftime) of the date-time lines.
struct TFileLocale {
    char DecimalSeparator = '.';
    std::string DateFormat = "%d-%m-%Y";
    std::string TimeFormat = "%H:%M:%S";
};
// The conventions of the C library's current locale.
TFileLocale SystemFileLocale();
// The short date, a space and the long time; the time is left out at exactly
// midnight.
std::string LocaleDateTimeText(std::time_t when, bool utc, const TFileLocale& locale);

// Which collection a kind (as GetRegistersByType numbers them) is; none
// for a kind the device lacks.
using TRegisterTables = std::function<TModbusRegisters*(int kind)>;

// The text a register's value is saved with: its display text, unless that
// would not read back as the same value (a scaled number shown with fewer
// decimals than its scale has); then the number with just enough decimals.
std::string SettingsValueText(const TModbusRegister& reg);
// The text of a file in this system's conventions: in the numbers of analog
// registers the file's separator (or, when the file names none, the
// thousands separator) becomes the decimal separator. Other texts (strings,
// list texts, on/off) are taken as they are.
std::string LocalValueText(const TModbusRegister& reg, std::string text, char separator);
// True when assigning text (in this system's conventions) would leave the
// register's value as it is.
bool TextHoldsValue(const TModbusRegister& reg, std::string_view text);

// Kinds of the settings sections, in the order a file is saved.
struct TSettingsSection {
    const char* name;
    int kind;
};
extern const TSettingsSection kSettingsSaveOrder[5];
// The order the sections are applied in when a file is loaded.
extern const TSettingsSection kSettingsLoadOrder[5];

std::string SettingsFileText(const std::string& tableId, const TRegisterTables& tables,
                             std::time_t now, const TFileLocale& locale);

struct TIdentificationTexts {
    TIdentificationBasic basic;
    TIdentificationRegular regular;
    TIdentificationExtended extended;
};
std::string ReadingsFileText(const std::string& tableId, const TRegisterTables& tables,
                             const TIdentificationTexts& identification, std::time_t now,
                             const TFileLocale& locale);

// The text of either file written the same way.
void WriteWholeFile(const std::string& filename, const std::string& text);

// ---- loading

enum class TSettingsLoadState {
    Pending,   // handed to the device, no answer yet
    Written,   // the device took it
    Failed,    // the device refused it, did not answer, or the value was refused
    Unchanged, // the register already holds the value: nothing sent
    Skipped,   // not a register that settings can change (why says which)
};
const char* SettingsLoadStateName(TSettingsLoadState state);

struct TSettingsLoadEntry {
    int kind = -1; // -1: the key names no register
    uint16_t address = 0;
    std::string name; // the key of the file
    std::string text; // the value, in this system's conventions
    TSettingsLoadState state = TSettingsLoadState::Pending;
    std::string why;
};

struct TSettingsLoadResult {
    // False: the file was not applied at all (missing, unreadable, of
    // another device type); reason says why.
    bool applied = false;
    std::string reason;
    std::vector<TSettingsLoadEntry> entries; // in the order they were applied

    // Applied, and every write the file asked for went through.
    bool Succeeded() const;
    std::size_t Count(TSettingsLoadState state) const;
};
// What the workspace tells the user when Succeeded is false.
constexpr const char* kLoadingSettingsFailed = "Loading settings failed";

// Checks the file text against the device's table id and compares every
// key with the registers: entries to write are Pending, the rest Unchanged
// or Skipped. Nothing is changed.
TSettingsLoadResult PlanSettingsLoad(std::string_view fileText, const std::string& tableId,
                                     const TRegisterTables& tables);
// The same from a file; a missing or unreadable file is not applied.
TSettingsLoadResult PlanSettingsLoadFromFile(const std::string& filename,
                                             const std::string& tableId,
                                             const TRegisterTables& tables);

} // namespace kalvo
