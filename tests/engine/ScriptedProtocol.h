#pragma once
// A protocol object whose "bus" is a function from request frame to reply
// frame (slave address, function code, data; no check sum): exact reply
// bytes for the device's content checks, and a record of every request.
#include "link/ModbusMasterProtocol.h"

#include <cstring>
#include <functional>
#include <vector>

namespace kalvo::test {

class ScriptedProtocol : public tModbusMasterProtocol {
public:
    using Frame = std::vector<uint8_t>;
    std::function<Frame(const Frame& request)> bus;
    std::vector<Frame> requests;

    ScriptedProtocol() : tModbusMasterProtocol("scripted") {}
    bool Open() override { return open = true; }
    void Close() override { open = false; }
    bool open = true;

protected:
    bool GetConnected() override { return open; }
    int SendReceive(int FrameLength, bool ExpectReply) override {
        Frame rq(FBuf.begin(), FBuf.begin() + FrameLength);
        requests.push_back(rq);
        Frame reply = bus ? bus(rq) : Frame{};
        if (!ExpectReply) return 0;
        const size_t n = std::min(reply.size(), FBuf.size());
        if (n) std::memcpy(FBuf.data(), reply.data(), n);
        return static_cast<int>(n);
    }
};

// Quantity field of a read or write request frame.
inline uint16_t requestCount(const std::vector<uint8_t>& rq) {
    return static_cast<uint16_t>(rq[4] << 8 | rq[5]);
}
inline uint16_t requestStart(const std::vector<uint8_t>& rq) {
    return static_cast<uint16_t>(rq[2] << 8 | rq[3]);
}

} // namespace kalvo::test
