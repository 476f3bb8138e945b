// Settings files against simulated devices: what a file written from one
// device does to that device and to another of its type, register kind by
// register kind, with the writes going out as the polling device's write
// requests and their outcomes coming back on the main thread.
#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "common/IniFilesExt.h"
#include "engine/SimBus.h"
#include "engine/ThreadedModbusMasterDevice.h"
#include "model/HalfPrecisionFloat.h"
#include "model/NumberText.h"
#include "engine/SettingsLoad.h"
#include "sim/SimDescription.h"
#include "sim/SimRectifier.h"
#include "support/TestSupport.h"

#include <bit>
#include <chrono>
#include <gtest/gtest.h>

namespace kalvo {
namespace {

// One register of every kind a setting can have, in every settings table.
const char* const kType = R"([general]
file_type=kalvo definition file
program_versions=2.*.*.*

[TST-ALL]
init_stages=GetId;GetSupReg
run_stages=GetHoldingRegs;GetCoils;GetHoldingStringRegs;GetMfgCoils;GetMfgHoldingRegs
hr_0000=E;0;"Float";f32;"%.1f"
hr_0002=E;1;"Int";i16;"%.1f";;;1;10
hr_0003=E;2;"DInt";i32;"%.0f"
hr_0005=E;3;"Word";w16;"%.1f";;;1;100
hr_0006=E;4;"DWord";u32;"%.0f"
hr_0008=E;5;"List";mode;Alpha;"Beta,2";Gamma
hr_0009=E;9;"DIntMulDiv";i32s;"%.2f";;;1;1000
hr_000b=E;10;"DWordMulDiv";u32s;"%.1f";;;1;100
hr_000d=E;11;"Offset";off;"%.0f"
hr_000e=E;12;"Half";half;"%.1f"
hr_000f=H;3;"Hidden";hid;"%.0f"
co_0000=E;6;"Coil";coil
co_0001=F;6;"Pulse";pulse
hs_0000=E;8;"Text";text;"%s"
mfgco_0000=EM;6;"MfgCoil";mcoil
mfghr_0000=EM;3;"MfgWord";mword;"%.1f";;;1;10
ir_0000=;3;"Reading";u_out;"%.1f";;;1;10
|lock=0
|event_power_up=0
)";

// Shared fixture: an event loop serving as the main thread, a simulated bus holding slaves 1 and 2
// of type TST-ALL, and one identified master device per slave. Each device is configured from the
// same description text.
struct Rig {
    TEventLoopDispatcher loop;
    SimBusProtocol bus;
    TFixedFormatMemIniFile description;
    std::map<uint8_t, std::shared_ptr<sim::SimRectifier>> models;
    std::map<uint8_t, std::unique_ptr<TAdvThreadedModbusMasterDevice>> devices;

