/*
 * Converts a window font record and its colours to and from two text forms: a compact string of
 * seven ";"-separated fields, and a name=value list. Encoding writes every field. The compact
 * decoder checks the field count before changing anything, while the name=value reader applies
 * only the entries it finds. Colours go through the name table first and fall back to "$"
 * hexadecimal, and style bits are masked to the four defined flags on every decode.
 */
#include "common/FontText.h"

#include "common/StringListTypes.h"
#include "common/TextFormat.h"

#include <cstdio>
#include <iterator>

namespace kalvo {

namespace {

struct TColorName {
    uint32_t Color;
    const char* Name;
};

const TColorName kColorNames[] = {
    {0x000000, "clBlack"},
    {0x000080, "clMaroon"},
    {0x008000, "clGreen"},
    {0x008080, "clOlive"},
    {0x800000, "clNavy"},
    {0x800080, "clPurple"},
    {0x808000, "clTeal"},
    {0x808080, "clGray"},
    {0xC0C0C0, "clSilver"},
    {0x0000FF, "clRed"},
    {0x00FF00, "clLime"},
    {0x00FFFF, "clYellow"},
    {0xFF0000, "clBlue"},
    {0xFF00FF, "clFuchsia"},
    {0xFFFF00, "clAqua"},
    {0xFFFFFF, "clWhite"},
    {0xC0DCC0, "clMoneyGreen"},
    {0xF0CAA6, "clSkyBlue"},
    {0xF0FBFF, "clCream"},
    {0xA4A0A0, "clMedGray"},
    {0x1FFFFFFF, "clNone"},
    {0x20000000, "clDefault"},
    {0xFF000000, "clScrollBar"},
    {0xFF000001, "clBackground"},
    {0xFF000002, "clActiveCaption"},
    {0xFF000003, "clInactiveCaption"},
    {0xFF000004, "clMenu"},
    {0xFF000005, "clWindow"},
    {0xFF000006, "clWindowFrame"},
    {0xFF000007, "clMenuText"},
    {0xFF000008, "clWindowText"},
    {0xFF000009, "clCaptionText"},
    {0xFF00000A, "clActiveBorder"},
    {0xFF00000B, "clInactiveBorder"},
    {0xFF00000C, "clAppWorkSpace"},
    {0xFF00000D, "clHighlight"},
    {0xFF00000E, "clHighlightText"},
    {0xFF00000F, "clBtnFace"},
    {0xFF000010, "clBtnShadow"},
    {0xFF000011, "clGrayText"},
    {0xFF000012, "clBtnText"},
    {0xFF000013, "clInactiveCaptionText"},
    {0xFF000014, "clBtnHighlight"},
    {0xFF000015, "cl3DDkShadow"},
    {0xFF000016, "cl3DLight"},
    {0xFF000017, "clInfoText"},
    {0xFF000018, "clInfoBk"},
    {0xFF00001A, "clHotLight"},
    {0xFF00001B, "clGradientActiveCaption"},
    {0xFF00001C, "clGradientInactiveCaption"},
    {0xFF00001D, "clMenuHighlight"},
    {0xFF00001E, "clMenuBar"},
};

// Prefixes "$" so TryStrToInt reads the field as hexadecimal: "01" becomes "$01", which is 1.
bool HexField(std::string_view s, int32_t& v) {
    return TryStrToInt("$" + std::string(s), v);
}

} // namespace

// Gives the table name when the value is listed, else "$" and eight upper-case hex digits, so
// 0x123456 becomes "$00123456"; StringToColor reads both forms back.
std::string ColorToString(uint32_t Color) {
    for (const auto& c : kColorNames)
        if (c.Color == Color) return c.Name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "$%.8X", unsigned(Color));
    return buf;
}

// Names match in any case; anything else must parse as a 32-bit integer whose bits are kept, so
// "-1" gives 0xFFFFFFFF. On failure Color is left untouched.
bool StringToColor(std::string_view Text, uint32_t& Color) {
    for (const auto& c : kColorNames)
        if (SameText(c.Name, Text)) {
            Color = c.Color;
            return true;
        }
    int32_t v;
    if (!TryStrToInt(Text, v)) return false;
    Color = uint32_t(v);
    return true;
}

