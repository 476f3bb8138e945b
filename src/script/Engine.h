#pragma once
// A Pascal script engine: compiles source to a tree of executable nodes and
// runs a named procedure, synchronously or on its own low-priority thread.
// A run can be halted from any thread; the flag is checked at every statement
// and loop iteration, and host routines wait through CallContext::wait.
#include "script/FilePolicy.h"
#include "script/Host.h"
#include "script/Value.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kalvo::script {

struct Program;
struct Routine;
struct Exec;
struct Node;

struct ScriptError {
    enum Kind { None, Compile, Runtime };
    Kind kind = None;
    std::string message;
    int row = 0; // 1-based; 0 when the error has no place in the source
    int col = 0;
};

enum class RunResult { Ok, CompileError, RuntimeError, Halted };

struct NativeRoutine {
    std::string name;
    int minArgs = 0;
    int maxArgs = 0;
    uint32_t varMask = 0; // bit i: argument i is passed by reference
    NativeFn fn;
    bool system = false; // library routine: runs no script code
};

// Dialog hook for MessageDlg: message, dialog type (mtWarning=0 ...), the
// buttons as a bit mask (bit mbYes=0 ...); returns a modal result (mrOk=1 ...).
using DialogFn = std::function<int(const std::string& msg, int type, uint32_t buttons)>;

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- What the host adds (before compiling) ------------------------------
    HostClass& defineClass(const std::string& name, const HostClass* parent = nullptr);
    const HostClass* findClass(const std::string& name) const;
    void addObject(const std::string& name, std::shared_ptr<HostObject> obj);
    // varMask bit i makes argument i a var parameter.
    void addRoutine(const std::string& name, int minArgs, int maxArgs, NativeFn fn,
                    uint32_t varMask = 0);
    // Removes a routine (system library or host); false when there is none.
    bool removeRoutine(const std::string& name);
    std::vector<std::string> routineNames() const;
    void addConstant(const std::string& name, Value v);
    void setDialogHandler(DialogFn fn) { dialog_ = std::move(fn); }
    // Where scripts may read and write files (TStringList.SaveToFile and the
    // host's own objects that save): the host's policy, or nullptr for the
    // engine's own, which resolves in its folder ("." until the host sets
    // the script's folder on it). Any thread.
    void setFilePolicy(std::shared_ptr<FilePolicy> policy);
    std::shared_ptr<FilePolicy> filePolicy() const;
    const DialogFn& dialogHandler() const { return dialog_; }

    // --- Compiling and running ----------------------------------------------
    void setSource(std::string source);
    // Compiles the source when it changed; false with error() on failure.
    bool compile();
    // Runs `entry` (a procedure without parameters) on the calling thread:
    // globals are reset, the program's main block runs, then the entry.
    RunResult run(const std::string& entry = "main");
    // Starts run(entry) on a thread of its own at the lowest priority.
    // onDone runs on that thread when the run has ended. False when a run is
    // already in progress.
    bool start(const std::string& entry = "main", std::function<void(RunResult)> onDone = {});
    // Asks a running script to stop; safe from any thread, at any time.
    void halt();
    bool halted() const { return (signal_.load(std::memory_order_relaxed) & kHalt) != 0; }
    bool running() const { return running_.load(); }
    // Waits for the thread start() made.
    void join();

    const ScriptError& error() const { return error_; }
    // Called from the running thread when an error ends a run.
    std::function<void(const ScriptError&)> onCompileError;
    std::function<void(const ScriptError&)> onRuntimeError;

    // Calls a script routine (e.g. one held by an event property) on the
    // calling thread; from a host routine of the running script, or when no
    // run is in progress. Raises Error on failure.
    Value invoke(const Value& routine, std::vector<Value> args = {});
    // The id a routine of the compiled program has, for invoke (nil if none).
    Value routineByName(const std::string& name) const;

    // Limits the statements a run may execute (0 = no limit); a run that
    // exceeds it ends with a run-time error.
    void setStepBudget(uint64_t steps) { stepBudget_ = steps; }

    // Interruptible sleep for host routines: false when halted.
    bool waitFor(std::chrono::milliseconds d);

    // --- Internal, used by the nodes -----------------------------------------
    static constexpr int kHalt = 1;
    std::atomic<int> signal_{0};
    uint64_t stepsLeft_ = 0;
    void interrupted(); // throws when halted or out of steps
    Value* allocFrame(size_t n, size_t& mark);
    void freeFrame(size_t n, size_t mark);
    char* stackBase_ = nullptr;
    size_t stackLimit_ = 0;
    int depth_ = 0;
    std::mt19937_64 rng_;
    Value* globals_ = nullptr;
    const std::map<std::string, std::shared_ptr<NativeRoutine>>& natives() const {
        return natives_;
    }
    const std::map<std::string, std::shared_ptr<HostObject>>& objects() const { return objects_; }
    Program* program() const { return program_.get(); }
    // Runs a routine whose frame (arguments filled in) the caller made.
    Value enter(const Routine& r, Value* frame, const Node& call);
    uint32_t generation() const { return generation_; }

private:
    void installSystemLibrary();
    void installMoreLibrary();
    void installStringList();
    void addSystem(const std::string& name, int minArgs, int maxArgs, NativeFn fn,
                   uint32_t varMask = 0);
    void prepareStack();
    static void* threadMain(void* arg);
    RunResult runLocked(const std::string& entry);
    void report(ScriptError::Kind kind, const std::string& msg, int row, int col);
    void resetGlobals();

    std::mutex sourceMutex_; // setSource may come while a run compiles
    std::string source_;
    std::atomic<bool> dirty_{true};
    std::unique_ptr<Program> program_;
    std::vector<Value> globalStore_;
    std::map<std::string, std::unique_ptr<HostClass>> classes_;
    std::map<std::string, std::shared_ptr<HostObject>> objects_;
    std::map<std::string, std::shared_ptr<NativeRoutine>> natives_;
    std::map<std::string, Value> constants_;
    DialogFn dialog_;
    mutable std::mutex policyMutex_;
    std::shared_ptr<FilePolicy> filePolicy_ = std::make_shared<FilePolicy>();
    ScriptError error_;
    uint64_t stepBudget_ = 0;
    uint32_t generation_ = 0;

    std::vector<std::unique_ptr<Value[]>> chunks_;
    std::vector<size_t> chunkSizes_;
    size_t chunkUsed_ = 0; // values used in the current (last) chunk
    size_t chunkIndex_ = 0;

    std::atomic<bool> running_{false};
    std::recursive_mutex runMutex_;
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    std::thread::id runThread_;
    bool threadStarted_ = false;
    pthread_t thread_{};
};

} // namespace kalvo::script
