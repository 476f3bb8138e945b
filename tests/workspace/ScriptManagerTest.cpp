// A frame's scripts against an in-process slave: registers by name and by
// address with their scaling and whole 32-bit values, an unknown name, a
// refused write, the password preset, Stop inside a long wait and inside a
// call queued for the main thread, the automatic start, and what a script
// may write to disk.
#include "workspace/ScriptManager.h"
#include "engine/SimBus.h"
#include "shell/ScriptedUserInterface.h"
#include "workspace/DeviceFrame.h"
#include "workspace/LogController.h"
#include "workspace/NullFrameView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

const char* kDescription = "[SCR]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetInputDiscretes\n"
                           "hr_0000=;3;\"Set point?u=V\";u_set;\"%.1f\";0;6000;1;10\n"
                           "hr_0001=;1;\"Offset\";offset\n"
                           "hr_0002=;4;\"Energy limit\";e_limit\n"
                           "hr_0004=;2;\"Balance\";balance\n"
                           "co_0000=;6;\"Output on\";out_on\n"
                           "ir_0000=;3;\"Output voltage?u=V\";u_out;\"%.1f\";;;1;10\n"
                           "ir_0001=;1;\"Temperature\";temp\n"
                           "id_0000=;6;\"Mains failure\";al_mains\n";

struct RecordingView : IScriptView {
    std::vector<bool> running;
    std::vector<script::ScriptError> errors;
    int settingChanges = 0;
    int loggingShown = 0;
    std::string clipboard;
    void ConsoleChanged() override {}
    void RunningChanged(bool on) override { running.push_back(on); }
    void MarkError(const script::ScriptError& e) override { errors.push_back(e); }
    void SettingChanged() override { ++settingChanges; }
    void ShowLoggingTab() override { ++loggingShown; }
    std::string ClipboardText() override { return clipboard; }
    void SetClipboardText(const std::string& text) override { clipboard = text; }
};

struct ScriptRig : testing::Test {
    static constexpr uint8_t kId = 0x22;
    SimBusProtocol bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    test::TNullFrameView frameView;
    test::TScriptedUserInterface ui;
    RecordingView view;
    std::unique_ptr<TDeviceFrame> frame;
    std::unique_ptr<TScriptManager> scripts;

    void SetUp() override {
        store.SetText(kDescription);
        sim::SimDevice& d = bus.add(kId, "SCR");
        d.holding.resize(0, 8);
        d.coils.resize(0, 4);
        d.inputRegisters.resize(0, 4);
        d.discreteInputs.resize(0, 4);
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, kId, &store, &loop},
                                               frameView, ui, std::array<IEnableTarget*, faCount>{},
                                               nullptr);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        ASSERT_TRUE(until([&] {
            return frame->Device()->CurrentState() == tdsMonitoring && frame->Device()->ShownSet();
        }));
        scripts = std::make_unique<TScriptManager>(
            TScriptManager::TSetup{frame->Device(), &loop, &ui, &frame->Log()});
        scripts->SetView(&view);
    }
    void TearDown() override {
        scripts.reset();
        if (!frame->Closing()) {
            bool closed = false;
            frame->Close([&] { closed = true; });
            EXPECT_TRUE(until([&] { return closed; }));
        }
        frame.reset();
        EXPECT_TRUE(until([] { return TAdvThreadedModbusMasterDevice::PendingReleases() == 0; }));
    }
    bool until(const std::function<bool()>& done) { return loop.runUntil(done, 20s); }
    // Runs procedure main with these statements; the console's text after it.
    std::string run(const std::string& body, const std::string& declarations = "") {
        scripts->Console().Clear();
        scripts->SetSource(declarations + "\nprocedure main;\nbegin\n" + body + "\nend;\n");
        EXPECT_TRUE(scripts->Start());
        EXPECT_TRUE(until([&] { return !scripts->Running(); }));
        return scripts->Console().Text();
    }
    void slave(const std::function<void(sim::SimDevice&)>& f) { bus.withSlave(kId, f); }
    uint16_t holding(uint16_t a) {
        uint16_t v = 0;
        slave([&](sim::SimDevice& s) { v = s.holding.at(a); });
        return v;
    }
    // The device has read what the slave holds now.
    void reread() {
        const auto reads = bus.functions(kId).size();
        ASSERT_TRUE(until([&] { return bus.functions(kId).size() > reads + 2; }));
    }
};

