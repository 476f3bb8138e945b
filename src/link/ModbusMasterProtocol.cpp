/*
 * Provides timing helpers and the transport-independent side of a Modbus master. A request is
 * built in FBuf after the transport's header, which is FrameHeaderSize bytes. BeginFrame fills
 * that header, and SendReceive sends the frame and leaves the reply in the same FBuf. The reply is
 * then checked twice: first by the transport's FrameRejected, then by the address, function and
 * MEI check. TxRx and TxRxMEI hold FProtocolLock across Transaction and AfterTransaction, and
 * Transaction holds FBufferLock while FBuf is in use. The before and after hooks for open and
 * close are invoked through the Do* methods.
 */
#include "link/ModbusMasterProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/prctl.h>

namespace kalvo {

void SleepMs(uint32_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t TickUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// An absolute deadline: a wake-up held up by a signal or a busy machine does
// not add the time already slept once more.
void SleepUntilUs(uint64_t deadline) {
    const timespec until{static_cast<time_t>(deadline / 1000000u),
                         static_cast<long>(deadline % 1000000u) * 1000};
    // The loop sleeps again only when a signal interrupted the sleep before the deadline; any
    // other return ends the wait.
    while (TickUs() < deadline &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void TightTimerSlack() {
    // Being thread_local, the prctl call runs once per thread. It sets that thread's timer slack
    // to 1000 ns, so its sleeps wake within about a microsecond.
    thread_local const bool set = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)set;
}

uint64_t TickMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

tModbusMasterProtocol::tModbusMasterProtocol(std::string AName) : FName(std::move(AName)) {}

tModbusMasterProtocol::~tModbusMasterProtocol() = default;

// Only the four hooks are copied; the name, devices, trace and connection state are not.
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
    // No duplicate check is made, so the same device can be added twice; Remove then takes out
    // only the first entry.
    FDevices.push_back(Device);
    return static_cast<int>(FDevices.size()) - 1;
}

int tModbusMasterProtocol::Remove(TModbusDevice* Device) {
    std::lock_guard g(FDevicesLock);
    auto it = std::find(FDevices.begin(), FDevices.end(), Device);
    if (it == FDevices.end()) return -1;
    int index = static_cast<int>(it - FDevices.begin());
    // Entries after the removed one shift down, so indices from earlier Add calls can change.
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
    // On a closed port, Data and Length are returned untouched.
    if (!GetConnected()) return mePortClosed;
    const TModException r = Transaction(SlaveId, FunctionCode, std::nullopt, Data, Length,
                                        ExpectReply, ExtraTurnaround);
    AfterTransaction(ExpectReply);
    return r;
}

TModException tModbusMasterProtocol::TxRxMEI(uint8_t SlaveId, uint8_t MeiType, TModBuffer& Data,
                                             uint16_t& Length, int ExtraTurnaround) {
    std::lock_guard g(FProtocolLock);
    if (!GetConnected()) return mePortClosed;
    const TModException r =
        Transaction(SlaveId, kFunctionMei, MeiType, Data, Length, true, ExtraTurnaround);
    AfterTransaction(true);
    return r;
}

const char* ReplyHeaderRejected(const uint8_t* frame, size_t n, uint8_t address, uint8_t function,
                                std::optional<uint8_t> meiType) {
    // n counts from the address byte: two bytes are needed, or three when an MEI type is expected.
    if (n < (meiType ? 3u : 2u)) return "cut short";
    if (frame[0] != address) return "slave address";
    if ((frame[1] & 0x7F) != function) return "function code";
    if (frame[1] & 0x80) {
        // 0 would pass for success, and 252..255 for our own results (254
        // "port closed" would even stop the retries).
        if (n < 3 || frame[2] == meOk || frame[2] > kMaxSlaveException) return "exception code";
        return nullptr;
    }
    if (meiType && frame[2] != *meiType) return "MEI type";
    return nullptr;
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

// The reply is judged in one order: the frame's integrity, then whether it
// answers this request; only a reply that passes both reaches Data, so a
// refused one leaves the caller's buffer as it was (and Length 0).
TModException tModbusMasterProtocol::Transaction(uint8_t SlaveId, uint8_t FunctionCode,
                                                 std::optional<uint8_t> MeiType, TModBuffer& Data,
                                                 uint16_t& Length, bool ExpectReply,
                                                 int ExtraTurnaround) {
    std::lock_guard g(FBufferLock);
    const size_t h = static_cast<size_t>(FrameHeaderSize());
    // The number of bytes before Data: the address and function code, plus the MEI type byte when
    // one is given.
    const size_t head = MeiType ? 3 : 2;
    // A request whose PDU outgrows what any Modbus slave takes is refused
    // before any traffic, on every transport alike.
    if (head - 1 + Length > kModbusMaxPdu || h + head + Length > kModBufferSize) {
        Length = 0;
        return meIllegalDataValue;
    }
    TurnaroundScope turnaround(*this, ExtraTurnaround);
    // The uint8_t cast wraps the sum, so an offset that takes the address past 255 starts again
    // from 0.
    const uint8_t address = static_cast<uint8_t>(SlaveId + FIdOffset);
    FBuf[h] = address;
    FBuf[h + 1] = FunctionCode;
    if (MeiType) FBuf[h + 2] = *MeiType;
    std::memcpy(FBuf.data() + h + head, Data.data(), Length);
    const size_t frameLength = h + head + Length;
    // The length passed to BeginFrame runs from the address on. For example, 4 data bytes without
    // an MEI type give 2 + 4 = 6.
    BeginFrame(static_cast<int>(frameLength - h));
    // The request is kept because FBuf is overwritten by the reply, and the IP reply check needs
    // the request's function to judge the reply length.
    std::memcpy(FLastSent.buf.data(), FBuf.data(), frameLength);
    FLastSent.length = static_cast<uint16_t>(frameLength);
    if (FTrace) TraceRequest(frameLength, ExpectReply);

    int received = SendReceive(static_cast<int>(frameLength), ExpectReply);
    if (!ExpectReply) {
        FLastReceived.length = 0;
        Length = 0;
        return meOk;
    }
    // A negative count becomes 0, which means a timeout, and the count is capped at the buffer
    // size.
    const size_t n = static_cast<size_t>(std::clamp(received, 0, static_cast<int>(kModBufferSize)));
    FLastReceived.length = static_cast<uint16_t>(n);
    std::memcpy(FLastReceived.buf.data(), FBuf.data(), n);
    FLastRejectReason = "";
    Length = 0;
    const char* why = nullptr;
    if (n > 0) {
        why = FrameRejected(static_cast<int>(n));
        if (!why)
            why = n <= h
                      ? "cut short"
                      : ReplyHeaderRejected(FBuf.data() + h, n - h, address, FunctionCode, MeiType);
    }
    // For an exception reply, the result is the slave's own exception code byte.
    // ReplyHeaderRejected has already refused 0 and any code above kMaxSlaveException.
    const TModException r = n == 0               ? meTimeout
                            : why                ? meBadReply
                            : FBuf[h + 1] & 0x80 ? FBuf[h + 2]
                                                 : meOk;
    if (FTrace) {
        TTraceFrame f;
        f.kind = TTraceFrame::Kind::Reply;
        f.bytes = FBuf.data();
        f.length = n ? std::min(TraceReplyLength(n), kModBufferSize) : 0;
        f.result = r;
        f.reason = why ? why : "";
        FTrace(f);
    }
    if (n == 0) return r;
    if (why) {
        FLastRejectReason = why;
        return r;
    }
    // For example, with h = 6, head = 2 and n = 13, Length is 5 and only those 5 bytes are copied
    // into Data.
    Length = static_cast<uint16_t>(n - h - head);
    std::memcpy(Data.data(), FBuf.data() + h + head, Length);
    return r;
}

void tModbusMasterProtocol::TraceRequest(size_t frameLength, bool ExpectReply) {
    // The two spare bytes take the check sum that TraceCheckSum writes after the frame. Working on
    // a copy leaves FBuf as sent, and TraceCheckSum's return value is added to the traced length.
    uint8_t frame[kModBufferSize + 2];
    std::memcpy(frame, FBuf.data(), frameLength);
    TTraceFrame f;
    f.bytes = frame;
    f.length = frameLength + TraceCheckSum(frameLength, frame + frameLength);
    f.expectReply = ExpectReply;
    FTrace(f);
}

void tModbusMasterProtocol::TraceRefusal(const char* why) {
    // Taking the protocol lock keeps a refusal trace from being emitted in the middle of a
    // transaction's request and reply traces.
    std::lock_guard g(FProtocolLock);
    if (!FTrace) return;
    TTraceFrame f;
    f.kind = TTraceFrame::Kind::Refused;
    f.reason = why;
    FTrace(f);
}

} // namespace kalvo
