/*
 * Checks the number text helpers: TryParseInteger with a bit width, TryParseFloat with an explicit
 * decimal separator, SafeFormat, which applies a printf-like pattern holding exactly one
 * conversion to one typed argument and refuses anything else, and the process-wide format settings
 * that follow the C numeric locale unless overridden. The parse and format calls take their
 * settings as an argument, so only the last test changes global state, and it restores the locale
 * it found.
 */
#include "model/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

using namespace kalvo;

namespace {

// Settings are given as decimal separator, then thousands separator, as the last test confirms.
const TFormatSettings kDot{'.', ','};
const TFormatSettings kComma{',', '.'};

TEST(ParseInteger, DefinitionSyntax) {
    // Hexadecimal text fills the width as two's complement, so $FFFFFFFF is -1 at 32 bits, while
    // decimal 2147483648 overflows; a sign may precede '$', and leading spaces are allowed but
    // trailing ones are not.
    struct Case {
        const char* text;
        int bits;
        std::optional<int64_t> value;
    } cases[] = {
        {"12", 32, 12},
        {"  -5", 32, -5},
        {"+7", 32, 7},
        {"$0C", 32, 12},
        {"x1f", 32, 31},
        {"X1F", 32, 31},
        {"0x10", 32, 16},
        {"0X10", 32, 16},
        {"$FFFFFFFF", 32, -1}, // hexadecimal fills the width
        {"-$10", 32, -16},
        {"2147483647", 32, 2147483647},
        {"2147483648", 32, std::nullopt},
        {"-2147483648", 32, -2147483648LL},
        {"$100000000", 32, std::nullopt},
        {"$100000000", 64, 0x100000000LL},
        {"9223372036854775807", 64, INT64_MAX},
        {"9223372036854775808", 64, std::nullopt},
        {"", 32, std::nullopt},
        {"$", 32, std::nullopt},
        {"12 ", 32, std::nullopt}, // nothing may follow
        {"1.5", 32, std::nullopt},
        {"abc", 32, std::nullopt},
        {"$0x4", 32, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TryParseInteger(c.text, c.bits), c.value) << c.text << " at " << c.bits;
}

TEST(ParseFloat, UsesTheGivenDecimalSeparator) {
    // Only the given separator acts as a decimal point; the other one and thousands separators
    // make the text invalid. Surrounding spaces, a point with digits on one side only and an
    // exponent are accepted; nan and an exponent too large for the type are not.
    struct Case {
        const char* text;
        const TFormatSettings& fs;
        std::optional<long double> value;
    } cases[] = {
        {"1.5", kDot, 1.5L},   {" -2.25 ", kDot, -2.25L}, {"1,5", kComma, 1.5L},
        {"1.5", kComma, {}},   {"1,5", kDot, {}},         {"3", kDot, 3.0L},
        {".5", kDot, 0.5L},    {"5.", kDot, 5.0L},        {"1e3", kDot, 1000.0L},
        {"1E-2", kDot, 0.01L}, {"1e", kDot, {}},          {"", kDot, {}},
        {".", kDot, {}},       {"1,000.5", kDot, {}},     {"nan", kDot, {}},
        {"1e99999", kDot, {}},
    };
    for (const Case& c : cases) {
        auto v = TryParseFloat(c.text, c.fs);
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            // Compared within 1e-12 because values such as 0.01 have no exact binary form.
            EXPECT_NEAR(double(*v), double(*c.value), 1e-12) << c.text;
        }
    }
}

TEST(SafeFormat, AppliesOnePatternSafely) {
    // Output follows the settings: the decimal separator replaces '.', %n groups thousands with
    // two decimals, %f without precision gives two decimals, and %e counts precision in
    // significant digits with a signed three-digit exponent, so %.3e of -0.00125 is -1,25E-003.
    // Hexadecimal is uppercase, and -1 prints as its 32-bit pattern.
    struct Case {
        const char* pattern;
        TFormatArg arg;
        const TFormatSettings& fs;
        std::optional<std::string> text;
    } cases[] = {
        {"%.1f", TFormatArg::Float(123.4L), kDot, "123.4"},
        {"%.1f", TFormatArg::Float(123.4L), kComma, "123,4"},
        {"%.2f V", TFormatArg::Float(-1.005L), kDot, "-1.00 V"},
        {"%.0f W", TFormatArg::Float(-0.4L), kDot, "0 W"}, // no "-0"
        {"%.2e", TFormatArg::Float(-0.0L), kDot, "0.0E+000"},
        {"%.1f", TFormatArg::Float(-0.06L), kComma, "-0,1"},
        {"%f", TFormatArg::Float(2.0L), kDot, "2.00"},
        {"%.0f", TFormatArg::Float(2.5L), kDot, "2"},
        {"%8.2f|", TFormatArg::Float(3.14159L), kDot, "    3.14|"},
        {"%-8.2f|", TFormatArg::Float(3.14159L), kDot, "3.14    |"},
        {"%.1f", TFormatArg::Int(7), kDot, "7.0"}, // integers widen
        {"%n", TFormatArg::Float(1234567.5L), kDot, "1,234,567.50"},
        {"%n", TFormatArg::Float(-1234.5L), kComma, "-1.234,50"},
        {"%e", TFormatArg::Float(1500.0L), kDot, "1.50000000000000E+003"},
        {"%.3e", TFormatArg::Float(-0.00125L), kComma, "-1,25E-003"},
        {"%g", TFormatArg::Float(0.5L), kComma, "0,5"},
        {"%.1f", TFormatArg::Float(INFINITY), kDot, "INF"},
        {"%.1f", TFormatArg::Float(NAN), kDot, "NAN"},
        {"%d", TFormatArg::Int(-10), kDot, "-10"},
        {"%5d|", TFormatArg::Int(42), kDot, "   42|"},
        {"%.4d", TFormatArg::Int(-42), kDot, "-0042"},
        {"%x", TFormatArg::Int(255), kDot, "FF"},
        {"0x%.4X", TFormatArg::Int(255), kDot, "0x00FF"},
        {"%x", TFormatArg::Int(-1), kDot, "FFFFFFFF"},
        {"%u", TFormatArg::Int(65535), kDot, "65535"},
        {"%s!", TFormatArg::Text("hi"), kDot, "hi!"},
        {"%.2s", TFormatArg::Text("hello"), kDot, "he"},
        {"100%% %d", TFormatArg::Int(5), kDot, "100% 5"},
        // Refused: a pattern that does not fit the value, or that a printf
        // would read more arguments for.
        {"%d", TFormatArg::Float(1.0L), kDot, std::nullopt},
        {"%x", TFormatArg::Float(1.0L), kDot, std::nullopt},
        {"%s", TFormatArg::Float(1.0L), kDot, std::nullopt},
        {"%s", TFormatArg::Int(1), kDot, std::nullopt},
        {"%f", TFormatArg::Text("x"), kDot, std::nullopt},
        {"%d %d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%s%s%s%s%n", TFormatArg::Text("x"), kDot, std::nullopt},
        {"%*d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%0:d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%1$d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%p", TFormatArg::Int(1), kDot, std::nullopt},
        {"%ld", TFormatArg::Int(1), kDot, std::nullopt},
        {"%99999999999d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%.99999f", TFormatArg::Float(1.0L), kDot, std::nullopt},
        {"%256d", TFormatArg::Int(1), kDot, std::nullopt},
        {"%", TFormatArg::Int(1), kDot, std::nullopt},
        {"%.", TFormatArg::Int(1), kDot, std::nullopt},
        {"no conversion", TFormatArg::Int(1), kDot, std::nullopt},
        {"", TFormatArg::Int(1), kDot, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeFormat(c.pattern, c.arg, c.fs), c.text) << "pattern: " << c.pattern;
}

TEST(SafeFormat, LargePrecisionIsCappedAndHugeValuesFit) {
    // Precision beyond 18 is cut to 18 rather than refused, so 1.0 gets eighteen zeros.
    auto text = SafeFormat("%.40f", TFormatArg::Float(1.0L), kDot);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "1." + std::string(18, '0'));
    // 1e300 has 301 integer digits; with the point and two decimals that makes 304 characters.
    text = SafeFormat("%.2f", TFormatArg::Float(1e300L), kDot);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 304u);
}

TEST(FormatSettings, FollowsTheLocaleUnlessOverridden) {
    // Clears any override left by an earlier test so the settings follow the locale.
    SetSystemFormatSettings(std::nullopt);
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The string setlocale returns may change with the next call, so it is copied before the
    // locale is switched; a null result is saved as "C".
    std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(SystemFormatSettings().DecimalSeparator, '.');
    // An override takes precedence over the locale until it is cleared with nullopt.
    SetSystemFormatSettings(TFormatSettings{',', '.'});
    EXPECT_EQ(SystemFormatSettings().DecimalSeparator, ',');
    EXPECT_EQ(SystemFormatSettings().ThousandSeparator, '.');
    SetSystemFormatSettings(std::nullopt);
    EXPECT_EQ(SystemFormatSettings().DecimalSeparator, '.');
    // Restores the locale so later tests run under the one they started with.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

} // namespace
