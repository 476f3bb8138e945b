// Tunnelling Modbus TCP clients to the devices behind a gateway, end to end:
// the function 108 request on the wire, the one server among several devices,
// and real clients (mbpoll, pymodbus) reading the simulated gateway's devices
// through `kalvo-cli encap` over TCP and over a pseudo-terminal.
#include "link/EncapsulationServer.h"
#include "link/IpModbusMasterProtocol.h"
#include "link/LoopbackSocket.h"
#include "engine/AdvModbusMasterDevice.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kalvo {
namespace {

using test::Bytes;
using test::Process;

// kalvo-sim with gateway 5 and plain slaves 1 and 2 behind it.
struct GatewaySim {
    // Owns the simulator process, which ends when the struct goes; the tests build it only with
    // "tcp" or "rtu" as kind.
    std::unique_ptr<Process> process;
    // The options kalvo-cli needs to reach this simulator; EncapCli and the cli lambda put them
    // before the command.
    std::vector<std::string> connection; // the cli options that reach it
    // Set only for "tcp" and stays 0 for "rtu"; only the tests that open a Modbus TCP master
    // straight to the simulator use it.
    uint16_t tcpPort = 0;
    explicit GatewaySim(const std::string& kind) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, "--" + kind};
        // Port 0 lets the system choose a free port, which the simulator then prints after "tcp:
        // ".
        if (kind == "tcp") argv.push_back("127.0.0.1:0");
        argv.insert(argv.end(), {"--ids", "5", "--gateway", "5:1,2"});
        process = std::make_unique<Process>(argv);
        if (kind == "tcp") {
            auto where = process->waitFor("tcp: ").value_or("");
            connection = {"--tcp", where};
            tcpPort = static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
        } else {
            // Over a pseudo-terminal the simulator prints its device path after "port: ", and the
            // cli also needs the serial format.
            connection = {"--rtu", process->waitFor("port: ").value_or(""), "--format", "8N1"};
        }
    }
};

// `kalvo-cli encap 5` on the gateway; the port it listens on.
struct EncapCli {
    std::unique_ptr<Process> process;
    int port = 0;
    explicit EncapCli(const GatewaySim& sim) {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), sim.connection.begin(), sim.connection.end());
        argv.insert(argv.end(), {"encap", "5", "--listen", "127.0.0.1:0"});
        process = std::make_unique<Process>(argv);
        auto where = process->waitFor("listening: ");
        // The port stays 0 if no "listening: " line comes; the tests check that it is above 0
        // before they use it.
        if (where) port = std::stoi(where->substr(where->rfind(':') + 1));
    }
};

