#pragma once
// Vocabulary shared by every protocol object, device and window: the result
// code of a bus operation, the frame buffer and the serial line settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo {

// Result of every bus operation: 0 ok, 1..251 the slave's exception code,
// 253 bad reply, 254 port closed, 255 time-out.
using TModException = uint8_t;

constexpr TModException meOk = 0;
constexpr TModException meIllegalFunction = 1;
constexpr TModException meIllegalDataAccess = 2;
constexpr TModException meIllegalDataValue = 3;
constexpr TModException meSlaveDeviceFailure = 4;
constexpr TModException meGatewayPathUnavailable = 10;
constexpr TModException meCrcError = 252;
constexpr TModException meBadReply = 253;
constexpr TModException mePortClosed = 254;
constexpr TModException meTimeout = 255;

std::string ModExceptionToStr(TModException code);

constexpr size_t kModBufferSize = 272;
// The largest Modbus PDU (function code and data) on any transport.
constexpr size_t kModbusMaxPdu = 253;
using TModBuffer = std::array<uint8_t, kModBufferSize>;

// Trace copy of one frame, without check sum.
struct TModRxTxLog {
    TModBuffer buf{};
    uint16_t length = 0; // frames run past 255 bytes (RTU/TCP headers included)
};

enum TModProtocolExtension : uint32_t {
    MPERtsWatchdogToggle = 1u << 0,
    MPEDtrRxTxCtrl = 1u << 1,
};
using TModProtocolExtensions = uint32_t;

// Frame format; the numeric values are stored in settings, so the order is fixed.
enum TTransMode : int { tm8E1, tm8O1, tm8N2, tm7E1, tm7O1, tm7N2, tm8N1, tm7N1 };
constexpr int kTransModeCount = 8;

enum TConnectionType : int { ctRS232, ctRS485Auto, ctRS485RTS };
constexpr int kConnectionTypeCount = 3;

enum TBaud : int {
    b1200,
    b2400,
    b4800,
    b9600,
    b19200,
    b38400,
    b57600,
    b115200,
    b230400,
    b460800,
    b921600
};
// The rates a device is set to and the window offers (stored as these numbers).
constexpr int kBaudCount = 8;
// Those and the faster ones a local port may run at (USB adapters, the simulator).
constexpr int kPortBaudCount = 11;

enum class TParity { None, Odd, Even };

struct TransModeInfo {
    int dataBits;
    TParity parity;
    int stopBits;
};
TransModeInfo TransModeSettings(TTransMode mode);
bool TransModeIsAscii(TTransMode mode);

int BaudToInt(TBaud baud);
// One of the first kBaudCount rates; b19200 for any other.
TBaud IntToBaud(long long bps);
// Any rate a port may run at, nullopt for another.
std::optional<TBaud> PortBaudOf(long long bps);
// Throws std::invalid_argument for text that is not a number.
TBaud StrToBaud(std::string_view text);

std::string TransModeToStr(TTransMode mode);
std::string TransModeToShortStr(TTransMode mode);
TTransMode StrToTransMode(std::string_view text);
TTransMode ShortStrToTransMode(std::string_view text);

std::string ConnectionTypeToStr(TConnectionType type);
TConnectionType StrToConnectionType(std::string_view text);

} // namespace kalvo
