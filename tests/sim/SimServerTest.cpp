// The simulator's TCP server under a master that connects for every
// transaction: finished connections must not pile up until the server stops.
#include "sim/SimServer.h"
#include "sim/SimDevice.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kalvo::sim {
namespace {

size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    size_t n = 0;
    while (std::getline(maps, line)) ++n;
    return n;
}

// One connection, one read of holding register 0 of unit 1, then hang up.
bool oneTransaction(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    ok = ok && send(s, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
    uint8_t reply[11];
    size_t got = 0;
    while (ok && got < sizeof reply) {
        const ssize_t k = recv(s, reply + got, sizeof reply - got, 0);
        ok = k > 0;
        if (ok) got += static_cast<size_t>(k);
    }
    close(s);
    return ok && reply[7] == 3;
}

TEST(SimIpServer, ConnectionPerTransactionDoesNotPileUp) {
    SimBus bus;
    bus.add(1);
    SimIpServer server(bus, false);
    const int port = server.Bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::atomic<bool> stop{false};
    std::thread runner([&] { server.Run(stop); });

    ASSERT_TRUE(oneTransaction(port));
    const size_t before = mappingCount();
    int failed = 0;
    for (int i = 0; i < 1500; ++i) failed += oneTransaction(port) ? 0 : 1;
    // Every ended connection's thread kept its stack mapped until the server
    // stopped, two mappings each; a few may still be running here.
    const size_t after = mappingCount();
    stop = true;
    runner.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(server.Connections(), 1501);
    EXPECT_LT(after, before + 200) << "mappings grew from " << before << " to " << after;
}

// A fault with a start ("@M") lets the first M-1 requests through, then
// applies to as many as its count says.
TEST(SimBus, FaultStartsAtTheRequestItNames) {
    SimBus bus;
    bus.add(1);
    std::string error;
    auto f = ParseFault("exception=2@3*2", &error);
    ASSERT_TRUE(f) << error;
    bus.addFault(*f);
    const Pdu read = {3, 0, 0, 0, 1};
    std::vector<int> functions;
    for (int i = 0; i < 6; ++i) functions.push_back(bus.handle(1, read).pdu.at(0));
    EXPECT_EQ(functions, (std::vector<int>{3, 3, 0x83, 0x83, 3, 3}));
    for (const char* bad : {"no-reply@0", "no-reply@x*2", "no-reply@"})
        EXPECT_FALSE(ParseFault(bad, &error)) << bad;
}

// No frame carries more than 253 bytes of function code and data: a longer
// request is not one a device could have received, and echoing it
// (diagnostics, return query data) made a reply no frame can carry.
TEST(SimBus, RequestLongerThanAFrameIsNotAnswered) {
    SimBus bus;
    bus.add(1);
    for (size_t size : {253u, 254u, 255u}) {
        Pdu echo(size, 0x27);
        echo[0] = 8;
        echo[1] = echo[2] = 0; // sub-function 0: return query data
        const SimBus::Answer a = bus.handle(1, echo);
        EXPECT_EQ(a.reply, size <= 253) << size;
        if (a.reply) EXPECT_EQ(a.pdu, echo);
    }
}

// A port in use is refused on both transports: a second simulator on the
// same UDP port would quietly answer some of the first one's requests.
TEST(SimIpServer, PortInUseIsRefused) {
    SimBus bus;
    bus.add(1);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        SimIpServer first(bus, udp), second(bus, udp);
        const int port = first.Bind("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        try {
            second.Bind("127.0.0.1", port);
            ADD_FAILURE() << "bound twice";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace
} // namespace kalvo::sim
