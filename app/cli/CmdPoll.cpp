// poll: the headless monitor. One polling device per slave ID on the open
// connection, every remote change printed as "time id Name text unit", with
// the polling state and stage changes; --write queues register writes and
// --type names the table of devices that cannot tell it themselves.
#include "Cli.h"

#include <functional>

#include "common/Dispatcher.h"
#include "engine/ThreadedModbusMasterDevice.h"
#include "model/DeviceDescription.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <ostream>
#include <sstream>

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

std::vector<uint8_t> parseIds(const std::string& text) {
    std::vector<uint8_t> ids;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ','))
        ids.push_back(static_cast<uint8_t>(parseInt(part, "ID", 1, 247)));
    if (ids.empty()) throw UsageError{"missing ID"};
    return ids;
}

struct Write {
    std::string name, value;
};

// Queues the --write values. Limits may name other registers, so this waits
// until the holding registers have been read once.
// Prints a line on the main thread (to stderr when err is set).
using Emit = std::function<void(std::string line, bool err)>;

void queueWrites(const Emit& emit, TThreadedDevice* d, const std::vector<Write>& writes,
                 const std::string& who) {
    for (const Write& w : writes) {
        TModbusRegister* reg = nullptr;
        for (TRegisterTable kind : {rtHoldingRegisters, rtCoils, rtHoldingStrings})
            if (!reg) reg = d->GetRegistersByType(kind)->FindByName(w.name);
        auto* m = dynamic_cast<TModbusMasterRegister*>(reg);
        if (!m) {
            emit(who + ": no writable register " + w.name, true);
            continue;
        }
        m->SetAutoUpdate(true);
        m->SetQueued(true);
        try {
            m->SetAsString(w.value);
            emit(timeText() + " " + who + " queued " + w.name + "=" + w.value, false);
        } catch (const ERegisterValueError& e) {
            // The text names the register and the range: nothing was queued.
            emit(who + ": refused: " + e.what(), true);
        } catch (const std::exception& e) {
            emit(who + ": " + w.name + ": " + e.what(), true);
        }
    }
}

