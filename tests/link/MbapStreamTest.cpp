// Cutting a TCP stream into MBAP frames, fed in every possible split.
#include "link/MbapStream.h"
#include "link/LoopbackSocket.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::Bytes;
using test::Mbap;

// Feeds the stream in pieces of `step` bytes and collects what comes out.
std::vector<TMbapFrame> cut(const Bytes& stream, size_t step) {
    // With these bounds, length fields of 1 and 300 are rejected while 2 and 6 pass.
    TMbapStream s(2, 254);
    std::vector<TMbapFrame> out;
    for (size_t at = 0; at < stream.size(); at += step) {
        s.Feed(stream.data() + at, std::min(step, stream.size() - at));
        TMbapFrame f;
        while (s.Next(f)) out.push_back(f);
    }
    // Once every byte is fed, no frame may be left half-read.
    EXPECT_FALSE(s.Partial());
    return out;
}

TEST(MbapStream, FramesComeOutWholeAndInOrderHoweverSplit) {
    Bytes stream = Mbap(1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
    // The length field says 1: a unit byte with no function code.
    const Bytes tooShort = Mbap(2, {0x07}, 1);
    Bytes tooLong = Mbap(3, Bytes(300, 0xAA));
    const Bytes last = Mbap(4, {0x05, 0x11});
    for (const Bytes* b : std::initializer_list<const Bytes*>{&tooShort, &tooLong, &last})
        stream.insert(stream.end(), b->begin(), b->end());
    // Steps 1, 5 and 7 cut headers and bodies at many points; the full size feeds everything at
    // once.
    for (size_t step : {size_t{1}, size_t{5}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(step);
        auto frames = cut(stream, step);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].TransactionId(), 1);
        EXPECT_EQ(frames[0].body, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
        EXPECT_TRUE(frames[1].rejected);
        EXPECT_TRUE(frames[2].rejected);
        // A rejected frame keeps its length field, and its 300 body bytes are still consumed, so
        // the last frame is found in step.
        EXPECT_EQ(frames[2].LengthField(), 300);
        EXPECT_FALSE(frames[3].rejected);
        EXPECT_EQ(frames[3].body, (Bytes{0x05, 0x11}));
    }
}

TEST(MbapStream, PartialUntilTheAnnouncedBytesArrive) {
    TMbapStream s(2, 254);
    const Bytes f = Mbap(9, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
    // 10 of 12 bytes: the 6-byte header and 4 of the 6 body bytes.
    s.Feed(f.data(), 10);
    TMbapFrame out;
    EXPECT_FALSE(s.Next(out));
    EXPECT_TRUE(s.Partial());
    s.Feed(f.data() + 10, 2);
    EXPECT_TRUE(s.Next(out));
    EXPECT_FALSE(s.Partial());
}

} // namespace
} // namespace kalvo