// Wraps the name in quotes, then appends charset, colour, height, pitch, size and style; the
// default record gives Tahoma in quotes followed by ;01;FF000008;-11;00;8;00000000.
std::string EncodeFontString(const TFontRecord& Font) {
    std::string name = "\"";
    for (char c : Font.Name) {
        if (c == '"') name += '"'; // a quote in the name is doubled, as the splitter expects
        name += c;
    }
    name += '"';
    char buf[96];
    std::snprintf(buf, sizeof buf, ";%.2X;%.8X;%d;%.2X;%d;%.8X", unsigned(Font.Charset),
                  unsigned(Font.Color), int(Font.Height), unsigned(Font.Pitch), int(Font.Size),
                  unsigned(Font.Style));
    return name + buf;
}

bool DecodeFontString(TFontRecord& Font, std::string_view Text) {
    auto f = SplitDelimited(Text, ';');
    // Fewer or more than seven fields rejects the text before Font changes.
    if (f.size() != 7) return false;
    Font.Name = f[0];
    int32_t charset, color, height, pitch, size;
    // Style is parsed as 64-bit so that any eight hex digits fit, such as "FFFFFFFF", before the
    // mask cuts it down to the flag bits.
    int64_t style;
    if (!HexField(f[1], charset) || !HexField(f[2], color) || !TryStrToInt(f[3], height) ||
        !HexField(f[4], pitch) || !TryStrToInt(f[5], size) || !TryStrToInt64("$" + f[6], style))
        return false;
    Font.Charset = uint8_t(charset);
    Font.Color = uint32_t(color);
    Font.Height = height;
    Font.Pitch = uint8_t(pitch);
    Font.Size = size;
    // "0000000F" keeps all four flags, 15; "00000010", which is 16, keeps none and leaves 0.
    Font.Style = uint32_t(style) & (fsBold | fsItalic | fsUnderline | fsStrikeOut);
    return true;
}

// Fields come in this fixed order with numbers in decimal; the byte fields print as numbers
// because to_string promotes them to int.
std::string FontToEntries(const TFontRecord& Font) {
    return JoinDelimited(
        {"Charset=" + std::to_string(Font.Charset), "Color=" + ColorToString(Font.Color),
         "Height=" + std::to_string(Font.Height), "Name=" + Font.Name,
         "Pitch=" + std::to_string(Font.Pitch), "Size=" + std::to_string(Font.Size),
         "Style=" + std::to_string(Font.Style)},
        ';');
}

void EntriesToFont(TFontRecord& Font, std::string_view Text) {
    TDelimitedStringList list(';', Text);
    // True when some item's text before its first "=" matches the name in any case; this guard is
    // what keeps a missing entry, and above all a missing Name, from changing its field.
    auto has = [&](const char* name) {
        for (const auto& item : list.Items()) {
            auto eq = item.find('=');
            if (eq != std::string::npos && SameText(std::string_view(item).substr(0, eq), name))
                return true;
        }
        return false;
    };
    int32_t v;
    if (has("Charset") && TryStrToInt(list.Values("Charset"), v)) Font.Charset = uint8_t(v);
    uint32_t color;
    if (has("Color") && StringToColor(list.Values("Color"), color)) Font.Color = color;
    if (has("Height") && TryStrToInt(list.Values("Height"), v)) Font.Height = v;
    if (has("Name")) Font.Name = list.Values("Name");
    if (has("Pitch") && TryStrToInt(list.Values("Pitch"), v)) Font.Pitch = uint8_t(v);
    if (has("Size") && TryStrToInt(list.Values("Size"), v)) Font.Size = v;
    if (has("Style") && TryStrToInt(list.Values("Style"), v))
        Font.Style = uint32_t(v) & (fsBold | fsItalic | fsUnderline | fsStrikeOut);
}

} // namespace kalvo
