#pragma once
// Numbers, dates and times as text in the one fixed format that every stored
// file of the program uses, whatever the user's locale: decimal point ".",
// dates "dd-mm-yyyy", times "hh:nn:ss:zzz". Integers read the way the
// description files write them: decimal, or hexadecimal after "$" or "0x".
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvo {

// Days since 30-12-1899, the time of day as the fraction. Negative values lie
// before that day; their fraction still counts forward from midnight.
using TDateTime = double;

// Leading and trailing characters with codes 0..32 removed.
std::string_view TrimText(std::string_view s);

// ASCII case folding; bytes above 0x7F stay as they are.
inline char FoldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}
inline std::string FoldText(std::string s) {
    for (char& c : s) c = FoldChar(c);
    return s;
}

// Decimal with optional sign, or hexadecimal after "$", "0x" or "x" (any case),
// also after a sign. Hexadecimal takes up to 32 bits and wraps into the signed
// range ("$FFFFFFFF" is -1); decimal must fit into 32 signed bits.
bool TryStrToInt(std::string_view s, int32_t& value);
int32_t StrToIntDef(std::string_view s, int32_t def);
// The same rules with 64 bits.
bool TryStrToInt64(std::string_view s, int64_t& value);

// Shortest form with at most 15 significant digits, exponent as "E20" / "E-5".
std::string FloatToStr(double value);
// Optional sign, digits, "." and an exponent; no thousands separators, no
// infinities or NaN. Leading and trailing blanks are allowed.
bool TryStrToFloat(std::string_view s, double& value);

TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& value);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& value);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
TDateTime Now();

std::string DateToStr(TDateTime value);     // "dd-mm-yyyy"
std::string TimeToStr(TDateTime value);     // "hh:nn:ss:zzz"
std::string DateTimeToStr(TDateTime value); // "dd-mm-yyyy hh:nn:ss:zzz"

// "d-m-yyyy" (one or two digits for day and month, four for the year)
bool TryStrToDate(std::string_view s, TDateTime& value);
// "h:n", "h:n:s", "h:n:s:z"; the milliseconds may also follow a ".".
bool TryStrToTime(std::string_view s, TDateTime& value);
// A date, optionally followed by blanks and a time.
bool TryStrToDateTime(std::string_view s, TDateTime& value);

} // namespace kalvo
