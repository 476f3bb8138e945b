#pragma once
// Check sums of the Modbus serial line: CRC-16/MODBUS (RTU) and LRC (ASCII).
#include <cstddef>
#include <cstdint>

namespace kalvo {

uint16_t Crc16(const uint8_t* data, size_t length);
// The same sum computed bit by bit; kept as the reference the table is checked against.
uint16_t Crc16Bitwise(const uint8_t* data, size_t length);
// Two's complement of the 8-bit sum.
uint8_t Lrc(const uint8_t* data, size_t length);

} // namespace kalvo
