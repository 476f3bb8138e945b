// The Device Info tab's lines and the status bar texts made from what the
// device says of itself: every field under its group, the version split
// into hardware and firmware only when it is two words, and device text
// shown as UTF-8 whatever encoding it came in, never cut inside a character.
#include "workspace/DeviceInfo.h"

#include "common/RtfWriter.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

bool ValidUtf8(const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
        const auto c = Utf8At(s, at);
        if (!c) return false;
        at += c->length;
    }
    return true;
}

TEST(DeviceInfoTest, LinesListEveryFieldGiven) {
    TIdentificationTexts full;
    full.basic = {"Vostra", "KR-4810", "1.2 3.4"};
    full.regular = {"https://kalvo.example", "Rectifier", "KR", "Hall A"};
    full.extended = {"KR-4810", "517", "2026-01-02 10:00", "base;alarm", "2"};
    const std::vector<std::string> all = {
        "Identification Basic:",
        "Vendor name: Vostra",
        "Product code: KR-4810",
        "Version Info: 1.2 3.4",
        "",
        "Identification Regular:",
        "Vendor URL Info: https://kalvo.example",
        "Product name: Rectifier",
        "Model name: KR",
        "User application name: Hall A",
        "",
        "Identification Extended:",
        "Modbus register table ID: KR-4810",
        "Software build number: 517",
        "Software build date-time: 2026-01-02 10:00",
        "Compiled modules: base;alarm",
        "Compatibility: 2",
    };
    EXPECT_EQ(DeviceInfoLines(full), all);

    // A device that answers only the basic objects: empty fields leave no
    // line, the headers and blank lines stay.
    TIdentificationTexts basic;
    basic.basic = {"Vostra", "", "1.0"};
    EXPECT_EQ(DeviceInfoLines(basic),
              (std::vector<std::string>{"Identification Basic:", "Vendor name: Vostra",
                                        "Version Info: 1.0", "", "Identification Regular:", "",
                                        "Identification Extended:"}));
}

TEST(DeviceInfoTest, VersionSplitsOnlyTwoWords) {
    const struct {
        const char* revision;
        const char* panel;
    } cases[] = {
        {"1.2 3.4", "Version: hw 1.2, fw 3.4"},
        {"1.2", "Version: 1.2"},
        {"1.2 3.4 5.6", "Version: 1.2 3.4 5.6"},
        {"\"A 1\" 3.4", "Version: hw A 1, fw 3.4"}, // quotes group a word
        {"", "Version: "},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionPanelText(c.revision), c.panel) << c.revision;
}

TEST(DeviceInfoTest, DeviceTextIsShownAsUtf8) {
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"plain", "plain"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"}, // UTF-8 stays
        {"Gr\xFC\xDF"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},                        // Windows-1252
        {"\x80 5", "\xE2\x82\xAC 5"}, // the euro sign of 1252
        {"\xC3", "\xC3\x83"},         // a cut UTF-8 sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceTextUtf8(c.bytes), c.shown) << c.bytes;
        EXPECT_EQ(DeviceInfoLines({{c.bytes, "", ""}, {}, {}})[1], "Vendor name: " + c.shown);
    }
}

TEST(DeviceInfoTest, DescriptionIsCutBetweenCharacters) {
    const std::string umlaut = "\xC3\xBC";
    std::string longText;
    for (int i = 0; i < 130; ++i) longText += umlaut;
    const struct {
        std::string description;
        std::size_t characters; // after "Descr: "
    } cases[] = {
        {std::string(200, 'x'), 128},
        {longText, 128},                 // two bytes each: a byte cut would split one
        {std::string(130, '\xFC'), 128}, // 1252 bytes become two-byte characters
        {"short", 5},
    };
    for (const auto& c : cases) {
        const std::string panel = DescriptionPanelText(c.description);
        ASSERT_EQ(panel.rfind("Descr: ", 0), 0u);
        EXPECT_TRUE(ValidUtf8(panel));
        std::size_t n = 0;
        for (std::size_t at = 7; at < panel.size(); at += Utf8At(panel, at)->length) ++n;
        EXPECT_EQ(n, c.characters);
    }
}

} // namespace
} // namespace kalvo
