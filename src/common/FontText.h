#pragma once
// A window font as plain data, and its two stored text forms. The GUI maps
// the record onto its own fonts.
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvo {

enum TFontStyleBit : uint32_t {
    fsBold = 1,
    fsItalic = 2,
    fsUnderline = 4,
    fsStrikeOut = 8,
};

// Colours are 0x00BBGGRR, or 0xFF0000nn for system colour nn.
constexpr uint32_t clWindowText = 0xFF000008;

struct TFontRecord {
    std::string Name = "Tahoma";
    uint8_t Charset = 1;
    uint32_t Color = clWindowText;
    int32_t Height = -11; // pixels; negative: character height without leading
    uint8_t Pitch = 0;    // 0 default, 1 variable, 2 fixed
    int32_t Size = 8;     // points; decides the size when both are applied
    uint32_t Style = 0;   // TFontStyleBit
    bool operator==(const TFontRecord&) const = default;
};

// The window font string: seven ";"-separated fields, name (quoted),
// charset (2 hex), colour (8 hex), height, pitch (2 hex), size, style bits
// (8 hex). The built-in default is kDefaultWindowFont.
constexpr const char* kDefaultWindowFont = "Tahoma;01;FF000008;-11;00;8;00000000";
std::string EncodeFontString(const TFontRecord& Font);
// Leaves the font as it is unless the text has seven fields; when a number
// does not parse, only the name has been applied. False in both cases.
bool DecodeFontString(TFontRecord& Font, std::string_view Text);

// The name=value form: "Charset=1;Color=clWindowText;Height=-11;Name=Tahoma;
// Pitch=0;Size=8;Style=0" (colour as a name where it has one, else a number).
std::string FontToEntries(const TFontRecord& Font);
// Applies each entry present, in the order above; others stay as they are.
void EntriesToFont(TFontRecord& Font, std::string_view Text);

// "clRed", "clWindowText", ... or the number in decimal.
std::string ColorToString(uint32_t Color);
// A colour name (any case) or a number ("$" for hexadecimal).
bool StringToColor(std::string_view Text, uint32_t& Color);

} // namespace kalvo
