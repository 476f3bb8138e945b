#include "common/RtfWriter.h"

#include <cstdio>

namespace kalvo {

// The lead byte fixes the length, the payload bits it contributes and the smallest code point that
// length may carry; a result below that minimum is an overlong form, so C0 80 yields none instead
// of a NUL.
std::optional<TUtf8Char> Utf8At(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return TUtf8Char{lead, 1};
    std::size_t length = 0;
    char32_t code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return TUtf8Char{code, length};
}

namespace {

void AppendUnicode(std::string& out, int32_t unit) {
    // RTF takes a signed 16-bit number; '?' is what a reader without
    // Unicode shows instead (\uc1).
    if (unit > 0x7FFF) unit -= 0x10000;
    out += "\\u" + std::to_string(unit) + "?";
}

} // namespace

std::string TRtfWriter::Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = Utf8At(text, at);
        if (!c) {
            // Not UTF-8: the byte as it is in the document's code page (1252).
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\'%02x", static_cast<unsigned char>(text[at]));
            out += hex;
            ++at;
            continue;
        }
        at += c->length;
        const char32_t code = c->code;
        if (code == '\\' || code == '{' || code == '}') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\t') {
            out += "\\tab ";
        } else if (code == '\n') {
            out += "\\par\n";
        } else if (code < 0x20 || code == 0x7F) {
            // Other control characters have no place in a document.
        } else if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x10000) {
            AppendUnicode(out, static_cast<int32_t>(code));
        } else {
            const char32_t v = code - 0x10000;
            AppendUnicode(out, static_cast<int32_t>(0xD800 + (v >> 10)));
            AppendUnicode(out, static_cast<int32_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

TRtfWriter::TRtfWriter(std::vector<TRtfColor> colors) : FColors(std::move(colors)) {}

void TRtfWriter::Text(std::string_view utf8, bool bold, int color) {
    if (utf8.empty()) return;
    FBody += '{';
    if (bold) FBody += "\\b";
    // Colour n refers to colortbl entry n, after the empty first entry Finish writes for the
    // default colour; 0, negatives and numbers past the table leave the run in the default colour.
    if (color > 0 && color <= static_cast<int>(FColors.size()))
        FBody += "\\cf" + std::to_string(color);
    // The space ends a \b or \cf control word so the text cannot run into it; with neither written
    // the text follows the brace directly.
    if (FBody.back() != '{') FBody += ' ';
    FBody += Escape(utf8);
    FBody += '}';
}

void TRtfWriter::Paragraph() {
    FBody += "\\par\n";
}

std::string TRtfWriter::Finish() {
    std::string doc = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1{\\fonttbl{\\f0\\fswiss Arial;}}";
    doc += "{\\colortbl;";
    for (const TRtfColor& c : FColors)
        doc += "\\red" + std::to_string(c.red) + "\\green" + std::to_string(c.green) + "\\blue" +
               std::to_string(c.blue) + ";";
    doc += "}\n\\f0\\fs20 ";
    doc += FBody;
    doc += "}\n";
    // FColors is kept, so a second call yields a document with the same tables and an empty body.
    FBody.clear();
    return doc;
}

} // namespace kalvo
