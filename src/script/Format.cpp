/*
 * Converts between script values and text. formatText walks a printf-like pattern, keeping one
 * argument cursor that '*' widths and "index:" prefixes both move. parseInt and parseFloat accept
 * a whole string or nothing. The date routines convert between local civil time and day counts
 * through daysFromCivil and civilFromDays, offset by kUnixEpochDays. formatFloat goes from
 * splitSections to parseSection to applySection, and applySection and floatToStrF share one
 * decimal pipeline: decimalOf, then roundDecimal, then splitDecimal. Malformed patterns and bad
 * dates raise Error with the class name EConvertError.
 */
#include "script/Format.h"

#include "common/NumberFormat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace kalvo::script {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127; only single-byte
// letters change.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Script number texts: '.' and ',' whatever the user's locale (the script's
// own parser reads only '.'), ties away from zero as Pascal rounds, and
// short exponents ("1E20").
const TNumberStyle kScriptStyle{'.', ',', true, true};

// Only the type and precision of the layout are set, so width and alignment stay at the layout's
// defaults and no padding is added here.
std::string field(double v, char type, int precision) {
    TNumberLayout layout;
    layout.type = type;
    layout.precision = precision;
    return *FormatFloatField(v, layout, kScriptStyle);
}

// Callers pass only non-finite values, so anything that is not NaN is treated as an infinity and
// its sign comes from the comparison.
std::string specialFloat(double v) {
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

// The message quotes the whole pattern, not the offending conversion.
[[noreturn]] void badFormat(const std::string& pattern) {
    throw Error("Format '" + pattern + "' invalid or incompatible with argument", "EConvertError");
}

} // namespace

std::string floatToStr(double v) {
    return field(v, 'g', 15);
}

// A negative decimals count is clamped to 0; the 'n' type adds thousands grouping.
std::string fixedToStr(double v, int decimals, bool thousands) {
    return field(v, thousands ? 'n' : 'f', std::max(decimals, 0));
}

