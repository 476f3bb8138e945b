// Firmware images: Intel HEX records and files, the INI tail, realignment,
// the cipher (published Blowfish vectors, the chaining and byte order of
// enciphered images) and the refusals that keep a bad file from being
// programmed.
#include "engine/FlashCode.h"
#include "engine/HexRecord.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kalvo {
namespace {

// Wraps test::HexRecord so cases can build a record line from a type, an offset and data bytes
// without writing its hex digits and check sum by hand; the cases that load such lines without
// error show the result is a record the parser accepts.
std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    return test::HexRecord(type, offset, data);
}
// End-of-file record of type 01 with no data: the byte sum 00+00+00+01 is 1, and its two's
// complement modulo 256 gives the check sum FF.
const std::string kEof = ":00000001FF";

// The message of the EInvalidHexFile the call raises, or "" when none.
template <class F> std::string refusal(F&& f) {
    // Only EInvalidHexFile is caught, so any other exception escapes and fails the test; an empty
    // result stands for success, which works only while every refusal carries a non-empty message.
    try {
        f();
    } catch (const EInvalidHexFile& e) {
        return e.what();
    }
    return "";
}

TEST(FlashCode, Records) {
    struct Case {
        const char* name;
        std::vector<std::string> lines; // parsed in order with one base
        std::string error;
        uint64_t first = 0; // first used address
        std::vector<uint8_t> bytes;
    };
    // Check sum example for the second case: 04+00+0A+00+01+02+03+04 is 0x18 and 0x100-0x18 is
    // 0xE8; the first case ends in 05 and is refused. A linear base of 0x0800 is the top 16 bits,
    // so offset 16 lands at 0x08000010; a segment base of 0x1000 is multiplied by 16, so offset 4
    // lands at 0x10004. With base 0xFFFF, offset 0xFFFF is the last 32-bit address, and a second
    // byte would run past it.
    const Case cases[] = {
        {"wrong check sum", {":04000A000102030405"}, "Invalid record checksum", 0, {}},
        {"data at offset 10", {":04000A0001020304E8"}, "", 10, {1, 2, 3, 4}},
        {"lower-case digits", {":04000a0001020304e8"}, "", 10, {1, 2, 3, 4}},
        {"extended linear base",
         {":020000040800F2", record(0, 16, {0xAB})},
         "",
         0x08000010,
         {0xAB}},
        {"extended segment base",
         {record(2, 0, {0x10, 0x00}), record(0, 4, {7})},
         "",
         0x10004,
         {7}},
        {"start addresses change nothing",
         {record(3, 0, {0, 0, 0x12, 0x34}), record(5, 0, {0, 0, 0, 4}), record(0, 2, {9})},
         "",
         2,
         {9}},
        {"shorter than a record", {":00000001F"}, "Invalid record length", 0, {}},
        {"count and length differ", {":02000000FE"}, "Invalid record length", 0, {}},
        {"type above 5", {":00000006FA"}, "Invalid record type", 0, {}},
        // Its check sum is right, but there is no address to read.
        {"linear base without its two bytes", {":00000004FC"}, "Invalid record length", 0, {}},
        {"segment base of three bytes", {record(2, 0, {1, 2, 3})}, "Invalid record length", 0, {}},
        {"not a hex digit", {":0G000000F0"}, "Invalid file", 0, {}},
        {"sign in a byte", {":01000000-1FF"}, "Invalid file", 0, {}},
        {"last address of 32 bits", {":02000004FFFFFC", ":01FFFF00AA57"}, "", 0xFFFFFFFF, {0xAA}},
        {"past 32 bits", {":02000004FFFFFC", ":02FFFF00AABB9B"}, "Invalid file", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tUnencryptedCode code;
        // One base per case, passed by reference to every line, so a type 2 or 4 record moves the
        // data records that follow it.
        uint64_t base = 0;
        const std::string error = refusal([&] {
            for (auto& l : c.lines) code.ParseHexRecord(l, base);
        });
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) continue;
        // NextUsed(0) finds the lowest used address, and Size is one past the highest, so together
        // they bound the loaded run of bytes.
        EXPECT_EQ(code.Image().NextUsed(0), c.first);
        EXPECT_EQ(code.bytesUsed(), c.bytes.size());
        EXPECT_EQ(code.Size(), c.first + c.bytes.size());
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_TRUE(code.Used(c.first + i));
            EXPECT_EQ(code.Code(c.first + i), c.bytes[i]);
        }
        // Checks that the byte just after the data was not marked as used.
        EXPECT_FALSE(code.Used(c.first + c.bytes.size()));
    }
}

