/*
 * Turns the program arguments into case-insensitive name=value entries and reads them back as
 * text, numbers or flags. It then maps the known options onto TStartupOptions and splits the
 * options that carry several fields. Both constructors feed Decode, which keeps the raw arguments
 * for the "Command line:" text and builds the entry list that Find searches in order. Every Read
 * method goes through Find and returns its default when the entry is absent or its text does not
 * parse. The free parsers share parseDecimal and splitAt.
 */
#include "shell/ParamDecode.h"

#include "common/StringListTypes.h"
#include "common/TextFormat.h"

#include <charconv>
#include <stdexcept>

namespace kalvo {

namespace {

// Optional sign and decimal digits only (blanks around allowed); 64 bits so
// that a huge ID is refused as out of range rather than read as "no number".
bool parseDecimal(std::string_view text, int64_t& value) {
    text = TrimText(text);
    // std::from_chars takes a leading '-' but not a '+', so one '+' is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole trimmed text must be consumed, so "12a" and "" fail, and a value beyond int64
    // fails as out of range.
    return ec == std::errc() && ptr == end;
}

// Splits at every delimiter and trims each field. Empty fields are kept, so "a;;b" gives three
// fields and an empty text gives one empty field; this keeps the field-count checks of the open
// options exact.
std::vector<std::string> splitAt(std::string_view text, char delimiter) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = text.find(delimiter, start);
        // When no delimiter is left, pos is npos and substr clamps the length to the rest of the
        // text.
        fields.emplace_back(TrimText(text.substr(start, pos - start)));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return fields;
}

// "/dev/ttyUSB0" gives "ttyUSB0"; a path without '/' is returned whole.
std::string baseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

tParamDecode::tParamDecode(char OptionChar, std::vector<std::string> Args)
    : FOptionChar(OptionChar) {
    Decode(Args);
}

tParamDecode::tParamDecode(char OptionChar, int argc, const char* const* argv)
    : FOptionChar(OptionChar) {
    std::vector<std::string> args;
    // Starts at 1 to skip argv[0], the program name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Decode(args);
}

// SameText makes the match case-insensitive, so "Log_File" finds "log_file"; -1 when absent.
int tParamDecode::Find(std::string_view Name) const {
    for (std::size_t i = 0; i < FEntries.size(); ++i)
        if (SameText(FEntries[i].first, Name)) return int(i);
    return -1;
}

// An empty value removes the entry, as a name=value list does.
void tParamDecode::SetValue(const std::string& Name, const std::string& Value) {
    int index = Find(Name);
    if (Value.empty()) {
        if (index >= 0) FEntries.erase(FEntries.begin() + index);
        return;
    }
    if (index >= 0)
        FEntries[index].second = Value;
    else
        FEntries.emplace_back(Name, Value);
}

// Trace for "-Dev_File" "a.txt": the option creates ("dev_file","") and the end of the step sets
// it to "dev_file"; the next argument replaces that with "a.txt" and clears current, so a
// following plain argument is dropped. "-a x -a" ends with a=a, because the second option resets
// the value to its name. An argument such as "-5" starts with the option character and becomes
// option "5", not a value. A second Decode call appends its arguments, and current starts empty
// again.
void tParamDecode::Decode(const std::vector<std::string>& Args) {
    // Every argument, option or value, is kept in the order given.
    FArguments.insert(FArguments.end(), Args.begin(), Args.end());
    std::string current;
    for (const auto& arg : Args) {
        if (!arg.empty() && arg.front() == FOptionChar) {
            current = FoldText(arg.substr(1));
            // A lone option character names nothing.
            if (!current.empty() && Find(current) < 0) FEntries.emplace_back(current, "");
        } else {
            if (!current.empty() && Find(current) >= 0) SetValue(current, arg);
            current.clear();
        }
        // Each option just seen reads as a flag (name=name) until a value argument replaces it.
        if (!current.empty()) SetValue(current, current);
    }
}

bool tParamDecode::ValueExists(std::string_view Name) const {
    return Find(Name) >= 0;
}

std::string tParamDecode::ReadString(std::string_view Name, std::string_view Default) const {
    int index = Find(Name);
    return index >= 0 ? FEntries[index].second : std::string(Default);
}

int32_t tParamDecode::ReadInteger(std::string_view Name, int32_t Default) const {
    int index = Find(Name);
    int64_t value = 0;
    // Absent, not decimal, or outside int64: the default.
    if (index < 0 || !parseDecimal(FEntries[index].second, value)) return Default;
    // A value that parses as 64-bit but not 32-bit, e.g. 3000000000, gives the default instead of
    // wrapping.
    if (value < INT32_MIN || value > INT32_MAX) return Default;
    return int32_t(value);
}

double tParamDecode::ReadFloat(std::string_view Name, double Default) const {
    return ReadFloat(Name, Default, '.');
}

double tParamDecode::ReadFloat(std::string_view Name, double Default, char DecimalSeparator) const {
    int index = Find(Name);
    if (index < 0) return Default;
    std::string text = FEntries[index].second;
    // With ',' as separator, "1,5" reads as 1.5, while "1.5" gives the default, so a '.' cannot
    // pass for the separator.
    if (DecimalSeparator != '.') {
        if (text.find('.') != std::string::npos) return Default;
        for (char& c : text)
            if (c == DecimalSeparator) c = '.';
    }
    double value = 0;
    return TryStrToFloat(text, value) ? value : Default;
}

bool tParamDecode::ReadFlag(std::string_view Name) const {
    int index = Find(Name);
    // A flag is stored as name=name, so a value equal to the lower-cased name marks it. "-scan
    // scan" therefore reads as a flag too, while "-scan yes" does not.
    return index >= 0 && FEntries[index].second == FEntries[index].first;
}

TStartupOptions TStartupOptions::FromParams(const tParamDecode& p) {
    TStartupOptions o;
    // A present option gives its value and an absent one nullopt; an option with no value gives
    // its own name.
    auto text = [&p](const char* name) -> std::optional<std::string> {
        if (!p.ValueExists(name)) return std::nullopt;
        return p.ReadString(name, "");
    };
    o.LogFile = text("log_file");
    o.DevFile = text("dev_file");
    o.SupDevFile = text("sup_dev_file");
    o.DevUpdateFile = text("dev_update_file");
    o.DevUpdateUrl = text("dev_update_url");
    o.ProgUpdateUrl = text("prog_update_url");
    o.ProgUpdateLog = text("prog_update_log");
    o.AddDev = text("add_dev");
    o.OpenComport = text("open_comport");
    o.OpenTcp = text("open_tcp");
    o.OpenUdp = text("open_udp");
    o.DevMirrorFile = p.ReadFlag("dev_mirror_file");
    o.NoUpdateDev = p.ReadFlag("no_update_dev");
    o.NoUpdateProgram = p.ReadFlag("no_update_program");
    o.NoWeb = p.ReadFlag("no_web");
    o.DebugInfo = p.ReadFlag("debug_info");
    o.NoSplash = p.ReadFlag("no_splash");
    o.Devel = p.ReadFlag("devel");
    o.Scan = p.ReadFlag("scan");
    // Matched without case; any other text, or no option, leaves sdNone.
    const std::string special = p.ReadString("special_dev", "");
    if (SameText(special, "ST7538Q"))
        o.SpecialDevice = sdST7538Q;
    else if (SameText(special, "QUARN"))
        o.SpecialDevice = sdQuarn;
    std::string line = "Command line:";
    for (const auto& arg : p.Arguments()) line += " " + arg;
    // With no arguments the text is just "Command line:".
    o.CommandLineText = std::string(TrimText(line));
    return o;
}

std::vector<uint8_t> ParseDeviceIds(std::string_view Text, std::vector<std::string>* Refused) {
    std::vector<uint8_t> ids;
    for (const auto& item : SplitDelimited(Text, ',')) {
        int64_t id = 0;
        // Non-numbers and 0 are skipped without a message: "1,300,x,0" gives {1} plus one refused
        // message, for 300.
        if (!parseDecimal(item, id) || id == 0) continue;
        // Negative numbers land here too, so "-4" is refused with a message rather than skipped.
        if (id < 1 || id > 255) {
            if (Refused) Refused->push_back("slave ID " + item + " refused: outside 1..255");
            continue;
        }
        ids.push_back(uint8_t(id));
    }
    return ids;
}

TBaud BitrateTextToBaud(std::string_view Text) {
    try {
        // StrToBaud reports an unknown rate by throwing; any std::exception becomes the 19200
        // default.
        return StrToBaud(Text);
    } catch (const std::exception&) {
        return b19200;
    }
}

std::optional<TSerialOpenOption> ParseOpenComportOption(std::string_view Text,
                                                        const std::vector<std::string>& Present) {
    // "ttyUSB0;8N1;RS485_RTS;9600" gives four fields; a fifth or a missing field returns nothing.
    auto fields = splitAt(Text, ';');
    if (fields.size() != 4) return std::nullopt;
    TSerialOpenOption o;
    // Ports are listed as device paths; the option may name the path or the
    // bare device name.
    for (const auto& port : Present)
        if (port == fields[0] || baseName(port) == fields[0]) {
            o.Port = port;
            break;
        }
    if (o.Port.empty()) return std::nullopt;
    o.Format = ShortStrToTransMode(fields[1]);
    std::string type = fields[2];
    for (char& c : type)
        if (c == '_') c = ' ';
    o.Type = StrToConnectionType(type);
    o.Bitrate = BitrateTextToBaud(fields[3]);
    return o;
}

std::optional<TIpOpenOption> ParseOpenIpOption(std::string_view Text) {
    auto fields = splitAt(Text, ';');
    if (fields.size() != 2) return std::nullopt;
    TIpOpenOption o;
    o.Host = fields[0];
    int64_t port = 0;
    o.Port =
        parseDecimal(fields[1], port) && port >= INT32_MIN && port <= INT32_MAX ? int(port) : 0;
    return o;
}

} // namespace kalvo
