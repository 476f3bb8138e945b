// The simulated device types of examples/kalvodef.ini against the
// definition-driven master, in process: every line of the example parses,
// loading and discovery agree, and the maker's functions (strings, event
// log, clock, store, lock, manufacturer tables) answer what the master reads.
#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"
#include "engine/AdvModbusMasterDevice.h"
#include "engine/ScriptedProtocol.h"
#include "model/DeviceDescription.h"
#include "model/ModbusRegisters.h"
#include "model/ServiceConstants.h"
#include "sim/SimRectifier.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kalvo {
namespace {

using test::ScriptedProtocol;
using Frame = ScriptedProtocol::Frame;

const std::string kExample = std::string(KALVO_SOURCE_DIR) + "/examples/kalvodef.ini";
const char* const kTypes[] = {"KR-4810", "KR-2420", "KG-100", "KM-10"};
const char* const kPrefixes[] = {"id_", "co_", "ir_", "hr_", "is_", "hs_", "mfgco_", "mfghr_"};

TFixedFormatMemIniFile& exampleFile() {
    static TFixedFormatMemIniFile file;
    static bool loaded = false;
    if (!loaded) {
        std::string data;
        EXPECT_TRUE(ReadFileBytes(kExample, data));
        file.SetText(data);
        loaded = true;
    }
    return file;
}

// The example imported as the program imports it.
struct Store {
    TFixedFormatMemIniFile ini;
    Store() { EXPECT_TRUE(ImportDescriptionFile(exampleFile(), ini, TVersionInfo())); }
};

// One simulated device of a type behind a master on an in-process bus.
struct Rig {
    ScriptedProtocol bus;
    sim::SimDevice slave{1};
    std::shared_ptr<sim::SimRectifier> model;
    std::vector<std::string> warnings;
    TAdvModbusMasterDevice dev{&bus, 1, "dev"};
    explicit Rig(const std::string& type, const std::string& storeDir = "") {
        model = sim::SimRectifier::Attach(slave, sim::LoadSimType(exampleFile(), type), {storeDir},
                                          &warnings);
        bus.bus = [this](const Frame& rq) {
            sim::Pdu answer = slave.handle(sim::Pdu(rq.begin() + 1, rq.end()), false);
            Frame reply{rq[0]};
            reply.insert(reply.end(), answer.begin(), answer.end());
            return reply;
        };
    }
    void run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 10); ++i) model->tick(slave, 0.1);
    }
    double value(const std::string& name) { return model->value(slave, name).value_or(-1e9); }
    // A request of the maker's functions with its raw reply.
    Frame send(Frame rq) {
        rq.insert(rq.begin(), 1);
        return bus.bus(rq);
    }
    void load(Store& s, const std::string& type) { dev.ReadFromIniFile(s.ini, type, nullptr); }
    TModbusMasterRegister* reg(int kind, const std::string& name) {
        return static_cast<TModbusMasterRegister*>(dev.GetRegistersByType(kind)->FindByName(name));
    }
};

TEST(ExampleDescription, EveryLineAndKeyIsUsable) {
    auto& file = exampleFile();
    ASSERT_TRUE(DescriptionFileAccepted(file, TVersionInfo()));
    Store store;
    for (const char* type : kTypes) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(store.ini.SectionExists(type));
        size_t lines = 0;
        for (const auto& [key, value] : store.ini.ReadSectionPairs(type)) {
            EXPECT_NE(key[0], '|') << "simulator keys must not reach the store";
            for (const char* prefix : kPrefixes) {
                if (key.rfind(prefix, 0) != 0) continue;
                TModbusMasterHoldingRegister reg(nullptr, 0);
                EXPECT_TRUE(reg.SetDefinitionString(value)) << key << "=" << value;
                EXPECT_FALSE(reg.Definition().Name().empty()) << key;
                EXPECT_FALSE(reg.Definition().Group().empty()) << key << " has no group";
                ++lines;
            }
        }
        EXPECT_GT(lines, 3u);
        // The simulator finds every register its model keys name.
        Rig rig(type);
        EXPECT_EQ(rig.warnings, std::vector<std::string>{});
    }
    // The base section is only imported, its keys reach the rectifier types.
    EXPECT_FALSE(store.ini.SectionExists("base_rectifier"));
    EXPECT_EQ(store.ini.ReadString("KR-2420", "er_0001", ""), "alarm;\"Output over-voltage\"");
    // Every capability key the service commands look for, somewhere.
    for (const char* key :
         {"set_serialnumber", "calibrate", "set_scales", "clock_sync", "flags", "config",
          "extension_board", "sweep", "firmware_update", "doc_url", "match_supported",
          "init_stages", "run_stages", "turnaround_delay", "register_max_trans", "idir_map"}) {
        bool found = false;
        for (const char* type : kTypes) found = found || store.ini.ValueExists(type, key);
        EXPECT_TRUE(found) << key;
    }
    EXPECT_EQ(store.ini.ReadString("KR-2420", "manufacturer", ""), "hmac");
    EXPECT_TRUE(ReadDescriptionBool(store.ini, "KG-100", "ecapsulation_udp", false));
    EXPECT_FALSE(ReadDescriptionBool(store.ini, "KM-10", "autodetect", true));
}

