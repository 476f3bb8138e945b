#pragma once
// One slave as the master sees it: its address, the shared protocol object,
// its register tables and the standard function codes on top of TxRx, with
// the retry rule every transaction of the program follows.
#include "link/ModbusMasterProtocol.h"
#include "model/Identification.h"
#include "model/ModbusRegisterCollections.h"
#include "model/RegisterDevice.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalvo {

// Results that another attempt cannot change: the slave refused the request
// (1 to 4), the gateway has no path (10), or the connection is closed (254).
bool IsRetryable(TModException result);
// True on a polling or scanning thread that was asked to stop: it sends no
// further attempts of a request, so a stop waits for one time-out at most.
bool ThisThreadStopping();
// Asks every request in progress, on any thread, to send no further attempts:
// a command-line tool that does its requests on its own thread calls it on
// Ctrl+C, so the attempt in flight is the last. Safe in a signal handler;
// false lets requests retry again.
void SetStopAllAttempts(bool stop);

struct TIdObject {
    uint8_t ObjectId = 0;
    uint8_t ObjectLength = 0;
    std::string ObjectValue;
};
using AIdObject = std::vector<TIdObject>;
// What is kept of one identification object's value.
constexpr size_t kMaxIdObjectKept = 128;
struct TReadDeviceIdHeader {
    uint8_t ConformityLevel = 0;
    bool MoreFollows = false;
    uint8_t NextObjectId = 0;
    // The slave did not have the object asked for and started its stream
    // again at object 0, as the identification rules allow: the reply holds
    // what it could give, and walking on would only go round again.
    bool Restarted = false;
};

class TModbusMasterDevice;
using TProtocolExceptionEvent =
    std::function<void(TModbusMasterDevice* sender, TModException result)>;

class TModbusDevice : public IRegisterDevice {
public:
    TModbusDevice();
    ~TModbusDevice() override;

    TModbusMasterCoils& Coils() { return *FCoils; }
    TModbusMasterInputDiscretes& InputDiscretes() { return *FInputDiscretes; }
    TModbusMasterHoldingRegisters* HoldingRegisters() override { return FHoldingRegisters.get(); }
    TModbusMasterInputRegisters* InputRegisters() override { return FInputRegisters.get(); }
    TModbusMasterMfgHoldingRegisters* MfgHoldingRegisters() override {
        return FMfgHoldingRegisters.get();
    }
    TModbusMasterRegisters& DisabledRegisters() { return *FDisabledRegisters; }

protected:
    // Frees every register while the device is still whole: registers may run
    // threads that call back into it.
    void ClearRegisters();

    std::unique_ptr<TModbusMasterCoils> FCoils;
    std::unique_ptr<TModbusMasterHoldingRegisters> FHoldingRegisters;
    std::unique_ptr<TModbusMasterInputDiscretes> FInputDiscretes;
    std::unique_ptr<TModbusMasterInputRegisters> FInputRegisters;
    std::unique_ptr<TModbusMasterRegisters> FDisabledRegisters;
    std::unique_ptr<TModbusMasterMfgHoldingRegisters> FMfgHoldingRegisters;
};

