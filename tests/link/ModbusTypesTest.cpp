/*
 * Checks the text conversions of the Modbus types: exception codes to messages, baud rates,
 * transmission modes and connection types from text, and their fallbacks. Every transmission mode
 * must survive a round trip through both its long and its short text.
 */
#include "link/ModbusTypes.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kalvo {
namespace {

TEST(ModbusTypes, ExceptionTexts) {
    // Codes 9, 12 and 200 have no text of their own, while 252 to 255 carry the library's own
    // conditions.
    const std::pair<int, const char*> cases[] = {{0, "ok"},
                                                 {1, "illegal function"},
                                                 {2, "illegal data access"},
                                                 {9, "unknown"},
                                                 {11, "gateway device failed to respond"},
                                                 {12, "unknown"},
                                                 {200, "unknown"},
                                                 {252, "crc error"},
                                                 {253, "bad reply"},
                                                 {254, "port closed"},
                                                 {255, "time-out"}};
    for (auto [code, text] : cases)
        EXPECT_EQ(ModExceptionToStr(static_cast<TModException>(code)), text) << code;
}

TEST(ModbusTypes, TextLookupsFallBackAsDocumented) {
    // 14400 has no entry of its own and comes back as 19200.
    EXPECT_EQ(IntToBaud(14400), b19200);
    EXPECT_EQ(IntToBaud(9600), b9600);
    EXPECT_EQ(BaudToInt(b115200), 115200);
    EXPECT_EQ(StrToBaud(" 57600 "), b57600);
    // Surrounding spaces are trimmed, but text that is not a number throws std::invalid_argument.
    EXPECT_THROW(StrToBaud("fast"), std::invalid_argument);
    EXPECT_EQ(StrToTransMode("  7e1 ascii "), tm7E1);
    // Unrecognised mode text falls back to 8E1.
    EXPECT_EQ(StrToTransMode("nonsense"), tm8E1);
    EXPECT_EQ(ShortStrToTransMode("8n1"), tm8N1);
    // Lower case and surrounding spaces are accepted; a bare RS485 means the automatic variant.
    EXPECT_EQ(StrToConnectionType("RS485"), ctRS485Auto);
    EXPECT_EQ(StrToConnectionType(" rs485 rts"), ctRS485RTS);
    EXPECT_EQ(StrToConnectionType("RS232"), ctRS232);
    for (int m = 0; m < kTransModeCount; ++m) {
        auto mode = static_cast<TTransMode>(m);
        EXPECT_EQ(StrToTransMode(TransModeToStr(mode)), mode);
        EXPECT_EQ(ShortStrToTransMode(TransModeToShortStr(mode)), mode);
        // A mode counts as ASCII exactly when its long text contains "ASCII".
        EXPECT_EQ(TransModeIsAscii(mode), TransModeToStr(mode).find("ASCII") != std::string::npos);
    }
}

} // namespace
} // namespace kalvo
