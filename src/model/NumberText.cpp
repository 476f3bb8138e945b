#include "model/NumberText.h"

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

constexpr int kMaxWidth = 255;
constexpr int kMaxFloatDigits = 18;

struct Spec {
    bool leftAlign = false;
    int width = -1;
    int precision = -1;
    char type = 0; // lower case
};

std::string Pad(std::string s, const Spec& spec) {
    if (spec.width > 0 && static_cast<int>(s.size()) < spec.width) {
        std::string fill(static_cast<std::size_t>(spec.width) - s.size(), ' ');
        s = spec.leftAlign ? s + fill : fill + s;
    }
    return s;
}

// Fixed, scientific or general text of a long double with '.' as separator,
// independent of the C library's locale.
std::string ToChars(long double v, std::chars_format fmt, int precision) {
    std::vector<char> buf(128);
    for (;;) {
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
        if (r.ec == std::errc()) return std::string(buf.data(), r.ptr);
        buf.resize(buf.size() * 2);
    }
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

// Separators between groups of three digits before position end.
std::string GroupThousands(const std::string& fixed, std::size_t end, char thousand) {
    if (!thousand) return fixed;
    std::size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
    std::string out = fixed.substr(0, start);
    for (std::size_t i = start; i < end; ++i) {
        out += fixed[i];
        std::size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) out += thousand;
    }
    out += fixed.substr(end);
    return out;
}

// "-0.00" and "-0.0E+000" lose their sign; "-0.01" keeps it.
void DropNegativeZero(std::string& s) {
    if (s.empty() || s[0] != '-') return;
    for (char c : s) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return;
    }
    s.erase(0, 1);
}

std::optional<std::string> FormatFloat(long double v, const Spec& spec, const TFormatSettings& fs) {
    if (std::isnan(v)) return std::string("NAN");
    if (std::isinf(v)) return std::string(v < 0 ? "-INF" : "INF");
    std::string s;
    switch (spec.type) {
    case 'f':
    case 'n': {
        int prec = spec.precision < 0 ? 2 : std::min(spec.precision, kMaxFloatDigits);
        s = ToChars(v, std::chars_format::fixed, prec);
        break;
    }
    case 'e': {
        int digits = spec.precision < 0 ? 15 : std::clamp(spec.precision, 1, kMaxFloatDigits);
        s = WideExponent(ToChars(v, std::chars_format::scientific, digits - 1));
        break;
    }
    case 'g': {
        int digits = spec.precision < 0 ? 15 : std::clamp(spec.precision, 1, kMaxFloatDigits);
        s = WideExponent(ToChars(v, std::chars_format::general, digits));
        break;
    }
    default:
        return std::nullopt;
    }
    DropNegativeZero(s);
    std::size_t dot = s.find('.');
    if (dot != std::string::npos) s[dot] = fs.DecimalSeparator;
    if (spec.type == 'n')
        s = GroupThousands(s, dot == std::string::npos ? s.size() : dot, fs.ThousandSeparator);
    return s;
}

std::optional<std::string> FormatInteger(int64_t v, const Spec& spec) {
    std::string digits;
    bool negative = false;
    switch (spec.type) {
    case 'd':
        negative = v < 0;
        digits = std::to_string(negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
        break;
    case 'u':
    case 'x': {
        // Negative numbers show their two's complement, 32 bits wide when
        // they fit, as a 32-bit machine word would.
        uint64_t u = static_cast<uint64_t>(v);
        if (v < 0 && v >= INT32_MIN) u &= 0xFFFFFFFFu;
        if (spec.type == 'u') {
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
    if (spec.precision > 0 && static_cast<int>(digits.size()) < spec.precision)
        digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

} // namespace

TFormatSettings SystemFormatSettings() {
    uint32_t o = gFormatOverride.load(std::memory_order_relaxed);
    if (o & 0x10000u) return {static_cast<char>(o & 0xFF), static_cast<char>((o >> 8) & 0xFF)};
    TFormatSettings fs;
    if (const std::lconv* lc = std::localeconv()) {
        // A separator of several bytes (a multibyte character) cannot be
        // used in 8-bit text; keep the defaults then.
        if (lc->decimal_point && lc->decimal_point[0] && !lc->decimal_point[1])
            fs.DecimalSeparator = lc->decimal_point[0];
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
    gFormatOverride.store(
        0x10000u | static_cast<unsigned char>(settings->DecimalSeparator) |
        (static_cast<uint32_t>(static_cast<unsigned char>(settings->ThousandSeparator)) << 8));
}

std::optional<int64_t> TryParseInteger(std::string_view text, int bits) {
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
    if (r.ec != std::errc() || r.ptr != norm.data() + norm.size()) return std::nullopt;
    return v;
}

std::optional<std::string> SafeFormat(std::string_view pattern, const TFormatArg& arg,
                                      const TFormatSettings& fs) {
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
        Spec spec;
        if (p < n && pattern[p] == '-') {
            spec.leftAlign = true;
            ++p;
        }
        auto number = [&](int& into) -> bool {
            int v = 0;
            bool any = false;
            while (p < n && IsDigit(pattern[p])) {
                v = v * 10 + (pattern[p++] - '0');
                any = true;
                if (v > kMaxWidth) return false;
            }
            if (any) into = v;
            return true;
        };
        if (!number(spec.width)) return std::nullopt;
        if (p < n && pattern[p] == '.') {
            ++p;
            spec.precision = 0;
            if (!number(spec.precision)) return std::nullopt;
        }
        if (p >= n) return std::nullopt;
        char type = pattern[p++];
        if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);
        spec.type = type;
        if (++conversions > 1) return std::nullopt;

        std::optional<std::string> text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x':
            if (arg.type != TFormatArg::Type::Integer) return std::nullopt;
            text = FormatInteger(arg.i, spec);
            break;
        case 'f':
        case 'n':
        case 'e':
        case 'g':
            if (arg.type == TFormatArg::Type::Text) return std::nullopt;
            text = FormatFloat(
                arg.type == TFormatArg::Type::Float ? arg.f : static_cast<long double>(arg.i), spec,
                fs);
            break;
        case 's':
            if (arg.type != TFormatArg::Type::Text) return std::nullopt;
            text = spec.precision >= 0 ? std::string(arg.s.substr(0, spec.precision))
                                       : std::string(arg.s);
            break;
        default:
            return std::nullopt; // '*', an index, an unknown letter
        }
        if (!text) return std::nullopt;
        out += Pad(std::move(*text), spec);
    }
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
    Spec spec;
    spec.type = 'g';
    return *FormatFloat(value, spec, fs);
}

long double ShortestDecimal(float v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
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
