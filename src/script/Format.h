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

// Dates are days since 30 December 1899 with the time as the fraction.
double nowDateTime();
std::string formatDateTime(const std::string& pattern, double dt);

} // namespace kalvo::script