// One left-to-right pass over the pattern. The cursor `next` is shared by readNumber, which
// consumes '*' arguments, and by each conversion, so an "index:" prefix also moves later
// conversions. For example, "%1:s %s" with args "a", "b", "c" gives "b c".
std::string formatText(const std::string& pattern, const std::vector<Value>& args) {
    std::string out;
    size_t next = 0; // next argument
    size_t i = 0;
    const size_t n = pattern.size();
    // Handles a '*' by consuming an Int argument in the range 0 to 1000000, or reads decimal
    // digits with the same cap so the int cast cannot overflow. It returns false, leaving target
    // untouched, when neither a '*' nor a digit is present.
    auto readNumber = [&](int& target) -> bool {
        if (i < n && pattern[i] == '*') {
            if (next >= args.size() || args[next].type() != Type::Int) badFormat(pattern);
            int64_t v = args[next++].rawInt();
            if (v < 0 || v > 1000000) badFormat(pattern);
            target = static_cast<int>(v);
            ++i;
            return true;
        }
        if (i >= n || !std::isdigit(static_cast<unsigned char>(pattern[i]))) return false;
        int64_t v = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
            v = v * 10 + (pattern[i] - '0');
            if (v > 1000000) badFormat(pattern);
            ++i;
        }
        target = static_cast<int>(v);
        return true;
    };
    while (i < n) {
        char c = pattern[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        // "%%" emits one literal percent and uses no argument.
        if (i < n && pattern[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[index:][-][width][.prec]type
        int first = -1;
        // The position and the argument cursor are saved so that a number that turns out to be a
        // width can be read again.
        const size_t save = i, saveNext = next;
        // Only a number followed directly by ':' is an index. In "%5d" the 5 is read, 'd' follows,
        // and both i and next are rewound so the 5 is parsed again as the width.
        if (readNumber(first) && i < n && pattern[i] == ':') {
            next = static_cast<size_t>(first);
            ++i;
        } else {
            // Not an index after all: a '*' read here was the width's, and
            // its argument is taken again below.
            i = save;
            next = saveNext;
        }
        bool left = false;
        if (i < n && pattern[i] == '-') {
            left = true;
            ++i;
        }
        int width = -1, prec = -1;
        // A missing width leaves -1, which the layout treats as no width.
        readNumber(width);
        if (i < n && pattern[i] == '.') {
            ++i;
            // A '.' must be followed by digits or '*'; "%.d" raises.
            if (!readNumber(prec)) badFormat(pattern);
        }
        // A pattern that ends after '%' or after its flags has no type letter and is rejected.
        if (i >= n) badFormat(pattern);
        // The type letter is matched case-insensitively, so "%D" works like "%d".
        char type = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[i++])));
        // Every conversion needs an argument at the cursor, including one reached through an
        // index.
        if (next >= args.size()) badFormat(pattern);
        const TNumberLayout layout{left, width, prec, type};
        const Value& a = args[next++];
        std::string text;
        switch (type) {
        case 'd':
        case 'u':
        case 'x':
            // Integer types accept only Int values; a float argument raises rather than being
            // truncated.
            if (a.type() != Type::Int) badFormat(pattern);
            text = *FormatIntegerField(a.rawInt(), layout, false);
            break;
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm': {
            if (!a.isNumber()) badFormat(pattern);
            TNumberLayout money = layout; // money is a number with thousands here
            if (type == 'm') money.type = 'n';
            text = *FormatFloatField(a.toDouble(), money, kScriptStyle);
            break;
        }
        // Arrays, objects, routines and sets have no text form here. For other values the
        // precision cuts the text, so "%.3s" of "abcdef" gives "abc".
        case 's': {
            if (a.type() == Type::Array || a.type() == Type::Object || a.type() == Type::Routine ||
                a.type() == Type::Set)
                badFormat(pattern);
            text = a.toString();
            if (prec >= 0 && text.size() > static_cast<size_t>(prec))
                text.resize(static_cast<size_t>(prec));
            break;
        }
        // Any other type letter raises EConvertError.
        default:
            badFormat(pattern);
        }
        // Width and left alignment are applied here, after the per-type text is complete, for
        // every type alike.
        text = PadField(std::move(text), layout);
        // The combined length is checked before appending, so the output never grows past
        // kMaxStringLength.
        if (out.size() + text.size() > kMaxStringLength)
            throw Error("String too long", "EOutOfMemory");
        out += text;
    }
    return out;
}

// Only spaces and tabs are skipped, and only at the front. from_chars must reach the end of the
// string, so trailing blanks or any other characters give nullopt.
std::optional<int64_t> parseInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A string that is only a sign or a hex prefix has no digits and fails.
    if (i >= text.size()) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), v, base);
    // from_chars for an unsigned type rejects a second sign, so "--5" and "+-5" fail here.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (base == 16) {
        // Hex reads the bit pattern, so $FFFFFFFFFFFFFFFF is -1.
        int64_t s = static_cast<int64_t>(v);
        // Hex negation wraps in two's complement, so "-$1" gives -1.
        return neg ? static_cast<int64_t>(0 - v) : s;
    }
    if (neg) {
        // One more than INT64_MAX is allowed so that "-9223372036854775808" reaches INT64_MIN: 0 -
        // 2^63 as an unsigned value casts to the minimum.
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Surrounding whitespace of any kind is trimmed at both ends. One leading sign is taken off and
// applied after parsing, so "-0" gives negative zero.
std::optional<double> parseFloat(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (b == e) return std::nullopt;
    bool neg = false;
    if (text[b] == '+' || text[b] == '-') neg = text[b++] == '-';
    // Only digits, one point and an exponent: no "inf" or "nan" words.
    for (size_t i = b; i < e; ++i) {
        char c = text[i];
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '+' || c == '-'))
            return std::nullopt;
    }
    // Rejects a sign alone and a second sign such as "+-1". The character filter above already
    // ruled out letters other than 'e'.
    if (b == e || text[b] == '+' || text[b] == '-') return std::nullopt;
    double v = 0;
    // The general format accepts both fixed and exponent forms; from_chars itself rejects a second
    // point or a misplaced exponent.
    auto r = std::from_chars(text.data() + b, text.data() + e, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + e) return std::nullopt;
    return neg ? -v : v;
}

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are shifted to start in March so that February's leap day falls at the end of the
    // year.
    y -= m <= 2;
    // Counts 400-year eras of 146097 days, using floor division so that negative years land in the
    // right era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the day of the year counted from March 1: March 1 is 0 and January 1 is (153*10+2)/5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; then 4*146097
    // + 135080 = 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: it rebases the count to the same March-based eras and rebuilds the
