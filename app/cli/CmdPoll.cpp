// poll: the headless monitor. One polling device per slave ID on the open
// connection, every change of a value printed as "time id Name text unit", with
// the polling state and stage changes; --write queues register writes and
// reports what became of each, --type names the table of devices that cannot
// tell it themselves. The exit status says whether every write went through
// and every device answered.
#include "Cli.h"
#include "CliOutput.h"
#include "CmdDeviceSupport.h"

#include "common/Dispatcher.h"
#include "engine/ThreadedModbusMasterDevice.h"
#include "model/DeviceDescription.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

namespace kalvo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
// Identifies the monitor's printer among a register's change callbacks.
const int kPrinterKey = 0;
void onSignal(int) {
    gInterrupted = true;
}

std::string timeText() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

struct Write {
    std::string name, value;
};

// The tables --write may name.
constexpr TRegisterTable kWritable[] = {rtHoldingRegisters, rtCoils, rtHoldingStrings};

TModbusMasterRegister* findWritable(TAdvModbusMasterDevice& d, const std::string& name) {
    for (TRegisterTable kind : kWritable)
        if (TModbusRegister* reg = d.GetRegistersByType(kind)->FindByName(name))
            return dynamic_cast<TModbusMasterRegister*>(reg);
    return nullptr;
}

// Limits that name other registers are taken as wide as those registers can
// go, so that only a value no device of the type could take is refused.
// False when the scale itself names a register: such a value is left to the
// device's own check.
bool widenLinkedLimits(TModbusMasterRegister* reg) {
    const TModbusRegisterDefinition& def = reg->Definition();
    if (def.MulLink().linked || def.DivLink().linked) return false;
    auto extreme = [](TModbusRegister* r, bool low) -> uint16_t {
        const TModbusRegisterDefinition& d = r->Definition();
        const TModbusRegisterLink& l = low ? d.Minlink() : d.MaxLink();
        if (l.is_set && !l.linked) return static_cast<uint16_t>(l.val);
        if (d.IsSigned()) return low ? 0x8000 : 0x7FFF;
        return low ? 0 : 0xFFFF;
    };
    for (bool low : {true, false}) {
        const TModbusRegisterLink& l = low ? def.Minlink() : def.MaxLink();
        if (!l.linked) continue;
        if (!l.reg) return false;
        l.reg->SetRawWord(extreme(l.reg, low));
    }
    return true;
}

// A --write value is refused before anything is opened when no type of the
// description could take it: the name is no writable register of any type,
// or every type that has it refuses the value. Limits and scales that name
// other registers depend on the device's values; those are checked when
// the device has been read.
void checkWrites(TFixedFormatMemIniFile& store, const std::vector<Write>& writes) {
    std::vector<std::string> sections = store.ReadSections();
    for (const Write& w : writes) {
        bool known = false, taken = false;
        std::string reasons;
        for (const std::string& section : sections) {
            if (section == kDescriptionGeneral) continue;
            TAdvModbusMasterDevice check(nullptr, 1, "check");
            check.ReadFromIniFile(store, section, nullptr);
            check.ProcessAllLinks();
            TModbusMasterRegister* reg = findWritable(check, w.name);
            if (!reg) continue;
            known = true;
            if (!widenLinkedLimits(reg)) {
                taken = true;
                break;
            }
            try {
                const std::string typed = typedText(*reg, w.value);
                if (std::string why = outsideLimits(*reg, typed); !why.empty())
                    throw ERegisterValueError(why);
                reg->SetAsString(typed);
                taken = true;
                break;
            } catch (const std::exception& e) {
                reasons += std::string(reasons.empty() ? "" : "; ") + section + ": " + e.what();
            }
        }
        if (!known) throw UsageError{"--write: " + w.name + " is no writable register of any type"};
        if (!taken) throw UsageError{"--write " + w.name + "=" + w.value + " refused: " + reasons};
    }
}

