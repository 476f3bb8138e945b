/*
 * Converts the shared bus vocabulary to and from text and numbers: result codes to readable words,
 * frame formats to data bits, parity and stop bits, baud enum values to rates and back, and the
 * format and connection names kept in settings. The text and rate tables are indexed by enum
 * value, so their order has to follow the enums'. Each text lookup falls back to a fixed default
 * rather than failing, while StrToBaud throws on text that is not a number.
 */
#include "link/ModbusTypes.h"

#include "common/StringListTypes.h"
#include "common/TextFormat.h"

#include <stdexcept>

namespace kalvo {

// Codes with no entry, such as 9 or 12..251, give "unknown"; 252..255 are the link's own results,
// not slave exceptions.
std::string ModExceptionToStr(TModException code) {
    switch (code) {
    case 0:
        return "ok";
    case 1:
        return "illegal function";
    case 2:
        return "illegal data access";
    case 3:
        return "illegal data value";
    case 4:
        return "slave device failure";
    case 5:
        return "acknowledge";
    case 6:
        return "slave device busy";
    case 7:
        return "negative acknowledge";
    case 8:
        return "memory parity error";
    case 10:
        return "gateway path unavailable";
    case 11:
        return "gateway device failed to respond";
    case 252:
        return "crc error";
    case 253:
        return "bad reply";
    case 254:
        return "port closed";
    case 255:
        return "time-out";
    default:
        return "unknown";
    }
}

namespace {
// Entry i is the text of TTransMode value i, so rows follow the enum order that settings store;
// kLongTexts and kShortTexts must stay in step.
constexpr const char* kLongTexts[kTransModeCount] = {
    "8E1 RTU", "8O1 RTU", "8N2 RTU", "7E1 ASCII", "7O1 ASCII", "7N2 ASCII", "8N1 RTU", "7N1 ASCII"};
constexpr const char* kShortTexts[kTransModeCount] = {"8E1", "8O1", "8N2", "7E1",
                                                      "7O1", "7N2", "8N1", "7N1"};
constexpr const char* kConnTexts[kConnectionTypeCount] = {"RS232", "RS485 Auto", "RS485 RTS"};
// kBauds[i] is the rate of TBaud value i; the first kBaudCount (8, up to 115200) are device rates,
// the last three only port rates.
constexpr int kBauds[kPortBaudCount] = {1200,  2400,   4800,   9600,   19200, 38400,
                                        57600, 115200, 230400, 460800, 921600};

// Trims the text, then returns the index of the first entry SameText accepts, else fallback;
// callers cast that index straight to the enum.
template <size_t N> int lookup(const char* const (&texts)[N], std::string_view text, int fallback) {
    text = TrimText(text);
    for (size_t i = 0; i < N; ++i)
        if (SameText(text, texts[i])) return static_cast<int>(i);
    return fallback;
}
} // namespace

TransModeInfo TransModeSettings(TTransMode mode) {
    switch (mode) {
    case tm8E1:
        return {8, TParity::Even, 1};
    case tm8O1:
        return {8, TParity::Odd, 1};
    case tm8N2:
        return {8, TParity::None, 2};
    case tm7E1:
        return {7, TParity::Even, 1};
    case tm7O1:
        return {7, TParity::Odd, 1};
    case tm7N2:
        return {7, TParity::None, 2};
    case tm8N1:
        return {8, TParity::None, 1};
    case tm7N1:
        return {7, TParity::None, 1};
    }
    // Reached only for a value outside the enum, which then reads as 8E1, the same default the
    // text lookup uses.
    return {8, TParity::Even, 1};
}

bool TransModeIsAscii(TTransMode mode) {
    // Only the ASCII modes have 7 data bits: tm7N2 gives true, tm8N2 false.
    return TransModeSettings(mode).dataBits == 7;
}

int BaudToInt(TBaud baud) {
    // An out-of-range value gives 19200 rather than reading past the table.
    return baud >= 0 && baud < kPortBaudCount ? kBauds[baud] : kBauds[b19200];
}

// Searches all 11 rates, so 921600 gives b921600 where IntToBaud would give b19200.
std::optional<TBaud> PortBaudOf(long long bps) {
    for (int i = 0; i < kPortBaudCount; ++i)
        if (kBauds[i] == bps) return static_cast<TBaud>(i);
    return std::nullopt;
}

TBaud IntToBaud(long long bps) {
    // Only the first 8 rates count: 9600 gives b9600, while 230400 falls through to b19200.
    for (int i = 0; i < kBaudCount; ++i)
        if (kBauds[i] == bps) return static_cast<TBaud>(i);
    return b19200;
}

TBaud StrToBaud(std::string_view text) {
    std::string s(TrimText(text));
    size_t used = 0;
    // stoll also throws std::out_of_range for a number too big for long long.
    long long v = std::stoll(s, &used); // throws on non-numeric text, like the integer conversion
    // Rejects trailing text stoll stops at, e.g. "9600x" uses 4 of 5 characters.
    if (used != s.size()) throw std::invalid_argument("'" + s + "' is not a valid integer value");
    return IntToBaud(v);
}

std::string TransModeToStr(TTransMode mode) {
    // A mode outside the enum gives an empty string rather than throwing.
    return mode >= 0 && mode < kTransModeCount ? kLongTexts[mode] : "";
}
std::string TransModeToShortStr(TTransMode mode) {
    return mode >= 0 && mode < kTransModeCount ? kShortTexts[mode] : "";
}
TTransMode StrToTransMode(std::string_view text) {
    // Unmatched text gives tm8E1.
    return static_cast<TTransMode>(lookup(kLongTexts, text, tm8E1));
}
TTransMode ShortStrToTransMode(std::string_view text) {
    return static_cast<TTransMode>(lookup(kShortTexts, text, tm8E1));
}

std::string ConnectionTypeToStr(TConnectionType type) {
    return type >= 0 && type < kConnectionTypeCount ? kConnTexts[type] : "";
}
TConnectionType StrToConnectionType(std::string_view text) {
    // Unmatched text gives ctRS485Auto.
    return static_cast<TConnectionType>(lookup(kConnTexts, text, ctRS485Auto));
}

} // namespace kalvo
