#include "link/SerialModbusMasterProtocol.h"

#include "link/Checksum.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kalvo {

// ---------------------------------------------------------------- base

TSerialModbusBaseMasterProtocol::TSerialModbusBaseMasterProtocol(std::string AName,
                                                                 std::unique_ptr<ISerialPort> APort)
    : tModbusMasterProtocol(std::move(AName)) {
    FFreePort = !APort;
    FPort = APort ? std::move(APort) : std::make_unique<PosixSerialPort>();
    FPort->OnBeforeOpen = [this] { DoBeforeOpen(); };
    FPort->OnAfterOpen = [this] { DoAfterOpen(); };
    FPort->OnBeforeClose = [this] { DoBeforeClose(); };
    FPort->OnAfterClose = [this] { DoAfterClose(); };
}

TSerialModbusBaseMasterProtocol::~TSerialModbusBaseMasterProtocol() {
    if (FPort->Connected()) FPort->Close();
    StopWatchdog();
}

bool TSerialModbusBaseMasterProtocol::Open() {
    try {
        FPort->Open();
        return FPort->Connected();
    } catch (const std::exception&) {
        return false;
    }
}

void TSerialModbusBaseMasterProtocol::Close() {
    FPort->Close();
}

void TSerialModbusBaseMasterProtocol::Assign(tModbusMasterProtocol& src) {
    auto* serial = dynamic_cast<TSerialModbusBaseMasterProtocol*>(&src);
    if (!serial) return;
    tModbusMasterProtocol::Assign(src);
    SetLocalConnect(serial->LocalConnect());
    SetConnectionType(serial->ConnectionType());
    SetPort(serial->Port());
    SetBaudrate(serial->Baudrate());
    SetTransMode(serial->TransMode());
}

void TSerialModbusBaseMasterProtocol::SetExtensions(TModProtocolExtensions value) {
    tModbusMasterProtocol::SetExtensions(value);
    FRtsWatchdogToggle = (value & MPERtsWatchdogToggle) != 0;
    if (FPort->Connected()) {
        if (FRtsWatchdogToggle)
            StartWatchdog();
        else
            StopWatchdog();
    }
}

void TSerialModbusBaseMasterProtocol::SetBaudrate(TBaud baud) {
    FBaud = baud;
    RecalcTiming();
}

double TSerialModbusBaseMasterProtocol::CharTime() const {
    const int bits =
        1 + FPort->DataBits + FPort->StopBits + (FPort->Parity != TParity::None ? 1 : 0);
    return static_cast<double>(bits) / BaudToInt(FBaud);
}

// Above 19200 bit/s the serial line rules fix the character time at 0.5 ms.
void TSerialModbusBaseMasterProtocol::ComputeCharTimes() {
    FFMS1 = FBaud <= b19200 ? CharTime() * 1000.0 : 0.5;
    FMS1 = static_cast<uint32_t>(FFMS1) + 1;
    FMS3_5 = static_cast<uint32_t>(FFMS1 * 3.5) + 1;
}

void TSerialModbusBaseMasterProtocol::SetPortTimeouts(uint32_t interval, uint32_t multiplier,
                                                      uint32_t constant) {
    FPort->Timeouts = {interval, multiplier, constant, 0, 65535};
    const int bps = BaudToInt(FBaud);
    if (FPort->BaudRate != bps) {
        FPort->BaudRate = bps;
        if (FPort->Connected()) FPort->ApplySettings();
    }
}

void TSerialModbusBaseMasterProtocol::ApplyLineSettings(TTransMode mode) {
    if (mode < 0 || mode >= kTransModeCount) return;
    FTransMode = mode;
    const TransModeInfo info = TransModeSettings(mode);
    FPort->Parity = info.parity;
    FPort->StopBits = info.stopBits;
    if (FPort->Connected()) FPort->ApplySettings();
}

void TSerialModbusBaseMasterProtocol::SetConnectionType(TConnectionType type) {
    if (type < 0 || type >= kConnectionTypeCount) return;
    if (!FLocalConnect) FConnectionType = type;
    switch (type) {
    case ctRS232:
        FPort->SetModemLines(TDtrControl::Enable, TRtsControl::Disable);
        break;
    case ctRS485Auto:
        FPort->SetModemLines(TDtrControl::Disable, TRtsControl::Disable);
        break;
    case ctRS485RTS:
        FPort->SetModemLines(TDtrControl::Disable, TRtsControl::Toggle);
        break;
    }
}

void TSerialModbusBaseMasterProtocol::SetLocalConnect(bool value) {
    FLocalConnect = value;
    if (value) FPort->SetModemLines(TDtrControl::Enable, TRtsControl::Disable);
}

void TSerialModbusBaseMasterProtocol::DoAfterOpen() {
    tModbusMasterProtocol::DoAfterOpen();
    if (FRtsWatchdogToggle) StartWatchdog();
}

