#pragma once
// Numbers as text for the register model: the integer syntax of definition
// lines, locale numbers typed by the user, and the display formatter that
// turns a description file's format pattern into text.
//
// Format patterns arrive from description files (and from the web), so they
// are never handed to printf: SafeFormat interprets them itself and refuses
// anything it does not understand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo {

// The separators the user's numbers are shown and typed with.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ','; // '\0' when the locale has none
};

// The separators of the C library's current locale (localeconv() at the time
// of the call), unless an override is in force. A program shows the user's
// separators only after it called setlocale(LC_ALL, "") at start; every main
// does that first (a Qt application's constructor does it as well). Stored
// files never use these: they use the fixed text format of common/TextFormat.h.
TFormatSettings SystemFormatSettings();
// Replaces the locale's separators for the whole process (tests, a settings
// dialog); nullopt returns to the locale.
void SetSystemFormatSettings(std::optional<TFormatSettings> settings);

// Integer syntax of definition lines and masks (TryStrToInt): optional leading spaces, an
// optional sign, then decimal digits, or hexadecimal digits after '$', 'x',
// 'X', '0x' or '0X'; nothing may follow. Decimal numbers must fit the signed
// width; hexadecimal numbers may use every bit of it (so "$FFFFFFFF" is -1 at
// 32 bits). bits is 32 or 64.
std::optional<int64_t> TryParseInteger(std::string_view text, int bits = 64);

// A decimal number as the user types it: optional spaces around, optional
// sign, digits with at most one decimal separator (given by the settings),
// optional exponent. No thousands separators.
std::optional<long double> TryParseFloat(std::string_view text, const TFormatSettings& fs);

// The value a pattern is applied to.
struct TFormatArg {
    enum class Type { Integer, Float, Text };
    Type type = Type::Integer;
    int64_t i = 0;
    long double f = 0;
    std::string_view s;

    static TFormatArg Int(int64_t v) { return {Type::Integer, v, 0, {}}; }
    static TFormatArg Float(long double v) { return {Type::Float, 0, v, {}}; }
    static TFormatArg Text(std::string_view v) { return {Type::Text, 0, 0, v}; }
};

// Applies a pattern with exactly one conversion: '%' ['-'] [width] ['.' precision]
// and one of d, u, x (integers), f, n, e, g (floating point), s (text); "%%"
// is a literal percent sign. An integer argument may be shown with a
// floating-point conversion (it widens exactly); a floating-point argument is
// never shown with d, u or x, and text only with s. No conversion, a second
// conversion, an unknown letter, an argument index, '*' or a width or
// precision above 255 is refused (nullopt). Floating-point text uses the
// decimal separator of the settings and never shows a negative zero ("-0.0"
// is "0.0": a reading that rounds to nothing has no sign).
std::optional<std::string> SafeFormat(std::string_view pattern, const TFormatArg& arg,
                                      const TFormatSettings& fs);

// A number shown without a pattern: a whole number as an integer, any other
// with up to 15 significant digits as "%g" does, with the settings' decimal
// separator. Never "-0".
std::string PlainNumberText(long double value, const TFormatSettings& fs);

// The shortest decimal number that reads back as v, widened: a float shows
// 0.1 and not the 0.100000001490116 its bits hold.
long double ShortestDecimal(float v);

// The text shown in place of a value whose pattern was refused.
std::string FormatErrorText(std::string_view pattern);

// "%d" of a signed number, without any pattern.
std::string IntToStr(int64_t value);

} // namespace kalvo
