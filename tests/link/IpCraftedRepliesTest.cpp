// Modbus TCP and UDP against peers on loopback that answer exactly what the
// test writes: replies whose MBAP length lies, answers to broadcasts that
// arrive late on a kept connection, and datagrams from a host not asked.
#include "LoopbackSocket.h"
#include "link/IpModbusMasterProtocol.h"

#include <gtest/gtest.h>
#include <thread>

namespace kalvo {
namespace {

using test::Bytes;
using test::LoopbackSocket;
using test::Mbap;

uint16_t tidOf(const Bytes& request) {
    return static_cast<uint16_t>(request[0] << 8 | request[1]);
}

// Reads one request frame (header, then the length it announces).
Bytes readRequest(LoopbackSocket& s) {
    Bytes head = s.receive(6);
    if (head.size() < 6) return {};
    Bytes body = s.receive(static_cast<size_t>(head[4] << 8 | head[5]));
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

TModException readOne(tModbusMasterProtocol& p, uint16_t& value) {
    TModBuffer buf{0, 0, 0, 1};
    uint16_t len = 4;
    const TModException r = p.TxRx(1, 3, buf, len, true, 0);
    value = len == 3 ? static_cast<uint16_t>(buf[1] << 8 | buf[2]) : 0;
    return r;
}

struct TcpRig {
    LoopbackSocket listener;
    tTcpIpModbusMasterProtocol p{"t", true};
    std::thread server;
    explicit TcpRig() {
        const int port = listener.listen();
        p.SetAddress("127.0.0.1");
        p.SetPort(static_cast<uint16_t>(port));
    }
    ~TcpRig() {
        if (server.joinable()) server.join();
    }
};

// A length one short makes the reply end a byte early: the read must not
// pass for whole, and the byte left behind must not spoil the next one.
TEST(TcpCraftedReplies, MbapLengthMustFitTheFunctionsReply) {
    TcpRig rig;
    rig.server = std::thread([&] {
        LoopbackSocket first = rig.listener.accept();
        const Bytes rq = readRequest(first);
        if (rq.empty()) return;
        first.send(Mbap(tidOf(rq), {1, 3, 2, 0x12, 0x34}, 4));
        // The master drops this connection for the byte it held and comes again.
        LoopbackSocket second = rig.listener.accept();
        const Bytes next = readRequest(second);
        if (next.empty()) return;
        second.send(Mbap(tidOf(next), {1, 3, 2, 0x56, 0x78}));
        second.closedByPeer(2000);
    });
    ASSERT_TRUE(rig.p.Open());
    uint16_t value = 0;
    EXPECT_EQ(readOne(rig.p, value), meBadReply);
    EXPECT_STREQ(rig.p.LastRejectReason(), "MBAP length");
    EXPECT_EQ(readOne(rig.p, value), meOk);
    EXPECT_EQ(value, 0x5678);
    EXPECT_EQ(rig.p.ConnectCount(), 2);
    rig.p.Close();
}

// A length one too long promises a byte that never comes: the reply is
// refused as soon as it holds all its function needs, not after the wait.
TEST(TcpCraftedReplies, MbapLengthLongerThanTheReplyNeeds) {
    TcpRig rig;
    rig.server = std::thread([&] {
        LoopbackSocket s = rig.listener.accept();
        const Bytes rq = readRequest(s);
        if (rq.empty()) return;
        s.send(Mbap(tidOf(rq), {1, 3, 2, 0x12, 0x34}, 6));
        s.closedByPeer(3000);
    });
    ASSERT_TRUE(rig.p.Open());
    uint16_t value = 0;
    const uint64_t start = TickMs();
    EXPECT_EQ(readOne(rig.p, value), meBadReply);
    EXPECT_LT(TickMs() - start, 900u); // the reply wait is 1000 ms
    EXPECT_STREQ(rig.p.LastRejectReason(), "MBAP length");
    rig.p.Close();
}

// A server that answers unit 0 gives the broadcast's answer late, here
// right in front of the next request's answer on the same connection.
TEST(TcpCraftedReplies, AnswerToABroadcastIsNotTheNextRequestsAnswer) {
    TcpRig rig;
    rig.server = std::thread([&] {
        LoopbackSocket s = rig.listener.accept();
        const Bytes broadcast = readRequest(s);
        const Bytes read = readRequest(s);
        if (broadcast.size() < 12 || read.empty()) return;
        Bytes both = Mbap(tidOf(broadcast), Bytes(broadcast.begin() + 6, broadcast.end()));
        const Bytes answer = Mbap(tidOf(read), {1, 3, 2, 0x00, 0x2A});
        both.insert(both.end(), answer.begin(), answer.end());
        s.send(both);
        s.closedByPeer(2000);
    });
    ASSERT_TRUE(rig.p.Open());
    TModBuffer buf{0x00, 0x05, 0x00, 0x63};
    uint16_t len = 4;
    EXPECT_EQ(rig.p.TxRx(0, 6, buf, len, false, 0), meOk);
    uint16_t value = 0;
    EXPECT_EQ(readOne(rig.p, value), meOk);
    EXPECT_EQ(value, 0x2A);
    EXPECT_EQ(rig.p.ConnectCount(), 1);
    rig.p.Close();
}

int udpSocket(uint16_t& port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// Any host can send a datagram to the master's port: a well-formed answer
// from another one must not be taken for the server's.
TEST(UdpCraftedReplies, OnlyTheHostAskedAnswers) {
    uint16_t serverPort = 0, otherPort = 0;
    const int server = udpSocket(serverPort);
    const int other = udpSocket(otherPort);
    std::thread peer([&] {
        pollfd p{server, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        uint8_t rq[300];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(server, rq, sizeof rq, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) return;
        const Bytes forged = Mbap(static_cast<uint16_t>(rq[0] << 8 | rq[1]), {1, 3, 2, 0x66, 0x66});
        sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        const Bytes real = Mbap(static_cast<uint16_t>(rq[0] << 8 | rq[1]), {1, 3, 2, 0x00, 0x07});
        sendto(server, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    tUdpIpModbusMasterProtocol p("u");
    p.SetAddress("127.0.0.1");
    p.SetPort(serverPort);
    ASSERT_TRUE(p.Open());
    uint16_t value = 0;
    EXPECT_EQ(readOne(p, value), meOk);
    EXPECT_EQ(value, 7);
    peer.join();
    ::close(server);
    ::close(other);
}

} // namespace
} // namespace kalvo
