// The rich text writer: whatever a device or a description file says comes
// back unchanged through a reader, and nothing in it reaches the document
// as a control word, a group or a raw 8-bit byte.
#include "common/RtfWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kalvo {
namespace {

// Reads back the body text of a document: control words other than \par,
// \tab, \u and \' are dropped, and the font and colour tables skipped.
struct RtfRead {
    std::string text;
    bool balanced = true;
};

void PutUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)),
            out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)),
            out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
}

RtfRead ReadRtf(const std::string& doc) {
    RtfRead r;
    int depth = 0, skipDepth = 0;
    char32_t high = 0; // a pending high surrogate
    for (std::size_t i = 0; i < doc.size();) {
        const char c = doc[i];
        if (c == '{') {
            ++depth, ++i;
            if (doc.compare(i, 8, "\\fonttbl") == 0 || doc.compare(i, 9, "\\colortbl") == 0)
                if (!skipDepth) skipDepth = depth;
            continue;
        }
        if (c == '}') {
            if (depth == skipDepth) skipDepth = 0;
            if (--depth < 0) r.balanced = false;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            if (!skipDepth && depth > 0) r.text += c;
            ++i;
            continue;
        }
        const char n = i + 1 < doc.size() ? doc[i + 1] : 0;
        if (n == '\\' || n == '{' || n == '}') {
            if (!skipDepth) r.text += n;
            i += 2;
            continue;
        }
        if (n == '\'') {
            if (!skipDepth) r.text += char(std::strtol(doc.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 4;
            continue;
        }
        std::size_t j = i + 1;
        while (j < doc.size() && std::isalpha(static_cast<unsigned char>(doc[j]))) ++j;
        const std::string word = doc.substr(i + 1, j - i - 1);
        std::size_t k = j;
        if (k < doc.size() && (doc[k] == '-' || std::isdigit(static_cast<unsigned char>(doc[k]))))
            ++k;
        while (k < doc.size() && std::isdigit(static_cast<unsigned char>(doc[k]))) ++k;
        const long param = k > j ? std::strtol(doc.substr(j, k - j).c_str(), nullptr, 10) : 0;
        if (k < doc.size() && doc[k] == ' ') ++k;
        i = k;
        if (skipDepth) continue;
        if (word == "par") r.text += '\n';
        if (word == "tab") r.text += '\t';
        if (word == "u") {
            char32_t unit = char32_t(param < 0 ? param + 0x10000 : param);
            if (i < doc.size() && doc[i] == '?') ++i; // the fallback character (\uc1)
            if (unit >= 0xD800 && unit < 0xDC00) {
                high = unit;
                continue;
            }
            if (unit >= 0xDC00 && unit < 0xE000 && high)
                unit = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
            high = 0;
            PutUtf8(r.text, unit);
        }
    }
    if (depth != 0) r.balanced = false;
    return r;
}

TEST(RtfWriterTest, DeviceTextsComeBackWhole) {
    const std::string texts[] = {
        "plain",
        "C:\\path\\{group}",   // the format's own control characters
        "\\par injected",      // a control word in the data stays text
        "}{\\rtf1 trailing {", // ends and opens groups
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC",        // two- and three-byte characters
        "\xF0\x9F\x94\x8C plug", // outside the BMP: a surrogate pair
        "tab\there",
    };
    for (const std::string& t : texts) {
        TRtfWriter w;
        w.Text(t, true, 0);
        w.Paragraph();
        const std::string doc = w.Finish();
        for (unsigned char c : doc) EXPECT_LT(c, 0x80) << t;
        const RtfRead back = ReadRtf(doc);
        EXPECT_TRUE(back.balanced) << t;
        EXPECT_EQ(back.text, t + "\n");
    }
}

// A byte that is not UTF-8 is written as the code page's byte, so a reader
// shows it as Windows-1252.
TEST(RtfWriterTest, BytesThatAreNotUtf8StayCodePageBytes) {
    EXPECT_EQ(TRtfWriter::Escape("Gr\xFC\xDF"), "Gr\\'fc\\'df");
    EXPECT_EQ(TRtfWriter::Escape("\xE2\x82"), "\\'e2\\'82"); // a cut sequence
}

TEST(RtfWriterTest, ColourTableMatchesTheRuns) {
    TRtfWriter w({{255, 0, 0}, {0, 128, 0}});
    w.Text("came", true, 1);
    w.Text("went", false, 2);
    w.Text("plain", false, 7); // no such colour: the default
    const std::string doc = w.Finish();
    EXPECT_NE(doc.find("{\\colortbl;\\red255\\green0\\blue0;\\red0\\green128\\blue0;}"),
              std::string::npos);
    EXPECT_NE(doc.find("{\\b\\cf1 came}"), std::string::npos);
    EXPECT_NE(doc.find("{\\cf2 went}"), std::string::npos);
    EXPECT_NE(doc.find("{plain}"), std::string::npos);
}

} // namespace
} // namespace kalvo