// What the monitor prints: a text line for text output, a record for csv
// and json. Errors also go to stderr as text.
struct Event {
    std::string time;
    int id = 0;
    std::string event, name;
    Value value;
    std::string unit;
    std::string text; // the text output's line
    bool error = false;
};

class Printer {
public:
    Printer(Context& ctx, TEventLoopDispatcher& loop, OutputFormat format)
        : ctx_(ctx), loop_(loop),
          writer_(ctx.out, format, {"time", "id", "event", "name", "value", "unit"}) {}
    // From any thread: the line is printed on the main thread, in order.
    void post(Event e) {
        loop_.post([this, e = std::move(e)] { print(e); });
    }
    void finish() {
        if (writer_.format() != OutputFormat::Text) writer_.finish();
    }

private:
    void print(const Event& e) {
        // A monitor's lines go out as they come, also into a pipe.
        if (writer_.format() == OutputFormat::Text) {
            (e.error ? ctx_.err : ctx_.out) << e.text << std::endl;
            return;
        }
        writer_.row({Value::str(e.time), Value::num(e.id), Value::str(e.event), Value::str(e.name),
                     e.value, Value::str(e.unit)});
        if (e.error) ctx_.err << e.text << std::endl;
    }
    Context& ctx_;
    TEventLoopDispatcher& loop_;
    RecordWriter writer_;
};

// What one device did during the run, for the exit status.
struct Tally {
    std::atomic<bool> answered{false};
    std::atomic<int> writesFailed{0};
};

struct Options {
    std::vector<uint8_t> ids;
    std::string desc;
    int interval = 500;
    int cycle = 0; // 0: no cycle interval
    long long seconds = 0;
    std::string standIn;                   // for devices without extended identification
    std::map<uint8_t, std::string> forced; // --type ID=TABLE
    std::vector<Write> writes;
    OutputFormat format = OutputFormat::Text;
};

Options parseOptions(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"poll takes ID[,ID...]"};
    Options o;
    o.ids = parseSlaveIds(ctx.args[0], "poll", false);
    o.desc = ctx.option("desc");
    if (o.desc.empty()) throw UsageError{"--desc FILE is needed"};
    o.interval =
        static_cast<int>(parseInt(ctx.option("interval", "500"), "--interval", 0, 3600000));
    o.cycle = static_cast<int>(parseInt(ctx.option("cycle", "0"), "--cycle", 0, 3600000));
    o.seconds = parseInt(ctx.option("for", "0"), "--for", 0, 100000000);
    o.format = outputFormat(ctx);
    auto types = ctx.options.equal_range("type");
    for (auto it = types.first; it != types.second; ++it) {
        const std::string& t = it->second;
        const auto eq = t.find('=');
        if (eq == std::string::npos) {
            if (t.empty()) throw UsageError{"--type: empty table id"};
            o.standIn = t;
            continue;
        }
        const uint8_t id = parseSlaveId(t.substr(0, eq), "poll", false);
        if (std::find(o.ids.begin(), o.ids.end(), id) == o.ids.end())
            throw UsageError{"--type " + t + ": ID " + std::to_string(id) + " is not polled"};
        if (eq + 1 == t.size()) throw UsageError{"--type " + t + ": empty table id"};
        o.forced[id] = t.substr(eq + 1);
    }
    auto range = ctx.options.equal_range("write");
    for (auto it = range.first; it != range.second; ++it) {
        const auto eq = it->second.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError{"--write takes name=value, got " + it->second};
        o.writes.push_back({it->second.substr(0, eq), it->second.substr(eq + 1)});
    }
    return o;
}

