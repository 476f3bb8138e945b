/*
 * Hashing for the engine: a hash base whose buffer, string and file helpers all run the same Init,
 * Update, Final sequence; an MD5 that supplies those steps; and an HMAC that wraps one hash object
 * and keeps its key only as padded inner and outer blocks. HMAC's hash calls feed up to three
 * separate pieces into one inner digest, so callers sign adjacent fields without copying them
 * together. Key material is cleared through Wipe, which writes through a volatile pointer. The
 * last two functions parse and format the one-text credential form: four hex digits of user id,
 * then the password.
 */
#include "engine/ExtHash.h"

#include "common/TextFormat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kalvo {

namespace {

// Clearing key material must not be dropped by the optimiser.
void Wipe(void* p, std::size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

inline uint32_t Rotl(uint32_t x, int c) {
    // Callers pass shift amounts from kShift, 4 to 23, so neither shift count reaches 32.
    return (x << c) | (x >> (32 - c));
}

inline uint32_t Load32(const uint8_t* p) {
    // Little-endian: bytes 01 02 03 04 load as 0x04030201, the order MD5 reads its message words
    // in.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Per-round shift amounts and sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

} // namespace

std::string BytesToHex(const uint8_t* Data, std::size_t Length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(Length * 2);
    for (std::size_t i = 0; i < Length; ++i) {
        // High nibble first and upper case: byte 0x3A gives "3A", so the result is always twice
        // Length characters.
        s += kHex[Data[i] >> 4];
        s += kHex[Data[i] & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------
// TCryptHash

void TCryptHash::hash(const void* Buffer, std::size_t Length, uint8_t* Result) {
    Init();
    Update(Buffer, Length);
    Final(Result);
}

void TCryptHash::hash(std::string_view S, TBytes& Result) {
    // Sized first because the pointer overload writes HashSize bytes and cannot grow the vector.
    Result.assign(std::size_t(HashSize()), 0);
    hash(S.data(), S.size(), Result.data());
}

void TCryptHash::hash(std::string_view S, std::string& Result) {
    TBytes digest;
    hash(S, digest);
    Result = BytesToHex(digest.data(), digest.size());
}

void TCryptHash::hashFile(const std::string& FileName, TBytes& Result) {
    std::FILE* f = std::fopen(FileName.c_str(), "rb");
    // errno is read at once, before any other call can change it, and the file name goes into the
    // exception text.
    if (!f) throw std::system_error(errno, std::generic_category(), FileName);
    Init();
    TBytes block(static_cast<std::size_t>(BlockSize()));
    for (;;) {
        std::size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n > 0) Update(block.data(), n);
        // A short read ends the loop; ferror tells a read error from end of file, and a file whose
        // size is a multiple of the block ends with a read of 0.
        if (n < block.size()) {
            if (std::ferror(f)) {
                // A failed fread need not set errno, so EIO is used when it is zero.
                int err = errno ? errno : EIO;
                std::fclose(f);
                throw std::system_error(err, std::generic_category(), FileName);
            }
            break;
        }
    }
    std::fclose(f);
    // Result is only assigned after the whole file was read, so on a throw it keeps its old
    // contents.
    Result.assign(std::size_t(HashSize()), 0);
    Final(Result.data());
}

void TCryptHash::hashFile(const std::string& FileName, std::string& Result) {
    TBytes digest;
    hashFile(FileName, digest);
    Result = BytesToHex(digest.data(), digest.size());
}

// ---------------------------------------------------------------------------
// TCryptHashMd5

void TCryptHashMd5::Init() {
    H = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // count holds the message length in bits, not bytes.
    count = 0;
    std::memset(buffer, 0, sizeof buffer);
}

void TCryptHashMd5::Transform(const uint8_t* Block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = Load32(Block + 4 * i);
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Round two walks the words out of order: i = 16 gives g = 81 & 15 = 1, i = 17 gives
            // 86 & 15 = 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            // i = 32 gives g = 101 & 15 = 5.
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            // i = 48 gives g = 336 & 15 = 0.
            g = (7 * i) & 15;
        }
        // The four words rotate each step; only b takes the new mixed value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    // The block's result is added to the chaining values rather than replacing them.
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    Wipe(m, sizeof m);
}

void TCryptHashMd5::Update(const void* Buffer, std::size_t Length) {
    const uint8_t* p = static_cast<const uint8_t*>(Buffer);
    // Bytes already waiting in buffer: after 70 bytes, count is 560 bits, 560 >> 3 = 70, 70 & 63 =
    // 6.
    std::size_t used = std::size_t((count >> 3) & 63);
    // Counted before any processing, so Final sees the full length even for bytes still held in
    // buffer.
    count += uint64_t(Length) << 3;
    if (used) {
        std::size_t take = std::min<std::size_t>(64 - used, Length);
        std::memcpy(buffer + used, p, take);
        p += take;
        Length -= take;
        // The block is still partial; it waits for the next Update or for Final.
        if (used + take < 64) return;
        Transform(buffer);
    }
    for (; Length >= 64; p += 64, Length -= 64) Transform(p);
    // The tail always starts at offset 0, since any earlier partial block was completed or
    // returned from above.
    if (Length) std::memcpy(buffer, p, Length);
}

void TCryptHashMd5::Final(uint8_t* Digest) {
    uint8_t lengthBytes[8];
    // The bit length is captured before the padding Updates below raise count.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = uint8_t(count >> (8 * i));
    std::size_t used = std::size_t((count >> 3) & 63);
    static const uint8_t kPadding[64] = {0x80};
    // One 0x80 byte, then zeros, up to 56 bytes mod 64: used = 10 pads 46 bytes, used = 60 pads 60
    // bytes to reach 120; the 8 length bytes then end the last block.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) Digest[4 * i + j] = uint8_t(H[std::size_t(i)] >> (8 * j));
    // The state is cleared, so another digest needs Init first; the TCryptHash helpers do that.
    H = {};
    Wipe(buffer, sizeof buffer);
    count = 0;
}

void TCryptHashMd5::hash(const void* Buffer, std::size_t Length, TDigest& Result) {
    TCryptHash::hash(Buffer, Length, Result.data());
}

void TCryptHashMd5::hash(std::string_view S, TDigest& Result) {
    TCryptHash::hash(S.data(), S.size(), Result.data());
}

// ---------------------------------------------------------------------------
// THMAC

THMAC::THMAC(CCryptHash AHashClass) : FHash(AHashClass()) {}

THMAC::~THMAC() {
    // Destruction wipes and frees the pads, just as an explicit reset does.
    reset();
}

void THMAC::setPassWord(std::string_view S) {
    setPassWord(S.data(), S.size());
}

void THMAC::setPassWord(const void* Buffer, std::size_t Length) {
    const std::size_t block = std::size_t(FHash->BlockSize());
    TBytes key(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Length);
    // A key longer than one block is replaced by its digest, and the long copy is wiped before it
    // is released.
    if (key.size() > block) {
        TBytes digest(std::size_t(FHash->HashSize()));
        FHash->hash(key.data(), key.size(), digest.data());
        Wipe(key.data(), key.size());
        key.swap(digest);
    }
    // Old pads are wiped before new ones overwrite them.
    reset();
    // Pad bytes past the end of the key keep their plain 0x36 and 0x5C values, which zero-pads a
    // shorter key.
    FIpad.assign(block, 0x36);
    FOpad.assign(block, 0x5C);
    for (std::size_t i = 0; i < key.size(); ++i) {
        FIpad[i] ^= key[i];
        FOpad[i] ^= key[i];
    }
    Wipe(key.data(), key.size());
}

void THMAC::reset() {
    Wipe(FIpad.data(), FIpad.size());
    Wipe(FOpad.data(), FOpad.size());
    FIpad.clear();
    FOpad.clear();
}

bool THMAC::PasswordSet() const {
    const std::size_t block = std::size_t(FHash->BlockSize());
    // True only between setPassWord and reset; reset leaves both pads empty.
    return FIpad.size() == block && FOpad.size() == block;
}

void THMAC::HashPieces(const TPiece* Pieces, std::size_t Count, uint8_t* Result) {
    const std::size_t block = std::size_t(FHash->BlockSize());
    TBytes inner(std::size_t(FHash->HashSize()));
    FHash->Init();
    // Without a key both pads are skipped, so the result is the hash of the hash of the pieces
    // alone.
    if (FIpad.size() == block) FHash->Update(FIpad.data(), FIpad.size());
    // Pieces are fed in order, giving the same digest as their concatenation.
    for (std::size_t i = 0; i < Count; ++i) FHash->Update(Pieces[i].Data, Pieces[i].Length);
    FHash->Final(inner.data());
    FHash->Init();
    if (FOpad.size() == block) FHash->Update(FOpad.data(), FOpad.size());
    FHash->Update(inner.data(), inner.size());
    FHash->Final(Result);
}

void THMAC::hash(const void* Buffer, std::size_t Length, uint8_t* Result) {
    const TPiece p[] = {{Buffer, Length}};
    HashPieces(p, 1, Result);
}

void THMAC::hash(const void* Buffer1, std::size_t Len1, const void* Buffer2, std::size_t Len2,
                 uint8_t* Result) {
    const TPiece p[] = {{Buffer1, Len1}, {Buffer2, Len2}};
    HashPieces(p, 2, Result);
}

void THMAC::hash(const void* Buffer1, std::size_t Len1, const void* Buffer2, std::size_t Len2,
                 const void* Buffer3, std::size_t Len3, uint8_t* Result) {
    const TPiece p[] = {{Buffer1, Len1}, {Buffer2, Len2}, {Buffer3, Len3}};
    HashPieces(p, 3, Result);
}

void THMAC::hash(std::string_view S, TBytes& Result) {
    Result.assign(std::size_t(FHash->HashSize()), 0);
    hash(S.data(), S.size(), Result.data());
}

void THMAC::hash(std::string_view S, std::string& Result) {
    TBytes digest;
    hash(S, digest);
    Result = BytesToHex(digest.data(), digest.size());
}

// ---------------------------------------------------------------------------
// Credentials

bool ParsePasswordUidStr(std::string_view Text, uint16_t& Uid, std::string& Password) {
    // substr clamps, so head holds at most four characters.
    std::string_view head = Text.substr(0, 4);
    int32_t v;
    // Only plain hex digits after the "$": no sign, no blanks, no second prefix.
    for (char c : head)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    if (!TryStrToInt("$" + std::string(head), v)) return false;
    // Four hex digits cannot exceed 0xFFFF, so the cast keeps the value: "00FFsecret" gives Uid
    // 255 and password "secret".
    Uid = uint16_t(v);
    Password.assign(Text.size() > 4 ? Text.substr(4) : std::string_view());
    return true;
}

std::string FormatPasswordUidStr(uint16_t Uid, std::string_view Password) {
    char buf[8];
    // Zero-padded to four upper-case digits, Uid 2 gives "0002"; buf holds at most four digits and
    // the terminator, and the text parses back with ParsePasswordUidStr.
    std::snprintf(buf, sizeof buf, "%.4X", unsigned(Uid));
    return buf + std::string(Password);
}

} // namespace kalvo