TEST_F(ScriptRig, ReadsRegistersByNameAndAddressWithTheirScaling) {
    slave([](sim::SimDevice& s) {
        s.inputRegisters.at(0) = 483; // 48.3 V
        s.inputRegisters.at(1) = 0xFFFF;
        s.discreteInputs.at(0) = 1;
    });
    reread();
    struct Case {
        const char* expression;
        const char* text;
    };
    const Case cases[] = {
        {"Device.InputRegisterByNameAsFloat['u_out']", "48.3"},
        {"Device.InputRegisterByAddressAsFloat[0]", "48.3"},
        {"Device.InputRegisterByNameAsInt['u_out']", "483"},
        // The raw word, not cut to a signed 16 bits...
        {"Device.InputRegisterByNameAsInt['temp']", "65535"},
        // ...while the float is signed as its kind says.
        {"Device.InputRegisterByNameAsFloat['temp']", "-1"},
        {"Device.InputStatusByName['al_mains']", "True"},
        {"Device.InputStatusByAddress[0]", "True"},
        {"Device.Id", "34"},
        {"Device.TableId", "SCR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("Console.Writeln(") + c.expression + ");"), c.text);
    }
}

TEST_F(ScriptRig, WritesReachTheDeviceAndReadBackWhole) {
    struct Case {
        const char* statement;
        uint16_t address;
        std::vector<uint16_t> words; // what the slave holds from address on
        const char* readBack;        // an expression that reads it back
        const char* text;
    };
    const Case cases[] = {
        {"Device.HoldingRegisterByNameAsFloat['u_set'] := 48.5",
         0,
         {485},
         "Device.HoldingRegisterByAddressAsFloat[0]",
         "48.5"},
        {"Device.HoldingRegisterByAddressAsInt[1] := -2",
         1,
         {0xFFFE},
         "Device.HoldingRegisterByNameAsInt['offset']",
         "65534"},
        // A 32-bit pair is one write of both words and reads back whole.
        {"Device.HoldingRegisterByNameAsInt['e_limit'] := 70000",
         2,
         {0x0001, 0x1170},
         "Device.HoldingRegisterByNameAsInt['e_limit']",
         "70000"},
        {"Device.HoldingRegisterByNameAsFloat['balance'] := -100000",
         4,
         {0xFFFE, 0x7960},
         "Device.HoldingRegisterByNameAsInt['balance']",
         "-100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(run(std::string(c.statement) + ";\nConsole.Writeln(" + c.readBack + ");"),
                  c.text);
        EXPECT_EQ(scripts->LastError().kind, script::ScriptError::None)
            << scripts->LastError().message;
        for (std::size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(holding(uint16_t(c.address + i)), c.words[i]) << "word " << i;
    }
    run("Device.CoilByName['out_on'] := True;");
    uint8_t coil = 0;
    slave([&](sim::SimDevice& s) { coil = s.coils.at(0); });
    EXPECT_EQ(coil, 1);
    // The window hears of each write, on the main thread.
    EXPECT_TRUE(until([&] { return view.settingChanges >= 5; }));
}

// With Copy Changes to other Devices on, what a script writes and stores
// stays on its own device; only the user's own edit is copied.
TEST_F(ScriptRig, AScriptsWritesAndStoreAreNeverCopiedToOtherDevices) {
    std::vector<TCloneChange> copies;
    frame->SetOnClone([&](const TCloneChange& c) { copies.push_back(c); });
    frame->SetCloneOn(true);
    run("Device.HoldingRegisterByNameAsFloat['u_set'] := 48.5;\n"
        "Device.CoilByName['out_on'] := True;\nDevice.Store;");
    EXPECT_EQ(scripts->LastError().kind, script::ScriptError::None) << scripts->LastError().message;
    EXPECT_EQ(holding(0), 485);
    EXPECT_TRUE(until([&] { return view.settingChanges >= 3; }));
    loop.processPending();
    EXPECT_TRUE(copies.empty()) << copies.front().name;

    TModbusInspectorMasterDevice* dev = frame->Device();
    int row = 0;
    while (dev->RowName(TInspectorSide::Settings, row) != "Set point (V)") {
        ASSERT_TRUE(dev->RowName(TInspectorSide::Settings, row)) << "no set point row";
        ++row;
    }
    dev->SetValue(TInspectorSide::Settings, row, "49.5");
    ASSERT_TRUE(until([&] { return copies.size() == 1; }));
    EXPECT_EQ(copies[0].name, "u_set");
    frame->SetOnClone({});
}

TEST_F(ScriptRig, UnknownNamesAndRefusedWritesRaiseErrors) {
    struct Case {
        const char* body;
        bool refuseWrites;
        const char* wanted; // in the message the script catches
    };
    const Case cases[] = {
        {"x := Device.HoldingRegisterByNameAsFloat['u_sett'];", false,
         "no holding register named 'u_sett'"},
        {"Device.CoilByName['out_onn'] := True;", false, "no coil named 'out_onn'"},
        {"x := Device.InputRegisterByAddressAsInt[99];", false, "no input register at address 99"},
        // Beyond its limits (a register would clamp it) or what it holds:
        // refused before anything is sent.
        {"Device.HoldingRegisterByNameAsFloat['u_set'] := 900;", false,
         "u_set: 900 is outside 0 to 600"},
        {"Device.HoldingRegisterByNameAsFloat['offset'] := 40000;", false,
         "offset: 40000 is outside"},
        {"Device.HoldingRegisterByNameAsInt['u_set'] := 70000;", false, "does not fit"},
        // The device answers with an exception.
        {"Device.HoldingRegisterByNameAsFloat['u_set'] := 12;", true,
         "u_set: write failed: illegal data value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        bus.refusal = 3;
        bus.refuseWrites = c.refuseWrites ? -1 : 0;
        // Caught by the script as any exception...
        EXPECT_NE(run(std::string("try\n") + c.body +
                          "\nexcept\n on E: Exception do Console.Writeln(E.Message);\nend;",
                      "var x: Double;")
                      .find(c.wanted),
                  std::string::npos);
        // ...and uncaught it ends the run with a run-time error at its line,
        // which the console keeps once the box is closed.
        const std::string console = run(c.body, "var x: Double;");
        EXPECT_EQ(console.rfind("Run-time error at line 4, column ", 0), 0u) << console;
        EXPECT_NE(console.find(c.wanted), std::string::npos) << console;
        EXPECT_EQ(scripts->LastError().kind, script::ScriptError::Runtime);
        EXPECT_NE(scripts->LastError().message.find(c.wanted), std::string::npos)
            << scripts->LastError().message;
        EXPECT_EQ(scripts->LastError().row, 4);
    }
    bus.refuseWrites = -1;
    EXPECT_EQ(run("try Device.CoilByName['out_on'] := True;\n"
                  "except on E: EModbusError do Console.Writeln('modbus: ' + E.Message); end;"),
              "modbus: out_on: write failed: illegal data value");
    bus.refuseWrites = 0;
    // The error reached the user with its place in the source.
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_NE(ui.Messages.back().Text.find("Source position: 4,"), std::string::npos);
    ASSERT_FALSE(view.errors.empty());
    EXPECT_EQ(view.errors.back().row, 4);
}

TEST_F(ScriptRig, StopEndsALongWaitAtOnce) {
    scripts->SetSource("procedure main;\nbegin\nConsole.Writeln('waiting');\nWait.Min(10);\n"
                       "Console.Writeln('after');\nend;\n");
    ASSERT_TRUE(scripts->Start());
    ASSERT_TRUE(until([&] { return scripts->Console().Text() == "waiting"; }));
    const auto stop = std::chrono::steady_clock::now();
    scripts->Stop();
    EXPECT_TRUE(scripts->Stopping());
    ASSERT_TRUE(until([&] { return !scripts->Running(); }));
    // The wait sleeps in rounds of at most 100 ms; the bound is generous.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
    EXPECT_EQ(scripts->Console().Text(), "waiting");
    EXPECT_EQ(scripts->LastError().kind, script::ScriptError::None);
    EXPECT_EQ(view.running, (std::vector<bool>{true, false}));
}

// A script waiting for the main thread (a dialog asked for, not yet shown)
// ends on Stop, or when its manager goes; the call queued for the main
// thread is dropped and never shows its dialog.
TEST_F(ScriptRig, AHaltDropsTheCallQueuedForTheMainThread) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "manager destroyed" : "stopped");
        if (!scripts) {
            scripts = std::make_unique<TScriptManager>(
                TScriptManager::TSetup{frame->Device(), &loop, &ui, &frame->Log()});
            scripts->SetView(&view);
        }
        ui.Messages.clear();
        scripts->SetSource("procedure main;\nbegin\nShowMessage('hello');\nend;\n");
        ASSERT_TRUE(scripts->Start());
        // The main thread is not served: the script waits in ShowMessage.
        std::this_thread::sleep_for(50ms);
        if (destroy) {
            scripts.reset();
        } else {
            scripts->Stop();
            ASSERT_TRUE(until([&] { return !scripts->Running(); }));
        }
        loop.processPending();
        EXPECT_TRUE(ui.Messages.empty());
    }
}

