#pragma once
// IEEE 754 half precision (binary16) to and from single precision by table
// lookup. Half to single is exact. Single to half keeps the sign, truncates
// the mantissa toward zero, turns values above the half range into infinity
// and values below its subnormal range into zero; a NaN whose payload lies
// only in the 13 bits that are dropped becomes an infinity.
#include <cstdint>

namespace kalvo {

float HalfToFloat(uint16_t half);
uint16_t FloatToHalf(float value);

// The same on the raw IEEE bit patterns.
uint32_t HalfToFloatBits(uint16_t half);
uint16_t FloatBitsToHalf(uint32_t bits);

} // namespace kalvo
