// kalvo-cli script FILE.psc: runs the script's procedure main headless.
// Console and ShowMessage write to stdout; InputQuery and MessageDlg read
// their answer from stdin.
#include "Cli.h"
#include "common/AtomicFile.h"
#include "script/Engine.h"
#include "script/StdObjects.h"

#include <cctype>
#include <future>
#include <iostream>
#include <mutex>

namespace kalvo::cli {

namespace {

using namespace kalvo::script;

// Console output as the workspace console shows it: Write appends to the
// last line, Writeln starts a new line with its text.
class ConsoleOut {
public:
    explicit ConsoleOut(std::ostream& out) : out_(out) {}
    void write(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_);
        out_ << s << std::flush;
        lineOpen_ = true;
    }
    void writeln(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_);
        if (lineOpen_) out_ << '\n';
        out_ << s << std::flush;
        lineOpen_ = true;
    }
    // A message of its own on a line of its own.
    void message(const std::string& s) {
        std::lock_guard<std::mutex> lk(m_);
        if (lineOpen_) out_ << '\n';
        out_ << s << '\n' << std::flush;
        lineOpen_ = false;
    }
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
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Button names and the modal result each gives, in button order (mbYes = 0).
const std::pair<const char*, int> kButtons[] = {
    {"Yes", 6},    {"No", 7},  {"OK", 1},      {"Cancel", 2},    {"Abort", 3}, {"Retry", 4},
    {"Ignore", 5}, {"All", 8}, {"NoToAll", 9}, {"YesToAll", 10}, {"Help", 0},  {"Close", 11},
};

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

int runScript(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"expected one script file"};
    const std::string& path = ctx.args[0];
    std::string source, why;
    // A folder opens as a stream but reads as nothing: the system's reason.
    if (!ReadFileBytes(path, source, &why)) {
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

    std::promise<RunResult> done;
    clock->restart();
    if (!engine.start("main", [&done](RunResult r) { done.set_value(r); })) {
        ctx.err << "kalvo-cli: cannot start the script thread\n";
        return 1;
    }
    RunResult r = done.get_future().get();
    engine.join();
    con.finish();
    if (r == RunResult::Ok) return 0;
    const ScriptError& err = engine.error();
    ctx.err << err.row << ":" << err.col << ": " << err.message << "\n";
    return 1;
}

Registrar reg{{"script", "script FILE.psc", false, &runScript, false,
               "Runs the procedure main of FILE.psc without a window: Console and\n"
               "ShowMessage write to stdout; InputQuery and message dialogs ask on stdin\n"
               "(an empty line or the end of input takes the default). No device is\n"
               "attached. A script error prints \"ROW:COL: message\" and exits 1."}};

} // namespace

} // namespace kalvo::cli