void TSerialModbusBaseMasterProtocol::DoBeforeClose() {
    StopWatchdog();
    tModbusMasterProtocol::DoBeforeClose();
}

void TSerialModbusBaseMasterProtocol::StartWatchdog() {
    if (FWatchdogThread) return;
    FWatchdogStop = false;
    FWatchdogThread = std::make_unique<std::thread>([this] { WatchdogExecute(); });
}

void TSerialModbusBaseMasterProtocol::StopWatchdog() {
    if (!FWatchdogThread) return;
    FWatchdogStop = true;
    FWatchdogThread->join();
    FWatchdogThread.reset();
}

void TSerialModbusBaseMasterProtocol::WatchdogExecute() {
    while (!FWatchdogStop) {
        const TRtsControl next =
            FPort->RtsLevel() == TRtsControl::Enable ? TRtsControl::Disable : TRtsControl::Enable;
        FPort->SetModemLines(FPort->Dtr, next);
        // Timed from the toggle itself: a thread held up before it must not
        // shorten the pulse that follows.
        const uint64_t start = TickMs();
        while (!FWatchdogStop && TickMs() - start < 100) SleepMs(10);
    }
}

bool TSerialModbusBaseMasterProtocol::WaitForInput() {
    const uint64_t start = TickMs();
    for (;;) {
        const uint64_t now = TickMs();
        SleepMs(FMS1);
        if (now - start > TurnAroundDelay()) return false;
        if (!FPort->Connected()) return false;
        if (FPort->InputCount() > 0) return true;
    }
}

// ---------------------------------------------------------------- RTU

TSerialModbusMasterProtocol::TSerialModbusMasterProtocol(std::string AName,
                                                         std::unique_ptr<ISerialPort> APort)
    : TSerialModbusBaseMasterProtocol(std::move(AName), std::move(APort)) {
    SetBaudrate(b19200);
    FPort->DataBits = 8;
    SetTransMode(tm8E1);
    SetConnectionType(ctRS485Auto);
    FPort->InBufferSize = FPort->OutBufferSize = 1000;
    SetTurnAroundDelay(50);
}

void TSerialModbusMasterProtocol::SetTurnAroundDelay(uint32_t ms) {
    tModbusMasterProtocol::SetTurnAroundDelay(ms);
    RecalcTiming();
}

void TSerialModbusMasterProtocol::RecalcTiming() {
    ComputeCharTimes();
    SetPortTimeouts(FMS3_5, FMS1, FMS3_5);
}

int TSerialModbusMasterProtocol::SendReceive(int FrameLength, bool ExpectReply) {
    uint8_t out[kModBufferSize + 2];
    const size_t n = static_cast<size_t>(FrameLength);
    std::memcpy(out, FBuf.data(), n);
    const uint16_t crc = Crc16(out, n);
    out[n] = static_cast<uint8_t>(crc & 0xFF);
    out[n + 1] = static_cast<uint8_t>(crc >> 8);
    FPort->PurgeInput();
    FPort->Write(out, n + 2);
    FPort->FlushOutput();
    FLastReplyLength = 0;
    if (!ExpectReply) {
        SleepMs(2 * FMS3_5);
        return 0;
    }
    WaitForInput();
    size_t got = 0;
    while (got < kModBufferSize) {
        const size_t chunk = std::min<size_t>(20, kModBufferSize - got);
        const size_t r = FPort->Read(FBuf.data() + got, chunk);
        if (r == 0) break;
        got += r;
        SleepMs(1);
    }
    if (got < 3) return 0;
    FLastReplyLength = static_cast<int>(got);
    return static_cast<int>(got) - 2;
}

// A reply with a bad check sum is refused whatever it says, exception replies
// included: a corrupted frame must not pass for an exception code.
const char* TSerialModbusMasterProtocol::FrameRejected(int) const {
    if (FLastReplyLength < 3) return "CRC";
    const size_t n = static_cast<size_t>(FLastReplyLength) - 2;
    const uint16_t crc = Crc16(FBuf.data(), n);
    return FBuf[n] == (crc & 0xFF) && FBuf[n + 1] == (crc >> 8) ? nullptr : "CRC";
}

// Consecutive frames are kept three and a half characters apart; a request
// without reply waits that long once more.
void TSerialModbusMasterProtocol::AfterTransaction(bool ExpectReply) {
    if (!ExpectReply) SleepMs(FMS3_5);
    SleepMs(FMS3_5);
}

// ---------------------------------------------------------------- ASCII