// year, month and day.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days inside the era before dividing by 365, so the last day of a 366-day
    // year stays in that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 is March; mp 10 and 11 become January and February, which belong to the next civil
    // year, hence the increment below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// daysFromCivil counts from 1970, and adding this value turns that count into the script's day
// numbers.
constexpr int64_t kUnixEpochDays = 25569; // 1970-01-01 as a date value

const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
const char* const kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonLong[] = {"January",   "February", "March",    "April",
                                "May",       "June",     "July",     "August",
                                "September", "October",  "November", "December"};

// Pads with leading zeros but never truncates, so a five-digit year keeps all its digits.
std::string pad(int64_t v, size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

} // namespace

// The civil date and clock time come from the local time zone, so the value is local wall-clock
// time. The milliseconds are taken from the same clock reading as the seconds.
double nowDateTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    int64_t days = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                 static_cast<unsigned>(tm.tm_mday));
    double secs = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (ms % 1000) / 1000.0;
    return static_cast<double>(days + kUnixEpochDays) + secs / 86400.0;
}

// Values beyond 3e6 days in either direction, and NaN or infinities, are refused. floor keeps the
// time part non-negative, so -1.25 decodes as 18:00 two days before day 0.
DateParts decodeDateTime(double dt) {
    if (!std::isfinite(dt) || std::fabs(dt) > 3e6)
        throw Error("Invalid date value", "EConvertError");
    double dayPart = std::floor(dt);
    int64_t msOfDay = static_cast<int64_t>(std::llround((dt - dayPart) * 86400000.0));
    int64_t days = static_cast<int64_t>(dayPart);
    // Rounding the fraction to milliseconds can reach a full day. For example, 0.9999999999
    // becomes midnight of the next day instead of hour 24.
    if (msOfDay >= 86400000) {
        msOfDay -= 86400000;
        ++days;
    }
    DateParts p;
    civilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
    // C++ % keeps the sign of a negative day count, so 7 is added before the final modulo. Day
    // 25569 gives (0 + 7 + 4) % 7 = 4, and index 4 is Thursday in kDayShort.
    p.dayOfWeek = static_cast<unsigned>(((days - kUnixEpochDays) % 7 + 7 + 4) %
                                        7); // 1970-01-01 was a Thursday
    p.hour = static_cast<unsigned>(msOfDay / 3600000);
    p.minute = static_cast<unsigned>(msOfDay / 60000 % 60);
    p.second = static_cast<unsigned>(msOfDay / 1000 % 60);
    p.msec = static_cast<unsigned>(msOfDay % 1000);
    return p;
}

// Accepts years 1 to 9999 with the Gregorian leap rule, so February 29 of 1900 is refused and
// February 29 of 2000 is accepted. encodeDate(1970, 1, 1) returns 25569.
double encodeDate(int64_t year, int64_t month, int64_t day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        throw Error("Invalid argument to date encode", "EConvertError");
    return static_cast<double>(
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        kUnixEpochDays);
}

