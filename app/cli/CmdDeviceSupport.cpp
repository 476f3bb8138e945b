/*
 * Supports device commands in five ways. It checks a loaded description file and warns about
 * definition lines that the register loader would skip. It finds the register table id, either
 * from --type or from the device's extended identification. It checks a typed number against a
 * register's scaled limits and converts number text between the system's separators and the '.'
 * form. It validates --password-uid and turns a failed signed exchange into a message about
 * credentials. The functions share no state; each reads the context's options or the system format
 * settings as it needs them.
 */
#include "CmdDeviceSupport.h"

#include "common/IniFilesExt.h"
#include "engine/ExtHash.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/DeviceDescription.h"
#include "model/ModbusRegisterDefinition.h"
#include "model/ModbusRegisters.h"
#include "model/NumberText.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace kalvo::cli {

// Skips the general section and prefixes each other section's warnings with the section name in
// brackets, so an empty result means no section gave a warning.
std::vector<std::string> badDefinitionLines(const TCustomIniFile& store) {
    std::vector<std::string> bad;
    for (const std::string& section : store.ReadSections()) {
        if (section == kDescriptionGeneral) continue;
        // The register loader's own rule, so a warning is exactly a line it
        // does not load.
        for (const std::string& w : DescriptionSectionWarnings(store, section))
            bad.push_back("[" + section + "] " + w);
    }
    return bad;
}

// Warnings go to the error stream but do not fail the load; it returns false only when
// loadDescription itself fails.
bool loadDeviceDescription(Context& ctx, const std::string& path, TFixedFormatMemIniFile& store) {
    if (!loadDescription(ctx, path, store)) return false;
    for (const std::string& w : badDefinitionLines(store))
        ctx.err << "kalvo-cli: warning: " << path << ": " << w << "\n";
    return true;
}

// A non-empty --type wins and no bus request is made; otherwise the device is asked for extended
// identification with ctx.tries attempts. It writes an error and returns false if that request
// fails or the reported id is empty.
bool tableIdOf(Context& ctx, TAdvModbusMasterDevice& dev, std::string& id) {
    id = ctx.option("type");
    if (!id.empty()) return true;
    if (TModException r = dev.GetIdentificationExtended(ctx.tries); r != meOk) {
        failed(ctx.err, "kalvo-cli: extended identification: ", r, dev.LastRejectReason());
        return false;
    }
    id = dev.IdentificationExtended().ModbusRegisterTableId;
    if (id.empty()) {
        ctx.err << "kalvo-cli: the device reports no register table id; give it with --type\n";
        return false;
    }
    return true;
}

// Returns an empty string when the value is within the limits or cannot be checked: no definition,
// not an analog register, no limits, an unhandled kind, or text that does not parse as a number.
std::string outsideLimits(const TModbusMasterRegister& reg, const std::string& text) {
    const TModbusRegisterDefinition& def = reg.Definition();
    if (!def.IsSet() || !dynamic_cast<const TModbusMasterAnalogRegister*>(&reg)) return {};
    const bool hasMin = def.Minlink().is_set, hasMax = def.MaxLink().is_set;
    if (!hasMin && !hasMax) return {};
    // Limits are stored raw and unit scales them to shown values; e.g. multiplier 2 and divider 1
    // give unit 2, so Minimum 5 and Maximum 50 become 10 to 100.
    long double unit = 1;
    switch (def.Kind()) {
    case rftInteger:
    case rftWord:
    case rftIntegerOffset:
    case rftDoubleIntegerMulDiv:
    case rftDoubleWordMulDiv:
        unit = def.ScaleMultiplier() / def.ScaleDivider();
        break;
    case rftFloat:
    case rftDoubleInteger:
    case rftDoubleWord:
    case rftHalfPrecisionFloat:
        break;
    default:
        return {};
    }
    const auto number = TryParseFloat(text, SystemFormatSettings());
    if (!number) return {};
    long double lo = static_cast<long double>(def.Minimum()) * unit;
    long double hi = static_cast<long double>(def.Maximum()) * unit;
    if (lo > hi) std::swap(lo, hi); // a negative scale
    // Half a raw step either way rounds to the limit itself.
    const long double slack =
        def.Kind() == rftFloat || def.Kind() == rftHalfPrecisionFloat ? 0 : std::fabs(unit) / 2;
    const std::string name =
        reg.Name().empty() ? "register " + std::to_string(reg.Address()) : reg.Name();
    const auto fs = SystemFormatSettings();
    const bool below = hasMin && *number < lo - slack, above = hasMax && *number > hi + slack;
    if (!below && !above) return {};
    // With both limits set the message gives the range; with one, it names the side that was
    // crossed.
    if (hasMin && hasMax)
        return name + ": " + text + " is outside " + PlainNumberText(lo, fs) + " to " +
               PlainNumberText(hi, fs);
    return name + ": " + text +
           (below ? " is below " + PlainNumberText(lo, fs)
                  : " is above " + PlainNumberText(hi, fs));
}

