#pragma once
// Modbus over a serial line: RTU (binary, CRC-16, silent-interval framing)
// and ASCII (':' hex text, LRC, CR LF), on a COM port.
#include "link/ModbusMasterProtocol.h"
#include "link/SerialPort.h"

#include <atomic>
#include <memory>
#include <thread>

namespace kalvo {

// Decodes the text of an ASCII reply (":" hex pairs CR delimiter, noise before
// the ':' ignored) into bytes, LRC included; 0 when it is not a frame.
int AsciiDecodeReply(const char* text, size_t length, char delimiter, uint8_t* out, size_t outSize);

// How long an RTU reply is, check sum included, judged from its first `got`
// bytes (slave address on) by what its function code and byte counts
// announce. `request` is the request frame without check sum (function 8
// echoes it; 43/14 is walked object by object). Returns the length when it
// is known; -k when at least k bytes are needed to say more; 0 when the
// reply does not announce its length (only silence can end it).
int RtuReplyLength(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t got);

class TSerialModbusBaseMasterProtocol : public tModbusMasterProtocol {
public:
    // APort: an existing port object, or nullptr to create (and own) one.
    TSerialModbusBaseMasterProtocol(std::string AName, std::unique_ptr<ISerialPort> APort);
    ~TSerialModbusBaseMasterProtocol() override;

    bool Open() override;
    // Waits for a transaction in progress: the port never closes under one.
    void Close() override;
    void Assign(tModbusMasterProtocol& src) override;
    void SetExtensions(TModProtocolExtensions value) override;

    std::string Port() const { return FPort->Port; }
    void SetPort(const std::string& name) { FPort->Port = name; }
    TBaud Baudrate() const { return FBaud; }
    void SetBaudrate(TBaud baud);
    TTransMode TransMode() const { return FTransMode; }
    void SetTransMode(TTransMode mode) { ApplyTransMode(mode); }
    TConnectionType ConnectionType() const { return FConnectionType; }
    void SetConnectionType(TConnectionType type);
    bool LocalConnect() const { return FLocalConnect; }
    void SetLocalConnect(bool value);
    ISerialPort& Comport() { return *FPort; }

    // Character time in seconds for the port's current line settings.
    double CharTime() const;
    uint32_t MS1() const { return FMS1; }
    uint32_t MS3_5() const { return FMS3_5; }
    // The silence between frames to the microsecond, as the wire needs it.
    uint32_t US3_5() const { return FUs3_5; }

protected:
    bool GetConnected() override { return FPort->Connected(); }
    void DoAfterOpen() override;
    void DoBeforeClose() override;
    virtual void WatchdogExecute();
    virtual void RecalcTiming() = 0;
    // Parity and stop bits of a frame format; the data bits come with the class.
    virtual void ApplyTransMode(TTransMode mode) { ApplyLineSettings(mode); }
    void ApplyLineSettings(TTransMode mode);
    void StartWatchdog();
    void StopWatchdog();
    // Waits for the first reply byte as both framings do: until input is
    // waiting or more than TurnAroundDelay has passed. False on time-out.
    bool WaitForInput();
    void SetPortTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant);
    // FFMS1, FMS1 and FMS3_5 from the baud rate and the line settings.
    void ComputeCharTimes();
    size_t TraceReplyLength(size_t n) const override {
        return FLastReplyLength > 0 ? static_cast<size_t>(FLastReplyLength) : n;
    }

    bool FFreePort = true;
    bool FLocalConnect = false;
    TConnectionType FConnectionType = ctRS485Auto;
    TBaud FBaud = b19200;
    TTransMode FTransMode = tm8E1;
    bool FRtsWatchdogToggle = false;
    std::unique_ptr<std::thread> FWatchdogThread;
    std::atomic<bool> FWatchdogStop{false};
    std::unique_ptr<ISerialPort> FPort;

    uint32_t FMS1 = 1, FMS3_5 = 3;
    uint32_t FUs3_5 = 2005;
    double FFMS1 = 0;
    int FLastReplyLength = 0;      // reply bytes received, check sum included
    bool FReplyTooLong = false;    // the line went on past the length the reply announced
    bool FQuietAfterReply = false; // the line has been seen silent 3.5 characters since
};

class TSerialModbusMasterProtocol : public TSerialModbusBaseMasterProtocol {
public:
    explicit TSerialModbusMasterProtocol(std::string AName = "",
                                         std::unique_ptr<ISerialPort> APort = nullptr);
    void SetTurnAroundDelay(uint32_t ms) override;

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override;
    void RecalcTiming() override;
    // The CRC over the FLastReplyLength bytes received.
    const char* FrameRejected(int n) const override;
    void AfterTransaction(bool ExpectReply) override;
    size_t TraceCheckSum(size_t n, uint8_t* out) const override;

private:
    // Reads on until the line is silent (a reply running past its length),
    // keeping what fits the frame buffer.
    size_t DrainToSilence(size_t got);
};

class tSerialModbusAsciiMasterProtocol : public TSerialModbusBaseMasterProtocol {
public:
    explicit tSerialModbusAsciiMasterProtocol(std::string AName = "",
                                              std::unique_ptr<ISerialPort> APort = nullptr);
    void SetExtensions(TModProtocolExtensions value) override;

    char Delimiter() const { return FDelimiter; }
    void SetDelimiter(char c);

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override;
    void RecalcTiming() override;
    // The LRC over the FLastReplyLength bytes decoded.
    const char* FrameRejected(int n) const override;
    size_t TraceCheckSum(size_t n, uint8_t* out) const override;

private:
    void WaitCharTime();
    char FDelimiter = 10;
    bool FdtrRxTxCtrl = false;
};

} // namespace kalvo
