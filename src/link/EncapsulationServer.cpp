/*
 * Serves Modbus TCP clients by handing each complete request to the bound handler and sending back
 * its reply or an exception response. Start opens a non-blocking listener and a wake pipe and runs
 * acceptLoop on its own thread, which accepts connections, gives each a Client with its own serve
 * thread and periodically reaps ended ones. serve frames bytes with TMbapStream, calls dispatch
 * under the shared bind lock and answers in order. Stop wakes and joins the accept thread, shuts
 * every client socket down and joins all client threads.
 */
#include "link/EncapsulationServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

namespace {
constexpr uint8_t kExceptionDeviceFailure = 0x04;
constexpr uint8_t kExceptionTargetNoResponse = 0x0B;

// Loops because send may write only part; MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of SIGPIPE. A return of zero or any error but EINTR gives false.
bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        return false; // gone, or not reading within the send time-out
    }
    return true;
}

// Negative once the deadline has passed; serve treats zero or less as expired.
int64_t msLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}
} // namespace

// Only a successful result whose reply holds at least unit and function and fits kModBufferSize is
// passed through; anything else becomes an exception response built from the request's own unit
// and function.
std::vector<uint8_t> EncapsulationAnswer(const TMbapFrame& request, TModException result,
                                         const std::vector<uint8_t>& reply) {
    // A body too short to hold them yields 0 for the missing unit or function.
    const uint8_t unit = request.body.empty() ? 0 : request.body[0];
    const uint8_t function = request.body.size() < 2 ? 0 : request.body[1];
    if (result == meOk && reply.size() >= 2 && reply.size() <= kModBufferSize)
        return MbapAnswer(request.header, reply.data(), reply.size());
    // Any failure not matched below is reported as device failure (0x04).
    uint8_t code = kExceptionDeviceFailure;
    if (result == meTimeout || result == kExceptionTargetNoResponse)
        code = kExceptionTargetNoResponse;
    else if (result == meGatewayPathUnavailable)
        code = meGatewayPathUnavailable;
    return MbapException(request.header, unit, function, code);
}

TEncapsulationServer::~TEncapsulationServer() {
    Stop();
}

// The exclusive lock waits for any request running under the shared lock in dispatch, so the
// handler is never replaced mid-call.
void TEncapsulationServer::Bind(const void* owner, TEncapsulationHandler handler) {
    std::unique_lock g(FBindLock);
    FOwner = owner;
    FHandler = std::move(handler);
}

bool TEncapsulationServer::Release(const void* owner) {
    {
        std::unique_lock g(FBindLock);
        // A null owner never matches, so nothing can be released while nothing is bound.
        if (owner == nullptr || owner != FOwner) return false;
        FOwner = nullptr;
        FHandler = nullptr;
    }
    // Stop runs after the bind lock is dropped, since it joins client threads that take that lock
    // in dispatch.
    Stop();
    return true;
}

bool TEncapsulationServer::IsOwner(const void* owner) const {
    std::shared_lock g(FBindLock);
    return owner != nullptr && owner == FOwner;
}

size_t TEncapsulationServer::OpenConnections() const {
    std::lock_guard g(FClientsLock);
    size_t n = 0;
    // Ended clients not yet reaped are not counted.
    for (auto& c : FClients)
        if (!c->done) ++n;
    return n;
}

