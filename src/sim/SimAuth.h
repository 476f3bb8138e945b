#pragma once
// The device side of signed manufacturer requests: users with passwords, a
// fresh nonce per nonce request, the session key (that nonce followed by the
// user's password) and the signature check on the signed forms of functions
// 101, 103 and 109. The signature is the HMAC-MD5 of slave address, function
// code and request data, appended as the last 16 bytes of the data.
#include "sim/SimPdu.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kalvo::sim {

class SimAuth {
public:
    static constexpr size_t kSignatureSize = 16;

    SimAuth();

    // User id -> password.
    std::map<uint16_t, std::string> users;
    // Length of the nonces handed out (0 gives the two-byte reply).
    size_t nonceLength = 16;

    // Whether the request is the signed form of its function, by its sub-function.
    static bool isSigned(const Pdu& request);
    // The last 16 bytes are the signature of the rest under the session key.
    // Without a session nothing verifies.
    bool verify(uint8_t address, const Pdu& request) const;
    bool sessionOpen() const { return session_; }
    void dropSession();
    // The key of the current session (nonce followed by password).
    const std::vector<uint8_t>& sessionKey() const { return key_; }

    // Answers a nonce request (function 100) and opens a session with it.
    Pdu nonce(const Pdu& request);

private:
    bool session_ = false;
    std::vector<uint8_t> key_;
    std::mt19937 rng_;
};

} // namespace kalvo::sim