class TModbusMasterDevice : public TModbusDevice {
public:
    TModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress, std::string AName = "");
    ~TModbusMasterDevice() override;

    // Whole tables: in blocks of used registers (or all of First..Last for rmAll reads).
    virtual TModException ReadCoils(int ATries = 0);
    virtual TModException ReadInputDiscretes(int ATries = 0);
    virtual TModException ReadHoldingRegisters(int ATries = 0);
    virtual TModException ReadInputRegisters(int ATries = 0);
    virtual TModException WriteMultipleCoils(int ATries = 0);
    virtual TModException WriteMultipleRegisters(int ATries = 0);
    // Ranges: every address from AFirst's to ALast's.
    virtual TModException ReadCoils(TModbusRegister* AFirst, TModbusRegister* ALast,
                                    int ATries = 0);
    virtual TModException ReadInputDiscretes(TModbusRegister* AFirst, TModbusRegister* ALast,
                                             int ATries = 0);
    virtual TModException ReadHoldingRegisters(TModbusRegister* AFirst, TModbusRegister* ALast,
                                               int ATries = 0);
    virtual TModException ReadInputRegisters(TModbusRegister* AFirst, TModbusRegister* ALast,
                                             int ATries = 0);
    virtual TModException WriteMultipleCoils(TModbusRegister* AFirst, TModbusRegister* ALast,
                                             int ATries = 0);
    TModException WriteMultipleRegisters(TModbusMasterHoldingRegister* first,
                                         TModbusMasterHoldingRegister* last,
                                         int tries = 0) override;

    TModException WriteSingleCoil(TModbusMasterCoil* coil, int tries = 0) override;
    TModException WriteSingleRegister(TModbusMasterHoldingRegister* reg, int tries = 0) override;
    // The maker's writes come with the definition-driven device; a plain
    // slave does not have them.
    TModException WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister*,
                                                   int = 0) override {
        return meIllegalFunction;
    }
    TModException WriteSingleMfgCoil(TModbusMasterMfgCoil*, int = 0) override {
        return meIllegalFunction;
    }
    TModException WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister*, int = 0) override {
        return meIllegalFunction;
    }
    TModException WriteMultipleMfgRegisters(TModbusMasterMfgHoldingRegister*,
                                            TModbusMasterMfgHoldingRegister*, int = 0) override {
        return meIllegalFunction;
    }

    virtual TModException ReadDeviceIdentification(uint8_t ReadCode, uint8_t ObjectId,
                                                   TReadDeviceIdHeader& Header, AIdObject& Objects,
                                                   int ATries = 0);
    virtual TModException GetIdentificationBasic(int ATries = 0);
    virtual TModException GetIdentificationRegular(int ATries = 0);
    // Every object of one access category (read code 1 basic, 2 regular, 3
    // extended), following "more follows"; Objects gathers those of every
    // reply. Each request has its own budget of ATries attempts.
    TModException ReadIdentification(uint8_t ReadCode, uint8_t FirstObject, AIdObject& Objects,
                                     int ATries = 0);
    // Function 8 sub-function 0 with n bytes (2..251): tells whether the device echoes.
    virtual TModException ReturnQueryData(int DataLength, int ATries = 0);
    // Report Slave ID (function 17): what the device says of itself, the
    // bytes after the byte count (its ID, the run indicator 0x00 off or
    // 0xFF on, and whatever it adds); Data is left empty on a failure.
    TModException ReportSlaveId(std::vector<uint8_t>& Data, int ATries = 0);

    // A TRegisterTable; this device has the four standard ones.
    virtual TModbusMasterRegisters* GetRegistersByType(int kind);

    const TIdentificationBasic& IdentificationBasic() const { return FIdentificationBasic; }
    const TIdentificationRegular& IdentificationRegular() const { return FIdentificationRegular; }
    uint8_t Id() const { return FAddress; }
    int tries() const { return FTries; }
    void SetTries(int tries) { FTries = tries; }
    bool BroadcastDevice() const { return FBroadcastDevice; }
    // No reply can come back: the broadcast device, or address 0, which no
    // slave answers.
    bool NoReply() const { return FBroadcastDevice || FAddress == 0; }
    void SetBroadcastDevice(bool v) { FBroadcastDevice = v; }
    int TurnaroundDelay() const { return FTurnaroundDelay; }
    void SetTurnaroundDelay(int ms) { FTurnaroundDelay = ms; }
    bool SkipUnusedRegisters() const { return FSkipUnusedRegisters; }
    void SetSkipUnusedRegisters(bool v) { FSkipUnusedRegisters = v; }
    const std::string& Name() const { return FName; }
    void SetName(std::string n) { FName = std::move(n); }
    tModbusMasterProtocol* Protocol() const { return FModProtocol; }
    void SetOnProtocolException(TProtocolExceptionEvent e) {
        FProtocolExceptionEvent = std::move(e);
    }
    bool ProtocolExceptionAlways() const { return FProtocolExceptionAlways; }
    void SetProtocolExceptionAlways(bool v) { FProtocolExceptionAlways = v; }
    // Which check refused the reply of this device's last attempt ("" unless
    // that attempt gave 253): the link's (check sum, address, ...) or the
    // request's own (byte count, echo, ...).
    const char* LastRejectReason() const { return FLastRejectReason.load(); }
    // The frames of this device's last transaction, copied while it held the
    // bus, so another device's traffic is never mixed in. Read them on the
    // thread that ran it (in OnProtocolException, for a trace).
    const TModRxTxLog& LastBlockSent() const { return FBlockSent; }
    const TModRxTxLog& LastBlockReceived() const { return FBlockReceived; }

    // The device lock, held by every operation for all its requests and
    // attempts. (Lock and Unlock of the definition-driven device are the
    // service commands that lock the device's settings.)
    std::recursive_mutex& DeviceLock() { return FLock; }