bool TEncapsulationServer::Start(const std::string& host, uint16_t port, std::string* error) {
    std::lock_guard g(FStartLock);
    // A second Start keeps the first address and port and leaves error untouched.
    if (FActive) return true;
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        if (FListen >= 0) ::close(FListen);
        FListen = -1;
        return false;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (host.empty())
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        // inet_pton sets no errno for malformed text, so EINVAL is set for the message.
        errno = EINVAL;
        return fail("not an IPv4 address: " + host);
    }
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FListen < 0) return fail("socket");
    int one = 1;
    // SO_REUSEADDR lets a restart bind the port while old connections linger in TIME_WAIT.
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail("cannot bind port " + std::to_string(port));
    if (listen(FListen, 256) != 0) return fail("listen");
    socklen_t len = sizeof a;
    // Reading the address back makes port 0 report the port the kernel chose.
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // The wake pipe lets Stop end the accept thread's poll at once instead of after its time-out.
    if (pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    // Cleared before the thread starts, since a previous Stop left it set.
    FStopping = false;
    FActive = true;
    FAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void TEncapsulationServer::Stop() {
    std::lock_guard g(FStartLock);
    if (!FActive) return;
    // Set before the wake byte, so a thread woken by it, or by its poll time-out, sees the flag.
    FStopping = true;
    const uint8_t b = 1;
    (void)!::write(FWake[1], &b, 1);
    // The accept thread is joined first so no client is added to the list after the shutdowns
    // below.
    if (FAcceptThread.joinable()) FAcceptThread.join();
    {
        std::lock_guard c(FClientsLock);
        // Wakes every client thread out of its read; a request already
        // handed to the device finishes first.
        for (auto& client : FClients) shutdown(client->fd, SHUT_RDWR);
    }
    // With all set every client is joined, done or not; the shutdowns make their blocked reads
    // return zero.
    reap(true);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
    // Reset so a later Start begins from closed descriptors.
    FListen = FWake[0] = FWake[1] = -1;
    FActive = false;
}

// Joins the threads of connections that have ended (all of them when all is
// set), so a server with many short connections does not grow.
void TEncapsulationServer::reap(bool all) {
    // Entries are moved out under the lock and joined outside it, so a slow join does not hold up
    // OpenConnections or acceptLoop.
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard g(FClientsLock);
        for (auto it = FClients.begin(); it != FClients.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = FClients.erase(it);
            } else
                ++it;
        }
    }
    for (auto& c : finished) {
        // The descriptor is closed only after the join, so its number cannot be reused while the
        // thread still reads it.
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

void TEncapsulationServer::acceptLoop() {
    while (!FStopping) {
        pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        // The time-out only paces the reaping of ended connections.
        if (poll(p, 2, 200) < 0 && errno != EINTR) break;
        reap(false);
        if (FStopping || p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        // The listener is non-blocking, so accept4 repeats until EAGAIN, taking every queued
        // connection per wake-up.
        for (;;) {
            const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: the pending connection stays queued;
                // wait for ended ones to be reaped instead of spinning on it.
                if (errno == EMFILE || errno == ENFILE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break; // EAGAIN: all taken; other errors: the client is gone already
            }
            int one = 1;
            // Each short answer goes out at once instead of waiting for Nagle's algorithm.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // A client that does not read its answers cannot hold its thread for ever.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            auto client = std::make_unique<Client>();
            client->fd = fd;
            Client* c = client.get();
            // Counts connections whose thread could not be started too.
            ++FAccepted;
            std::lock_guard g(FClientsLock);
            FClients.push_back(std::move(client));
            try {
                // c stays valid while the thread runs: the list owns the Client until reap has
                // joined its thread.
                c->thread = std::thread([this, c] { serve(*c); });
            } catch (const std::system_error&) {
                c->done = true; // no thread to be had: the connection is closed when reaped
            }
        }
    }
}

TModException TEncapsulationServer::dispatch(const TMbapFrame& request,
                                             std::vector<uint8_t>& reply) {
    std::shared_lock g(FBindLock);
    // With no handler bound the request gets device failure; the shared lock lets clients run
    // requests concurrently while Bind and Release wait.
    if (!FHandler) return meSlaveDeviceFailure;
    return FHandler(request.body.data(), request.body.size(), reply);
}

void TEncapsulationServer::serve(Client& client) {
    TMbapStream stream(kEncapMinRequest, kEncapMaxRequest);
    uint8_t buf[1024];
    auto deadline = std::chrono::steady_clock::now();
    bool open = true;
    while (open && !FStopping) {
        const bool partial = stream.Partial();
        // Between requests the wait is unbounded; only a partly received request has a deadline.
        int wait = -1;
        if (partial) {
            const int64_t left = msLeft(deadline);
            if (left <= 0) break; // a request begun and not finished in time
            wait = static_cast<int>(left);
        }
        pollfd p{client.fd, POLLIN, 0};
        const int r = poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue; // time-out: checked at the top
        const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
        // Zero means the peer closed or Stop shut the socket down.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (n < 0) continue;
        // The deadline starts with a request's first bytes; bytes continuing a partial one keep
        // it. With the default 3000 ms, a request starting at t=0 must be whole by t=3000.
        if (!partial)
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(FRequestTimeoutMs.load());
        stream.Feed(buf, static_cast<size_t>(n));
        TMbapFrame frame;
        // One read may complete several requests; each is answered in order before reading more.
        while (open && stream.Next(frame)) {
            if (frame.rejected) {
                open = false; // beyond what function 108 can carry
                break;
            }
            std::vector<uint8_t> reply;
            const TModException result = dispatch(frame, reply);
            ++FServed;
            // A failed send, including one stalled past the 5 s send time-out, ends the connection
            // after this request.
            open = sendAll(client.fd, EncapsulationAnswer(frame, result, reply));
            // The next request's time starts when its bytes start.
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(FRequestTimeoutMs.load());
        }
    }
    // The socket is closed by reap; shutting it down here lets the peer see the end at once.
    shutdown(client.fd, SHUT_RDWR);
    // Set last, so reap joins only a thread that is already leaving serve.
    client.done = true;
}

} // namespace kalvo
