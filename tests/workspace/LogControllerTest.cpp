// The Logging tab's controller against a frame polling an in-process slave:
// the choosers' entries, labels, a slot chosen without touching the others,
// samples at their second on the log's clock, an outage that leaves gaps
// and keeps the log, another device type that empties it, and both CSV
// forms read back by Python's csv module.
#include "workspace/LogController.h"
#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"
#include "workspace/DeviceFrame.h"
#include "workspace/NullFrameView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Two device types share this store. LOG2 holds only u_out, so after a switch the chooser keeps
// "none" plus one entry. The tests show the scaling: raw 5 at input 1 logs as 0.05, and raw 1234
// at input 0 logs as 123.4.
const char* kDescription = "[LOG]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetInputDiscretes\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out;\"%.1f\";;;1;10\n"
                           "ir_0001=;3;\"Output current?g=Power&u=A\";i_out;\"%.2f\";;;1;100\n"
                           "ir_0002=;3;\"Temperature?g=heat_sink&u=C\";t_hs;\"%.0f\"\n"
                           "ir_0003=;5;\"Mode?g=Power\";mode;Off;On\n"
                           "ir_0005=;3;\"Load\";load\n"
                           "id_0000=;6;\"Mains failure?g=Alarms\";al_mains\n"
                           "[LOG2]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out;\"%.1f\";;;1;10\n";

// Builds a frame polling the simulated slave, waits until it monitors with a shown register set,
// and only then builds the controller, whose clock is the hand-driven field now.
struct LogRig : testing::Test {
    static constexpr uint8_t kId = 0x21;
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    test::TNullFrameView view;
    test::TScriptedUserInterface ui;
    std::unique_ptr<TDeviceFrame> frame;
    std::unique_ptr<TLogController> log;
    // The log's time moves only when a test advances this and calls Tick, so each sample lands on
    // a chosen second whatever the wall clock does.
    std::chrono::steady_clock::time_point now{};

    void SetUp() override {
        store.SetText(kDescription);
        bus.add(kId, "LOG");
        // Set before Start so the very first reading of i_out is already 0.05 A.
        input(1, 5); // 0.05 A
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, kId, &store, &loop}, view,
                                               ui, std::array<IEnableTarget*, faCount>{}, nullptr);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        // An ASSERT here ends SetUp early, and log then stays null for the test body.
        ASSERT_TRUE(until([&] { return monitoring() && frame->Device()->ShownSet(); }));
        log = std::make_unique<TLogController>(*frame, ui, nullptr, [this] { return now; });
        log->Tick();
    }
    // The controller holds a reference to the frame, so it goes first. The frame closes
    // asynchronously and is freed only after its callback. The last wait ensures no device release
    // is still pending when the next test starts.
    void TearDown() override {
        log.reset();
        bool closed = false;
        frame->Close([&] { closed = true; });
        EXPECT_TRUE(until([&] { return closed; }));
        frame.reset();
        EXPECT_TRUE(until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
    }
    // Runs the event loop until done holds, returning false after 20 seconds.
    bool until(const std::function<bool()>& done) { return loop.runUntil(done, 20s); }
    bool monitoring() { return frame->Device()->CurrentState() == tdsMonitoring; }
    void input(uint16_t address, uint16_t raw) {
        // at() throws on an address the slave lacks rather than growing its table.
        bus.withSlave(kId, [&](sim::SimDevice& s) { s.inputRegisters.at(address) = raw; });
    }
    // The next second, once the device has read what the bus holds now.
    void second() {
        // Counting requests is how the rig knows the poll thread has moved on. Waiting for three
        // beyond the count means the reading that was in flight at the change is not the one
        // logged.
        const auto reads = bus.functions(kId).size();
        ASSERT_TRUE(until([&] { return bus.functions(kId).size() > reads + 2; }));
        now += 1s;
        log->Tick();
    }
    int entry(const std::string& name) {
        // Starts at 1 because entry 0 is "none" and has no register; -1 means no entry has that
        // name.
        for (std::size_t i = 1; i < log->Entries().size(); ++i)
            if (log->Entries()[i].reg->Name() == name) return int(i);
        return -1;
    }
    std::vector<std::vector<std::string>> readBack(const std::string& file) {
        // A real CSV parser checks the quoting and separators of the export; it prints each row
        // joined by '|' for easy splitting here.
        const std::string cmd =
            "/usr/bin/python3 -c \"import csv,sys\n"
            "with open(sys.argv[1], newline='') as f:\n"
            "    for row in csv.reader(f, delimiter=';'): print('|'.join(row))\" " +
            file;
        std::vector<std::vector<std::string>> rows;
        FILE* p = popen(cmd.c_str(), "r");
        // An empty result then fails the caller's row-count assertion.
        if (!p) return rows;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::vector<std::string> fields;
            std::stringstream ss(text);
            for (std::string f; std::getline(ss, f, '|');) fields.push_back(f);
            // getline drops a final empty field. For "2||" it yields "2" and "", and this adds the
            // third, giving {"2", "", ""}.
            if (!text.empty() && text.back() == '|') fields.emplace_back();
            rows.push_back(fields);
        }
        pclose(p);
        return rows;
    }
};

