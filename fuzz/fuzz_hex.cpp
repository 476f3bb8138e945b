// Arbitrary firmware text: a load ends in an image or EInvalidHexFile, never
// a crash, a hang or a huge allocation; an image it accepts has data and
// keeps it through realignment; relocation by any upward boundary records
// ends and only moves bytes the image has.
#include "engine/FirmwareUpdate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvo;
    // The first 16 bytes double as two boundary records.
    TAMemBoundary records;
    for (size_t at = 0; at + 8 <= size && at < 16; at += 8) {
        TMemBoundary b;
        for (size_t i = 0; i < 4; ++i) {
            b.FromAddress = b.FromAddress << 8 | data[at + i];
            b.ToAddress = b.ToAddress << 8 | data[at + 4 + i];
        }
        // What the device transaction lets through.
        if (b.ToAddress == 0 || b.ToAddress > b.FromAddress) records.push_back(b);
    }
    tUnencryptedCode code;
    try {
        code.LoadHexLines(
            SplitImageLines(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const EInvalidHexFile&) {
        return 0;
    }
    const uint64_t used = code.bytesUsed();
    if (used == 0 || code.Size() > (uint64_t{1} << 32)) std::abort();
    code.Realign(caDword, 0xFF);
    if (code.bytesUsed() < used || code.Size() % 4 != 0) std::abort();
    const TRelocatedImage moved = RelocateImage(code.Image(), records);
    if (moved.Image.bytesUsed() > code.bytesUsed() || moved.Length > code.Size()) std::abort();
    return 0;
}