// Returns a fraction of a day: 12:00:00.000 gives 43200000 / 86400000 = 0.5.
double encodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        throw Error("Invalid argument to time encode", "EConvertError");
    return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / 86400000.0;
}

// Decodes the value once, then walks the pattern. Letter matching uses the lower-cased copy lp,
// while quoted text and unknown characters are copied from p in their original case. An empty
// pattern means "c".
std::string formatDateTime(const std::string& pattern, double dt) {
    const DateParts parts = decodeDateTime(dt);
    const int64_t y = parts.year;
    const unsigned mo = parts.month, d = parts.day, dow = parts.dayOfWeek;
    const int64_t h = parts.hour, mi = parts.minute, s = parts.second, z = parts.msec;

    std::string p = pattern.empty() ? "c" : pattern;
    std::string lp = lower(p);
    // The 12-hour mode is decided over the whole pattern, so an "hh" placed before the am/pm
    // marker is already shown in 12-hour form.
    bool twelve = lp.find("am/pm") != std::string::npos || lp.find("a/p") != std::string::npos;
    std::string out;
    bool lastWasHour = false;
    size_t i = 0;
    // Returns how many times the letter repeats from position i, which selects the form of each
    // field.
    auto run = [&](char ch) {
        size_t k = i;
        while (k < lp.size() && lp[k] == ch) ++k;
        return k - i;
    };
    while (i < p.size()) {
        char c = lp[i];
        // A quote opens literal text up to the same quote character; without a closing quote the
        // rest of the pattern is literal.
        if (c == '\'' || c == '"') {
            size_t close = p.find(p[i], i + 1);
            if (close == std::string::npos) close = p.size();
            out += p.substr(i + 1, close - i - 1);
            i = close + 1;
            continue;
        }
        // The marker is always written in lower case, whatever the pattern's case.
        if (lp.compare(i, 5, "am/pm") == 0) {
            out += h < 12 ? "am" : "pm";
            i += 5;
            continue;
        }
        if (lp.compare(i, 3, "a/p") == 0) {
            out += h < 12 ? "a" : "p";
            i += 3;
            continue;
        }
        size_t len = 1;
        switch (c) {
        case 'y':
            len = run('y');
            // One or two y's give two digits; the double modulo keeps them non-negative. Three or
            // more give four.
            out += len <= 2 ? pad(((y % 100) + 100) % 100, 2) : pad(y, 4);
            break;
        case 'm':
            len = run('m');
            // After an hour field, "m" or "mm" means minutes. Characters such as ':' are not
            // letters, so in "hh:mm" the flag survives; "mmm" still gives the month name.
            if (lastWasHour && len <= 2)
                out += pad(mi, len);
            else if (len <= 2)
                out += pad(mo, len);
            else
                out += len == 3 ? kMonShort[mo - 1] : kMonLong[mo - 1];
            break;
        case 'd':
            len = run('d');
            // d and dd give the day; ddd and dddd the weekday name; ddddd the short date; six or
            // more the long date.
            if (len <= 2)
                out += pad(d, len);
            else if (len == 3)
                out += kDayShort[dow];
            else if (len == 4)
                out += kDayLong[dow];
            else if (len == 5)
                out += pad(d, 2) + "-" + pad(mo, 2) + "-" + pad(y, 4);
            else
                out += std::string(kDayLong[dow]) + ", " + std::to_string(d) + " " +
                       kMonLong[mo - 1] + " " + pad(y, 4);
            break;
        case 'h': {
            len = run('h');
            // In 12-hour mode hours 0 and 12 both show as 12.
            int64_t hh = twelve ? (h % 12 == 0 ? 12 : h % 12) : h;
            out += pad(hh, len >= 2 ? 2 : 1);
            break;
        }
        case 'n':
            len = run('n');
            out += pad(mi, len >= 2 ? 2 : 1);
            break;
        case 's':
            len = run('s');
            out += pad(s, len >= 2 ? 2 : 1);
            break;
        case 'z':
            len = run('z');
            // Only three or more z's pad to three digits; "zz" is unpadded like "z".
            out += pad(z, len >= 3 ? 3 : 1);
            break;
        case 't':
            len = run('t');
            // Uses the 24-hour value even when the pattern has am/pm.
            out += pad(h, 2) + ":" + pad(mi, 2);
            if (len >= 2) out += ":" + pad(s, 2);
            break;
        // len stays 1, so "cc" writes the date and time twice.
        case 'c':
            out += pad(d, 2) + "-" + pad(mo, 2) + "-" + pad(y, 4) + " " + pad(h, 2) + ":" +
                   pad(mi, 2) + ":" + pad(s, 2);
            break;
        default:
            out += p[i];
            break;
        }
        // Only a letter other than 'h' clears the flag, so punctuation between the hour and the
        // minutes keeps it.
        if (c == 'h')
            lastWasHour = true;
        else if (std::isalpha(static_cast<unsigned char>(c)))
            lastWasHour = false;
        i += len;
    }
    return out;
}