// The device describes itself exactly as the description does: what the
// master discovers is what it would have loaded.
TEST(SimulatedTypes, DefinitionLinesFollowTheMastersLoader) {
    // A key with its prefix twice and lines the loader refuses: the simulator
    // makes the registers the master makes and warns of the lines it warns of.
    TFixedFormatMemIniFile file;
    file.SetText("[general]\nfile_type=kalvo definition file\nprogram_versions=*.*.*.*\n"
                 "[T]\n"
                 "hr_0000=E;3;\"First?g=Output\";first;\"%.1f\";0;100\n"
                 "hr_hr_0001=E;3;\"Second?g=Output\";second;\"%.1f\";0;100\n"
                 "hr_0002=E;x;\"Third?g=Output\";third;\"%.1f\";0;100\n"
                 "ir_zz=E;3;\"Fourth?g=Output\";fourth;\"%.1f\";0;100\n");
    sim::SimDevice slave{1};
    std::vector<std::string> warnings;
    auto model = sim::SimRectifier::Attach(slave, sim::LoadSimType(file, "T"), {}, &warnings);
    EXPECT_TRUE(model->value(slave, "first").has_value());
    EXPECT_TRUE(model->value(slave, "second").has_value());
    EXPECT_FALSE(model->value(slave, "third").has_value());
    std::vector<std::string> master;
    for (const std::string& w : DescriptionSectionWarnings(file, "T")) master.push_back("T: " + w);
    ASSERT_EQ(master.size(), 2u);
    for (const std::string& w : master)
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end())
            << w << " missing from the simulator's warnings";
}

TEST(SimulatedTypes, DiscoveryMatchesTheDescription) {
    Store store;
    for (const char* type : kTypes) {
        SCOPED_TRACE(type);
        Rig loaded(type), discovered(type);
        loaded.load(store, type);
        ASSERT_EQ(discovered.dev.AutoGenerateUsedRegisters(1, 255), meOk);
        ASSERT_EQ(discovered.dev.AutoGenerateFormatInfo(1), meOk);
        TFixedFormatMemIniFile a, b;
        loaded.dev.WriteToInifile(a, "t");
        discovered.dev.WriteToInifile(b, "t");
        // The input map is the description's own: discovery finds the
        // registers it maps onto, not the map.
        a.DeleteKey("t", "idir_map");
        EXPECT_EQ(a.GetText(), b.GetText());
        // Every table reads back in full.
        for (auto* dev : {&loaded.dev, &discovered.dev}) {
            EXPECT_EQ(dev->ReadHoldingRegisters(1), meOk);
            EXPECT_EQ(dev->ReadInputRegisters(1), meOk);
            EXPECT_EQ(dev->ReadCoils(1), meOk);
            EXPECT_EQ(dev->ReadInputDiscretes(1), meOk);
            EXPECT_EQ(dev->ReadHoldingStringRegisters(1), meOk);
            EXPECT_EQ(dev->ReadInputStringRegisters(1), meOk);
            if (dev->MfgCoils().Count()) {
                EXPECT_EQ(dev->ReadMfgCoils(1), meOk);
            }
            if (dev->MfgHoldingRegisters()->Count()) {
                EXPECT_EQ(dev->ReadMfgHoldingRegisters(1), meOk);
            }
        }
    }
}

