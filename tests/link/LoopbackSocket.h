#pragma once
// A plain TCP peer on loopback for the server and relay tests: it plays the
// client or the support host byte by byte, so splits, stalls and malformed
// frames are exactly what the test writes.
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kalvo::test {

using Bytes = std::vector<uint8_t>;

class LoopbackSocket {
public:
    LoopbackSocket() = default;
    explicit LoopbackSocket(int fd) : fd_(fd) {}
    ~LoopbackSocket() { close(); }
    LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LoopbackSocket& operator=(LoopbackSocket&& o) noexcept {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }

    // Connects to 127.0.0.1:port; false when refused.
    bool connect(int port) {
        close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return false;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // Listens on 127.0.0.1 on a free port; returns the port.
    int listen() {
        close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // The next connection, or an invalid socket after the time-out.
    LoopbackSocket accept(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return LoopbackSocket();
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return LoopbackSocket(c);
    }
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const Bytes& b) {
        size_t sent = 0;
        while (sent < b.size()) {
            ssize_t w = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<size_t>(w);
        }
        return true;
    }
    // Exactly n bytes, or what arrived before the time-out or the close.
    Bytes receive(size_t n, int timeoutMs = 5000) {
        Bytes out;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
            uint8_t buf[512];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // True when the peer closed the connection within the time.
    bool closedByPeer(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, MSG_PEEK) <= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_ = -1;
};

// An MBAP frame: transaction id, protocol 0, the length field given (or the
// body's), then the body.
inline Bytes Mbap(uint16_t tid, const Bytes& body, int lengthField = -1) {
    const int length = lengthField < 0 ? static_cast<int>(body.size()) : lengthField;
    Bytes f{static_cast<uint8_t>(tid >> 8),    static_cast<uint8_t>(tid & 0xFF),   0, 0,
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

} // namespace kalvo::test
