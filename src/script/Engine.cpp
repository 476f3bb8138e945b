/*
 * Implements the engine: registering host classes, objects, routines and constants marks the
 * program stale through dirty_, and compile() rebuilds it only when it is stale or missing,
 * raising generation_ so routine values from older compilations are refused by invoke. run() and
 * the thread made by start() both go through runLocked under runMutex_, which compiles, resets
 * globals, runs the program's init block and then the entry routine, turning thrown signals and
 * errors into a RunResult and a report(). Frames come from a chunked value stack through
 * allocFrame and freeFrame, and enter() checks call depth and native stack use against limits that
 * prepareStack sets per run. halt() sets a bit in signal_ and wakes waitFor; interrupted() turns
 * that bit or a spent step budget into exceptions.
 */
#include "script/Engine.h"

#include "script/Compiler.h"
#include "script/Nodes.h"

#include <cctype>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvo::script {

namespace {

constexpr size_t kChunkValues = 4096;
constexpr int kMaxCallDepth = 100000;
// Stack size asked for the thread start() creates; 339 is the margin kept free below the measured
// stack.
constexpr size_t kThreadStack = 64u << 20;
constexpr size_t kStackMargin = 256u << 10;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Stack left below the current frame of the calling thread.
size_t stackLeft(const char* here) {
    pthread_attr_t attr;
    // Without thread attributes, or when the address lies outside the reported stack, 1 MiB is
    // assumed. Otherwise the answer is the distance down to the stack's low end: a 8 MiB stack
    // whose frame sits 6 MiB above its base gives 6 MiB.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1u << 20;
    void* addr = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(addr);
    auto cur = reinterpret_cast<uintptr_t>(here);
    if (cur <= low || cur - low > size) return 1u << 20;
    return cur - low;
}

} // namespace

Engine::Engine() {
    rng_.seed(std::random_device{}());
    // The exception classes scripts can raise and catch by name; run-time
    // errors of the library raise the E... ones.
    HostClass& exc = defineClass("Exception");
    exc.property(
        "Message",
        [](CallContext& c) { return Value::string(c.selfAs<ExceptionObject>().message); },
        [](CallContext& c) {
            c.selfAs<ExceptionObject>().message = c.arg(0).toString();
            return Value();
        });
    exc.property("ClassName",
                 [](CallContext& c) { return Value::string(c.self()->hostClass()->name()); });
    // Each subclass's constructor keeps a reference to its class; the class is owned by a
    // unique_ptr in classes_, so its address does not change as the map grows.
    for (const char* name : {"EConvertError", "EDivByZero", "ERangeError", "EZeroDivide",
                             "EInvalidOp", "EAccessViolation", "EStackOverflow", "EOutOfMemory",
                             "EInvalidCast", "EInOutError", "EStringListError"}) {
        HostClass& cls = defineClass(name, &exc);
        cls.constructor(1, 1, [&cls](CallContext& c) {
            auto o = std::make_shared<ExceptionObject>(&cls);
            o->message = c.arg(0).toString();
            return Value::object(o);
        });
    }
    exc.constructor(1, 1, [&exc](CallContext& c) {
        auto o = std::make_shared<ExceptionObject>(&exc);
        o->message = c.arg(0).toString();
        return Value::object(o);
    });
    installSystemLibrary();
    installStringList();
}

void Engine::setFilePolicy(std::shared_ptr<FilePolicy> policy) {
    std::lock_guard<std::mutex> lk(policyMutex_);
    // Passing null restores a default policy, so filePolicy() returns a policy object rather than
    // null.
    filePolicy_ = policy ? std::move(policy) : std::make_shared<FilePolicy>();
}

std::shared_ptr<FilePolicy> Engine::filePolicy() const {
    std::lock_guard<std::mutex> lk(policyMutex_);
    return filePolicy_;
}

Engine::~Engine() {
    // Stops and waits for a run on start()'s thread before the members it uses are destroyed.
    halt();
    join();
}

HostClass& Engine::defineClass(const std::string& name, const HostClass* parent) {
    // Lookup ignores case; defining an existing name returns the existing class unchanged and
    // ignores the new parent.
    auto& slot = classes_[lower(name)];
    if (!slot) slot = std::make_unique<HostClass>(name, parent);
    dirty_ = true;
    return *slot;
}

const HostClass* Engine::findClass(const std::string& name) const {
    auto it = classes_.find(lower(name));
    return it == classes_.end() ? nullptr : it->second.get();
}

void Engine::addObject(const std::string& name, std::shared_ptr<HostObject> obj) {
    objects_[lower(name)] = std::move(obj);
    dirty_ = true;
}

