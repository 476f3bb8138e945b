/*
 * Connects out to a host, takes Modbus requests framed with an MBAP header from the socket,
 * carries each out on a master protocol and sends back the answer. Two threads split the work:
 * ioLoop owns the socket, resolving, connecting, reading requests into FRequests and writing
 * answers taken from FAnswers; relayLoop takes requests one at a time, runs them on the bus and
 * queues the answer. FLock guards both queues, the resolved address and the close reason; a
 * self-pipe wakes ioLoop's poll and FRelayWake wakes relayLoop. Events go through a dispatcher,
 * guarded by the shared FAlive flag.
 */
#include "link/ReverseTcpProtocol.h"

#include "common/Dispatcher.h"
#include "link/IpModbusMasterProtocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

namespace {
// Requests waiting for the bus before the socket is read no further: a host
// sending faster than the bus answers is held back by TCP, not by our memory.
constexpr size_t kMaxQueuedRequests = 64;
// Answers not yet taken by the host, likewise.
constexpr size_t kMaxPendingAnswerBytes = 64 * 1024;
// How long connectSocket waits for a non-blocking connect to complete.
constexpr int kConnectTimeoutMs = 15000;
} // namespace

std::vector<uint8_t> RelayAnswer(const TMbapFrame& request, TModException result,
                                 const uint8_t* replyData, size_t replyLength) {
    // Body bytes are unit id, function code, then data; a body too short yields 0 for the missing
    // ones.
    const uint8_t unit = request.body.empty() ? 0 : request.body[0];
    const uint8_t function = request.body.size() < 2 ? 0 : request.body[1];
    // A failed transaction is answered as an exception carrying the result code, its function code
    // with the high bit set (3 becomes 0x83).
    if (result != meOk) {
        const uint8_t failure[4] = {unit, static_cast<uint8_t>(function | 0x80), 0x00, result};
        return MbapAnswer(request.header, failure, sizeof failure);
    }
    std::vector<uint8_t> reply{unit, function};
    reply.insert(reply.end(), replyData, replyData + replyLength);
    return MbapAnswer(request.header, reply.data(), reply.size());
}

std::vector<uint8_t> RelayRequest(tModbusMasterProtocol& protocol, const TMbapFrame& request,
                                  TRelayRecord* record) {
    TModBuffer data{};
    uint16_t length = 0;
    TModException result = meIllegalDataValue;
    // A body outside the relay's size range never reaches the bus and is answered with
    // meIllegalDataValue.
    if (request.body.size() >= kRelayMinBody && request.body.size() <= kRelayMaxBody) {
        // TxRx takes the bytes after the function code; length goes in as the request length and
        // comes back as the reply length.
        length = static_cast<uint16_t>(request.body.size() - 2);
        std::memcpy(data.data(), request.body.data() + 2, length);
        result = protocol.TxRx(request.body[0], request.body[1], data, length, true, 0);
    }
    // The record is filled for refused requests too; Request keeps the bytes after the function
    // code, and ReplyLength is 0 unless the transaction succeeded.
    if (record) {
        record->TransactionId = request.TransactionId();
        record->Unit = request.body.empty() ? 0 : request.body[0];
        record->Function = request.body.size() < 2 ? 0 : request.body[1];
        record->Request.assign(request.body.begin() + std::min<size_t>(2, request.body.size()),
                               request.body.end());
        record->Result = result;
        record->ReplyLength = result == meOk ? length : 0;
    }
    return RelayAnswer(request, result, data.data(), result == meOk ? length : 0);
}

TReverseTcpIpModbusSlaveProtocol::TReverseTcpIpModbusSlaveProtocol(tModbusMasterProtocol* _protocol,
                                                                   std::string _host,
                                                                   uint16_t _port,
                                                                   IDispatcher* dispatcher)
    : Fprotocol(_protocol), FHost(std::move(_host)), FPort(_port),
      FDispatcher(dispatcher ? dispatcher : MainDispatcher()) {}

TReverseTcpIpModbusSlaveProtocol::~TReverseTcpIpModbusSlaveProtocol() {
    *FAlive = false;
    FStop = true;
    // The pipe byte wakes ioLoop's poll, including one waiting on a connect; the condition
    // variable wakes relayLoop.
    wake();
    FRelayWake.notify_all();
    if (FThread.joinable()) FThread.join(); // a relay in flight finishes first
    if (FIoThread.joinable()) FIoThread.join();
    // The socket is closed only here; ioLoop merely shuts it down, so FSocket stays a valid
    // descriptor while both threads run.
    if (FSocket >= 0) ::close(FSocket);
    for (int fd : FWake)
        if (fd >= 0) ::close(fd);
}

