#include "link/SerialModbusMasterProtocol.h"

#include "link/Checksum.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
    if (FPort->Connected()) Close();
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
    std::lock_guard g(FProtocolLock);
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
    FUs3_5 = static_cast<uint32_t>(std::ceil(FFMS1 * 3500.0));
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
        FPort->SetRts(next);
        // Timed from the toggle itself: a thread held up before it must not
        // shorten the pulse that follows.
        const uint64_t start = TickMs();
        while (!FWatchdogStop && TickMs() - start < 100) SleepMs(10);
    }
}

// The driver tells when the first byte arrives: waiting in steps of a
// character would add up to a character to every reply.
bool TSerialModbusBaseMasterProtocol::WaitForInput() {
    return FPort->Connected() && FPort->WaitInput(TurnAroundDelay() + 1);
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

int RtuReplyLength(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t got) {
    constexpr int kCrc = 2;
    constexpr int kLongest = 256; // the longest RTU frame
    if (got < 2) return -2;
    const uint8_t function = reply[1];
    if (function & 0x80) return 3 + kCrc;
    auto counted = [&](size_t at, size_t width) -> int {
        if (got < at + width) return -static_cast<int>(at + width);
        size_t count = reply[at];
        if (width == 2) count = count << 8 | reply[at + 1];
        const size_t total = at + width + count + kCrc;
        return total > kLongest ? 0 : static_cast<int>(total);
    };
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 17:
    case 20:
    case 21:
    case 23:
        return counted(2, 1);
    case 24:
        return counted(2, 2);
    case 5:
    case 6:
    case 11:
    case 15:
    case 16:
        return 6 + kCrc;
    case 7:
        return 3 + kCrc;
    case 22:
        return 8 + kCrc;
    case 8:
        // The diagnostics up to 0x14 answer with a frame as long as the request.
        if (requestLength >= 4 && request[1] == 8 && request[2] == 0 && request[3] <= 0x14 &&
            requestLength + kCrc <= kLongest)
            return static_cast<int>(requestLength) + kCrc;
        return 0;
    case kFunctionMei: {
        if (got < 3) return -3;
        if (reply[2] != 14 || requestLength < 3 || request[2] != 14) return 0;
        // Address, 43, 14, read code, conformity, more follows, next object,
        // object count; then id, length and value of each object.
        constexpr size_t kHead = 8;
        if (got < kHead) return -static_cast<int>(kHead);
        size_t at = kHead;
        for (unsigned i = 0; i < reply[7]; ++i) {
            if (got < at + 2) return -static_cast<int>(at + 2);
            at += 2 + reply[at + 1];
            if (at + kCrc > kLongest) return 0;
        }
        return static_cast<int>(at + kCrc);
    }
    default:
        return 0;
    }
}

namespace {
bool crcHolds(const uint8_t* frame, size_t n) {
    if (n < 3) return false;
    const uint16_t crc = Crc16(frame, n - 2);
    return frame[n - 2] == (crc & 0xFF) && frame[n - 1] == (crc >> 8);
}
} // namespace

// A reply ends as soon as the length it announces has arrived; the line must
// then stay silent for three and a half characters, or the reply ran past
// its length and is refused. A reply that announces no length ends on that
// silence once its check sum holds, and otherwise (a frame a USB adapter
// delivers in bursts) when a whole read brings nothing more.
int TSerialModbusMasterProtocol::SendReceive(int FrameLength, bool ExpectReply) {
    TightTimerSlack();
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
    FReplyTooLong = false;
    FQuietAfterReply = false;
    if (!ExpectReply) {
        SleepUntilUs(TickUs() + 2ull * FUs3_5);
        return 0;
    }
    WaitForInput();
    // A gap inside a frame is waited out as long as one read of 20 bytes
    // would have waited for its first byte.
    const uint64_t patience = 20ull * FMS1 + FMS3_5;
    const auto charUs = static_cast<uint64_t>(CharTime() * 1e6);
    uint64_t lastData = TickMs();
    uint64_t lastDataUs = TickUs();
    size_t got = 0;
    int expected = -3;    // no reply is shorter
    bool drained = false; // the last read had to wait for the line: nothing more is waiting
    while (got < kModBufferSize) {
        size_t want = 20;
        if (expected != 0) want = static_cast<size_t>(std::abs(expected)) - got;
        want = std::min({want, size_t{20}, kModBufferSize - got});
        // Once the line has been read empty, the bytes the reply announces
        // cannot cross it before their time: sleeping until then takes them
        // in one read, not a wake-up each.
        if (drained && expected != 0 && want > 1) SleepUntilUs(lastDataUs + want * charUs);
        const uint64_t asked = TickUs();
        const size_t r = FPort->Read(FBuf.data() + got, want);
        drained = r < want || TickUs() - asked > charUs;
        got += r;
        if (r > 0) {
            lastData = TickMs();
            lastDataUs = TickUs();
            expected = RtuReplyLength(out, n, FBuf.data(), got);
        }
        if (expected > 0 && got >= static_cast<size_t>(expected)) {
            if (got == static_cast<size_t>(expected)) {
                // The silence is counted from the last byte, and watched in one
                // wait that a further byte cuts short.
                const uint64_t quietAt = lastDataUs + FUs3_5, now = TickUs();
                const bool more =
                    FPort->WaitInputUs(quietAt > now ? static_cast<uint32_t>(quietAt - now) : 0);
                if (!more || !FPort->Connected()) {
                    FQuietAfterReply = true;
                    break;
                }
            }
            FReplyTooLong = true;
            got = DrainToSilence(got);
            break;
        }
        if (r == 0) {
            if (got > 0 && FPort->Connected() && TickMs() - lastData < patience) continue;
            FQuietAfterReply = true;
            break;
        }
        if (expected == 0 && r < want && crcHolds(FBuf.data(), got)) {
            FQuietAfterReply = true;
            break;
        }
        if (expected == 0) SleepMs(1);
    }
    if (got < 3) return 0;
    FLastReplyLength = static_cast<int>(got);
    return static_cast<int>(got) - 2;
}

