#include "link/IpModbusMasterProtocol.h"

#include "link/SerialModbusMasterProtocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

bool ResolveHostAddress(const std::string& host, std::string& dotted) {
    if (host.empty()) return false;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    char text[INET_ADDRSTRLEN] = {};
    bool ok = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
        break;
    }
    freeaddrinfo(res);
    if (ok) dotted = text;
    return ok;
}

namespace {
sockaddr_in makeAddress(const std::string& dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    return a;
}

int64_t msUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}
} // namespace

// ---------------------------------------------------------------- common IP

tIpModbusMasterProtocol::tIpModbusMasterProtocol(std::string AName)
    : tModbusMasterProtocol(std::move(AName)) {
    std::mt19937 rng(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    FTransactionId = static_cast<int>(rng() % 65535);
    SetTurnAroundDelay(1000);
}

uint16_t tIpModbusMasterProtocol::NextTransactionId() {
    std::lock_guard g(FTransLock);
    if (++FTransactionId > 65535) FTransactionId = 0;
    return static_cast<uint16_t>(FTransactionId);
}

const char* MbapReplyRejected(const uint8_t* frame, size_t n, uint16_t transactionId) {
    if (n < kMbapSize) return "MBAP header cut short";
    if (static_cast<uint16_t>(frame[0] << 8 | frame[1]) != transactionId)
        return "MBAP transaction id";
    if (frame[2] != 0 || frame[3] != 0) return "MBAP protocol id";
    const size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
    if (length < 2 || kMbapSize + length > kModBufferSize || kMbapSize + length != n)
        return "MBAP length";
    return nullptr;
}

// What the function's reply needs, from the unit identifier on: the frame
// an RTU reply would be without its check sum. 0 when the function does not
// tell; negative when the bytes there are too few to tell.
int tIpModbusMasterProtocol::ReplyNeeds(size_t got) const {
    if (got <= kMbapSize || FLastSent.length <= kMbapSize) return 0;
    const int rtu = RtuReplyLength(FLastSent.buf.data() + kMbapSize, FLastSent.length - kMbapSize,
                                   FBuf.data() + kMbapSize, got - kMbapSize);
    return rtu > 0 ? rtu - 2 : rtu;
}

// Besides the header, the length it announces must be what the function's
// reply needs: a length one short would otherwise pass for a whole reply.
const char* tIpModbusMasterProtocol::FrameRejected(int n) const {
    const size_t got = static_cast<size_t>(n);
    if (const char* why = MbapReplyRejected(FBuf.data(), got, FSentTransactionId)) return why;
    // Negative: the whole frame is there and still too short to say.
    const int need = ReplyNeeds(got);
    const bool wrong = need > 0 ? static_cast<size_t>(need) + kMbapSize != got : need < 0;
    return wrong ? "MBAP length" : nullptr;
}

void tIpModbusMasterProtocol::BeginFrame(int PduLength) {
    FSentTransactionId = NextTransactionId();
    FBuf[0] = static_cast<uint8_t>(FSentTransactionId >> 8);
    FBuf[1] = static_cast<uint8_t>(FSentTransactionId & 0xFF);
    FBuf[2] = FBuf[3] = 0;
    FBuf[4] = static_cast<uint8_t>(PduLength >> 8);
    FBuf[5] = static_cast<uint8_t>(PduLength & 0xFF);
}

// ---------------------------------------------------------------- TCP

tTcpIpModbusMasterProtocol::tTcpIpModbusMasterProtocol(std::string AName, bool APersistentSocket)
    : tIpModbusMasterProtocol(std::move(AName)), FPersistentSocket(APersistentSocket),
      FReadTimeout(TurnAroundDelay()) {}

tTcpIpModbusMasterProtocol::~tTcpIpModbusMasterProtocol() {
    if (FConnected) Close();
    closeSocket();
}

void tTcpIpModbusMasterProtocol::closeSocket() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
    FUnansweredIds.clear();
}

// Whatever a persistent connection holds before a request is not this
// request's answer: a late reply, the rest of a reply longer than it said,
// or the server closing. A connection that held any of it starts again.
void tTcpIpModbusMasterProtocol::dropPending() {
    if (FSocket < 0) return;
    bool garbage = false;
    uint8_t scrap[512];
    for (;;) {
        const ssize_t k = ::recv(FSocket, scrap, sizeof scrap, MSG_DONTWAIT);
        if (k > 0) {
            garbage = true;
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) garbage = true;
        break;
    }
    if (garbage) closeSocket();
}