namespace {

// A number as decimal digits: value = 0.digits * 10^point, digits without
// leading or trailing zeros (none for zero).
struct Decimal {
    // For 123.45 the digits are "12345" and point is 3; for 0.05 they are "5" with point -1.
    std::string digits;
    int point = 0;
    bool zero() const { return digits.empty(); }
};

// |v| with 15 significant digits, as the user reads a double.
Decimal decimalOf(double v) {
    // The sign is dropped; callers add it back.
    Decimal d;
    if (v == 0) return d;
    char buf[40];
    // Scientific form with 14 decimals gives 15 significant digits, such as
    // "1.23450000000000e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 14);
    const std::string s(buf, r.ptr);
    const size_t e = s.find('e');
    d.digits = s.substr(0, 1) + s.substr(2, e - 2);
    // The mantissa is read as 0.d..., so the printed exponent is one too small and 1 is added:
    // e+02 gives point 3.
    d.point = std::stoi(s.substr(e + 1)) + 1;
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

// Keeps `decimals` digits after the point, rounding half away from zero.
void roundDecimal(Decimal& d, int decimals) {
    // keep is the number of digits that stay. For "12345" with point 3 and one decimal, keep is 4;
    // the fifth digit is '5', so the result is "1235", that is 123.5.
    const int keep = d.point + decimals;
    if (d.zero() || keep >= static_cast<int>(d.digits.size())) return;
    // The first digit lies more than one place past the cut, so the value rounds to zero.
    if (keep < 0) {
        d.digits.clear();
        return;
    }
    const bool up = d.digits[static_cast<size_t>(keep)] >= '5';
    d.digits.resize(static_cast<size_t>(keep));
    if (up) {
        size_t i = d.digits.size();
        while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
        if (i == 0) {
            d.digits.insert(d.digits.begin(), '1');
            ++d.point;
        } else {
            ++d.digits[i - 1];
        }
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// The integer digits (at least minInt, "" allowed when minInt is 0) and
// `decimals` fraction digits of a rounded decimal.
std::pair<std::string, std::string> splitDecimal(const Decimal& d, int decimals, int minInt) {
    // With a negative or zero point the whole part is empty, and positions outside the digits read
    // as '0'. For "5" with point -1 and 3 decimals the fraction is "050".
    std::string whole, frac;
    for (int i = 0; i < d.point; ++i)
        whole += i < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(i)] : '0';
    for (int i = 0; i < decimals; ++i) {
        const int k = d.point + i;
        frac += k >= 0 && k < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(k)]
                                                                : '0';
    }
    if (static_cast<int>(whole.size()) < minInt)
        whole.insert(0, static_cast<size_t>(minInt) - whole.size(), '0');
    return {whole, frac};
}

// A '-' is always written for negative exponents and a '+' only when plus is set; 5 with plus and
// 2 digits gives "+05".
std::string exponentText(int e, bool plus, int minDigits) {
    std::string digits = std::to_string(e < 0 ? -e : e);
    if (static_cast<int>(digits.size()) < minDigits)
        digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), '0');
    return (e < 0 ? "-" : plus ? "+" : "") + digits;
}

