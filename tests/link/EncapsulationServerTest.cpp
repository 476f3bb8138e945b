// The encapsulation server seen from its Modbus TCP clients, with a stand-in
// for the device: framing of split and coalesced requests, the bounds of a
// request, the answers to failed transactions, clients that stall or go, and
// the ownership of the one server among devices.
#include "link/EncapsulationServer.h"
#include "link/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <thread>

namespace kalvo {
namespace {

using test::Bytes;
using test::LoopbackSocket;
using test::Mbap;

// Stands in for the device: records each tunnelled request and answers
// with the echo of unit and function plus what the test sets.
struct FakeDevice {
    std::mutex lock; // the device lock
    std::atomic<int> entered{0};
    std::vector<Bytes> requests;
    TModException result = meOk;
    Bytes replyData{0x04, 0x00, 0x0A, 0x00, 0x0B};
    TEncapsulationHandler handler() {
        return [this](const uint8_t* rq, size_t n, std::vector<uint8_t>& reply) {
            ++entered;
            std::lock_guard g(lock);
            requests.emplace_back(rq, rq + n);
            reply = {rq[0], rq[1]};
            reply.insert(reply.end(), replyData.begin(), replyData.end());
            return result;
        };
    }
    size_t count() {
        std::lock_guard g(lock);
        return requests.size();
    }
};

class EncapsulationServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.Bind(&device, device.handler());
        std::string error;
        ASSERT_TRUE(server.Start("127.0.0.1", 0, &error)) << error;
        port = server.BoundPort();
    }
    LoopbackSocket client() {
        LoopbackSocket s;
        EXPECT_TRUE(s.connect(port));
        return s;
    }
    FakeDevice device;
    TEncapsulationServer server;
    int port = 0;
};

const Bytes kRead{0x01, 0x03, 0x00, 0x00, 0x00, 0x02};

TEST_F(EncapsulationServerTest, AnswersWithTheClientsHeaderAndThePayloadLength) {
    auto s = client();
    ASSERT_TRUE(s.send(Mbap(0xBEEF, kRead)));
    EXPECT_EQ(s.receive(13),
              (Bytes{0xBE, 0xEF, 0, 0, 0, 7, 0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B}));
    ASSERT_EQ(device.count(), 1u);
    EXPECT_EQ(device.requests[0], kRead);
}

