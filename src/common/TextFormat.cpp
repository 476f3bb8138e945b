/*
 * Reads and writes integers, floating-point numbers, dates and times in one fixed text form. Dates
 * pass between TDateTime day numbers and calendar dates through day counts relative to 1970-01-01,
 * shifted by kUnixEpochDays. Every decoder first splits a value into day and milliseconds with
 * SplitDateTime. The text parsers trim, read bounded digit fields with ReadNumber and leave the
 * range checks to TryEncodeDate and TryEncodeTime.
 */
#include "common/TextFormat.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kalvo {

namespace {

constexpr double kMSecsPerDay = 86400000.0;

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Magnitude of an integer text with its sign split off; hex sets the flag.
bool ParseMagnitude(std::string_view s, bool& negative, bool& hex, uint64_t& magnitude,
                    uint64_t hexLimit, uint64_t decLimit) {
    // Only spaces are skipped, and only before the sign; any other character, a trailing blank
    // included, fails the parse. "-$10" gives negative, hex and 16, while a prefix with no digits
    // after it, such as "$", fails.
    std::size_t p = 0;
    while (p < s.size() && s[p] == ' ') ++p;
    negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    hex = false;
    if (p < s.size() && s[p] == '$') {
        hex = true;
        ++p;
    } else if (p + 1 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
        hex = true;
        p += 2;
    } else if (p < s.size() && (s[p] == 'x' || s[p] == 'X')) {
        hex = true;
        ++p;
    }
    if (p >= s.size()) return false;
    uint64_t v = 0;
    for (; p < s.size(); ++p) {
        if (hex) {
            int d = HexDigit(s[p]);
            if (d < 0) return false;
            v = v * 16 + uint64_t(d);
            if (v > hexLimit) return false;
        } else {
            if (!IsDigit(s[p])) return false;
            v = v * 10 + uint64_t(s[p] - '0');
            if (v > decLimit) return false;
        }
    }
    magnitude = v;
    return true;
}

// Days from 1-1-1 (proleptic Gregorian) to the given date; 30-12-1899 is 693594.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Returns days relative to 1970-01-01; TryEncodeDate adds kUnixEpochDays, so 30-12-1899
    // (-25569 here) becomes day 0. The year is taken to start in March so the leap day ends it,
    // and the era is found by floor division so years before 0 work too.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Months count from March as 0: March gives (0 + 2) / 5 = 0, January (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468; // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

constexpr int64_t kUnixEpochDays = 25569; // 01-01-1970 as a day number

// Day number and milliseconds of the day, the time always counted forward.
void SplitDateTime(TDateTime value, int64_t& days, int64_t& msec) {
    double whole = std::trunc(value);
    // The fraction is taken by absolute value so it counts forward from midnight on negative days
    // too: -1.25 gives day -1 and 21600000 ms, 06:00 on 29-12-1899.
    msec = std::llround(std::fabs(value - whole) * kMSecsPerDay);
    days = int64_t(whole);
    // A fraction such as 0.9999999999 rounds to 86400000 ms; clamping to 86399999 keeps the value
    // on its own day at 23:59:59.999.
    if (msec >= int64_t(kMSecsPerDay)) {
        msec = int64_t(kMSecsPerDay) - 1; // rounding never rolls into the next day
    }
}

bool DaysInMonthOk(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= max;
}

// Reads 1..maxDigits decimal digits at p.
bool ReadNumber(std::string_view s, std::size_t& p, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (p < s.size() && IsDigit(s[p]) && n < maxDigits) {
        value = value * 10 + (s[p] - '0');
        ++p;
        ++n;
    }
    // Also fails when more digits follow than maxDigits, so "123" in a two-digit field is rejected
    // rather than read as 12.
    return n > 0 && (p >= s.size() || !IsDigit(s[p]));
}

} // namespace

std::string_view TrimText(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool TryStrToInt(std::string_view s, int32_t& value) {
    bool neg, hex;
    uint64_t mag;
    // The decimal limit is 2^31 so "-2147483648" parses; positive values are held to 2^31 - 1
    // below. Hex wraps: "-$1" is 0 - 1, also -1.
    if (!ParseMagnitude(s, neg, hex, mag, 0xFFFFFFFFull, 0x80000000ull)) return false;
    if (hex) {
        uint32_t u = uint32_t(mag);
        if (neg) u = 0u - u;
        value = int32_t(u);
        return true;
    }
    if (!neg && mag > 0x7FFFFFFFull) return false;
    // Negating in 64 bits keeps 2^31 from overflowing an int32_t before the cast.
    value = neg ? int32_t(-int64_t(mag)) : int32_t(mag);
    return true;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    int32_t v;
    return TryStrToInt(s, v) ? v : def;
}

bool TryStrToInt64(std::string_view s, int64_t& value) {
    bool neg, hex;
    uint64_t mag;
    if (!ParseMagnitude(s, neg, hex, mag, ~0ull, 0x8000000000000000ull)) return false;
    if (hex) {
        uint64_t u = neg ? 0ull - mag : mag;
        value = int64_t(u);
        return true;
    }
    if (!neg && mag > 0x7FFFFFFFFFFFFFFFull) return false;
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become the lowest int64_t without
    // signed overflow.
    value = neg ? int64_t(0ull - mag) : int64_t(mag);
    return true;
}

std::string FloatToStr(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NAN" : (value > 0 ? "INF" : "-INF");
    // to_chars, unlike printf, ignores LC_NUMERIC: a program running in the
    // user's locale must still write "1.25", never "1,25".
    char buf[40];
    // Precision 15 in general format drops trailing zeros like %.15g, so 0.1 is "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    // "1e+20" -> "1E20", "1e-05" -> "1E-5"
    auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::size_t p = e + 1;
        bool neg = false;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
        while (p + 1 < s.size() && s[p] == '0') ++p;
        s = mant + "E" + (neg ? "-" : "") + s.substr(p);
    }
    return s;
}