void Engine::addRoutine(const std::string& name, int minArgs, int maxArgs, NativeFn fn,
                        uint32_t varMask) {
    auto r = std::make_shared<NativeRoutine>();
    r->name = name;
    r->minArgs = minArgs;
    // maxArgs is raised to at least minArgs: (2, 0) accepts exactly 2 arguments.
    r->maxArgs = std::max(minArgs, maxArgs);
    r->varMask = varMask;
    r->fn = std::move(fn);
    natives_[lower(name)] = std::move(r);
    dirty_ = true;
}

void Engine::addSystem(const std::string& name, int minArgs, int maxArgs, NativeFn fn,
                       uint32_t varMask) {
    addRoutine(name, minArgs, maxArgs, std::move(fn), varMask);
    natives_[lower(name)]->system = true;
}

bool Engine::removeRoutine(const std::string& name) {
    dirty_ = true;
    return natives_.erase(lower(name)) > 0;
}

std::vector<std::string> Engine::routineNames() const {
    std::vector<std::string> out;
    for (auto& [k, r] : natives_) out.push_back(r->name);
    return out;
}

void Engine::addConstant(const std::string& name, Value v) {
    constants_[lower(name)] = std::move(v);
    dirty_ = true;
}

void Engine::setSource(std::string source) {
    std::lock_guard<std::mutex> lk(sourceMutex_);
    // Setting identical text keeps the compiled program.
    if (source != source_) dirty_ = true;
    source_ = std::move(source);
}

void Engine::report(ScriptError::Kind kind, const std::string& msg, int row, int col) {
    error_.kind = kind;
    error_.message = msg;
    error_.row = row;
    error_.col = col;
    auto& cb = kind == ScriptError::Compile ? onCompileError : onRuntimeError;
    if (cb) cb(error_);
}

bool Engine::compile() {
    std::lock_guard<std::recursive_mutex> lk(runMutex_);
    // Nothing registered or changed since the last successful compile.
    if (!dirty_ && program_) return true;
    std::map<std::string, const HostClass*> classes;
    for (auto& [k, c] : classes_) classes[k] = c.get();
    try {
        // The id of routine values carries the compilation they belong to.
        std::string text;
        {
            std::lock_guard<std::mutex> slk(sourceMutex_);
            text = source_;
            // dirty_ is cleared together with copying the text, so a setSource arriving during
            // compilation sets it again and the next compile() picks up the new text.
            dirty_ = false;
        }
        program_ = compileProgram(*this, text, constants_, classes);
        ++generation_;
        // Old globals are dropped; runLocked rebuilds them, and invoke does when their count no
        // longer matches globalTypes.
        globalStore_.clear();
        globals_ = nullptr;
        return true;
    } catch (const CompileError& e) {
        // With program_ null, the next compile() tries again even though dirty_ is false.
        program_.reset();
        report(ScriptError::Compile, e.message, e.row, e.col);
        return false;
    }
}

void Engine::resetGlobals() {
    globalStore_.clear();
    // Reserving first keeps push_back from reallocating, so globals_ can point at the data.
    globalStore_.reserve(program_->globalTypes.size());
    for (auto& t : program_->globalTypes) globalStore_.push_back(initialValue(t));
    globals_ = globalStore_.data();
}

void Engine::prepareStack() {
    char here;
    stackBase_ = &here;
    size_t left = stackLeft(&here);
    // Example: 8 MiB left gives a limit of 8 MiB minus 256 KiB; 400 KiB left, less than twice the
    // margin, gives 200 KiB.
    stackLimit_ = left > 2 * kStackMargin ? left - kStackMargin : left / 2;
    depth_ = 0;
    // A budget of 0 means no limit, approximated by the largest count.
    stepsLeft_ = stepBudget_ ? stepBudget_ : UINT64_MAX;
}

Value* Engine::allocFrame(size_t n, size_t& mark) {
    // Frames never move while they live (var parameters point into them),
    // so the stack grows by whole chunks.
    mark = (chunkIndex_ << 32) | chunkUsed_;
    if (chunks_.empty()) {
        chunks_.push_back(std::make_unique<Value[]>(kChunkValues));
        chunkSizes_.push_back(kChunkValues);
    }
    // A frame that does not fit starts the next chunk, leaving the rest of this one unused; a
    // reused chunk smaller than the frame is replaced, so n = 5000 gets a 5000-value chunk.
    if (chunkUsed_ + n > chunkSizes_[chunkIndex_]) {
        ++chunkIndex_;
        size_t want = std::max(n, kChunkValues);
        if (chunkIndex_ >= chunks_.size()) {
            chunks_.push_back(std::make_unique<Value[]>(want));
            chunkSizes_.push_back(want);
        } else if (chunkSizes_[chunkIndex_] < want) {
            chunks_[chunkIndex_] = std::make_unique<Value[]>(want);
            chunkSizes_[chunkIndex_] = want;
        }
        chunkUsed_ = 0;
    }
    Value* p = chunks_[chunkIndex_].get() + chunkUsed_;
    chunkUsed_ += n;
    return p;
}

