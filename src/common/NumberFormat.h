#pragma once
// One field of the display-format language that register formats and
// scripts' Format share: %[-][width][.precision]type with d, u, x
// (integers), f, n, e, g (floating point). The pattern's grammar stays with
// each caller (a register pattern allows one conversion, a script several
// with argument indexes); this is the text of one converted number.
//
// Floating-point text never follows the C library's locale: the separators
// come from the style, and "-0.00" loses its sign (a reading that rounds to
// nothing has none).
#include <cstdint>
#include <optional>
#include <string>

namespace kalvo {

struct TNumberLayout {
    bool leftAlign = false;
    int width = -1;     // none
    int precision = -1; // the type's default
    char type = 0;      // lower case
};

struct TNumberStyle {
    char decimal = '.';
    char thousand = ','; // '\0' when there is none
    // A value exactly half way between two texts goes away from zero (2.5
    // with no decimals is 3), as Pascal rounds; otherwise to the even one,
    // as the C library does. For values that are doubles.
    bool tiesAwayFromZero = false;
    // 'g' writes "1.5E7" and "1E-5" instead of "1.5E+007" and "1E-005".
    bool shortExponent = false;
};

// The largest precision a floating-point field shows.
constexpr int kMaxFloatDigits = 18;

// f and n (precision = decimals, default 2; n groups thousands), e (precision
// = significant digits, default 15, at least three exponent digits) and g
// (at most precision significant digits, default 15); NAN, INF and -INF for
// the values that are no numbers. nullopt for another type. No padding.
std::optional<std::string> FormatFloatField(long double v, const TNumberLayout& layout,
                                            const TNumberStyle& style);

// d (signed), u (unsigned) and x (upper-case hexadecimal); a precision pads
// the digits with zeros. With word32, a negative number that fits 32 bits
// shows its 32-bit two's complement in u and x, as a 32-bit machine word
// would; else its 64-bit one. nullopt for another type. No padding.
std::optional<std::string> FormatIntegerField(int64_t v, const TNumberLayout& layout, bool word32);

// Pads the text with spaces to the field's width (on the right when leftAlign).
std::string PadField(std::string text, const TNumberLayout& layout);

// Puts the separator between groups of three digits before position end
// (after a leading '-'); a '\0' separator leaves the text as it is.
std::string GroupThousands(const std::string& text, std::size_t end, char separator);

} // namespace kalvo
