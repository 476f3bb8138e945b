/*
 * Tests SplitDelimited, JoinDelimited and the list classes built on them, each with one fixed
 * delimiter. Split skips blanks around items, keeps delimiters and spaces inside double quotes (a
 * doubled quote stands for one), and ends an unquoted item at a space. Join quotes only the items
 * that need it, so every joined text splits back to the same items. The list classes add reads and
 * writes past the end, case-blind lookups, and name=value queries on top of the same splitting.
 */
#include "common/StringListTypes.h"

#include <gtest/gtest.h>

using namespace kalvo;

namespace {

using Items = std::vector<std::string>;

// One split row: the text, its delimiter and the items expected back.
struct SplitCase {
    const char* text;
    char delimiter;
    Items items;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The row's text is streamed because parameterised rows are otherwise named only by index.
TEST_P(SplitTest, SplitsLikeTheDefinitionLines) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(SplitDelimited(c.text, c.delimiter), c.items) << "text: " << c.text;
}

// An empty or all-blank text gives no items, yet ";" gives two empty ones. A lone delimiter keeps
// the empty fields that a blank line does not have.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"", ';', {}}, SplitCase{"   \t ", ';', {}},
                      // The helper line: two trailing empty fields.
                      SplitCase{"H;3;;", ';', {"H", "3", "", ""}}, SplitCase{"a;", ';', {"a", ""}},
                      SplitCase{";", ';', {"", ""}}, SplitCase{";a", ';', {"", "a"}},
                      // Quotes keep delimiters and spaces; doubled quotes stand for one.
                      SplitCase{
                          R"(E;3;"On Time?g=pulse/interrupt&u=ms";galv_on;"%.1f";0;1000;1;10)",
                          ';',
                          {"E", "3", "On Time?g=pulse/interrupt&u=ms", "galv_on", "%.1f", "0",
                           "1000", "1", "10"}},
                      SplitCase{R"("a;b";"say ""hi""")", ';', {"a;b", "say \"hi\""}},
                      SplitCase{R"("")", ';', {""}},
                      // A missing closing quote takes the rest of the text.
                      SplitCase{R"(x;"open end)", ';', {"x", "open end"}},
                      // A space ends an unquoted item; the rest is the next item.
                      SplitCase{"g=Output voltage&u=V", '&', {"g=Output", "voltage", "u=V"}},
                      // Blanks around delimiters are skipped.
                      SplitCase{"  a ;  b\t;c  ", ';', {"a", "b", "c"}},
                      // Text right after a closing quote starts a new item.
                      SplitCase{R"("ab"cd;e)", ';', {"ab", "cd", "e"}},
                      SplitCase{"Kalvo,Other", ',', {"Kalvo", "Other"}},
                      SplitCase{"1.2.3", '.', {"1", "2", "3"}}, SplitCase{"a  b", ' ', {"a", "b"}},
                      SplitCase{"a?b?c", '?', {"a", "b", "c"}}));

// One join row: the items, the delimiter and the exact text expected.
struct JoinCase {
    Items items;
    char delimiter;
    const char* text;
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

// Each row is checked both ways, so every join case is also a round trip through Split.
TEST_P(JoinTest, JoinsAndSplitsBack) {
    const JoinCase& c = GetParam();
    EXPECT_EQ(JoinDelimited(c.items, c.delimiter), c.text);
    EXPECT_EQ(SplitDelimited(c.text, c.delimiter), c.items);
}

// A single empty item must become "\"\"", since an empty text splits to no items. An empty item
// beside others needs no quotes, because the delimiter keeps it. Items with a blank, a tab, a
// quote or this list's delimiter get quoted.
INSTANTIATE_TEST_SUITE_P(Cases, JoinTest,
                         ::testing::Values(JoinCase{{}, ';', ""}, JoinCase{{""}, ';', "\"\""},
                                           JoinCase{{"H", "3", "", ""}, ';', "H;3;;"},
                                           JoinCase{{"On Time", "x"}, ';', "\"On Time\";x"},
                                           JoinCase{{"a;b", "c"}, ';', "\"a;b\";c"},
                                           JoinCase{{"say \"hi\""}, ';', "\"say \"\"hi\"\"\""},
                                           JoinCase{{"tab\there"}, ',', "\"tab\there\""},
                                           JoinCase{{"", "a"}, ';', ";a"},
                                           // Another list's delimiter needs no quotes.
                                           JoinCase{{"a;b", "c"}, ',', "a;b,c"}));

// Get past the end reads "" and Set past the end pads with empty items: setting index 6 on four
// items gives seven, "H;3;;;;;x".
TEST(DelimitedList, MissingItemsReadEmptyAndLookupsIgnoreCase) {
    TSemicolonSeperatedList fields("H;3;;");
    EXPECT_EQ(fields.Count(), 4u);
    EXPECT_EQ(fields.Get(7), "");
    fields.Set(6, "x");
    EXPECT_EQ(fields.DelimitedText(), "H;3;;;;;x");

    // IndexOf ignores case but compares whole items, so the prefix "Kalv" finds nothing (-1).
    TCommaSeperatedList names("Kalvo,Other");
    EXPECT_EQ(names.IndexOf("KALVO"), 0);
    EXPECT_EQ(names.IndexOf("other"), 1);
    EXPECT_EQ(names.IndexOf("Kalv"), -1);

    // Values(key) takes the first item whose name before '=' matches the key ignoring case and
    // returns what follows. An item without '=', or no match, gives "". The comma in "red,green"
    // is not this list's delimiter, so it stays in the value.
    TAmpersantSeperatedList query("g=pulse/interrupt&U=ms&color=red,green&g=second&novalue");
    EXPECT_EQ(query.Values("G"), "pulse/interrupt"); // first match wins
    EXPECT_EQ(query.Values("u"), "ms");
    EXPECT_EQ(query.Values("color"), "red,green");
    EXPECT_EQ(query.Values("novalue"), "");
    EXPECT_EQ(query.Values("missing"), "");
}

// Each class differs only in its delimiter, so the same three items come back from each.
TEST(DelimitedList, EveryClassUsesItsDelimiter) {
    Items three{"a", "b", "c"};
    EXPECT_EQ(TCommaSeperatedList("a,b,c").Items(), three);
    EXPECT_EQ(TSpaceSeperatedList("a b c").Items(), three);
    EXPECT_EQ(TDecimalPointSeperatedList("a.b.c").Items(), three);
    EXPECT_EQ(TSemicolonSeperatedList("a;b;c").Items(), three);
    EXPECT_EQ(TQuestionMarkSeperatedList("a?b?c").Items(), three);
    EXPECT_EQ(TAmpersantSeperatedList("a&b&c").Items(), three);
    // Built with Add rather than parsed: "two words" holds the space delimiter and so is written
    // quoted.
    TSpaceSeperatedList spaced;
    spaced.Add("two words");
    spaced.Add("x");
    EXPECT_EQ(spaced.DelimitedText(), "\"two words\" x");
}

// The length is given so the NUL stays in the item, proving join and split work by length, not up
// to the first NUL.
TEST(DelimitedList, EmbeddedNulBytesSurviveARoundTrip) {
    Items items{std::string("a\0b", 3), "c"};
    std::string text = JoinDelimited(items, ';');
    EXPECT_EQ(SplitDelimited(text, ';'), items);
}

} // namespace
