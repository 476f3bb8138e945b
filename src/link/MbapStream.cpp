/*
 * Turns a received byte stream into Modbus TCP frames and builds the answers sent back. Feed
 * appends incoming bytes after first dropping any bytes still owed by a rejected frame. Next reads
 * the header at FStart, the offset of the first byte not yet consumed, and checks the length field
 * against the bounds. It returns either a whole frame or a header-only rejected frame. Consumed
 * bytes stay in FBuffer until Compact drops them. MbapAnswer keeps the request's first four header
 * bytes and writes a new length field.
 */
#include "link/MbapStream.h"

#include <algorithm>
#include <cstring>

namespace kalvo {

void TMbapStream::Feed(const uint8_t* data, size_t count) {
    if (FSkip > 0) {
        // A rejected frame's remaining bytes may arrive across several Feed calls, and each call
        // consumes as much of FSkip as it can.
        const size_t n = std::min(FSkip, count);
        FSkip -= n;
        data += n;
        count -= n;
    }
    if (count == 0) return;
    Compact();
    FBuffer.insert(FBuffer.end(), data, data + count);
}

// Consumed bytes are dropped only once they make up most of the buffer, so a
// stream of many small frames is not copied again for each one.
void TMbapStream::Compact() {
    if (FStart == 0) return;
    if (FStart == FBuffer.size()) {
        FBuffer.clear();
        FStart = 0;
    } else if (FStart > 4096 && FStart * 2 > FBuffer.size()) {
        FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FStart));
        FStart = 0;
    }
}

bool TMbapStream::Next(TMbapFrame& frame) {
    // While a skip is pending, the buffered bytes are not yet a header, so no frame is read.
    if (FSkip > 0 || Buffered() < kMbapHeaderSize) return false;
    const uint8_t* h = FBuffer.data() + FStart;
    const size_t length = static_cast<size_t>(h[4] << 8 | h[5]);
    if (length < FMin || length > FMax) {
        std::memcpy(frame.header, h, kMbapHeaderSize);
        frame.body.clear();
        frame.rejected = true;
        FStart += kMbapHeaderSize;
        // Buffered() here already excludes the header. If the length field is 300 and only 100
        // bytes follow the header, those 100 bytes are consumed and FSkip becomes 200 for later
        // Feed calls.
        const size_t here = std::min(length, Buffered());
        FStart += here;
        FSkip = length - here;
        Compact();
        return true;
    }
    if (Buffered() < kMbapHeaderSize + length) return false;
    std::memcpy(frame.header, h, kMbapHeaderSize);
    frame.body.assign(h + kMbapHeaderSize, h + kMbapHeaderSize + length);
    frame.rejected = false;
    FStart += kMbapHeaderSize + length;
    Compact();
    return true;
}

std::vector<uint8_t> MbapAnswer(const uint8_t requestHeader[kMbapHeaderSize], const uint8_t* reply,
                                size_t replyLength) {
    std::vector<uint8_t> out(requestHeader, requestHeader + 4);
    out.push_back(static_cast<uint8_t>(replyLength >> 8));
    out.push_back(static_cast<uint8_t>(replyLength & 0xFF));
    out.insert(out.end(), reply, reply + replyLength);
    return out;
}

std::vector<uint8_t> MbapException(const uint8_t requestHeader[kMbapHeaderSize], uint8_t unit,
                                   uint8_t function, uint8_t code) {
    const uint8_t reply[3] = {unit, static_cast<uint8_t>(function | 0x80), code};
    return MbapAnswer(requestHeader, reply, sizeof reply);
}

} // namespace kalvo
