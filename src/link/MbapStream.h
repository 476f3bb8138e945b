#pragma once
// Cuts a TCP byte stream into Modbus TCP frames (MBAP header and the number of
// bytes its length field announces), whatever way the stream was segmented:
// a frame split over several reads is joined, several frames in one read are
// each delivered, in order. Frames whose length field is out of bounds are
// reported and their announced bytes skipped, so the stream stays in step.
#include "link/ModbusTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvo {

constexpr size_t kMbapHeaderSize = 6;

struct TMbapFrame {
    uint8_t header[kMbapHeaderSize] = {};
    // Unit identifier, function code and data; empty for a rejected frame.
    std::vector<uint8_t> body;
    bool rejected = false; // the length field was outside the bounds
    uint16_t TransactionId() const { return static_cast<uint16_t>(header[0] << 8 | header[1]); }
    uint16_t LengthField() const { return static_cast<uint16_t>(header[4] << 8 | header[5]); }
};

class TMbapStream {
public:
    // A frame's length field (the bytes after the header) must lie in [minBody, maxBody].
    TMbapStream(size_t minBody, size_t maxBody) : FMin(minBody), FMax(maxBody) {}

    void Feed(const uint8_t* data, size_t count);
    // The next whole (or rejected) frame, in arrival order; false when none is complete yet.
    bool Next(TMbapFrame& frame);
    // True while part of a frame has arrived and the rest has not (a skip in
    // progress counts too): the peer owes bytes.
    bool Partial() const { return FSkip > 0 || FBuffer.size() > FStart; }
    // Bytes held for frames not yet taken.
    size_t Buffered() const { return FBuffer.size() - FStart; }

private:
    void Compact();
    size_t FMin, FMax;
    std::vector<uint8_t> FBuffer;
    size_t FStart = 0;
    size_t FSkip = 0; // bytes of a rejected frame still to be thrown away
};

// The Modbus TCP answer to a request: its transaction and protocol
// identifier, then the reply (unit identifier, function code, data).
std::vector<uint8_t> MbapAnswer(const uint8_t requestHeader[kMbapHeaderSize], const uint8_t* reply,
                                size_t replyLength);
// A Modbus TCP exception response: unit, function with bit 7 set, the code.
std::vector<uint8_t> MbapException(const uint8_t requestHeader[kMbapHeaderSize], uint8_t unit,
                                   uint8_t function, uint8_t code);

} // namespace kalvo
