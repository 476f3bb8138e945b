// kalvo-cli script FILE.psc: runs the script's procedure main headless,
// alone or against one polled device (--device) with the window's Device.
#include "Cli.h"
#include "CmdDeviceSupport.h"
#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "model/DeviceDescription.h"
#include "script/Engine.h"
#include "script/StdObjects.h"
#include "workspace/ScriptDevice.h"
#include "workspace/ScriptFiles.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

namespace kalvo::cli {

namespace {

using namespace kalvo::script;

// Console output as the workspace console shows it: Write appends to the
// last line, Writeln starts a new line with its text.
class ConsoleOut {
public:
    // Each method takes m_ before touching out_ or lineOpen_, so output from one call is never
    // split by another. lineOpen_ is true while the last thing written has not ended its line.
    explicit ConsoleOut(std::ostream& out) : out_(out) {}
    // No newline is added, so the next write or writeln goes on in the same line; lineOpen_ is set
    // even for an empty string.
    void write(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_);
        out_ << s << std::flush;
        lineOpen_ = true;
    }
    // The newline goes before the text, not after: writeln("a"), write("b"), writeln("c") gives
    // "ab", then "c" on a new line with its line still open.
    void writeln(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_);
        if (lineOpen_) out_ << '\n';
        out_ << s << std::flush;
        lineOpen_ = true;
    }
    // A message of its own on a line of its own.
    void message(const std::string& s) {
        // Because the line is closed here, a following writeln adds no blank line before its text.
        std::lock_guard<std::mutex> lk(m_);
        if (lineOpen_) out_ << '\n';
        out_ << s << '\n' << std::flush;
        lineOpen_ = false;
    }
    // Ends a pending line only, so what is printed after the script starts at the beginning of a
    // line.
    void finish() {
        std::lock_guard<std::mutex> lk(m_);
        if (lineOpen_) out_ << '\n' << std::flush;
        lineOpen_ = false;
    }

private:
    std::ostream& out_;
    std::mutex m_;
    bool lineOpen_ = false;
};

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower away from negative char values, which it does
    // not accept.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Button names and the modal result each gives, in button order (mbYes = 0).
const std::pair<const char*, int> kButtons[] = {
    {"Yes", 6},    {"No", 7},  {"OK", 1},      {"Cancel", 2},    {"Abort", 3}, {"Retry", 4},
    {"Ignore", 5}, {"All", 8}, {"NoToAll", 9}, {"YesToAll", 10}, {"Help", 0},  {"Close", 11},
};

// Bits 0..11 of mask pick entries of kButtons, and the lowest set bit is the default. For example,
// mask 0x3 asks "[Yes/No]", and an empty line gives 6. A mask with none of these bits returns 0
// without asking. The answer is matched without regard to case, after trailing whitespace such as
// '\r' is cut.
int askButtons(ConsoleOut& con, const std::string& msg, uint32_t mask) {
    std::string choices;
    int first = -1;
    for (int i = 0; i < 12; ++i) {
        if (!(mask >> i & 1)) continue;
        if (first < 0) first = i;
        choices += std::string(choices.empty() ? "" : "/") + kButtons[i].first;
    }
    if (first < 0) return 0;
    con.message(msg + " [" + choices + "]");
    std::string line;
    if (!std::getline(std::cin, line)) return kButtons[first].second;
    std::string answer = lower(line);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.pop_back();
    for (int i = 0; i < 12; ++i)
        if ((mask >> i & 1) && answer == lower(kButtons[i].first)) return kButtons[i].second;
    return kButtons[first].second; // Enter (or anything else) takes the default button
}