TEST(Encapsulation, TunnelledRequestOnTheWire) {
    GatewaySim sim("tcp");
    // A master protocol opened straight to the simulator, without kalvo-cli, so the bytes it sends
    // can be checked.
    tTcpIpModbusMasterProtocol protocol("t");
    protocol.SetAddress("127.0.0.1");
    protocol.SetPort(sim.tcpPort);
    ASSERT_TRUE(protocol.Open());
    TAdvModbusMasterDevice gateway(&protocol, 5);
    // Unit 1, function 3, start address 0, two registers: the request that is tunnelled whole to
    // the device behind gateway 5.
    const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    std::vector<uint8_t> reply;
    ASSERT_EQ(gateway.TxRxEncapsulate(request.data(), request.size(), reply), meOk);
    const TModRxTxLog& sent = protocol.LastSent();
    // After the 6-byte MBAP header the frame is addressed to gateway unit 5 with function 108 and
    // ends with the six request bytes unchanged.
    EXPECT_EQ(Bytes(sent.buf.begin() + 6, sent.buf.begin() + sent.length),
              (Bytes{0x05, 108, 0x00, 0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
    // Unit 1's reply as the device gives it: byte count 4, then registers 0 and 1 holding 0 and 1.
    EXPECT_EQ(reply, (Bytes{0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01}));

    // Nobody behind the gateway answers for unit 9; out-of-bound requests never leave.
    const Bytes missing{0x09, 0x03, 0x00, 0x00, 0x00, 0x01};
    // 0x0B is the Modbus exception "gateway target device failed to respond", handed back as the
    // result.
    EXPECT_EQ(gateway.TxRxEncapsulate(missing.data(), missing.size(), reply), 0x0B);
    EXPECT_TRUE(reply.empty());
    const Bytes tooLong(249, 0x01);
    // 249 bytes is refused with illegal data value before anything is sent.
    EXPECT_EQ(gateway.TxRxEncapsulate(tooLong.data(), tooLong.size(), reply), meIllegalDataValue);
}

// One server for the program: requests go to the device bound last, and
// removing any other device neither stops it nor leaves it pointing at the
// removed one.
TEST(Encapsulation, ServerFollowsTheDeviceBoundLast) {
    GatewaySim sim("tcp");
    tTcpIpModbusMasterProtocol protocol("t");
    protocol.SetAddress("127.0.0.1");
    protocol.SetPort(sim.tcpPort);
    ASSERT_TRUE(protocol.Open());
    TEncapsulationServer server;
    // Unit 7 is bound first and the gateway last, so the server must follow the later binding.
    auto first = std::make_unique<TAdvModbusMasterDevice>(&protocol, 7); // no such device
    first->SetEncapsulationTCPServer(&server);
    auto last = std::make_unique<TAdvModbusMasterDevice>(&protocol, 5);
    last->SetEncapsulationTCPServer(&server);
    // Port 0 makes the server pick one; BoundPort reports it to the client below.
    ASSERT_TRUE(last->EncapsulationServerStart(0, "127.0.0.1"));
    // Stopping and destroying the earlier device must leave the server running and serving the
    // last one.
    first->EncapsulationServerStop();
    first.reset();
    ASSERT_TRUE(server.Active());

    test::LoopbackSocket client;
    ASSERT_TRUE(client.connect(server.BoundPort()));
    // Transaction 0x0A0B; unit 2, read one holding register at address 10.
    client.send(test::Mbap(0x0A0B, {0x02, 0x03, 0x00, 0x0A, 0x00, 0x01}));
    // The MBAP header echoes 0x0A0B with length 5 (unit, function, byte count, two data bytes),
    // and the register holds 10.
    EXPECT_EQ(client.receive(11), (Bytes{0x0A, 0x0B, 0, 0, 0, 5, 0x02, 0x03, 0x02, 0x00, 0x0A}));

    // Destroying the device bound last stops the server and closes the client's connection.
    last.reset();
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(client.closedByPeer());
}

// Real clients through `kalvo-cli encap`, with the gateway on TCP and on a pty.
class RealClientsThroughEncap : public ::testing::TestWithParam<const char*> {};

// mbpoll's "[ref]: \tvalue" lines as "ref=value" words.
std::string mbpollValues(const std::string& out) {
    std::istringstream in(out);
    std::string line, values;
    while (std::getline(in, line)) {
        // Header and blank lines are skipped; only "[ref]:" lines carry values.
        if (line.empty() || line[0] != '[') continue;
        const auto close = line.find("]:");
        std::string value = line.substr(close + 2);
        value.erase(0, value.find_first_not_of(" \t"));
        // "[3]: \t2" gives close 2, value " \t2" trimmed to "2", and the word "3=2".
        values += (values.empty() ? "" : " ") + line.substr(1, close - 1) + "=" + value;
    }
    return values;
}

TEST_P(RealClientsThroughEncap, Mbpoll) {
    if (!test::haveProgram("mbpoll")) GTEST_SKIP() << "mbpoll missing";
    GatewaySim sim(GetParam());
    EncapCli encap(sim);
    ASSERT_GT(encap.port, 0);
    const std::string port = std::to_string(encap.port);
    // Slave 1, five holding registers from reference 1, one poll only; mbpoll counts references
    // from 1, so reference 1 is address 0.
    auto r = test::run(
        {"mbpoll", "-m", "tcp", "-p", port, "-a", "1", "-r", "1", "-c", "5", "-1", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(mbpollValues(r.out), "1=0 2=1 3=2 4=3 5=4");
    // Writes 1234 and 5678 to references 11 and 12 of unit 2.
    r = test::run(
        {"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-r", "11", "127.0.0.1", "1234", "5678"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = test::run(
        {"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-r", "10", "-c", "4", "-1", "127.0.0.1"});
    EXPECT_EQ(mbpollValues(r.out), "10=9 11=1234 12=5678 13=12");
    // -t 3 reads input registers; reference 100 is address 99 and holds 1099.
    r = test::run({"mbpoll", "-m", "tcp", "-p", port, "-a", "2", "-t", "3", "-r", "1", "-c", "100",
                   "-1", "127.0.0.1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(mbpollValues(r.out).find("100=1099"), std::string::npos) << r.out;
    // Unit 3 is not behind the gateway.
    r = test::run({"mbpoll", "-m", "tcp", "-p", port, "-a", "3", "-r", "1", "-1", "127.0.0.1"});
    EXPECT_NE(r.out.find("Target device failed to respond"), std::string::npos) << r.out;
    // On SIGINT encap prints how many requests it served and exits with 0.
    encap.process->kill(SIGINT);
    auto served = encap.process->waitFor("served: ");
    ASSERT_TRUE(served);
    // A starts-with check: five requests, one for each mbpoll run above, the refused unit 3
    // included.
    EXPECT_EQ(served->rfind("5 requests", 0), 0u) << *served;
    EXPECT_EQ(encap.process->wait(), 0);
}

TEST_P(RealClientsThroughEncap, Pymodbus) {
    if (!test::havePymodbus()) GTEST_SKIP() << "pymodbus missing";
    GatewaySim sim(GetParam());
    EncapCli encap(sim);
    ASSERT_GT(encap.port, 0);
    const char* script = R"(
import sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=5, retries=0)
assert c.connect()
r = c.read_holding_registers(10, 3, slave=2)
print('holding', *r.registers)
print('write', c.write_registers(100, [7, 65535], slave=1).isError())
print('holding', *c.read_holding_registers(100, 2, slave=1).registers)
print('input', *c.read_input_registers(0, 2, slave=2).registers)
print('coils', *c.read_coils(4, 2, slave=1).bits[:2])
print('missing', c.read_holding_registers(0, 1, slave=9).isError())
c.close()
)";
    // The script prints one line per call; an exception makes it exit nonzero, which the first
    // check catches.
    auto r = test::run({test::kSystemPython, "-c", script, std::to_string(encap.port)});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, "holding 10 11 12\nwrite False\nholding 7 65535\ninput 1000 1001\n"
                     "coils False False\nmissing True\n");
}

// Each parameterised test runs once with the gateway on TCP and once on a pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(Gateway, RealClientsThroughEncap, ::testing::Values("tcp", "rtu"));

TEST(EncapCli, RefusesBadArgumentsAndBusyPorts) {
    GatewaySim sim("tcp");
    auto cli = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {KALVO_CLI_EXE};
        argv.insert(argv.end(), sim.connection.begin(), sim.connection.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv);
    };
    // Usage errors give 2: no unit, unit 0, and a listen address without a port.
    EXPECT_EQ(cli({"encap"}).exitCode, 2);
    EXPECT_EQ(cli({"encap", "0", "--listen", "127.0.0.1:0"}).exitCode, 2);
    EXPECT_EQ(cli({"encap", "5", "--listen", "127.0.0.1"}).exitCode, 2);
    // The simulator's gateway must be one of its devices and have some behind it.
    for (const char* gateway : {"9:1", "1", "1:", "1:300"}) {
        auto bad =
            test::run({KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "1", "--gateway", gateway});
        EXPECT_EQ(bad.exitCode, 2) << gateway << ": " << bad.out;
    }
    test::LoopbackSocket taken;
    // A socket listening here keeps the port busy, so encap's bind fails and it exits with 1, not
    // the usage code 2.
    const int port = taken.listen();
    auto r = cli({"encap", "5", "--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("cannot bind port"), std::string::npos) << r.out;
}

// `kalvo-cli support`: a test support host reads the local simulator.
TEST(SupportCli, RelaysUntilTheHostCloses) {
    auto sim = std::make_unique<Process>(
        std::vector<std::string>{KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "1,2"});
    const std::string where = sim->waitFor("tcp: ").value_or("");
    // The test plays the support host: it listens and kalvo-cli connects out to it.
    test::LoopbackSocket host;
    const int hostPort = host.listen();
    Process cli({KALVO_CLI_EXE, "--tcp", where, "--timeout", "300", "support",
                 "127.0.0.1:" + std::to_string(hostPort)});
    test::LoopbackSocket peer = host.accept();
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(cli.waitFor("connected: 127.0.0.1:"));
    // Transaction 1; unit 2, read two holding registers from address 10.
    peer.send(test::Mbap(0x0001, {0x02, 0x03, 0x00, 0x0A, 0x00, 0x02}));
    // Length 7 covers unit, function, byte count and four data bytes; the registers hold 10 and
    // 11.
    EXPECT_EQ(peer.receive(13),
              (Bytes{0, 1, 0, 0, 0, 7, 0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B}));
    auto line = cli.waitFor("request 1: ");
    ASSERT_TRUE(line);
    // kalvo-cli logs each relayed request with its data in hex and its result.
    EXPECT_EQ(*line, "unit 2 function 3 data 000A0002 -> 0 ok");
    // Unit 7 is not simulated; the host gets an exception reply with function 0x83, and --timeout
    // 300 keeps the wait short.
    peer.send(test::Mbap(0x0002, {0x07, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(peer.receive(10), (Bytes{0, 2, 0, 0, 0, 4, 0x07, 0x83, 0x00, 0xFF}));
    // The host closing the connection ends kalvo-cli with exit code 0.
    peer.close();
    EXPECT_TRUE(cli.waitFor("closed by the support host"));
    EXPECT_EQ(cli.wait(), 0);
}

TEST(SupportCli, UnreachableHostIsReported) {
    auto sim = std::make_unique<Process>(
        std::vector<std::string>{KALVO_SIM_EXE, "--tcp", "127.0.0.1:0", "--ids", "1"});
    const std::string where = sim->waitFor("tcp: ").value_or("");
    // No one listens on this port, so the connect fails and kalvo-cli exits with 1, naming the
    // host it tried.
    const int port = test::freePort();
    auto r =
        test::run({KALVO_CLI_EXE, "--tcp", where, "support", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Failed to connect to Host: '127.0.0.1:" + std::to_string(port) + "'"),
              std::string::npos)
        << r.out;
}

} // namespace
} // namespace kalvo
