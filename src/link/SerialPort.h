#pragma once
// The COM port as the serial transports see it: line settings, modem lines,
// the read time-out quintet and byte I/O. PosixSerialPort maps it onto termios.
#include "link/ModbusTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kalvo {

enum class TDtrControl { Disable, Enable };
enum class TRtsControl { Disable, Enable, Toggle };

// Read: returns when the requested bytes arrived, when the line stays silent
// for ReadInterval ms between two characters, or after
// ReadTotalMultiplier * count + ReadTotalConstant ms in all (0 = no limit of that kind).
struct TComTimeouts {
    uint32_t ReadInterval = 0;
    uint32_t ReadTotalMultiplier = 0;
    uint32_t ReadTotalConstant = 0;
    uint32_t WriteTotalMultiplier = 0;
    uint32_t WriteTotalConstant = 0;
};

class ISerialPort {
public:
    virtual ~ISerialPort() = default;

    std::string Port;
    int BaudRate = 19200;
    int DataBits = 8;
    TParity Parity = TParity::None;
    int StopBits = 1;
    TDtrControl Dtr = TDtrControl::Disable;
    TRtsControl Rts = TRtsControl::Disable;
    TComTimeouts Timeouts;
    int InBufferSize = 1000, OutBufferSize = 1000;
    char EventChar = 0;

    // Called around Open/Close, on the calling thread.
    std::function<void()> OnBeforeOpen, OnAfterOpen, OnBeforeClose, OnAfterClose;

    // Throws std::runtime_error when the port cannot be opened or configured.
    virtual void Open() = 0;
    // Why the last Open failed ("/dev/ttyUSB0: cannot open: Permission denied").
    std::string LastOpenError;
    virtual void Close() = 0;
    virtual bool Connected() = 0;
    // Applies the line settings above to an open port (baud, format, modem lines).
    virtual void ApplySettings() = 0;
    virtual size_t Read(uint8_t* buf, size_t count) = 0;
    virtual size_t Write(const uint8_t* buf, size_t count) = 0;
    virtual size_t InputCount() = 0;
    // Waits at most ms for input to be waiting; true when some is.
    virtual bool WaitInput(uint32_t ms) = 0;
    // The same to the microsecond, for the silence that ends an RTU frame.
    virtual bool WaitInputUs(uint32_t us) { return WaitInput((us + 999) / 1000); }
    virtual void PurgeInput() = 0;
    virtual void FlushOutput() = 0;
    // Sets the modem lines alone (DTR, RTS), as the connection type does.
    virtual void SetModemLines(TDtrControl dtr, TRtsControl rts) = 0;
    // One line alone, leaving the other as it is at that moment: the RTS
    // watchdog runs beside transactions that drive DTR, and neither may put
    // back a level of the other's line it read earlier.
    virtual void SetDtr(TDtrControl dtr) = 0;
    virtual void SetRts(TRtsControl rts) = 0;
    virtual TRtsControl RtsLevel() = 0;
};

class PosixSerialPort : public ISerialPort {
public:
    PosixSerialPort() = default;
    ~PosixSerialPort() override;

    void Open() override;
    void Close() override;
    bool Connected() override;
    void ApplySettings() override;
    size_t Read(uint8_t* buf, size_t count) override;
    size_t Write(const uint8_t* buf, size_t count) override;
    size_t InputCount() override;
    bool WaitInput(uint32_t ms) override;
    bool WaitInputUs(uint32_t us) override;
    void PurgeInput() override;
    void FlushOutput() override;
    void SetModemLines(TDtrControl dtr, TRtsControl rts) override;
    void SetDtr(TDtrControl dtr) override;
    void SetRts(TRtsControl rts) override;
    TRtsControl RtsLevel() override;

    bool IsPseudoTerminal() const { return pty_; }

private:
    void OpenLine();
    void lost();
    void setModemLine(int line, bool on);
    void applyModemLines();
    void applyRts();
    std::mutex linesLock_; // modem lines change from the watchdog thread too
    int fd_ = -1;
    bool pty_ = false;
    bool rs485Driver_ = false; // the driver toggles RTS itself
};

// Sets a bit rate the termios table has no constant for (termios2, BOTHER)
// on an open tty; returns the rate the driver took, -1 with errno when it
// refused.
int SetOtherBitRate(int fd, int baud);
// The output bit rate a tty is set to, whatever way it was set; -1 on failure.
int LineBitRate(int fd);

// Full device paths of the serial ports that exist, e.g. /dev/ttyUSB0.
// With Sort, by the number at the end of the name (ttyUSB2 before ttyUSB10).
void EnumerateComPorts(std::vector<std::string>& target, bool Sort,
                       const std::string& sysRoot = "/sys/class/tty");
// Adds the links under dir (the stable names udev gives USB adapters) that
// lead to a character device, sorted, after the ports already listed.
void AddSerialByIdPorts(std::vector<std::string>& target,
                        const std::string& dir = "/dev/serial/by-id");
// A path the user gives names a serial port when it leads to a character
// device (a pseudo-terminal, a by-id link, a port the kernel does not list).
bool IsCharacterDevice(const std::string& path);
// The ordering used by EnumerateComPorts: the trailing number, -1 when there is none.
int ComPortNumber(const std::string& name);

} // namespace kalvo