TEST_F(LogRig, EntriesLabelsAndNames) {
    std::vector<std::string> texts;
    for (const auto& e : log->Entries()) texts.push_back(e.text);
    // A list is no reading to log; the others sort by group, caption and
    // name, byte by byte ("heat_sink" after "Power").
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "none", "Load", "ALARMS - Mains failure", "POWER - Output current (A)",
                         "POWER - Output voltage (V)", "HEAT SINK - Temperature (C)"}));
    // A register with a unit gets the unit as its default label, and the series title follows it.
    log->Choose(0, entry("u_out"));
    EXPECT_EQ(log->Label(0), "V");
    EXPECT_EQ(log->Series(0)->Title(), "V");
    // With no unit, the caption is the label.
    log->Choose(1, entry("load"));
    EXPECT_EQ(log->Label(1), "Load");
    struct Case {
        std::string label, title;
    };
    // Of these labels, only "Power.Voltage" has its title cut (to "Voltage"). A dot followed by a
    // space or a digit leaves the label whole.
    for (const auto& c : {Case{"1.5 V", "1.5 V"}, Case{"Power.Voltage", "Voltage"},
                          Case{"U. out", "U. out"}, Case{"v1.2", "v1.2"}}) {
        log->SetLabel(0, c.label);
        EXPECT_EQ(log->Label(0), c.label);
        EXPECT_EQ(log->Series(0)->Title(), c.title) << c.label;
    }
    // A script names the register, not its caption.
    EXPECT_TRUE(log->ChooseByName(2, "i_out"));
    EXPECT_EQ(log->Entry(2), entry("i_out"));
    // A caption is not a name, so slot 3 is left without a series.
    EXPECT_FALSE(log->ChooseByName(3, "Output current"));
    EXPECT_EQ(log->Series(3), nullptr);
}

TEST_F(LogRig, ChoosingASlotLeavesTheOthers) {
    EXPECT_FALSE(log->IsLogging());
    // Restart is offered only while some slot logs.
    EXPECT_FALSE(frame->Enable().Allowed(faRestartLog));
    log->Choose(0, entry("u_out"));
    EXPECT_TRUE(log->IsLogging());
    EXPECT_TRUE(frame->Wake(TDeviceFrame::Wake_Logging));
    EXPECT_TRUE(frame->Enable().Allowed(faRestartLog));
    // Nothing to export before the first sample.
    EXPECT_FALSE(frame->Enable().Allowed(faSaveLogData));
    // Each second() is one tick, so three ticks give three points.
    for (int i = 0; i < 3; ++i) second();
    EXPECT_TRUE(frame->Enable().Allowed(faSaveLogData));
    EXPECT_EQ(log->Series(0)->LastPos(), 3);
    EXPECT_DOUBLE_EQ(log->Series(0)->Value(0), 100.0);

    // Choosing another slot, or the same register again, keeps slot 0's points.
    log->Choose(1, entry("i_out"));
    EXPECT_EQ(log->Series(0)->LastPos(), 3);
    log->Choose(0, entry("u_out"));
    EXPECT_EQ(log->Series(0)->LastPos(), 3);
    second();
    EXPECT_EQ(log->Series(0)->LastPos(), 4);
    // Slot 1 started one tick ago, so it has a single point, read from raw 5.
    EXPECT_EQ(log->Series(1)->LastPos(), 1);
    EXPECT_DOUBLE_EQ(log->Series(1)->Value(0), 0.05);
    // Another register restarts its own slot only.
    log->Choose(0, entry("t_hs"));
    EXPECT_EQ(log->Series(0)->LastPos(), 0);
    EXPECT_EQ(log->Series(1)->LastPos(), 1);

    // Restart clears every slot. With no samples left, Save is withdrawn again.
    log->Restart();
    EXPECT_EQ(log->Series(1)->LastPos(), 0);
    EXPECT_FALSE(frame->Enable().Allowed(faSaveLogData));
    // Entry 0 is "none". Emptying both used slots ends logging and drops the logging wake.
    log->Choose(0, 0);
    log->Choose(1, 0);
    EXPECT_FALSE(log->IsLogging());
    EXPECT_FALSE(frame->Wake(TDeviceFrame::Wake_Logging));
    EXPECT_FALSE(frame->Enable().Allowed(faRestartLog));
}

// One failed read drops the device out of monitoring for a moment: the
// seconds it was silent are gaps, and the log goes on.
TEST_F(LogRig, AnOutageLeavesGapsAndKeepsTheLog) {
    log->Choose(0, entry("u_out"));
    log->Choose(1, entry("al_mains"));
    second();
    second();
    // The slave stops answering, and the device leaves monitoring.
    bus.silent = true;
    ASSERT_TRUE(until([&] { return !monitoring(); }));
    // This tick falls inside the outage and becomes point 2, a NaN gap.
    now += 1s;
    log->Tick();
    // Changed while the bus is silent, so the first reading after recovery is 1234, logged as
    // 123.4.
    input(0, 1234);
    bus.silent = false;
    ASSERT_TRUE(until([&] { return monitoring(); }));
    second();
    ASSERT_NE(log->Series(0), nullptr);
    const TLogData& u = *log->Series(0);
    // Points 0 and 1 come from the two seconds before, point 2 is the gap, and point 3 comes after
    // recovery.
    ASSERT_EQ(u.LastPos(), 4);
    EXPECT_DOUBLE_EQ(u.Value(1), 100.0);
    EXPECT_TRUE(std::isnan(u.Value(2)));
    EXPECT_DOUBLE_EQ(u.Value(3), 123.4);
    EXPECT_EQ(log->Series(1)->Value(0), 1.0);
    // The outage did not reset the slot's choice.
    EXPECT_EQ(log->Entry(0), entry("u_out"));
}