TEST(SimulatedTypes, IdentificationNamesTheTable) {
    for (const char* type : kTypes) {
        Rig rig(type);
        ASSERT_EQ(rig.dev.GetIdentificationExtended(1), meOk) << type;
        // A type that identification must not find reports no table id.
        EXPECT_EQ(rig.dev.IdentificationExtended().ModbusRegisterTableId,
                  std::string(type) == "KM-10" ? "" : type);
    }
}

TEST(SimulatedRectifier, ValuesAndStringsReachTheMaster) {
    Store store;
    Rig rig("KR-4810");
    rig.load(store, "KR-4810");
    ASSERT_EQ(rig.dev.ReadHoldingRegisters(1), meOk);
    ASSERT_EQ(rig.dev.ReadHoldingStringRegisters(1), meOk);
    ASSERT_EQ(rig.dev.ReadInputStringRegisters(1), meOk);
    ASSERT_EQ(rig.dev.ReadMfgHoldingRegisters(1), meOk);
    ASSERT_EQ(rig.dev.ReadMfgCoils(1), meOk);
    struct Case {
        int kind;
        const char* name;
        const char* text;
    } cases[] = {
        {3, "u_set", "53.50"},
        {3, "mode", "Float"},
        {3, "t_comp", "-72.0"},
        {3, "bat_cap", "200.0"},
        {3, "e_limit", "1500.000"},
        {3, "u_trim", "0"},
        {3, "u_ovp", "57.0"},
        {5, "site", "Substation 1"},
        {4, "sn_text", "KR-4810001"},
        {7, "u_gain", "32768"},
        {7, "t_offset", "-1.5"},
        {6, "factory_mode", "False"},
        {4, "fw_text", "KR firmware 1.4.2"},
    };
    for (auto& c : cases) {
        auto* reg = rig.reg(c.kind, c.name);
        ASSERT_NE(reg, nullptr) << c.name;
        EXPECT_EQ(reg->AsString(), c.text) << c.name;
    }
    // A text written by the master is what the device then reports.
    auto* site = static_cast<TModbusMasterHoldingStringRegister*>(rig.reg(5, "site"));
    site->SetRemoteValue("North yard");
    ASSERT_EQ(rig.dev.WriteSingleHoldingStringRegister(site, 1), meOk);
    EXPECT_EQ(rig.model->text("site"), "North yard");
    // String registers that do not exist.
    EXPECT_EQ(rig.send({67, 0x00, 0x09}), (Frame{1, 67 | 0x80, 2}));
    EXPECT_EQ(rig.send({68, 0x00, 0x00, 5, 'a'}), (Frame{1, 68 | 0x80, 3})); // length lies
}

// Writes outside a register's limits, to addresses without a register or
// past a list's texts are refused and change nothing.
TEST(SimulatedRectifier, WritesAreChecked) {
    struct Case {
        Frame request;
        uint8_t exception; // 0: accepted
    } cases[] = {
        {{6, 0x00, 0x01, 0x00, 120}, 0},  // current limit 12.0 A, the maximum
        {{6, 0x00, 0x01, 0x00, 121}, 3},  // 12.1 A
        {{6, 0x00, 0x00, 0x10, 0x68}, 3}, // 42.00 V: below u_min (linked)
        {{6, 0x00, 0x05, 0x00, 3}, 0},    // Equalize
        {{6, 0x00, 0x05, 0x00, 4}, 3},    // no fifth charge mode
        {{6, 0x00, 0x04, 0xFE, 0x70}, 3}, // -40.0 V over-voltage limit (signed)
        {{6, 0x00, 0x07, 0x00, 0x00}, 2}, // inside the table, no register there
        {{6, 0x00, 0x02, 0x10, 0x68}, 4}, // protected while locked
        {{16, 0x00, 0x00, 0x00, 0x02, 4, 0x14, 0xB4, 0x00, 0x64}, 0}, // 53.00 V, 10.0 A
        {{16, 0x00, 0x00, 0x00, 0x02, 4, 0x14, 0xB4, 0x00, 0xFF}, 3},
        {{5, 0x00, 0x05, 0xFF, 0x00}, 2},
    };
    for (auto& c : cases) {
        Rig rig("KR-4810");
        const uint16_t before = rig.slave.holding.at(1);
        Frame reply = rig.send(c.request);
        if (c.exception == 0) {
            EXPECT_EQ(reply[1], c.request[0]) << int(c.request[0]) << " " << int(c.request[2]);
        } else {
            EXPECT_EQ(reply, (Frame{1, static_cast<uint8_t>(c.request[0] | 0x80), c.exception}));
            EXPECT_EQ(rig.slave.holding.at(1), before);
        }
    }
}

