#pragma once
// A small rich text (RTF 1.x) writer: runs of text, each bold or not and in
// one colour of the writer's table, and paragraph ends. Text comes in as
// UTF-8; every character outside printable ASCII is written as a Unicode
// escape and the control characters of the format (\ { }) are escaped, so
// text from a device or a description file can never end a group or start
// a control word of its own.
//
// Any thread; one writer per document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

struct TRtfColor {
    uint8_t red = 0, green = 0, blue = 0;
};

// One character of UTF-8 text: its code point and length in bytes. None
// when the bytes at `at` are not a well-formed character (a stray byte,
// a cut sequence, an overlong form or a surrogate).
struct TUtf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};
std::optional<TUtf8Char> Utf8At(std::string_view text, std::size_t at);

class TRtfWriter {
public:
    // Colour 0 is the reader's default text colour; colours[i] is colour i + 1.
    explicit TRtfWriter(std::vector<TRtfColor> colors = {});

    // A run of text; a tab in it is a tab stop, a line end a paragraph end.
    void Text(std::string_view utf8, bool bold = false, int color = 0);
    void Paragraph();
    // The whole document; the writer is spent after it.
    std::string Finish();

    // The body text of utf8 as RTF. Bytes that are not UTF-8 are taken as
    // Windows-1252 (what the devices' texts are when they are not UTF-8).
    static std::string Escape(std::string_view utf8);

private:
    std::string FBody;
    std::vector<TRtfColor> FColors;
};

} // namespace kalvo
