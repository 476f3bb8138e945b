/*
 * Reads firmware images into a paged, sparse byte image and converts between the enciphered file
 * form and plain text. Loading first clears the image, lines and INI. A plain file is split into
 * lines as it is. An enciphered file is deciphered, and its header lines are checked and dropped.
 * LoadHexLines then feeds each record to ParseHexRecord, which carries the extended base address
 * from one record to the next and writes data bytes through TSparseImage. Lines after the
 * end-of-file record may become INI text. One cipher context is keyed once and copied into every
 * tFlashCode.
 */
#include "engine/FlashCode.h"

#include "common/AtomicFile.h"

#include <cstring>

namespace kalvo {

namespace {

// The key the devices' images are enciphered with: a 16-byte GUID of the
// program followed by 16 further constant bytes. Makers encipher with it
// (kalvo-cli xeh), so it must never change.
constexpr std::array<uint8_t, 32> kImageKey = {
    0x3E, 0x8F, 0x52, 0xA1, 0x6C, 0x07, 0x4B, 0xD9, 0x95, 0x2A, 0xE3, 0x71, 0x0C, 0xB8, 0x46, 0xFD,
    0x4B, 0x61, 0x6C, 0x76, 0x6F, 0x20, 0x66, 0x69, 0x72, 0x6D, 0x77, 0x61, 0x72, 0x65, 0x21, 0x00};

// The first deciphered line must equal this exactly; ImageHeaderText writes it followed by the
// count line "2".
constexpr char kHeaderLine[] = "Vostra hexfile";
// The Blowfish block length in bytes, which is also the largest padding.
constexpr std::size_t kBlock = 8;

[[noreturn]] void invalid(const char* text) {
    throw EInvalidHexFile(text);
}

// Returns -1 for any other character, so hexByte can reject the line.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte at 1-based position pos (two digits); anything but hex digits is
// not a record.
uint8_t hexByte(std::string_view line, std::size_t pos) {
    // pos is 1-based, so the two digits sit at indices pos-1 and pos; with ':' at index 0,
    // position 2 is the record's byte count.
    const int hi = hexDigit(line[pos - 1]), lo = hexDigit(line[pos]);
    if (hi < 0 || lo < 0) invalid("Invalid file");
    return static_cast<uint8_t>(hi << 4 | lo);
}

// Blocks as two little-endian 32-bit halves.
uint32_t le32(const uint8_t* p) {
    // Byte 0 is the lowest, so bytes 01 02 03 04 read as 0x04030201.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

// ---------------------------------------------------------------- TSparseImage

void TSparseImage::clear() {
    FPages.clear();
    FSize = 0;
    FUsedCount = 0;
}

void TSparseImage::write(uint64_t address, uint8_t value) {
    // The page index is the address's high bits, and operator[] creates a zeroed page on first
    // touch; with 12 page bits, 0x08000123 goes to page 0x8000 at index 0x123.
    Page& p = FPages[address >> kPageBits];
    const std::size_t i = address & (kPageSize - 1);
    // Each address is counted once, so writing the same address twice leaves bytesUsed unchanged.
    if (!p.used[i]) {
        p.used[i] = true;
        ++FUsedCount;
    }
    p.code[i] = value;
    FSize = std::max(FSize, address + 1);
}

uint8_t TSparseImage::Code(uint64_t address) const {
    auto it = FPages.find(address >> kPageBits);
    // A page that was never written reads as 0, like an unused entry.
    return it == FPages.end() ? 0 : it->second.code[address & (kPageSize - 1)];
}

bool TSparseImage::Used(uint64_t address) const {
    auto it = FPages.find(address >> kPageBits);
    return it != FPages.end() && it->second.used[address & (kPageSize - 1)];
}

uint64_t TSparseImage::NextUsed(uint64_t from) const {
    // The search starts in the page that holds from (or the next page that exists) and at from's
    // own index only within its own page; for example, from 0x1005 starts at index 5 of page 1.
    for (auto it = FPages.lower_bound(from >> kPageBits); it != FPages.end(); ++it) {
        const uint64_t base = it->first << kPageBits;
        for (std::size_t i = from > base ? from - base : 0; i < kPageSize; ++i)
            if (it->second.used[i]) return base + i;
    }
    // Callers that step with NextUsed stop at Size.
    return FSize;
}

std::size_t TSparseImage::ReadRun(uint64_t address, std::size_t max, uint8_t* out) const {
    std::size_t n = 0;
    // end() means "no page looked up yet"; the map is searched again only when the address crosses
    // into another page.
    auto it = FPages.end();
    while (n < max) {
        const uint64_t a = address + n;
        if (it == FPages.end() || it->first != a >> kPageBits) {
            it = FPages.find(a >> kPageBits);
            if (it == FPages.end()) break;
        }
        const std::size_t i = a & (kPageSize - 1);
        // The run ends at a missing page or at the first unused byte, so a read that starts in a
        // gap returns 0.
        if (!it->second.used[i]) break;
        out[n++] = it->second.code[i];
    }
    return n;
}

void TSparseImage::FillGroups(unsigned size, uint8_t init) {
    // The page size is a multiple of 2 and of 4, so no group crosses a page.
    for (auto& [index, page] : FPages)
        for (std::size_t g = 0; g < kPageSize; g += size) {
            bool any = false;
            for (unsigned k = 0; k < size; ++k) any = any || page.used[g + k];
            // A group with no used byte stays unused, so a gap between sections is not filled.
            if (!any) continue;
            for (unsigned k = 0; k < size; ++k)
                if (!page.used[g + k]) {
                    page.used[g + k] = true;
                    page.code[g + k] = init;
                    ++FUsedCount;
                    // Filling past the highest used byte grows Size; for example, a last used byte
                    // at 0x102 with groups of 4 fills 0x103 and Size becomes 0x104.
                    FSize = std::max(FSize, (index << kPageBits) + g + k + 1);
                }
        }
}

// ---------------------------------------------------------------- tFlashCode

const tCtx64& ImageCipher() {
    // The context is keyed on the first call only; the static is initialized once even if threads
    // race.
    static const tCtx64 ctx = [] {
        tCtx64 c;
        BlowfishInit(c, kImageKey.data(), kImageKey.size());
        return c;
    }();
    return ctx;
}

tFlashCode::tFlashCode() : fctx(ImageCipher()), finifile(std::make_unique<tVostraMemIniFile>()) {}

tFlashCode::~tFlashCode() = default;

// The file name is not used here; this only resets the state before a derived class reads the
// file.
void tFlashCode::LoadFromFile(const std::string&) {
    FImage.clear();
    fhexFile.clear();
    finifile->Clear();
}

uint8_t tFlashCode::ParseHexRecord(std::string_view Line, uint64_t& Base) {
    // The shortest record, ":LLAAAATTCC" with no data, has 11 characters.
    if (Line.size() < 11) invalid("Invalid record length");
    const uint8_t n = hexByte(Line, 2);
    // The length must match the count exactly: 16 data bytes need 43 characters, so a line with
    // trailing blanks is rejected.
    if (2u * n + 11u != Line.size()) invalid("Invalid record length");
    // The count, address, type and data bytes are summed mod 256; the checksum is the two's
    // complement, for example a sum of 0x37 needs 0xC9.
    uint8_t sum = 0;
    for (std::size_t pos = 2; pos < 10 + 2u * n; pos += 2)
        sum = static_cast<uint8_t>(sum + hexByte(Line, pos));
    if (static_cast<uint8_t>(-sum) != hexByte(Line, 10 + 2u * n))
        invalid("Invalid record checksum");
    const uint8_t type = hexByte(Line, 8);
    // Types 1, 3 and 5 pass but write nothing; type 1 is reported back as the end of the file.
    if (type > 5) invalid("Invalid record type");
    const uint32_t offset = uint32_t{hexByte(Line, 4)} << 8 | hexByte(Line, 6);
    switch (type) {
    case 0:
        // Past 32 bits an address would wrap onto the start of the image.
        if (Base + offset + n > uint64_t{0x100000000}) invalid("Invalid file");
        for (std::size_t i = 0; i < n; ++i) write(Base + offset + i, hexByte(Line, 10 + 2 * i));
        break;
    case 2:
    case 4: {
        // The address is the record's two data bytes; any other count would
        // read the check sum or past it as the address.
        if (n != 2) invalid("Invalid record length");
        const uint64_t value = uint64_t{hexByte(Line, 10)} << 8 | hexByte(Line, 12);
        // Type 2 is a segment (x16) and type 4 holds the upper 16 bits (x65536); for example, type
        // 4 with 0x0800 sets the base to 0x08000000.
        Base = type == 2 ? value * 16 : value * 65536;
        break;
    }
    default:
        break;
    }
    return type;
}

void tFlashCode::LoadHexLines(const std::vector<std::string>& Lines) {
    uint64_t base = 0;
    std::size_t i = 0;
    bool ended = false;
    while (i < Lines.size() && !ended) {
        // Each line is parsed before it is kept, so fhexFile holds only records that passed, the
        // end record among them.
        ended = ParseHexRecord(Lines[i], base) == 1;
        fhexFile.push_back(Lines[i]);
        ++i;
    }
    // Without the end-of-file record the file was cut short: programming what
    // arrived would leave the device with part of a program.
    if (!ended) invalid("Invalid file");
    // A file with only the end-of-file record is rejected.
    if (FImage.bytesUsed() == 0) invalid("Invalid file");
    // A single line after the end record (such as a blank one) is dropped; two or more are joined
    // with LF as INI text.
    if (Lines.size() - i >= 2) {
        std::string ini;
        for (; i < Lines.size(); ++i) ini += Lines[i] + "\n";
        finifile->SetText(ini);
    }
}

void tFlashCode::Realign(tCodeAlignment al, uint8_t init) {
    if (al == caByte) return;
    const unsigned size = al == caWord ? 2 : 4;
    // Size 0x103 with 4-byte groups becomes 0x104, and Size 0x104 becomes 0x108; the added group
    // holds no used byte, so FillGroups leaves it unused.
    FImage.Grow((FImage.Size() / size + 1) * size);
    FImage.FillGroups(size, init);
}

std::vector<std::string> SplitImageLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR LF counts as one break, so the next line starts after the LF; two breaks in a row
        // give an empty line.
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A last line without a break is kept; a break at the very end adds no empty line.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

void tUnencryptedCode::LoadFromFile(const std::string& FileName) {
    tFlashCode::LoadFromFile(FileName);
    std::string data, error;
    bool missing = false;
    if (!ReadFileBytes(FileName, data, &error, &missing)) {
        // A missing plain file returns with an empty image; any other read failure raises.
        if (missing) return;
        throw EInvalidHexFile("Invalid file");
    }
    LoadHexLines(SplitImageLines(data));
}

void tEncryptedCode::LoadFromFile(const std::string& FileName) {
    tFlashCode::LoadFromFile(FileName);
    std::string data;
    // Unlike a plain file, a missing or unreadable enciphered file always raises.
    if (!ReadFileBytes(FileName, data)) invalid("Invalid file");
    LoadFromBytes(data);
}

void tEncryptedCode::LoadFromBytes(std::string_view Bytes) {
    std::vector<std::string> lines = SplitImageLines(DecipherImage(fctx, Bytes));
    if (lines.size() < 2 || lines[0] != kHeaderLine) invalid("Invalid file");
    const std::string& count = lines[1];
    // Digits only, and at most nine of them, so stoul cannot meet a sign, a non-digit or an
    // overflow.
    if (count.empty() || count.size() > 9 ||
        count.find_first_not_of("0123456789") != std::string::npos)
        invalid("Invalid file");
    const std::size_t h = std::stoul(count);
    // A count past the lines would drop the records themselves.
    if (h < 2 || h > lines.size()) invalid("Invalid file");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h));
    LoadHexLines(lines);
}

std::string ImageHeaderText() {
    return std::string(kHeaderLine) + "\r\n2\r\n";
}

// ---------------------------------------------------------------- cipher

std::string DecipherImage(const tCtx64& ctx, std::string_view file) {
    // Trailing bytes short of a whole block are ignored.
    const std::size_t blocks = file.size() / kBlock;
    // The random block and at least one block of text with its padding.
    if (blocks < 2) invalid("Invalid file");
    std::string out(blocks * kBlock, '\0');
    // Chaining from a zero vector: each block is deciphered and then XORed with the previous
    // ciphertext block, which is kept from the input.
    uint32_t prevL = 0, prevR = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto* in = reinterpret_cast<const uint8_t*>(file.data()) + b * kBlock;
        const uint32_t cl = le32(in), cr = le32(in + 4);
        uint32_t l = cl, r = cr;
        BlowfishDecipher(ctx, l, r);
        auto* o = reinterpret_cast<uint8_t*>(out.data()) + b * kBlock;
        putLe32(o, l ^ prevL);
        putLe32(o + 4, r ^ prevR);
        prevL = cl;
        prevR = cr;
    }
    // The random first block stays in place; reversing the rest puts the padding, which
    // EncipherImage placed first, back at the end.
    std::reverse(out.begin() + kBlock, out.end());
    const auto p = static_cast<uint8_t>(out.back());
    // A last byte outside 1 to 8 trims nothing.
    if (p >= 1 && p <= kBlock) out.resize(out.size() - p);
    // The random first block is dropped.
    return out.substr(kBlock);
}

std::string EncipherImage(const tCtx64& ctx, std::string_view plain, const uint8_t random8[8]) {
    // Plain text of 13 bytes gets 3 bytes of value 3; a whole multiple gets 8 bytes, so there is
    // always padding to strip.
    const std::size_t pad = kBlock - plain.size() % kBlock; // 1 to 8
    std::string text(plain);
    text.append(pad, static_cast<char>(pad));
    std::reverse(text.begin(), text.end());
    std::string out(reinterpret_cast<const char*>(random8), kBlock);
    out += text;
    uint32_t prevL = 0, prevR = 0;
    for (std::size_t at = 0; at < out.size(); at += kBlock) {
        auto* o = reinterpret_cast<uint8_t*>(out.data()) + at;
        // Each block is XORed with the previous ciphertext before enciphering, starting from zero,
        // which mirrors DecipherImage.
        uint32_t l = le32(o) ^ prevL, r = le32(o + 4) ^ prevR;
        BlowfishEncipher(ctx, l, r);
        putLe32(o, l);
        putLe32(o + 4, r);
        prevL = l;
        prevR = r;
    }
    return out;
}

} // namespace kalvo
