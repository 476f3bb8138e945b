// Stored files keep their fixed number format when the program runs in a
// user's locale whose decimal separator is a comma.
#include "common/IniFilesExt.h"
#include "common/TextFormat.h"
#include "support/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kalvo;

namespace {

TEST(FixedFormat, NumbersIgnoreTheUserLocale) {
    kalvo::test::CommaLocale locale;
    if (!locale.Ok()) GTEST_SKIP() << "no German locale and no way to build one";
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.25, "1.25"},
        {-0.5, "-0.5"},
        {1e20, "1E20"},
        {1e-5, "1E-5"},
        {1.0 / 3, "0.333333333333333"},
        {123456.789, "123456.789"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloatToStr(c.value), c.text);
        double back = 0;
        ASSERT_TRUE(TryStrToFloat(c.text, back)) << c.text;
        EXPECT_NEAR(back, c.value, std::abs(c.value) * 1e-14) << c.text; // 15 digits
    }
    double v = 0;
    EXPECT_FALSE(TryStrToFloat("1,25", v)); // never the locale's form

    TFixedFormatMemIniFile ini;
    ini.WriteFloat("s", "f", 1.25);
    ini.WriteCurrency("s", "cur", 12.345678);
    EXPECT_EQ(ini.GetText(), "[s]\nf=1.25\ncur=12.3457\n\n");
    EXPECT_EQ(ini.ReadFloat("s", "f", 0), 1.25);
}

} // namespace
