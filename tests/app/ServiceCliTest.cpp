// kalvo-cli's service commands against kalvo-sim, on TCP and on a
// pseudo-terminal, plain and signed; bad values are refused before anything
// is opened.
#include "common/TextFormat.h"
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kalvo {
namespace {

using test::Process;

TEST(ServiceCli, CommandsOnTcpAndPty) {
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        test::CliSim sim({"--ids", "3", "--user", "2:secret"}, pty);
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
            {{"sysinfo", "3"},
             0,
             "byte 0: 1\nbyte 1: 2\nbyte 2: 0\nbyte 3: 0\nbyte 4: 3\nbyte 5: 0\nbyte 6: 0\n"
             "byte 7: 0\nword 0: 256 (0x0100)\nword 1: 0 (0x0000)\nword 2: 0 (0x0000)\n"
             "word 3: 0 (0x0000)\n"},
            // Signed without credentials or with wrong ones: the device
            // refuses the signature, nothing changes.
            {{"flags", "3", "1", "--signed"},
             1,
             "setting flag register failed: the device refused the signature: no credentials "
             "given (--password-uid UUUUPASSWORD) (1 illegal function)\n"},
            {{"flags", "3", "1", "--signed", "--password-uid", "0002wrong"},
             1,
             "setting flag register failed: the device refused the signature: wrong user id or "
             "password (1 illegal function)\n"},
            // A user the device does not know gets no session at all.
            {{"flags", "3", "1", "--signed", "--password-uid", "0003secret"},
             1,
             "setting flag register failed: the device refused a session for user id 0003 (2 "
             "illegal data access)\n"},
            {{"flags", "3"}, 0, "flags: 0x0007 (7)\n"},
            {{"unlock", "3"}, 0, "unlocked\n"},
            {{"lock", "3"}, 0, "locked\n"},
            // No event log on this device.
            {{"clear-log", "3"}, 1, "clearing the event log failed: 1 illegal function\n"},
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
// A type described with manufacturer=hmac signs its maker's functions without
// --signed once the description is given; without it the device refuses.
TEST(ServiceCli, DescribedHmacTypeSignsWithoutAsking) {
    std::vector<std::string> args = test::ExampleTypes();
    args.insert(args.end(), {"--user", "2:secret"});
    test::CliSim sim(args);
    ASSERT_FALSE(sim.where.empty());
    auto r = sim.cli({"flags", "3", "5", "--password-uid", "0002secret"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // Unsigned, the refusal is the 1 of a missing function: both are named.
    EXPECT_EQ(r.out, "setting flag register failed: 1 illegal function (also the answer of a "
                     "device that takes it only signed: --signed --password-uid UUUUPASSWORD)\n");
    r = sim.cli(
        {"flags", "3", "5", "--password-uid", "0002secret", "--desc", test::ExampleDescription()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("flags: 0x0005 (5)"), std::string::npos) << r.out;
    // Signed by the description, so a refusal is said as one.
    r = sim.cli(
        {"flags", "3", "6", "--password-uid", "0002wrong", "--desc", test::ExampleDescription()});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, "setting flag register failed: the device refused the signature: wrong user "
                     "id or password (1 illegal function)\n");
}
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
        {{"flags", "3", "1", "--signed", "--password-uid", "2secret"}, "UUUUPASSWORD"},
        {{"sn", "3", "--password-uid", "00x2secret"}, "UUUUPASSWORD"},
        {{"unlock", "3", "4"}, "unlock takes ID"},
        {{"store"}, "store takes ID"},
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

// The housekeeping a script needs around a protected change, on a rectifier
// with a lock, an event log and a clock; flag and configuration bits named
// by the description.
TEST(ServiceCli, ProtectedChangesFromAScript) {
    test::CliSim sim({"--desc", test::ExampleDescription(), "--type", "KR-4810", "--ids", "1"});
    ASSERT_FALSE(sim.where.empty());
    const std::string desc = test::ExampleDescription();
    struct Step {
        std::vector<std::string> args;
        int exit;
        const char* out; // the whole output; "..." stands for any text
    };
    const Step steps[] = {
        // u_min (holding register 2) is protected: refused while locked.
        {{"write", "1", "register", "2", "4500"}, 1, "result: 4 slave device failure\n"},
        {{"unlock", "1"}, 0, "unlocked\n"},
        {{"write", "1", "register", "2", "4500"}, 0, "result: 0 ok\n"},
        {{"lock", "1"}, 0, "locked\n"},
        {{"write", "1", "register", "2", "4400"}, 1, "result: 4 slave device failure\n"},
        {{"store", "1"}, 0, "settings stored\n"},
        {{"clear-log", "1"}, 0, "event log cleared\n"},
        {{"unlock", "0"}, 0, "unlocked (broadcast, not confirmed)\n"},
        // A change sent to every device says what was sent, not nothing.
        {{"flags", "0", "0x0003"}, 0, "flags: 0x0003 (3) (broadcast, not confirmed)\n"},
        {{"config", "0", "2"}, 0, "config: 0x0002 (2) (broadcast, not confirmed)\n"},
        {{"scales", "0", "10000", "10000"}, 0, "scales: 10000 10000 (broadcast, not confirmed)\n"},
        {{"sn", "0", "4810001"}, 0, "serial number: 4810001 (broadcast, not confirmed)\n"},
        {{"clock", "0", "sync"}, 0, "clock: ... (broadcast, not confirmed)\n"},
        {{"config", "1", "0"}, 0, "config: 0x0000 (0)\n"},
        {{"lock", "1"}, 0, "locked\n"},
        {{"flags", "1", "0x0009", "--desc", desc},
         0,
         "flags: 0x0009 (9)\n  0 Remote control = True\n  1 Battery test = False\n"
         "  3 Service mode = True\n"},
        {{"flags", "1", "0x0010", "--desc", desc},
         0,
         "flags: 0x0010 (16)\n  0 Remote control = False\n  1 Battery test = False\n"
         "  3 Service mode = False\n  4 bit 4 = True\n"},
        {{"config", "1", "--desc", desc, "--type", "KR-4810"},
         0,
         "config: 0x0000 (0)\n  0 Temperature sensor = False\n  1 Display = False\n"
         "  2 Battery relay = False\n  3 Fan control = False\n"},
        {{"flags", "1", "--desc", desc, "--type", "KX-1"},
         1,
         "kalvo-cli: ... does not describe table id \"KX-1\"\n"},
        {{"clock", "1", "sync"}, 0, "old clock: ..."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        auto r = sim.cli(s.args);
        EXPECT_EQ(r.exitCode, s.exit) << r.out;
        const std::string want = s.out;
        if (const auto dots = want.find("..."); dots != std::string::npos) {
            const std::string head = want.substr(0, dots), tail = want.substr(dots + 3);
            EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
            EXPECT_TRUE(r.out.size() >= head.size() + tail.size() &&
                        r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
                << r.out;
        } else {
            EXPECT_EQ(r.out, want);
        }
    }
    // The log is empty after clear-log, and the old and the new time are shown.
    auto r = sim.cli({"clock", "1", "sync"});
    EXPECT_NE(r.out.find("\nclock: "), std::string::npos) << r.out;
    r = sim.cli({"log", "1"});
    EXPECT_NE(r.out.find("entries: 0\n"), std::string::npos) << r.out;
}

// A simulated device whose clock starts a day and an hour off: the offset
// is seen, and a synchronisation puts the clock right.
TEST(ServiceCli, ClockOffsetOfTheSimulator) {
    test::CliSim sim({"--desc", test::ExampleDescription(), "--type", "KR-4810", "--ids", "1",
                      "--clock-offset", "-90000"});
    ASSERT_FALSE(sim.where.empty());
    auto day = [](const std::string& out, const char* label) {
        const auto at = out.find(label);
        return at == std::string::npos ? std::string() : out.substr(at + std::strlen(label), 13);
    };
    const std::string now = DateTimeToStr(Now()).substr(0, 13); // "dd-mm-yyyy hh"
    auto r = sim.cli({"clock", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(day(r.out, "clock: "), now) << r.out;
    EXPECT_EQ(day(r.out, "clock: "), DateTimeToStr(Now() - 90000.0 / 86400).substr(0, 13)) << r.out;
    r = sim.cli({"clock", "1", "sync"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(day(r.out, "\nclock: "), DateTimeToStr(Now()).substr(0, 13)) << r.out;
}

} // namespace
} // namespace kalvo
