#pragma once
// The one gate through which every request reaches a bus. A protocol object
// frames a request PDU for its transport, sends it, waits for the reply,
// checks slave address and function code, and returns the reply PDU with a
// result code. Transactions from several threads are serialised here.
#include "link/ModbusTypes.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class TModbusDevice;
class tModbusMasterProtocol;

// Encapsulated Interface Transport, the function TxRxMEI sends.
constexpr uint8_t kFunctionMei = 43;
// The highest exception code a slave may answer; above it lie our own results.
constexpr TModException kMaxSlaveException = 251;

using TProtocolNotifyEvent = std::function<void(tModbusMasterProtocol* sender)>;

// One entry of the frame trace: a request as it went out (check sum
// included), the reply as it came in (none on a time-out), or a reply that
// the device refused after the link had taken it.
struct TTraceFrame {
    enum class Kind { Request, Reply, Refused };
    Kind kind = Kind::Request;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    bool expectReply = true;     // Request: false for a broadcast
    TModException result = meOk; // Reply: the link's result
    const char* reason = "";     // Reply, Refused: the check that refused it, or ""
};
using TTraceEvent = std::function<void(const TTraceFrame&)>;

class tModbusMasterProtocol {
public:
    explicit tModbusMasterProtocol(std::string AName);
    virtual ~tModbusMasterProtocol();
    tModbusMasterProtocol(const tModbusMasterProtocol&) = delete;
    tModbusMasterProtocol& operator=(const tModbusMasterProtocol&) = delete;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    bool Connected() { return GetConnected(); }
    // Copies the callbacks; serial transports also copy their port settings.
    virtual void Assign(tModbusMasterProtocol& src);

    // One transaction. Data holds the bytes after the function code both
    // ways; Length is the request length on entry and the reply length on
    // return. ExtraTurnaround (ms) lengthens this one reply wait when positive.
    virtual TModException TxRx(uint8_t SlaveId, uint8_t FunctionCode, TModBuffer& Data,
                               uint16_t& Length, bool ExpectReply, int ExtraTurnaround);
    // Function 43 with an MEI type; Data holds the bytes after the MEI type.
    virtual TModException TxRxMEI(uint8_t SlaveId, uint8_t MeiType, TModBuffer& Data,
                                  uint16_t& Length, int ExtraTurnaround);

    uint32_t TurnAroundDelay() const { return FTurnAround; }
    virtual void SetTurnAroundDelay(uint32_t ms) { FTurnAround = ms; }
    TModProtocolExtensions Extensions() const { return FExtensions; }
    virtual void SetExtensions(TModProtocolExtensions value) { FExtensions = value; }
    uint8_t IdOffset() const { return FIdOffset; }
    void SetIdOffset(uint8_t offset) { FIdOffset = offset; }
    const std::string& Name() const { return FName; }

    // Trace copies; read without a lock by the communication trace.
    const TModRxTxLog& LastSent() const { return FLastSent; }
    const TModRxTxLog& LastReceived() const { return FLastReceived; }
    // Which check refused the last reply ("" when it was taken or none came),
    // kept next to LastReceived for the trace and, like it, read without a lock.
    const char* LastRejectReason() const { return FLastRejectReason.load(); }
    // Held for a whole transaction. A caller that wants the reject reason of its
    // own transaction, not a later one of another thread, holds it around TxRx
    // and the reading; it comes after any device lock.
    std::recursive_mutex& TransactionLock() { return FProtocolLock; }

    // Every frame of every transaction, called inside the transaction lock
    // (so in bus order). Set it before traffic starts; without one the
    // transactions pay nothing for it.
    void SetTrace(TTraceEvent e) { FTrace = std::move(e); }
    // A reply the link took but its requester refused (byte count, echo ...).
    void TraceRefusal(const char* why);

    void SetOnBeforeOpen(TProtocolNotifyEvent e) { FOnBeforeOpen = std::move(e); }
    void SetOnAfterOpen(TProtocolNotifyEvent e) { FOnAfterOpen = std::move(e); }
    void SetOnBeforeClose(TProtocolNotifyEvent e) { FOnBeforeClose = std::move(e); }
    void SetOnAfterClose(TProtocolNotifyEvent e) { FOnAfterClose = std::move(e); }

