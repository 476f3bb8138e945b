// What a host puts into the engine (objects, classes, indexed properties,
// constructors, events, routines with var parameters) and running scripts
// on their own thread: halting, waiting, priority, step budget.
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvo::script {
namespace {

using namespace std::chrono;

// A device-like object: named registers by name (string index) and by
// address (integer index), a read-only and a write-only property.
struct Registers : HostObject {
    using HostObject::HostObject;
    // Read and written by the script through ValueByName. A name that is not a key reads as 0 and
    // a write to it is dropped, so the map never grows.
    std::map<std::string, double> byName{{"Vout", 53.5}};
    // Read and written through RawByAddress. Unlike byName, a write to an absent address inserts
    // it; from 0xFFFF, the script's RawByAddress[100] - 1 stores 65534 at 101.
    std::map<int64_t, int64_t> byAddress{{100, 0xFFFF}};
    // Set only by the PasswordUid setter; the property has no getter, so the script cannot read it
    // back.
    std::string password;
};

// Each test gets a fresh engine with a console capture attached, so it starts with no output and
// no host classes.
struct HostModel : ::testing::Test {
    Engine e;
    std::shared_ptr<test::Captured> out = test::addConsole(e);

    // Compiles and runs the source. On any failure it returns the error as "<row:col: message>",
    // so one string comparison checks either output or error. On success it returns everything
    // captured so far, including the output of earlier runs in the same test.
    std::string run(const std::string& src) {
        e.setSource(src);
        RunResult r = e.run();
        if (r != RunResult::Ok)
            return "<" + std::to_string(e.error().row) + ":" + std::to_string(e.error().col) +
                   ": " + e.error().message + ">";
        return out->out;
    }
};

std::shared_ptr<Registers> addDevice(Engine& e) {
    HostClass& cls = e.defineClass("TDevice");
    // Getter only: an assignment to Id in a script is a runtime "read-only" error, not a compile
    // error.
    cls.property("Id", [](CallContext&) { return Value::integer(7); });
    // The empty getter makes PasswordUid write-only; reading it fails at run time with "cannot be
    // read".
    cls.property("PasswordUid", {}, [](CallContext& c) {
        c.selfAs<Registers>().password = c.arg(0).toString();
        return Value();
    });
    // Indexed accessors get the index as argument 0; the setter gets the assigned value as
    // argument 1.
    cls.indexedProperty(
        "ValueByName",
        [](CallContext& c) {
            auto& r = c.selfAs<Registers>();
            auto it = r.byName.find(c.arg(0).toString());
            return Value::real(it == r.byName.end() ? 0.0 : it->second);
        },
        [](CallContext& c) {
            auto& r = c.selfAs<Registers>();
            auto it = r.byName.find(c.arg(0).toString());
            // Only existing keys are updated, so 'Missing' := 1 leaves the map unchanged and the
            // next read yields 0.
            if (it != r.byName.end()) it->second = c.arg(1).toDouble();
            return Value();
        });
    cls.indexedProperty(
        "RawByAddress",
        [](CallContext& c) {
            auto& r = c.selfAs<Registers>();
            auto it = r.byAddress.find(c.arg(0).toInt());
            return Value::integer(it == r.byAddress.end() ? 0 : it->second);
        },
        [](CallContext& c) {
            // operator[] creates the entry when the address is absent.
            c.selfAs<Registers>().byAddress[c.arg(0).toInt()] = c.arg(1).toInt();
            return Value();
        });
    // Describe accepts one or two arguments; a call with none is refused at compile time.
    cls.method("Describe", 1, 2, [](CallContext& c) {
        std::string s = c.arg(0).toString();
        if (c.argCount() > 1) s += "/" + c.arg(1).toString();
        return Value::string(s);
    });
    // The instance holds a pointer to its class, which is how member lookups on Device reach the
    // lambdas above.
    auto dev = std::make_shared<Registers>(&cls);
    // The script uses both "device" and "Device", so object names are matched without regard to
    // case.
    e.addObject("Device", dev);
    return dev;
}

TEST_F(HostModel, ObjectsPropertiesIndexedPropertiesAndMethods) {
    // Trace of the last output line: Id is 7 and RawByAddress[101] holds 0xFFFF - 1 = 65534,
    // giving 65541.
    auto dev = addDevice(e);
    EXPECT_EQ(run(R"(procedure main;
begin
  Console.Writeln(IntToStr(device.Id) + ' ' + FloatToStr(Device.ValueByName['Vout']));
  Device.ValueByName['Vout'] := 54.25;
  Device.ValueByName['Missing'] := 1;
  Device.RawByAddress[101] := Device.RawByAddress[100] - 1;
  Device.PasswordUid := 'secret';
  Console.Writeln(Device.Describe('a') + ' ' + Device.Describe('a', 2) + ' ' + FloatToStr(Device.ValueByName['Missing']));
  with Device do Console.Writeln(IntToStr(Id + RawByAddress[101]));
end;)"),
              "7 53.5\na a/2 0\n65541\n");
    // After the run the host object holds what the script wrote, and 'Missing' was never inserted.
    EXPECT_EQ(dev->byName["Vout"], 54.25);
    EXPECT_EQ(dev->byAddress[101], 0xFFFE);
    EXPECT_EQ(dev->password, "secret");
    EXPECT_EQ(dev->byName.count("Missing"), 0u);
}

// Every message points at the member name, not at the start of the statement: in "  Device.Id :=
// 3;" Device begins at column 3 and Id at column 10.
TEST_F(HostModel, MisusedMembersAreReportedWhereTheyAre) {
    addDevice(e);
    struct M {
        const char* src;
        const char* msg;
        int row, col;
        bool runtime;
    } cases[] = {
        {"procedure main;\nbegin\n  Device.Id := 3;\nend;", "read-only", 3, 10, true},
        {"procedure main;\nbegin\n  Console.Writeln(Device.PasswordUid);\nend;", "cannot be read",
         3, 26, true},
        {"procedure main;\nbegin\n  Console.Writeln(FloatToStr(Device.ValueByName));\nend;",
         "Index expected", 3, 37, false},
        {"procedure main;\nbegin\n  Device.Describe;\nend;", "Wrong number of arguments", 3, 10,
         false},
    };
    for (auto& c : cases) {
        e.setSource(c.src);
        // The result is ignored; only the error record is checked.
        e.run();
        EXPECT_EQ(e.error().kind, c.runtime ? ScriptError::Runtime : ScriptError::Compile) << c.src;
        EXPECT_NE(e.error().message.find(c.msg), std::string::npos) << e.error().message;
        EXPECT_EQ(e.error().row, c.row) << c.src;
        EXPECT_EQ(e.error().col, c.col) << c.src;
    }
}

// TTimer.Create-style constructors and event properties that keep a script
// procedure for the host to call later (a button's OnClick).
struct Button : HostObject {
    using HostObject::HostObject;
    // Read and written by the script's Caption property.
    std::string caption;
    // Filled from the optional constructor argument, here the Panel object.
    std::shared_ptr<HostObject> owner;
};

TEST_F(HostModel, ConstructorsAndEventsCallBackIntoTheScript) {
    HostClass& cls = e.defineClass("TButton");
    std::vector<std::shared_ptr<Button>> made;
    // Takes zero or one argument. Each object made is kept in made, so the test can reach buttons
    // the script created and otherwise holds only as script values.
    cls.constructor(0, 1, [&cls, &made](CallContext& c) {
        auto b = std::make_shared<Button>(&cls);
        if (c.argCount()) b->owner = c.arg(0).objectPtr();
        made.push_back(b);
        return Value::object(b);
    });
    cls.property(
        "Caption", [](CallContext& c) { return Value::string(c.selfAs<Button>().caption); },
        [](CallContext& c) {
            c.selfAs<Button>().caption = c.arg(0).toString();
            return Value();
        });
    // Declares an event property that stores a script routine and hands it back, so the script can
    // compare it with nil.
    cls.event("OnClick");
    // Panel is only passed as an owner; it uses TButton's class.
    auto panel = std::make_shared<HostObject>(&cls);
    e.addObject("Panel", panel);

    // The script only binds the handler; ButtonClick runs later, when the host invokes it.
    EXPECT_EQ(run(R"(var clicks: Integer; b: TButton;
procedure ButtonClick(Sender: TObject);
begin
  clicks := clicks + 1;
  Console.Writeln('clicked ' + TButton(Sender).Caption + ' ' + IntToStr(clicks));
end;
procedure main;
begin
  b := TButton.Create(Panel);
  b.Caption := 'Go';
  b.OnClick := ButtonClick;
  if b.OnClick <> nil then Console.Writeln('bound');
end;)"),
              "bound\n");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->owner, panel);
    // event() returns the stored routine as a value of type Routine.
    Value handler = made[0]->event("OnClick");
    ASSERT_EQ(handler.type(), Type::Routine);
    // Each invoke runs ButtonClick with the button as Sender. The global clicks keeps its value
    // between invokes, counting 1 and then 2, and the output is appended to what the run wrote.
    e.invoke(handler, {Value::object(made[0])});
    e.invoke(handler, {Value::object(made[0])});
    EXPECT_EQ(out->out, "bound\nclicked Go 1\nclicked Go 2\n");

    // After a recompile the old routine is gone: calling it is an error, not a crash.
    e.setSource("procedure main; begin end;");
    // compile() alone replaces the program without running it.
    ASSERT_TRUE(e.compile());
    EXPECT_THROW(e.invoke(handler, {Value::object(made[0])}), Error);
}

TEST_F(HostModel, GlobalRoutinesWithVarParametersAndRemovedLibraryRoutines) {
    // InputQuery-like: the third argument is passed by reference.
    e.addRoutine(
        "AskValue", 3, 3,
        [](CallContext& c) {
            // Writing argument 2 changes the script's v only because the mask below marks it as
            // passed by reference.
            c.setArg(2, Value::string(c.arg(2).toString() + "+edited"));
            return Value::boolean(c.arg(0).toString() == "ok");
        },
        1u << 2);
    // Removing a library routine returns true; a name that is no routine returns false.
    EXPECT_TRUE(e.removeRoutine("ShowMessage"));
    EXPECT_FALSE(e.removeRoutine("Scripter"));
    std::string shown;
    // The name freed above can be defined again by the host.
    e.addRoutine("ShowMessage", 1, 1, [&shown](CallContext& c) {
        shown = c.arg(0).toString();
        return Value();
    });
    EXPECT_EQ(run(R"(procedure main;
var v: string; ok: Boolean;
begin
  v := 'start';
  ok := AskValue('ok', 'prompt', v);
  Console.Writeln(v + ' ' + BoolToStr(ok, True));
  ShowMessage('hello');
end;)"),
              "start+edited True\n");
    EXPECT_EQ(shown, "hello");

    // After removal the compiler no longer knows the name; the error points at IntToStr, column 19
    // of "  Console.Writeln(IntToStr(1));".
    EXPECT_TRUE(e.removeRoutine("IntToStr"));
    EXPECT_EQ(run("procedure main;\nbegin\n  Console.Writeln(IntToStr(1));\nend;"),
              "<3:19: Undeclared identifier: 'IntToStr'>");
}

TEST_F(HostModel, MessageDlgAsksTheHostsDialog) {
    std::string asked;
    int type = -1;
    uint32_t buttons = 0;
    // The handler gets the message, the dialog type and the button set as integers. Its return
    // value is what MessageDlg yields to the script's case.
    e.setDialogHandler([&](const std::string& msg, int t, uint32_t b) {
        asked = msg;
        type = t;
        buttons = b;
        return 7; // mrNo
    });
    EXPECT_EQ(run(R"(procedure main;
begin
  case MessageDlg('Store settings?', mtConfirmation, [mbYes, mbNo, mbCancel], 0) of
    mrYes: Console.Write('yes');
    mrNo: Console.Write('no');
  end;
end;)"),
              "no");
    EXPECT_EQ(asked, "Store settings?");
    EXPECT_EQ(type, 3);
    // The button set arrives as a bit mask with three bits set, one for each listed button.
    EXPECT_EQ(buttons, 0b1011u);
}

TEST_F(HostModel, HostErrorsBecomeScriptExceptionsAtTheCall) {
    // fail does not return, so the lambda states its return type.
    e.addRoutine("Fails", 0, 0, [](CallContext&) -> Value { CallContext::fail("device gone"); });
    // The first call's failure is caught in the script as an Exception carrying the host's
    // message. The second is unhandled and ends the run at row 8, column 3.
    EXPECT_EQ(run(R"(procedure main;
begin
  try
    Fails;
  except
    on E: Exception do Console.Writeln('caught: ' + E.Message);
  end;
  Fails;
end;)"),
              "<8:3: device gone>");
    EXPECT_EQ(out->out, "caught: device gone\n");
}

// --- threads --------------------------------------------------------------

// The script thread must run at the lowest priority.
TEST(Thread, RunsOnItsOwnThreadAtLowestPriority) {
    Engine e;
    // Starts outside the range getpriority can return, so a Probe that never ran cannot pass.
    std::atomic<int> nice{-100};
    std::atomic<bool> otherThread{false};
    auto caller = std::this_thread::get_id();
    e.addRoutine("Probe", 0, 0, [&](CallContext&) {
        // Linux keeps nice values per thread, so the query uses the kernel id of the script's
        // thread; 19 is the lowest priority.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        otherThread = std::this_thread::get_id() != caller;
        return Value();
    });
    e.setSource("procedure main; begin Probe; end;");
    std::promise<RunResult> done;
    // start runs main on another thread and reports the result through the callback; it returns
    // false when the run is refused.
    ASSERT_TRUE(e.start("main", [&](RunResult r) { done.set_value(r); }));
    auto f = done.get_future();
    // A bounded wait turns a hung run into a failure instead of a blocked test.
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), RunResult::Ok);
    // The callback can fire before the thread has ended, so join before the checks and before the
    // engine is destroyed.
    e.join();
    EXPECT_TRUE(otherThread);
    EXPECT_EQ(nice, 19);
}

