/*
 * Turns one number into the text of one format field; padding is left to PadField. Floating-point
 * text comes from std::to_chars, so the C locale never applies. Rounded moves exact halves away
 * from zero when the style asks for it. The exponent is then reshaped, a negative zero loses its
 * sign, and the decimal character is set before 'n' groups thousands.
 */
#include "common/NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kalvo {

namespace {

// Fixed, scientific or general text with '.', independent of the locale.
std::string ToChars(long double v, std::chars_format fmt, int precision) {
    std::vector<char> buf(128);
    for (;;) {
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
        if (r.ec == std::errc()) return std::string(buf.data(), r.ptr);
        buf.resize(buf.size() * 4);
    }
}

// Whether v lies exactly half way between the two texts of prec digits
// (fractional digits for fixed, significant ones otherwise): its exact
// decimal expansion goes on by a single 5 after them. Every double has a
// finite expansion, 767 significant digits at most.
bool ExactTie(long double v, std::chars_format fmt, int prec) {
    std::string digits;
    std::size_t cut;
    if (fmt == std::chars_format::fixed) {
        // A double has at most 1074 fractional digits, so this text is exact. cut indexes the
        // first digit dropped: 2.5 at prec 0 gives digits "25000…" and cut 1, which is a '5'
        // followed only by zeros, so it is a tie.
        const std::string exact = ToChars(std::fabs(v), fmt, 1100);
        const std::size_t dot = exact.find('.');
        digits = exact.substr(0, dot) + exact.substr(dot + 1);
        cut = dot + static_cast<std::size_t>(prec);
    } else {
        // Here digits holds the significant digits. cut is prec+1 for scientific, whose prec
        // counts only the digits after the point, and prec (at least 1) for general. For example,
        // 1.25 at scientific prec 1 gives "125…" and cut 2, which is a tie.
        const std::string exact = ToChars(std::fabs(v), std::chars_format::scientific, 800);
        digits = exact.substr(0, 1) + exact.substr(2, exact.find('e') - 2);
        cut = static_cast<std::size_t>(fmt == std::chars_format::scientific ? prec + 1
                                                                            : std::max(prec, 1));
    }
    return cut < digits.size() && digits[cut] == '5' &&
           digits.find_first_not_of('0', cut + 1) == std::string::npos;
}

std::string Rounded(long double v, std::chars_format fmt, int prec, bool tiesAway) {
    std::string s = ToChars(v, fmt, prec);
    if (tiesAway && v != 0 && std::isfinite(v)) {
        // Only a value within one step of a rounding boundary can be a tie.
        const double d = static_cast<double>(v);
        // If v is a tie that to_chars rounded toward zero, the next double away from zero rounds
        // away, so up differs. If s already rounded away, up equals s and nothing changes. So 2.5
        // at prec 0 goes from "2" to "3", while 3.5 stays "4".
        std::string up = ToChars(std::nextafter(d, std::copysign(HUGE_VAL, d)), fmt, prec);
        if (up != s && ExactTie(v, fmt, prec)) s = std::move(up);
    }
    return s;
}

// "1.5e+05" -> "1.5E+005": an upper-case E and at least three exponent digits.
std::string WideExponent(std::string s) {
    std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    s[e] = 'E';
    std::size_t digits = e + 2; // after the sign
    std::size_t count = s.size() - digits;
    if (count < 3) s.insert(digits, 3 - count, '0');
    return s;
}

// "1.5e+07" -> "1.5E7", "1e-05" -> "1E-5".
std::string ShortExponent(const std::string& s) {
    std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string exp = s.substr(e + 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    // Skips the sign and leading zeros but keeps the last digit, so "1.5e+00" becomes "1.5E0".
    std::size_t i = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return s.substr(0, e) + "E" + (neg ? "-" : "") + exp.substr(i);
}

// "-0.00" and "-0.0E+000" lose their sign; "-0.01" keeps it.
void DropNegativeZero(std::string& s) {
    if (s.empty() || s[0] != '-') return;
    // Only the mantissa counts: any digit from 1 to 9 before the exponent keeps the sign.
    for (char c : s) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return;
    }
    s.erase(0, 1);
}

} // namespace

