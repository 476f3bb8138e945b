#include "engine/DeviceAuth.h"

#include "model/ServiceConstants.h"

#include <algorithm>

namespace kalvo {

TAuthModbusMasterDevice::TAuthModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                                 std::string AName)
    : TModbusMasterDevice(AProtocol, AAddress, std::move(AName)),
      FHmacHash(CryptHashClass<TCryptHashMd5>) {}

void TAuthModbusMasterDevice::SetPresetPasswordUidStr(std::string Text) {
    std::lock_guard g(FLock);
    FPresetPasswordUidStr = std::move(Text);
}

void TAuthModbusMasterDevice::ResetHmacSession() {
    std::lock_guard g(FLock);
    FHmacHash.reset();
}

bool TAuthModbusMasterDevice::HmacSessionSet() {
    std::lock_guard g(FLock);
    return FHmacHash.PasswordSet();
}

bool TAuthModbusMasterDevice::SignatureFits() const {
    // The function code travels in front of the data.
    return 1u + FLength + kSignatureSize <= kModbusMaxPdu;
}

TModException TAuthModbusMasterDevice::SignRequest(uint8_t FunctionCode) {
    if (!SignatureFits()) return meIllegalDataValue;
    // The address the slave sees, which it signs its check with.
    const uint8_t address =
        static_cast<uint8_t>(FAddress + (FModProtocol ? FModProtocol->IdOffset() : 0));
    FHmacHash.hash(&address, 1, &FunctionCode, 1, FBuf.data(), FLength, FBuf.data() + FLength);
    FLength = static_cast<uint16_t>(FLength + kSignatureSize);
    return meOk;
}

TModException TAuthModbusMasterDevice::SignedTransact(uint8_t FunctionCode, int ATries,
                                                      const TBuildRequest& Build,
                                                      const TCheckReply& Check,
                                                      bool EnsureSession) {
    {
        // Refused before the session probe, so an unsendable request causes no traffic at all.
        std::lock_guard g(FLock);
        Build();
        if (!SignatureFits()) return meIllegalDataValue;
    }
    if (EnsureSession) {
        TModException r = EnsureHmacSession();
        if (r != meOk) return r;
    }
    std::lock_guard g(FLock);
    auto send = [&] {
        Build();
        const TModException a = SignRequest(FunctionCode);
        return a != meOk ? a : Transact(FunctionCode, true);
    };
    const TModException r =
        RetryChecked(ATries, send, [&] { return Check ? Check() : TModException{meOk}; });
    if (r == meIllegalFunction) ResetHmacSession();
    return r;
}

TModException TAuthModbusMasterDevice::GetSerialNumberHMAC(uint32_t& SerialNumber,
                                                           bool EnsureSession, int ATries) {
    if (NoReply()) return meIllegalFunction;
    // The session first, outside the lock; the reply is then read under it.
    if (EnsureSession) {
        TModException r = EnsureHmacSession();
        if (r != meOk) return r;
    }
    std::lock_guard g(FLock);
    return SignedTransact(
        kFuncManufacturer, ATries,
        [this] {
            PutWord(0, kSubSerialNumberHMAC);
            FLength = 2;
        },
        [&] {
            if (FLength != 6 || GetWord(0) != kSubSerialNumberHMAC) return Refuse("sub-function");
            SerialNumber = GetDWord(0, 2);
            return TModException{meOk};
        },
        false);
}

TModException TAuthModbusMasterDevice::GetHMacNonce(TBytes& Nonce, uint16_t Uid, int ATries) {
    Nonce.clear();
    if (NoReply()) return meIllegalFunction;
    std::lock_guard g(FLock);
    auto send = [&] {
        PutWord(0, kSubHMacNonce);
        PutWord(1, Uid);
        FLength = 4;
        return Transact(kFuncAccess, true);
    };
    return RetryChecked(ATries, send, [&] {
        // Like every other reply of function 100, it must echo its sub-function.
        if (FLength < 2 || GetWord(0) != kSubHMacNonce) return Refuse("sub-function");
        Nonce.assign(FBuf.begin() + 2, FBuf.begin() + FLength);
        return TModException{meOk};
    });
}

bool TAuthModbusMasterDevice::NeedCredentials(uint16_t& Uid, std::string& Password) {
    Uid = kDefaultUid;
    Password.clear();
    std::string preset;
    {
        std::lock_guard g(FLock);
        preset = FPresetPasswordUidStr;
    }
    if (!preset.empty()) return ParsePasswordUidStr(preset, Uid, Password);
    if (FOnNeedPasswordUid) return FOnNeedPasswordUid(this, Password, Uid);
    if (FOnNeedPasswordUidStr) {
        std::string text;
        return FOnNeedPasswordUidStr(this, text) && ParsePasswordUidStr(text, Uid, Password);
    }
    return false;
}

TModException TAuthModbusMasterDevice::EnsureHmacSession() {
    // No reply can ever come back: nothing to probe and nobody to ask.
    if (NoReply()) return meIllegalFunction;
    uint32_t serial = 0;
    const TModException probe = GetSerialNumberHMAC(serial, false, 0);
    if (probe == meOk && HmacSessionSet()) return meOk;

    // Asked without the device lock: a handler may wait for the user.
    uint16_t uid = kDefaultUid;
    std::string password;
    if (!NeedCredentials(uid, password)) return probe;

    std::lock_guard g(FLock);
    TBytes nonce;
    TModException r = GetHMacNonce(nonce, uid, 0);
    if (r != meOk) return r;
    TBytes key(nonce);
    key.insert(key.end(), password.begin(), password.end());
    FHmacHash.setPassWord(key.data(), key.size());
    // The key is in memory only as long as it has to be.
    std::fill(key.begin(), key.end(), 0);
    std::fill(password.begin(), password.end(), '\0');
    return meOk;
}

} // namespace kalvo