struct FloatSection {
    // Literal text before the first placeholder goes to the prefix; all later literal text goes to
    // the suffix, even text between digit places.
    std::string prefix, suffix;
    int minInt = 0;      // '0's before the point
    int intPlaces = 0;   // '0's and '#'s before the point
    int decimals = 0;    // places after the point
    int minDecimals = 0; // up to the last '0' after the point
    bool thousands = false;
    bool exponent = false;
    bool expPlus = false;
    // The number of '0's after "E+" or "E-", used as the minimum exponent width.
    int expDigits = 0;
    // Set by any digit place or the point, and decides where literal text goes; a section without
    // it prints only its text.
    bool placeholders = false;
};

FloatSection parseSection(const std::string& p) {
    // Quotes are stripped and their contents become literal text, with an unclosed quote running
    // to the end.
    FloatSection f;
    bool point = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        std::string& literal = f.placeholders ? f.suffix : f.prefix;
        if (c == '"' || c == '\'') {
            size_t close = p.find(c, i + 1);
            if (close == std::string::npos) close = p.size();
            literal += p.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '0' || c == '#') {
            f.placeholders = true;
            if (point) {
                ++f.decimals;
                // minDecimals ends at the last '0', so in "0.0#0" trailing zeros are kept up to
                // three places.
                if (c == '0') f.minDecimals = f.decimals;
            } else {
                ++f.intPlaces;
                if (c == '0') ++f.minInt;
            }
        } else if (c == '.' && !point && !f.exponent) {
            point = true;
            f.placeholders = true;
        } else if (c == ',' && !point) {
            f.thousands = true;
        } else if ((c == 'E' || c == 'e') && f.placeholders && i + 1 < p.size() &&
                   (p[i + 1] == '+' || p[i + 1] == '-')) {
            f.exponent = true;
            f.expPlus = p[i + 1] == '+';
            i += 2;
            while (i < p.size() && p[i] == '0') {
                ++f.expDigits;
                ++i;
            }
            // Steps back one because the loop increment would skip the first character after the
            // exponent zeros.
            --i;
        } else {
            literal += c;
        }
    }
    return f;
}