bool tTcpIpModbusMasterProtocol::connectSocket() {
    closeSocket();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        FLastConnectError = std::strerror(errno);
        return false;
    }
    sockaddr_in a = makeAddress(FIpAddress, FPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            FLastConnectError = std::strerror(errno);
            ::close(s);
            return false;
        }
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        const int ready = poll(&p, 1, static_cast<int>(FReadTimeout));
        if (ready != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            FLastConnectError = ready == 0
                                    ? "no answer within " + std::to_string(FReadTimeout) + " ms"
                                    : std::strerror(err ? err : errno);
            ::close(s);
            return false;
        }
    }
    FLastConnectError.clear();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FSocket = s;
    ++FConnectCount;
    return true;
}

bool tTcpIpModbusMasterProtocol::Open() {
    if (!ResolveHostAddress(FAddress, FIpAddress)) return false;
    DoBeforeOpen();
    if (!connectSocket()) return false;
    FConnected = true;
    DoAfterOpen();
    return true;
}

void tTcpIpModbusMasterProtocol::Close() {
    std::lock_guard g(FProtocolLock);
    FConnected = false;
    DoBeforeClose();
    closeSocket();
    DoAfterClose();
}

// Reads the 6-byte header and then exactly the length it announces, so a reply
// split over segments is whole and a persistent socket stays in step. A header
// that is not this request's ends the read there. After a time-out or a bad
// header the socket is closed: the next transaction starts clean.
int tTcpIpModbusMasterProtocol::SendReceive(int FrameLength, bool ExpectReply) {
    dropPending();
    if (FSocket < 0 && !connectSocket()) return 0;
    size_t sent = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FReadTimeout);
    while (sent < static_cast<size_t>(FrameLength)) {
        ssize_t w = ::send(FSocket, FBuf.data() + sent, static_cast<size_t>(FrameLength) - sent,
                           MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && msUntil(deadline) > 0) {
            pollfd p{FSocket, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(msUntil(deadline)));
            continue;
        }
        closeSocket();
        return 0;
    }
    int got = 0;
    if (ExpectReply) {
        size_t need = kMbapSize;
        bool bad = false;
        while (static_cast<size_t>(got) < need) {
            // Take what has arrived first; wait only when nothing is there.
            ssize_t k =
                ::recv(FSocket, FBuf.data() + got, need - static_cast<size_t>(got), MSG_DONTWAIT);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                bad = true; // the server went away
                break;
            }
            if (k < 0) {
                const int64_t left = msUntil(deadline);
                pollfd p{FSocket, POLLIN, 0};
                const int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
                if (r == 0) {
                    bad = true; // time-out
                    break;
                }
                continue;
            }
            got += static_cast<int>(k);
            if (got == kMbapSize && need == kMbapSize) {
                need = kMbapSize + static_cast<size_t>(FBuf[4] << 8 | FBuf[5]);
                if (skipping(need)) continue;
                if (MbapReplyRejected(FBuf.data(), need, FSentTransactionId)) {
                    bad = true;
                    break;
                }
            }
            if (static_cast<size_t>(got) == need && skipping(need)) {
                // A server that answers broadcasts: its answer is thrown away
                // and the wait for this request's goes on.
                got = 0;
                need = kMbapSize;
                continue;
            }
            if (need > kMbapSize && overlong(static_cast<size_t>(got), need)) {
                // Its length field promises bytes the reply cannot have:
                // refused now rather than after the whole wait.
                bad = true;
                break;
            }
        }
        if (bad) closeSocket();
    } else {
        // A broadcast gets no answer by rule, but some servers give one; it
        // must not pass for the answer of a later request.
        FUnansweredIds.push_back(FSentTransactionId);
        if (FUnansweredIds.size() > kUnansweredKept) FUnansweredIds.erase(FUnansweredIds.begin());
    }
    if (!FPersistentSocket) closeSocket();
    return got;
}

// The frame whose header is in FBuf (need bytes in all) answers a request
// sent without waiting for a reply, and fits the buffer.
bool tTcpIpModbusMasterProtocol::skipping(size_t need) const {
    const uint16_t id = static_cast<uint16_t>(FBuf[0] << 8 | FBuf[1]);
    return id != FSentTransactionId && need <= kModBufferSize && need > kMbapSize + 1 &&
           std::find(FUnansweredIds.begin(), FUnansweredIds.end(), id) != FUnansweredIds.end();
}

