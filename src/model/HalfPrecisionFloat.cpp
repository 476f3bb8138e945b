/*
 * Converts between binary16 and binary32 bit patterns through precomputed tables, so each
 * conversion is a couple of table reads, a shift and an add. The tables are built once, on first
 * use, by the Tables constructor behind T(). The float wrappers only reinterpret bits with
 * std::bit_cast.
 */
#include "model/HalfPrecisionFloat.h"

#include <array>
#include <bit>

namespace kalvo {

namespace {

struct Tables {
    // single -> half: indexed by sign and exponent (9 bits)
    std::array<uint16_t, 512> base{};
    std::array<uint8_t, 512> shift{};
    // half -> single
    std::array<uint32_t, 2048> mantissa{};
    std::array<uint32_t, 64> exponent{};
    std::array<uint16_t, 64> offset{};

    Tables() {
        for (int i = 0; i < 256; ++i) {
            int e = i - 127;
            uint16_t b;
            uint8_t s;
            if (e < -24) { // too small even for a subnormal: zero
                b = 0x0000;
                s = 24;
            } else if (e < -14) { // half subnormal
                // For e = -15 the base is 0x0200, the implicit leading 1 as a half subnormal, and
                // the shift is 14; at e = -24 the base is 1 and the shift of 23 drops the whole
                // mantissa.
                b = static_cast<uint16_t>(0x0400 >> (-e - 14));
                s = static_cast<uint8_t>(-e - 1);
            } else if (e <= 15) { // normal
                b = static_cast<uint16_t>((e + 15) << 10);
                s = 13;
            } else if (e < 128) { // too large: infinity
                b = 0x7C00;
                s = 24;
            } else { // infinity and NaN keep their upper payload
                b = 0x7C00;
                s = 13;
            }
            base[static_cast<std::size_t>(i)] = b;
            // Index bit 8 is the float sign; the negative entry copies the positive one with the
            // half sign bit 0x8000 set.
            base[static_cast<std::size_t>(i | 0x100)] = static_cast<uint16_t>(b | 0x8000);
            shift[static_cast<std::size_t>(i)] = s;
            shift[static_cast<std::size_t>(i | 0x100)] = s;
        }

        mantissa[0] = 0;
        for (uint32_t i = 1; i < 1024; ++i) { // subnormal halves, normalised
            uint32_t m = i << 13;
            uint32_t e = 0;
            while (!(m & 0x00800000u)) {
                e -= 0x00800000u;
                m <<= 1;
            }
            m &= ~0x00800000u;
            // Rebias after normalising: for i = 0x200 one shift is needed, leaving float exponent
            // 112, i.e. 2^-15.
            e += 0x38800000u;
            mantissa[i] = m | e;
        }
        for (uint32_t i = 1024; i < 2048; ++i) mantissa[i] = 0x38000000u + ((i - 1024) << 13);

        exponent[0] = 0;
        for (uint32_t i = 1; i < 31; ++i) exponent[i] = i << 23;
        // Half exponent 31 maps to float exponent 255, so infinities and NaNs stay so, with the
        // payload moved up 13 bits.
        exponent[31] = 0x47800000u;
        exponent[32] = 0x80000000u;
        for (uint32_t i = 33; i < 63; ++i) exponent[i] = 0x80000000u + ((i - 32) << 23);
        exponent[63] = 0xC7800000u;

        // Zero and subnormal halves of either sign (exponent 0) index the first 1024 mantissa
        // entries, all other halves the upper 1024.
        offset.fill(1024);
        offset[0] = 0;
        offset[32] = 0;
    }
};

const Tables& T() {
    static const Tables tables;
    return tables;
}

} // namespace

uint32_t HalfToFloatBits(uint16_t h) {
    const Tables& t = T();
    uint32_t e = h >> 10;
    return t.mantissa[t.offset[e] + (h & 0x3FFu)] + t.exponent[e];
}

uint16_t FloatBitsToHalf(uint32_t f) {
    const Tables& t = T();
    uint32_t i = (f >> 23) & 0x1FFu;
    // Example: 1.0f is 0x3F800000, index 0x7F, base 0x3C00, shift 13, mantissa 0, result 0x3C00.
    return static_cast<uint16_t>(t.base[i] + ((f & 0x007FFFFFu) >> t.shift[i]));
}

float HalfToFloat(uint16_t half) {
    return std::bit_cast<float>(HalfToFloatBits(half));
}

uint16_t FloatToHalf(float value) {
    return FloatBitsToHalf(std::bit_cast<uint32_t>(value));
}

} // namespace kalvo