// The Console methods, ShowMessage, InputQuery and the dialog handler hold con by reference, so
// con is used for as long as the engine runs them.
void bindRunnerObjects(Engine& e, ConsoleOut& con, std::shared_ptr<RunClock> clock) {
    HostClass& console = e.defineClass("TScriptConsole");
    console.method("Write", 1, 1, [&con](CallContext& c) {
        con.write(c.arg(0).toString());
        return Value();
    });
    console.method("Writeln", 0, 1, [&con](CallContext& c) {
        con.writeln(c.argCount() ? c.arg(0).toString() : std::string());
        return Value();
    });
    // A terminal cannot take back what it printed; Clear only ends the line.
    console.method("Clear", 0, 0, [&con](CallContext&) {
        con.finish();
        return Value();
    });
    e.addObject("Console", std::make_shared<HostObject>(&console));

    addWaitObject(e, clock);
    addRunTime(e, clock);
    addTimerClass(e);
    addVersionObject(e, KALVO_VERSION_MAJOR, KALVO_VERSION_MINOR, KALVO_VERSION_RELEASE,
                     KALVO_VERSION_BUILD);

    // The engine's own versions are removed first; Machine and Scripter are not added back.
    for (const char* name : {"ShowMessage", "Machine", "Scripter", "InputQuery"})
        e.removeRoutine(name);
    e.addRoutine("ShowMessage", 1, 1, [&con](CallContext& c) {
        con.message(c.arg(0).toString());
        return Value();
    });
    // InputQuery(caption, prompt, var value): an empty line keeps the value,
    // end of input cancels.
    e.addRoutine(
        "InputQuery", 3, 3,
        [&con](CallContext& c) {
            con.message(c.arg(0).toString() + ": " + c.arg(1).toString() + " [" +
                        c.arg(2).toString() + "]");
            std::string line;
            // End of input answers false and leaves the var argument as it was; a trailing '\r'
            // from CRLF input is cut.
            if (!std::getline(std::cin, line)) return Value::boolean(false);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) c.setArg(2, Value::string(line));
            return Value::boolean(true);
        },
        1u << 2);
    e.setDialogHandler([&con](const std::string& msg, int, uint32_t buttons) {
        return askButtons(con, msg, buttons);
    });
}

// --input NAME=VALUE: the answers InputQuery takes instead of asking.
std::map<std::string, std::string> inputAnswers(const Context& ctx) {
    // equal_range yields every --input given. Each value is split at its first '=', so "a=b=c"
    // answers name "a" with "b=c". A later answer for the same name replaces an earlier one, and
    // an empty value is allowed.
    std::map<std::string, std::string> answers;
    auto range = ctx.options.equal_range("input");
    for (auto it = range.first; it != range.second; ++it) {
        const auto eq = it->second.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError{"--input " + it->second + ": expected NAME=VALUE"};
        answers[it->second.substr(0, eq)] = it->second.substr(eq + 1);
    }
    return answers;
}

// With a device nothing is read from the terminal: a script run on a line
// of units must not stop for a question nobody is there to answer.
void bindDeviceRunnerDialogs(Engine& e, ConsoleOut& con, std::ostream& err,
                             std::map<std::string, std::string> answers) {
    // The console line is ended first so the stderr message does not follow half a stdout line on
    // a shared terminal.
    e.removeRoutine("ShowMessage");
    e.addRoutine("ShowMessage", 1, 1, [&con, &err](CallContext& c) {
        con.finish();
        err << c.arg(0).toString() << "\n" << std::flush;
        return Value();
    });
    e.removeRoutine("InputQuery");
    // Found by its prompt, or else by its caption.
    e.addRoutine(
        "InputQuery", 3, 3,
        [answers = std::move(answers)](CallContext& c) {
            // The prompt is looked up before the caption; with neither present the call fails with
            // a message that names the --input to give.
            const std::string caption = c.arg(0).toString(), prompt = c.arg(1).toString();
            auto it = answers.find(prompt);
            if (it == answers.end()) it = answers.find(caption);
            if (it == answers.end())
                CallContext::fail("InputQuery '" + prompt + "' needs an answer: --input \"" +
                                  prompt + "=VALUE\"");
            c.setArg(2, Value::string(it->second));
            return Value::boolean(true);
        },
        1u << 2);
    e.setDialogHandler([&err](const std::string& msg, int, uint32_t) {
        err << msg << "\n" << std::flush;
        // Cancel is answered whatever buttons the dialog offers, and nothing is read from stdin.
        return 2; // mrCancel: nobody answered
    });
}

