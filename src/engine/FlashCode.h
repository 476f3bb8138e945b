#pragma once
// Firmware images: Intel HEX text, plain (".hex") or enciphered (".xeh"),
// read into a byte image with a "used" flag per byte, the record lines and
// the INI lines that may follow the end-of-file record (the image's
// compatibility list lives there).
//
// The image is stored sparsely, in pages: an extended address such as
// 0x08000000 costs one page, not 128 MB of flat array, while Code, Used,
// Size and bytesUsed answer as a flat array grown to the highest address
// would.
#include "common/IniFilesExt.h"
#include "engine/Blowfish.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// A firmware file the updater must not program; the message is one of
// "Invalid record length", "Invalid record checksum", "Invalid record type",
// "Invalid file".
class EInvalidHexFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum tCodeAlignment : int { caByte = 0, caWord = 1, caDword = 2 };

// Bytes by address with a used flag each. Addresses are 64-bit so that an
// image reaching 0xFFFFFFFF can still grow by its alignment.
class TSparseImage {
public:
    void clear();
    // Stores the byte, marks it used and grows Size to address + 1 if needed.
    void write(uint64_t address, uint8_t value);
    // 0 and false outside the used bytes, as the unused entries of a flat array.
    uint8_t Code(uint64_t address) const;
    bool Used(uint64_t address) const;
    // The length of the flat array: highest address used + 1, or more after Grow.
    uint64_t Size() const { return FSize; }
    // Grows Size (new entries unused); never shrinks.
    void Grow(uint64_t size) { FSize = std::max(FSize, size); }
    uint64_t bytesUsed() const { return FUsedCount; }
    // First used address at or after from; Size() when there is none.
    uint64_t NextUsed(uint64_t from) const;
    // Consecutive used bytes from address on, at most max of them, copied to out.
    std::size_t ReadRun(uint64_t address, std::size_t max, uint8_t* out) const;
    // Fills the unused bytes of every group of size bytes (aligned, 2 or 4)
    // that holds a used byte with init.
    void FillGroups(unsigned size, uint8_t init);

private:
    static constexpr unsigned kPageBits = 12;
    static constexpr uint64_t kPageSize = uint64_t{1} << kPageBits;
    struct Page {
        std::array<uint8_t, kPageSize> code{};
        std::bitset<kPageSize> used;
    };
    std::map<uint64_t, Page> FPages; // by address >> kPageBits
    uint64_t FSize = 0;
    uint64_t FUsedCount = 0;
};

// The firmware image; the derived classes differ only in LoadFromFile.
class tFlashCode {
public:
    tFlashCode();
    virtual ~tFlashCode();
    tFlashCode(const tFlashCode&) = delete;
    tFlashCode& operator=(const tFlashCode&) = delete;

    // Clears image, lines and INI; the derived classes then read the file.
    // Format errors raise EInvalidHexFile and leave an incomplete image.
    virtual void LoadFromFile(const std::string& FileName);

    // Parses record lines in order up to the end-of-file record; two or more
    // lines after it become the INI content. Raises EInvalidHexFile for a bad
    // record, for lines that end without the end-of-file record and for an
    // image without a single data byte.
    void LoadHexLines(const std::vector<std::string>& Lines);
    // One record; base is the extended address in force (updated by types 2
    // and 4). Returns the record type.
    uint8_t ParseHexRecord(std::string_view Line, uint64_t& Base);

    void write(uint64_t address, uint8_t data) { FImage.write(address, data); }
    // Pads the image to whole groups (caWord 2 bytes, caDword 4): the length
    // grows to the next multiple, by a whole group when already aligned, and
    // the unused bytes of every group holding a used byte become init.
    void Realign(tCodeAlignment al, uint8_t init);

    uint8_t Code(uint64_t address) const { return FImage.Code(address); }
    bool Used(uint64_t address) const { return FImage.Used(address); }
    uint64_t Size() const { return FImage.Size(); }
    uint64_t bytesUsed() const { return FImage.bytesUsed(); }
    const TSparseImage& Image() const { return FImage; }
    tVostraMemIniFile& Inifile() { return *finifile; }
    const tVostraMemIniFile& Inifile() const { return *finifile; }
    // The record lines as read, up to and including the end-of-file record.
    const std::vector<std::string>& HexFile() const { return fhexFile; }

protected:
    tCtx64 fctx;
    TSparseImage FImage;
    std::unique_ptr<tVostraMemIniFile> finifile;
    std::vector<std::string> fhexFile;
};

// A ".hex" file: Intel HEX text. A file that does not exist gives an empty image.
class tUnencryptedCode : public tFlashCode {
public:
    void LoadFromFile(const std::string& FileName) override;
};

// A ".xeh" file: the same text behind a header, enciphered.
class tEncryptedCode : public tFlashCode {
public:
    void LoadFromFile(const std::string& FileName) override;
    // The enciphered file's bytes to image lines (header checked and dropped)
    // and on into the image; what LoadFromFile does after reading the file.
    void LoadFromBytes(std::string_view Bytes);
};

// The text lines of a file: split at LF, CR LF or CR.
std::vector<std::string> SplitImageLines(std::string_view text);

// The enciphered form and back, with the images' key: Blowfish in chaining
// mode from a zero vector, a random first block, the bytes after it in
// reverse order, padding of 1 to 8 bytes. Decipher raises EInvalidHexFile
// "Invalid file" for fewer than two blocks.
std::string DecipherImage(const tCtx64& ctx, std::string_view file);
// random8 is the first block (eight bytes); the caller makes it random.
std::string EncipherImage(const tCtx64& ctx, std::string_view plain, const uint8_t random8[8]);
// The context keyed with the images' key.
const tCtx64& ImageCipher();

// The plain text of an enciphered image: the header lines, then the records.
std::string ImageHeaderText();

} // namespace kalvo
