#include "workspace/ScriptManager.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "common/UserInterface.h"
#include "workspace/ScriptDevice.h"

#include <condition_variable>
#include <mutex>

namespace kalvo {

using namespace script;
using namespace std::chrono_literals;

struct TScriptManager::TRun {
    // A console change is posted and not yet shown.
    std::atomic<bool> consolePosted{false};
};

TScriptManager::TScriptManager(TSetup setup)
    : FSetup(std::move(setup)), FEngine(std::make_unique<script::Engine>()) {
    FDispatcher = FSetup.dispatcher ? FSetup.dispatcher : MainDispatcher();
    Bind();
}

TScriptManager::~TScriptManager() {
    // Nothing posted by a run or by the manager runs from here on.
    FAlive.reset();
    FRun.reset();
    if (FEngine->running()) {
        FEngine->halt();
        // A script waiting for the main thread gives up on the halt; the
        // wait serves the dispatcher all the same.
        if (FDispatcher) FDispatcher->waitFor([this] { return !FEngine->running(); });
    }
    FEngine->join();
}

void TScriptManager::SetScriptPath(std::string path) {
    FScriptPath = std::move(path);
    // TStringList's files go to the same folder as Console.Save's.
    FEngine->filePolicy()->setFolder(FScriptPath.empty() ? "." : DirectoryOf(FScriptPath));
}

bool TScriptManager::Start() {
    if (FRunning) return false;
    FRun = std::make_shared<TRun>();
    FThreadRun = FRun;
    FLastError = {};
    FStopping = false;
    FPasswordSet = false;
    FStartedSource = FSource;
    FEngine->setSource(FSource);
    FClock->restart();
    std::weak_ptr<TRun> run = FRun;
    const bool started = FEngine->start("main", [this, run](RunResult result) {
        // On the script thread, which may take the device's lock: later
        // commands of the user are not signed with the script's password.
        if (FPasswordSet.exchange(false) && FSetup.device) ClearScriptPassword(*FSetup.device);
        auto end = [this, run, result] {
            if (!run.expired()) RunEnded(result);
        };
        if (FDispatcher)
            FDispatcher->post(end);
        else
            end();
    });
    if (!started) {
        FRun.reset();
        return false;
    }
    FRunning = true;
    if (OnStart) OnStart();
    if (FView) FView->RunningChanged(true);
    return true;
}

void TScriptManager::Stop() {
    if (!FRunning) return;
    FStopping = true;
    FEngine->halt();
}

void TScriptManager::RunEnded(RunResult result) {
    // The thread has ended its run: the join only collects it.
    FEngine->join();
    FRun.reset();
    FRunning = false;
    FStopping = false;
    const bool failed = result == RunResult::CompileError || result == RunResult::RuntimeError;
    if (failed) {
        FLastError = FEngine->error();
        // The console keeps what ended the run after its box is closed,
        // between the lines the run wrote and those of the next.
        std::string line =
            FLastError.kind == ScriptError::Compile ? "Compile error" : "Run-time error";
        if (FLastError.row > 0)
            line += " at line " + std::to_string(FLastError.row) + ", column " +
                    std::to_string(FLastError.col);
        FConsole.Writeln(line + ": " + FLastError.message);
    }
    if (FAutoRun) {
        FAutoRun = false;
        if (result == RunResult::CompileError) {
            FAutoFailed = true;
            FAutoFailedSource = FStartedSource;
        }
    }
    if (FView) {
        FView->ConsoleChanged();
        FView->RunningChanged(false);
        if (failed) FView->MarkError(FLastError);
    }
    if (OnStop) OnStop();
    if (failed && FSetup.ui) {
        std::string text = FLastError.message;
        if (text.empty() || text.back() != '.') text += '.';
        text += "\nSource position: " + std::to_string(FLastError.row) + ", " +
                std::to_string(FLastError.col) + ".";
        FSetup.ui->Message(TMessageKind::Error, "Script", text);
    }
}

void TScriptManager::DeviceStateChanged(bool monitoring) {
    if (!monitoring || !FAutoExecute || FRunning || FSource.empty()) return;
    if (FAutoStarted && !(FAutoFailed && FAutoFailedSource != FSource)) return;
    FAutoStarted = true;
    FAutoFailed = false;
    FAutoRun = Start();
}

bool TScriptManager::RunOnMain(script::Engine& engine, std::function<void()> fn) {
    if (!FDispatcher || FDispatcher->IsMainThread()) {
        fn();
        return true;
    }
    struct TCall {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool dropped = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<TCall>();
    FDispatcher->post([call, run = FThreadRun, engine = &engine, fn = std::move(fn)] {
        // A live run keeps its engine; a halted one wants nothing shown.
        if (run.expired() || engine->halted()) return;
        {
            std::lock_guard g(call->lock);
            if (call->dropped) return;
        }
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard g(call->lock);
        call->error = error;
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock g(call->lock);
    while (!call->finished) {
        // A halt is seen within one round, also while a dialog is open.
        if (engine.halted()) {
            call->dropped = true;
            return false;
        }
        call->done.wait_for(g, 10ms);
    }
    if (call->error) std::rethrow_exception(call->error);
    return true;
}

void TScriptManager::ConsoleEdited() {
    std::shared_ptr<TRun> run = FThreadRun.lock();
    if (!run || !FDispatcher || run->consolePosted.exchange(true)) return;
    FDispatcher->post([this, weak = std::weak_ptr<TRun>(run)] {
        std::shared_ptr<TRun> r = weak.lock();
        if (!r) return; // the end of the run shows the rest
        r->consolePosted = false;
        if (FView) FView->ConsoleChanged();
    });
}

} // namespace kalvo