// Atomic so the signal handler can read it; it is non-null only while runOnThread waits for main,
// so a signal at any other time halts nothing.
std::atomic<Engine*> gRunning{nullptr};
void onSignal(int) {
    if (Engine* e = gRunning.load()) e->halt();
}

// Runs main on the engine's thread; the calling thread serves loop meanwhile.
RunResult runOnThread(Engine& engine, TEventLoopDispatcher* loop) {
    // The completion callback sets result under m before finished, and wakes loop so its runUntil
    // checks again at once. Without a loop, cv carries the same signal.
    std::atomic<bool> finished{false};
    RunResult result = RunResult::Ok;
    std::mutex m;
    std::condition_variable cv;
    if (!engine.start("main", [&](RunResult r) {
            std::lock_guard g(m);
            result = r;
            finished = true;
            cv.notify_all();
            if (loop) loop->wake();
        }))
        return RunResult::RuntimeError;
    // The handlers are installed only after start succeeds, and the previous ones are restored
    // once main has ended.
    gRunning = &engine;
    auto onInt = std::signal(SIGINT, onSignal);
    auto onTerm = std::signal(SIGTERM, onSignal);
    if (loop) {
        loop->runUntil([&] { return finished.load(); });
    } else {
        std::unique_lock g(m);
        cv.wait(g, [&] { return finished.load(); });
    }
    std::signal(SIGINT, onInt);
    std::signal(SIGTERM, onTerm);
    gRunning = nullptr;
    // join follows the wait so the engine thread is done before result is returned.
    engine.join();
    return result;
}

// FILE:LINE:COL: message; 2 for a compile error, 1 for any other.
int reportEnd(Context& ctx, const std::string& path, Engine& engine, RunResult r) {
    // A halt prints "stopped" with no position; any other failure prints the row and column
    // engine.error() holds, and only CompileError gives 2.
    if (r == RunResult::Ok) return 0;
    if (r == RunResult::Halted) {
        ctx.err << "kalvo-cli: " << path << ": stopped\n";
        return 1;
    }
    const ScriptError& err = engine.error();
    ctx.err << path << ":" << err.row << ":" << err.col << ": " << err.message << "\n";
    return r == RunResult::CompileError ? 2 : 1;
}

