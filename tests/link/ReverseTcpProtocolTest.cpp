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

// Length fields that leave no function code, or a PDU beyond 253 bytes, are
// dropped without a reply and without reaching the bus; the stream stays in
// step and the next request is answered.
TEST_F(SupportRelayTest, MalformedLengthsAreDropped) {
    connectRelay();
    Bytes stream;
    for (int length : {0, 1}) {
        Bytes f = Mbap(0xDEAD, {}, length);
        if (length == 1) f.push_back(0x01);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes oversize(255, 0x01);
    oversize[1] = 0x10;
    const Bytes big = Mbap(0xDEAD, oversize);
    stream.insert(stream.end(), big.begin(), big.end());
    const Bytes good = Mbap(0x1234, kReadTwo);
    stream.insert(stream.end(), good.begin(), good.end());
    peer.send(stream);
    EXPECT_EQ(peer.receive(kReadTwoReply.size()), kReadTwoReply);
    EXPECT_TRUE(peer.receive(1, 200).empty());
    EXPECT_EQ(relay->Dropped(), 3u);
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