TEST(SimulatedRectifier, OutputFollowsSetPointAndAlarmsAreLogged) {
    Store store;
    Rig rig("KR-4810");
    rig.load(store, "KR-4810");
    rig.run(15);
    EXPECT_NEAR(rig.value("u_out"), 53.5, 0.1);
    EXPECT_NEAR(rig.value("i_out"), 5.35, 0.2);
    const double before = rig.value("op_time");
    // A lower current limit holds the current and raises the alarm, which
    // the master sees through the carrier input register (idir_map).
    rig.slave.holding.at(1) = 40;
    rig.run(1);
    EXPECT_DOUBLE_EQ(rig.value("i_out"), 4.0);
    EXPECT_NEAR(rig.value("op_time") - before, 1, 0.01);
    ASSERT_EQ(rig.dev.ReadInputRegisters(1), meOk);
    auto* alarm = rig.dev.InputDiscretes().FindByAddress(0x0101);
    ASSERT_NE(alarm, nullptr);
    EXPECT_TRUE(alarm->Value());
    EXPECT_FALSE(rig.dev.InputDiscretes().FindByAddress(0x0100)->Value());
    // Switching the output off lets it fall, and clears the alarm.
    rig.slave.coils.at(0) = 0;
    rig.run(10);
    EXPECT_LT(rig.value("u_out"), 1.0);
    TLoggedMessages log;
    uint32_t uptime = 0;
    ASSERT_EQ(rig.dev.GetLoggedMessages(log, uptime, 1), meOk);
    std::vector<int> codes;
    for (auto& m : log) codes.push_back(m.MessageNr);
    EXPECT_EQ(codes, (std::vector<int>{10, 2, -2}));
}

TEST(SimulatedRectifier, EventLogSpansSeveralReplies) {
    Rig rig("KR-4810");
    rig.run(15);
    for (int i = 0; i < 20; ++i) { // each round: the alarm comes and goes
        rig.slave.holding.at(1) = 40;
        rig.run(0.2);
        rig.slave.holding.at(1) = 100;
        rig.run(0.2);
    }
    ASSERT_EQ(rig.model->log().size(), 41u);
    TLoggedMessages log;
    uint32_t uptime = 0;
    rig.bus.requests.clear();
    ASSERT_EQ(rig.dev.GetLoggedMessages(log, uptime, 1), meOk);
    ASSERT_EQ(log.size(), 41u);
    EXPECT_EQ(rig.bus.requests.size(), 4u); // 16 + 16 + 9, then none
    EXPECT_EQ(rig.bus.requests[2][4], 32);  // the start index of the third
    EXPECT_EQ(log[0].MessageNr, 10);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].MessageNr, i % 2 ? 2 : -2) << i;
    // Clearing empties it.
    ASSERT_EQ(rig.dev.ClearLoggedMessages(1), meOk);
    ASSERT_EQ(rig.dev.GetLoggedMessages(log, uptime, 1), meOk);
    EXPECT_TRUE(log.empty());
    // The device keeps its newest 200 entries only.
    for (int i = 0; i < 150; ++i) {
        rig.slave.holding.at(1) = 40;
        rig.run(0.2);
        rig.slave.holding.at(1) = 100;
        rig.run(0.2);
    }
    ASSERT_EQ(rig.dev.GetLoggedMessages(log, uptime, 1), meOk);
    EXPECT_EQ(log.size(), 200u);
}