// This request's reply has all that its function needs in the got bytes
// of FBuf, and its length field (need) says there is more.
bool tTcpIpModbusMasterProtocol::overlong(size_t got, size_t need) const {
    if (static_cast<uint16_t>(FBuf[0] << 8 | FBuf[1]) != FSentTransactionId) return false;
    const int want = ReplyNeeds(got);
    if (want <= 0) return false;
    const size_t whole = kMbapSize + static_cast<size_t>(want);
    return whole < need && got >= whole;
}

// ---------------------------------------------------------------- UDP

tUdpIpModbusMasterProtocol::tUdpIpModbusMasterProtocol(std::string AName)
    : tIpModbusMasterProtocol(std::move(AName)) {}

tUdpIpModbusMasterProtocol::~tUdpIpModbusMasterProtocol() {
    if (FConnected) Close();
}

bool tUdpIpModbusMasterProtocol::Open() {
    if (!ResolveHostAddress(FAddress, FIpAddress)) return false;
    if (FConnected) return false;
    FConnected = true;
    DoBeforeOpen();
    DoAfterOpen();
    return true;
}

void tUdpIpModbusMasterProtocol::Close() {
    std::lock_guard g(FProtocolLock);
    if (!FConnected) return;
    FConnected = false;
    DoBeforeClose();
    DoAfterClose();
}

// One socket per transaction, as a datagram exchange has no connection to keep.
// Socket errors count as no reply rather than escaping to the caller.
int tUdpIpModbusMasterProtocol::SendReceive(int FrameLength, bool ExpectReply) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a = makeAddress(FIpAddress, FPort);
    int got = 0;
    if (sendto(s, FBuf.data(), static_cast<size_t>(FrameLength), 0, reinterpret_cast<sockaddr*>(&a),
               sizeof a) == FrameLength &&
        ExpectReply) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(TurnAroundDelay());
        for (;;) {
            int64_t left = msUntil(deadline);
            if (left <= 0) break;
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(s, FBuf.data(), kModBufferSize, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            // Any host may send to our port; only the one asked answers.
            if (len != sizeof from || from.sin_family != AF_INET ||
                from.sin_addr.s_addr != a.sin_addr.s_addr || from.sin_port != a.sin_port)
                continue;
            if (n > 0) {
                got = static_cast<int>(n);
                break;
            }
        }
    }
    ::close(s);
    return got;
}

// ---------------------------------------------------------------- ping

namespace {
uint16_t icmpChecksum(const uint8_t* data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
} // namespace

std::string PingHost(const std::string& host, int timeoutMs) {
    std::string dotted;
    if (!ResolveHostAddress(host, dotted)) return "Ping Failed";
    bool raw = false;
    // Unprivileged ICMP datagram sockets first; a raw socket needs CAP_NET_RAW.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) {
        s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (s < 0) return "Ping Failed";
    constexpr size_t kPacket = 1024;
    uint8_t packet[kPacket] = {};
    const uint16_t ident = static_cast<uint16_t>(getpid() & 0xFFFF);
    const uint16_t seq = 1;
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<uint8_t>(ident >> 8);
    packet[5] = static_cast<uint8_t>(ident & 0xFF);
    packet[6] = static_cast<uint8_t>(seq >> 8);
    packet[7] = static_cast<uint8_t>(seq & 0xFF);
    for (size_t i = 8; i < kPacket; ++i) packet[i] = static_cast<uint8_t>(i);
    const uint16_t sum = icmpChecksum(packet, kPacket);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xFF);
    sockaddr_in a = makeAddress(dotted, 0);
    const auto start = std::chrono::steady_clock::now();
    std::string result = "Ping Failed";
    if (sendto(s, packet, kPacket, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
        static_cast<ssize_t>(kPacket)) {
        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        uint8_t reply[2048];
        for (;;) {
            int64_t left = msUntil(deadline);
            if (left <= 0) break;
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = recv(s, reply, sizeof reply, 0);
            if (n <= 0) continue;
            size_t off = 0;
            if (raw) off = static_cast<size_t>(reply[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < off + 8) continue;
            const uint8_t* icmp = reply + off;
            const uint16_t rseq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
            if (icmp[0] != ICMP_ECHOREPLY || rseq != seq) continue;
            if (raw && static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) != ident) continue;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            result = "Ping OK, (" + std::to_string(ms) + "ms)";
            break;
        }
    }
    ::close(s);
    return result;
}

} // namespace kalvo
