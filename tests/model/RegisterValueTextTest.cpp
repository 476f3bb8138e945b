// What a user types into a register and what the register shows: values the
// kind cannot hold are refused whole, and a value without a display pattern
// shows as its kind holds it.
#include "model/ModbusRegisters.h"

#include "FakeRegisterDevice.h"
#include "model/NumberText.h"
#include "support/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kalvo;
using kalvo::test::FakeRegisterDevice;

namespace {

// One writable register at 100 and a helper register at 101, the second word
// of the 32-bit kinds; every accepted value is written at once.
class TypedValue : public ::testing::Test {
protected:
    // Every test in the fixture starts with '.' as the decimal separator. TearDown drops the
    // override so later suites see the real locale again.
    void SetUp() override { SetSystemFormatSettings(TFormatSettings{'.', ','}); }
    void TearDown() override { SetSystemFormatSettings(std::nullopt); }

    // Rebuilds the pair for each case. The register under test at 100 is left undefined for an
    // empty line, and the helper sits at 101. ProcessLinks runs only after both exist, so a 32-bit
    // kind can link 101 as its second word. Raw words are loaded before auto-update is switched
    // on, and the write log is cleared afterwards, so only the case's own writes are counted.
    TModbusMasterHoldingRegister* Holding(const char* line, uint16_t hi = 0, uint16_t lo = 0) {
        dev.Holding.Clear();
        auto* reg = dev.Holding.Add(100);
        if (*line) reg->SetDefinitionString(line);
        auto* second = dev.Holding.Add(101);
        second->SetDefinitionString(kHelperRegisterDefinition);
        reg->Definition().ProcessLinks();
        reg->SetRawWord(hi);
        second->SetRawWord(lo);
        reg->SetAutoUpdate(true);
        dev.ClearWrites();
        return reg;
    }
    // Returns the words at 100 and 101. The cases show that 100 holds the high half of a 32-bit
    // value: 100000 is 0x0001 then 0x86A0.
    std::pair<uint16_t, uint16_t> Words() {
        return {dev.Holding.FindByAddress(100)->RawWord(),
                dev.Holding.FindByAddress(101)->RawWord()};
    }