TEST(SimulatedRectifier, ClockKeepsTheTimeSet) {
    Rig rig("KR-4810");
    const TDateTime set = EncodeDate(2024, 5, 17) + EncodeTime(13, 15, 30, 0);
    ASSERT_EQ(rig.dev.SetDateTime(1, set), meOk);
    TDateTime got = 0;
    ASSERT_EQ(rig.dev.GetDateTime(got, 1), meOk);
    EXPECT_NEAR((got - set) * 86400, 0, 2);
    // A date that does not exist is refused.
    Frame bad = {66, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x02, 0x00, 30, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rig.send(bad), (Frame{1, 66 | 0x80, 3}));
}

TEST(SimulatedRectifier, StoreAndRestoreSettings) {
    Store store;
    Rig rig("KR-4810");
    rig.load(store, "KR-4810");
    auto* uSet = static_cast<TModbusMasterHoldingRegister*>(rig.reg(3, "u_set"));
    auto write = [&](uint16_t word) {
        rig.slave.holding.at(0) = word; // as a write from the master leaves it
        rig.slave.holding.at(0x0d) = word % 2;
    };
    write(5001);
    ASSERT_EQ(rig.dev.StoreEeprom(1), meOk);
    write(5200);
    ASSERT_EQ(rig.dev.RestoreEeprom(1), meOk);
    ASSERT_EQ(rig.dev.ReadHoldingRegisters(1), meOk);
    EXPECT_EQ(uSet->AsString(), "50.01");
    // Settings without E are not in the non-volatile memory.
    EXPECT_EQ(rig.slave.holding.at(0x0d), 0);
    EXPECT_EQ(rig.send({70, 0x00}), (Frame{1, 70 | 0x80, 3}));
}

TEST(SimulatedRectifier, NonVolatileMemoryOutlivesTheDevice) {
    test::TempDir dir;
    {
        Rig rig("KR-4810", dir.path());
        rig.slave.holding.at(0) = 5111;
        rig.slave.holding.at(1) = 55;
        ASSERT_EQ(rig.dev.StoreEeprom(1), meOk);
        rig.slave.holding.at(1) = 66; // not stored
        ASSERT_EQ(rig.dev.SetDateTime(1, EncodeDate(2030, 1, 2) + EncodeTime(3, 4, 5, 0)), meOk);
    }
    {
        Rig rig("KR-4810", dir.path());
        EXPECT_TRUE(rig.warnings.empty());
        EXPECT_EQ(rig.slave.holding.at(0), 5111);
        EXPECT_EQ(rig.slave.holding.at(1), 55);
        TDateTime got = 0;
        ASSERT_EQ(rig.dev.GetDateTime(got, 1), meOk);
        int y, m, d;
        DecodeDate(got, y, m, d);
        EXPECT_EQ(y, 2030);
    }
    // Another type's memory is not taken over; a broken file neither.
    for (const char* content : {"[device]\ntype=KR-2420\n[nv]\nhr_0000=2222\n",
                                "[device]\ntype=KR-4810\n[nv]\nhr_0000=banana\nhs_0000=hex:4\n"}) {
        ASSERT_TRUE(WriteFileAtomic(dir.file("kalvo-sim-1.ini"), content));
        Rig rig("KR-4810", dir.path());
        EXPECT_EQ(rig.slave.holding.at(0), 5350) << content;
        EXPECT_EQ(rig.model->text("site"), "Substation 1");
    }
}

