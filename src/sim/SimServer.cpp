/*
 * Serves the simulated bus over a serial line (a pseudo-terminal or a real port) and over Modbus
 * TCP or UDP sockets. Incoming bytes are cut into frames, checked, split into slave address and
 * PDU and passed to bus_.handle. The Answer is framed back as RTU, ASCII or MBAP bytes, and its
 * faults (truncation, bad checksum, wrong transaction id or length, split, drop) are applied while
 * framing or sending. On a pty the serial server can pace traffic to the speed the master set,
 * delaying replies and handing out characters as a real line would. The TCP server runs one thread
 * per connection and joins them as they finish.
 */
#include "sim/SimServer.h"

#include "link/Checksum.h"
#include "link/SerialPort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kalvo::sim {

namespace {
// Returns the first fault of that kind attached to the answer, or null when it has none.
const Fault* findFault(const SimBus::Answer& a, FaultKind kind) {
    for (auto& f : a.faults)
        if (f.kind == kind) return &f;
    return nullptr;
}

// Address byte followed by the PDU, the part that every framing wraps. A Truncated fault keeps
// half of the PDU but never less than one byte: a 5-byte PDU goes out as 2 bytes, a 1-byte PDU
// stays whole.
std::vector<uint8_t> replyBytes(const SimBus::Answer& a) {
    std::vector<uint8_t> b{a.address};
    Pdu pdu = a.pdu;
    if (findFault(a, FaultKind::Truncated)) pdu.resize(std::max<size_t>(1, pdu.size() / 2));
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
}

// send with MSG_NOSIGNAL turns a vanished socket peer into an error instead of SIGPIPE; a pty or
// serial descriptor answers ENOTSOCK and is written with write instead. On EAGAIN or EINTR it
// waits up to 100 ms for room and retries; a zero write or any other error gives up and leaves the
// rest unsent.
void writeAll(int fd, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;
        }
    }
}
} // namespace

std::vector<uint8_t> FrameSerialReply(SerialFraming framing, const SimBus::Answer& a) {
    std::vector<uint8_t> frame = replyBytes(a);
    const bool corrupt = findFault(a, FaultKind::BadChecksum) != nullptr;
    if (framing == SerialFraming::Rtu) {
        // The CRC covers address and PDU and goes out low byte first; BadChecksum XORs it with
        // 0x5A5A, which changes both bytes so a master's check always fails.
        uint16_t crc = Crc16(frame.data(), frame.size());
        if (corrupt) crc ^= 0x5A5A;
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        return frame;
    }
    // ASCII: the LRC byte is appended, then every byte becomes two uppercase hex digits between
    // ':' and CR LF. BadChecksum adds one to the LRC.
    uint8_t lrc = Lrc(frame.data(), frame.size());
    if (corrupt) lrc = static_cast<uint8_t>(lrc + 1);
    frame.push_back(lrc);
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<uint8_t> text{':'};
    for (uint8_t b : frame) {
        text.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        text.push_back(static_cast<uint8_t>(kHex[b & 15]));
    }
    text.push_back('\r');
    text.push_back('\n');
    return text;
}