// Queues the --write values on the polling thread, once the register set is
// whole and its holding registers were read (limits may name them). A value
// this device's type refuses counts as a failed write.
void queueWrites(Printer& p, TThreadedDevice* d, const std::vector<Write>& writes, int id,
                 Tally& tally) {
    const std::string who = std::to_string(id);
    for (const Write& w : writes) {
        TModbusMasterRegister* m = findWritable(*d, w.name);
        if (!m) {
            // Another type on the same bus may have it; this one is not asked.
            p.post({timeText(), id, "no register", w.name, Value::str(w.value), "",
                    who + ": no writable register " + w.name + " (not written)", true});
            continue;
        }
        m->SetAutoUpdate(true);
        m->SetQueued(true);
        try {
            const std::string typed = typedText(*m, w.value);
            if (std::string why = outsideLimits(*m, typed); !why.empty())
                throw ERegisterValueError(why);
            m->SetAsString(typed);
            // A value equal to the one just read is not sent, so no outcome
            // would ever follow a "queued" line: say what became of it now.
            const bool queued = m->WritePending();
            const std::string t = timeText();
            p.post({t, id, queued ? "queued" : "unchanged", w.name, Value::str(w.value), "",
                    t + " " + who + (queued ? " queued " : " unchanged ") + w.name + "=" + w.value +
                        (queued ? "" : " (the device holds it already)")});
        } catch (const std::exception& e) {
            // The text names the register and the range: nothing was queued.
            ++tally.writesFailed;
            p.post({timeText(), id, "write refused", w.name, Value::str(w.value), "",
                    who + ": refused: " + e.what(), true});
        }
    }
}

