// Script number texts keep '.' when the program runs in a user's locale with
// a decimal comma: the script's own parser reads them back.
#include "script/Format.h"
#include "support/CommaLocale.h"

#include <gtest/gtest.h>

using namespace kalvo::script;

namespace {

TEST(ScriptNumbers, IgnoreTheUserLocale) {
    kalvo::test::CommaLocale locale;
    if (!locale.Ok()) GTEST_SKIP() << "no German locale and no way to build one";
    struct Case {
        double value;
        const char* general;
        const char* fixed; // two decimals, thousands separated
    } cases[] = {
        {2.5, "2.5", "2.50"},
        {-1234567.126, "-1234567.126", "-1,234,567.13"},
        {1e20, "1E20", "100,000,000,000,000,000,000.00"},
        {-1.5e-7, "-1.5E-7", "0.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floatToStr(c.value), c.general);
        EXPECT_EQ(fixedToStr(c.value, 2, true), c.fixed) << c.general;
        EXPECT_EQ(parseFloat(floatToStr(c.value)), c.value) << c.general;
    }
}

} // namespace