std::string TReverseTcpIpModbusSlaveProtocol::CloseReason() const {
    std::lock_guard g(FLock);
    return FCloseReason;
}

std::string TReverseTcpIpModbusSlaveProtocol::IpAddress() const {
    std::lock_guard g(FLock);
    return FIpAddress;
}

bool TReverseTcpIpModbusSlaveProtocol::open() {
    // Only the first call with a host starts the threads; later calls return false.
    if (FHost.empty() || FOpened.exchange(true)) return false;
    // Non-blocking, so wake never blocks and ioLoop's drain loop ends once the pipe is empty.
    if (pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    FThread = std::thread([this] { relayLoop(); });
    FIoThread = std::thread([this] { ioLoop(); });
    return true;
}

void TReverseTcpIpModbusSlaveProtocol::wake() {
    if (FWake[1] < 0) return;
    // If the pipe is full its reading end is already readable, so a byte that could not be written
    // still leaves poll woken.
    const uint8_t b = 1;
    (void)!::write(FWake[1], &b, 1);
}

void TReverseTcpIpModbusSlaveProtocol::notify(const TReverseNotifyEvent& e) {
    if (!e) return;
    if (!FDispatcher) {
        e(this);
        return;
    }
    // Runs on the dispatcher thread; the copied FAlive flag outlives this object and says whether
    // it may still be used.
    FDispatcher->post([alive = FAlive, this, e] {
        if (*alive) e(this);
    });
}

bool TReverseTcpIpModbusSlaveProtocol::connectSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FPort);
    {
        std::lock_guard g(FLock);
        // Read under FLock because IpAddress reads it from other threads.
        if (inet_pton(AF_INET, FIpAddress.c_str(), &a.sin_addr) != 1) return false;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    // On a non-blocking socket connect usually reports EINPROGRESS; poll then waits for
    // writability, a wake byte or kConnectTimeoutMs, and SO_ERROR tells whether the connection
    // succeeded.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            ::close(s);
            return false;
        }
        pollfd p[2] = {{s, POLLOUT, 0}, {FWake[0], POLLIN, 0}};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(p, 2, kConnectTimeoutMs) <= 0 || FStop || !(p[0].revents & POLLOUT) ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(s);
            return false;
        }
    }
    int one = 1;
    // Sends each small answer frame at once instead of holding it back.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FSocket = s;
    return true;
}

