#pragma once
// Blowfish, the 64-bit block cipher of enciphered firmware images: 16
// rounds, an 18-entry P-array and four S-boxes started from the digits of
// pi, the published key schedule (keys of 1 to 56 bytes, used cyclically).
#include <array>
#include <cstddef>
#include <cstdint>

namespace kalvo {

// The keyed state: P-array and S-boxes.
struct tCtx64 {
    std::array<uint32_t, 18> P{};
    std::array<std::array<uint32_t, 256>, 4> S{};
};

// Builds the key schedule; a key of 0 or more than 56 bytes is refused
// (false, ctx untouched).
bool BlowfishInit(tCtx64& ctx, const uint8_t* key, std::size_t keyLength);
// One block as its left and right 32-bit halves, in place.
void BlowfishEncipher(const tCtx64& ctx, uint32_t& left, uint32_t& right);
void BlowfishDecipher(const tCtx64& ctx, uint32_t& left, uint32_t& right);

} // namespace kalvo
