// Feeds arbitrary bytes from a TCP peer to the two paths that carry Modbus
// TCP requests onto our bus: the support relay and the encapsulation server.
// The stream is cut into frames in pieces of varying size; each frame is
// carried out (directly, or tunnelled through a device's function 108) on a
// protocol whose replies also come from the input, and every answer must be
// a well-formed Modbus TCP frame carrying the peer's header. Nothing may
// crash, overrun or hang.
#include "link/EncapsulationServer.h"
#include "link/MbapStream.h"
#include "link/ModbusMasterProtocol.h"
#include "link/ReverseTcpProtocol.h"
#include "engine/AdvModbusMasterDevice.h"

#include <cstdlib>
#include <cstring>

using namespace kalvo;

namespace {

// Replies are taken from the same bytes again: a length byte, then that many.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t replyAt = 0;
    int nextReply(TModBuffer& buf) {
        if (replyAt >= size) return 0;
        size_t n = std::min<size_t>(data[replyAt], size - replyAt - 1);
        n = std::min(n, buf.size());
        if (n) std::memcpy(buf.data(), data + replyAt + 1, n);
        replyAt += 1 + n;
        return static_cast<int>(n);
    }
};

class ReplayProtocol : public tModbusMasterProtocol {
public:
    explicit ReplayProtocol(Input& in) : tModbusMasterProtocol("fuzz"), input(in) {}
    bool Open() override { return true; }
    void Close() override {}
    Input& input;

protected:
    bool GetConnected() override { return true; }
    int SendReceive(int, bool ExpectReply) override {
        const int n = input.nextReply(FBuf);
        return ExpectReply ? n : 0;
    }
};

// The tunnelled answer carries the unit the device put in its reply, so only
// the relay's unit is known.
void check(const TMbapFrame& frame, const std::vector<uint8_t>& answer, size_t minimum,
           bool sameUnit) {
    const size_t length = static_cast<size_t>(answer[4] << 8 | answer[5]);
    if (answer.size() < minimum || length + 6 != answer.size() ||
        std::memcmp(answer.data(), frame.header, 4) != 0 ||
        (sameUnit && answer[6] != frame.body[0]))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool encapsulation = data[0] & 0x80;
    const size_t piece = 1 + data[0] % 64;
    Input in{data + 1, size - 1};
    ReplayProtocol protocol(in);
    TAdvModbusMasterDevice gateway(&protocol, 1);
    TMbapStream stream(encapsulation ? kEncapMinRequest : kRelayMinBody,
                       encapsulation ? kEncapMaxRequest : kRelayMaxBody);
    for (size_t at = 0; at < in.size; at += piece) {
        stream.Feed(in.data + at, std::min(piece, in.size - at));
        TMbapFrame frame;
        while (stream.Next(frame)) {
            if (frame.rejected) {
                if (encapsulation) return 0; // the server closes the connection here
                continue;                    // the relay drops the frame
            }
            if (!encapsulation) {
                check(frame, RelayRequest(protocol, frame), 8, true);
                continue;
            }
            std::vector<uint8_t> reply;
            const TModException r =
                gateway.TxRxEncapsulate(frame.body.data(), frame.body.size(), reply);
            check(frame, EncapsulationAnswer(frame, r, reply), 8, false);
        }
    }
    return 0;
}
