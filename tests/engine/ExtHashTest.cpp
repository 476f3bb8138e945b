/*
 * Checks the MD5 hasher and the HMAC built on it against fixed digest vectors, against feeding the
 * same bytes in pieces, and against an HMAC worked out by hand. It also checks the parser and
 * formatter for a hex user id followed by a password. The helpers in the anonymous namespace turn
 * one-shot hashes into hex strings, because every expected digest is written as uppercase hex.
 * Several tests reuse one hasher or HMAC object across calls, so they also show that one digest
 * leaves nothing behind that changes the next.
 */
#include "engine/ExtHash.h"

#include "common/AtomicFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <system_error>

using namespace kalvo;

namespace {

// One-shot digest of the whole string, returned as hex text so it compares directly with the
// uppercase digests in the cases.
std::string Md5Hex(std::string_view s) {
    TCryptHashMd5 md5;
    std::string hex;
    md5.hash(s, hex);
    return hex;
}

std::string Bytes(std::size_t n, uint8_t b) {
    return std::string(n, char(b));
}

// Turns each pair of hex digits into one byte, so "0102" gives bytes 1 and 2. A lone trailing
// digit is dropped because the loop needs i + 1 < size. std::stoi throws on a pair that is not
// hex.
std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Builds a fresh HMAC-MD5 on each call, so no key or state carries over from one case to the next.
std::string HmacHex(std::string_view key, std::string_view data) {
    THMAC hmac(CryptHashClass<TCryptHashMd5>);
    hmac.setPassWord(key);
    std::string hex;
    hmac.hash(data, hex);
    return hex;
}

} // namespace

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // The failure message quotes the input, so a failure on the empty case still shows which text
    // it was.
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Feeding the same bytes in pieces of any size gives the same digest; the
// lengths around the padding boundary (55, 56, 64) matter most.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
    std::string data;
    // Each byte is i * 7 + 3 cut to a char (3, 10, 17, ...), so pieces taken at different offsets
    // hold different bytes.
    for (int i = 0; i < 1000; ++i) data += char(i * 7 + 3);
    // In MD5 padding, 55 bytes still fit one block with the padding while 56 need a second; 119
    // and 120 are the same edge one block later, and 64 and 128 are exact blocks.
    for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        TCryptHashMd5 md5;
        TCryptHashMd5::TDigest whole, pieces;
        md5.hash(data.data(), len, whole);
        // Steps 1 and 3 never line up with the 64-byte block, and 63, 64 and 65 fall just below,
        // on and just above it, so buffered partial blocks get carried between Update calls.
        for (std::size_t step : {1, 3, 63, 64, 65}) {
            // Init restarts the object after the previous Final or one-shot hash, so one instance
            // serves every step.
            md5.Init();
            for (std::size_t p = 0; p < len; p += step)
                md5.Update(data.data() + p, std::min(step, len - p));
            md5.Final(pieces.data());
            EXPECT_EQ(pieces, whole) << "length " << len << " step " << step;
        }
    }
}

TEST(Md5, FinalClearsTheState) {
    TCryptHashMd5 md5;
    md5.Update("abc", 3);
    uint8_t d[16];
    md5.Final(d);
    // After Final the chaining state equals a default-constructed context, so nothing of "abc"
    // stays in the object.
    EXPECT_EQ(md5.H, TCryptHashMd5::TContext{});
    EXPECT_EQ(md5.BlockSize(), 64);
    EXPECT_EQ(md5.HashSize(), 16);
}

TEST(Md5, HashFileReadsTheWholeFileAndReportsErrors) {
    test::TempDir dir;
    std::string content;
    // 5000 bytes are 78 whole blocks plus 8 bytes, so the file read must also deliver a short
    // final block.
    for (int i = 0; i < 5000; ++i) content += char(i % 251); // not a multiple of 64
    ASSERT_TRUE(WriteFileAtomic(dir.file("f.bin"), content));
    TCryptHashMd5 md5;
    std::string hex;
    md5.hashFile(dir.file("f.bin"), hex);
    EXPECT_EQ(hex, Md5Hex(content));
    // A missing file and a directory both throw std::system_error; neither returns a digest.
    EXPECT_THROW(md5.hashFile(dir.file("missing"), hex), std::system_error);
    EXPECT_THROW(md5.hashFile(dir.path(), hex), std::system_error); // a folder cannot be read
}

