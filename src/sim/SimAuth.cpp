#include "sim/SimAuth.h"

#include "engine/ExtHash.h"
#include "model/ServiceConstants.h"

namespace kalvo::sim {

SimAuth::SimAuth() : rng_(std::random_device{}()) {}

void SimAuth::dropSession() {
    session_ = false;
    key_.clear();
}

bool SimAuth::isSigned(const Pdu& rq) {
    if (rq.size() < 2) return false;
    switch (rq[0]) {
    case kFuncMemory:
        return rq[1] == kSignedRestoreMfgSettings;
    case kFuncManufacturer:
        // 0x0010..0x001F writes, 0x0090..0x009F reads; the plain forms lack bit 4.
        return rq.size() >= 3 && (word(rq, 1) & 0xFF70) == 0x0010;
    case kFuncConfig:
        return (rq[1] & 0x70) == 0x10; // 0x10 set, 0x90 get
    default:
        return false;
    }
}

bool SimAuth::verify(uint8_t address, const Pdu& rq) const {
    // Function code, at least one byte of request, then the signature.
    if (!session_ || rq.size() < 2 + kSignatureSize) return false;
    const size_t data = rq.size() - 1 - kSignatureSize;
    THMAC hmac(CryptHashClass<TCryptHashMd5>);
    hmac.setPassWord(key_.data(), key_.size());
    uint8_t expect[kSignatureSize];
    hmac.hash(&address, 1, rq.data(), 1, rq.data() + 1, data, expect);
    uint8_t diff = 0;
    for (size_t i = 0; i < kSignatureSize; ++i) diff |= expect[i] ^ rq[1 + data + i];
    return diff == 0;
}

Pdu SimAuth::nonce(const Pdu& rq) {
    if (rq.size() != 5) return exception(rq[0], 3);
    // Every nonce request starts over: the old key is gone either way.
    dropSession();
    auto user = users.find(word(rq, 3));
    if (user == users.end()) return exception(rq[0], 2);
    Pdu reply{rq[0], rq[1], rq[2]};
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < nonceLength; ++i) reply.push_back(static_cast<uint8_t>(byte(rng_)));
    key_.assign(reply.begin() + 3, reply.end());
    key_.insert(key_.end(), user->second.begin(), user->second.end());
    session_ = true;
    return reply;
}

} // namespace kalvo::sim