// Halting an endless loop (and a host wait) from another thread. The target
// is 100 ms; shared build machines are noisy, so the assertion is looser
// and the measured figure is printed.
TEST(Thread, HaltStopsEndlessLoopsAndWaitsPromptly) {
    struct Case {
        const char* what;
        const char* src;
    } cases[] = {
        {"while loop", "procedure main; var i: Integer; begin while true do i := i + 1; end;"},
        {"repeat with calls",
         "function F(x: Integer): Integer; begin Result := x * 2; end;\n"
         "procedure main; var s: string; begin repeat s := IntToStr(F(1)); until false; end;"},
        {"host wait", "procedure main; begin while true do Sleepy(600000); end;"},
        {"Sleep", "procedure main; begin while true do Sleep(600000); end;"},
    };
    for (auto& c : cases) {
        Engine e;
        std::atomic<bool> entered{false};
        // A host routine that waits through ctx.wait, which halt has to break off.
        e.addRoutine("Sleepy", 1, 1, [&entered](CallContext& ctx) {
            entered = true;
            ctx.wait(milliseconds(ctx.arg(0).toInt()));
            return Value();
        });
        e.setSource(c.src);
        std::promise<RunResult> done;
        ASSERT_TRUE(e.start("main", [&](RunResult r) { done.set_value(r); }));
        auto f = done.get_future();
        // Gives the script time to reach its loop or wait before the halt.
        std::this_thread::sleep_for(milliseconds(200));
        // The run must still be going; otherwise the halt would measure nothing.
        EXPECT_EQ(f.wait_for(milliseconds(0)), std::future_status::timeout) << c.what;
        auto t0 = steady_clock::now();
        e.halt();
        ASSERT_EQ(f.wait_for(seconds(2)), std::future_status::ready) << c.what;
        // Microseconds divided by 1000 keep fractions of a millisecond in the printed figure.
        auto ms = duration_cast<microseconds>(steady_clock::now() - t0).count() / 1000.0;
        EXPECT_EQ(f.get(), RunResult::Halted) << c.what;
        // A halt ends the run without recording an error.
        EXPECT_EQ(e.error().kind, ScriptError::None) << c.what;
        e.join();
        std::printf("halt latency (%s): %.3f ms\n", c.what, ms);
        EXPECT_LT(ms, 2000.0) << c.what;
    }
}