    // Device list: devices register for their lifetime; the list does not own them.
    int Add(TModbusDevice* Device);
    int Remove(TModbusDevice* Device);
    int Count();
    TModbusDevice* Device(int index);
    void DeviceListLock() { FDevicesLock.lock(); }
    void DeviceListUnlock() { FDevicesLock.unlock(); }
    // Every device that is a T (or derives from it), in list order. Callers
    // needing a stable list bracket this with DeviceListLock/Unlock.
    template <class T> void ListByClass(std::vector<T*>& list) {
        list.clear();
        for (auto* d : FDevices)
            if (auto* t = dynamic_cast<T*>(d)) list.push_back(t);
    }

protected:
    virtual bool GetConnected() = 0;
    virtual void DoAfterClose();
    virtual void DoAfterOpen();
    virtual void DoBeforeClose();
    virtual void DoBeforeOpen();
    // Bytes of the frame buffer in front of the slave address.
    virtual int FrameHeaderSize() const { return 0; }
    // Puts FrameLength bytes of FBuf on the wire and, when ExpectReply,
    // collects the reply into FBuf; returns its length without check sum.
    virtual int SendReceive(int FrameLength, bool ExpectReply) = 0;

    // Written into FBuf in front of the slave address before the frame goes
    // out (the IP transports' MBAP header); PduLength counts from the address.
    virtual void BeginFrame(int PduLength) { (void)PduLength; }
    // The frame's own integrity (check sum, MBAP header) over the n reply
    // bytes in FBuf, judged before anything else: nullptr, or why it is refused.
    virtual const char* FrameRejected(int n) const {
        (void)n;
        return nullptr;
    }
    // Pauses the framing needs before the transaction lock is released.
    virtual void AfterTransaction(bool ExpectReply) { (void)ExpectReply; }
    // For the trace only: the check sum the transport appends to the n
    // request bytes in FBuf, written to out; its length.
    virtual size_t TraceCheckSum(size_t n, uint8_t* out) const {
        (void)n;
        (void)out;
        return 0;
    }
    // For the trace only: how many reply bytes in FBuf came off the wire
    // when SendReceive returned n (the check sum that follows them).
    virtual size_t TraceReplyLength(size_t n) const { return n; }

    // The common part of TxRx and TxRxMEI (MeiType set for function 43), run
    // inside the transaction lock.
    TModException Transaction(uint8_t SlaveId, uint8_t FunctionCode, std::optional<uint8_t> MeiType,
                              TModBuffer& Data, uint16_t& Length, bool ExpectReply,
                              int ExtraTurnaround);
    void TraceRequest(size_t frameLength, bool ExpectReply);

    TProtocolNotifyEvent FOnAfterClose, FOnBeforeOpen, FOnBeforeClose, FOnAfterOpen;
    TTraceEvent FTrace;
    TModRxTxLog FLastSent, FLastReceived;
    std::atomic<const char*> FLastRejectReason{""};
    TModBuffer FBuf{};
    uint32_t FTurnAround = 0;
    std::string FName;
    uint8_t FIdOffset = 0;
    // Order: FProtocolLock before FBufferLock; FDevicesLock never during a transaction.
    std::recursive_mutex FProtocolLock, FDevicesLock, FBufferLock;
    std::vector<TModbusDevice*> FDevices;
    TModProtocolExtensions FExtensions = 0;
};

// Why a reply frame (n bytes from the slave address on) does not answer a
// request to this address and function (and MEI type for function 43):
// nullptr when it does. An exception reply answers it when it carries a
// code a slave may send (1..251).
const char* ReplyHeaderRejected(const uint8_t* frame, size_t n, uint8_t address, uint8_t function,
                                std::optional<uint8_t> meiType);

// Sleeps the given number of milliseconds (0 returns at once).
void SleepMs(uint32_t ms);
// Monotonic milliseconds.
uint64_t TickMs();
// Monotonic microseconds, on the clock SleepUntilUs sleeps on.
uint64_t TickUs();
// Sleeps until TickUs() reaches the given time (at once when it has).
void SleepUntilUs(uint64_t deadline);
// Wake-ups of the calling thread's timed waits come within a microsecond of
// their time, not the default 50 us later: a serial line's pauses are a few
// character times (95 us at 115200 baud). One system call per thread.
void TightTimerSlack();

} // namespace kalvo