void Engine::freeFrame(size_t n, size_t mark) {
    // Frames are freed in reverse order of allocation: the freed frame is the last n values of the
    // current chunk. Clearing them releases what they hold before the mark is restored.
    Value* p = chunks_[chunkIndex_].get() + chunkUsed_ - n;
    for (size_t i = 0; i < n; ++i) p[i] = Value();
    chunkIndex_ = mark >> 32;
    chunkUsed_ = mark & 0xffffffffu;
}

Value Engine::enter(const Routine& r, Value* frame, const Node& call) {
    for (auto& [slot, t] : r.localInits) frame[slot] = initialValue(t);
    char here;
    // Native stack use is the distance from the frame prepareStack recorded, which assumes a
    // downward-growing stack.
    const auto used = reinterpret_cast<intptr_t>(stackBase_) - reinterpret_cast<intptr_t>(&here);
    if (depth_ >= kMaxCallDepth || used > static_cast<intptr_t>(stackLimit_))
        call.fail("Stack overflow", "EStackOverflow");
    ++depth_;
    // The guard lowers depth_ even when the body throws.
    struct Depth {
        int& d;
        ~Depth() { --d; }
    } guard{depth_};
    Exec x{this, frame};
    r.body->exec(x);
    // A negative resultSlot marks a procedure, which yields an empty value.
    return r.resultSlot >= 0 ? std::move(frame[r.resultSlot]) : Value();
}

void Engine::interrupted() {
    // A halt is checked before the budget, so it ends a run as Halted.
    if (signal_.load() & kHalt) throw HaltSignal{};
    if (stepBudget_ != 0 && stepsLeft_ == 0) throw BudgetSignal{};
    // Without a budget, stepsLeft_ reaching zero only means the counter is refilled.
    stepsLeft_ = UINT64_MAX; // no budget: the count merely ran down
}

RunResult Engine::runLocked(const std::string& entry) {
    error_ = {};
    if (!compile()) return RunResult::CompileError;
    auto it = program_->byName.find(lower(entry));
    // A routine that is declared but not defined is reported as not found.
    if (it == program_->byName.end() || !it->second->defined) {
        report(ScriptError::Runtime, "Routine '" + entry + "' not found", 0, 0);
        return RunResult::RuntimeError;
    }
    Routine& r = *it->second;
    // Every parameter of the entry routine needs a default; those defaults fill the frame below.
    for (auto& p : r.params)
        if (!p.hasDefault) {
            report(ScriptError::Runtime, "Routine '" + entry + "' must not take parameters", r.row,
                   r.col);
            return RunResult::RuntimeError;
        }
    prepareStack();
    runThread_ = std::this_thread::get_id();
    try {
        resetGlobals();
        Node at;
        at.row = r.row;
        at.col = r.col;
        {
            // The init block's frame is freed at the closing brace, before the entry routine's
            // frame is taken.
            Frame f(*this, static_cast<size_t>(program_->init.nlocals));
            Exec x{this, f.p};
            program_->init.body->exec(x);
        }
        Frame f(*this, static_cast<size_t>(r.nlocals));
        for (auto& p : r.params) f.p[p.slot] = p.defaultValue;
        enter(r, f.p, at);
        // A halt that ended a host wait in the last statement still counts.
        return halted() ? RunResult::Halted : RunResult::Ok;
    } catch (const HaltSignal&) {
        return RunResult::Halted;
    } catch (const BudgetSignal&) {
        report(ScriptError::Runtime, "Step budget exhausted", 0, 0);
    } catch (const Error& e) {
        report(ScriptError::Runtime, e.message, e.row, e.col);
    } catch (const std::bad_alloc&) {
        report(ScriptError::Runtime, "Out of memory", 0, 0);
    } catch (const std::exception& e) {
        report(ScriptError::Runtime, e.what(), 0, 0);
    }
    return RunResult::RuntimeError;
}

RunResult Engine::run(const std::string& entry) {
    std::lock_guard<std::recursive_mutex> lk(runMutex_);
    // Clears a halt left from an earlier run, so a halt issued before run() begins has no effect.
    signal_.store(0);
    running_ = true;
    RunResult r = runLocked(entry);
    running_ = false;
    return r;
}

namespace {
struct StartArgs {
    Engine* engine;
    std::string entry;
    std::function<void(RunResult)> done;
};
} // namespace

