/*
 * Checks the checksums: the CRC-16 of the nine-digit check string and its low-byte-first wire
 * order, the table CRC against the bitwise one for every length of seeded random data, and the LRC
 * that zeroes a frame's byte sum.
 */
#include "link/Checksum.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kalvo {
namespace {

TEST(Checksum, Crc16OfCheckStringAndItsWireOrder) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint16_t crc = Crc16(digits, sizeof digits);
    EXPECT_EQ(crc, 0x4B37);
    EXPECT_EQ(crc & 0xFF, 0x37); // sent first
    EXPECT_EQ(crc >> 8, 0x4B);
}

TEST(Checksum, TableCrcAgreesWithBitwiseForEveryLength) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Runs n from 0 through 300 inclusive, so the empty input is compared too.
    for (size_t n = 0; n <= data.size(); ++n)
        ASSERT_EQ(Crc16(data.data(), n), Crc16Bitwise(data.data(), n)) << "length " << n;
}

TEST(Checksum, LrcMakesTheByteSumZero) {
    const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // The bytes sum to 0x0E, and 0x100 - 0x0E = 0xF2.
    EXPECT_EQ(Lrc(frame, sizeof frame), 0xF2);
    std::vector<uint8_t> all(frame, frame + sizeof frame);
    all.push_back(Lrc(frame, sizeof frame));
    uint8_t sum = 0;
    for (auto b : all) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Lrc(nullptr, 0), 0);
}

} // namespace
} // namespace kalvo
