// kalvo-cli's service commands against kalvo-sim, on TCP and on a
// pseudo-terminal, plain and signed; bad values are refused before anything
// is opened.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <memory>

namespace kalvo {
namespace {

using test::Process;

struct Sim {
    std::unique_ptr<Process> process;
    std::string where;
    bool pty;
    explicit Sim(bool onPty) : pty(onPty) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, pty ? "--rtu" : "--tcp"};
        if (!pty) argv.push_back("127.0.0.1:0");
        for (auto s : {"--ids", "3", "--user", "2:secret"}) argv.push_back(s);
        process = std::make_unique<Process>(argv);
        if (pty)
            where = process->waitFor("port: ").value_or("");
        else if (auto port = process->waitFor("tcp: 127.0.0.1:"))
            where = "127.0.0.1:" + *port;
    }
    test::RunResult cli(std::vector<std::string> args) const {
        std::vector<std::string> argv = {KALVO_CLI_EXE, pty ? "--rtu" : "--tcp", where};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, "", 60000);
    }
};

TEST(ServiceCli, CommandsOnTcpAndPty) {
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        Sim sim(pty);
        ASSERT_FALSE(sim.where.empty());
        struct Step {
            std::vector<std::string> args;
            int exit;
            const char* out;
        };
        const Step steps[] = {
            {{"sn", "3"}, 0, "serial number: 1234567\n"},
            {{"sn", "3", "4294967295"}, 0, "serial number: 4294967295\n"},
            {{"flags", "3", "0x00A5"}, 0, "flags: 0x00A5 (165)\n"},
            {{"flags", "3", "7", "--signed", "--password-uid", "0002secret"},
             0,
             "flags: 0x0007 (7)\n"},
            {{"config", "3", "258", "--hmac", "--password-uid", "0002secret"},
             0,
             "config: 0x0102 (258)\n"},
            {{"scales", "3", "100", "200"}, 0, "scales: 100 200\n"},
            {{"comm", "3"}, 0, "slave id: 3\ngroup id: 0\nbaud: 19200\nformat: 8E1 RTU\n"},
            {{"sysinfo", "3"}, 0, "values: 1 2 0 0 3 0 0 0\nwords: 256 0 0 0\n"},
            // Signed without credentials: the device refuses, nothing changes.
            {{"flags", "3", "1", "--signed"},
             1,
             "setting flag register failed: 1 illegal function\n"},
            {{"flags", "3"}, 0, "flags: 0x0007 (7)\n"},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.args[0] + (s.args.size() > 2 ? " " + s.args[2] : ""));
            auto r = sim.cli(s.args);
            EXPECT_EQ(r.exitCode, s.exit);
            EXPECT_EQ(r.out, s.out);
        }
    }
}

// Values out of range never reach a connection: there is none to reach here,
// and the refusal comes before any attempt to open one.
TEST(ServiceCli, ValuesCheckedBeforeSending) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"sn", "3", "4294967296"}, "serial number 4294967296 is above 4294967295"},
        {{"sn", "3", "99999999999999999999999"}, "is above 4294967295"},
        {{"sn", "3", "-1"}, "serial number cannot be negative: -1"},
        {{"sn", "3", "12a"}, "serial number: not a number: 12a"},
        {{"flags", "3", "65536"}, "flags: 65536 is outside 0..65535"},
        {{"scales", "3", "1"}, "scales takes ID [U I]"},
        {{"clock", "3", "now"}, "sync or nothing"},
        {{"comm", "0"}, "broadcast"},
        {{"sn", "0"}, "broadcast"},
        {{"clock", "0"}, "broadcast"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KALVO_CLI_EXE, "--tcp", "127.0.0.1:1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::run(argv, "", 60000);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("cannot connect"), std::string::npos);
    }
}

} // namespace
} // namespace kalvo
