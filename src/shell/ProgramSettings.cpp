/*
 * Presents a TShellSettings value as named rows in five groups for a settings editor, and writes
 * edited text back into it. Fill copies the settings and splits the frame format into an RTU/ASCII
 * flag plus a position in a four-entry table. Rows builds each group's rows from that copy.
 * SetValue looks the name up among the rows Rows would show, checks the text, stores it, and
 * rebuilds Format from the flag and position. Choice rows hold their value as text, and SetValue
 * turns it back into the index that also serves as the enum value. FastStopShortcutProblem checks
 * a shortcut code against reserved keys and the main actions' keys.
 */
#include "shell/ProgramSettings.h"

#include "common/AtomicFile.h"
#include "common/FontText.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "shell/MainActions.h"

#include <algorithm>
#include <charconv>

namespace kalvo {

namespace {

// Modifier bits of a shortcut code. The mask 0xE0FF used below keeps these three bits and the low
// byte, dropping any other bits before codes are compared.
constexpr int kCtrl = 0x4000, kAlt = 0x8000, kShift = 0x2000;

// Group numbers follow the order of the names in Groups(), so Rows(g) and the group names line up.
enum TGroup { gSerial, gView, gUpdating, gDevices, gScript };

// Frame formats by their shared position: RTU first, then ASCII.
constexpr TTransMode kRtuModes[4] = {tm8E1, tm8O1, tm8N2, tm8N1};
// Each position has the same parity and stop bits in both tables: index 1 is 8O1 in RTU and 7O1 in
// ASCII, so switching the frame format keeps the chosen parity.
constexpr TTransMode kAsciiModes[4] = {tm7E1, tm7O1, tm7N2, tm7N1};

std::vector<std::string> formatChoices(const TTransMode (&modes)[4]) {
    std::vector<std::string> out;
    // Table order is kept, so a row index equals FFormatIndex.
    for (TTransMode m : modes) out.push_back(TransModeToShortStr(m));
    return out;
}

const std::vector<std::string>& connectionTypeChoices() {
    // The row index is cast to and from TConnectionType, so this order has to match that enum.
    static const std::vector<std::string> c{"RS232", "RS485 Auto", "RS485 RTS"};
    return c;
}
const std::vector<std::string>& frameFormatChoices() {
    static const std::vector<std::string> c{"RTU", "ASCII"};
    return c;
}
const std::vector<std::string>& sliderChoices() {
    static const std::vector<std::string> c{"Invisible", "Bottom", "Top"};
    return c;
}
std::vector<std::string> baudChoices() {
    std::vector<std::string> out;
    // Entry b is TBaud(b), so the Bitrate row index is the enum value.
    for (int b = 0; b < kBaudCount; ++b) out.push_back(std::to_string(BaudToInt(TBaud(b))));
    return out;
}

TSettingRow choiceRow(const char* name, const char* caption, std::vector<std::string> choices,
                      int index) {
    TSettingRow row{name, caption, TSettingKind::Choice, std::move(choices), {}};
    // An index outside the choices leaves Value empty.
    if (index >= 0 && index < int(row.Choices.size())) row.Value = row.Choices[size_t(index)];
    return row;
}
TSettingRow boolRow(const char* name, const char* caption, bool value) {
    // True is index 1 of BooleanChoices, which SetValue reads back as choice == 1.
    return choiceRow(name, caption, BooleanChoices(), value ? 1 : 0);
}
TSettingRow textRow(const char* name, const char* caption, TSettingKind kind, std::string value) {
    return TSettingRow{name, caption, kind, {}, std::move(value)};
}

// The index of Text among Choices (without case), or -1.
int choiceIndex(const std::vector<std::string>& choices, std::string_view text) {
    for (size_t i = 0; i < choices.size(); ++i)
        if (SameText(choices[i], text)) return int(i);
    return -1;
}

// -1 when the mode is not in the table, e.g. an ASCII mode looked up among the RTU modes.
int indexOf(const TTransMode (&modes)[4], TTransMode mode) {
    for (int i = 0; i < 4; ++i)
        if (modes[i] == mode) return i;
    return -1;
}

// Only spaces are trimmed. After one optional '+' the text must parse whole, so "+3" gives 3 and
// "" or "3x" fails.
bool parseInteger(std::string_view text, long long& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

const std::vector<std::string>& TProgramSettings::Groups() {
    static const std::vector<std::string> groups{"Serial Communication", "View", "Updating",
                                                 "Devices", "Script"};
    return groups;
}

void TProgramSettings::Fill(const TShellSettings& Settings) {
    FValues = Settings;
    // A stored value outside 0..9, e.g. 15, shows as 9.
    FValues.Retries = std::clamp(FValues.Retries, 0, 9);
    FAscii = TransModeIsAscii(Settings.Format);
    // A format missing from its table falls back to position 0 (8E1 or 7E1). Format itself stays
    // as stored until a successful SetValue rebuilds it.
    FFormatIndex = std::max(0, indexOf(FAscii ? kAsciiModes : kRtuModes, Settings.Format));
}

std::vector<TSettingRow> TProgramSettings::Rows(int Group) const {
    const TShellSettings& v = FValues;
    std::vector<TSettingRow> rows;
    switch (Group) {
    case gSerial:
        rows.push_back(choiceRow("ConnectionType", "Connection Type", connectionTypeChoices(),
                                 int(v.ConnectionType)));
        // With RS232 only the type row is shown, so the frame format, format and bitrate rows are
        // hidden and SetValue refuses them.
        if (v.ConnectionType == ctRS232) break;
        rows.push_back(choiceRow("ConnectionFrameFormat", "Connection Frame Format",
                                 frameFormatChoices(), FAscii ? 1 : 0));
        // Only one of the two format rows exists at a time, named by the frame format, so SetValue
        // accepts only the one matching FAscii.
        if (FAscii)
            rows.push_back(choiceRow("ConnectionFormatAscii", "Connection Format",
                                     formatChoices(kAsciiModes), FFormatIndex));
        else
            rows.push_back(choiceRow("ConnectionFormatRtu", "Connection Format",
                                     formatChoices(kRtuModes), FFormatIndex));
        rows.push_back(choiceRow("Bitrate", "Bitrate", baudChoices(), int(v.Bitrate)));
        break;
    case gView:
        rows.push_back(textRow("Font", "Font", TSettingKind::Font, v.Font));
        rows.push_back(
            boolRow("AutoHideTopMenu", "Automatically Hide Top Menu", v.AutoHideTopMenu));
        rows.push_back(
            boolRow("AutoHideDeviceList", "Automatically Hide Device List", v.AutoHideDeviceList));
        rows.push_back(
            boolRow("AutoHideStatusBar", "Automatically Hide Status Bar", v.AutoHideStatusBar));
        break;
    case gUpdating:
        rows.push_back(boolRow("AutomaticallyUpdateProgramFromWeb",
                               "Automatically Update Program From Web", v.AutoUpdateProgram));
        rows.push_back(boolRow("AutomaticallyUpdateDevicesFromWeb",
                               "Automatically Update Devices From Web", v.AutoUpdateDevices));
        rows.push_back(textRow("fnUpdateCaFile", "Extra Certificate Authority (PEM file)",
                               TSettingKind::FileName, v.UpdateCaFile));
        break;
    case gDevices:
        rows.push_back(boolRow("FlushLostDevices", "Flush Lost Devices", v.FlushLostDevices));
        rows.push_back(boolRow("UseFastStop", "Enable Fast Stop", v.UseFastStop));
        rows.push_back(textRow("FastStopShortcutKey", "Fast Stop Shortcut Key",
                               TSettingKind::Shortcut, ShortcutCodeToText(v.FastStopShortcut)));
        rows.push_back(choiceRow("SliderPosition", "Slider Position (for Analog Values)",
                                 sliderChoices(), v.ShowSlider));
        rows.push_back(textRow("Retries", "Retry failed communication blocks",
                               TSettingKind::Integer, std::to_string(v.Retries)));
        rows.push_back(
            boolRow("SkipUnusedRegisters", "Skip Unused Registers", v.SkipUnusedRegisters));
        rows.push_back(textRow("flstFiles", "Supplemental Device Description Files",
                               TSettingKind::FileList, v.SupplementalFiles));
        break;
    case gScript:
        rows.push_back(textRow("fnAutomaticallyLoadScript", "Automatically load script",
                               TSettingKind::FileName, v.AutoLoadScript));
        rows.push_back(boolRow("AutomaticallyExecuteScript", "Automatically execute script",
                               v.AutoExecuteScript));
        break;
    default:
        break;
    }
    return rows;
}

bool TProgramSettings::SetValue(std::string_view Name, std::string_view Text, IUserInterface& Ui) {
    // Only a row the user can see is edited: a hidden format must not change
    // the frame format behind the user's back.
    const TSettingRow* row = nullptr;
    std::vector<TSettingRow> rows;
    // The loop stops once a row is found, so rows is not refilled afterwards and the pointer into
    // it stays valid.
    for (int g = 0; g < int(Groups().size()) && !row; ++g) {
        rows = Rows(g);
        for (const auto& r : rows)
            if (r.Name == Name) {
                row = &r;
                break;
            }
    }
    if (!row) return false;
    TShellSettings& v = FValues;
    // Text rows have no choices, so for them choice is -1 and flag is false. Only Choice rows are
    // refused on an unknown text, matched without case.
    const int choice = choiceIndex(row->Choices, Text);
    if (row->Kind == TSettingKind::Choice && choice < 0) return false;
    const bool flag = choice == 1;

    if (Name == "ConnectionType") {
        v.ConnectionType = TConnectionType(choice);
    } else if (Name == "ConnectionFrameFormat") {
        // FFormatIndex is kept, so 8O1 becomes 7O1 rather than the first entry.
        FAscii = choice == 1;
    } else if (Name == "ConnectionFormatRtu" || Name == "ConnectionFormatAscii") {
        FFormatIndex = choice;
    } else if (Name == "Bitrate") {
        v.Bitrate = TBaud(choice);
    } else if (Name == "Font") {
        TFontRecord font;
        // "?" is stored without being decoded; any other text must decode as a font.
        if (Text != "?" && !DecodeFontString(font, Text)) return false;
        v.Font = std::string(Text);
    } else if (Name == "AutoHideTopMenu") {
        v.AutoHideTopMenu = flag;
    } else if (Name == "AutoHideDeviceList") {
        v.AutoHideDeviceList = flag;
    } else if (Name == "AutoHideStatusBar") {
        v.AutoHideStatusBar = flag;
    } else if (Name == "AutomaticallyUpdateProgramFromWeb") {
        v.AutoUpdateProgram = flag;
    } else if (Name == "AutomaticallyUpdateDevicesFromWeb") {
        v.AutoUpdateDevices = flag;
    } else if (Name == "fnUpdateCaFile") {
        // Told now, not as a failed update check weeks later.
        if (!Text.empty() && !IsRegularFile(std::string(Text))) {
            Ui.Message(TMessageKind::Warning, row->Caption,
                       "'" + std::string(Text) + "' is not a file.");
            return false;
        }
        v.UpdateCaFile = std::string(Text);
    } else if (Name == "FlushLostDevices") {
        v.FlushLostDevices = flag;
    } else if (Name == "UseFastStop") {
        v.UseFastStop = flag;
    } else if (Name == "FastStopShortcutKey") {
        const int code = ShortcutTextToCode(Text);
        // A text ShortcutTextToCode cannot read gives 0 and its own message; a readable key still
        // goes through the shortcut checks.
        const std::string problem =
            code == 0 ? "'" + std::string(Text) + "' is not a key" : FastStopShortcutProblem(code);
        if (!problem.empty()) {
            Ui.Message(TMessageKind::Warning, "Fast Stop Shortcut Key", problem);
            return false;
        }
        v.FastStopShortcut = code;
    } else if (Name == "SliderPosition") {
        v.ShowSlider = choice;
    } else if (Name == "Retries") {
        long long n = 0;
        if (!parseInteger(Text, n)) return false;
        // "12" is stored as 9 and "-3" as 0; "abc" or "" is refused.
        v.Retries = int(std::clamp<long long>(n, 0, 9));
    } else if (Name == "SkipUnusedRegisters") {
        v.SkipUnusedRegisters = flag;
    } else if (Name == "flstFiles") {
        v.SupplementalFiles = std::string(Text);
    } else if (Name == "fnAutomaticallyLoadScript") {
        v.AutoLoadScript = std::string(Text);
    } else if (Name == "AutomaticallyExecuteScript") {
        v.AutoExecuteScript = flag;
    } else {
        return false;
    }
    // Runs after every accepted edit, even of unrelated rows, so Format always follows FAscii and
    // FFormatIndex, and a fallback chosen in Fill takes effect here.
    v.Format = (FAscii ? kAsciiModes : kRtuModes)[FFormatIndex];
    return true;
}

std::string FastStopShortcutProblem(int Code) {
    const std::string text = ShortcutCodeToText(Code);
    // An empty text from ShortcutCodeToText means the code names no key.
    if (text.empty()) return "The shortcut is not a key.";
    // A plain key, or one with only Shift, is refused.
    if (!(Code & (kCtrl | kAlt)))
        return "'" + text +
               "' has no Ctrl or Alt: it would stop the devices while a value is typed.";
    // Editing keys of every text box and keys the desktop keeps.
    static const int reserved[] = {
        kCtrl | 'C', kCtrl | 'V', kCtrl | 'X',          kCtrl | 'A',
        kCtrl | 'Z', kCtrl | 'Y', kCtrl | kShift | 'Z', kAlt | 0x73 /* F4 */,
    };
    // Compared after masking. Ctrl+Shift+Z is listed on its own because the Ctrl+Z entry does not
    // match when Shift is held.
    for (int r : reserved)
        if ((Code & 0xE0FF) == r) return "'" + text + "' is used for editing or by the desktop.";
    // Actions with an empty shortcut are skipped. The message names the caption, or the hint when
    // the caption is empty.
    for (const auto& action : MainActions())
        if (*action.Shortcut && ShortcutTextToCode(action.Shortcut) == (Code & 0xE0FF))
            return "'" + text + "' is already the key of '" +
                   (*action.Caption ? action.Caption : action.Hint) + "'.";
    // An empty text means the code is acceptable; SetValue tests for exactly that.
    return {};
}

} // namespace kalvo