int poll(Context& ctx) {
    const Options o = parseOptions(ctx);
    TFixedFormatMemIniFile store;
    if (!loadDeviceDescription(ctx, o.desc, store)) return 1;
    checkWrites(store, o.writes);
    ctx.connect();

    TEventLoopDispatcher loop;
    SetMainDispatcher(&loop);
    SetApplicationErrorHandler(
        [&ctx](std::exception_ptr e) { ctx.err << "Exception: " << ExceptionText(e) << "\n"; });
    gInterrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    Printer printer(ctx, loop, o.format);
    std::map<uint8_t, Tally> tallies;
    std::vector<std::unique_ptr<TAdvThreadedModbusMasterDevice>> devices;
    for (uint8_t id : o.ids) {
        auto dev = std::make_unique<TAdvThreadedModbusMasterDevice>(ctx.protocol, id,
                                                                    "cli " + std::to_string(id));
        if (ctx.tries) dev->SetTries(ctx.tries);
        dev->SetIniFile(&store);
        dev->SetMonitorSleep(o.interval);
        if (auto f = o.forced.find(id); f != o.forced.end()) dev->SetForceTableId(f->second);
        // Events run on the polling thread, which owns its register set; every
        // line is printed on the main thread. A blocking hand-off per step
        // would cost two context switches for nothing a monitor needs.
        dev->SetSynchronousEvents(false);
        const int n = id;
        const std::string who = std::to_string(id);
        Tally& tally = tallies[id];
        Printer* p = &printer;
        auto line = [p, n, who](const std::string& event, const std::string& name,
                                const std::string& value, bool error = false) {
            const std::string t = timeText();
            std::string text = t + " " + who + " " + event;
            if (!name.empty()) text += " " + name;
            if (!value.empty()) text += " " + value;
            p->post({t, n, event, name, Value::str(value), "", text, error});
        };
        dev->SetOnStateChange([line](auto*, TThreadDevState o, TThreadDevState s) {
            line("state", "", std::string(ThreadDevStateName(o)) + " -> " + ThreadDevStateName(s));
        });
        dev->SetOnActionChange([line](auto*, TThreadDevAction, TThreadDevAction& a) {
            line("action", "", ThreadDevActionName(a));
        });
        // A cycle interval: the sleep after the last run stage makes up the
        // rest of the cycle (the engine sleeps twice its monitor time there).
        auto cycleStart = std::make_shared<std::chrono::steady_clock::time_point>();
        auto pending = std::make_shared<bool>(false);
        const int cycle = o.cycle, interval = o.interval;
        dev->SetOnActionFinished([p, line, &o, n, &tally, pending, cycle, interval,
                                  cycleStart](TThreadedDevice* d, TThreadDevAction a, bool ok) {
            if (ok) tally.answered = true;
            if (ok && *pending && d->CurrentState() == tdsMonitoring &&
                (a == tmdGetHoldingRegs || !(d->RunActions() & ActionBit(tmdGetHoldingRegs)))) {
                *pending = false;
                queueWrites(*p, d, o.writes, n, tally);
            }
            if (!ok) line("failed", "", ThreadDevActionName(a));
            if (!cycle) return;
            using namespace std::chrono;
            if (!ok || d->CurrentState() != tdsMonitoring) {
                *cycleStart = {};
                d->SetMonitorSleep(interval);
                return;
            }
            const auto now = steady_clock::now();
            if (*cycleStart == steady_clock::time_point{}) *cycleStart = now;
            const bool last = (d->RunActions() & ~((ActionBit(a) << 1) - 1)) == 0;
            if (!last) {
                d->SetMonitorSleep(interval);
                return;
            }
            const long long used = duration_cast<milliseconds>(now - *cycleStart).count();
            const long long rest = std::max<long long>(0, cycle - used);
            const int sleep = static_cast<int>(std::max<long long>(kMinMonitorSleep, rest / 2));
            d->SetMonitorSleep(sleep);
            *cycleStart = now + milliseconds(2 * sleep);
        });
        // The stand-in type is for a device without extended identification
        // only; one that names its type keeps it.
        dev->SetOnUnknownTableId([p, n, who, &o, &store](auto*, std::string& table) {
            if (table.empty() && !o.standIn.empty()) {
                table = o.standIn;
                std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
                if (store.SectionExists(table)) return;
            }
            const std::string t = timeText();
            p->post({t, n, "unknown table id", "", Value::str(table), "",
                     t + " " + who + " unknown table id \"" + table + "\""});
        });
        // Runs on the polling thread, the only one that changes the register
        // set, right after the set is whole.
        dev->SetOnDeviceDescriptionReady([p, n, who, pending](TThreadedDevice* d) {
            // Quoted in text lines only: a record holds the table id itself.
            const std::string table = d->IdentificationExtended().ModbusRegisterTableId;
            const std::string t = timeText();
            p->post({t, n, "table", "", Value::str(table), "",
                     t + " " + who + " table \"" + table + "\""});
            for (TRegisterTable kind : kAllTables) {
                TModbusMasterRegisters* c = d->GetRegistersByType(kind);
                for (size_t i = 0; i < c->Count(); ++i) {
                    TModbusRegister* reg = c->Item(i);
                    if (reg->Name().empty()) continue;
                    // Raised on the polling thread: the line is made there and
                    // printed on the main thread. The set may be announced more
                    // than once (discovery after loading): one printer each.
                    // A 32-bit value reports a remote change on every read,
                    // changed or not: a line comes only when the text changes.
                    auto shown = std::make_shared<std::optional<std::string>>();
                    auto printer = TNotifyEvent::Of(
                        reg, reinterpret_cast<std::uintptr_t>(&kPrinterKey),
                        [p, n, who, reg, shown](TObject*) {
                            const std::string value = reg->AsString();
                            if (*shown == value) return;
                            *shown = value;
                            const std::string t = timeText();
                            const std::string unit = reg->Definition()._Unit();
                            std::string text = t + " " + who + " " + reg->Name() + " " + value;
                            if (!unit.empty()) text += " " + unit;
                            p->post({t, n, "value", reg->Name(),
                                     Value::str(recordText(*reg, value)), unit, text});
                        });
                    if (reg->OnRemoteChangedList().IndexOf(printer) < 0)
                        reg->OnRemoteChangedList().Add(std::move(printer));
                }
            }
            *pending = true;
        });
        // Every queued write's outcome, on the main thread.
        dev->SetOnWriteFinished([p, n, who, &tally](TThreadedDevice*, const TWriteResult& r) {
            const std::string t = timeText();
            if (r.result == meOk) {
                p->post({t, n, "written", r.name, Value::missing(), "",
                         t + " " + who + " written " + r.name});
                return;
            }
            ++tally.writesFailed;
            std::string why = resultText(r.result);
            if (!r.text.empty() && r.text != ModExceptionToStr(r.result))
                why = r.text + " (" + why + ")";
            p->post({t, n, "write failed", r.name, Value::str(why), "",
                     t + " " + who + " write " + r.name + " failed: " + why, true});
        });
        devices.push_back(std::move(dev));
    }
    for (auto& d : devices) d->start();
    const auto limit =
        o.seconds ? std::chrono::milliseconds(o.seconds * 1000) : std::chrono::milliseconds::max();
    loop.runUntil([] { return gInterrupted.load(); }, limit);
    // Ask them all first, so the devices finish their steps side by side.
    for (auto& d : devices) d->Stop(false);

    // Steps taken and the last pace, for monitors and the benchmark; then
    // what failed, for the exit status.
    auto report = [&] {
        loop.processPending();
        printer.finish();
        for (auto& d : devices)
            ctx.err << "summary " << static_cast<int>(d->Id()) << " steps " << d->Steps()
                    << " speed " << d->Speed() << "\n";
        int status = 0;
        for (auto& [id, t] : tallies) {
            if (!t.answered) {
                ctx.err << "kalvo-cli: device " << static_cast<int>(id) << " never answered\n";
                status = 1;
            }
            if (int f = t.writesFailed.load()) {
                ctx.err << "kalvo-cli: device " << static_cast<int>(id) << ": " << f
                        << (f == 1 ? " write" : " writes") << " failed\n";
                status = 1;
            }
        }
        ctx.out.flush();
        ctx.err.flush();
        return status;
    };
    if (gInterrupted) {
        // A device waiting for a silent ID tries each request again; the user
        // asked to stop, so no more than the reply in flight is waited for.
        int extra = 0;
        for (auto& d : devices) extra = std::max(extra, d->TurnaroundDelay());
        const auto bound = std::chrono::milliseconds(
            std::max<long long>(1000, ctx.protocol->TurnAroundDelay()) + extra);
        const bool stopped = loop.runUntil(
            [&] {
                return std::none_of(devices.begin(), devices.end(),
                                    [](const auto& d) { return d->Running(); });
            },
            bound);
        if (!stopped) {
            const int status = report();
            ctx.err << "kalvo-cli: stopped while waiting for an answer\n";
            // The threads are in the middle of a request: the process ends
            // under them, and the system closes the port.
            std::_Exit(status);
        }
    }
    for (auto& d : devices) d->Stop(true);
    const int status = report();
    devices.clear();
    SetMainDispatcher(nullptr);
    SetApplicationErrorHandler(nullptr);
    return status;
}

Registrar reg{{"poll",
               "poll ID[,ID...] --desc FILE [--type TABLE | --type ID=TABLE]... [--interval MS] "
               "[--cycle MS] [--for SECONDS] [--write name=value]... [--output text|csv|json]",
               true, poll, true,
               "Polls slave IDs 1..255 on one connection as the description FILE describes\n"
               "their types (ID may list several, \"1,3,5-7\", as read takes them), until\n"
               "--for SECONDS (default: until Ctrl-C). --interval MS (default 500) is the\n"
               "pause before each stage; --cycle MS (default none) spaces whole read\n"
               "cycles. --type TABLE stands in for devices without extended identification;\n"
               "--type ID=TABLE forces it for that ID. --write name=value (numbers with the\n"
               "locale's decimal separator or a point) is queued once the device is read; a\n"
               "value no type could take is refused before connecting. Lines \"hh:mm:ss.zzz\n"
               "ID name value unit\" when a value changes, and the stage, state, queued,\n"
               "unchanged (the device held the value already: not sent), written and write\n"
               "failed events, flushed as they happen; csv/json columns\n"
               "time,id,event,name,value,unit. Exit 1 when a write failed\n"
               "or a device never answered."}};

} // namespace
} // namespace kalvo::cli