TEST(SimulatedRectifier, LockGuardsProtectedSettings) {
    Rig rig("KR-4810");
    const Frame writeMin = {6, 0x00, 0x02, 0x10, 0x68};
    EXPECT_EQ(rig.send(writeMin)[1], 6 | 0x80);
    ASSERT_EQ(rig.dev.Unlock(1), meOk);
    EXPECT_EQ(rig.send(writeMin), (Frame{1, 6, 0x00, 0x02, 0x10, 0x68}));
    ASSERT_EQ(rig.dev.Lock(1), meOk);
    EXPECT_TRUE(rig.slave.service.locked());
    // A wrong access code leaves it locked.
    Frame wrong = {100, 0x00, 0x00};
    wrong.insert(wrong.end(), kUnlockAccessCode.begin(), kUnlockAccessCode.end());
    wrong.back() ^= 1;
    EXPECT_EQ(rig.send(wrong), (Frame{1, 100 | 0x80, 3}));
    EXPECT_TRUE(rig.slave.service.locked());
    // Trim is a protected change, and only for a type that calibrates.
    const Frame trim = {66, 0x00, 0x01, 0x01, 0x00, 0x00, 0x20};
    EXPECT_EQ(rig.send(trim), (Frame{1, 66 | 0x80, 4}));
    ASSERT_EQ(rig.dev.Unlock(1), meOk);
    EXPECT_EQ(rig.send(trim), (Frame{1, 66, 0x00, 0x01, 0x01, 0x00, 0x00, 0x20}));

    // The gateway has no lock: the command runs and no lock is sent.
    Rig gateway("KG-100");
    bool ran = false;
    EXPECT_EQ(gateway.dev.Unlocked(1,
                                   [&] {
                                       ran = true;
                                       return meOk;
                                   }),
              meOk);
    EXPECT_TRUE(ran);
    ASSERT_EQ(gateway.bus.requests.size(), 1u);
    EXPECT_EQ(gateway.bus.requests[0][1], 100);
    EXPECT_EQ(gateway.send(trim), (Frame{1, 66 | 0x80, 1}));
}

TEST(SimulatedRectifier, ManufacturerTablesAndMalformedMakerRequests) {
    Rig rig("KR-4810");
    struct Case {
        Frame request, reply;
    } cases[] = {
        {{103, 0x00, 0x87, 0x00, 0x00, 0x00, 0x02}, {1, 103, 0x87, 4, 0, 0x80, 0x00, 0x80, 0x00}},
        {{103, 0x00, 0x86, 0x00, 0x00, 0x00, 0x01}, {1, 103, 0x86, 1, 0, 0x00}},
        {{103, 0x00, 0x87, 0x00, 0x00, 0x00, 0x04}, {1, 103 | 0x80, 2}}, // past the table
        {{103, 0x00, 0x87, 0x00, 0x00}, {1, 103 | 0x80, 3}},
        {{66, 0x00, 0x81, 0x09, 0x00, 0x00}, {1, 66 | 0x80, 2}}, // kind 9
        {{66, 0x00, 0x88, 0x03, 0x00, 0x40}, {1, 66 | 0x80, 2}}, // index past the end
        {{66, 0x00, 0x81, 0x06, 0x00, 0x00}, {1, 66, 0x00, 0x81, 6, 0, 0, 1, 0x00, 0x00}},
        {{66, 0x00, 0x81, 0x06, 0x00, 0x01}, {1, 66, 0x00, 0x81, 6, 0, 1, 0}},
        {{66, 0x00, 0x77}, {1, 66 | 0x80, 1}},
        {{69, 0x00}, {1, 69 | 0x80, 3}},
        {{71}, {1, 71}},
    };
    for (auto& c : cases) EXPECT_EQ(rig.send(c.request), c.reply) << int(c.request[0]);
}

// A device put back to a copy taken before it ran behaves from then on as
// one that never ran: the process model, the event log and what requests
// wrote are state, not the parsed type.
TEST(SimulatedRectifier, RestoredStateBehavesAsNew) {
    Rig fresh("KR-4810"), used("KR-4810");
    const sim::SimDevice slave = used.slave;
    const sim::SimRectifier pristine = *used.model;
    used.run(15);
    used.slave.holding.at(1) = 40; // the current limit alarm comes
    used.run(1);
    used.model->logEvent(7, 3);
    used.send({103, 0x00, 0x87, 0x00, 0x00, 0x00, 0x01, 2, 0x12, 0x34}); // manufacturer table
    ASSERT_NE(used.value("op_time"), fresh.value("op_time"));

    used.model->restoreState(pristine);
    const auto model = used.slave.extension;
    used.slave = slave;
    used.slave.extension = model;
    EXPECT_EQ(used.model->log().size(), fresh.model->log().size());
    EXPECT_EQ(used.send({103, 0x00, 0x87, 0x00, 0x00, 0x00, 0x01}),
              fresh.send({103, 0x00, 0x87, 0x00, 0x00, 0x00, 0x01}));
    used.run(5);
    fresh.run(5);
    for (const char* name : {"u_out", "i_out", "op_time"})
        EXPECT_DOUBLE_EQ(used.value(name), fresh.value(name)) << name;
}

} // namespace
} // namespace kalvo
