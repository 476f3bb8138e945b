// Arbitrary enciphered firmware files: deciphering and the header checks end
// in an image or EInvalidHexFile; any text enciphers and deciphers back to
// itself.
#include "engine/FlashCode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvo;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tEncryptedCode code;
    try {
        code.LoadFromBytes(bytes);
        if (code.bytesUsed() == 0) std::abort();
    } catch (const EInvalidHexFile&) {
    }
    const uint8_t random[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (DecipherImage(ImageCipher(), EncipherImage(ImageCipher(), bytes, random)) != bytes)
        std::abort();
    return 0;
}
