#include "model/HalfPrecisionFloat.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace kalvo;

namespace {

// Reference conversions worked out with arithmetic instead of tables.
uint32_t ReferenceHalfToFloatBits(uint16_t h) {
    uint32_t sign = (h & 0x8000u) << 16;
    int exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FFu;
    if (exp == 31) return sign | 0x7F800000u | (mant << 13); // infinity, NaN with payload
    double magnitude =
        exp == 0 ? std::ldexp(double(mant), -24) : std::ldexp(double(1024 + mant), exp - 25);
    return sign | std::bit_cast<uint32_t>(static_cast<float>(magnitude));
}

uint16_t ReferenceFloatBitsToHalf(uint32_t bits) {
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    float f = std::bit_cast<float>(bits);
    if (std::isnan(f)) {
        uint32_t payload = (bits & 0x007FFFFFu) >> 13; // may drop to 0: infinity
        return static_cast<uint16_t>(sign | 0x7C00u | payload);
    }
    double a = std::fabs(double(f));
    if (a >= 65536.0) return sign | 0x7C00u;   // above the range (and infinity)
    if (a < std::ldexp(1.0, -24)) return sign; // below the smallest subnormal
    if (a < std::ldexp(1.0, -14))              // subnormal, truncated
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::floor(a * 16777216.0)));
    int e;
    double m = std::frexp(a, &e); // a = m * 2^e, m in [0.5, 1)
    int exponent = e - 1;
    uint32_t mantissa = static_cast<uint32_t>(std::floor((m * 2 - 1) * 1024));
    return static_cast<uint16_t>(sign | ((exponent + 15) << 10) | mantissa);
}

TEST(HalfPrecision, EveryHalfWidensExactlyAndComesBack) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        uint16_t half = static_cast<uint16_t>(h);
        uint32_t bits = HalfToFloatBits(half);
        ASSERT_EQ(bits, ReferenceHalfToFloatBits(half)) << std::hex << "half 0x" << h;
        ASSERT_EQ(FloatBitsToHalf(bits), half) << std::hex << "half 0x" << h;
    }
}

TEST(HalfPrecision, SinglesTruncateLikeTheReference) {
    // Every exponent and sign, with mantissas spread over the whole range.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 2039) {
        uint32_t b = static_cast<uint32_t>(bits);
        ASSERT_EQ(FloatBitsToHalf(b), ReferenceFloatBitsToHalf(b)) << std::hex << "bits 0x" << b;
    }
}

TEST(HalfPrecision, KnownValues) {
    EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
    EXPECT_EQ(FloatToHalf(65520.0f), 0x7BFF); // truncated, not rounded to infinity
    EXPECT_EQ(FloatToHalf(1.0e6f), 0x7C00);
    EXPECT_EQ(FloatToHalf(-0.0f), 0x8000);
    EXPECT_EQ(FloatToHalf(1.0e-10f), 0x0000);
    EXPECT_EQ(FloatToHalf(std::bit_cast<float>(0x7F800001u)), 0x7C00); // payload dropped
    EXPECT_EQ(FloatToHalf(std::bit_cast<float>(0x7FC00000u)), 0x7E00);
    EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
}

} // namespace
