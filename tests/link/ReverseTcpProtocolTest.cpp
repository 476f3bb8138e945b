// The support connection against a test support host on loopback, relaying
// to the simulator over TCP: the reply layouts, requests that arrive split,
// together or malformed, and the host going away.
#include "link/ReverseTcpProtocol.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/LoopbackSocket.h"

#include "common/Dispatcher.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::Bytes;
using test::LoopbackSocket;
using test::Mbap;

class SupportRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<test::Process>(
            std::vector<std::string>{KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "1,2"});
        auto where = sim->waitFor("tcp: ");
        ASSERT_TRUE(where);
        local.SetAddress("127.0.0.1");
        local.SetPort(static_cast<uint16_t>(std::stoi(where->substr(where->rfind(':') + 1))));
        local.SetTurnAroundDelay(300);
        ASSERT_TRUE(local.Open());
        hostPort = host.listen();
    }
    // Opens the support connection and takes it on the host's side.
    void connectRelay() {
        relay = std::make_unique<TReverseTcpIpModbusSlaveProtocol>(&local, "127.0.0.1", hostPort,
                                                                   &loop);
        relay->SetOnAfterConnect([this](auto*) {
            EXPECT_TRUE(loop.IsMainThread());
            events.push_back("connect");
        });
        relay->SetOnAfterClose([this](auto*) { events.push_back("close"); });
        relay->SetOnConnectError([this](auto*) { events.push_back("error"); });
        ASSERT_TRUE(relay->open());
        peer = host.accept();
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, std::chrono::seconds(10)));
        EXPECT_EQ(events.front(), "connect");
    }
    TEventLoopDispatcher loop;
    std::unique_ptr<test::Process> sim;
    tTcpIpModbusMasterProtocol local{"local"};
    LoopbackSocket host, peer;
    int hostPort = 0;
    std::unique_ptr<TReverseTcpIpModbusSlaveProtocol> relay;
    std::vector<std::string> events;
};

const Bytes kReadTwo{0x01, 0x03, 0x00, 0x0A, 0x00, 0x02};
const Bytes kReadTwoReply{0x12, 0x34, 0, 0, 0, 7, 0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B};

TEST_F(SupportRelayTest, RepliesAndFailureReplies) {
    connectRelay();
    struct Case {
        const char* what;
        Bytes body;
        Bytes answer;
    };
    const std::vector<Case> cases = {
        {"read of two registers", kReadTwo, kReadTwoReply},
        {"exception 2: two data bytes, 0x00 and the code",
         {0x01, 0x03, 0x07, 0xD0, 0x00, 0x01},
         {0x12, 0x34, 0, 0, 0, 4, 0x01, 0x83, 0x00, 0x02}},
        {"silent slave: time-out 255",
         {0x09, 0x03, 0x00, 0x00, 0x00, 0x01},
         {0x12, 0x34, 0, 0, 0, 4, 0x09, 0x83, 0x00, 0xFF}},
        {"write of one register",
         {0x02, 0x06, 0x00, 0x64, 0x12, 0x34},
         {0x12, 0x34, 0, 0, 0, 6, 0x02, 0x06, 0x00, 0x64, 0x12, 0x34}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.send(Mbap(0x1234, c.body)));
        EXPECT_EQ(peer.receive(c.answer.size()), c.answer);
    }
    EXPECT_EQ(relay->Received(), cases.size());
}

