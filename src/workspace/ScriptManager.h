#pragma once
// A device frame's scripts without widgets: the Pascal engine with the
// objects a script drives the device through (Device, Trace, Console, Wait,
// Clipboard, Version, TTimer, ShowMessage, InputQuery, RunTime), the run on
// a low-priority thread of its own, its end and its errors.
//
// The manager owns the script thread. Whatever a script does to the window
// (dialogs, the logging slots, the clipboard) runs on the main thread while
// the script thread waits; a halt ends that wait at once, and a call queued
// for the main thread that has not begun is then dropped. Stop never waits:
// it halts the run, whose end arrives posted (RunningChanged, OnStop); only
// the destructor waits, serving the dispatcher. Calls posted by a run that
// has ended, or by a manager that is gone, do not run.
//
// Main thread only, unless a member says otherwise.
#include "engine/ThreadedModbusMasterDevice.h"
#include "script/Engine.h"
#include "script/StdObjects.h"
#include "workspace/ScriptConsole.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TLogController;

// What the manager asks of the Scripting tab. Main thread only.
class IScriptView {
public:
    virtual ~IScriptView() = default;
    // The console has edits to fetch (TScriptManager::Console().TakeEdits()).
    virtual void ConsoleChanged() = 0;
    // A run began or has ended: the editor is read-only while one runs.
    virtual void RunningChanged(bool running) = 0;
    // A compile or run-time error to mark in the editor (row and column from 1).
    virtual void MarkError(const script::ScriptError& error) = 0;
    // A script wrote a register: the settings show it.
    virtual void SettingChanged() = 0;
    virtual void ShowLoggingTab() = 0;
    virtual std::string ClipboardText() = 0;
    virtual void SetClipboardText(const std::string& text) = 0;
};

class TScriptManager {
public:
    struct TSetup {
        TAdvThreadedModbusMasterDevice* device = nullptr; // outlives the manager
        IDispatcher* dispatcher = nullptr;                // the main dispatcher when none
        IUserInterface* ui = nullptr;                     // dialogs and the error box
        TLogController* log = nullptr;                    // Trace; none: Trace does nothing
    };
    explicit TScriptManager(TSetup setup);
    // Halts a run and waits for its thread, serving the dispatcher.
    ~TScriptManager();
    TScriptManager(const TScriptManager&) = delete;
    TScriptManager& operator=(const TScriptManager&) = delete;

    void SetView(IScriptView* view) { FView = view; }

    // The editor's text and where it was loaded from or saved to (files a
    // script writes go to that folder).
    void SetSource(std::string source) { FSource = std::move(source); }
    const std::string& Source() const { return FSource; }
    void SetScriptPath(std::string path);
    const std::string& ScriptPath() const { return FScriptPath; }

    // Runs procedure main of the source; false while a run is on.
    bool Start();
    // Halts the run; its end comes posted. Nothing while none runs.
    void Stop();
    // From Start until the end of the run has been handled.
    bool Running() const { return FRunning; }
    bool Stopping() const { return FRunning && FStopping; }
    // The error the last run ended with (kind None when it had none).
    const script::ScriptError& LastError() const { return FLastError; }
    // A run has begun (Start, or the automatic start).
    std::function<void()> OnStart;
    // After every run, once the view heard of its end.
    std::function<void()> OnStop;

    // Starts the script the first time the device is monitoring in this
    // connection (an outage does not start it again: a one-shot script such
    // as a store would run twice), and after a compile error only once the
    // source has changed.
    void SetAutoExecute(bool on) { FAutoExecute = on; }
    bool AutoExecute() const { return FAutoExecute; }
    void DeviceStateChanged(bool monitoring);

    TScriptConsoleText& Console() { return FConsole; }
    // Lines for the editor's completion list: "Device.CoilByName[Name]",
    // "ShowMessage(Msg: string)", and the library's routines.
    std::vector<std::string> CompletionEntries() const;
    script::Engine& Engine() { return *FEngine; }

    // Any thread: runs fn on the main thread while the script thread waits.
    // False when the run was halted first (fn then did not run, or runs on
    // without anyone waiting); what fn throws is thrown here.
    bool RunOnMain(script::Engine& engine, std::function<void()> fn);

private:
    struct TRun; // one run's state shared with its posted calls
    void Bind();
    void RunEnded(script::RunResult result);
    void ConsoleEdited();
    std::string OutputPath(const std::string& name) const;

    TSetup FSetup;
    IDispatcher* FDispatcher;
    IScriptView* FView = nullptr;
    std::unique_ptr<script::Engine> FEngine;
    std::shared_ptr<script::RunClock> FClock = std::make_shared<script::RunClock>();
    TScriptConsoleText FConsole;
    std::string FSource, FScriptPath;
    std::shared_ptr<TRun> FRun;
    // The run the thread serves: set before the thread starts and left
    // until the next start, so the script thread reads it without a lock.
    std::weak_ptr<TRun> FThreadRun;
    bool FRunning = false;
    bool FStopping = false;
    script::ScriptError FLastError;
    bool FAutoExecute = false;
    bool FAutoStarted = false;     // this connection's automatic run has begun
    bool FAutoRun = false;         // the run on now is the automatic one
    bool FAutoFailed = false;      // it did not compile...
    std::string FAutoFailedSource; // ...from this source
    std::string FStartedSource;
    // Set on the script thread, cleared at the end of the run.
    std::atomic<bool> FPasswordSet{false};
    // Posted calls of the manager run only while it lives.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

} // namespace kalvo
