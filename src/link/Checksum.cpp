/*
 * Computes the check sums of the Modbus serial line: CRC-16 with reflected polynomial 0xA001 and
 * start value 0xFFFF, either two bytes per step through tables built at compile time or one bit at
 * a time, and the LRC as the negated 8-bit byte sum.
 */
#include "link/Checksum.h"

#include <array>

namespace kalvo {

namespace {
// Slicing-by-two over a 256-entry table: replies of 125 registers are
// checked on every poll, so this sits on the hot path.
struct CrcTables {
    std::array<uint16_t, 256> t0{};
    std::array<uint16_t, 256> t1{};
    // t0[i] is the register after shifting byte i through eight bit steps; t1[i] carries that
    // value one byte step further, so one lookup covers a byte that still has two byte steps to
    // go.
    constexpr CrcTables() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(c >> 1);
            t0[i] = c;
        }
        for (unsigned i = 0; i < 256; ++i)
            t1[i] = static_cast<uint16_t>((t0[i] >> 8) ^ t0[t0[i] & 0xFF]);
    }
};
constexpr CrcTables kTables;
} // namespace

uint16_t Crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    size_t i = 0;
    for (; i + 2 <= length; i += 2) {
        uint16_t x = static_cast<uint16_t>(crc ^ (data[i] | (data[i + 1] << 8)));
        // The first byte of the pair needs two byte steps, hence t1; the second needs one, hence
        // t0; the whole 16-bit register is consumed, so nothing of the old crc remains to shift.
        crc = static_cast<uint16_t>(kTables.t1[x & 0xFF] ^ kTables.t0[x >> 8]);
    }
    // An odd length leaves one byte, folded in with a single-byte step.
    if (i < length) crc = static_cast<uint16_t>((crc >> 8) ^ kTables.t0[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16Bitwise(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint8_t Lrc(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    // Negating makes the sum of data and LRC zero modulo 256: bytes 0x01 and 0x02 sum to 3, giving
    // 0xFD.
    return static_cast<uint8_t>(-sum);
}

} // namespace kalvo