// A request arriving in pieces is tunnelled once it is whole; requests sent
// together are each answered, in order.
TEST_F(EncapsulationServerTest, SplitAndCoalescedRequests) {
    const Bytes write{0x02, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78};
    const Bytes frame = Mbap(7, write);
    ASSERT_EQ(frame[5], 11);
    auto s = client();
    for (size_t at = 0; at < frame.size(); at += 4) {
        s.send(Bytes(frame.begin() + at, frame.begin() + std::min(frame.size(), at + 4)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Bytes a = s.receive(6 + 7);
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a[1], 7);
    ASSERT_EQ(device.count(), 1u);
    EXPECT_EQ(device.requests[0], write);

    Bytes two = Mbap(8, kRead);
    Bytes second = Mbap(9, {0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
    two.insert(two.end(), second.begin(), second.end());
    s.send(two);
    Bytes both = s.receive(26);
    ASSERT_EQ(both.size(), 26u);
    EXPECT_EQ(both[1], 8);
    EXPECT_EQ(both[13 + 1], 9);
    EXPECT_EQ(both[13 + 6], 0x03);
}

// 248 bytes are the most function 108 can carry; fewer than 2 carry no
// function code. Out of bounds the connection is closed, nothing is tunnelled.
TEST_F(EncapsulationServerTest, RequestLengthBounds) {
    struct Case {
        size_t length;
        bool served;
    };
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{248, true}, Case{249, false},
                   Case{0xFFFF, false}}) {
        SCOPED_TRACE(c.length);
        const size_t before = device.count();
        auto s = client();
        Bytes body(std::min<size_t>(c.length, 300), 0x11);
        s.send(Mbap(1, body, static_cast<int>(c.length)));
        if (c.served) {
            EXPECT_EQ(s.receive(6 + 7).size(), 13u);
            EXPECT_EQ(device.count(), before + 1);
        } else {
            EXPECT_TRUE(s.closedByPeer());
            EXPECT_EQ(device.count(), before);
        }
    }
}

// A failed transaction is answered with a Modbus TCP exception response, never
// with a length field computed from a missing reply.
TEST_F(EncapsulationServerTest, FailedTransactionsGetExceptionResponses) {
    struct Case {
        TModException result;
        uint8_t code;
    };
    for (Case c : {Case{meTimeout, 0x0B}, Case{meBadReply, 0x04}, Case{meIllegalDataAccess, 0x04},
                   Case{mePortClosed, 0x04}, Case{meGatewayPathUnavailable, 0x0A}}) {
        SCOPED_TRACE(static_cast<int>(c.result));
        device.result = c.result;
        auto s = client();
        s.send(Mbap(0x0102, kRead));
        EXPECT_EQ(s.receive(9), (Bytes{0x01, 0x02, 0, 0, 0, 3, 0x01, 0x83, c.code}));
    }
}

// A reply longer than the request (125 registers) is sent whole.
TEST_F(EncapsulationServerTest, LongReplyIsSentWhole) {
    device.replyData.assign(1 + 250, 0x5A);
    device.replyData[0] = 250;
    auto s = client();
    s.send(Mbap(3, {0x01, 0x03, 0x00, 0x00, 0x00, 125}));
    Bytes a = s.receive(6 + 253);
    ASSERT_EQ(a.size(), 259u);
    EXPECT_EQ((a[4] << 8) | a[5], 253);
    EXPECT_EQ(a.back(), 0x5A);
}

// A client that stalls mid-request does not hold the device: another client
// is served meanwhile, and the stalled one is cut off after the time-out.
TEST_F(EncapsulationServerTest, StalledClientHoldsNothing) {
    server.SetRequestTimeout(300);
    auto stalled = client();
    stalled.send({0x00, 0x01, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::unique_lock deviceLock(device.lock, std::try_to_lock);
        EXPECT_TRUE(deviceLock.owns_lock());
    }
    auto other = client();
    other.send(Mbap(5, kRead));
    EXPECT_EQ(other.receive(13).size(), 13u);
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_EQ(device.count(), 1u);
    // An idle client (no request begun) is not cut off.
    auto idle = client();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    idle.send(Mbap(6, kRead));
    EXPECT_EQ(idle.receive(13).size(), 13u);
}

// Client threads and sockets of the server process, to see that nothing stays behind.
size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(EncapsulationServerTest, TwoHundredClientsAtOnce) {
    constexpr int kClients = 200;
    std::vector<LoopbackSocket> clients(kClients);
    for (auto& c : clients) ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(waitUntil([&] { return server.OpenConnections() == kClients; }));
    for (int i = 0; i < kClients; ++i)
        clients[i].send(
            Mbap(static_cast<uint16_t>(i), {static_cast<uint8_t>(1 + i % 247), 3, 0, 0, 0, 2}));
    for (int i = 0; i < kClients; ++i) {
        Bytes a = clients[i].receive(13);
        ASSERT_EQ(a.size(), 13u) << i;
        EXPECT_EQ((a[0] << 8) | a[1], i);
        EXPECT_EQ(a[6], 1 + i % 247);
    }
    EXPECT_EQ(device.count(), static_cast<size_t>(kClients));
}

TEST_F(EncapsulationServerTest, ThousandConnectionsLeaveNothingBehind) {
    // One round first, so lazily made things are not counted as growth.
    {
        auto s = client();
        s.send(Mbap(1, kRead));
        s.receive(13);
    }
    ASSERT_TRUE(waitUntil([&] { return server.OpenConnections() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t fds = countEntries("/proc/self/fd");
    const size_t threads = countEntries("/proc/self/task");
    for (int i = 0; i < 1000; ++i) {
        auto s = client();
        ASSERT_TRUE(s.send(Mbap(static_cast<uint16_t>(i), kRead)));
        ASSERT_EQ(s.receive(13).size(), 13u) << i;
    }
    EXPECT_EQ(device.count(), 1001u);
    EXPECT_EQ(server.AcceptedConnections(), 1001u);
    // Ended connections are reaped by the listener: threads and sockets return.
    EXPECT_TRUE(waitUntil([&] {
        return countEntries("/proc/self/fd") <= fds && countEntries("/proc/self/task") <= threads;
    })) << countEntries("/proc/self/fd")
        << " fds (was " << fds << "), " << countEntries("/proc/self/task") << " threads (was "
        << threads << ")";
}

// The server belongs to the device bound last; another device's release
// neither unbinds nor stops it, and the owner's release waits for its request.
TEST_F(EncapsulationServerTest, OnlyTheOwnerReleases) {
    FakeDevice second;
    server.Bind(&second, second.handler());
    EXPECT_FALSE(server.Release(&device));
    EXPECT_TRUE(server.Active());
    auto s = client();
    s.send(Mbap(1, kRead));
    EXPECT_EQ(s.receive(13).size(), 13u);
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(device.count(), 0u);

    std::unique_lock hold(second.lock); // the device is busy
    s.send(Mbap(2, kRead));
    ASSERT_TRUE(waitUntil([&] { return second.entered == 2; }));
    std::atomic<bool> released{false};
    std::thread t([&] {
        EXPECT_TRUE(server.Release(&second));
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(released);
    hold.unlock();
    t.join();
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(server.IsOwner(&second));
}

TEST(EncapsulationServer, StartTwiceAndPortInUse) {
    TEncapsulationServer a, b;
    std::string error;
    ASSERT_TRUE(a.Start("127.0.0.1", 0, &error)) << error;
    const uint16_t port = a.BoundPort();
    EXPECT_TRUE(a.Start("127.0.0.1", 0)); // already active: nothing changes
    EXPECT_EQ(a.BoundPort(), port);
    EXPECT_FALSE(b.Start("127.0.0.1", port, &error));
    EXPECT_NE(error.find("cannot bind port"), std::string::npos) << error;
    EXPECT_FALSE(b.Active());
    // Without a device bound, a request gets an exception, not silence.
    LoopbackSocket s;
    ASSERT_TRUE(s.connect(port));
    s.send(Mbap(1, kRead));
    EXPECT_EQ(s.receive(9), (Bytes{0, 1, 0, 0, 0, 3, 0x01, 0x83, 0x04}));
}

} // namespace
} // namespace kalvo