void TReverseTcpIpModbusSlaveProtocol::ioLoop() {
    std::string dotted;
    // Resolved on this thread so open does not block; a failed lookup or connect notifies
    // FOnConnectError unless destruction is under way.
    const bool resolved = ResolveHostAddress(FHost, dotted);
    if (resolved) {
        std::lock_guard g(FLock);
        FIpAddress = dotted;
    }
    if (!resolved || !connectSocket()) {
        if (!FStop) notify(FOnConnectError);
        return;
    }
    FConnected = true;
    notify(FOnAfterConnect);
    TMbapStream stream(kRelayMinBody, kRelayMaxBody);
    // When the request now being received began; none between requests.
    std::optional<std::chrono::steady_clock::time_point> partialSince;
    std::vector<uint8_t> out;
    size_t outAt = 0;
    uint8_t buf[4096];
    while (!FStop) {
        bool wantRead;
        {
            std::lock_guard g(FLock);
            while (!FAnswers.empty()) {
                // Once every byte has been sent the buffer is reset instead of growing.
                if (outAt == out.size()) {
                    out.clear();
                    outAt = 0;
                }
                out.insert(out.end(), FAnswers.front().begin(), FAnswers.front().end());
                FAnswers.pop_front();
            }
            // Reading pauses while too many requests or unsent answer bytes are queued; unread
            // data then stays in the kernel and TCP slows the host.
            wantRead = FRequests.size() < kMaxQueuedRequests &&
                       out.size() - outAt < kMaxPendingAnswerBytes;
        }
        // With no partial request poll waits indefinitely; with one it wakes at the deadline,
        // rounded up 1 ms so not too early: 3.4 ms left gives 4.
        int timeoutMs = -1;
        if (partialSince) {
            const auto left =
                *partialSince + kPartialRequestDeadline - std::chrono::steady_clock::now();
            timeoutMs = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
        const short events =
            static_cast<short>((wantRead ? POLLIN : 0) | (outAt < out.size() ? POLLOUT : 0));
        pollfd p[2] = {{FSocket, events, 0}, {FWake[0], POLLIN, 0}};
        if (poll(p, 2, timeoutMs) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            // Drains every wake byte so the pipe does not stay readable.
            while (::read(FWake[0], buf, sizeof buf) > 0) {
            }
        }
        // A hang-up with data still readable goes on to recv first, which takes the rest and then
        // sees the end.
        if (p[0].revents & (POLLERR | POLLHUP) && !(p[0].revents & POLLIN)) break;
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
            // 0 means the host closed the connection; EINTR and EAGAIN are retried on the next
            // pass.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            if (n > 0) {
                stream.Feed(buf, static_cast<size_t>(n));
                TMbapFrame frame;
                bool taken = false, outOfStep = false;
                // Takes every complete frame now buffered in one pass.
                while (!outOfStep && stream.Next(frame)) {
                    taken = true;
                    if (frame.rejected) {
                        ++FDropped;
                        // A length the relay never takes means the host is
                        // out of step: waiting for the bytes it announced
                        // would swallow the requests that follow.
                        outOfStep = frame.LengthField() > kRelayMaxBody;
                        continue;
                    }
                    ++FReceived;
                    std::lock_guard g(FLock);
                    FRequests.push_back(std::move(frame));
                    FRelayWake.notify_one();
                }
                if (outOfStep) {
                    std::lock_guard g(FLock);
                    FCloseReason = "request length " + std::to_string(frame.LengthField()) +
                                   " above " + std::to_string(kRelayMaxBody);
                    break;
                }
                // The deadline counts from when the current partial request began: it restarts
                // when a frame was taken in this read, since the remaining bytes begin a new
                // request, and is kept while more bytes of the same request arrive.
                if (!stream.Partial())
                    partialSince.reset();
                else if (taken || !partialSince)
                    partialSince = std::chrono::steady_clock::now();
            }
        }
        // A request cut short is thrown away, so that its missing bytes are
        // not taken from the next request.
        if (partialSince &&
            std::chrono::steady_clock::now() - *partialSince >= kPartialRequestDeadline) {
            stream = TMbapStream(kRelayMinBody, kRelayMaxBody);
            partialSince.reset();
            ++FDropped;
        }
        if (p[0].revents & POLLOUT) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
            const ssize_t w = ::send(FSocket, out.data() + outAt, out.size() - outAt, MSG_NOSIGNAL);
            if (w < 0 && errno != EINTR && errno != EAGAIN) break;
            if (w > 0) outAt += static_cast<size_t>(w);
        }
    }
    FConnected = false;
    {
        // Requests of a host that has gone are not carried out any more.
        std::lock_guard g(FLock);
        FRequests.clear();
    }
    // Shut down only; the descriptor is closed in the destructor.
    shutdown(FSocket, SHUT_RDWR);
    // No close event while the object is being destroyed.
    if (!FStop) notify(FOnAfterClose);
}

void TReverseTcpIpModbusSlaveProtocol::relayLoop() {
    for (;;) {
        TMbapFrame request;
        {
            std::unique_lock g(FLock);
            // Woken by a new request or by destruction; requests run one at a time in arrival
            // order.
            FRelayWake.wait(g, [this] { return FStop || !FRequests.empty(); });
            if (FStop) return;
            request = std::move(FRequests.front());
            FRequests.pop_front();
        }
        TRelayRecord record;
        // Without a protocol each request is answered with mePortClosed.
        std::vector<uint8_t> answer = Fprotocol ? RelayRequest(*Fprotocol, request, &record)
                                                : RelayAnswer(request, mePortClosed, nullptr, 0);
        {
            std::lock_guard g(FLock);
            FAnswers.push_back(std::move(answer));
        }
        // Wakes ioLoop so the answer goes out without waiting for other socket activity.
        wake();
        if (FOnRelay) {
            if (!FDispatcher)
                FOnRelay(this, record);
            else
                FDispatcher->post([alive = FAlive, this, e = FOnRelay, record] {
                    if (*alive) e(this, record);
                });
        }
    }
}

} // namespace kalvo