TEST_F(LogRig, AnotherDeviceTypeEmptiesTheSlots) {
    log->Choose(0, entry("u_out"));
    second();
    // The same type read anew: the slot follows its register by name.
    const TModbusMasterRegister* before = log->Entries()[std::size_t(log->Entry(0))].reg;
    const TRegisterSet* set = frame->Device()->ShownSet().get();
    frame->Execute(faDownload);
    ASSERT_TRUE(until([&] {
        return !frame->Downloading() && monitoring() && frame->Device()->ShownSet().get() != set;
    }));
    second();
    ASSERT_NE(log->Series(0), nullptr);
    // The slot found the new register by its name and kept its series: one point before the reload
    // and one after.
    EXPECT_NE(log->Entries()[std::size_t(log->Entry(0))].reg, before);
    EXPECT_EQ(log->Series(0)->LastPos(), 2);

    // The next download identifies the slave as LOG2 and loads that table.
    bus.withSlave(kId, [](sim::SimDevice& s) { s.identification[0x80] = "LOG2"; });
    frame->Execute(faDownload);
    ASSERT_TRUE(until([&] {
        return !frame->Downloading() && monitoring() &&
               frame->Device()->ShownSet()->TableId() == "LOG2";
    }));
    // This tick sees the new type and empties slot 0, even though LOG2 also has a u_out.
    log->Tick();
    EXPECT_EQ(log->Series(0), nullptr);
    EXPECT_EQ(log->Entry(0), 0);
    EXPECT_FALSE(log->IsLogging());
    EXPECT_EQ(log->Entries().size(), 2u);
}

TEST_F(LogRig, ExportsBothFormsWithEachRegistersDecimals) {
    // Slot 1 stays empty, so the export has only Time plus slots 0 and 2, in slot order.
    log->Choose(0, entry("i_out"));
    log->Choose(2, entry("u_out"));
    log->SetLabel(2, "Output voltage");
    // Timeline: second 0 logs 0.05, second 1 logs 0.07, seconds 2 and 3 are gaps from the late
    // tick, and second 4 logs 0.07 again.
    second();
    input(1, 7);
    second();
    // A tick two seconds late: the missed seconds are gaps, the time column
    // stays on the clock.
    now += 2s;
    second();
    // 99 more ticks bring the total to 104 seconds, 0 to 103. This pushes the shown series past
    // its 101-point limit.
    for (int i = 0; i < 99; ++i) {
        now += 1s;
        log->Tick();
    }
    // Samples counts every tick, whereas LastPos counts only the halved points.
    ASSERT_EQ(log->Series(0)->Samples(), 104);

    const std::string shown = testing::TempDir() + "/log_shown.csv";
    const std::string every = testing::TempDir() + "/log_every.csv";
    // The queued answers are used in order. Choice 0 is the shown form and choice 1 is every
    // second, each with its file name.
    ui.SelectAnswers.push_back({0});
    ui.SaveAnswers.push_back(shown);
    log->ExecuteSave();
    ui.SelectAnswers.push_back({1});
    ui.SaveAnswers.push_back(every);
    log->ExecuteSave();

    auto rows = readBack(shown);
    // The shown series halved to a divisor of 2, so its 52 rows fall on even seconds 0 to 102.
    // Second 2 is the gap.
    ASSERT_EQ(rows.size(), 1u + 52u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Time", "A", "Output voltage"}));
    // Each column uses its register's format: "%.2f" for current and "%.1f" for voltage.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "0.05", "100.0"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2", "", ""}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"4", "0.07", "100.0"}));
    EXPECT_EQ(rows.back()[0], "102");

    rows = readBack(every);
    // The per-second form has one row for each of the 104 seconds.
    ASSERT_EQ(rows.size(), 1u + 104u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"1", "0.07", "100.0"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"2", "", ""}));
    EXPECT_EQ(rows[4], (std::vector<std::string>{"3", "", ""}));
    EXPECT_EQ(rows[5], (std::vector<std::string>{"4", "0.07", "100.0"}));
    EXPECT_EQ(rows.back()[0], "103");

    std::ifstream raw(shown, std::ios::binary);
    std::string header;
    std::getline(raw, header);
    // getline strips only the \n, so the \r shows that lines end in CR LF. Only the label with a
    // space is quoted.
    EXPECT_EQ(header, "Time;A;\"Output voltage\"\r");
}

} // namespace
} // namespace kalvo
