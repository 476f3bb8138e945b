// Feeds arbitrary replies to the frame decoders and to the master device's
// reply checks. Nothing may crash, read out of bounds or hang.
#include "engine/ModbusMasterDevice.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/SerialModbusMasterProtocol.h"
#include "engine/AdvModbusMasterDevice.h"

#include <cstring>

using namespace kalvo;

namespace {

// Replies are taken from the input in turn: a length byte, then that many bytes.
struct Replies {
    const uint8_t* data;
    size_t size;
    int next(TModBuffer& buf) {
        // Once the input is used up, every further reply is empty, so the device sees no answer at
        // all.
        if (size == 0) return 0;
        // The length byte is clipped to the bytes left after it and to the buffer. With data {5,
        // 'a', 'b'} and size 3, n = min(5, 2) = 2, both bytes are copied, and size drops to 0.
        size_t n = std::min<size_t>(data[0], size - 1);
        n = std::min(n, buf.size());
        if (n) std::memcpy(buf.data(), data + 1, n);
        data += 1 + n;
        size -= 1 + n;
        return static_cast<int>(n);
    }
};

// Every exchange is answered with the next reply from the input, copied into the protocol's own
// FBuf.
class ReplayProtocol : public tModbusMasterProtocol {
public:
    explicit ReplayProtocol(Replies& r) : tModbusMasterProtocol("fuzz"), replies(r) {}
    bool Open() override { return true; }
    void Close() override {}
    Replies& replies;

protected:
    bool GetConnected() override { return true; }
    int SendReceive(int, bool ExpectReply) override {
        int n = replies.next(FBuf);
        // A request that expects no reply still uses up one reply, so the replies stay tied to the
        // order of calls.
        return ExpectReply ? n : 0;
    }
};

class ReplayIp : public tTcpIpModbusMasterProtocol {
public:
    // FConnected is set directly, so no Open is needed on this protocol.
    explicit ReplayIp(Replies& r) : replies(r) { FConnected = true; }
    Replies& replies;

protected:
    int SendReceive(int, bool ExpectReply) override {
        int n = replies.next(FBuf);
        return ExpectReply ? n : 0;
    }
};

void deviceOps(tModbusMasterProtocol& p) {
    TModbusMasterDevice dev(&p, 1);
    dev.SetTries(2);
    // The addresses include gaps and far values, so each table holds addresses that are not
    // contiguous.
    for (uint16_t a : {0, 1, 2, 3, 7, 8, 9, 200, 300}) {
        dev.HoldingRegisters()->Add(a);
        dev.InputRegisters()->Add(a);
        dev.Coils().Add(a);
        dev.InputDiscretes().Add(a);
    }
    dev.ReadHoldingRegisters();
    dev.ReadInputRegisters();
    dev.ReadCoils();
    dev.ReadInputDiscretes();
    dev.WriteMultipleRegisters();
    dev.WriteMultipleCoils();
    // Single writes use the first item of each table, which exists because every table was given
    // nine addresses.
    dev.WriteSingleCoil(dev.Coils().Items(0));
    dev.WriteSingleRegister(dev.HoldingRegisters()->Items(0));
    dev.GetIdentificationBasic();
    dev.GetIdentificationRegular();
    AIdObject objects;
    dev.ReadIdentification(3, 0x80, objects);
    dev.ReturnQueryData(40);
}

// The definition-driven device's own reads, whose replies carry lengths and lists.
void advancedOps(tModbusMasterProtocol& p) {
    TAdvModbusMasterDevice dev(&p, 1);
    dev.SetTries(2);
    std::vector<uint16_t> addresses;
    dev.GetSupportedRegisters(3, addresses);
    std::string text;
    dev.GetRegisterFormatter(3, 0, text);
    TLoggedMessages messages;
    uint32_t uptime = 0;
    dev.GetLoggedMessages(messages, uptime);
    TDateTime when = 0;
    dev.GetDateTime(when);
    dev.HoldingStringRegisters().Add(5);
    dev.ReadHoldingStringRegisters();
    for (uint16_t a : {0, 1, 9, 200}) {
        dev.MfgCoils().Add(a);
        dev.MfgHoldingRegisters()->Add(a);
    }
    dev.ReadMfgCoils();
    dev.ReadMfgHoldingRegisters();
    dev.GetIdentificationExtended();
    TBytes nonce;
    dev.GetHMacNonce(nonce, 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The low two bits of the first byte choose the mode. The rest of the input is the replies or,
    // for mode 0, one raw text.
    const uint8_t mode = data[0] % 4;
    Replies replies{data + 1, size - 1};
    switch (mode) {
    case 0: {
        uint8_t out[kModBufferSize];
        // The whole rest of the input is decoded as one ASCII reply ended by '\n', into a buffer
        // of kModBufferSize bytes.
        AsciiDecodeReply(reinterpret_cast<const char*>(data + 1), size - 1, '\n', out, sizeof out);
        break;
    }
    case 1: {
        // Each mode builds its own protocol, so its replies are drawn from the start of the rest
        // of the input.
        ReplayProtocol p(replies);
        deviceOps(p);
        break;
    }
    case 2: {
        ReplayIp p(replies);
        deviceOps(p);
        break;
    }
    case 3: {
        ReplayProtocol p(replies);
        advancedOps(p);
        break;
    }
    }
    return 0;
}
