/*
 * Converts between numbers and text using the user's decimal and thousands separators. The
 * separators come from the C locale unless SetSystemFormatSettings has stored an override. Parsing
 * is strict: the text must be a number and nothing else. SafeFormat fills a printf-like pattern
 * with exactly one argument and returns nothing for any pattern it cannot handle, instead of
 * guessing. PlainNumberText and ShortestDecimal produce the short forms that register values are
 * shown with.
 */
#include "model/NumberText.h"

#include "common/NumberFormat.h"
#include "common/TextFormat.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cmath>
#include <vector>

namespace kalvo {

namespace {

// Bit 16 marks an override; bits 0..7 decimal, 8..15 thousands separator.
std::atomic<uint32_t> gFormatOverride{0};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Upper limit for a width or precision in a pattern; a larger number makes SafeFormat reject the
// pattern, so no pattern can ask for huge padding.
constexpr int kMaxWidth = 255;

// The user's separators; register values round as the C library does.
TNumberStyle StyleOf(const TFormatSettings& fs) {
    TNumberStyle style;
    style.decimal = fs.DecimalSeparator;
    style.thousand = fs.ThousandSeparator;
    return style;
}

} // namespace

TFormatSettings SystemFormatSettings() {
    // Bit 16 tells an override apart from none, so an override of two NUL separators (0x10000)
    // still differs from the unset value 0.
    uint32_t o = gFormatOverride.load(std::memory_order_relaxed);
    if (o & 0x10000u) return {static_cast<char>(o & 0xFF), static_cast<char>((o >> 8) & 0xFF)};
    TFormatSettings fs;
    if (const std::lconv* lc = std::localeconv()) {
        // A separator of several bytes (a multibyte character) cannot be
        // used in 8-bit text; keep the defaults then.
        if (lc->decimal_point && lc->decimal_point[0] && !lc->decimal_point[1])
            fs.DecimalSeparator = lc->decimal_point[0];
        // An empty or multibyte thousands separator becomes '\0' (none), while a decimal separator
        // of that kind keeps the default.
        if (lc->thousands_sep)
            fs.ThousandSeparator =
                (lc->thousands_sep[0] && !lc->thousands_sep[1]) ? lc->thousands_sep[0] : '\0';
    }
    return fs;
}

void SetSystemFormatSettings(std::optional<TFormatSettings> settings) {
    if (!settings) {
        gFormatOverride.store(0);
        return;
    }
    // Each char goes through unsigned char so a negative char cannot spill into the other byte;
    // ',' and '.' pack to 0x10000 | 0x2C | 0x2E00 = 0x12E2C.
    gFormatOverride.store(
        0x10000u | static_cast<unsigned char>(settings->DecimalSeparator) |
        (static_cast<uint32_t>(static_cast<unsigned char>(settings->ThousandSeparator)) << 8));
}

std::optional<int64_t> TryParseInteger(std::string_view text, int bits) {
    // Up to 32 bits the text is read as a 32-bit number, otherwise as a 64-bit one.
    if (bits <= 32) {
        int32_t v;
        if (!TryStrToInt(text, v)) return std::nullopt;
        return v;
    }
    int64_t v;
    if (!TryStrToInt64(text, v)) return std::nullopt;
    return v;
}

std::optional<long double> TryParseFloat(std::string_view text, const TFormatSettings& fs) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // The number is rebuilt in C form for from_chars, which reads neither a '+' nor a local
    // separator: "+1,5" with ',' as separator becomes "1.5". A thousands separator or any other
    // character ends the scan and fails the check for trailing text below.
    std::string norm;
    std::size_t p = 0, n = text.size();
    if (p < n && (text[p] == '+' || text[p] == '-')) {
        if (text[p] == '-') norm += '-';
        ++p;
    }
    int digits = 0;
    while (p < n && IsDigit(text[p])) norm += text[p++], ++digits;
    if (p < n && text[p] == fs.DecimalSeparator) {
        norm += '.';
        ++p;
        while (p < n && IsDigit(text[p])) norm += text[p++], ++digits;
    }
    // Digits are counted on both sides of the separator, so ",5" and "5," pass but "," or a lone
    // sign fails.
    if (digits == 0) return std::nullopt;
    if (p < n && (text[p] == 'e' || text[p] == 'E')) {
        norm += 'e';
        ++p;
        if (p < n && (text[p] == '+' || text[p] == '-')) norm += text[p++];
        int expDigits = 0;
        while (p < n && IsDigit(text[p])) norm += text[p++], ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (p != n) return std::nullopt;
    long double v = 0;
    auto r = std::from_chars(norm.data(), norm.data() + norm.size(), v);
    // A value out of range for long double makes from_chars report an error, which is answered
    // with nothing.
    if (r.ec != std::errc() || r.ptr != norm.data() + norm.size()) return std::nullopt;
    return v;
}

std::optional<std::string> SafeFormat(std::string_view pattern, const TFormatArg& arg,
                                      const TFormatSettings& fs) {
    // Grammar: %[-][width][.precision]type, with the type letter in any case and "%%" for a
    // literal percent sign.
    std::string out;
    int conversions = 0;
    std::size_t p = 0, n = pattern.size();
    while (p < n) {
        char c = pattern[p++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (p < n && pattern[p] == '%') {
            out += '%';
            ++p;
            continue;
        }
        TNumberLayout layout;
        if (p < n && pattern[p] == '-') {
            layout.leftAlign = true;
            ++p;
        }
        auto number = [&](int& into) -> bool {
            int v = 0;
            bool any = false;
            while (p < n && IsDigit(pattern[p])) {
                v = v * 10 + (pattern[p++] - '0');
                any = true;
                // Checking after each digit keeps v from overflowing as well as bounding it.
                if (v > kMaxWidth) return false;
            }
            if (any) into = v;
            return true;
        };
        if (!number(layout.width)) return std::nullopt;
        if (p < n && pattern[p] == '.') {
            ++p;
            // A '.' with no digits after it means precision 0.
            layout.precision = 0;
            if (!number(layout.precision)) return std::nullopt;
        }
        if (p >= n) return std::nullopt;
        char type = pattern[p++];
        if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);
        layout.type = type;
        // There is only one argument, so a second conversion is rejected.
        if (++conversions > 1) return std::nullopt;

        std::optional<std::string> text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x':
            if (arg.type != TFormatArg::Type::Integer) return std::nullopt;
            text = FormatIntegerField(arg.i, layout, true);
            break;
        case 'f':
        case 'n':
        case 'e':
        case 'g':
            if (arg.type == TFormatArg::Type::Text) return std::nullopt;
            // The float conversions also take an integer argument, converted to long double; the
            // integer ones take only an integer.
            text = FormatFloatField(
                arg.type == TFormatArg::Type::Float ? arg.f : static_cast<long double>(arg.i),
                layout, StyleOf(fs));
            break;
        case 's':
            if (arg.type != TFormatArg::Type::Text) return std::nullopt;
            text = layout.precision >= 0 ? std::string(arg.s.substr(0, layout.precision))
                                         : std::string(arg.s);
            break;
        default:
            return std::nullopt; // '*', an index, an unknown letter
        }
        if (!text) return std::nullopt;
        out += PadField(std::move(*text), layout);
    }
    // A pattern with no conversion at all is rejected as well.
    if (conversions != 1) return std::nullopt;
    return out;
}

std::string PlainNumberText(long double value, const TFormatSettings& fs) {
    // Below 1e15 every whole long double is exact in an int64_t.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15L) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        return std::string(buf, r.ptr); // a negative zero converts to 0
    }
    TNumberLayout layout;
    layout.type = 'g';
    return *FormatFloatField(value, layout, StyleOf(fs));
}

long double ShortestDecimal(float v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    // to_chars gives the shortest digits that read back as the same float. Parsing them into a
    // long double yields the decimal that was typed, so 0.1f becomes 0.1L rather than
    // 0.100000001490116….
    auto w = std::to_chars(buf, buf + sizeof buf, v);
    long double out = v;
    std::from_chars(buf, w.ptr, out);
    return out;
}

std::string FormatErrorText(std::string_view pattern) {
    return "Format '" + std::string(pattern) + "' invalid or incompatible with argument";
}

std::string IntToStr(int64_t value) {
    return std::to_string(value);
}

} // namespace kalvo
