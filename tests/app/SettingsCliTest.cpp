// kalvo-cli settings save/load and readings save against kalvo-sim serving
// the example description: a configuration copied from one rectifier onto
// another, as a production line would from a script.
#include "common/AtomicFile.h"
#include "support/CliSim.h"
#include "support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace kalvo {
namespace {

using test::Process;

const std::string& kDesc = test::ExampleDescription();

// Two rectifiers of one type and a bus module; every command but the raw
// ones is given the description.
struct Rack {
    test::CliSim sim{{"--desc", kDesc, "--type", "KR-4810", "--ids", "1,2", "--type", "KG-100",
                      "--ids", "5", "--user", "2:secret"}};
    const std::string& where = sim.where;
    test::RunResult cli(std::vector<std::string> args) const {
        if (args[0] != "write" && args[0] != "read") args.insert(args.end(), {"--desc", kDesc});
        return sim.cli(args);
    }
};

std::string Contents(const std::string& path) {
    std::string data;
    EXPECT_TRUE(ReadFileBytes(path, data)) << path;
    return data;
}

// The "name = value" lines of a device listing for the keys of a settings file.
std::vector<std::string> SettingsLines(const std::string& listing, const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(file);
    bool registers = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[') registers = line != "[general]";
        const auto eq = line.find('=');
        if (!registers || eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const auto at = listing.find("\n" + name + " = ");
        lines.push_back(at == std::string::npos
                            ? name + " missing"
                            : listing.substr(at + 1, listing.find('\n', at + 1) - at - 1));
    }
    return lines;
}

TEST(SettingsCli, SavedSettingsLoadOntoAnotherDeviceOfTheType) {
    Rack rack;
    ASSERT_FALSE(rack.where.empty());
    test::TempDir dir;
    // Device 1 set up differently from the factory values of device 2.
    ASSERT_EQ(rack.cli({"write", "1", "register", "0", "5000"}).exitCode, 0);
    ASSERT_EQ(rack.cli({"write", "1", "register", "5", "3"}).exitCode, 0);
    const std::string file = dir.file("kr.set");
    auto r = rack.cli({"settings", "save", "1", file});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string saved = Contents(file);
    EXPECT_EQ(saved.rfind("[general]\ntableid=KR-4810\ndecimal_separator=.\n", 0), 0u) << saved;
    EXPECT_NE(saved.find("\n\n[holding registers]\nu_set=50.00\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("mode=Equalize\n"), std::string::npos);
    EXPECT_NE(saved.find("[holding string registers]\nsite=Substation 1\n"), std::string::npos);

    const auto before = rack.cli({"device", "2"});
    EXPECT_NE(SettingsLines(before.out, saved),
              SettingsLines(rack.cli({"device", "1"}).out, saved));
    r = rack.cli({"settings", "load", "2", file});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("written u_set=50.00\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written mode=Equalize\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written site=Substation 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written: 3,"), std::string::npos) << r.out;
    // Not a terminal: the progress as plain lines, the step and its end.
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nwriting settings\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nwriting settings: 3 of 3 answered ("), std::string::npos) << r.out;
    const auto one = rack.cli({"device", "1"}), two = rack.cli({"device", "2"});
    EXPECT_EQ(SettingsLines(two.out, saved), SettingsLines(one.out, saved));
    // Every setting but the write-only display_test, which is never read
    // and so has no value to pass on.
    EXPECT_EQ(SettingsLines(two.out, saved).size(), 18u) << saved;
    EXPECT_EQ(saved.find("display_test="), std::string::npos) << saved;

    // Loading it again finds nothing to write.
    r = rack.cli({"settings", "load", "2", file});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("written: 0,"), std::string::npos) << r.out;
}

TEST(SettingsCli, RefusedFilesAndWritesFailTheLoad) {
    Rack rack;
    ASSERT_FALSE(rack.where.empty());
    test::TempDir dir;
    const std::string gateway = dir.file("kg.set");
    ASSERT_EQ(rack.cli({"settings", "save", "5", gateway}).exitCode, 0);
    struct Case {
        std::string file, expect;
    } cases[] = {
        {gateway, "Loading settings failed: the file is for table id \"KG-100\", the device has "
                  "\"KR-4810\""},
        {dir.file("none.set"), "Loading settings failed: no such file"},
    };
    for (const Case& c : cases) {
        auto r = rack.cli({"settings", "load", "1", c.file});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    // A value the register refuses, a reading and a name the type lacks: the
    // rest is written, the refusal fails the load.
    const std::string mixed = dir.file("mixed.set");
    ASSERT_TRUE(WriteFileAtomic(mixed, "[general]\ntableid=KR-4810\ndecimal_separator=,\n\n"
                                       "[holding registers]\ni_limit=7,5\nmode=Sometimes\n"
                                       "u_out=3\nghost=1\n"));
    auto r = rack.cli({"settings", "load", "1", mixed});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("written i_limit=7.5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed mode=Sometimes ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped u_out=3 (read-only)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped ghost=1 (no such register)"), std::string::npos) << r.out;
    EXPECT_NE(rack.cli({"device", "1"}).out.find("i_limit = 7.5 A"), std::string::npos);
    // Credentials without the user id in front are refused before connecting
    // (nothing listens on port 1).
    r = test::run({KALVO_CLI_EXE, "--tcp", "127.0.0.1:1", "settings", "load", "1", mixed, "--desc",
                   kDesc, "--unlock", "--password-uid", "secret"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("UUUUPASSWORD"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    // So are a settings file and a description that cannot be read.
    const std::vector<std::string> unreadable[] = {
        {"settings", "load", "1", dir.file("none.set"), "--desc", kDesc},
        {"settings", "save", "1", dir.file("x.set"), "--desc", dir.file("none.ini")},
        {"readings", "save", "1", dir.file("x.rd"), "--desc", dir.file("none.ini")},
    };
    for (const auto& args : unreadable) {
        std::vector<std::string> argv = {KALVO_CLI_EXE, "--tcp", "127.0.0.1:1"};
        argv.insert(argv.end(), args.begin(), args.end());
        r = test::run(argv);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.out.find("no such file"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("connect"), std::string::npos) << r.out;
    }
}

// Manufacturer settings and M registers of a locked rectifier: written only
// between an unlock and a lock, manufacturer tables signed.
TEST(SettingsCli, ProtectedSettingsNeedTheUnlock) {
    Rack rack;
    ASSERT_FALSE(rack.where.empty());
    test::TempDir dir;
    const std::string file = dir.file("factory.set");
    ASSERT_TRUE(WriteFileAtomic(file, "[general]\ntableid=KR-4810\n\n[holding registers]\n"
                                      "u_min=44.00\n\n[mfg_coils]\nfactory_mode=True\n"));
    auto r = rack.cli({"settings", "load", "1", file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("failed u_min=44.00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed factory_mode=True"), std::string::npos) << r.out;
    r = rack.cli({"settings", "load", "1", file, "--unlock", "--password-uid", "0002secret"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("written u_min=44.00\nwritten factory_mode=True\n"), std::string::npos)
        << r.out;
    const auto listing = rack.cli({"device", "1"}).out;
    EXPECT_NE(listing.find("u_min = 44.00 V"), std::string::npos) << listing;
    EXPECT_NE(listing.find("factory_mode = True"), std::string::npos) << listing;
    // Locked again afterwards: the next change needs the unlock again.
    ASSERT_TRUE(WriteFileAtomic(file, "[general]\ntableid=KR-4810\n\n[holding registers]\n"
                                      "u_min=45.00\n"));
    r = rack.cli({"settings", "load", "1", file, "--password-uid", "0002secret"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("failed u_min=45.00"), std::string::npos) << r.out;
}

// Ctrl+C during a slow load with --unlock stops it, says what was not
// written, and locks the device again: protected settings stay closed.
TEST(SettingsCli, CtrlCStopsALoadAndLocksAgain) {
    test::CliSim sim({"--desc", kDesc, "--type", "KR-4810", "--ids", "1", "--fault", "delay=300"});
    ASSERT_FALSE(sim.where.empty());
    test::TempDir dir;
    const std::string file = dir.file("many.set");
    ASSERT_TRUE(WriteFileAtomic(file, "[general]\ntableid=KR-4810\n\n[holding registers]\n"
                                      "u_min=44.00\nu_max=57.00\nu_set=50.00\ni_limit=9.0\n"
                                      "u_ovp=56.0\nbat_cap=300.0\nt_comp=-70.0\n"));
    Process load(sim.argv({"settings", "load", "1", file, "--desc", kDesc, "--unlock"}));
    ASSERT_TRUE(load.waitFor("writing settings", 30000).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    load.kill(SIGINT);
    const auto status = load.wait(20000);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string out;
    while (auto line = load.readLine(0)) out += *line + "\n";
    EXPECT_NE(out.find("(stopped by Ctrl+C)"), std::string::npos) << out;
    // u_min (holding register 2) is protected: refused, so the lock came.
    const auto r = sim.cli({"write", "1", "register", "2", "4500"});
    EXPECT_EQ(r.out, "result: 4 slave device failure\n");
}

// The unlock's answer lost (the eighth request: identification, five tables,
// the unlock): the device did unlock, so it is locked again before the load
// gives up.
TEST(SettingsCli, LostUnlockAnswerStillEndsLocked) {
    test::CliSim sim(
        {"--desc", kDesc, "--type", "KR-4810", "--ids", "1", "--fault", "no-reply@8*1"});
    ASSERT_FALSE(sim.where.empty());
    test::TempDir dir;
    const std::string file = dir.file("one.set");
    ASSERT_TRUE(WriteFileAtomic(file, "[general]\ntableid=KR-4810\n\n[holding registers]\n"
                                      "u_min=44.00\n"));
    auto r =
        sim.cli({"--timeout", "200", "settings", "load", "1", file, "--desc", kDesc, "--unlock"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("unlock: 255 time-out"), std::string::npos) << r.out;
    r = sim.cli({"write", "1", "register", "2", "4500"});
    EXPECT_EQ(r.out, "result: 4 slave device failure\n");
}

TEST(SettingsCli, ReadingsCarryTheIdentification) {
    Rack rack;
    ASSERT_FALSE(rack.where.empty());
    test::TempDir dir;
    const std::string file = dir.file("kr.rd");
    auto r = rack.cli({"readings", "save", "1", file});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string rd = Contents(file);
    for (const char* part : {"[general]\ntableid=KR-4810\n",
                             "\n\n[input registers]\nu_out=", "\n\n[discrete inputs]\n",
                             "\n\n[input string registers]\nfw_text=KR firmware 1.4.2\n",
                             "\n\n[id basic]\nVendorName=", "\n\n[id regular]\nVendorUrl=",
                             "\n\n[id extended]\nModbusRegisterTableId=KR-4810\n"})
        EXPECT_NE(rd.find(part), std::string::npos) << part << "\n" << rd;
    EXPECT_EQ(rd.find("[holding registers]"), std::string::npos);
    EXPECT_EQ(rack.cli({"readings", "load", "1", file}).exitCode, 2);
}

} // namespace
} // namespace kalvo