size_t TSerialModbusMasterProtocol::DrainToSilence(size_t got) {
    uint8_t spill[64];
    for (;;) {
        size_t r;
        if (got < kModBufferSize)
            r = FPort->Read(FBuf.data() + got, std::min<size_t>(20, kModBufferSize - got));
        else
            r = FPort->Read(spill, 20);
        if (r == 0) break;
        got = std::min(got + r, kModBufferSize);
    }
    FQuietAfterReply = true;
    return got;
}

// A reply with a bad check sum is refused whatever it says, exception replies
// included: a corrupted frame must not pass for an exception code.
const char* TSerialModbusMasterProtocol::FrameRejected(int) const {
    if (FReplyTooLong) return "too long";
    if (FLastReplyLength < 3) return "CRC";
    const size_t n = static_cast<size_t>(FLastReplyLength) - 2;
    const uint16_t crc = Crc16(FBuf.data(), n);
    return FBuf[n] == (crc & 0xFF) && FBuf[n + 1] == (crc >> 8) ? nullptr : "CRC";
}

size_t TSerialModbusMasterProtocol::TraceCheckSum(size_t n, uint8_t* out) const {
    const uint16_t crc = Crc16(FBuf.data(), n);
    out[0] = static_cast<uint8_t>(crc & 0xFF);
    out[1] = static_cast<uint8_t>(crc >> 8);
    return 2;
}

// Consecutive frames are kept three and a half characters apart; a request
// without reply waits that long once more. A reception that ended by
// watching the line stay silent that long has already kept the pause.
void TSerialModbusMasterProtocol::AfterTransaction(bool ExpectReply) {
    if (!ExpectReply) SleepUntilUs(TickUs() + FUs3_5);
    if (!FQuietAfterReply) SleepUntilUs(TickUs() + FUs3_5);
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
        FPort->SetDtr(TDtrControl::Disable);
        WaitCharTime();
        text += 'U';
        FPort->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        FPort->FlushOutput();
        WaitCharTime();
        FPort->SetDtr(TDtrControl::Enable);
    }
    if (!ExpectReply) return 0;
    if (!WaitForInput()) return 0;

    // Asks for no more characters than the frame announces, so the read
    // returns at its LF instead of waiting out the line's silence.
    char rx[513];
    size_t got = 0;
    long colon = -1, delim = -1;
    uint8_t request[kModBufferSize];
    std::memcpy(request, FBuf.data(), n);
    // The shortest reply, an exception: ':', four bytes in hex, CR LF.
    constexpr size_t kShortestReply = 11;
    // A gap inside a frame is waited out as long as one read of 20
    // characters would have waited for its first one.
    const uint64_t patience = 20ull * FMS1 + FMS3_5;
    uint64_t lastData = TickMs();
    while (got < sizeof rx) {
        size_t want = colon < 0 ? kShortestReply : 20;
        if (colon >= 0) {
            uint8_t bin[kModBufferSize];
            size_t k = 0;
            for (size_t i = static_cast<size_t>(colon) + 1; i + 1 < got && k < sizeof bin; i += 2) {
                const int hi = hexValue(rx[i]), lo = hexValue(rx[i + 1]);
                if (hi < 0 || lo < 0) break;
                bin[k++] = static_cast<uint8_t>(hi << 4 | lo);
            }
            const int expected = RtuReplyLength(request, n, bin, k);
            // The RTU length counts two check sum bytes, the text one LRC and CR LF.
            const size_t end = static_cast<size_t>(colon) + 1 +
                               (expected > 0 ? 2 * static_cast<size_t>(expected - 1) + 2
                                             : 2 * static_cast<size_t>(-expected));
            if (expected != 0 && end > got) want = std::min(want, end - got);
        }
        want = std::min(want, sizeof rx - got);
        const size_t r = FPort->Read(reinterpret_cast<uint8_t*>(rx + got), want);
        if (r == 0) {
            if (got > 0 && FPort->Connected() && TickMs() - lastData < patience) continue;
            break;
        }
        lastData = TickMs();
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
        if (r < want) SleepMs(1);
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

size_t tSerialModbusAsciiMasterProtocol::TraceCheckSum(size_t n, uint8_t* out) const {
    out[0] = Lrc(FBuf.data(), n);
    return 1;
}

const char* tSerialModbusAsciiMasterProtocol::FrameRejected(int) const {
    if (FLastReplyLength < 1) return "LRC";
    const size_t n = static_cast<size_t>(FLastReplyLength) - 1;
    return Lrc(FBuf.data(), n) == FBuf[n] ? nullptr : "LRC";
}

} // namespace kalvo
