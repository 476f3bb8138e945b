// Signed manufacturer requests: the session exchange, the credential sources,
// the signature on the wire and the reply checks, against the simulator's
// device behind a scripted protocol object, and once over TCP against kalvo-sim.
#include "engine/DeviceAuth.h"
#include "ScriptedProtocol.h"
#include "link/IpModbusMasterProtocol.h"
#include "sim/SimDevice.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;

constexpr uint32_t kSerial = 0x0012D687; // 1234567

// HMAC-MD5 built from the bare digest, so the device's signature is checked
// against the construction itself and not against the class that made it.
TBytes md5(const TBytes& m) {
    TCryptHashMd5 h;
    TCryptHashMd5::TDigest d;
    h.hash(m.data(), m.size(), d);
    return TBytes(d.begin(), d.end());
}
TBytes referenceHmac(TBytes key, const TBytes& message) {
    if (key.size() > 64) key = md5(key);
    key.resize(64, 0);
    TBytes inner, outer;
    for (uint8_t b : key) {
        inner.push_back(b ^ 0x36);
        outer.push_back(b ^ 0x5C);
    }
    inner.insert(inner.end(), message.begin(), message.end());
    const TBytes innerDigest = md5(inner);
    outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
    return md5(outer);
}
// A request frame (address, function, data, signature) split at the signature.
TBytes unsignedPart(const Frame& f) {
    return TBytes(f.begin(), f.end() - 16);
}
TBytes signature(const Frame& f) {
    return TBytes(f.end() - 16, f.end());
}

struct AuthDevice : TAuthModbusMasterDevice {
    using TAuthModbusMasterDevice::SignedTransact;
    using TAuthModbusMasterDevice::SignRequest;
    using TAuthModbusMasterDevice::TAuthModbusMasterDevice;
    TModBuffer& buf() { return FBuf; }
    uint16_t& length() { return FLength; }
};

struct Rig {
    ScriptedProtocol bus;
    sim::SimDevice slave{1};
    AuthDevice dev{&bus, 1, "dev"};
    // Lets a test rewrite (or clear, for silence) the n-th reply, 0-based.
    std::function<void(size_t index, Frame& reply)> tamper;
    // Requests lost on the way: the slave never sees them.
    bool lost = false;
    // Answers of the two-value callback, in turn; the last one repeats.
    std::vector<std::string> passwords{"secret"};
    int asked = 0;

    Rig() {
        slave.serialNumber = kSerial;
        slave.auth.users = {{2, "secret"}, {0xA5, "other"}};
        bus.bus = [this](const Frame& rq) {
            if (lost) return Frame{};
            sim::Pdu answer = slave.handle(sim::Pdu(rq.begin() + 1, rq.end()), rq[0] == 0);
            if (answer.empty()) return Frame{};
            Frame reply{rq[0]};
            reply.insert(reply.end(), answer.begin(), answer.end());
            if (tamper) tamper(bus.requests.size() - 1, reply);
            return reply;
        };
        dev.SetOnNeedPasswordUid(
            [this](TAuthModbusMasterDevice* sender, std::string& password, uint16_t& uid) {
                EXPECT_EQ(sender, &dev);
                EXPECT_EQ(uid, 2); // the default comes in
                EXPECT_EQ(password, "");
                password = passwords[std::min<size_t>(asked++, passwords.size() - 1)];
                return true;
            });
    }
    std::vector<uint8_t> functions() const {
        std::vector<uint8_t> f;
        for (auto& rq : bus.requests) f.push_back(rq[1]);
        return f;
    }
    TModException probe(bool ensure = true, uint32_t* sn = nullptr) {
        uint32_t serial = 0;
        TModException r = dev.GetSerialNumberHMAC(serial, ensure);
        if (sn) *sn = serial;
        return r;
    }
};