// A request split over segments waits for its rest; two requests in one
// segment are both carried out, in order.
TEST_F(SupportRelayTest, SplitAndCoalescedRequests) {
    connectRelay();
    const Bytes frame = Mbap(0x1234, kReadTwo);
    peer.send(Bytes(frame.begin(), frame.begin() + 10));
    EXPECT_TRUE(peer.receive(1, 300).empty());
    peer.send(Bytes(frame.begin() + 10, frame.end()));
    EXPECT_EQ(peer.receive(kReadTwoReply.size()), kReadTwoReply);

    Bytes two = Mbap(1, {0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
    const Bytes second = Mbap(2, {0x02, 0x04, 0x00, 0x02, 0x00, 0x01});
    two.insert(two.end(), second.begin(), second.end());
    peer.send(two);
    EXPECT_EQ(peer.receive(22), (Bytes{0, 1, 0, 0, 0, 5, 0x01, 0x03, 0x02, 0x00, 0x01, //
                                       0, 2, 0, 0, 0, 5, 0x02, 0x04, 0x02, 0x03, 0xEA}));
}

// Length fields that leave no function code are dropped without a reply and
// without reaching the bus; the stream stays in step and the next request is
// answered.
TEST_F(SupportRelayTest, MalformedLengthsAreDropped) {
    connectRelay();
    Bytes stream;
    for (int length : {0, 1}) {
        Bytes f = Mbap(0xDEAD, {}, length);
        if (length == 1) f.push_back(0x01);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const Bytes good = Mbap(0x1234, kReadTwo);
    stream.insert(stream.end(), good.begin(), good.end());
    peer.send(stream);
    EXPECT_EQ(peer.receive(kReadTwoReply.size()), kReadTwoReply);
    EXPECT_TRUE(peer.receive(1, 200).empty());
    EXPECT_EQ(relay->Dropped(), 2u);
    EXPECT_EQ(relay->Received(), 1u);

    // The largest PDU that fits is relayed (the slave refuses it as too long).
    Bytes largest(254, 0x00);
    largest[0] = 0x01;
    largest[1] = 0x10;
    peer.send(Mbap(0x4321, largest));
    Bytes a = peer.receive(10);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[7], 0x90);
    EXPECT_EQ(relay->Received(), 2u);
}

// A length beyond what the relay ever takes means the host is out of step:
// the connection is closed at once instead of the announced bytes (up to
// 64 KiB of later requests) being swallowed.
TEST_F(SupportRelayTest, AnOversizeLengthClosesTheConnectionAtOnce) {
    for (int length : {255, 0xFFFF}) {
        SCOPED_TRACE(length);
        events.clear();
        connectRelay();
        Bytes stream = Mbap(0xDEAD, {0x01, 0x06}, length);
        const Bytes next = Mbap(0x1234, kReadTwo);
        stream.insert(stream.end(), next.begin(), next.end());
        peer.send(stream);
        ASSERT_TRUE(loop.runUntil([&] { return events.size() == 2; }, std::chrono::seconds(10)));
        EXPECT_EQ(events.back(), "close");
        EXPECT_NE(relay->CloseReason().find("length"), std::string::npos);
        EXPECT_EQ(relay->Received(), 0u);
        EXPECT_TRUE(peer.receive(1, 200).empty()); // closed, nothing answered
        relay.reset();
        peer.close();
    }
}

// A request cut short (here a write of register 10 without its value) is
// dropped after the deadline; the next request is then taken whole, not as
// the missing value of the write followed by garbage.
TEST_F(SupportRelayTest, ARequestCutShortIsDroppedAfterTheDeadline) {
    connectRelay();
    peer.send({0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x0A});
    ASSERT_TRUE(loop.runUntil([&] { return relay->Dropped() == 1; },
                              kPartialRequestDeadline + std::chrono::seconds(5)));
    EXPECT_EQ(relay->Received(), 0u);
    Bytes reply = kReadTwoReply;
    reply[0] = 0x00, reply[1] = 0x03;
    for (int i = 0; i < 2; ++i) { // still in step: a second request is answered too
        peer.send(Mbap(0x0003, kReadTwo));
        EXPECT_EQ(peer.receive(reply.size()), reply); // register 10 still holds 10
    }
    EXPECT_TRUE(relay->Connected());
}

TEST_F(SupportRelayTest, HostClosingMidRequest) {
    connectRelay();
    peer.send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01});
    peer.close();
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(events.back(), "close");
    EXPECT_FALSE(relay->Connected());
    EXPECT_EQ(relay->Received(), 0u);
    relay.reset(); // no notification after destruction
    loop.processPending();
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(SupportRelayTest, RefusedConnectionIsAConnectError) {
    host.close(); // nobody listens there now
    TReverseTcpIpModbusSlaveProtocol r(&local, "127.0.0.1", static_cast<uint16_t>(hostPort), &loop);
    bool error = false;
    r.SetOnConnectError([&](auto*) { error = true; });
    ASSERT_TRUE(r.open());
    EXPECT_FALSE(r.open()); // once only
    EXPECT_TRUE(loop.runUntil([&] { return error; }, std::chrono::seconds(20)));
    EXPECT_FALSE(r.Connected());
    TReverseTcpIpModbusSlaveProtocol noHost(&local, "", 502, &loop);
    EXPECT_FALSE(noHost.open());
}

} // namespace
} // namespace kalvo