protected:
    // Runs attempt() until it succeeds, fails for good or the budget (ATries,
    // or the device's tries when 0) is spent.
    template <class F> TModException Retry(int ATries, F&& attempt) {
        int budget = ATries ? ATries : FTries;
        TModException r;
        do {
            r = attempt();
            --budget;
        } while (IsRetryable(r) && budget > 0 && !ThisThreadStopping());
        return r;
    }

    // One request under the retry rule, the way every request of the device
    // goes out: each attempt runs send (which builds the request into FBuf
    // and transacts) and, when that gave 0, check on the reply. A reply check
    // refuses with Refuse (or plain 253, "reply content"); the refusal is
    // that attempt's result and is retried like a time-out, so what comes
    // back is the last attempt's result. A broadcast has no reply to check.
    template <class Send, class Check>
    TModException RetryChecked(int ATries, Send&& send, Check&& check) {
        return Retry(ATries, [&]() -> TModException {
            const TModException r = send();
            if (r != meOk || NoReply()) return r;
            const uint64_t refusals = FRefusals;
            const TModException c = check();
            if (c == meBadReply && FRefusals == refusals) return Refuse("reply content");
            return c;
        });
    }
    // Refuses the reply in FBuf: keeps why, tells OnProtocolException (which
    // saw the transaction itself succeed) and gives 253.
    TModException Refuse(const char* why);

    virtual TModException Transact(uint8_t FunctionCode, bool ExpectReply);
    virtual TModException EchoTransact(uint8_t FunctionCode, const uint8_t* Data, int HighestIndex);
    virtual TModException EchoTransactBuffer(uint8_t FunctionCode);
    virtual TModException TransactMEI(uint8_t MeiType);
    virtual TModException ReadBits(TModbusRegister* AFirst, TModbusRegister* ALast,
                                   uint8_t FunctionCode, TModbusMasterRegisters& Collection,
                                   int ATries);
    virtual TModException ReadWords(TModbusRegister* AFirst, TModbusRegister* ALast,
                                    uint8_t FunctionCode, TModbusMasterRegisters& Collection,
                                    int ATries);
    TModException ReadRange(TModbusRegister* AFirst, TModbusRegister* ALast, uint8_t FunctionCode,
                            TModbusMasterRegisters& Collection, int ATries, bool Bits);
    TModException ReadCollection(TModbusMasterRegisters& Collection, bool Bits,
                                 uint8_t FunctionCode, int ATries);
    TModException WriteRange(TModbusRegister* AFirst, TModbusRegister* ALast, bool Bits,
                             int ATries);
    TModException WriteCollection(TModbusMasterRegisters& Collection, bool Bits, int ATries);

    void DoProtocolException(TModException result);

    // Big-endian words and double words at byte offset + size * index.
    void PutWord(int Index, uint16_t Value, int Offset = 0);
    void PutDWord(int Index, uint32_t Value, int Offset = 0);
    uint16_t GetWord(int Index, int Offset = 0) const;
    uint32_t GetDWord(int Index, int Offset = 0) const;

    TIdentificationBasic FIdentificationBasic;
    TIdentificationRegular FIdentificationRegular;
    bool FBroadcastDevice = false;
    bool FSkipUnusedRegisters = false;
    std::string FName;
    tModbusMasterProtocol* FModProtocol;
    int FTries = 1;
    TModBuffer FBuf{};
    uint16_t FLength = 0;
    uint8_t FAddress;
    TProtocolExceptionEvent FProtocolExceptionEvent;
    bool FProtocolExceptionAlways = false;
    std::recursive_mutex FLock;
    int FTurnaroundDelay = 50;
    std::atomic<const char*> FLastRejectReason{""};
    TModRxTxLog FBlockSent, FBlockReceived;
    uint64_t FRefusals = 0; // under FLock
};

} // namespace kalvo
