#pragma once
// The request and reply bodies the simulated slaves work on, and the
// big-endian fields in them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvo::sim {

using Pdu = std::vector<uint8_t>; // function code followed by its data
// The most function code and data one frame carries (RTU: 256 bytes less
// address and check sum).
constexpr size_t kMaxPdu = 253;

// What a locked device answers to a protected change.
constexpr uint8_t kLockedException = 4;

inline uint16_t word(const Pdu& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
inline uint32_t dword(const Pdu& p, size_t at) {
    return static_cast<uint32_t>(word(p, at)) << 16 | word(p, at + 2);
}
inline void putWord(Pdu& p, uint16_t v) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v & 0xFF));
}
inline void putDWord(Pdu& p, uint32_t v) {
    putWord(p, static_cast<uint16_t>(v >> 16));
    putWord(p, static_cast<uint16_t>(v & 0xFFFF));
}
inline Pdu exception(uint8_t function, uint8_t code) {
    return {static_cast<uint8_t>(function | 0x80), code};
}

} // namespace kalvo::sim