namespace {
// Registers whose text is a number (not a string, a list text or on/off).
bool numberRegister(const TModbusRegister& reg) {
    const TModbusRegisterDefinition& def = reg.Definition();
    return dynamic_cast<const TModbusMasterAnalogRegister*>(&reg) &&
           !(def.IsSet() && def.Kind() == rftList);
}
} // namespace

// With ',' as separator "1.5" becomes "1,5", but "1.000,5" is left alone because it already holds
// the separator.
std::string typedText(const TModbusRegister& reg, std::string text) {
    const char point = SystemFormatSettings().DecimalSeparator;
    if (!numberRegister(reg) || point == '.' || text.find(point) != std::string::npos) return text;
    std::replace(text.begin(), text.end(), '.', point);
    return text;
}

// Set thousand separators are dropped and the decimal separator becomes '.'; e.g. with '.'
// thousands and ',' decimal, "1.000,5" becomes "1000.5".
std::string recordText(const TModbusRegister& reg, std::string text) {
    if (!numberRegister(reg)) return text;
    const TFormatSettings fs = SystemFormatSettings();
    if (fs.ThousandSeparator != '\0' && fs.ThousandSeparator != fs.DecimalSeparator)
        std::erase(text, fs.ThousandSeparator);
    std::replace(text.begin(), text.end(), fs.DecimalSeparator, '.');
    return text;
}

// Only checks the option's form; the parsed uid and password are discarded, and the text is
// returned unchanged, or empty when the option is absent.
std::string passwordUid(const Context& ctx) {
    const std::string text = ctx.option("password-uid");
    if (text.empty()) return text;
    uint16_t uid = 0;
    std::string password;
    if (!ParsePasswordUidStr(text, uid, password))
        throw UsageError{"--password-uid: the first four characters are the user id in "
                         "hexadecimal (UUUUPASSWORD, e.g. 0002secret)"};
    return text;
}

std::string signedFailureText(const Context& ctx, TModException r, TAuthModbusMasterDevice& dev) {
    std::string text = resultText(r, dev.LastRejectReason());
    const std::string credentials = ctx.option("password-uid");
    // Refused before anything was signed: no key came of the exchange, and
    // the device answered (a time-out says nothing about the user).
    if (r != meIllegalFunction && r != meOk && static_cast<int>(r) < 252 && !credentials.empty() &&
        !dev.HmacSessionSet())
        return "the device refused a session for user id " + credentials.substr(0, 4) + " (" +
               text + ")";
    // Any other result, meOk included, is just the plain result text.
    if (r != meIllegalFunction) return text;
    if (credentials.empty())
        return "the device refused the signature: no credentials given (--password-uid "
               "UUUUPASSWORD) (" +
               text + ")";
    return "the device refused the signature: wrong user id or password (" + text + ")";
}

} // namespace kalvo::cli