    Rig() {
        // The rig's loop becomes the main dispatcher for the whole test. The destructor unsets it
        // only after the devices are gone and pending work has run.
        SetMainDispatcher(&loop);
        // Every test starts with a decimal point. A test that switches to a decimal comma must
        // switch back itself.
        SetSystemFormatSettings(TFormatSettings{'.', ','});
        description.SetText(kType);
        for (uint8_t id : {1, 2}) {
            sim::SimDevice& slave = bus.add(id);
            // The manufacturer tables take signed writes only.
            slave.auth.users = {{2, "secret"}};
            models[id] =
                sim::SimRectifier::Attach(slave, sim::LoadSimType(description, "TST-ALL"), {});
            auto dev = std::make_unique<TAdvThreadedModbusMasterDevice>(&bus, id, "dev");
            dev->SetPresetPasswordUidStr("0002secret");
            // Identification must succeed and report table TST-ALL before the registers of that
            // table are read from the description.
            EXPECT_EQ(dev->GetIdentificationExtended(), meOk);
            EXPECT_EQ(dev->IdentificationExtended().ModbusRegisterTableId, "TST-ALL");
            dev->ReadFromIniFile(description, "TST-ALL", nullptr);
            devices[id] = std::move(dev);
        }
    }
    ~Rig() {
        // Devices are destroyed before the loop drains its queue, so that anything they posted
        // while shutting down still runs against a live dispatcher.
        devices.clear();
        loop.processPending();
        SetMainDispatcher(nullptr);
        SetSystemFormatSettings(std::nullopt);
    }
    TAdvThreadedModbusMasterDevice& dev(uint8_t id) { return *devices.at(id); }
    TRegisterTables tables(uint8_t id) { return DeviceTables(dev(id)); }
    // Reads the same five tables as the type's run_stages. Because it uses ASSERT in a void
    // function, a failing read returns early.
    void read(uint8_t id) {
        auto& d = dev(id);
        ASSERT_EQ(d.ReadHoldingRegisters(), meOk);
        ASSERT_EQ(d.ReadCoils(), meOk);
        ASSERT_EQ(d.ReadHoldingStringRegisters(), meOk);
        ASSERT_EQ(d.ReadMfgCoils(), meOk);
        ASSERT_EQ(d.ReadMfgHoldingRegisters(), meOk);
    }
    // Every settings register of the device as the simulator holds it.
    std::map<std::string, std::string> device(uint8_t id) {
        // Keys are the table prefix plus the decimal address, for example "hr5" for holding
        // register 5, and values are decimal words, so two snapshots compare as plain maps.
        std::map<std::string, std::string> raw;
        bus.withSlave(id, [&](sim::SimDevice& s) {
            // Each range runs from first up to, but not including, first + size.
            for (uint32_t a = s.holding.first; a < s.holding.first + s.holding.size; ++a)
                raw["hr" + std::to_string(a)] = std::to_string(s.holding.at(a));
            for (uint32_t a = s.coils.first; a < s.coils.first + s.coils.size; ++a)
                raw["co" + std::to_string(a)] = std::to_string(s.coils.at(a));
            auto* mc = s.extension->manufacturerCoils();
            for (uint32_t a = mc->first; a < mc->first + mc->size; ++a)
                raw["mco" + std::to_string(a)] = std::to_string(mc->at(a));
            auto* mh = s.extension->manufacturerHolding();
            for (uint32_t a = mh->first; a < mh->first + mh->size; ++a)
                raw["mhr" + std::to_string(a)] = std::to_string(mh->at(a));
            return 0;
        });
        // The string register is not read from the simulator's tables. It comes from the device
        // after a fresh read of every table.
        read(id);
        raw["text"] = dev(id).HoldingStringRegisters().FindByName("text")->AsString();
        return raw;
    }
    // Loads the text into the device and waits (serving the main thread)
    // for the one result.
    TSettingsLoadResult load(uint8_t id, const std::string& text) {
        TSettingsLoad job;
        dev(id).SetOnWriteFinished([&job](TThreadedDevice*, const TWriteResult& r) {
            EXPECT_TRUE(job.Take(r)) << r.name;
        });
        int results = 0;
        // The completion callback has to fire exactly once. The loop is run until the job finishes
        // or 60 seconds pass.
        job.Start(dev(id), PlanSettingsLoad(text, "TST-ALL", tables(id)),
                  [&results](const TSettingsLoadResult&) { ++results; });
        EXPECT_TRUE(loop.runUntil([&] { return job.Finished(); }, std::chrono::seconds(60)));
        dev(id).SetOnWriteFinished(nullptr);
        EXPECT_EQ(results, 1);
        return job.Result();
    }
    std::string save(uint8_t id) {
        // Builds the file text from the device's current table values in the locale that the
        // system format settings select.
        return SettingsFileText("TST-ALL", tables(id), 0, SystemFileLocale());
    }
};

// Returns the names of the result's entries in the given state, in the result's own order.
std::vector<std::string> Names(const TSettingsLoadResult& r, TSettingsLoadState state) {
    std::vector<std::string> names;
    for (const auto& e : r.entries)
        if (e.state == state) names.push_back(e.name);
    return names;
}

// Values whose display texts lose digits, a list value past its texts and
// texts with the separator of another system.
void SetAwkwardValues(Rig& rig, uint8_t id) {
    rig.bus.withSlave(id, [](sim::SimDevice& s) {
        // Holding words 0 and 1 hold the float with the high word first; "%.1f" shows 0.123456 as
        // 0.1.
        const uint32_t f = std::bit_cast<uint32_t>(0.123456f);
        s.holding.at(0) = static_cast<uint16_t>(f >> 16);
        s.holding.at(1) = static_cast<uint16_t>(f);
        // Gives i16 -1234, which with scaling 1;10 is -123.4. Words 3 and 4 together give i32
        // 65536 + 0x86A0 (34464) = 100000.
        s.holding.at(2) = static_cast<uint16_t>(-1234);
        s.holding.at(3) = 0x0001;
        s.holding.at(4) = 0x86A0; // 100000
        s.holding.at(5) = 1234;
        s.holding.at(6) = 0xEE6B;
        s.holding.at(7) = 0x2800; // 4000000000
        // Index 1 picks the second list text, "Beta,2", which contains a comma.
        s.holding.at(8) = 1;      // "Beta,2"
        // i32s -1234567 at 1;1000 is -1234.567, and "%.2f" shows -1234.57. u32s at words 11 and 12
        // is 0x075BCD15 = 123456789, which at 1;100 is 1234567.89, shown by "%.1f" as 1234567.9.
        const uint32_t dm = static_cast<uint32_t>(-1234567);
        s.holding.at(9) = static_cast<uint16_t>(dm >> 16);
        s.holding.at(10) = static_cast<uint16_t>(dm);
        s.holding.at(11) = 0x075B;
        s.holding.at(12) = 0xCD15; // 123456789
        s.holding.at(13) = 0x8000 + 5;
        // A half-precision 1.33 is not exact, and "%.1f" shows it as 1.3.
        s.holding.at(14) = FloatToHalf(1.33f);
        s.holding.at(15) = 77;
        s.coils.at(0) = 1;
        s.extension->manufacturerCoils()->at(0) = 1;
        s.extension->manufacturerHolding()->at(0) = 33;
        return 0;
    });
    auto* text = rig.dev(id).HoldingStringRegisters().FindByName("text");
    text->SetAutoUpdate(false);
    text->SetAsString("a,b");
    ASSERT_EQ(rig.dev(id).WriteSingleHoldingStringRegister(text), meOk);
}

// Raises no list value past the last of its three texts, so the saved text cannot map back to it,
// and still loading the file must leave the device exactly as it was.
TEST(SettingsLoad, ADeviceLoadsItsOwnFileWithoutASingleWrite) {
    Rig rig;
    SetAwkwardValues(rig, 1);
    rig.bus.withSlave(1, [](sim::SimDevice& s) { return s.holding.at(8) = 7; }); // past the texts
    const auto before = rig.device(1);
    const std::string file = rig.save(1);
    EXPECT_NE(file.find("w16=12.34\n"), std::string::npos) << file;
    EXPECT_NE(file.find("mode=Gamma\n"), std::string::npos) << file;
    rig.bus.clearLog();
    const TSettingsLoadResult r = rig.load(1, file);
    EXPECT_TRUE(r.Succeeded()) << r.reason;
    EXPECT_EQ(Names(r, TSettingsLoadState::Written), std::vector<std::string>{});
    // The only skipped entry is the hidden register. Every other entry matches the device, so none
    // is written.
    EXPECT_EQ(Names(r, TSettingsLoadState::Skipped), std::vector<std::string>{"hid"});
    EXPECT_EQ(rig.bus.functions(1), std::vector<uint8_t>{}) << "something was sent";
    EXPECT_EQ(rig.device(1), before);
}

TEST(SettingsLoad, AnotherDeviceOfTheTypeEndsWithTheSameSettings) {
    Rig rig;
    SetAwkwardValues(rig, 1);
    rig.read(1);
    // Saved where numbers have a decimal comma, loaded where they have a point.
    SetSystemFormatSettings(TFormatSettings{',', '.'});
    const std::string file = rig.save(1);
    SetSystemFormatSettings(TFormatSettings{'.', ','});
    EXPECT_NE(file.find("w16=12,34\nu32=4000000000\nmode=Beta,2\n"), std::string::npos) << file;
    EXPECT_NE(file.find("text=a,b\n"), std::string::npos) << file;
    auto expect = rig.device(1);
    // Device 2 is read first so that its tables hold its current values, which the plan compares
    // against.
    rig.read(2);
    const TSettingsLoadResult r = rig.load(2, file);
    EXPECT_TRUE(r.Succeeded()) << r.reason;
    for (const auto& e : r.entries)
        EXPECT_TRUE(e.state == TSettingsLoadState::Written ||
                    e.state == TSettingsLoadState::Unchanged || e.name == "hid")
            << e.name << " " << SettingsLoadStateName(e.state) << " " << e.why;
    EXPECT_FALSE(Names(r, TSettingsLoadState::Written).empty());
    auto got = rig.device(2);
    // The hidden register is the program's only: the device keeps its own.
    EXPECT_EQ(got["hr15"], "0");
    expect["hr15"] = "0";
    EXPECT_EQ(got, expect);

    // Again: now nothing differs, nothing is sent.
    rig.bus.clearLog();
    // Device 1's file is saved again and loaded into device 2, which now matches it, so no request
    // may reach the bus.
    const TSettingsLoadResult again = rig.load(2, rig.save(1));
    EXPECT_TRUE(again.Succeeded());
    EXPECT_EQ(Names(again, TSettingsLoadState::Written), std::vector<std::string>{});
    EXPECT_EQ(rig.bus.functions(2), std::vector<uint8_t>{});
}

TEST(SettingsLoad, FailedWritesAndBadValuesAreReportedAndTheRestLoads) {
    Rig rig;
    rig.read(2);
    // With a comma as the decimal separator, w16=1,5 means 1.5, and scaling by 100 gives 150 in
    // holding word 5. "x" is not a number. u_out is an input register. ghost is in no table.
    const std::string file = "[general]\ntableid=TST-ALL\ndecimal_separator=,\n\n"
                             "[holding registers]\nw16=1,5\ni16=x\nu_out=3\nghost=1\n"
                             "i32=5\n\n[coils]\ncoil=True\n";
    // The device refuses the first write that reaches it (i32).
    rig.bus.refusal = 4;
    rig.bus.refuseWrites = 1;
    const TSettingsLoadResult r = rig.load(2, file);
    // The load still counts as applied although two entries failed.
    EXPECT_TRUE(r.applied);
    EXPECT_FALSE(r.Succeeded());
    struct Expect {
        std::string name;
        TSettingsLoadState state;
    } expect[] = {
        {"i16", TSettingsLoadState::Failed},    {"i32", TSettingsLoadState::Failed},
        {"w16", TSettingsLoadState::Written},   {"u_out", TSettingsLoadState::Skipped},
        {"ghost", TSettingsLoadState::Skipped}, {"coil", TSettingsLoadState::Written},
    };
    // Entries come in the result's order, which differs from the order of lines in the file.
    ASSERT_EQ(r.entries.size(), std::size(expect));
    for (std::size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(r.entries[i].name, expect[i].name);
        EXPECT_EQ(r.entries[i].state, expect[i].state) << r.entries[i].why;
    }
    EXPECT_NE(r.entries[0].why.find("i16"), std::string::npos) << r.entries[0].why;
    EXPECT_EQ(r.entries[1].why, ModExceptionToStr(meSlaveDeviceFailure));
    EXPECT_EQ(r.entries[3].why, "read-only");
    EXPECT_EQ(r.entries[4].why, "no such register");
    auto got = rig.device(2);
    // The failed entries left their words untouched: i16 at word 2 and the low word of i32 at word
    // 4 are still 0.
    EXPECT_EQ(got["hr2"], "0");
    EXPECT_EQ(got["hr4"], "0");
    EXPECT_EQ(got["hr5"], "150");
    EXPECT_EQ(got["co0"], "1");
}

// As in the workspace: the device polls on its own thread, the plan is made
// on the main thread from the register set it announced, and the writes go
// out between the thread's reads.
TEST(SettingsLoad, APollingDeviceTakesTheFileBetweenItsReads) {
    Rig rig;
    SetAwkwardValues(rig, 1);
    rig.read(1);
    const std::string file = rig.save(1);
    auto expect = rig.device(1);
    expect["hr15"] = "0"; // hidden: not written

    TAdvThreadedModbusMasterDevice& d = rig.dev(2);
    d.SetIniFile(&rig.description);
    d.SetMonitorSleep(25);
    d.SetDispatcher(&rig.loop);
    d.start();
    TRegisterSetHandle set;
    // The assignment inside the condition keeps the register set the device announced, once it is
    // monitoring.
    ASSERT_TRUE(rig.loop.runUntil(
        [&] { return d.CurrentState() == tdsMonitoring && (set = d.RegisterSet()); },
        std::chrono::seconds(30)));
    // Every settings table read at least once.
    const uint64_t steps = d.Steps();
    ASSERT_TRUE(rig.loop.runUntil([&] { return d.Steps() > steps + 6; }, std::chrono::seconds(30)));

    TSettingsLoad job;
    d.SetOnWriteFinished([&](TThreadedDevice*, const TWriteResult& r) {
        EXPECT_TRUE(rig.loop.IsMainThread());
        job.Take(r);
    });
    test::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.file("a.set"), file));
    EXPECT_EQ(set->TableId(), "TST-ALL");
    // The plan is made from the announced register set rather than from the rig's tables, and the
    // file is read from disk.
    ASSERT_TRUE(LoadSettingsFromFile(job, d, *set, dir.file("a.set"), nullptr));
    ASSERT_TRUE(rig.loop.runUntil([&] { return job.Finished(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(job.Result().Succeeded());
    EXPECT_FALSE(Names(job.Result(), TSettingsLoadState::Written).empty());
    d.SetOnWriteFinished(nullptr);
    d.Stop(true);
    EXPECT_EQ(rig.device(2), expect);
}

TEST(SettingsLoad, AFileOfAnotherTypeWritesNothing) {
    Rig rig;
    rig.read(2);
    rig.bus.clearLog();
    TSettingsLoad job;
    bool done = false;
    job.Start(rig.dev(2),
              PlanSettingsLoad("[general]\ntableid=tst-all\n\n[holding registers]\nw16=3\n",
                               "TST-ALL", rig.tables(2)),
              [&done](const TSettingsLoadResult& r) {
                  done = true;
                  EXPECT_FALSE(r.applied);
                  EXPECT_FALSE(r.Succeeded());
              });
    EXPECT_TRUE(done);
    EXPECT_TRUE(job.Finished());
    EXPECT_EQ(rig.bus.functions(2), std::vector<uint8_t>{});
}

} // namespace
} // namespace kalvo