std::optional<std::string> FormatFloatField(long double v, const TNumberLayout& layout,
                                            const TNumberStyle& style) {
    if (std::isnan(v)) return std::string("NAN");
    if (std::isinf(v)) return std::string(v < 0 ? "-INF" : "INF");
    std::string s;
    switch (layout.type) {
    case 'f':
    case 'n': {
        int prec = layout.precision < 0 ? 2 : std::min(layout.precision, kMaxFloatDigits);
        s = Rounded(v, std::chars_format::fixed, prec, style.tiesAwayFromZero);
        break;
    }
    case 'e': {
        int digits = layout.precision < 0 ? 15 : std::clamp(layout.precision, 1, kMaxFloatDigits);
        // Scientific precision counts the digits after the point, hence digits - 1. With precision
        // 3, 1234.5 becomes "1.23e+03" and then "1.23E+003".
        s = WideExponent(
            Rounded(v, std::chars_format::scientific, digits - 1, style.tiesAwayFromZero));
        break;
    }
    case 'g': {
        int digits = layout.precision < 0 ? 15 : std::clamp(layout.precision, 1, kMaxFloatDigits);
        s = Rounded(v, std::chars_format::general, digits, style.tiesAwayFromZero);
        s = style.shortExponent ? ShortExponent(s) : WideExponent(s);
        break;
    }
    default:
        return std::nullopt;
    }
    // The dot is found after the sign is dropped, and the decimal character replaces it in place,
    // so its position still marks where grouping ends. For example, "-1234567.89" with ',' becomes
    // "-1,234,567.89".
    DropNegativeZero(s);
    std::size_t dot = s.find('.');
    if (dot != std::string::npos) s[dot] = style.decimal;
    if (layout.type == 'n')
        s = GroupThousands(s, dot == std::string::npos ? s.size() : dot, style.thousand);
    return s;
}

std::optional<std::string> FormatIntegerField(int64_t v, const TNumberLayout& layout, bool word32) {
    std::string digits;
    bool negative = false;
    switch (layout.type) {
    case 'd':
        negative = v < 0;
        // Negating as uint64_t gives the magnitude even for INT64_MIN, whose int64_t negation
        // would overflow.
        digits = std::to_string(negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        break;
    case 'u':
    case 'x': {
        uint64_t u = static_cast<uint64_t>(v);
        // Only values from INT32_MIN to -1 are masked: -1 shows FFFFFFFF and 4294967295. Without
        // word32, or for any value below INT32_MIN, all 64 bits show.
        if (word32 && v < 0 && v >= INT32_MIN) u &= 0xFFFFFFFFu;
        if (layout.type == 'u') {
            digits = std::to_string(u);
        } else {
            char buf[20];
            auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
            digits.assign(buf, r.ptr);
            for (char& c : digits)
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
        }
        break;
    }
    default:
        return std::nullopt;
    }
    // The zeros go in before the sign, so -5 at precision 3 is "-005". A precision of 0 or less
    // changes nothing.
    if (layout.precision > 0 && static_cast<int>(digits.size()) < layout.precision)
        digits.insert(0, static_cast<std::size_t>(layout.precision) - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

std::string PadField(std::string s, const TNumberLayout& layout) {
    if (layout.width > 0 && static_cast<int>(s.size()) < layout.width) {
        std::string fill(static_cast<std::size_t>(layout.width) - s.size(), ' ');
        s = layout.leftAlign ? s + fill : fill + s;
    }
    return s;
}

std::string GroupThousands(const std::string& text, std::size_t end, char separator) {
    if (!separator) return text;
    std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    std::string out = text.substr(0, start);
    // left counts the digits still before end, and a separator follows a digit when left is a
    // positive multiple of three. So "1234" with end 4 gives "1,234", and the text from end on is
    // copied unchanged.
    for (std::size_t i = start; i < end; ++i) {
        out += text[i];
        std::size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) out += separator;
    }
    out += text.substr(end);
    return out;
}

} // namespace kalvo
