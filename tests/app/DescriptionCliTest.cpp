// kalvo-cli device and log against kalvo-sim serving the example description
// file, over TCP and over a pseudo-terminal; the simulator's --store memory
// across a restart.
#include "common/AtomicFile.h"
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace kalvo {
namespace {

using test::Process;

const std::string& kExample = test::ExampleDescription();

// kalvo-sim with every example type (test::ExampleTypes) and extra options.
struct Sim : test::CliSim {
    explicit Sim(std::vector<std::string> extra = {}, bool pty = false)
        : CliSim(withTypes(std::move(extra)), pty) {}
    static std::vector<std::string> withTypes(std::vector<std::string> extra) {
        std::vector<std::string> args = test::ExampleTypes();
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// The "[Group]" block of a device listing, up to the next group.
std::string block(const std::string& out, const std::string& group) {
    const auto at = out.find("[" + group + "]\n");
    if (at == std::string::npos) return "";
    const auto end = out.find("\n[", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Register names of a listing, in order.
std::vector<std::string> names(const std::string& out) {
    std::vector<std::string> list;
    size_t from = 0;
    for (size_t eq; (eq = out.find(" = ", from)) != std::string::npos;) {
        const size_t start = out.rfind('\n', eq) + 1;
        list.push_back(out.substr(start, eq - start));
        from = out.find('\n', eq);
        if (from == std::string::npos) break;
    }
    return list;
}

TEST(DeviceCli, PrintsEveryExampleTypeByGroup) {
    Sim sim;
    ASSERT_FALSE(sim.where.empty());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expect;
    } cases[] = {
        {{"device", "1", "--desc", kExample},
         {"table: KR-4810\nregisters: description\n[Output]\nu_set = 53.50 V\ni_limit = 10.0 A\n",
          "[Battery]\nmode = Float\nt_comp = -72.0 mV/K\nbat_cap = 200.0 Ah\ne_limit = 1500.000 "
          "kWh",
          "[Alarms]\nal_ov = False\nal_cl = False\nal_ot = False\nal_mains = False\n",
          "site = Substation 1\ncustomer = 0000\nfw_text = KR firmware 1.4.2\nsn_text = KR-4810001",
          "[Factory]\nfactory_mode = False\nu_gain = 32768\ni_gain = 32768\nt_offset = -1.5 C",
          "coRelay = True\nreset_stats = False\n", "u_trim = 0 mV"}},
        {{"device", "3", "--desc", kExample},
         {"table: KR-2420\n", "u_set = 27.00 V\n", "sn_text = KR-2420003"}},
        {{"device", "5", "--desc", kExample},
         {"table: KG-100\n", "[Bus]\nbus_id = 1\nbaud = 19200\ntimeout = 300 ms\n",
          "[Network]\nhost = gateway-5\nip = 192.0.2.5\n"}},
        {{"device", "7", "--desc", kExample, "--type", "KM-10"},
         {"table: KM-10\n", "[Setup]\nshunt = 500 A\nshunt_mv = 60 mV\n[Readings]\ncurrent = "}},
    };
    for (auto& c : cases) {
        auto r = sim.cli(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        for (auto& e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
        // Helper words, hidden and debugging registers are not listed.
        EXPECT_EQ(r.out.find(" = \n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("loops"), std::string::npos);
    }
    // Identification cannot find the meter's type.
    auto r = sim.cli({"device", "7", "--desc", kExample});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("no register table id; give it with --type"), std::string::npos) << r.out;
    r = sim.cli({"device", "1", "--desc", "/nonexistent/kalvodef.ini"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("no such file"), std::string::npos) << r.out;
}

TEST(DeviceCli, ReadingsMoveAndAlarmsAreLogged) {
    Sim sim({"--tick", "50"});
    ASSERT_FALSE(sim.where.empty());
    const auto first = sim.cli({"device", "1", "--desc", kExample});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto second = sim.cli({"device", "1", "--desc", kExample});
    ASSERT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(block(first.out, "Readings"), block(second.out, "Readings"));
    EXPECT_NE(block(first.out, "Readings").find("u_out = "), std::string::npos);

    // A current limit below the load: the output is held and the alarm comes.
    // The output ramps up after power-up; the load reaches 4 A within seconds.
    ASSERT_EQ(sim.cli({"write", "1", "register", "1", "40"}).exitCode, 0);
    test::RunResult r;
    for (int i = 0; i < 40; ++i) {
        r = sim.cli({"device", "1", "--desc", kExample});
        if (r.out.find("al_cl = True") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(r.out.find("i_out = 4.0 A"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("al_cl = True"), std::string::npos) << r.out;
    r = sim.cli({"log", "1", "--desc", kExample});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("    10  Power up\n"), std::string::npos) << r.out;
    // The alarm may already have gone again (a -2 entry) by the time the log is read.
    EXPECT_NE(r.out.find("     2  Current limit active\n"), std::string::npos) << r.out;
    // Without a description the codes alone.
    r = sim.cli({"log", "1"});
    EXPECT_NE(r.out.find("     2\n"), std::string::npos) << r.out;
    // Outside the register's limits: refused by the device.
    r = sim.cli({"write", "1", "register", "1", "500"});
    EXPECT_NE(r.out.find("result: 3 illegal data value"), std::string::npos) << r.out;
}

// Event times as wall-clock times, and an event that went away named as such.
TEST(DeviceCli, LogShowsTimesAndEventsThatWentAway) {
    Sim sim({"--tick", "50"});
    ASSERT_FALSE(sim.where.empty());
    // The alarm comes with a current limit below the load, and goes again.
    ASSERT_EQ(sim.cli({"write", "1", "register", "1", "40"}).exitCode, 0);
    test::RunResult r;
    for (int i = 0; i < 60 && r.out.find("al_cl = True") == std::string::npos; ++i) {
        r = sim.cli({"device", "1", "--desc", kExample});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_NE(r.out.find("al_cl = True"), std::string::npos) << r.out;
    ASSERT_EQ(sim.cli({"write", "1", "register", "1", "100"}).exitCode, 0);
    for (int i = 0; i < 60 && r.out.find("(gone)") == std::string::npos; ++i) {
        r = sim.cli({"log", "1", "--desc", kExample});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(r.out.find("    -2  Current limit active (gone)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     2  Current limit active\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clock: the device's\n"), std::string::npos) << r.out;
    // Every entry starts with its date and time, "yyyy-mm-dd hh:mm:ss", of
    // this year (the simulated clock runs on this computer's).
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::string year = std::to_string(tm.tm_year + 1900) + "-";
    size_t lines = 0;
    for (size_t at = r.out.find("Current limit active"); at != std::string::npos;
         at = r.out.find("Current limit active", at + 1)) {
        const size_t start = r.out.rfind('\n', at) + 1;
        EXPECT_EQ(r.out.compare(start, year.size(), year), 0) << r.out.substr(start, at - start);
        EXPECT_EQ(r.out[start + 10], ' ');
        EXPECT_EQ(r.out[start + 13], ':');
        ++lines;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_NE(r.out.find("power up: " + year), std::string::npos) << r.out;
}

// A clock that did not answer is not called missing: the times are this
// computer's, and the line says why. (The log takes two requests, the clock
// the third.)
TEST(DeviceCli, LogSaysWhyItUsesThisComputersClock) {
    Sim sim({"--fault", "no-reply@3*1"});
    ASSERT_FALSE(sim.where.empty());
    auto r = sim.cli({"--timeout", "200", "log", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("clock: this computer's (the device's did not answer: 255 time-out)\n"),
              std::string::npos)
        << r.out;
    r = sim.cli({"log", "1"});
    EXPECT_NE(r.out.find("clock: the device's\n"), std::string::npos) << r.out;
}

// Lines with a register key that define no register are named, for device
// and for poll alike; the registers that are fine still work.
TEST(DeviceCli, WarnsOfLinesThatDefineNoRegister) {
    Sim sim;
    ASSERT_FALSE(sim.where.empty());
    test::TempDir dir;
    const std::string file = dir.file("bad.ini");
    ASSERT_TRUE(WriteFileAtomic(file,
                                "[general]\nfile_type=kalvo definition file\n"
                                "program_versions=*.*.*.*\n"
                                "[KR-4810]\nhr_0000=E;3;\"Output voltage\";u_set;\"%.2f\";;;1;100\n"
                                "hr_0001=garbage\nir_zz=;3;\"x\";x\nhr_0004=;99;\"y\";y\n"));
    for (auto args : {std::vector<std::string>{"device", "1", "--desc", file},
                      std::vector<std::string>{"poll", "1", "--desc", file, "--for", "1"}}) {
        auto r = sim.cli(args);
        SCOPED_TRACE(args[0]);
        EXPECT_NE(r.out.find("warning: " + file + ": [KR-4810] hr_0001: not a definition line"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("[KR-4810] hr_0004: not a definition line"), std::string::npos);
        EXPECT_NE(r.out.find("[KR-4810] ir_zz: no hexadecimal address"), std::string::npos);
        EXPECT_EQ(r.out.find("hr_0000:"), std::string::npos) << r.out;
    }
    EXPECT_NE(sim.cli({"device", "1", "--desc", file}).out.find("u_set = 53.50"),
              std::string::npos);
}

// A type the description does not know is read from the device itself.
TEST(DeviceCli, DiscoversAnUnknownType) {
    Sim sim;
    ASSERT_FALSE(sim.where.empty());
    test::TempDir dir;
    const std::string other = dir.file("other.ini");
    ASSERT_TRUE(WriteFileAtomic(other, "[general]\nfile_type=kalvo definition file\n"
                                       "program_versions=*.*.*.*\n"
                                       "[KX-1]\nhr_0000=;3;\"X?g=X\";x\n"));
    for (const char* id : {"1", "5"}) {
        auto known = sim.cli({"device", id, "--desc", kExample});
        auto discovered = sim.cli({"device", id, "--desc", other});
        ASSERT_EQ(discovered.exitCode, 0) << discovered.out;
        EXPECT_NE(discovered.out.find("registers: discovered\n"), std::string::npos);
        EXPECT_EQ(names(discovered.out), names(known.out));
        EXPECT_EQ(block(discovered.out, "Network"), block(known.out, "Network"));
    }
    // A file that is not a description is refused.
    ASSERT_TRUE(WriteFileAtomic(other, "[general]\nfile_type=something else\n"));
    auto r = sim.cli({"device", "1", "--desc", other});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Invalid file"), std::string::npos) << r.out;
}

TEST(DeviceCli, OverAPseudoTerminal) {
    Sim sim({}, true);
    ASSERT_FALSE(sim.where.empty());
    auto r = sim.cli({"device", "2", "--desc", kExample});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("u_set = 53.50 V"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("site = Substation 2"), std::string::npos) << r.out;
    r = sim.cli({"log", "2", "--desc", kExample});
    EXPECT_NE(r.out.find("Power up"), std::string::npos) << r.out;
}

TEST(SimStore, SettingsSurviveARestart) {
    test::TempDir dir;
    {
        Sim sim({"--store", dir.path()});
        ASSERT_FALSE(sim.where.empty());
        ASSERT_EQ(sim.cli({"write", "1", "register", "0", "5000"}).exitCode, 0);
        ASSERT_EQ(sim.cli({"txrx", "1", "70"}).exitCode, 0);                   // store
        ASSERT_EQ(sim.cli({"write", "1", "register", "1", "50"}).exitCode, 0); // not stored
    }
    Sim again({"--store", dir.path()});
    auto r = again.cli({"device", "1", "--desc", kExample});
    EXPECT_NE(r.out.find("u_set = 50.00 V\ni_limit = 10.0 A\n"), std::string::npos) << r.out;
    // Device 2 stored nothing.
    r = again.cli({"device", "2", "--desc", kExample});
    EXPECT_NE(r.out.find("u_set = 53.50 V"), std::string::npos) << r.out;
}

TEST(SimStore, BadStartArguments) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        const char* message;
    } cases[] = {
        {{"--desc", "/nonexistent.ini", "--type", "KR-4810", "--ids", "1"}, "no such file"},
        {{"--desc", kExample, "--type", "KR-9999", "--ids", "1"}, "no device type KR-9999"},
        {{"--desc", kExample, "--type", "base_rectifier", "--ids", "1"}, "is a base section"},
        {{"--desc", kExample, "--type", "KR-4810"}, "needs --ids"},
        {{"--desc", kExample, "--type", "KR-4810", "--ids", "1", "--type", "KG-100", "--ids", "1"},
         "given twice"},
        {{"--type", "KR-4810", "--ids", "1"}, "--type needs --desc FILE"},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv = {KALVO_SIM_EXE, "--tcp", "127.0.0.1:0"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        auto r = test::run(argv, "", 20000);
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace kalvo
