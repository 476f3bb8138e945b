// settings save|load and readings save: a device's settings file and
// readings file, so that a production line can copy a known-good
// configuration onto a rack of devices from a script. Loading writes through
// the device's write requests and reports every register it wrote.
#include "Cli.h"
#include "CliProgress.h"
#include "CmdDeviceSupport.h"

#include "common/AtomicFile.h"
#include "common/Dispatcher.h"
#include "common/IniFilesExt.h"
#include "engine/ThreadedModbusMasterDevice.h"
#include "model/DeviceDescription.h"
#include "engine/SettingsLoad.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <ostream>
#include <span>

namespace kalvo::cli {
namespace {

struct Job {
    uint8_t id = 0;
    std::string file;
};

Job parseJob(Context& ctx, const std::string& command, bool load) {
    const std::string usage = command + (load ? " save|load" : " save") + " ID FILE --desc DESC";
    if (ctx.args.size() != 3) throw UsageError{usage};
    const std::string& verb = ctx.args[0];
    if (verb != "save" && !(load && verb == "load"))
        throw UsageError{command + ": " + verb + " is no operation (" + usage + ")"};
    if (ctx.option("desc").empty()) throw UsageError{command + " needs --desc FILE"};
    return {parseSlaveId(ctx.args[1], command, false), ctx.args[2]};
}

int failed(Context& ctx, const std::string& what, TModException r) {
    ctx.err << "kalvo-cli: " << what << ": " << static_cast<int>(r) << " " << ModExceptionToStr(r)
            << "\n";
    return 1;
}

// The device's register set from the description, and the tables read once:
// the settings, or the readings with the identification.
bool setUp(Context& ctx, TAdvModbusMasterDevice& dev, TFixedFormatMemIniFile& store,
           std::string& table, bool readings) {
    const std::string desc = ctx.option("desc");
    table = ctx.option("type");
    const TModException ext = dev.GetIdentificationExtended(ctx.tries);
    if (table.empty()) {
        if (ext != meOk) {
            failed(ctx, "extended identification", ext);
            return false;
        }
        table = dev.IdentificationExtended().ModbusRegisterTableId;
    }
    if (table.empty()) {
        ctx.err << "kalvo-cli: the device reports no register table id; give it with --type\n";
        return false;
    }
    if (!store.SectionExists(table)) {
        ctx.err << "kalvo-cli: " << desc << " does not describe table id \"" << table << "\"\n";
        return false;
    }
    dev.ReadFromIniFile(store, table, nullptr);
    if (ReadDescriptionBool(store, table, "match_supported", false)) {
        for (TRegisterTable kind : kAllTables) {
            std::vector<uint16_t> supported;
            if (dev.GetSupportedRegisters(kind, supported, ctx.tries) == meOk)
                dev.GetRegistersByType(kind)->AndRegisters(supported);
        }
        dev.ProcessAllLinks();
    }
    struct Read {
        const char* what;
        TRegisterTable kind;
        TModException (TAdvModbusMasterDevice::*fn)(int);
    };
    const Read settings[] = {
        {"holding registers", rtHoldingRegisters, &TAdvModbusMasterDevice::ReadHoldingRegisters},
        {"coils", rtCoils, &TAdvModbusMasterDevice::ReadCoils},
        {"holding string registers", rtHoldingStrings,
         &TAdvModbusMasterDevice::ReadHoldingStringRegisters},
        {"manufacturer coils", rtMfgCoils, &TAdvModbusMasterDevice::ReadMfgCoils},
        {"manufacturer holding registers", rtMfgHoldingRegisters,
         &TAdvModbusMasterDevice::ReadMfgHoldingRegisters},
    };
    const Read inputs[] = {
        {"input registers", rtInputRegisters, &TAdvModbusMasterDevice::ReadInputRegisters},
        {"discrete inputs", rtInputDiscretes, &TAdvModbusMasterDevice::ReadInputDiscretes},
        {"input string registers", rtInputStrings,
         &TAdvModbusMasterDevice::ReadInputStringRegisters},
    };
    for (const Read& r :
         readings ? std::span<const Read>(inputs) : std::span<const Read>(settings)) {
        if (!dev.GetRegistersByType(r.kind)->Count()) continue;
        // A value that was never read would be saved, or compared, as 0.
        if (TModException e = (dev.*r.fn)(ctx.tries); e != meOk) {
            failed(ctx, std::string("reading ") + r.what, e);
            return false;
        }
    }
    if (readings) {
        // Objects the device does not supply are saved empty.
        dev.GetIdentificationBasic(ctx.tries);
        dev.GetIdentificationRegular(ctx.tries);
    }
    return true;
}

int save(Context& ctx, const Job& job, TFixedFormatMemIniFile& store, bool readings) {
    TAdvModbusMasterDevice dev(ctx.protocol, job.id, "cli");
    std::string table;
    if (!setUp(ctx, dev, store, table, readings)) return 1;
    const std::time_t now = std::time(nullptr);
    try {
        if (readings) {
            const TIdentificationTexts id{dev.IdentificationBasic(), dev.IdentificationRegular(),
                                          dev.IdentificationExtended()};
            WriteWholeFile(job.file,
                           ReadingsFileText(table, DeviceTables(dev), id, now, SystemFileLocale()));
        } else {
            WriteWholeFile(job.file,
                           SettingsFileText(table, DeviceTables(dev), now, SystemFileLocale()));
        }
    } catch (const EIniFileError& e) {
        ctx.err << "kalvo-cli: " << job.file << ": " << e.what() << "\n";
        return 1;
    }
    ctx.out << "table: " << table << "\nsaved: " << job.file << "\n";
    return 0;
}

std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
}

int load(Context& ctx, const Job& job, TFixedFormatMemIniFile& store) {
    TEventLoopDispatcher loop;
    int status = 0;
    // Protected settings (manufacturer and M registers) take writes only
    // between an unlock and the lock that follows.
    const bool unlock = ctx.options.count("unlock") > 0;
    bool unlocked = false;
    TSettingsLoadResult result;
    {
        TAdvThreadedModbusMasterDevice dev(ctx.protocol, job.id, "cli");
        if (ctx.tries) dev.SetTries(ctx.tries);
        // The manufacturer tables take signed writes only.
        if (const std::string uid = ctx.option("password-uid"); !uid.empty())
            dev.SetPresetPasswordUidStr(uid);
        std::string table;
        if (!setUp(ctx, dev, store, table, false)) return 1;
        ctx.out << "table: " << table << "\n";
        TSettingsLoadResult plan = PlanSettingsLoadFromFile(job.file, table, DeviceTables(dev));
        if (!plan.applied) {
            ctx.err << "kalvo-cli: " << kLoadingSettingsFailed << ": " << plan.reason << "\n";
            return 1;
        }
        // From the unlock on, Ctrl+C stops the load and the device is
        // locked again.
        gInterrupted = false;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        if (unlock) {
            const TModException u = dev.Unlock(ctx.tries);
            if (u != meOk && u != meIllegalFunction) {
                // A lost answer may hide an unlock that took effect.
                if (static_cast<int>(u) >= 252) dev.Lock(ctx.tries);
                return failed(ctx, "unlock", u);
            }
            unlocked = u == meOk;
        }
        // The writes go out on the device's worker; their outcomes come back
        // here, on this (main) thread.
        SetMainDispatcher(&loop);
        long long writes = 0, answered = 0;
        for (const TSettingsLoadEntry& e : plan.entries)
            if (e.state == TSettingsLoadState::Pending) ++writes;
        // A long load shows how far it got: a bar on a terminal, a line
        // every tenth of the way otherwise.
        Progress progress(ctx.out, progressStyle(ProgressStyle::Lines));
        progress.setRange(0, writes);
        progress.begin("writing settings");
        TSettingsLoad job_;
        dev.SetOnWriteFinished([&](TThreadedDevice*, const TWriteResult& r) {
            if (job_.Take(r)) progress.position(++answered);
        });
        job_.Start(dev, std::move(plan), nullptr);
        loop.runUntil([&job_] { return job_.Finished() || gInterrupted.load(); },
                      std::chrono::minutes(5));
        if (!job_.Finished()) job_.Cancel(gInterrupted ? "stopped by Ctrl+C" : "no answer in time");
        dev.SetOnWriteFinished(nullptr);
        progress.result(std::to_string(answered) + " of " + std::to_string(writes) + " answered");
        result = job_.Result();
    }
    // The device is gone: its writes still queued were dropped, the one in
    // flight has ended, so the lock is the last request.
    if (unlocked) {
        TAdvModbusMasterDevice locker(ctx.protocol, job.id, "cli");
        if (ctx.tries) locker.SetTries(ctx.tries);
        if (const TModException l = locker.Lock(ctx.tries); l != meOk && l != meIllegalFunction)
            status = failed(ctx, "lock", l);
    }
    for (const TSettingsLoadEntry& e : result.entries) {
        if (e.state == TSettingsLoadState::Unchanged) continue;
        ctx.out << SettingsLoadStateName(e.state) << " " << e.name << "=" << e.text;
        if (!e.why.empty()) ctx.out << " (" << e.why << ")";
        ctx.out << "\n";
    }
    ctx.out << "written: " << result.Count(TSettingsLoadState::Written)
            << ", unchanged: " << result.Count(TSettingsLoadState::Unchanged)
            << ", skipped: " << result.Count(TSettingsLoadState::Skipped)
            << ", failed: " << result.Count(TSettingsLoadState::Failed) << "\n";
    if (!result.Succeeded()) {
        ctx.err << "kalvo-cli: " << kLoadingSettingsFailed << "\n";
        status = 1;
    }
    loop.processPending();
    SetMainDispatcher(nullptr);
    return status;
}

int settings(Context& ctx) {
    const Job job = parseJob(ctx, "settings", true);
    const bool loading = ctx.args[0] == "load";
    // Credentials that cannot be right, a description or a settings file
    // that cannot be read: refused before anything is opened.
    passwordUid(ctx);
    TFixedFormatMemIniFile store;
    if (!loadDeviceDescription(ctx, ctx.option("desc"), store)) return 1;
    if (loading) {
        std::string data, error;
        bool missing = false;
        if (!ReadFileBytes(job.file, data, &error, &missing)) {
            ctx.err << "kalvo-cli: " << kLoadingSettingsFailed << ": "
                    << (missing ? "no such file: " + job.file : error) << "\n";
            return 1;
        }
    }
    ctx.connect();
    return loading ? load(ctx, job, store) : save(ctx, job, store, false);
}

int readings(Context& ctx) {
    const Job job = parseJob(ctx, "readings", false);
    TFixedFormatMemIniFile store;
    if (!loadDeviceDescription(ctx, ctx.option("desc"), store)) return 1;
    ctx.connect();
    return save(ctx, job, store, true);
}

Registrar r1{{"settings",
              "settings save|load ID FILE --desc FILE [--type TABLEID] [--unlock] "
              "[--password-uid TEXT]",
              true, &settings, true,
              "save reads the settings of slave ID 1..255 into FILE; load writes FILE's\n"
              "settings that differ and prints one line per register (written, failed,\n"
              "skipped) and the counts, with a progress bar on a terminal. --unlock writes\n"
              "between an unlock and a lock; --password-uid UUUUPASSWORD signs manufacturer\n"
              "settings. Ctrl-C stops a load (what was not written is failed) and locks an\n"
              "unlocked device again. Exit 1 when a register failed."}};
Registrar r2{{"readings", "readings save ID FILE --desc FILE [--type TABLEID]", true, &readings,
              true, "Reads the readings and the identification of slave ID 1..255 into FILE."}};

} // namespace
} // namespace kalvo::cli
