#pragma once
// Text conversions of the script library. The formatter interprets the
// pattern itself and never hands user text to printf.
#include "script/Value.h"

#include <optional>
#include <string>
#include <vector>

namespace kalvo::script {

// Shortest general form with up to 15 significant digits, "." as decimal
// separator and "E" exponents: 2.5, 0.1, 1E20, -1.5E-7.
std::string floatToStr(double v);
// Fixed notation with the given number of decimals, optionally with
// thousands separators.
std::string fixedToStr(double v, int decimals, bool thousands = false);

// Format(pattern, [args]): %[index:][-][width][.prec]type with types d u x e f
// g n m s p and %%; '*' takes width or precision from the arguments.
std::string formatText(const std::string& pattern, const std::vector<Value>& args);

std::optional<int64_t> parseInt(const std::string& text);
std::optional<double> parseFloat(const std::string& text);

// FormatFloat(pattern, v): sections "positive;negative;zero" of '0'
// (digit), '#' (digit if any), '.', ',' (thousands), "E+00"/"E-00"
// (exponent) and quoted or other literal text. The value is taken with 15
// significant digits and rounds half away from zero; "." is the decimal
// separator. An empty pattern gives floatToStr.
std::string formatFloat(const std::string& pattern, double v);

// FloatToStrF(v, format, precision, digits) with format ffGeneral (0),
// ffExponent (1), ffFixed (2), ffNumber (3) or ffCurrency (4, shown as
// ffNumber: scripts have no currency symbol).
std::string floatToStrF(double v, int format, int precision, int digits);

// Dates are days since 30 December 1899 with the time as the fraction.
double nowDateTime();
std::string formatDateTime(const std::string& pattern, double dt);

struct DateParts {
    int64_t year = 0;
    unsigned month = 0, day = 0;
    unsigned hour = 0, minute = 0, second = 0, msec = 0;
    unsigned dayOfWeek = 0; // 0 = Sunday
};
// Raises EConvertError for a value that is no date.
DateParts decodeDateTime(double dt);
// Raises EConvertError for a day that does not exist.
double encodeDate(int64_t year, int64_t month, int64_t day);
double encodeTime(int64_t hour, int64_t minute, int64_t second, int64_t msec);

} // namespace kalvo::script