// RFC 2104 appendix and RFC 2202 section 2; the last two have keys longer
// than a block, which are replaced by their digest first.
TEST(HmacMd5, RfcVectors) {
    struct Case {
        std::string key, data;
        const char* digest;
    };
    // Keys are built with Bytes and Unhex because several are binary, and the last two keys are 80
    // bytes, longer than one 64-byte block.
    const Case cases[] = {
        {Bytes(16, 0x0b), "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
        {"Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56BE34521D144C88DBB8C733F0E8B3F6"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "697EAF0ACA3A3AEA3A75164746FFAA79"},
        {Bytes(16, 0x0c), "Test With Truncation", "56461EF2342EDC00F9BAB995690EFD4C"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
        {Bytes(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6F630FAD67CDA0EE1FB1F562DB3AA53E"},
    };
    for (const auto& c : cases) EXPECT_EQ(HmacHex(c.key, c.data), c.digest) << c.data;
}

// A key of exactly one block is used as it is; one byte more is hashed first.
TEST(HmacMd5, KeyLengthAroundTheBlockSize) {
    const std::string key64 = Bytes(64, 0x5a);
    const std::string key65 = Bytes(65, 0x5a);
    // By hand: H((K ^ opad) + H((K ^ ipad) + m)) with K zero-padded to 64 bytes.
    auto manual = [](std::string k, std::string_view m) {
        // resize pads the key with zeros up to 64 bytes but would cut a longer one, so the 65-byte
        // key is passed to this lambda only after it has been replaced by its digest.
        k.resize(64, '\0');
        std::string ipad = k, opad = k;
        for (auto& c : ipad) c = char(c ^ 0x36);
        for (auto& c : opad) c = char(c ^ 0x5c);
        TCryptHashMd5 md5;
        TCryptHashMd5::TDigest inner, outer;
        md5.hash(ipad + std::string(m), inner);
        // The inner digest is appended as its 16 raw bytes, not as hex.
        md5.hash(opad + std::string(reinterpret_cast<char*>(inner.data()), 16), outer);
        return BytesToHex(outer.data(), 16);
    };
    EXPECT_EQ(HmacHex(key64, "data"), manual(key64, "data"));
    TCryptHashMd5 md5;
    TBytes digest;
    md5.hash(key65, digest);
    // The 16-byte digest of the 65-byte key, used as a key on its own.
    const std::string hashedKey(digest.begin(), digest.end());
    EXPECT_EQ(HmacHex(key65, "data"), manual(hashedKey, "data"));
    // Keying with the long key and keying with its digest give the same signature.
    EXPECT_EQ(HmacHex(key65, "data"), HmacHex(hashedKey, "data"));
}

TEST(HmacMd5, WithoutKeyIsTheDigestOfTheDigest) {
    THMAC hmac(CryptHashClass<TCryptHashMd5>);
    EXPECT_FALSE(hmac.PasswordSet());
    const uint8_t request[] = {0x11, 103, 0x00, 0x91};
    uint8_t sig[16];
    // With no password set, the result must equal MD5 applied twice, as computed just below.
    hmac.hash(request, sizeof request, sig);
    TCryptHashMd5 md5;
    TCryptHashMd5::TDigest inner, outer;
    md5.hash(request, sizeof request, inner);
    md5.hash(inner.data(), inner.size(), outer);
    EXPECT_EQ(BytesToHex(sig, 16), BytesToHex(outer.data(), 16));

    hmac.setPassWord("nonce+password");
    EXPECT_TRUE(hmac.PasswordSet());
    // reset drops the password; the hash that follows matches the keyless signature taken earlier,
    // so reset brings the object back to its keyless state.
    hmac.reset();
    EXPECT_FALSE(hmac.PasswordSet());
    uint8_t again[16];
    hmac.hash(request, sizeof request, again);
    EXPECT_EQ(BytesToHex(again, 16), BytesToHex(sig, 16));
}

// Signing address, function code and data as three pieces equals signing
// them joined; the same key and request give the same bytes every time.
TEST(HmacMd5, PiecesAreConcatenated) {
    THMAC hmac(CryptHashClass<TCryptHashMd5>);
    // The key starts with four non-text bytes, so a key is handled as raw bytes and not as text.
    hmac.setPassWord(std::string("\x01\x02\x03\x04", 4) + "secret");
    const uint8_t addr = 0x11, func = 103;
    const uint8_t data[] = {0x00, 0x91};
    uint8_t three[16], two[16], one[16], repeat[16];
    // The pieces are 1, 1 and 2 bytes; the next two calls split the same four bytes as 2 + 2 and
    // 4.
    hmac.hash(&addr, 1, &func, 1, data, sizeof data, three);
    const uint8_t af[] = {addr, func};
    hmac.hash(af, 2, data, sizeof data, two);
    const uint8_t all[] = {addr, func, 0x00, 0x91};
    hmac.hash(all, sizeof all, one);
    hmac.hash(&addr, 1, &func, 1, data, sizeof data, repeat);
    EXPECT_EQ(BytesToHex(three, 16), BytesToHex(one, 16));
    EXPECT_EQ(BytesToHex(two, 16), BytesToHex(one, 16));
    EXPECT_EQ(BytesToHex(repeat, 16), BytesToHex(one, 16));
    std::string hex;
    hmac.hash("x", hex);
    // The string form gives 16 digest bytes as 32 uppercase hex digits.
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Credentials, OneTextForm) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t uid;
        const char* password;
    };
    // The first four characters are the hex uid and the rest is the password, kept as it is, so
    // "abCD pass word" gives 0xABCD and " pass word" with its leading space. A text of only "12"
    // is accepted as 0x12. An empty text, a non-hex digit, a sign, a leading space or an "0x"
    // prefix is rejected.
    const Case cases[] = {
        {"0002secret", true, 2, "secret"},
        {"0002", true, 2, ""},
        {"abCD pass word", true, 0xABCD, " pass word"},
        {"FFFF", true, 0xFFFF, ""},
        {"12", true, 0x12, ""},
        {"", false, 0, ""},
        {"00G2secret", false, 0, ""},
        {"-001pw", false, 0, ""},
        {" 002pw", false, 0, ""},
        {"0x12pw", false, 0, ""},
    };
    for (const auto& c : cases) {
        uint16_t uid = 0;
        std::string pw;
        // uid and pw are checked only on success; the cases say nothing about their values after a
        // rejection.
        EXPECT_EQ(ParsePasswordUidStr(c.text, uid, pw), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(uid, c.uid) << c.text;
            EXPECT_EQ(pw, c.password) << c.text;
        }
    }
    // The uid is written as four hex digits, so 2 becomes "0002", followed directly by the
    // password.
    EXPECT_EQ(FormatPasswordUidStr(2, "pw"), "0002pw");
}