int poll(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"poll takes ID[,ID...]"};
    const std::vector<uint8_t> ids = parseIds(ctx.args[0]);
    const std::string desc = ctx.option("desc");
    if (desc.empty()) throw UsageError{"--desc FILE is needed"};
    const int interval =
        static_cast<int>(parseInt(ctx.option("interval", "500"), "--interval", 0, 3600000));
    const long long seconds = parseInt(ctx.option("for", "0"), "--for", 0, 100000000);
    // A device without extended identification is polled as the named type.
    const std::string forcedType = ctx.option("type");
    std::vector<Write> writes;
    auto range = ctx.options.equal_range("write");
    for (auto it = range.first; it != range.second; ++it) {
        const auto eq = it->second.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError{"--write takes name=value, got " + it->second};
        writes.push_back({it->second.substr(0, eq), it->second.substr(eq + 1)});
    }

    TFixedFormatMemIniFile store;
    if (!loadDescription(ctx, desc, store, true)) return 1;

    TEventLoopDispatcher loop;
    SetMainDispatcher(&loop);
    SetApplicationErrorHandler(
        [&ctx](std::exception_ptr e) { ctx.err << "Exception: " << ExceptionText(e) << "\n"; });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::vector<std::unique_ptr<TAdvThreadedModbusMasterDevice>> devices;
    for (uint8_t id : ids) {
        auto dev = std::make_unique<TAdvThreadedModbusMasterDevice>(ctx.protocol, id,
                                                                    "cli " + std::to_string(id));
        if (ctx.tries) dev->SetTries(ctx.tries);
        dev->SetIniFile(&store);
        dev->SetMonitorSleep(interval);
        if (!forcedType.empty()) dev->SetForceTableId(forcedType);
        // Events run on the polling thread, which owns its register set; every
        // line is printed on the main thread. A blocking hand-off per step
        // would cost two context switches for nothing a monitor needs.
        dev->SetSynchronousEvents(false);
        const std::string who = std::to_string(id);
        Emit emit = [&ctx, &loop](std::string line, bool err) {
            loop.post(
                // A monitor's lines go out as they come, also into a pipe.
                [&ctx, err, line = std::move(line)] {
                    (err ? ctx.err : ctx.out) << line << std::endl;
                });
        };
        auto print = [emit](std::string line) { emit(std::move(line), false); };
        dev->SetOnStateChange([print, who](auto*, TThreadDevState o, TThreadDevState n) {
            print(timeText() + " " + who + " state " + ThreadDevStateName(o) + " -> " +
                  ThreadDevStateName(n));
        });
        dev->SetOnActionChange([print, who](auto*, TThreadDevAction, TThreadDevAction& n) {
            print(timeText() + " " + who + " action " + ThreadDevActionName(n));
        });
        auto pending = std::make_shared<bool>(false);
        dev->SetOnActionFinished(
            [emit, print, &writes, who, pending](TThreadedDevice* d, TThreadDevAction a, bool ok) {
                if (ok && *pending && d->CurrentState() == tdsMonitoring &&
                    (a == tmdGetHoldingRegs || !(d->RunActions() & ActionBit(tmdGetHoldingRegs)))) {
                    *pending = false;
                    queueWrites(emit, d, writes, who);
                }
                if (!ok) print(timeText() + " " + who + " failed " + ThreadDevActionName(a));
            });
        dev->SetOnUnknownTableId([print, who](auto*, std::string& table) {
            print(timeText() + " " + who + " unknown table id \"" + table + "\"");
        });
        // Runs on the polling thread, the only one that changes the register
        // set, right after the set is whole.
        dev->SetOnDeviceDescriptionReady([&ctx, &loop, print, who, pending](TThreadedDevice* d) {
            print(timeText() + " " + who + " table \"" +
                  d->IdentificationExtended().ModbusRegisterTableId + "\"");
            for (TRegisterTable kind : kAllTables) {
                TModbusMasterRegisters* c = d->GetRegistersByType(kind);
                for (size_t i = 0; i < c->Count(); ++i) {
                    TModbusRegister* reg = c->Item(i);
                    if (reg->Name().empty()) continue;
                    // Raised on the polling thread: the line is made there and
                    // printed on the main thread. The set may be announced more
                    // than once (discovery after loading): one printer each.
                    auto printer = TNotifyEvent::Of(
                        reg, reinterpret_cast<std::uintptr_t>(&kPrinterKey),
                        [&ctx, &loop, who, reg](TObject*) {
                            std::string line =
                                timeText() + " " + who + " " + reg->Name() + " " + reg->AsString();
                            const std::string unit = reg->Definition()._Unit();
                            if (!unit.empty()) line += " " + unit;
                            loop.post([&ctx, line] { ctx.out << line << std::endl; });
                        });
                    if (reg->OnRemoteChangedList().IndexOf(printer) < 0)
                        reg->OnRemoteChangedList().Add(std::move(printer));
                }
            }
            *pending = true;
        });
        devices.push_back(std::move(dev));
    }
    for (auto& d : devices) d->start();
    const auto limit =
        seconds ? std::chrono::milliseconds(seconds * 1000) : std::chrono::milliseconds::max();
    loop.runUntil([] { return gInterrupted.load(); }, limit);
    // Ask them all first, so the devices finish their steps side by side.
    for (auto& d : devices) d->Stop(false);
    for (auto& d : devices) d->Stop(true);
    loop.processPending();
    // Steps taken and the last pace, for monitors and the benchmark.
    for (auto& d : devices)
        ctx.err << "summary " << static_cast<int>(d->Id()) << " steps " << d->Steps() << " speed "
                << d->Speed() << "\n";
    devices.clear();
    ctx.out.flush();
    SetMainDispatcher(nullptr);
    SetApplicationErrorHandler(nullptr);
    return 0;
}

Registrar reg{{"poll",
               "poll ID[,ID...] --desc FILE [--type TABLE] [--interval MS] [--for SECONDS] "
               "[--write name=value]...",
               true, poll}};

} // namespace
} // namespace kalvo::cli