    FakeRegisterDevice dev;
};

TEST_F(TypedValue, RefusesWhatTheKindCannotHoldAndWritesNothing) {
    struct Case {
        const char* line; // "" for a register without definition
        const char* text;
        const char* error;
    } cases[] = {
        {";1;c;s16", "-40000", "s16: -40000 is outside -32768 to 32767"},
        {";1;c;s16", "32768", "s16: 32768 is outside -32768 to 32767"},
        {";3;c;u_set", "70000", "u_set: 70000 is outside 0 to 65535"},
        {";3;c;u_set", "-1", "u_set: -1 is outside 0 to 65535"},
        // Scaled kinds tell the range in the units the user typed.
        {";3;c;u_set;%.1f;;;1;10", "6553.6", "u_set: 6553.6 is outside 0 to 6553.5"},
        {";1;c;i;%.2f;;;1;100", "-327.69", "i: -327.69 is outside -327.68 to 327.67"},
        {";11;c;off;%.0f;;;1;1", "32768", "off: 32768 is outside -32768 to 32767"},
        {";2;c;d", "2147483648", "d: 2147483648 is outside -2147483648 to 2147483647"},
        {";4;c;dw", "4294967296", "dw: 4294967296 is outside 0 to 4294967295"},
        {";4;c;dw", "-1", "dw: -1 is outside 0 to 4294967295"},
        {";9;c;dm;%.1f;;;1;10", "214748364.8",
         "dm: 214748364.8 is outside -214748364.8 to 214748364.7"},
        {";10;c;wm;%.2f;;;1;100", "-0.01", "wm: -0.01 is outside 0 to 42949672.95"},
        {";0;c;f", "1e39", "f: 1E+039 is outside -3.40282346638529E+038 to 3.40282346638529E+038"},
        {";12;c;h", "65536", "h: 65536 is outside -65504 to 65504"},
        {";12;c;h", "-1e6", "h: -1000000 is outside -65504 to 65504"},
        // A limit that is set narrows the range the text names.
        {";3;c;lim;%.0f;100", "70000", "lim: 70000 is outside 100 to 65535"},
        {"", "70000", "register 100: 70000 is outside -32768 to 65535"},
        // Texts that are no value at all.
        {";3;c;n", "abc", "n: 'abc' is not a number"},
        {";3;c;n", "", "n: '' is not a number"},
        {";3;c;n", "1,5", "n: '1,5' is not a number"},
        {";5;c;mode;Off;On;Auto", "Boost", "mode: 'Boost' is not one of Off, On, Auto"},
    };
    // Every case first loads 0x1234 and 0x5678, so the checks after the throw prove that a refused
    // text changed no word and sent no write. An undefined register is named by its address and
    // accepts -32768 to 65535.
    for (const Case& c : cases) {
        Holding(c.line, 0x1234, 0x5678);
        auto* reg = dev.Holding.FindByAddress(100);
        try {
            reg->SetAsString(c.text);
            ADD_FAILURE() << c.line << " took " << c.text;
        } catch (const ERegisterValueError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.line;
        }
        EXPECT_EQ(Words(), (std::pair<uint16_t, uint16_t>{0x1234, 0x5678})) << c.line;
        EXPECT_TRUE(dev.Writes().empty()) << c.line;
    }

    // A coil takes True, False or a number. A refused text leaves the coil unset.
    auto* coil = dev.Coils.Add(1);
    coil->SetDefinitionString(";6;c;reset");
    coil->SetAutoUpdate(true);
    try {
        coil->SetAsString("maybe");
        ADD_FAILURE() << "the coil took 'maybe'";
    } catch (const ERegisterValueError& e) {
        EXPECT_STREQ(e.what(), "reset: 'maybe' is not True, False or a number");
    }
    EXPECT_FALSE(coil->IsSet());

    auto* f = Holding(";0;c;f");
    // Non-finite floats are refused when set directly as numbers, not only when typed as text.
    EXPECT_THROW(f->SetValueAsFloat(INFINITY), ERegisterValueError);
    EXPECT_THROW(f->SetValueAsFloat(NAN), ERegisterValueError);
    EXPECT_TRUE(dev.Writes().empty());
}

TEST_F(TypedValue, TakesEveryValueThatFitsAndLimitsStillClamp) {
    struct Case {
        const char* line;
        const char* text;
        uint16_t hi, lo;
    } cases[] = {
        {";3;c;n", "65535", 0xFFFF, 0},
        {";1;c;n", "-32768", 0x8000, 0},
        {";3;c;n;%.1f;;;1;10", "6553.5", 0xFFFF, 0},
        {";11;c;n", "-32768", 0x0000, 0},
        {";4;c;n", "4294967295", 0xFFFF, 0xFFFF},
        {";2;c;n", "-2147483648", 0x8000, 0x0000},
        {";12;c;n", "65520", 0x7BFF, 0}, // truncated to the largest half
        {";0;c;n", "-3.4e38", 0xFF7F, 0xC99E},
        // Beyond the kind, but the limits bring it back.
        {";3;c;n;%.0f;;5000", "70000", 5000, 0},
        {";1;c;n;%.0f;-100", "-40000", 0xFF9C, 0},
        {";12;c;n;%.0f;;100", "1e6", 0x5640, 0},
        {"", "-1", 0xFFFF, 0},
        {"", "65535.9", 0xFFFF, 0},
    };
    // Limits clamp before the kind's range is checked, so 70000 with a maximum of 5000 is stored
    // as 5000 instead of being refused. A minimum of -100 turns -40000 into -100, which is raw
    // 0xFF9C. For an undefined register the fraction of 65535.9 is dropped.
    for (const Case& c : cases) {
        auto* reg = Holding(c.line, 0x1234, 0x5678);
        reg->SetAsString(c.text);
        EXPECT_EQ(Words().first, c.hi) << c.line << " " << c.text;
        // The helper word is compared only for 32-bit kinds; for 16-bit kinds it is not part of
        // the value.
        if (reg->Definition().IsDouble()) {
            EXPECT_EQ(Words().second, c.lo) << c.line;
        }
        // One write per accepted value, even when the kind spans two words.
        EXPECT_EQ(dev.Writes().size(), 1u) << c.line << " " << c.text;
    }
}

TEST_F(TypedValue, WithoutAPatternTheKindsValueShowsAndReadsBack) {
    struct Case {
        const char* line;
        uint16_t hi, lo;
        const char* text;
        bool readsBack = true;
    } cases[] = {
        {";4;c;n", 0x0001, 0x86A0, "100000"},
        {";2;c;n", 0xFFFF, 0xFFFE, "-2"},
        {";9;c;n", 0x0001, 0x86A0, "100000"},
        {";10;c;n;;;;1;10", 0x0001, 0x0000, "6553.6"},
        {";3;c;n", 0xFFF6, 0, "65526"},
        {";1;c;n", 0xFFF6, 0, "-10"},
        {";11;c;n", 0x7FF6, 0, "-10"},
        {";3;c;n;;;;1;10", 1234, 0, "123.4"},
        {";0;c;n", 0x3FC0, 0x0000, "1.5"},
        {";0;c;n", 0x3DCC, 0xCCCD, "0.1"},
        {";0;c;n", 0x4049, 0x0FDB, "3.1415927"},
        {";0;c;n", 0x60AD, 0x78EC, "1E+020"},
        {";12;c;n", 0xC000, 0, "-2"},
        {";12;c;n", 0x2E66, 0, "0.099975586"},
        // A negative zero has no sign to show (and is written back as +0).
        {";0;c;n", 0x8000, 0x0000, "0", false},
        {";12;c;n", 0x8000, 0, "0", false},
        {";7;c;n", 0xFFFF, 0, "-1", false}, // kinds without a number show the word
    };
    // Each case shows the raw words as text, then types that text into a freshly zeroed pair and
    // expects the same words back. readsBack is false where the text cannot recreate them. Kind 11
    // shows raw 0x7FF6 (32758) as 32758 - 32768 = -10. Kind 10 divides 0x00010000 (65536) by 10 to
    // give 6553.6.
    for (const Case& c : cases) {
        auto* reg = Holding(c.line, c.hi, c.lo);
        EXPECT_EQ(reg->AsString(), c.text) << c.line;
        if (!c.readsBack) continue;
        reg = Holding(c.line);
        reg->SetAsString(c.text);
        EXPECT_EQ(Words(), (std::pair<uint16_t, uint16_t>{c.hi, c.lo})) << c.line;
    }
    // With ',' as the decimal separator, the same raw 1234 scaled by 1/10 shows as 123,4.
    SetSystemFormatSettings(TFormatSettings{',', '.'});
    EXPECT_EQ(Holding(";3;c;n;;;;1;10", 1234)->AsString(), "123,4");
}

TEST_F(TypedValue, AReadingThatRoundsToNothingHasNoSign) {
    struct Case {
        const char* line;
        uint16_t hi, lo;
        const char* text;
    } cases[] = {
        {";1;c;p;%.0f;;;1;10", 0xFFFF, 0, "0"},    // -0.1
        {";1;c;p;%.1f;;;1;100", 0xFFFC, 0, "0.0"}, // -0.04
        {";1;c;p;%.1f;;;1;100", 0xFFFA, 0, "-0.1"},
        {";0;c;p;%.2f", 0x8000, 0x0000, "0.00"}, // a float's -0
    };
    // When formatting rounds a value to all zeros, the minus sign is dropped. Raw 0xFFFF of kind 1
    // is -1, and divided by 10 that is -0.1, which shows as 0 under %.0f. Raw 0xFFFA is -6, and
    // divided by 100 that is -0.06, which rounds to -0.1 and keeps its sign.
    for (const Case& c : cases)
        EXPECT_EQ(Holding(c.line, c.hi, c.lo)->AsString(), c.text) << c.line;
}

// The programs call setlocale(LC_ALL, "") at start: shown and typed values
// follow the user's separator from then on.
TEST(UserLocale, DisplayFollowsTheSeparatorOfTheLocale) {
    // Drops the fixture-style override so that the separator comes from the locale the helper
    // installs.
    SetSystemFormatSettings(std::nullopt);
    kalvo::test::CommaLocale locale;
    // Skips rather than fails on systems where no comma-decimal locale can be installed.
    if (!locale.Ok()) GTEST_SKIP() << "no German locale and no way to build one";
    EXPECT_EQ(SystemFormatSettings().DecimalSeparator, ',');
    FakeRegisterDevice dev;
    auto* reg = dev.Holding.Add(1);
    reg->SetDefinitionString(";3;c;n;%.1f;;;1;10");
    reg->Definition().ProcessLinks();
    reg->SetRawWord(1234);
    EXPECT_EQ(reg->AsString(), "123,4");
    reg->SetAsString("12,3");
    EXPECT_EQ(reg->RawWord(), 123);
    // Under a comma locale, a text using '.' is refused instead of being read as a decimal mark.
    EXPECT_THROW(reg->SetAsString("12.3"), ERegisterValueError);
}

} // namespace