TEST(DeviceAuth, SessionExchange) {
    Rig rig;
    uint32_t sn = 0;
    ASSERT_EQ(rig.probe(true, &sn), meOk);
    EXPECT_EQ(sn, kSerial);
    // Probe refused, credentials asked, nonce fetched, key set, probe accepted.
    EXPECT_EQ(rig.functions(), (std::vector<uint8_t>{103, 100, 103}));
    EXPECT_EQ(rig.asked, 1);
    EXPECT_TRUE(rig.dev.HmacSessionSet());
    const Frame& nonceRq = rig.bus.requests[1];
    EXPECT_EQ(nonceRq, (Frame{1, 100, 0x00, 0x06, 0x00, 0x02}));
    const Frame& accepted = rig.bus.requests[2];
    EXPECT_EQ(unsignedPart(accepted), (TBytes{1, 103, 0x00, 0x91}));
    EXPECT_EQ(signature(accepted),
              referenceHmac(rig.slave.auth.sessionKey(), unsignedPart(accepted)));

    // The session holds: one probe, then the request itself; nobody is asked.
    rig.bus.requests.clear();
    ASSERT_EQ(rig.probe(), meOk);
    EXPECT_EQ(rig.functions(), (std::vector<uint8_t>{103, 103}));
    EXPECT_EQ(rig.asked, 1);
}

TEST(DeviceAuth, WrongPasswordIsAskedAgain) {
    Rig rig;
    rig.passwords = {"wrong", "secret"};
    // A key is set from the wrong password, and the device refuses what it signs.
    EXPECT_EQ(rig.probe(), meIllegalFunction);
    EXPECT_FALSE(rig.dev.HmacSessionSet());
    EXPECT_EQ(rig.asked, 1);
    uint32_t sn = 0;
    ASSERT_EQ(rig.probe(true, &sn), meOk);
    EXPECT_EQ(rig.asked, 2);
    EXPECT_EQ(sn, kSerial);
}

TEST(DeviceAuth, RefusedRequestDropsTheSession) {
    Rig rig;
    ASSERT_EQ(rig.probe(), meOk);
    rig.slave.auth.dropSession(); // the device restarted
    EXPECT_EQ(rig.probe(false), meIllegalFunction);
    EXPECT_FALSE(rig.dev.HmacSessionSet());
    ASSERT_EQ(rig.probe(), meOk);
    EXPECT_EQ(rig.asked, 2);
}

TEST(DeviceAuth, ProbeFailingOtherwiseAsksAgainAndAFailedNonceKeepsTheKey) {
    Rig rig;
    ASSERT_EQ(rig.probe(), meOk);
    rig.bus.requests.clear();
    // The line goes quiet for the probe and for the nonce request that follows it.
    rig.lost = true;
    EXPECT_EQ(rig.dev.EnsureHmacSession(), meTimeout);
    EXPECT_EQ(rig.functions(), (std::vector<uint8_t>{103, 100}));
    EXPECT_EQ(rig.asked, 2);
    EXPECT_TRUE(rig.dev.HmacSessionSet());
    rig.lost = false;
    EXPECT_EQ(rig.probe(false), meOk); // still the old key, still good
}