std::vector<std::string> splitSections(const std::string& pattern) {
    // There is always at least one section; "0;" gives two sections, the second one empty.
    std::vector<std::string> out(1);
    char quote = 0;
    for (char c : pattern) {
        if (quote) {
            // A ';' inside quotes stays in its section, and the quotes themselves are kept for
            // parseSection.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    return out;
}

// The digits of a section for |v| (sign left to the caller); zero tells
// whether they show nothing but zeros.
std::string applySection(const FloatSection& f, double v, bool& zero) {
    // In exponent form, e is chosen so that intDigits digits stand before the point. For
    // "0.00E+00" and 1234.5, point 4 gives e 3, and rounding "12345" to two decimals gives
    // 1.23E+03.
    Decimal d = decimalOf(v);
    std::string body;
    if (f.exponent) {
        const int intDigits = std::max(1, f.intPlaces);
        int e = d.zero() ? 0 : d.point - intDigits;
        d.point -= e;
        roundDecimal(d, f.decimals);
        if (d.point > intDigits) { // 9.99 rounded up to 10.0
            ++e;
            --d.point;
        }
        zero = d.zero();
        // A value that rounds to zero shows exponent 0 rather than the original magnitude.
        if (zero) e = 0;
        auto [whole, frac] = splitDecimal(d, f.decimals, std::max(1, f.minInt));
        while (static_cast<int>(frac.size()) > f.minDecimals && frac.back() == '0') frac.pop_back();
        body = whole + (frac.empty() ? "" : "." + frac) + "E" +
               exponentText(e, f.expPlus, f.expDigits);
    } else {
        roundDecimal(d, f.decimals);
        zero = d.zero();
        auto [whole, frac] = splitDecimal(d, f.decimals, f.minInt);
        while (static_cast<int>(frac.size()) > f.minDecimals && frac.back() == '0') frac.pop_back();
        // Grouping applies only to the integer digits, after any minimum zero padding.
        if (f.thousands) whole = GroupThousands(whole, whole.size(), ',');
        body = whole + (frac.empty() ? "" : "." + frac);
    }
    return f.prefix + body + f.suffix;
}

} // namespace

std::string formatFloat(const std::string& pattern, double v) {
    if (pattern.empty()) return floatToStr(v);
    if (!std::isfinite(v)) return specialFloat(v);
    const std::vector<std::string> sections = splitSections(pattern);
    // The negative section is used only when it exists and is not empty; it then supplies its own
    // sign text, and no '-' is added.
    const bool useNegative = v < 0 && sections.size() >= 2 && !sections[1].empty();
    const std::string& chosen = useNegative ? sections[1] : sections[0];
    const FloatSection f = parseSection(chosen);
    // A section with no digit places yields only its literal text, so a pattern of plain text
    // ignores the value.
    if (!f.placeholders) return f.prefix;
    bool zero = false;
    std::string text = applySection(f, v, zero);
    // The zero section is chosen by the rounded result, so -0.004 with "0.00;;'zero'" prints
    // "zero".
    if (zero && sections.size() >= 3 && !sections[2].empty()) {
        const FloatSection z = parseSection(sections[2]);
        return z.placeholders ? applySection(z, 0.0, zero) : z.prefix;
    }
    // A value that rounds to nothing shows no sign.
    if (v < 0 && !useNegative && !zero) text.insert(0, 1, '-');
    return text;
}

std::string floatToStrF(double v, int format, int precision, int digits) {
    if (!std::isfinite(v)) return specialFloat(v);
    // Precision is clamped to 1–15 significant digits, the most that decimalOf keeps.
    precision = std::clamp(precision, 1, 15);
    Decimal d = decimalOf(v);
    // 1234567 with precision 5 rounds to "12346" with point 7.
    roundDecimal(d, precision - d.point); // precision significant digits
    auto exponentForm = [&](int expDigits) {
        // The mantissa is redrawn with one integer digit and precision-1 decimals; the exponent
        // always carries a sign, so 1234567 with precision 5 and digits 2 gives "1.2346E+06".
        int e = d.zero() ? 0 : d.point - 1;
        Decimal m = d;
        m.point = 1;
        auto [whole, frac] = splitDecimal(m, precision - 1, 1);
        std::string s = whole + (frac.empty() ? "" : "." + frac) + "E" +
                        exponentText(e, true, std::clamp(expDigits, 0, 4));
        return (v < 0 && !d.zero() ? "-" : "") + s;
    };
    switch (format) {
    case 1:
        return exponentForm(digits);
    case 2:
    case 3:
    case 4: {
        // Fixed forms switch to exponent form when the integer digits exceed the precision, as
        // with the 1234567 example above.
        if (d.point > precision) return exponentForm(digits);
        // digits is clamped to 0–18 and then rounds a second time, on top of the significant-digit
        // rounding.
        digits = std::clamp(digits, 0, 18);
        roundDecimal(d, digits);
        auto [whole, frac] = splitDecimal(d, digits, 1);
        // Formats 3 and 4 both get ',' grouping; format 2 does not.
        if (format != 2) whole = GroupThousands(whole, whole.size(), ',');
        std::string s = whole + (frac.empty() ? "" : "." + frac);
        return (v < 0 && !d.zero() ? "-" : "") + s;
    }
    default:
        // Format 0 and any unknown format code use the general form with the clamped precision.
        return field(v, 'g', precision);
    }
}

} // namespace kalvo::script