void* Engine::threadMain(void* arg) {
    // Takes ownership of the arguments start() allocated.
    std::unique_ptr<StartArgs> a(static_cast<StartArgs*>(arg));
    // Lowest priority for this thread only, so polling and the user
    // interface keep their pace.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    Engine& e = *a->engine;
    RunResult r;
    {
        std::lock_guard<std::recursive_mutex> lk(e.runMutex_);
        r = e.runLocked(a->entry);
    }
    // running_ is cleared before onDone, but start() called inside onDone still returns false,
    // because it runs on thread_.
    e.running_ = false;
    if (a->done) a->done(r);
    return nullptr;
}

bool Engine::start(const std::string& entry, std::function<void(RunResult)> onDone) {
    // The exchange claims the running flag atomically, so only one of two concurrent starts
    // proceeds.
    if (running_.exchange(true)) return false;
    if (threadStarted_) {
        if (pthread_equal(pthread_self(), thread_)) {
            running_ = false;
            return false;
        }
        // A finished earlier thread is joined before thread_ is reused.
        pthread_join(thread_, nullptr);
        threadStarted_ = false;
    }
    signal_.store(0);
    auto* args = new StartArgs{this, entry, std::move(onDone)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    int rc = pthread_create(&thread_, &attr, &Engine::threadMain, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // threadMain never took ownership, so the arguments are freed here.
        delete args;
        running_ = false;
        return false;
    }
    threadStarted_ = true;
    return true;
}

void Engine::halt() {
    signal_.fetch_or(kHalt);
    { std::lock_guard<std::mutex> lk(waitMutex_); }
    waitCv_.notify_all();
}

void Engine::join() {
    if (threadStarted_ && !pthread_equal(pthread_self(), thread_)) {
        pthread_join(thread_, nullptr);
        threadStarted_ = false;
    }
}

bool Engine::waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(waitMutex_);
    // True when the whole duration passed without a halt.
    return !waitCv_.wait_for(lk, d, [this] { return halted(); });
}

Value Engine::routineByName(const std::string& name) const {
    if (!program_) return Value();
    auto it = program_->byName.find(lower(name));
    if (it == program_->byName.end()) return Value();
    // The id carries the generation in the upper 32 bits and the routine index in the lower, which
    // invoke checks.
    return Value::routine((static_cast<int64_t>(generation_) << 32) | it->second->id);
}

Value Engine::invoke(const Value& routine, std::vector<Value> args) {
    // The recursive mutex lets a host routine on the running thread re-enter; another thread gets
    // "busy" instead of blocking.
    std::unique_lock<std::recursive_mutex> lk(runMutex_, std::try_to_lock);
    if (!lk.owns_lock()) throw Error("The script is busy");
    if (routine.type() != Type::Routine) throw Error("Routine expected");
    int64_t id = routine.routineId();
    if (!program_ || (id >> 32) != generation_ ||
        (id & 0xffffffff) >= static_cast<int64_t>(program_->routines.size()))
        throw Error("The routine belongs to a script that is no longer compiled");
    Routine& r = *program_->routines[static_cast<size_t>(id & 0xffffffff)];
    size_t required = 0;
    for (auto& p : r.params)
        if (!p.hasDefault) ++required;
    if (args.size() < required || args.size() > r.params.size())
        throw Error("Wrong number of arguments for '" + r.name + "'");
    // Only a call outside any run prepares the stack, clears the halt bit and rebuilds missing
    // globals.
    const bool outer = depth_ == 0 && !running_;
    if (outer) {
        prepareStack();
        signal_.store(0);
        if (globalStore_.size() != program_->globalTypes.size()) resetGlobals();
    }
    Node at;
    at.row = r.row;
    at.col = r.col;
    Frame f(*this, static_cast<size_t>(r.nlocals));
    for (size_t i = 0; i < r.params.size(); ++i) {
        const Param& p = r.params[i];
        if (i < args.size()) {
            // Arguments are coerced in place; a var parameter points into args, which lives until
            // invoke returns.
            coerce(args[i], StoreKind(p.type));
            // A var parameter refers to the copy in args.
            if (p.byRef)
                f.p[p.slot] = Value::ref(&args[i]);
            else
                f.p[p.slot] = args[i];
        } else {
            f.p[p.slot] = p.defaultValue;
        }
    }
    try {
        return enter(r, f.p, at);
    } catch (const HaltSignal&) {
        // Inside a run the signal propagates to runLocked; a call from outside a run turns it into
        // an Error.
        if (!outer) throw;
        throw Error("Halted");
    } catch (const BudgetSignal&) {
        if (!outer) throw;
        throw Error("Step budget exhausted");
    }
}

} // namespace kalvo::script
