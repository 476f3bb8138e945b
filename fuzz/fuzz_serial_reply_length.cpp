// Feeds arbitrary request/reply pairs, byte by byte as a line delivers them,
// to the reading of a serial reply's announced length. Nothing may read past
// the bytes received, and the answer must be one the reception can act on:
// a length that fits a frame, or a need for more bytes than it has.
#include "link/SerialModbusMasterProtocol.h"

#include <cstdlib>

using namespace kalvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t requestLength = std::min<size_t>(data[0], size - 1);
    const uint8_t* request = data + 1;
    const uint8_t* reply = request + requestLength;
    const size_t replyLength = size - 1 - requestLength;
    for (size_t got = 0; got <= replyLength; ++got) {
        // Copies, so that the sanitizer sees any read past what arrived.
        auto* rq = static_cast<uint8_t*>(std::malloc(requestLength + 1));
        auto* rp = static_cast<uint8_t*>(std::malloc(got + 1));
        std::copy(request, request + requestLength, rq);
        std::copy(reply, reply + got, rp);
        const int n = RtuReplyLength(rq, requestLength, rp, got);
        std::free(rq);
        std::free(rp);
        if (n > 256 || (n > 0 && n < 5 && got >= 2) || (n < 0 && static_cast<size_t>(-n) <= got))
            __builtin_trap();
    }
    return 0;
}