tSerialModbusAsciiMasterProtocol::tSerialModbusAsciiMasterProtocol(
    std::string AName, std::unique_ptr<ISerialPort> APort)
    : TSerialModbusBaseMasterProtocol(std::move(AName), std::move(APort)) {
    SetBaudrate(b19200);
    FPort->DataBits = 7;
    SetTransMode(tm8E1);
    SetConnectionType(ctRS485Auto);
    FPort->InBufferSize = FPort->OutBufferSize = 1000;
    SetTurnAroundDelay(50);
    SetDelimiter(10);
    FdtrRxTxCtrl = false;
}

void tSerialModbusAsciiMasterProtocol::SetDelimiter(char c) {
    FDelimiter = c;
    FPort->EventChar = c;
}

void tSerialModbusAsciiMasterProtocol::SetExtensions(TModProtocolExtensions value) {
    TSerialModbusBaseMasterProtocol::SetExtensions(value);
    FdtrRxTxCtrl = (value & MPEDtrRxTxCtrl) != 0;
}

void tSerialModbusAsciiMasterProtocol::RecalcTiming() {
    ComputeCharTimes();
    SetPortTimeouts(FMS1, FMS1, FMS3_5);
}

void tSerialModbusAsciiMasterProtocol::WaitCharTime() {
    const double charMs = CharTime() * 1000.0;
    const uint32_t total = static_cast<uint32_t>(std::ceil(charMs));
    const uint32_t step = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(charMs / 10.0)));
    const uint64_t start = TickMs();
    while (TickMs() - start < total) SleepMs(step);
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

int tSerialModbusAsciiMasterProtocol::SendReceive(int FrameLength, bool ExpectReply) {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t n = static_cast<size_t>(FrameLength);
    const uint8_t lrc = Lrc(FBuf.data(), n);
    std::string text;
    text.reserve(2 * n + 6);
    text += ':';
    auto put = [&](uint8_t b) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    };
    for (size_t i = 0; i < n; ++i) put(FBuf[i]);
    put(lrc);
    text += "\r\n";
    FLastReplyLength = 0;
    FPort->PurgeInput();
    if (!FdtrRxTxCtrl) {
        FPort->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        FPort->FlushOutput();
    } else {
        const TRtsControl rts = FPort->RtsLevel();
        FPort->SetModemLines(TDtrControl::Disable, rts);
        WaitCharTime();
        text += 'U';
        FPort->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        FPort->FlushOutput();
        WaitCharTime();
        FPort->SetModemLines(TDtrControl::Enable, rts);
    }
    if (!ExpectReply) return 0;
    if (!WaitForInput()) return 0;

    char rx[513];
    size_t got = 0;
    long colon = -1, delim = -1;
    while (got < sizeof rx) {
        const size_t chunk = std::min<size_t>(20, sizeof rx - got);
        const size_t r = FPort->Read(reinterpret_cast<uint8_t*>(rx + got), chunk);
        if (r == 0) break;
        for (size_t i = got; i < got + r; ++i) rx[i] = static_cast<char>(rx[i] & 0x7F);
        got += r;
        if (colon < 0) {
            const void* p = std::memchr(rx, ':', got);
            if (p) colon = static_cast<const char*>(p) - rx;
        }
        if (colon >= 0 && delim < 0) {
            const void* p = std::memchr(rx + colon, FDelimiter, got - static_cast<size_t>(colon));
            if (p) delim = static_cast<const char*>(p) - rx;
        }
        if (delim > colon && colon >= 0) break;
        SleepMs(1);
    }
    const int bytes = AsciiDecodeReply(rx, got, FDelimiter, FBuf.data(), FBuf.size());
    if (bytes <= 0) return 0;
    FLastReplyLength = bytes;
    return bytes - 1;
}

int AsciiDecodeReply(const char* text, size_t length, char delimiter, uint8_t* out,
                     size_t outSize) {
    std::string_view frame(text, length);
    const size_t colon = frame.find(':');
    if (colon != std::string_view::npos) {
        const size_t crlf = frame.find("\r\n", colon);
        if (crlf != std::string_view::npos) frame = frame.substr(colon, crlf + 2 - colon);
    }
    if (frame.size() < 2 || frame.front() != ':' || frame[frame.size() - 2] != '\r' ||
        frame.back() != delimiter)
        return 0;
    frame.remove_suffix(2);
    const size_t bytes = frame.size() / 2;
    if (bytes == 0 || bytes > outSize) return 0;
    for (size_t i = 0; i < bytes; ++i) {
        const int hi = hexValue(frame[1 + 2 * i]), lo = hexValue(frame[2 + 2 * i]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<int>(bytes);
}

const char* tSerialModbusAsciiMasterProtocol::FrameRejected(int) const {
    if (FLastReplyLength < 1) return "LRC";
    const size_t n = static_cast<size_t>(FLastReplyLength) - 1;
    return Lrc(FBuf.data(), n) == FBuf[n] ? nullptr : "LRC";
}

} // namespace kalvo
