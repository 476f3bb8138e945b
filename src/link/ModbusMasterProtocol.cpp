#include "link/ModbusMasterProtocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kalvo {

void SleepMs(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t TickMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

tModbusMasterProtocol::tModbusMasterProtocol(std::string AName) : FName(std::move(AName)) {}

tModbusMasterProtocol::~tModbusMasterProtocol() = default;

void tModbusMasterProtocol::Assign(tModbusMasterProtocol& src) {
    FOnAfterClose = src.FOnAfterClose;
    FOnBeforeOpen = src.FOnBeforeOpen;
    FOnBeforeClose = src.FOnBeforeClose;
    FOnAfterOpen = src.FOnAfterOpen;
}

void tModbusMasterProtocol::DoAfterClose() {
    if (FOnAfterClose) FOnAfterClose(this);
}
void tModbusMasterProtocol::DoAfterOpen() {
    if (FOnAfterOpen) FOnAfterOpen(this);
}
void tModbusMasterProtocol::DoBeforeClose() {
    if (FOnBeforeClose) FOnBeforeClose(this);
}
void tModbusMasterProtocol::DoBeforeOpen() {
    if (FOnBeforeOpen) FOnBeforeOpen(this);
}

int tModbusMasterProtocol::Add(TModbusDevice* Device) {
    std::lock_guard g(FDevicesLock);
    FDevices.push_back(Device);
    return static_cast<int>(FDevices.size()) - 1;
}

int tModbusMasterProtocol::Remove(TModbusDevice* Device) {
    std::lock_guard g(FDevicesLock);
    auto it = std::find(FDevices.begin(), FDevices.end(), Device);
    if (it == FDevices.end()) return -1;
    int index = static_cast<int>(it - FDevices.begin());
    FDevices.erase(it);
    return index;
}

int tModbusMasterProtocol::Count() {
    std::lock_guard g(FDevicesLock);
    return static_cast<int>(FDevices.size());
}

TModbusDevice* tModbusMasterProtocol::Device(int index) {
    std::lock_guard g(FDevicesLock);
    if (index < 0 || index >= static_cast<int>(FDevices.size())) return nullptr;
    return FDevices[static_cast<size_t>(index)];
}

TModException tModbusMasterProtocol::TxRx(uint8_t SlaveId, uint8_t FunctionCode, TModBuffer& Data,
                                          uint16_t& Length, bool ExpectReply, int ExtraTurnaround) {
    std::lock_guard g(FProtocolLock);
    if (!GetConnected()) return mePortClosed;
    return BaseTxRx(SlaveId, FunctionCode, Data, Length, ExpectReply, ExtraTurnaround);
}

TModException tModbusMasterProtocol::TxRxMEI(uint8_t SlaveId, uint8_t MeiType, TModBuffer& Data,
                                             uint16_t& Length, int ExtraTurnaround) {
    std::lock_guard g(FProtocolLock);
    if (!GetConnected()) return mePortClosed;
    return BaseTxRxMEI(SlaveId, MeiType, Data, Length, ExtraTurnaround);
}

namespace {
// Restores the turnaround delay on every path out of a transaction.
class TurnaroundScope {
public:
    TurnaroundScope(tModbusMasterProtocol& p, int extra) : p_(p), saved_(p.TurnAroundDelay()) {
        if (extra > 0) p_.SetTurnAroundDelay(saved_ + static_cast<uint32_t>(extra));
    }
    ~TurnaroundScope() { p_.SetTurnAroundDelay(saved_); }

private:
    tModbusMasterProtocol& p_;
    uint32_t saved_;
};
} // namespace

TModException tModbusMasterProtocol::BaseTxRx(uint8_t SlaveId, uint8_t FunctionCode,
                                              TModBuffer& Data, uint16_t& Length, bool ExpectReply,
                                              int ExtraTurnaround) {
    std::lock_guard g(FBufferLock);
    const int h = FrameHeaderSize();
    // A request that does not fit the frame buffer is refused before any traffic.
    if (static_cast<size_t>(h) + Length + 2 > kModBufferSize) {
        Length = 0;
        return meIllegalDataValue;
    }
    TurnaroundScope turnaround(*this, ExtraTurnaround);
    const uint8_t address = static_cast<uint8_t>(SlaveId + FIdOffset);
    FBuf[static_cast<size_t>(h)] = address;
    FBuf[static_cast<size_t>(h) + 1] = FunctionCode;
    std::memcpy(FBuf.data() + h + 2, Data.data(), Length);
    const int frameLength = h + Length + 2;
    std::memcpy(FLastSent.buf.data(), FBuf.data(), static_cast<size_t>(frameLength));
    FLastSent.length = static_cast<uint8_t>(frameLength);

    int n = SendReceive(frameLength, ExpectReply);
    if (!ExpectReply) {
        Length = 0;
        return meOk;
    }
    n = std::clamp(n, 0, static_cast<int>(kModBufferSize));
    FLastReceived.length = static_cast<uint8_t>(n);
    if (n == 0) {
        Length = 0;
        return meTimeout;
    }
    std::memcpy(FLastReceived.buf.data(), FBuf.data(), static_cast<size_t>(n));
    if (n < h + 2) {
        Length = 0;
        return meBadReply;
    }
    Length = static_cast<uint16_t>(n - h - 2);
    if (FBuf[static_cast<size_t>(h)] != address ||
        (FBuf[static_cast<size_t>(h) + 1] & 0x7F) != FunctionCode)
        return meBadReply;
    TModException result = meOk;
    if (FBuf[static_cast<size_t>(h) + 1] & 0x80)
        result = Length ? FBuf[static_cast<size_t>(h) + 2] : meBadReply;
    std::memcpy(Data.data(), FBuf.data() + h + 2, Length);
    return result;
}

TModException tModbusMasterProtocol::BaseTxRxMEI(uint8_t SlaveId, uint8_t MeiType, TModBuffer& Data,
                                                 uint16_t& Length, int ExtraTurnaround) {
    std::lock_guard g(FBufferLock);
    const int h = FrameHeaderSize();
    if (static_cast<size_t>(h) + Length + 3 > kModBufferSize) {
        Length = 0;
        return meIllegalDataValue;
    }
    TurnaroundScope turnaround(*this, ExtraTurnaround);
    const uint8_t address = static_cast<uint8_t>(SlaveId + FIdOffset);
    const size_t hs = static_cast<size_t>(h);
    FBuf[hs] = address;
    FBuf[hs + 1] = 43;
    FBuf[hs + 2] = MeiType;
    std::memcpy(FBuf.data() + h + 3, Data.data(), Length);
    const int frameLength = h + Length + 3;
    std::memcpy(FLastSent.buf.data(), FBuf.data(), static_cast<size_t>(frameLength));
    FLastSent.length = static_cast<uint8_t>(frameLength);

    int n = std::clamp(SendReceive(frameLength, true), 0, static_cast<int>(kModBufferSize));
    FLastReceived.length = static_cast<uint8_t>(n);
    if (n == 0) {
        Length = 0;
        return meTimeout;
    }
    std::memcpy(FLastReceived.buf.data(), FBuf.data(), static_cast<size_t>(n));
    if (n < h + 3) {
        Length = 0;
        return meBadReply;
    }
    Length = static_cast<uint16_t>(n - h - 3);
    if (FBuf[hs] != address || (FBuf[hs + 1] & 0x7F) != 43) return meBadReply;
    TModException result;
    if (FBuf[hs + 1] & 0x80)
        result = FBuf[hs + 2];
    else
        result = FBuf[hs + 2] == MeiType ? meOk : meBadReply;
    std::memcpy(Data.data(), FBuf.data() + h + 3, Length);
    return result;
}

} // namespace kalvo
