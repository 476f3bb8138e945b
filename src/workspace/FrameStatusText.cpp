/*
 * Builds the status texts the frame and the device list show: failure descriptions that number
 * device exceptions, the table panel label with its tick or warning marker, the advice for a table
 * without description, and the warning shown when a typed value was clamped by the register.
 */
#include "workspace/FrameStatusText.h"

#include "model/ModbusRegisters.h"
#include "model/NumberText.h"

#include <cmath>

namespace kalvo {

// Results 1 to 251 are numbered: 4, for example, gives "exception 4 " followed by
// ModExceptionToStr(4)'s text. Any other result is its text alone.
std::string FailureText(TModException result) {
    if (result >= 1 && result <= 251)
        return "exception " + std::to_string(result) + " " + ModExceptionToStr(result);
    return ModExceptionToStr(result);
}

std::string TablePanelText(const std::string& tableId, bool described, bool answered) {
    const std::string text = "Table: " + tableId;
    if (!described) return "{WARNING} " + text;
    return answered ? "{TICK} " + text : text;
}

std::string MissingDescriptionText(const std::string& tableId) {
    return "{WARNING} No description of table " + tableId +
           ": start with -dev_file naming a description file that has it, or disconnect and "
           "import one";
}

std::string FailingDeviceText(TModException lastFailure) {
    if (lastFailure >= 1 && lastFailure <= 251)
        return "{EXCLAMATION} The device refuses: " + FailureText(lastFailure);
    return "{EXCLAMATION} No valid answer: " + FailureText(lastFailure);
}

std::string LimitedEntryText(const TModbusMasterRegister& reg, std::string_view typed) {
    // Only analog registers that are not lists can warn, and only when both the typed text and the
    // shown text parse as numbers.
    if (!dynamic_cast<const TModbusMasterAnalogRegister*>(&reg) ||
        reg.Definition().Kind() == rftList)
        return {};
    const TFormatSettings fs = SystemFormatSettings();
    const std::string shown = reg.AsString();
    const auto x = TryParseFloat(typed, fs);
    const auto y = TryParseFloat(shown, fs);
    if (!x || !y) return {};
    // What the display rounds away is no limit: one step of its last digit.
    const std::size_t point = shown.find(fs.DecimalSeparator);
    const int decimals = point == std::string::npos ? 0 : int(shown.size() - point - 1);
    // The tolerance is one unit of the last shown digit. With '.' as separator, shown "57.60"
    // gives decimals 2 and a tolerance of 0.01, so a typed "57.605" stays silent while a typed
    // "60" warns.
    if (std::fabs(*x - *y) <= std::pow(10.0L, -decimals)) return {};
    const std::string unit = reg.Definition()._Unit();
    return "{WARNING} " + reg.Caption() + ": limited to " + shown +
           (unit.empty() ? "" : " " + unit);
}

} // namespace kalvo
