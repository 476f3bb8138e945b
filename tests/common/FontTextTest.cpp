/*
 * Checks the font-string codec. EncodeFontString writes seven semicolon-separated fields: the
 * quoted name, charset, colour, height, pitch, size and style, with hex fields in upper case.
 * DecodeFontString reads that text back. Decoding either applies every field and returns true, or
 * returns false with at most the name changed. ColorToString and StringToColor convert colours to
 * and from names or numbers.
 */
#include "common/FontText.h"

#include <gtest/gtest.h>

using namespace kalvo;

TEST(FontString, EncodeQuotesTheNameAndUsesUpperCaseHex) {
    TFontRecord font; // Tahoma, charset 1, window text, -11 px, default pitch, 8 pt
    EXPECT_EQ(EncodeFontString(font), "\"Tahoma\";01;FF000008;-11;00;8;00000000");
    // Quotes inside the name must survive the round trip, so the encoder has to escape them within
    // the quoted field.
    font.Name = "Courier \"New\"";
    font.Style = fsItalic | fsStrikeOut;
    TFontRecord back;
    EXPECT_TRUE(DecodeFontString(back, EncodeFontString(font)));
    EXPECT_EQ(back, font);
}

TEST(FontString, DecodeAppliesAllOrLeavesTheFont) {
    TFontRecord font;
    EXPECT_TRUE(DecodeFontString(font, "Arial;00;000000FF;-13;00;10;00000003"));
    EXPECT_EQ(font.Name, "Arial");
    EXPECT_EQ(font.Color, 0x0000FFu);
    EXPECT_EQ(font.Size, 10);
    EXPECT_EQ(font.Height, -13);
    EXPECT_EQ(font.Style, uint32_t(fsBold | fsItalic));

    TFontRecord fromDefault;
    fromDefault.Name = "x";
    // Decoding kDefaultWindowFont overwrites every field, including the name set just above, and
    // yields a default-constructed record.
    EXPECT_TRUE(DecodeFontString(fromDefault, kDefaultWindowFont));
    EXPECT_EQ(fromDefault, TFontRecord{});

    struct Case {
        const char* text;
        const char* name; // the name afterwards; everything else unchanged
    };
    // Each case starts from the Arial record decoded above. When the field count is wrong, nothing
    // is applied. When the count is right, the name is taken before the bad field is found, so it
    // changes to Verdana while every other field keeps the Arial values.
    const Case rejected[] = {
        {"?", "Arial"},                                  // the "not set" marker
        {"Arial;00;000000FF;-13;00;10", "Arial"},        // six fields
        {"Courier New;00;0;-13;00;10;0", "Arial"},       // unquoted space splits: eight fields
        {"Verdana;zz;000000FF;-13;00;10;0", "Verdana"},  // bad charset: only the name
        {"Verdana;00;000000FF;-1x;00;10;0", "Verdana"},  // bad height
        {"Verdana;00;000000FF;-13;00;10;-1", "Verdana"}, // style is no hex number
    };
    for (const auto& c : rejected) {
        TFontRecord f = font;
        EXPECT_FALSE(DecodeFontString(f, c.text)) << c.text;
        TFontRecord expected = font;
        expected.Name = c.name;
        EXPECT_EQ(f, expected) << c.text;
    }
}

TEST(FontString, ColourNamesBothWays) {
    EXPECT_EQ(ColorToString(clWindowText), "clWindowText");
    EXPECT_EQ(ColorToString(0x123456), "$00123456");
    uint32_t c = 0;
    // Colour names match without regard to case, so "CLRED" gives the red value 0x0000FF.
    EXPECT_TRUE(StringToColor("CLRED", c));
    EXPECT_EQ(c, 0x0000FFu);
    // Plain decimal text is accepted as a colour number as well.
    EXPECT_TRUE(StringToColor("255", c));
    EXPECT_EQ(c, 255u);
    EXPECT_FALSE(StringToColor("clNoSuchColour", c));
}