bool TryStrToFloat(std::string_view s, double& value) {
    s = TrimText(s);
    if (s.empty()) return false;
    // from_chars takes no leading "+" and would accept "inf" and "nan".
    std::size_t p = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        p = 1;
    }
    // Requiring a digit or '.' after the sign rejects "inf", "nan", a second sign and a lone sign,
    // which from_chars would otherwise partly accept.
    if (p >= s.size() || !(IsDigit(s[p]) || s[p] == '.')) return false;
    std::string_view body = s.substr(p);
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // The whole body must be consumed, so "1.5x" fails; the sign is applied afterwards, so "-0"
    // gives -0.0.
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return false;
    if (!std::isfinite(v)) return false;
    value = neg ? -v : v;
    return true;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
    if (year < 1 || year > 9999 || !DaysInMonthOk(year, month, day)) return false;
    value = double(DaysFromCivil(year, unsigned(month), unsigned(day)) + kUnixEpochDays);
    return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& value) {
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 ||
        msec > 999)
        return false;
    // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
    value = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / kMSecsPerDay;
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime v = 0;
    // An invalid date gives 0, the same as a valid 30-12-1899; only TryEncodeDate tells them
    // apart.
    return TryEncodeDate(year, month, day, v) ? v : 0;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime v = 0;
    return TryEncodeTime(hour, min, sec, msec, v) ? v : 0;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    int64_t days, msec;
    SplitDateTime(value, days, msec);
    CivilFromDays(days - kUnixEpochDays, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
    int64_t days, ms;
    SplitDateTime(value, days, ms);
    // Fields are peeled off by 1000, 60 and 60; hours are what remains, 0..23 since SplitDateTime
    // keeps ms below one day.
    msec = int(ms % 1000);
    ms /= 1000;
    sec = int(ms % 60);
    ms /= 60;
    min = int(ms % 60);
    hour = int(ms / 60);
}

TDateTime Now() {
    using namespace std::chrono;
    // Milliseconds and calendar fields come from one clock reading, so they describe the same
    // instant.
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t t = std::time_t(ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    TDateTime d = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // tm_sec can be 60 in a leap second; clamping to 59 keeps EncodeTime from rejecting the time
    // and returning 0.
    return d + EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                          int(ms % 1000));
}

std::string DateToStr(TDateTime value) {
    int y, m, d;
    DecodeDate(value, y, m, d);
    char buf[32];
    // The %.2d precision pads with zeros: 5 March 2024 prints as "05-03-2024", and year 12 as
    // "0012".
    std::snprintf(buf, sizeof buf, "%.2d-%.2d-%.4d", d, m, y);
    return buf;
}

std::string TimeToStr(TDateTime value) {
    int h, n, s, z;
    DecodeTime(value, h, n, s, z);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d:%.3d", h, n, s, z);
    return buf;
}

std::string DateTimeToStr(TDateTime value) {
    return DateToStr(value) + " " + TimeToStr(value);
}

bool TryStrToDate(std::string_view s, TDateTime& value) {
    s = TrimText(s);
    std::size_t p = 0;
    int d, m, y;
    // Day and month take one or two digits and the year one to four, so "1-2-24" reads as the year
    // 24, while a three-digit field such as "001" fails.
    if (!ReadNumber(s, p, 2, d) || p >= s.size() || s[p++] != '-') return false;
    if (!ReadNumber(s, p, 2, m) || p >= s.size() || s[p++] != '-') return false;
    if (!ReadNumber(s, p, 4, y) || p != s.size()) return false;
    return TryEncodeDate(y, m, d, value);
}

bool TryStrToTime(std::string_view s, TDateTime& value) {
    s = TrimText(s);
    std::size_t p = 0;
    int h, n, sec = 0, z = 0;
    if (!ReadNumber(s, p, 2, h) || p >= s.size() || s[p++] != ':') return false;
    if (!ReadNumber(s, p, 2, n)) return false;
    if (p < s.size()) {
        if (s[p++] != ':' || !ReadNumber(s, p, 2, sec)) return false;
        if (p < s.size()) {
            // ++p skips the separator inside the call, and the milliseconds must end the text:
            // "7:05:09.250" reads as 07:05:09.250, and "12:30" as 12:30 with seconds 0.
            if ((s[p] != ':' && s[p] != '.') || !ReadNumber(s, ++p, 3, z)) return false;
            if (p != s.size()) return false;
        }
    }
    return TryEncodeTime(h, n, sec, z, value);
}

bool TryStrToDateTime(std::string_view s, TDateTime& value) {
    s = TrimText(s);
    std::size_t sp = 0;
    while (sp < s.size() && !IsBlank(s[sp])) ++sp;
    TDateTime d, t = 0;
    if (!TryStrToDate(s.substr(0, sp), d)) return false;
    std::string_view rest = TrimText(s.substr(sp));
    if (!rest.empty() && !TryStrToTime(rest, t)) return false;
    // On a negative day the time moves the value further from zero, matching SplitDateTime: day -1
    // with 06:00 gives -1.25, which decodes back to day -1, 06:00.
    value = d < 0 ? d - t : d + t;
    return true;
}

} // namespace kalvo