int runScript(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"expected one script file"};
    const std::string& path = ctx.args[0];
    const std::string deviceText = ctx.option("device");
    const bool withDevice = !deviceText.empty();
    std::optional<uint8_t> id;
    if (withDevice) {
        // A device here is 1..247, so the broadcast address 0 is not taken.
        id = static_cast<uint8_t>(parseInt(deviceText, "--device", 1, 247));
        if (ctx.option("desc").empty()) throw UsageError{"--device needs --desc FILE"};
        if (!ctx.connect)
            throw UsageError{"--device needs a connection (--rtu, --ascii, --tcp or --udp)"};
    } else {
        // Without --device these options are refused rather than ignored.
        for (const char* option : {"desc", "type", "input"})
            if (ctx.options.count(option))
                throw UsageError{std::string("--") + option + " goes with --device"};
    }
    // A malformed --input is a usage error before the script file is read.
    const auto answers = inputAnswers(ctx);
    std::string source, why;
    if (!ReadScriptFile(path, source, why)) {
        // The system's reason, after the file's name.
        const auto colon = why.rfind(": ");
        ctx.err << "kalvo-cli: cannot read " << path << " ("
                << (colon == std::string::npos ? why : why.substr(colon + 2)) << ")\n";
        return 1;
    }

    Engine engine;
    ConsoleOut con(ctx.out);
    auto clock = std::make_shared<RunClock>();
    bindRunnerObjects(engine, con, clock);
    engine.setSource(source);
    // Files the script names (TStringList) are those of its own folder.
    engine.filePolicy()->setFolder(DirectoryOf(path));
    // Without a device no event loop exists: runOnThread waits on its condition variable instead.
    if (!withDevice) {
        clock->restart();
        const RunResult r = runOnThread(engine, nullptr);
        con.finish();
        return reportEnd(ctx, path, engine, r);
    }

    // The device is given store's address and is destroyed at the end while store still exists.
    TFixedFormatMemIniFile store;
    if (!loadDeviceDescription(ctx, ctx.option("desc"), store)) return 1;
    // Replaces the terminal-reading ShowMessage, InputQuery and dialog handler that
    // bindRunnerObjects set.
    bindDeviceRunnerDialogs(engine, con, ctx.err, answers);
    ctx.connect();

    TEventLoopDispatcher loop;
    // The loop is the main dispatcher only for this run; it is unset at the end after its pending
    // work is processed.
    SetMainDispatcher(&loop);
    SetApplicationErrorHandler(
        [&ctx](std::exception_ptr e) { ctx.err << "Exception: " << ExceptionText(e) << "\n"; });
    auto device = std::make_unique<TAdvThreadedModbusMasterDevice>(ctx.protocol, *id, "script");
    if (ctx.tries) device->SetTries(ctx.tries);
    device->SetIniFile(&store);
    device->SetSynchronousEvents(false);
    device->SetMonitorSleep(25);
    if (!ctx.option("type").empty()) device->SetForceTableId(ctx.option("type"));
    AddScriptDevice(engine, *device, {});
    // A script that does not compile touches no device.
    const bool compiled = engine.compile();
    if (compiled) device->start();
    // The script starts on the registers the device was read with.
    const bool ready =
        compiled &&
        loop.runUntil(
            [&] { return device->CurrentState() == tdsMonitoring && device->RegisterSet(); },
            std::chrono::seconds(15));
    // 1 stays the status when the device did not come up.
    int status = 1;
    if (!compiled) {
        status = reportEnd(ctx, path, engine, RunResult::CompileError);
    } else if (!ready) {
        ctx.err << "kalvo-cli: device " << int(*id) << " did not come up ("
                << ThreadDevStateName(device->CurrentState()) << ")\n";
    } else {
        clock->restart();
        const RunResult r = runOnThread(engine, &loop);
        con.finish();
        status = reportEnd(ctx, path, engine, r);
    }
    // The device is stopped and destroyed before processPending, so events it posted on the way
    // down are served while loop is still the main dispatcher.
    ClearScriptPassword(*device);
    device->Stop(true);
    device.reset();
    loop.processPending();
    SetMainDispatcher(nullptr);
    SetApplicationErrorHandler(nullptr);
    return status;
}

// The exit codes in this help are those reportEnd gives; 1 also covers an unreadable file, a
// failed description and a device that did not come up.
Registrar reg{{"script",
               "script FILE.psc [--device ID --desc FILE [--type T] [--input NAME=VALUE]...]",
               false, &runScript, false,
               "Runs the procedure main of FILE.psc without a window: Console writes to stdout.\n"
               "Without --device, ShowMessage writes to stdout and InputQuery and message\n"
               "dialogs ask on stdin (an empty line or the end of input takes the default).\n"
               "With --device ID (and a connection, --desc FILE, --type TABLE for devices\n"
               "that cannot tell it) the script drives that device through Device as in the\n"
               "window, once it is polled: ShowMessage writes to stderr, InputQuery takes\n"
               "its answer from --input PROMPT=VALUE (or CAPTION=VALUE) and fails without.\n"
               "Errors print \"FILE:ROW:COL: message\"; exit 2 for a compile error, 1 for a\n"
               "run-time error (a failed write among them)."}};

} // namespace

} // namespace kalvo::cli