TEST(DeviceAuth, SessionKeyLengths) {
    struct Case {
        const char* what;
        size_t nonce;
        const char* credentials;
        uint16_t uid;
        std::string password;
    };
    const Case cases[] = {
        {"user id alone: the key is the nonce", 16, "0002", 2, ""},
        {"empty nonce: the key is the password", 0, "00A5other", 0xA5, "other"},
        {"exactly one block", 16, nullptr, 7, std::string(48, 'p')},
        {"longer than a block: its digest", 16, nullptr, 7, std::string(60, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.slave.auth.nonceLength = c.nonce;
        rig.slave.auth.users[c.uid] = c.password;
        const std::string credentials =
            c.credentials ? c.credentials : FormatPasswordUidStr(c.uid, c.password);
        rig.dev.SetPresetPasswordUidStr(credentials);
        ASSERT_EQ(rig.probe(), meOk);
        EXPECT_EQ(rig.asked, 0);
        const Frame& nonceRq = rig.bus.requests[1];
        EXPECT_EQ(nonceRq[4] << 8 | nonceRq[5], c.uid);
        const TBytes& key = rig.slave.auth.sessionKey();
        ASSERT_EQ(key.size(), c.nonce + c.password.size());
        EXPECT_EQ(std::string(key.end() - c.password.size(), key.end()), c.password);
        const Frame& last = rig.bus.requests.back();
        EXPECT_EQ(signature(last), referenceHmac(key, unsignedPart(last)));
    }
}

TEST(DeviceAuth, CredentialSources) {
    struct Case {
        const char* what;
        const char* preset;  // nullptr: none
        bool twoValue;       // OnNeedPasswordUid assigned
        const char* oneText; // OnNeedPasswordUidStr assigned and answering this
        bool oneTextResult;
        TModException result;
        int twoValueCalls, oneTextCalls;
    };
    const Case cases[] = {
        {"preset wins over both callbacks", "0002secret", true, "0002wrong", true, meOk, 0, 0},
        {"two-value callback before the text one", nullptr, true, "0002wrong", true, meOk, 1, 0},
        {"text callback alone", nullptr, false, "00a5other", true, meOk, 0, 1},
        {"text callback cancelled", nullptr, false, "0002secret", false, meIllegalFunction, 0, 1},
        {"text not hexadecimal", nullptr, false, "00G2secret", true, meIllegalFunction, 0, 1},
        {"preset not hexadecimal", "x002secret", true, "0002secret", true, meIllegalFunction, 0, 0},
        {"no source at all", nullptr, false, nullptr, false, meIllegalFunction, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (!c.twoValue) rig.dev.SetOnNeedPasswordUid(nullptr);
        int oneTextCalls = 0;
        if (c.oneText)
            rig.dev.SetOnNeedPasswordUidStr([&](TAuthModbusMasterDevice*, std::string& text) {
                ++oneTextCalls;
                text = c.oneText;
                return c.oneTextResult;
            });
        if (c.preset) rig.dev.SetPresetPasswordUidStr(c.preset);
        EXPECT_EQ(rig.probe(), c.result);
        EXPECT_EQ(rig.asked, c.twoValueCalls);
        EXPECT_EQ(oneTextCalls, c.oneTextCalls);
        // Without credentials the refused probe is all that goes out.
        if (c.result != meOk) {
            EXPECT_EQ(rig.functions(), (std::vector<uint8_t>{103}));
        }
    }
}

TEST(DeviceAuth, SignatureWithoutKeyAndOversizedRequests) {
    Rig rig;
    // Without a key: MD5 of the MD5 digest of address, function code and data.
    rig.dev.buf()[0] = 0x00;
    rig.dev.buf()[1] = 0x91;
    rig.dev.length() = 2;
    ASSERT_EQ(rig.dev.SignRequest(103), meOk);
    ASSERT_EQ(rig.dev.length(), 18);
    EXPECT_EQ(TBytes(rig.dev.buf().begin() + 2, rig.dev.buf().begin() + 18),
              md5(md5({1, 103, 0x00, 0x91})));

    // Function code, data and signature must fit one 253-byte PDU.
    for (uint16_t length : {236, 237, 255, 272}) {
        SCOPED_TRACE(length);
        rig.dev.buf().fill(0xEE);
        rig.dev.length() = length;
        const bool fits = length <= 236;
        EXPECT_EQ(rig.dev.SignRequest(103), fits ? meOk : meIllegalDataValue);
        EXPECT_EQ(rig.dev.length(), fits ? length + 16 : length);
        if (!fits) {
            EXPECT_EQ(rig.dev.buf().back(), 0xEE);
        }
    }

    // A signed operation that cannot carry its signature sends nothing, not even the probe.
    rig.bus.requests.clear();
    EXPECT_EQ(rig.dev.SignedTransact(103, 0, [&] { rig.dev.length() = 237; }), meIllegalDataValue);
    EXPECT_TRUE(rig.bus.requests.empty());
    EXPECT_EQ(rig.asked, 0);
}

// Behind an ID offset the slave sees, and signs its check with, the address
// on the wire, not the one the device was created with.
TEST(DeviceAuth, SignatureCoversTheAddressOnTheWire) {
    ScriptedProtocol bus;
    bus.SetIdOffset(5);
    sim::SimDevice slave(6);
    slave.serialNumber = kSerial;
    slave.auth.users = {{2, "secret"}};
    bus.bus = [&](const Frame& rq) {
        if (rq[0] != slave.id()) return Frame{};
        sim::Pdu answer = slave.handle(sim::Pdu(rq.begin() + 1, rq.end()), false);
        Frame reply{rq[0]};
        reply.insert(reply.end(), answer.begin(), answer.end());
        return answer.empty() ? Frame{} : reply;
    };
    AuthDevice dev(&bus, 1, "dev");
    dev.SetPresetPasswordUidStr("0002secret");
    uint32_t sn = 0;
    EXPECT_EQ(dev.GetSerialNumberHMAC(sn, true), meOk);
    EXPECT_EQ(sn, kSerial);
    EXPECT_EQ(bus.requests.back()[0], 6);
}

TEST(DeviceAuth, SignedRequestWithoutSessionStepIsRefusedQuietly) {
    // The restore of manufacturer settings goes out with whatever key is in place.
    Rig rig;
    EXPECT_EQ(rig.dev.SignedTransact(
                  101, 0,
                  [&] {
                      rig.dev.buf()[0] = 0x9A;
                      rig.dev.length() = 1;
                  },
                  nullptr, false),
              meIllegalFunction);
    ASSERT_EQ(rig.bus.requests.size(), 1u);
    EXPECT_EQ(signature(rig.bus.requests[0]), md5(md5({1, 101, 0x9A})));
    EXPECT_EQ(rig.asked, 0);
}

TEST(DeviceAuth, BroadcastDeviceHasNoSession) {
    // Nothing can come back from a broadcast: no probe, no prompt, no nonce.
    Rig rig;
    rig.dev.SetBroadcastDevice(true);
    TBytes nonce;
    EXPECT_EQ(rig.probe(), meIllegalFunction);
    EXPECT_EQ(rig.dev.GetHMacNonce(nonce, 2), meIllegalFunction);
    EXPECT_TRUE(rig.bus.requests.empty());
    EXPECT_EQ(rig.asked, 0);
}

TEST(DeviceAuth, RetriedRequestCarriesTheSameSignature) {
    Rig rig;
    ASSERT_EQ(rig.probe(), meOk);
    rig.bus.requests.clear();
    const size_t silent = 2;
    rig.tamper = [&](size_t index, Frame& reply) {
        if (index < silent) reply.clear();
    };
    uint32_t sn = 0;
    ASSERT_EQ(rig.dev.GetSerialNumberHMAC(sn, false, 3), meOk);
    ASSERT_EQ(rig.bus.requests.size(), 3u);
    EXPECT_EQ(rig.bus.requests[0], rig.bus.requests[1]);
    EXPECT_EQ(rig.bus.requests[1], rig.bus.requests[2]);
    EXPECT_EQ(sn, kSerial);
}

TEST(DeviceAuth, ReplyChecks) {
    struct Case {
        const char* what;
        bool nonce; // the nonce request, else the probe
        Frame reply;
        TModException result;
        TBytes nonceBytes;
    };
    const Case cases[] = {
        {"nonce", true, {1, 100, 0x00, 0x06, 0xAB, 0xCD}, meOk, {0xAB, 0xCD}},
        {"empty nonce", true, {1, 100, 0x00, 0x06}, meOk, {}},
        {"nonce reply of one byte", true, {1, 100, 0x00}, meBadReply, {}},
        {"two bytes, other sub-function", true, {1, 100, 0x00, 0x07}, meBadReply, {}},
        {"nonce, other sub-function", true, {1, 100, 0x00, 0x07, 0xAB, 0xCD}, meBadReply, {}},
        {"nonce refused", true, {1, 100 | 0x80, 2}, meIllegalDataAccess, {}},
        {"probe too short", false, {1, 103, 0x00, 0x91, 0x00, 0x12, 0xD6}, meBadReply, {}},
        {"probe, other sub-function",
         false,
         {1, 103, 0x00, 0x81, 0, 0x12, 0xD6, 0x87},
         meBadReply,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.tamper = [&](size_t, Frame& reply) { reply = c.reply; };
        TBytes nonce{0xFF};
        uint32_t sn = 0;
        const TModException r =
            c.nonce ? rig.dev.GetHMacNonce(nonce, 2) : rig.dev.GetSerialNumberHMAC(sn, false);
        EXPECT_EQ(r, c.result);
        if (c.nonce) {
            EXPECT_EQ(nonce, c.nonceBytes);
        }
        // A bad probe reply is not a refusal: the key is not touched.
        EXPECT_EQ(rig.asked, 0);
    }
}

TEST(SimAuth, SignedFormsAndSignatures) {
    struct Case {
        sim::Pdu request;
        bool isSigned;
    };
    const Case cases[] = {
        {{103, 0x00, 0x91}, true},  {{103, 0x00, 0x12}, true},  {{103, 0x00, 0x17}, true},
        {{103, 0x00, 0x81}, false}, {{103, 0x00, 0x87}, false}, {{109, 0x10}, true},
        {{109, 0x90}, true},        {{109, 0x80}, false},       {{101, 0x9A}, true},
        {{101, 0x00, 0x8A}, false}, {{100, 0x00, 0x06}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::SimAuth::isSigned(c.request), c.isSigned) << int(c.request[1]);

    // A signed configuration-word read: the signature checks out, one flipped bit does not.
    Rig rig;
    ASSERT_EQ(rig.probe(), meOk);
    TBytes message{1, 109, 0x90};
    sim::Pdu rq{109, 0x90};
    TBytes sig = referenceHmac(rig.slave.auth.sessionKey(), message);
    rq.insert(rq.end(), sig.begin(), sig.end());
    EXPECT_TRUE(rig.slave.auth.verify(1, rq));
    EXPECT_FALSE(rig.slave.auth.verify(2, rq)); // signed for another slave
    rq.back() ^= 1;
    EXPECT_FALSE(rig.slave.auth.verify(1, rq));
    // Missing signature: the probe sent plain, or one byte short of a signature.
    EXPECT_EQ(rig.slave.handle({103, 0x00, 0x91}, false), (sim::Pdu{103 | 0x80, 1}));
    sim::Pdu shortSigned{103, 0x00, 0x91};
    shortSigned.resize(shortSigned.size() + 15);
    EXPECT_EQ(rig.slave.handle(shortSigned, false), (sim::Pdu{103 | 0x80, 1}));
}

TEST(DeviceAuthOverTcp, SessionAgainstTheSimulator) {
    test::Process sim({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "3", "--user",
                       "0x00A5:pa:ss", "--user", "7:seven"});
    auto where = sim.waitFor("tcp: 127.0.0.1:");
    ASSERT_TRUE(where);
    tTcpIpModbusMasterProtocol p("t", true);
    p.SetAddress("127.0.0.1");
    p.SetPort(static_cast<uint16_t>(std::stoi(*where)));
    ASSERT_TRUE(p.Open());

    struct Case {
        const char* credentials;
        TModException result;
    };
    const Case cases[] = {
        {"00A5pa:ss", meOk}, // hex user id, password with a colon
        {"0007seven", meOk}, // decimal on the command line
        {"0007eight", meIllegalFunction},
        {"0002secret", meIllegalDataAccess}, // no such user
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        TAuthModbusMasterDevice dev(&p, 3);
        dev.SetTurnaroundDelay(1000);
        int asked = 0;
        dev.SetOnNeedPasswordUidStr([&](TAuthModbusMasterDevice*, std::string& text) {
            ++asked;
            text = c.credentials;
            return true;
        });
        uint32_t sn = 0;
        EXPECT_EQ(dev.GetSerialNumberHMAC(sn, true), c.result);
        EXPECT_EQ(asked, 1);
        if (c.result == meOk) {
            EXPECT_EQ(sn, 1234567u);
        }
    }
}

} // namespace
} // namespace kalvo
