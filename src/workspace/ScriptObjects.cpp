// The objects and routines a frame's script reaches besides Device: Trace,
// Console, Wait, Clipboard, Version, TTimer, ShowMessage, InputQuery,
// MessageDlg and RunTime. What touches the window runs on the main thread
// (TScriptManager::RunOnMain); the console text and files do not.
#include "common/AtomicFile.h"
#include "common/ProgramVersion.h"
#include "common/UserInterface.h"
#include "workspace/LogController.h"
#include "workspace/ScriptDevice.h"
#include "workspace/ScriptFiles.h"
#include "workspace/ScriptManager.h"

namespace kalvo {

using namespace script;

namespace {

// Modal results and buttons of MessageDlg, as Pascal numbers them.
constexpr int mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7;
// Only these three bits are read: Yes or No picks a confirm dialog, and Cancel adds its third
// button; any other mask gives a plain message.
constexpr uint32_t mbYes = 1u << 0, mbNo = 1u << 1, mbCancel = 1u << 3;

// What the editor completes and hints, besides the library's routines.
const char* const kApi[] = {
    "ShowMessage(Msg: string)",
    "InputQuery(Caption: string; Prompt: string; var Value: string): Boolean",
    "RunTime: Double",
    "MessageDlg(Msg: string; DlgType: Integer; Buttons: Integer; HelpCtx: Integer): Integer",
    "Device.Id",
    "Device.TableId",
    "Device.SerialNumber",
    "Device.PasswordUid",
    "Device.Store",
    "Device.CoilByName[Name: string]",
    "Device.CoilByAddress[Address: Integer]",
    "Device.MfgCoilByName[Name: string]",
    "Device.MfgCoilByAddress[Address: Integer]",
    "Device.HoldingRegisterByNameAsFloat[Name: string]",
    "Device.HoldingRegisterByNameAsInt[Name: string]",
    "Device.HoldingRegisterByAddressAsFloat[Address: Integer]",
    "Device.HoldingRegisterByAddressAsInt[Address: Integer]",
    "Device.MfgHoldingRegisterByNameAsFloat[Name: string]",
    "Device.MfgHoldingRegisterByNameAsInt[Name: string]",
    "Device.MfgHoldingRegisterByAddressAsFloat[Address: Integer]",
    "Device.MfgHoldingRegisterByAddressAsInt[Address: Integer]",
    "Device.InputStatusByName[Name: string]",
    "Device.InputStatusByAddress[Address: Integer]",
    "Device.InputRegisterByNameAsFloat[Name: string]",
    "Device.InputRegisterByNameAsInt[Name: string]",
    "Device.InputRegisterByAddressAsFloat[Address: Integer]",
    "Device.InputRegisterByAddressAsInt[Address: Integer]",
    "Device.AddCoil(Address: Integer; Definition: string)",
    "Device.AddMfgCoil(Address: Integer; Definition: string)",
    "Device.AddHoldingRegister(Address: Integer; Definition: string)",
    "Device.AddMfgHoldingRegister(Address: Integer; Definition: string)",
    "Device.AddInputRegister(Address: Integer; Definition: string)",
    "Device.AddInputStatus(Address: Integer; Definition: string)",
    "Trace.AddByName(Nr: Integer; Name: string)",
    "Trace.Save(Filename: string)",
    "Trace.Show",
    "Trace.Restart",
    "Console.Write(Text: string)",
    "Console.Writeln(Text: string)",
    "Console.Clear",
    "Console.Save(Filename: string)",
    "Wait.Ms(Time: Double)",
    "Wait.Sec(Time: Double)",
    "Wait.Min(Time: Double)",
    "Wait.Hour(Time: Double)",
    "Wait.TillRuntimeSec(Time: Double)",
    "Wait.TillRuntimeMin(Time: Double)",
    "Wait.TillRuntimeHour(Time: Double)",
    "Clipboard.AsText",
    "Version.Major",
    "Version.Minor",
    "Version.Release",
    "Version.Build",
    "TTimer.Create",
    "TTimer.Time",
    "TTimer.Reset",
};

} // namespace

// Console.Save and Trace.Save pass the script's name through the engine's file policy, whose
// folder SetScriptPath sets to the script's directory, or "." when there is no path.
std::string TScriptManager::OutputPath(const std::string& name) const {
    // The same rule as every other file a script names.
    return FEngine->filePolicy()->resolve(name);
}

// The fixed API lines come first, then every routine name the engine reports.
std::vector<std::string> TScriptManager::CompletionEntries() const {
    std::vector<std::string> entries(std::begin(kApi), std::end(kApi));
    for (const std::string& name : FEngine->routineNames()) entries.push_back(name);
    return entries;
}

// Called once from the constructor, before any run. Each handler captures this, and the destructor
// halts and joins the run before the engine goes.
void TScriptManager::Bind() {
    script::Engine& e = *FEngine;

    // ---- Device
    if (FSetup.device) {
        TScriptDeviceHooks hooks;
        hooks.settingChanged = [this] {
            if (!FDispatcher) return;
            // The post carries the current FThreadRun, so a repaint queued by a run that has ended
            // by the time it is served is skipped.
            FDispatcher->post([this, run = FThreadRun] {
                if (!run.expired() && FView) FView->SettingChanged();
            });
        };
        // Only raises the flag; the end callback in Start clears the script's password on the
        // script thread when the flag is set.
        hooks.passwordSet = [this] { FPasswordSet = true; };
        AddScriptDevice(e, *FSetup.device, std::move(hooks));
    }

    // ---- Trace: the logging slots of the frame
    HostClass& trace = e.defineClass("TScriptTrace");
    trace.method("AddByName", 2, 2, [this](CallContext& c) {
        const int64_t nr = c.arg(0).toInt();
        const std::string name = c.arg(1).toString();
        // Nr counts from 1 and slots from 0: Nr 1 selects slot 0. An Nr outside 1..kSlots, or a
        // missing log, is ignored without an error.
        if (nr < 1 || nr > TLogController::kSlots || !FSetup.log) return Value();
        // An unknown name throws on the main thread, and RunOnMain rethrows it here so the script
        // sees the error. If a halt came first, nothing is thrown.
        RunOnMain(c.engine(), [this, nr, name] {
            if (!FSetup.log->ChooseByName(int(nr - 1), name))
                throw Error("Trace: no input register named '" + name + "'");
        });
        return Value();
    });
    trace.method("Save", 1, 1, [this](CallContext& c) {
        // The path is resolved on the script thread even when there is no log; only the save
        // itself runs on the main thread.
        const std::string path = OutputPath(c.arg(0).toString());
        if (!FSetup.log) return Value();
        RunOnMain(c.engine(), [this, path] { FSetup.log->SaveLogData(path); });
        return Value();
    });
    // Runs without a log as well: it only brings the view's logging tab forward.
    trace.method("Show", 0, 0, [this](CallContext& c) {
        RunOnMain(c.engine(), [this] {
            if (FView) FView->ShowLoggingTab();
        });
        return Value();
    });
    trace.method("Restart", 0, 0, [this](CallContext& c) {
        if (FSetup.log) RunOnMain(c.engine(), [this] { FSetup.log->Restart(); });
        return Value();
    });
    e.addObject("Trace", std::make_shared<HostObject>(&trace));

    // ---- Console: the text is kept here, the view fetches it
    HostClass& console = e.defineClass("TScriptConsole");
    // Console text goes straight into FConsole from the script thread, not through RunOnMain.
    // ConsoleEdited then keeps at most one repaint posted per run, so a loop of writes does not
    // flood the dispatcher.
    console.method("Write", 1, 1, [this](CallContext& c) {
        FConsole.Write(c.arg(0).toString());
        ConsoleEdited();
        return Value();
    });
    console.method("Writeln", 0, 1, [this](CallContext& c) {
        // With no argument, this writes an empty line.
        FConsole.Writeln(c.argCount() ? c.arg(0).toString() : std::string());
        ConsoleEdited();
        return Value();
    });
    console.method("Clear", 0, 0, [this](CallContext&) {
        FConsole.Clear();
        ConsoleEdited();
        return Value();
    });
    console.method("Save", 1, 1, [this](CallContext& c) {
        const std::string path = OutputPath(c.arg(0).toString());
        std::string text;
        // Every line gets a trailing newline: lines "a" and "b" give "a\nb\n", and an empty
        // console writes an empty file.
        for (const std::string& line : FConsole.Lines()) text += line + "\n";
        std::string why;
        // A failed write reaches the script through CallContext::fail, with the reason prefixed by
        // "Console.Save: ".
        if (!WriteFileAtomic(path, text, &why)) CallContext::fail("Console.Save: " + why);
        return Value();
    });
    e.addObject("Console", std::make_shared<HostObject>(&console));

    // ---- Clipboard
    HostClass& clipboard = e.defineClass("TScriptClipboard");
    clipboard.property(
        "AsText",
        [this](CallContext& c) {
            // The string is shared with the posted call and read after the wait. Shared ownership
            // keeps it valid when a halt ends the wait first; the result is then empty, as it is
            // without a view.
            auto text = std::make_shared<std::string>();
            RunOnMain(c.engine(), [this, text] {
                if (FView) *text = FView->ClipboardText();
            });
            return Value::string(*text);
        },
        [this](CallContext& c) {
            // The text is copied out of the call context into the lambda, so only the copy is used
            // on the main thread.
            RunOnMain(c.engine(), [this, text = c.arg(0).toString()] {
                if (FView) FView->SetClipboardText(text);
            });
            return Value();
        });
    e.addObject("Clipboard", std::make_shared<HostObject>(&clipboard));

    // ---- Wait, RunTime, TTimer, Version
    addWaitObject(e, FClock);
    // Wait and RunTime share FClock, which Start restarts. RunTime and the Wait.TillRuntime*
    // routines therefore count from the start of the current run.
    addRunTime(e, FClock);
    addTimerClass(e);
    // The program's four version numbers are read once, at binding.
    const TVersionInfo version;
    addVersionObject(e, version.MajorVersion, version.MinorVersion, version.ReleaseVersion,
                     version.BuildNumber);

    // ---- dialogs, on the main thread
    for (const char* name : {"ShowMessage", "Machine", "Scripter", "InputQuery"})
        e.removeRoutine(name);
    // Replaces the engine's own ShowMessage, removed just above, with one shown through
    // IUserInterface on the main thread. Without a ui it does nothing.
    e.addRoutine("ShowMessage", 1, 1, [this](CallContext& c) {
        if (!FSetup.ui) return Value();
        RunOnMain(c.engine(), [this, text = c.arg(0).toString()] {
            FSetup.ui->Message(TMessageKind::Information, "Script", text);
        });
        return Value();
    });
    e.addRoutine(
        "InputQuery", 3, 3,
        [this](CallContext& c) {
            // Without a ui, InputQuery returns False and leaves Value as it was.
            if (!FSetup.ui) return Value::boolean(false);
            auto answer = std::make_shared<std::optional<std::string>>();
            RunOnMain(c.engine(), [this, answer, caption = c.arg(0).toString(),
                                   prompt = c.arg(1).toString(), value = c.arg(2).toString()] {
                *answer = FSetup.ui->Input(caption, prompt, value);
            });
            // The optional stays empty when Input gave no answer, or when a halt dropped the call;
            // both return False.
            if (!*answer) return Value::boolean(false);
            // Only when there is an answer is the third argument, the var Value, overwritten.
            c.setArg(2, Value::string(**answer));
            return Value::boolean(true);
        },
        1u << 2);
    // Serves MessageDlg. It has no call context, so it waits on *FEngine, the engine the run uses.
    e.setDialogHandler([this](const std::string& msg, int type, uint32_t buttons) {
        if (!FSetup.ui) return mrCancel;
        // mrCancel is the result kept when there is no ui, or when a halt drops the call before it
        // runs.
        auto result = std::make_shared<int>(mrCancel);
        RunOnMain(*FEngine, [this, result, msg, type, buttons] {
            // Buttons mbYes|mbNo (3) gives a Yes/No confirm; adding mbCancel (11) gives it a
            // Cancel too. The answers map to mrYes 6, mrNo 7 and mrCancel 2.
            if (buttons & (mbYes | mbNo)) {
                switch (FSetup.ui->Confirm("Script", msg, (buttons & mbCancel) != 0)) {
                case TConfirmAnswer::Yes:
                    *result = mrYes;
                    break;
                case TConfirmAnswer::No:
                    *result = mrNo;
                    break;
                case TConfirmAnswer::Cancel:
                    *result = mrCancel;
                    break;
                }
                return;
            }
            // A mask without Yes or No shows a message instead: DlgType 1 as an error, 0 as a
            // warning and any other value as information. The result is then mrOk.
            FSetup.ui->Message(type == 1   ? TMessageKind::Error
                               : type == 0 ? TMessageKind::Warning
                                           : TMessageKind::Information,
                               "Script", msg);
            *result = mrOk;
        });
        return *result;
    });
}

} // namespace kalvo
