/*
 * Tests the register definition parser and its link resolution. A semicolon-separated line is
 * split into flag letters, a kind number, a caption with an optional query string of attributes, a
 * name, and trailing fields for format, limits and scaling. Parameterised cases check each parsed
 * part. Fixtures on a fake device check that ProcessLinks turns limit and scale fields into plain
 * numbers or links to named registers, that these links follow and drop with those registers, and
 * that 32-bit kinds find their second word. The static include filter and the master register's
 * refusal of bad lines and built-in replacement are checked against device configuration values.
 */
#include "model/ModbusRegisterDefinition.h"

#include "FakeRegisterDevice.h"
#include "model/ModbusRegisterCollections.h"

#include <gtest/gtest.h>

using namespace kalvo;
using kalvo::test::FakeRegisterDevice;

namespace {

// One parse expectation: the input line and what each accessor must return for it. The flags
// string lists every letter between '@' and '_' that HasAttribute must report as set; every other
// letter in that range must be unset.
struct ParseCase {
    const char* line;
    const char* caption;
    const char* name;
    const char* group;
    const char* unit;
    TModbusRegisterKind kind;
    const char* flags; // the letters whose flags are set
};

class DefinitionParse : public ::testing::TestWithParam<ParseCase> {};

// A fresh definition is unset until SetDefinition. Definition() returns the raw line unchanged,
// even when parts of it could not be parsed.
TEST_P(DefinitionParse, AnswersFromTheLine) {
    const ParseCase& c = GetParam();
    TModbusRegisterDefinition def(nullptr);
    EXPECT_FALSE(def.IsSet());
    def.SetDefinition(c.line);
    EXPECT_TRUE(def.IsSet());
    EXPECT_EQ(def.Definition(), c.line);
    EXPECT_EQ(def.Caption(), c.caption);
    EXPECT_EQ(def.Name(), c.name);
    EXPECT_EQ(def.Group(), c.group);
    EXPECT_EQ(def._Unit(), c.unit);
    EXPECT_EQ(def.Kind(), c.kind);
    // Walks every character from '@' through '_' so that lowercase or ignored letters in the flags
    // field are also checked as unset.
    for (char letter = '@'; letter <= '_'; ++letter)
        EXPECT_EQ(def.HasAttribute(letter), std::string(c.flags).find(letter) != std::string::npos)
            << "letter " << letter;
}

// Traced from the cases: an empty caption field falls back to the name, and '~' in a quoted
// caption becomes a space. A kind that is not a number gives rftInteger. A '$' prefix reads hex,
// so $0C is 12. Kind 259 gives rftWord, as 3 does, because 259 is 0x103 and only its low 8 bits
// are kept. An empty line leaves every text empty and the kind rftInteger.
INSTANTIATE_TEST_SUITE_P(
    Lines, DefinitionParse,
    ::testing::Values(ParseCase{"H;3;;", "", "", "", "", rftWord, "H"},
                      ParseCase{
                          R"(E;3;"On Time?g=pulse/interrupt&u=ms";galv_on;"%.1f";0;1000;1;10)",
                          "On Time", "galv_on", "pulse/interrupt", "ms", rftWord, "E"},
                      ParseCase{R"(;1;"Output voltage?g=Output_voltage&u=V";uout)",
                                "Output voltage", "uout", "Output_voltage", "V", rftInteger, ""},
                      // A space in a query value ends the item: the group is cut short.
                      ParseCase{R"(;1;"Output voltage?g=Output voltage&u=V";uout)",
                                "Output voltage", "uout", "Output", "V", rftInteger, ""},
                      ParseCase{";1;?g=x;n", "", "n", "x", "", rftInteger, ""},
                      ParseCase{";1;;fallback", "fallback", "fallback", "", "", rftInteger, ""},
                      ParseCase{";1;\"a~space~b\";n", "a b", "n", "", "", rftInteger, ""},
                      ParseCase{"eh;1;c;n", "c", "n", "", "", rftInteger, ""},
                      ParseCase{"HWX;1;c;n", "c", "n", "", "", rftInteger, "HWX"},
                      ParseCase{"ABCYZ@;1;c;n", "c", "n", "", "", rftInteger, "C"},
                      ParseCase{"P;abc;c;n", "c", "n", "", "", rftInteger, "P"},
                      ParseCase{"F;$0C;c;n", "c", "n", "", "", rftHalfPrecisionFloat, "F"},
                      ParseCase{"M;259;c;n", "c", "n", "", "", rftWord, "M"},
                      ParseCase{"", "", "", "", "", rftInteger, ""}));

// Query keys match exactly, so COLOR is in upper case and the negated cfg and prg keys carry a
// leading '~'. When a key appears twice (g=a&g=b), the first value wins. The first field after the
// name is Format, and for kind 5 the fields after the name are also list texts.
TEST(Definition, QueryAttributesAndListTexts) {
    TModbusRegisterDefinition def(nullptr);
    def.SetDefinition("D;5;\"Mode?i=7&c=*&COLOR=gray,lime&cfg=0004&~cfg=10&prg=Kalvo&~prg=Old&"
                      "buildin=x&g=a&g=b\";mode;Off;On;Auto");
    EXPECT_EQ(def.Id(), "7");
    EXPECT_EQ(def.PasswordChar(), "*");
    EXPECT_EQ(def.Color(), "gray,lime");
    EXPECT_EQ(def.Config(), "0004");
    EXPECT_EQ(def.NConfig(), "10");
    EXPECT_EQ(def.Prog(), "Kalvo");
    EXPECT_EQ(def.NProg(), "Old");
    EXPECT_EQ(def.BuildIn(), "x");
    EXPECT_EQ(def.Group(), "a");
    EXPECT_EQ(def.Format(), "Off");
    std::vector<std::string> list{"stale"};
    // The stale entry shows that GetListValues replaces the vector's contents rather than
    // appending to them.
    def.GetListValues(list);
    EXPECT_EQ(list, (std::vector<std::string>{"Off", "On", "Auto"}));

    // Kind 3 has no list texts, so the same call leaves the vector empty.
    def.SetDefinition(";3;c;n;%d");
    def.GetListValues(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(def.Group(), ""); // a new line clears the old query attributes
}

TEST(Definition, KindFlags) {
    const TModbusRegisterKind doubles[] = {rftFloat, rftDoubleInteger, rftDoubleWord,
                                           rftDoubleIntegerMulDiv, rftDoubleWordMulDiv};
    const TModbusRegisterKind signeds[] = {rftFloat, rftInteger, rftDoubleInteger,
                                           rftHalfPrecisionFloat};
    // Feeds every kind number through the parser. This relies on the enum values equalling the
    // numbers written into the line, and checks that only the five listed kinds are double and
    // only the four listed kinds are signed.
    for (int k = 0; k < kRegisterKindCount; ++k) {
        TModbusRegisterDefinition def(nullptr);
        def.SetDefinition(";" + std::to_string(k) + ";c;n");
        EXPECT_EQ(def.IsDouble(),
                  std::find(std::begin(doubles), std::end(doubles), k) != std::end(doubles))
            << k;
        EXPECT_EQ(def.IsSigned(),
                  std::find(std::begin(signeds), std::end(signeds), k) != std::end(signeds))
            << k;
    }
}

// A device with registers that limit and scale fields can name.
class LinkTest : public ::testing::Test {
protected:
    // Sets up the link targets. Input scale and Holding uscale both hold raw 0xFFFF, but scale has
    // signed kind 1 and uscale has unsigned kind 3. The Holding twin SCALE holds 5, which shows
    // which table a name clash resolves to.
    void SetUp() override {
        auto* scale = dev.Input.Add(1);
        scale->SetDefinitionString(";1;Scale;scale");
        scale->SetRawWord(0xFFFF);
        auto* uscale = dev.Holding.Add(2);
        uscale->SetDefinitionString(";3;UScale;uscale");
        uscale->SetRawWord(0xFFFF);
        auto* twin = dev.Holding.Add(3);
        twin->SetDefinitionString(";3;Twin;SCALE"); // same name, later table
        twin->SetRawWord(5);
        subject = dev.Holding.Add(10);
    }
    TModbusRegisterDefinition& Def() { return subject->Definition(); }

    FakeRegisterDevice dev;
    TModbusMasterHoldingRegister* subject = nullptr;
};

TEST_F(LinkTest, NumbersNamesAndMissingFields) {
    // The fields after the format are, in order, minimum, maximum, multiplier and divider. -5 is a
    // plain number, Scale and uscale name registers, and nosuch names no register.
    subject->SetDefinitionString(";3;c;n;%.1f;-5;Scale;uscale;nosuch");
    EXPECT_EQ(Def().Minimum(), 0); // nothing resolved before ProcessLinks
    Def().ProcessLinks();

    EXPECT_TRUE(Def().Minlink().is_set);
    EXPECT_FALSE(Def().Minlink().linked);
    EXPECT_EQ(Def().Minimum(), -5);

    // Input registers are searched first; signed words widen with their sign.
    EXPECT_TRUE(Def().MaxLink().linked);
    EXPECT_EQ(Def().MaxLink().reg, dev.Input.FindByAddress(1));
    // The link resolves to the Input register scale (raw 0xFFFF of signed kind 1, so -1), not to
    // the Holding twin holding 5. Scale matched scale, so names match regardless of case.
    EXPECT_EQ(Def().Maximum(), -1);
    EXPECT_TRUE(dev.Input.FindByAddress(1)->LinkTarget());

    EXPECT_EQ(Def().Multiplier(), 65535); // unsigned link
    EXPECT_TRUE(Def().DivLink().is_set);
    EXPECT_FALSE(Def().DivLink().linked);
    EXPECT_EQ(Def().Divider(), 1); // an unknown name counts as 1

    // The linked value follows the register.
    dev.Input.FindByAddress(1)->SetRawWord(7);
    // No second ProcessLinks is needed, because Maximum reads the linked register on every call.
    EXPECT_EQ(Def().Maximum(), 7);

    // An empty field is not set and keeps its old value.
    subject->SetDefinitionString(";3;c;n;%.1f;;;;");
    Def().ProcessLinks();
    EXPECT_FALSE(Def().Minlink().is_set);
    EXPECT_EQ(Def().Minimum(), -5);
    EXPECT_FALSE(Def().MaxLink().linked);
}

// A limit register not read yet holds 0: it bounds nothing until its value
// arrives, so a set point typed early is not turned into 0.
TEST_F(LinkTest, ALimitNotReadYetBoundsNothing) {
    // Register 4 is defined but never read, so its value is 0; used as a maximum, it must not
    // clamp.
    auto* limit = dev.Holding.Add(4);
    limit->SetDefinitionString(";3;Limit;limit");
    subject->SetDefinitionString(";3;c;n;%.0f;;limit");
    Def().ProcessLinks();
    ASSERT_TRUE(Def().MaxLink().linked);
    subject->SetAsString("50");
    EXPECT_EQ(subject->RawWord(), 50);
    // Once 40 arrives from the device, the same input of 50 is clamped to 40.
    limit->SetRemoteValue(40);
    subject->SetAsString("50");
    EXPECT_EQ(subject->RawWord(), 40);
}

// Removing a linked register unlinks it, and both limits fall back to 1, the same value an unknown
// name gives the divider.
TEST_F(LinkTest, ALinkedRegisterThatGoesAwayLeavesTheValueOne) {
    subject->SetDefinitionString(";3;c;n;%.1f;uscale;uscale");
    Def().ProcessLinks();
    ASSERT_TRUE(Def().MaxLink().linked);
    dev.Holding.Remove(dev.Holding.FindByAddress(2));
    EXPECT_FALSE(Def().MaxLink().linked);
    EXPECT_EQ(Def().Minimum(), 1);
    EXPECT_EQ(Def().Maximum(), 1);
    // The other way round: the linking register goes first.
    subject->SetDefinitionString(";3;c;n;%.1f;scale");
    Def().ProcessLinks();
    dev.Holding.Remove(subject);
    dev.Input.Remove(dev.Input.FindByAddress(1)); // must not touch the freed definition
}

TEST_F(LinkTest, PairsLinkToTheNextAddress) {
    auto* low = dev.Holding.Add(11);
    // Kind 4 is a 32-bit kind, so ProcessLinks sets the register at address 11 as Next and marks
    // it as an extension whose Previous is this register.
    subject->SetDefinitionString(";4;c;n");
    Def().ProcessLinks();
    EXPECT_EQ(Def().Next(), low);
    EXPECT_EQ(low->Definition().Previous(), subject);
    EXPECT_TRUE(low->Definition().IsExtension());
    EXPECT_FALSE(Def().IsExtension());

    // Removing the second word clears Next without another ProcessLinks call.
    dev.Holding.Remove(low);
    EXPECT_EQ(Def().Next(), nullptr);

    // Kind 0 is also a 32-bit kind, but at address 0xFFFF there is no following address; the
    // expected null Next shows that the search does not wrap around to address 0.
    auto* last = dev.Holding.Add(0xFFFF);
    last->SetDefinitionString(";0;c;top");
    last->Definition().ProcessLinks(); // no address after the last one
    EXPECT_EQ(last->Definition().Next(), nullptr);
}

TEST(RegisterFilter, ProgramListsAndConfigurationMasks) {
    struct Case {
        const char* query;
        int32_t config;
        bool included;
    } cases[] = {
        {"", 0, true},
        {"prg=Kalvo,Other", -1, true},
        {"~prg=kalvo", -1, false},
        {"prg=Other", -1, false},
        {"prg=Other&~prg=x", -1, false},
        {"~prg=Other", -1, true},
        {"cfg=0004", 0x0006, true},
        {"cfg=0004", 0x0001, false},
        {"cfg=0004", -1, true}, // no definition-driven device: masks not applied
        {"cfg=0004", 0, false},
        {"cfg=10004", 0x0004, true}, // low 16 bits of the mask
        {"cfg=zz", 0, true},         // not a mask: ignored
        {"~cfg=0004", 0x0006, false},
        {"~cfg=0004", 0x0001, true},
        {"cfg=0003&~cfg=0004", 0x0005, false},
    };
    // Config -1 skips cfg and ~cfg masks but still applies the prg lists. ~prg=kalvo excluding the
    // register shows that program names match regardless of case. A mask matches when it shares a
    // bit with config, so 0004 matches 0x0006 but not 0x0001. cfg=10004 is cut to its low 16 bits,
    // which is 0004.
    for (const Case& c : cases) {
        // Each query is wrapped in the quoted caption of a kind-3 line, so only the query differs
        // between cases.
        std::string line = std::string(";3;\"Cap?") + c.query + "\";n";
        EXPECT_EQ(TModbusRegisterDefinition::IsRegisterIncluded(line, c.config), c.included)
            << c.query << " with " << c.config;
    }
}

TEST(MasterDefinition, RefusesShortLinesAndUnknownKinds) {
    FakeRegisterDevice dev;
    auto* reg = dev.Holding.Add(1);
    ASSERT_TRUE(reg->SetDefinitionString("E;3;Cap;name"));
    // A line with too few fields, kind 13, a kind that is not a number, or an empty line each
    // returns false and keeps the previous line. The plain definition, by contrast, accepted "abc"
    // as a kind.
    for (const char* bad : {"E;3;Cap", "E;13;Cap;other", "E;x;Cap;other", ""}) {
        EXPECT_FALSE(reg->SetDefinitionString(bad)) << bad;
        EXPECT_EQ(reg->DefinitionString(), "E;3;Cap;name") << bad;
    }
    EXPECT_TRUE(reg->SetDefinitionString("E;$10C;Cap;half")); // low 8 bits: 12
    EXPECT_EQ(reg->Definition().Kind(), rftHalfPrecisionFloat);
}

// A buildin value, matched regardless of case, replaces the whole line, including the old caption,
// format and limits. The replaced line is already in place when SetDefinitionString returns.
// Ontime with config 2 gets ms and a minimum of 0; offtime with config 0 or -1 gets s and a
// minimum of 10.
TEST(MasterDefinition, BuiltInRegistersGetTheProgramsLine) {
    struct Case {
        int32_t config;
        const char* buildIn;
        const char* line;
    } cases[] = {
        {2, "orvado_galv_mod_ontime", R"(E;3;"On Time?g=pulse/interrupt&u=ms";t;%.1f;0;1000;1;10)"},
        {0, "ORVADO_GALV_MOD_OFFTIME",
         R"(E;3;"On Time?g=pulse/interrupt&u=s";t;%.1f;10;1000;1;10)"},
        {-1, "orvado_galv_mod_offtime",
         R"(E;3;"On Time?g=pulse/interrupt&u=s";t;%.1f;10;1000;1;10)"},
    };
    for (const Case& c : cases) {
        FakeRegisterDevice dev;
        dev.Config = c.config;
        auto* reg = dev.Holding.Add(1);
        reg->SetDefinitionString(std::string("E;3;\"Old caption?buildin=") + c.buildIn +
                                 "\";t;%d;1;2;3;4");
        EXPECT_EQ(reg->DefinitionString(), c.line) << c.buildIn;
        EXPECT_EQ(reg->Caption(), "On Time");
    }
    // Only with exactly one '?' in the caption field.
    FakeRegisterDevice dev;
    auto* reg = dev.Holding.Add(1);
    // With two '?' in the caption field nothing is replaced, and the caption is the text before
    // the first '?'.
    reg->SetDefinitionString("E;3;\"a?buildin=orvado_galv_mod_ontime?x\";t");
    EXPECT_EQ(reg->Caption(), "a");
}

} // namespace