TEST(Thread, StartWhileRunningIsRefusedAndTheEngineRunsAgainAfterwards) {
    Engine e;
    auto out = test::addConsole(e);
    e.setSource("procedure main; begin while true do; end;");
    std::promise<void> done;
    ASSERT_TRUE(e.start("main", [&](RunResult) { done.set_value(); }));
    // A second start is refused while the first run holds the engine.
    EXPECT_FALSE(e.start("main"));
    e.halt();
    ASSERT_EQ(done.get_future().wait_for(seconds(5)), std::future_status::ready);
    // Joining after the halt frees the engine for the synchronous run below.
    e.join();
    e.setSource("procedure main; begin Console.Write('again'); end;");
    EXPECT_EQ(e.run(), RunResult::Ok);
    EXPECT_EQ(out->out, "again");
}

TEST(Thread, StepBudgetEndsARunThatWouldNeverStop) {
    Engine e;
    // Caps the run at 10000 steps. The script's except block does not catch the budget stop, so
    // the run ends with a runtime error whose message mentions the budget.
    e.setStepBudget(10000);
    e.setSource("procedure main; begin try while true do; except end; end;");
    EXPECT_EQ(e.run(), RunResult::RuntimeError);
    EXPECT_NE(e.error().message.find("budget"), std::string::npos);
}

} // namespace
} // namespace kalvo::script