TEST(FlashCode, FilesAndTheirIniTail) {
    // A data record of two bytes at address 0, which every case that loads builds on.
    const std::string data = record(0, 0, {1, 2});
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string error;
        std::string id84;
        size_t hexLines = 0;
    };
    // Every case that loads expects two lines in HexFile, the data record and the end record, so
    // lines after the end-of-file record are never kept as hex lines; the tail becomes INI text
    // only when it has more than one line.
    const Case cases[] = {
        {"one line after the end keeps the INI empty", {data, kEof, "[VERIFY]"}, "", "", 2},
        {"two lines after the end are the INI",
         {data, kEof, "[VERIFY]", "ID_84=A;B"},
         "",
         "A;B",
         2},
        // Lines after the end-of-file record are not records.
        {"records after the end are INI text", {data, kEof, "[VERIFY]", ":zz"}, "", "", 2},
        {"cut short before the end-of-file record", {data, data}, "Invalid file", "", 0},
        {"empty file", {}, "Invalid file", "", 0},
        {"no data at all", {kEof, "[VERIFY]", "ID_84=A"}, "Invalid file", "", 0},
        {"a bad record stops the load",
         {data, ":02000000FE", kEof},
         "Invalid record length",
         "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tUnencryptedCode code;
        // The last three cases show that a load needs both data and an end record, and that a
        // refused record ends the load with its own message.
        EXPECT_EQ(refusal([&] { code.LoadHexLines(c.lines); }), c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(code.Inifile().ReadString("VERIFY", "ID_84", ""), c.id84);
        EXPECT_EQ(code.HexFile().size(), c.hexLines);
    }
}

TEST(FlashCode, LoadFromFileWithAnyLineEnds) {
    test::TempDir dir;
    // Lines end in CR LF, and ID_84 must still read "X", so the loader strips the CR before the
    // INI sees the line.
    const std::string text =
        record(0, 0x100, {5, 6, 7}) + "\r\n" + kEof + "\r\n[VERIFY]\r\nID_84=X\r\n";
    const std::string path = dir.file("a.hex");
    // Written in binary mode so the CR bytes reach the file as given on every platform.
    std::ofstream(path, std::ios::binary) << text;
    tUnencryptedCode code;
    code.LoadFromFile(path);
    EXPECT_EQ(code.bytesUsed(), 3u);
    EXPECT_EQ(code.Code(0x102), 7);
    EXPECT_EQ(code.Inifile().ReadString("VERIFY", "ID_84", ""), "X");

    // Loading again starts from nothing; a missing plain file is an empty image.
    code.LoadFromFile(dir.file("missing.hex"));
    // The earlier three bytes and the INI value are gone, so LoadFromFile clears the image before
    // reading.
    EXPECT_EQ(code.bytesUsed(), 0u);
    EXPECT_EQ(code.Size(), 0u);
    EXPECT_EQ(code.Inifile().ReadString("VERIFY", "ID_84", ""), "");
    tEncryptedCode enciphered;
    // Unlike the plain loader, the enciphered loader refuses a missing file.
    EXPECT_EQ(refusal([&] { enciphered.LoadFromFile(dir.file("missing.xeh")); }), "Invalid file");
}

// Realign fills every group of the chosen width that holds at least one used byte and leaves empty
// groups unused, as {1, 9} shows: bytes 0 to 3 and 8 to 11 become used while 4 to 7 stay free. For
// words and double words Size ends on a group boundary past the old size, 8 becoming 12 and 4
// becoming 6, while byte alignment leaves it at 4.
TEST(FlashCode, RealignFillsGroupsThatHoldData) {
    struct Case {
        const char* name;
        tCodeAlignment al;
        std::vector<uint64_t> used;
        uint64_t size;
        std::vector<uint64_t> usedAfter;
    };
    const Case cases[] = {
        {"five bytes to whole words", caDword, {0, 1, 2, 3, 4}, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"aligned grows by a whole word",
         caDword,
         {0, 1, 2, 3, 4, 5, 6, 7},
         12,
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"an empty group stays unused", caDword, {1, 9}, 12, {0, 1, 2, 3, 8, 9, 10, 11}},
        {"half words", caWord, {3}, 6, {2, 3}},
        {"bytes stay", caByte, {3}, 4, {3}},
        {"a byte at the top of 32 bits",
         caDword,
         {0xFFFFFFFE},
         0x100000000,
         {0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tUnencryptedCode code;
        // Writing a byte marks it as used; 0x11 tells given bytes apart from the 0xFF fill.
        for (uint64_t a : c.used) code.write(a, 0x11);
        code.Realign(c.al, 0xFF);
        EXPECT_EQ(code.Size(), c.size);
        EXPECT_EQ(code.bytesUsed(), c.usedAfter.size());
        for (uint64_t a : c.usedAfter) {
            EXPECT_TRUE(code.Used(a)) << a;
            const bool given = std::find(c.used.begin(), c.used.end(), a) != c.used.end();
            // Bytes that were written keep 0x11, and only the padding added by Realign takes the
            // fill value.
            EXPECT_EQ(code.Code(a), given ? 0x11 : 0xFF) << a;
        }
    }
}

// Published vectors (key, plain, cipher as big-endian 64-bit values).
TEST(Blowfish, PublishedVectors) {
    struct Vector {
        uint64_t key, plain, cipher;
    };
    const Vector vectors[] = {
        {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
        {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
        {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
        {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
        {0x1111111111111111, 0x0123456789ABCDEF, 0x7D0CC630AFDA1EC7},
        {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
        {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x59C68245EB05282B},
    };
    for (const auto& v : vectors) {
        uint8_t key[8];
        // Key bytes are taken from the top of the 64-bit value down, so 0x0123456789ABCDEF gives
        // key[0] = 0x01.
        for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(v.key >> (56 - 8 * i));
        tCtx64 ctx;
        ASSERT_TRUE(BlowfishInit(ctx, key, sizeof key));
        // The high half of the plain value is the left word and the low half the right word,
        // matching how the expected cipher is joined again on the next lines.
        uint32_t l = static_cast<uint32_t>(v.plain >> 32), r = static_cast<uint32_t>(v.plain);
        BlowfishEncipher(ctx, l, r);
        EXPECT_EQ((uint64_t{l} << 32) | r, v.cipher) << std::hex << v.key;
        BlowfishDecipher(ctx, l, r);
        EXPECT_EQ((uint64_t{l} << 32) | r, v.plain);
    }
    tCtx64 ctx;
    const uint8_t longKey[57] = {};
    // Blowfish keys hold at most 56 bytes, so 57 is refused, and an empty key is refused too.
    EXPECT_FALSE(BlowfishInit(ctx, longKey, 57));
    EXPECT_FALSE(BlowfishInit(ctx, longKey, 0));
}

// The enciphered layout built step by step: a random block, the text and its
// padding in reverse order, chained from a zero vector, each block read as
// two little-endian words.
TEST(Blowfish, ImageLayout) {
    // The expected file is built by hand here and compared byte for byte with EncipherImage.
    const tCtx64& ctx = ImageCipher();
    const uint8_t random[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string plain = "AB";
    std::vector<uint8_t> d(random, random + 8);
    // For "AB" the padding is six bytes, each of value 6, filling the 8-byte block; appending it
    // and reversing the whole block gives six 6s followed by 'B' and 'A'.
    const std::vector<uint8_t> tail = {6, 6, 6, 6, 6, 6, 'B', 'A'};
    d.insert(d.end(), tail.begin(), tail.end());
    std::vector<uint8_t> expected;
    // The chaining values start at zero, so the random block is enciphered as it is, and each
    // later block is XORed with the cipher block before it.
    uint32_t pl = 0, pr = 0;
    for (size_t b = 0; b < d.size(); b += 8) {
        auto le = [&](size_t at) {
            return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
                   uint32_t{d[at + 3]} << 24;
        };
        uint32_t l = le(b) ^ pl, r = le(b + 4) ^ pr;
        BlowfishEncipher(ctx, l, r);
        // Each enciphered word is written back low byte first, the same order in which le read it.
        for (uint32_t w : {l, r})
            for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(w >> (8 * i)));
        pl = l;
        pr = r;
    }
    const std::string file = EncipherImage(ctx, plain, random);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end()), expected);
    EXPECT_EQ(DecipherImage(ctx, file), plain);
}

TEST(Blowfish, RoundTripsAndShortFiles) {
    const tCtx64& ctx = ImageCipher();
    const uint8_t random[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::string plain;
    // Every padding length from 1 to 8, and text that ends in a padding-like byte.
    for (int n = 0; n <= 17; ++n) {
        SCOPED_TRACE(n);
        const std::string file = EncipherImage(ctx, plain, random);
        EXPECT_EQ(file.size() % 8, 0u);
        EXPECT_EQ(DecipherImage(ctx, file), plain);
        // A trailing partial block is ignored.
        EXPECT_EQ(DecipherImage(ctx, file + "xyz"), plain);
        plain += static_cast<char>(n % 9);
    }
    // Lengths 0, 7, 8 and 15 each hold fewer than two whole blocks, so there is never both the
    // random block and a block of text, and each is refused.
    for (size_t n : {0, 7, 8, 15}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(refusal([&] { DecipherImage(ctx, std::string(n, '\x05')); }), "Invalid file");
    }
}

// The header is an exact first line, case included, then a count of header lines that must be a
// number of at least 2, fit in 32 bits and not exceed the lines present; the records after it must
// still end in an end-of-file record.
TEST(FlashCode, EncipheredFileHeader) {
    const std::string records = record(0, 0, {1, 2, 3}) + "\r\n" + kEof + "\r\n";
    const uint8_t random[8] = {};
    struct Case {
        const char* name;
        std::string plain;
        std::string error;
    };
    const Case cases[] = {
        {"header of two lines", "Vostra hexfile\r\n2\r\n" + records, ""},
        {"header of three lines", "Vostra hexfile\r\n3\r\nBURN\r\n" + records, ""},
        {"not the header line", "vostra hexfile\r\n2\r\n" + records, "Invalid file"},
        {"count below 2", "Vostra hexfile\r\n1\r\n" + records, "Invalid file"},
        {"count not a number", "Vostra hexfile\r\n2a\r\n" + records, "Invalid file"},
        {"count past the lines", "Vostra hexfile\r\n9\r\n" + records, "Invalid file"},
        {"count past 32 bits", "Vostra hexfile\r\n99999999999\r\n" + records, "Invalid file"},
        {"header only", "Vostra hexfile\r\n2\r\n", "Invalid file"},
        {"records cut short", "Vostra hexfile\r\n2\r\n" + record(0, 0, {1}), "Invalid file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tEncryptedCode code;
        EXPECT_EQ(
            refusal([&] { code.LoadFromBytes(EncipherImage(ImageCipher(), c.plain, random)); }),
            c.error);
        // After a load that is accepted, the three data bytes sit at 0 to 2, whatever the header
        // length.
        if (c.error.empty()) {
            EXPECT_EQ(code.bytesUsed(), 3u);
            EXPECT_EQ(code.Code(2), 3);
        }
    }
    // ImageHeaderText gives the two-line form of the header that the first case uses.
    EXPECT_EQ(ImageHeaderText(), "Vostra hexfile\r\n2\r\n");
}

} // namespace
} // namespace kalvo