TEST_F(ScriptRig, DialogsRunOnTheMainThread) {
    ui.InputAnswers.push_back(std::string("42"));
    ui.InputAnswers.push_back(std::nullopt);
    EXPECT_EQ(run("s := '7';\nif InputQuery('Unit', 'Number', s) then Console.Writeln(s);\n"
                  "s := '7';\nif not InputQuery('Unit', 'Number', s) then Console.Writeln(s);\n"
                  "ShowMessage('done');\nClipboard.AsText := 'copied';\n"
                  "Console.Writeln(Clipboard.AsText);",
                  "var s: string;"),
              "42\n7\ncopied");
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "done");
    EXPECT_EQ(view.clipboard, "copied");
}

TEST_F(ScriptRig, APasswordPresetEndsWithTheRun) {
    std::atomic<int> asked{0};
    frame->Device()->SetOnNeedPasswordUidStr([&](TAuthModbusMasterDevice*, std::string&) {
        ++asked;
        return false;
    });
    run("Device.PasswordUid := '2:secret';");
    // A later command of the user is not signed with the script's password:
    // it asks again.
    std::thread user([&] { frame->Device()->EnsureHmacSession(); });
    user.join();
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(ScriptRig, StartsByItselfOncePerConnection) {
    scripts->SetAutoExecute(true);
    scripts->SetSource("procedure main;\nbegin\nConsole.Writeln('run');\nend;\n");
    scripts->DeviceStateChanged(true);
    ASSERT_TRUE(scripts->Running());
    ASSERT_TRUE(until([&] { return !scripts->Running(); }));
    // The device comes back after an outage: the script does not run again.
    scripts->DeviceStateChanged(false);
    scripts->DeviceStateChanged(true);
    EXPECT_FALSE(scripts->Running());
    EXPECT_EQ(scripts->Console().Text(), "run");
}

TEST_F(ScriptRig, AScriptThatDoesNotCompileStartsAgainOnlyOnceChanged) {
    scripts->SetAutoExecute(true);
    scripts->SetSource("procedure main;\nbegin\n  x := ;\nend;\n");
    scripts->DeviceStateChanged(true);
    ASSERT_TRUE(until([&] { return !scripts->Running(); }));
    ASSERT_EQ(scripts->LastError().kind, script::ScriptError::Compile);
    EXPECT_EQ(scripts->LastError().row, 3);
    scripts->DeviceStateChanged(false);
    scripts->DeviceStateChanged(true);
    EXPECT_FALSE(scripts->Running());
    scripts->SetSource("procedure main;\nbegin\nConsole.Writeln('fixed');\nend;\n");
    scripts->DeviceStateChanged(true);
    EXPECT_TRUE(scripts->Running());
    ASSERT_TRUE(until([&] { return !scripts->Running(); }));
    // The console keeps what stopped the first run.
    EXPECT_EQ(scripts->Console().Text(),
              "Compile error at line 3, column 3: Undeclared identifier: 'x'\nfixed");
}

// The window keeps the set it shows while a script adds a register: the
// polling thread loads a new set with it, and the script goes on once that
// set is out.
TEST_F(ScriptRig, AddingARegisterPublishesANewSet) {
    const TRegisterSetHandle shown = frame->Device()->ShownSet();
    const std::size_t holdingShown = shown->Table(rtHoldingRegisters)->Count();
    slave([](sim::SimDevice& s) { s.holding.at(6) = 1234; });
    EXPECT_EQ(run("Device.AddHoldingRegister(6, ';3;\"Trim\";trim;\"%.2f\";;;1;100');\n"
                  "Device.HoldingRegisterByNameAsFloat['trim'] := 5.5;\n"
                  "Console.Writeln(FloatToStr(Device.HoldingRegisterByAddressAsFloat[6]));"),
              "5.5");
    EXPECT_EQ(scripts->LastError().kind, script::ScriptError::None) << scripts->LastError().message;
    EXPECT_EQ(holding(6), 550);
    // The set the window held is as it was; the device's new one has it.
    EXPECT_EQ(shown->Table(rtHoldingRegisters)->Count(), holdingShown);
    EXPECT_EQ(shown->Table(rtHoldingRegisters)->FindByName("trim"), nullptr);
    ASSERT_TRUE(frame->Device()->RegisterSet()->Table(rtHoldingRegisters)->FindByName("trim"));
    // A wait for a set that never comes (the device is gone) ends on Stop.
    bus.silent = true;
    scripts->SetSource("procedure main;\nbegin\nConsole.Writeln('adding');\n"
                       "Device.AddCoil(3, ';6;\"Fan\";fan');\nend;\n");
    scripts->Console().Clear();
    ASSERT_TRUE(scripts->Start());
    ASSERT_TRUE(until([&] { return scripts->Console().Text() == "adding"; }));
    scripts->Stop();
    EXPECT_TRUE(until([&] { return !scripts->Running(); }));
    bus.silent = false;
}

// The frame's own script: Start Script makes it run (fast polling, the
// other script actions held), and a close lets go of the device only once
// the run has ended.
TEST_F(ScriptRig, TheFrameClosesOnlyOnceItsScriptHasEnded) {
    TScriptManager& own = frame->Script();
    own.SetSource("procedure main;\nbegin\nConsole.Writeln('waiting');\nWait.Min(10);\nend;\n");
    ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faScriptGo); }))
        << frame->Enable().Manager(faScriptGo).Disablers();
    frame->Execute(faScriptGo);
    ASSERT_TRUE(own.Running());
    EXPECT_TRUE(frame->Wake(TDeviceFrame::Wake_Script));
    EXPECT_FALSE(frame->Enable().Enabled(faScriptGo));
    EXPECT_TRUE(frame->Enable().Enabled(faScriptStop));
    EXPECT_TRUE(frame->Busy());
    ASSERT_TRUE(until([&] { return own.Console().Text() == "waiting"; }));
    bool closed = false;
    frame->Close([&] { closed = true; });
    EXPECT_TRUE(own.Running() || closed);
    ASSERT_TRUE(until([&] { return closed; }));
    EXPECT_FALSE(own.Running());
    EXPECT_FALSE(frame->Wake(TDeviceFrame::Wake_Script));
}

TEST_F(ScriptRig, AScriptWritesFilesOnlyInItsOwnFolder) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kalvo-script-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    scripts->SetScriptPath((dir / "sub" / "check.psc").string());
    struct Case {
        std::string name;
        bool written;
    };
    const Case cases[] = {
        {"report.txt", true},
        {"out/../report2.txt", false},
        {"../escaped.txt", false},
        {(dir / "absolute.txt").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("Console.Writeln('line 1');\nConsole.Save('" + c.name + "');");
        EXPECT_EQ(scripts->LastError().kind,
                  c.written ? script::ScriptError::None : script::ScriptError::Runtime);
    }
    std::ifstream in(dir / "sub" / "report.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "line 1\n");
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "absolute.txt"));
    fs::remove_all(dir);
}

} // namespace
} // namespace kalvo
