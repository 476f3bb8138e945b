#pragma once
// The master's side of signed manufacturer requests: an HMAC-MD5 session key
// per device object (a nonce from the device followed by the user's
// password), the signing of requests, the session probe and the callbacks
// that ask the user for credentials.
#include "engine/ExtHash.h"
#include "engine/ModbusMasterDevice.h"

#include <functional>
#include <string>

namespace kalvo {

class TAuthModbusMasterDevice;

// Credentials as two values; both arrive with their defaults (user 2, empty
// password) and are changed in place. False: the user gave none.
using TDevOnNeedPasswordUid =
    std::function<bool(TAuthModbusMasterDevice* Sender, std::string& password, uint16_t& uid)>;
// Credentials as one text (four hex digits of user id, then the password).
using TDevOnNeedPasswordUidStr =
    std::function<bool(TAuthModbusMasterDevice* Sender, std::string& password_uid)>;

class TAuthModbusMasterDevice : public TModbusMasterDevice {
public:
    static constexpr size_t kSignatureSize = 16;
    static constexpr uint16_t kSubSerialNumberHMAC = 0x0091;
    static constexpr uint16_t kSubHMacNonce = 0x0006;
    static constexpr uint16_t kDefaultUid = 2;

    TAuthModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                            std::string AName = "");

    // The signed serial-number read (function 103, sub-function 0x0091) that
    // doubles as the session probe.
    virtual TModException GetSerialNumberHMAC(uint32_t& SerialNumber, bool EnsureSession,
                                              int ATries = 0);
    // Function 100, sub-function 0x0006: a fresh nonce for the user. Not signed.
    virtual TModException GetHMacNonce(TBytes& Nonce, uint16_t Uid, int ATries = 0);
    // Probes the session and, when it does not hold, asks for credentials and
    // sets a new key. Runs outside the device lock: the credential callbacks
    // may wait for the user.
    TModException EnsureHmacSession();
    void ResetHmacSession();
    bool HmacSessionSet();

    void SetOnNeedPasswordUid(TDevOnNeedPasswordUid e) { FOnNeedPasswordUid = std::move(e); }
    void SetOnNeedPasswordUidStr(TDevOnNeedPasswordUidStr e) {
        FOnNeedPasswordUidStr = std::move(e);
    }
    // Credentials given in advance; while set, nobody is asked.
    void SetPresetPasswordUidStr(std::string Text);

protected:
    // Appends the 16-byte HMAC over the slave address on the wire (the
    // protocol's ID offset included), function code and the FLength request
    // bytes. A request that would no longer fit one PDU is
    // refused with 3 (illegal data value) and FBuf is left alone.
    TModException SignRequest(uint8_t FunctionCode);
    // The FLength request bytes and a signature fit one Modbus PDU.
    bool SignatureFits() const;

    using TBuildRequest = std::function<void()>;
    // Checks the reply of one successful attempt; a non-zero result counts as
    // that attempt's result (so 253 is retried within the budget). A broadcast
    // has no reply to check.
    using TCheckReply = std::function<TModException()>;
    // One signed operation: the session made sure of (unless EnsureSession is
    // false), then under the device lock and the retry rule Build fills
    // FBuf/FLength, the request is signed and sent. Build must do nothing but
    // fill the buffer: it is also called once beforehand to refuse a request
    // that cannot carry its signature before any traffic. A final result of 1
    // drops the session.
    TModException SignedTransact(uint8_t FunctionCode, int ATries, const TBuildRequest& Build,
                                 const TCheckReply& Check = nullptr, bool EnsureSession = true);

    THMAC FHmacHash;

private:
    // Credentials from the first source that applies; false when none gives any.
    bool NeedCredentials(uint16_t& Uid, std::string& Password);

    TDevOnNeedPasswordUid FOnNeedPasswordUid;
    TDevOnNeedPasswordUidStr FOnNeedPasswordUidStr;
    std::string FPresetPasswordUidStr;
};

} // namespace kalvo