// MBAP header: transaction id, protocol id 0, then a length that counts the unit id and the PDU,
// since body starts with the address. A unit 1 reply with a 5-byte PDU gives length 6.
// WrongTransactionId and WrongLength each add one to their field.
std::vector<uint8_t> FrameTcpReply(uint16_t transactionId, const SimBus::Answer& a) {
    std::vector<uint8_t> body = replyBytes(a);
    uint16_t tid = transactionId;
    if (findFault(a, FaultKind::WrongTransactionId)) tid = static_cast<uint16_t>(tid + 1);
    uint16_t length = static_cast<uint16_t>(body.size());
    if (findFault(a, FaultKind::WrongLength)) length = static_cast<uint16_t>(length + 1);
    std::vector<uint8_t> out{
        static_cast<uint8_t>(tid >> 8),    static_cast<uint8_t>(tid & 0xFF),   0, 0,
        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---------------------------------------------------------------- serial

SimSerialServer::~SimSerialServer() {
    if (fd_ >= 0) ::close(fd_);
    if (slaveFd_ >= 0) ::close(slaveFd_);
}

// Opens a raw pseudo-terminal pair at 19200 baud and returns the slave's path. Keeping slaveFd_
// set is what marks this server as pty-backed: linePace, send, handleFrame and Run pace only then.
std::string SimSerialServer::OpenPty() {
    int master = -1, slave = -1;
    char name[256] = {};
    termios tio{};
    cfmakeraw(&tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    if (openpty(&master, &slave, name, &tio, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A non-blocking master lets the read in Run return EAGAIN instead of blocking past a stop
    // request.
    fcntl(master, F_SETFL, O_NONBLOCK);
    fd_ = master;
    slaveFd_ = slave;
    return name;
}

namespace {
struct Speed {
    int baud;
    speed_t speed;
};
// Standard rates and their termios constants; linePace uses the table in reverse to read the rate
// a master set.
constexpr Speed kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                             {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
} // namespace

// Rates outside kSpeeds are accepted only when PortBaudOf takes them; they are first set as B38400
// and then replaced through SetOtherBitRate after tcsetattr.
void SimSerialServer::OpenPort(const std::string& path, int baud, int dataBits, char parity,
                               int stopBits) {
    const Speed* speed = nullptr;
    for (auto& s : kSpeeds)
        if (s.baud == baud) speed = &s;
    // The faster rates go through termios2 once the rest is set.
    static constexpr Speed kOther{0, B38400};
    if (!speed && PortBaudOf(baud)) speed = &kOther;
    if (!speed) throw std::runtime_error("unsupported baud rate " + std::to_string(baud));
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= dataBits == 7 ? CS7 : CS8;
    // 'N' means no parity, 'O' odd, and any other letter even parity.
    if (parity != 'N') tio.c_cflag |= PARENB | (parity == 'O' ? PARODD : 0);
    if (stopBits == 2) tio.c_cflag |= CSTOPB;
    cfsetispeed(&tio, speed->speed);
    cfsetospeed(&tio, speed->speed);
    tcsetattr(fd, TCSANOW, &tio);
    if (speed == &kOther) {
        const int took = SetOtherBitRate(fd, baud);
        // Refuses a rate more than 2% off the request: asking 250000, a reported 245000 gives
        // 5000*50 = 250000, not above, so it is kept; 244000 gives 300000 and is refused.
        if (took < 0 || std::abs(took - baud) * 50 > baud) {
            ::close(fd);
            throw std::runtime_error(path + ": the driver does not take " + std::to_string(baud) +
                                     " bit/s");
        }
    }
    fd_ = fd;
    // Three and a half characters of 11 bits, at least 2 ms.
    gapMs_ = std::max(2, static_cast<int>(38500 / std::max(baud, 1200)) + 1);
}

// Starts from pace_ and, on a pty, replaces the baud with what the terminal is set to now, so
// pacing follows the speed the connected master chose. Standard constants are matched through
// kSpeeds; a rate above 115200 reported by LineBitRate and taken by PortBaudOf wins over that.
SerialPace SimSerialServer::linePace() const {
    SerialPace pace = pace_;
    termios tio{};
    if (slaveFd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
        const speed_t set = cfgetospeed(&tio);
        for (auto& s : kSpeeds)
            if (s.speed == set) pace.baud = s.baud;
        // A rate set through termios2 has no constant of its own.
        if (const int other = LineBitRate(fd_); other > 115200 && PortBaudOf(other))
            pace.baud = other;
    }
    return pace;
}

void SimSerialServer::send(const std::vector<uint8_t>& bytes) {
    if (!paced_ || slaveFd_ < 0) {
        writeAll(fd_, bytes.data(), bytes.size());
        return;
    }
    // Each character is handed over when its last bit would have arrived.
    using namespace std::chrono;
    // Character k (counting from 1) is due k*charUs after start. After each sleep every character
    // whose time has passed is written, at least one, so a late wake-up catches up in one write
    // instead of drifting: with 87 us characters, waking at 300 us writes three. The 1e-9 keeps a
    // quotient just under a whole number from losing a character.
    const double charUs = linePace().charUs();
    const auto start = steady_clock::now();
    size_t written = 0;
    while (written < bytes.size()) {
        const auto due = start + duration_cast<steady_clock::duration>(
                                     duration<double, std::micro>(charUs * (written + 1)));
        std::this_thread::sleep_until(due);
        const double elapsed = duration<double, std::micro>(steady_clock::now() - start).count();
        const size_t upTo = std::min(bytes.size(), static_cast<size_t>(elapsed / charUs + 1e-9));
        writeAll(fd_, bytes.data() + written, std::max(upTo, written + 1) - written);
        written = std::max(upTo, written + 1);
    }
}

void SimSerialServer::handleFrame(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> frame;
    if (framing_ == SerialFraming::Rtu) {
        // Needs at least address, function code and two CRC bytes.
        if (raw.size() < 4) return;
        const size_t n = raw.size() - 2;
        const uint16_t crc = Crc16(raw.data(), n);
        if (raw[n] != (crc & 0xFF) || raw[n + 1] != (crc >> 8)) return; // a device ignores it
        frame.assign(raw.begin(), raw.begin() + static_cast<long>(n));
    } else {
        // ':' hex... LRC CR LF
        auto colon = std::find(raw.begin(), raw.end(), ':');
        if (colon == raw.end()) return;
        // Text after the first ':', with trailing CR and LF removed; at least six digits (address,
        // function, LRC) and an even count are needed.
        std::string text(colon + 1, raw.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.size() < 6 || text.size() % 2) return;
        for (size_t i = 0; i < text.size(); i += 2) {
            unsigned v = 0;
            if (sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1) return;
            frame.push_back(static_cast<uint8_t>(v));
        }
        uint8_t sum = 0;
        for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
        // Adding the LRC to the other bytes gives zero modulo 256 for a sound frame; the LRC is
        // then dropped.
        if (sum != 0) return;
        frame.pop_back();
    }
    if (paced_ && slaveFd_ >= 0) {
        // The request had to cross the line first, and an RTU slave knows it
        // has ended only after 3.5 characters of silence.
        const SerialPace pace = linePace();
        // Measured from the first byte's arrival: the request's own transmission time plus, for
        // RTU, the silence that ends it, so no reply leaves before a real device could send one.
        const double us = static_cast<double>(raw.size()) * pace.charUs() +
                          (framing_ == SerialFraming::Rtu ? pace.silenceUs() : 0.0);
        std::this_thread::sleep_until(
            frameStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double, std::micro>(us)));
    }
    // Both framings leave at least two bytes here, so frame[0] and the PDU exist. An answer
    // without reply sends nothing.
    Pdu pdu(frame.begin() + 1, frame.end());
    SimBus::Answer a = bus_.handle(frame[0], pdu);
    if (!a.reply) return;
    send(FrameSerialReply(framing_, a));
}

void SimSerialServer::Run(const std::atomic<bool>& stop) {
    // A paced character at 115200 baud lasts 87 us; the default slack of
    // 50 us on every sleep would stretch the line.
    if (paced_) prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> frame;
    while (!stop) {
        pollfd p{fd_, POLLIN, 0};
        // Inside a frame, silence ends it; between frames, wake up now and then for stop.
        timespec wait{0, 100'000'000};
        // Between frames the wait is 100 ms so stop is seen; inside a frame it is the silence that
        // ends one, 3.5 paced characters on a pty, else gapMs_.
        if (!frame.empty()) {
            const long us = paced_ && slaveFd_ >= 0 ? static_cast<long>(linePace().silenceUs())
                                                    : gapMs_ * 1000L;
            // Microseconds to timespec: 3000 us becomes {0 s, 3000000 ns}.
            wait = {us / 1'000'000, us % 1'000'000 * 1000};
        }
        int r = ppoll(&p, 1, &wait, nullptr);
        if (r < 0 && errno != EINTR) break;
        // A timeout with bytes pending ends an RTU frame; ASCII bytes still lacking LF are
        // discarded then.
        if (r == 0) {
            if (!frame.empty()) {
                if (framing_ == SerialFraming::Rtu) handleFrame(frame);
                frame.clear();
            }
            continue;
        }
        if (r < 0) continue;
        uint8_t buf[512];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // EIO on a pty master: no master side open at the moment; keep waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // frameStart_ is the first byte's arrival time, from which handleFrame's pacing counts.
        if (frame.empty()) frameStart_ = std::chrono::steady_clock::now();
        frame.insert(frame.end(), buf, buf + n);
        if (framing_ == SerialFraming::Ascii) {
            // A frame ends with LF; anything before a ':' is line noise.
            for (;;) {
                auto lf = std::find(frame.begin(), frame.end(), '\n');
                if (lf == frame.end()) break;
                std::vector<uint8_t> one(frame.begin(), lf + 1);
                frame.erase(frame.begin(), lf + 1);
                handleFrame(one);
                // Restarted after each handled line, so bytes already buffered are paced from the
                // end of the previous reply.
                frameStart_ = std::chrono::steady_clock::now();
            }
            // Bounds the buffer when no frame end ever comes: over 1024 bytes without LF for
            // ASCII, over 512 for RTU, whose frames are at most 256 bytes.
            if (frame.size() > 1024) frame.clear();
        } else if (frame.size() > 512) {
            frame.clear();
        }
    }
}

// ---------------------------------------------------------------- IP

SimIpServer::~SimIpServer() {
    if (fd_ >= 0) ::close(fd_);
}

// Resolves IPv4 only. The returned port comes from getsockname, so port 0 yields the one the
// system chose.
int SimIpServer::Bind(const std::string& host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = udp_ ? SOCK_DGRAM : SOCK_STREAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        throw std::runtime_error("cannot resolve " + host);
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    fd_ = socket(AF_INET, (udp_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    // TCP: a restarted simulator takes its port back from connections still
    // in TIME_WAIT. Not for UDP, where it would let a second simulator share
    // the port of a running one and answer some of its requests.
    if (udp_)
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    else
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    if (!udp_ && listen(fd_, 64) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void SimIpServer::Run(const std::atomic<bool>& stop) {
    if (udp_) {
        serveUdp(stop);
        return;
    }
    // A master that connects for every transaction opens thousands of
    // connections a minute: their threads are joined as they end, not kept
    // until the server stops, and a thread the system refuses costs that
    // connection only.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections;
    // Joins threads whose done flag is set, or every thread when all is true; erase keeps the
    // iterator valid.
    auto reap = [&connections](bool all) {
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || it->done->load()) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    };
    while (!stop) {
        pollfd p{fd_, POLLIN, 0};
        // A 100 ms poll keeps stop checked; finished connections are reaped each turn, whether or
        // not one is waiting.
        const int ready = poll(&p, 1, 100);
        reap(false);
        if (ready <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // Each thread refers to stop by reference, which is why every thread is joined in
            // reap(true) before Run returns.
            connections.push_back({std::thread([this, c, &stop, done] {
                                       serveTcp(c, stop);
                                       *done = true;
                                   }),
                                   done});
        } catch (const std::system_error&) {
            ::close(c);
        }
    }
    // Blocks until each connection's serveTcp sees stop, within about 100 ms.
    reap(true);
}

namespace {
// Reads exactly n bytes, giving up when stop is set or the peer leaves.
bool readExact(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
    // Each 100 ms poll rechecks stop; end of stream or a receive error returns false, as does a
    // poll error other than EINTR.
    size_t got = 0;
    while (got < n) {
        if (stop) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        ssize_t k = ::recv(fd, buf + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}
} // namespace

void SimIpServer::serveTcp(int fd, const std::atomic<bool>& stop) {
    uint8_t header[7];
    while (readExact(fd, header, 7, stop)) {
        const uint16_t tid = static_cast<uint16_t>(header[0] << 8 | header[1]);
        const uint16_t length = static_cast<uint16_t>(header[4] << 8 | header[5]);
        // The length counts the unit id and the PDU, so at least 2 (unit plus function code) and
        // at most 254; anything else ends the connection.
        if (header[2] || header[3] || length < 2 || length > 254) break; // not Modbus: hang up
        Pdu pdu(length - 1u);
        if (!readExact(fd, pdu.data(), pdu.size(), stop)) break;
        SimBus::Answer a = bus_.handle(header[6], pdu);
        // Drop closes the connection without a reply.
        if (findFault(a, FaultKind::Drop)) break;
        if (!a.reply) continue;
        std::vector<uint8_t> out = FrameTcpReply(tid, a);
        if (const Fault* split = findFault(a, FaultKind::Split)) {
            const size_t half = out.size() / 2;
            writeAll(fd, out.data(), half);
            // Split sends the first half, waits split->value ms, then sends the rest.
            std::this_thread::sleep_for(std::chrono::milliseconds(split->value));
            writeAll(fd, out.data() + half, out.size() - half);
        } else {
            writeAll(fd, out.data(), out.size());
        }
    }
    ::close(fd);
}

void SimIpServer::serveUdp(const std::atomic<bool>& stop) {
    uint8_t buf[1024];
    while (!stop) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A datagram needs the 7-byte header and a function code; the length field must equal the
        // bytes after it. Datagrams over 1024 bytes are cut by recvfrom and then fail that check.
        if (n < 8) continue;
        const uint16_t tid = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        const uint16_t length = static_cast<uint16_t>(buf[4] << 8 | buf[5]);
        if (buf[2] || buf[3] || length != n - 6) continue;
        Pdu pdu(buf + 7, buf + n);
        SimBus::Answer a = bus_.handle(buf[6], pdu);
        // Drop and Split are not looked at for UDP; the other faults still apply through
        // FrameTcpReply. The reply goes back to the sender's address.
        if (!a.reply) continue;
        std::vector<uint8_t> out = FrameTcpReply(tid, a);
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

} // namespace kalvo::sim
