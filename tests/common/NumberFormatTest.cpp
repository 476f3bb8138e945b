// The number field both the register display and scripts format with: the
// two styles differ only where each caller needs it.
#include "common/NumberFormat.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(NumberFormat, TheTwoStylesDifferInTiesAndExponentsOnly) {
    const TNumberStyle register_{',', '.', false, false};
    const TNumberStyle script{'.', ',', true, true};
    struct Case {
        double value;
        char type;
        int precision;
        const char* registerText;
        const char* scriptText;
    } cases[] = {
        {2.5, 'f', 0, "2", "3"},
        {0.125, 'f', 2, "0,12", "0.13"},
        {-0.125, 'f', 2, "-0,12", "-0.13"},
        {1234567.891, 'n', 2, "1.234.567,89", "1,234,567.89"},
        {1e20, 'g', -1, "1E+020", "1E20"},
        {-1.5e-7, 'g', -1, "-1,5E-007", "-1.5E-7"},
        {12345.678, 'e', 2, "1,2E+004", "1.2E+004"},
        {-0.001, 'f', 2, "0,00", "0.00"}, // rounds to nothing: no sign
        {-0.0, 'e', 3, "0,00E+000", "0.00E+000"},
    };
    for (const Case& c : cases) {
        TNumberLayout layout;
        layout.type = c.type;
        layout.precision = c.precision;
        EXPECT_EQ(FormatFloatField(c.value, layout, register_), c.registerText) << c.value;
        EXPECT_EQ(FormatFloatField(c.value, layout, script), c.scriptText) << c.value;
    }
}

TEST(NumberFormat, IntegersPadsAndRefusals) {
    TNumberLayout hex{false, -1, 4, 'x'};
    EXPECT_EQ(FormatIntegerField(255, hex, true), "00FF");
    EXPECT_EQ(FormatIntegerField(-1, hex, true), "FFFFFFFF");
    EXPECT_EQ(FormatIntegerField(-1, hex, false), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(FormatIntegerField(INT64_MIN, TNumberLayout{false, -1, -1, 'd'}, true),
              "-9223372036854775808");
    EXPECT_EQ(FormatIntegerField(-7, TNumberLayout{false, -1, 3, 'd'}, true), "-007");
    EXPECT_EQ(PadField("7", TNumberLayout{false, 3, -1, 'd'}), "  7");
    EXPECT_EQ(PadField("7", TNumberLayout{true, 3, -1, 'd'}), "7  ");
    EXPECT_EQ(FormatIntegerField(1, TNumberLayout{false, -1, -1, 'f'}, true), std::nullopt);
    EXPECT_EQ(FormatFloatField(1, TNumberLayout{false, -1, -1, 'd'}, TNumberStyle{}), std::nullopt);
}

} // namespace
} // namespace kalvo
