// The checks every reply passes, written once for all transports: whether a
// frame answers its request (TxRx and TxRxMEI alike) and whether an MBAP
// header belongs to it (TCP and UDP alike). Each refusal names its check.
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"

#include <gtest/gtest.h>
#include <optional>

namespace kalvo {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReplyHeader, AnswersTheRequestOrSaysWhyNot) {
    struct Case {
        const char* name;
        Bytes frame; // from the slave address on
        std::optional<uint8_t> mei;
        const char* reason; // nullptr: taken
    };
    const Case cases[] = {
        {"read reply", {1, 3, 2, 0, 7}, std::nullopt, nullptr},
        {"exception", {1, 0x83, 2}, std::nullopt, nullptr},
        {"address only", {1}, std::nullopt, "cut short"},
        {"other slave", {2, 3, 2, 0, 7}, std::nullopt, "slave address"},
        {"other function", {1, 4, 2, 0, 7}, std::nullopt, "function code"},
        {"exception without code", {1, 0x83}, std::nullopt, "exception code"},
        {"exception code 0", {1, 0x83, 0}, std::nullopt, "exception code"},
        {"exception code 251", {1, 0x83, 251}, std::nullopt, nullptr},
        {"exception code 252", {1, 0x83, 252}, std::nullopt, "exception code"},
        {"exception code 254", {1, 0x83, 254}, std::nullopt, "exception code"},
        {"exception code 255", {1, 0x83, 255}, std::nullopt, "exception code"},
        {"MEI reply", {1, 43, 14, 1}, 14, nullptr},
        {"MEI of another type", {1, 43, 13, 1}, 14, "MEI type"},
        {"MEI without its type", {1, 43}, 14, "cut short"},
        {"MEI exception", {1, 0xAB, 2}, 14, nullptr},
        {"MEI exception code 0", {1, 0xAB, 0}, 14, "exception code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t function = c.mei ? kFunctionMei : 3;
        const char* why = ReplyHeaderRejected(c.frame.data(), c.frame.size(), 1, function, c.mei);
        if (c.reason)
            EXPECT_STREQ(why, c.reason);
        else
            EXPECT_EQ(why, nullptr) << why;
    }
}

// What a reply's function says about its length, frames from the slave
// address on, check sum counted: the serial read ends on it, Modbus TCP
// checks the MBAP length against it.
TEST(ReplyHeader, LengthTheFunctionsReplyAnnounces) {
    struct Case {
        const char* name;
        Bytes request, reply;
        int length; // 0: not told; -k: at least k bytes to tell
    };
    const Case cases[] = {
        {"read", {1, 3, 0, 0, 0, 2}, {1, 3, 4, 0, 1}, 9},
        {"read, byte count not yet in", {1, 3, 0, 0, 0, 2}, {1, 3}, -3},
        {"exception", {1, 3, 0, 0, 0, 2}, {1, 0x83}, 5},
        {"single write", {1, 6, 0, 1, 0, 2}, {1, 6}, 8},
        {"echo test", {1, 8, 0, 0, 1, 2, 3}, {1, 8}, 9},
        {"multiple write", {1, 16, 0, 0, 0, 1, 2, 0, 7}, {1, 16}, 8},
        {"identification",
         {1, 43, 14, 1, 0},
         {1, 43, 14, 1, 0x81, 0, 0, 2, 0, 3, 'a', 'b', 'c', 1, 0},
         17},
        {"identification, objects still coming",
         {1, 43, 14, 1, 0},
         {1, 43, 14, 1, 0x81, 0, 0, 2, 0, 3},
         -15},
        {"the maker's function", {1, 103, 0, 0x81}, {1, 103, 0, 0x81}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            RtuReplyLength(c.request.data(), c.request.size(), c.reply.data(), c.reply.size()),
            c.length);
    }
}

TEST(ReplyHeader, MbapBelongsToTheRequestOrSaysWhyNot) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* reason;
    };
    const Case cases[] = {
        {"answer", {0x12, 0x34, 0, 0, 0, 5, 1, 3, 2, 0, 7}, nullptr},
        {"header cut short", {0x12, 0x34, 0, 0, 0}, "MBAP header cut short"},
        {"late answer of an earlier request",
         {0x12, 0x33, 0, 0, 0, 5, 1, 3, 2, 0, 7},
         "MBAP transaction id"},
        {"other protocol", {0x12, 0x34, 0, 1, 0, 5, 1, 3, 2, 0, 7}, "MBAP protocol id"},
        {"length longer than the frame", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 2, 0, 7}, "MBAP length"},
        {"length shorter than the frame", {0x12, 0x34, 0, 0, 0, 4, 1, 3, 2, 0, 7}, "MBAP length"},
        {"length below unit and function", {0x12, 0x34, 0, 0, 0, 1, 1}, "MBAP length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* why = MbapReplyRejected(c.frame.data(), c.frame.size(), 0x1234);
        if (c.reason)
            EXPECT_STREQ(why, c.reason);
        else
            EXPECT_EQ(why, nullptr) << why;
    }
    // A reader holding the header alone asks with the length it announces.
    const Bytes huge = {0x12, 0x34, 0, 0, 0x02, 0x00};
    EXPECT_STREQ(MbapReplyRejected(huge.data(), 6 + 512, 0x1234), "MBAP length");
}

} // namespace
} // namespace kalvo
