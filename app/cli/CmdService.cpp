// Service commands on a definition-driven device, as a script or a production
// line uses them: serial number, flag and configuration words, scales, clock,
// communication parameters and system information. Every value is checked
// before the connection is opened.
#include "Cli.h"
#include "CmdDeviceSupport.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "engine/AdvModbusMasterDevice.h"
#include "link/ModbusTypes.h"
#include "workspace/ServiceCommandsSteps.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

namespace kalvo::cli {
namespace {

// Every manufacturer function in its signed form (position 4 is not used).
constexpr TManufFunctions kAllSigned = 0x3FEF;

bool signedForm(const Context& ctx) {
    return ctx.options.count("signed") || ctx.options.count("hmac");
}

// A signed request the device does not take comes back as 1 (illegal
// function): that is a refused signature, not a missing function. Signed
// are the requests --signed asks for and those a type's description signs.
int failed(Context& ctx, const std::string& what, TModException r, TAdvModbusMasterDevice& dev) {
    if (signedForm(ctx) || dev.ManufFunctions != 0) {
        ctx.err << what << " failed: " << signedFailureText(ctx, r, dev) << "\n";
        return 1;
    }
    return cli::failed(ctx.err, what + " failed: ", r, dev.LastRejectReason());
}

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
    return b;
}

// A 32-bit unsigned value, decimal or 0x-hexadecimal, with a message that
// says what is wrong with it; the window's service commands take the same.
uint32_t parseU32(const std::string& text, const std::string& what) {
    std::string why;
    if (auto v = ParseUnsigned32(text, &why)) return *v;
    throw UsageError{what + (why.rfind("not a number", 0) == 0 ? ": " : " ") + why};
}

struct Service {
    std::unique_ptr<TAdvModbusMasterDevice> dev;
    int tries = 0;
    // The change has a signed form (--signed) a device may insist on.
    bool signable = false;
};

// The slave ID first. The broadcast address takes a change but answers
// nothing, so a command that only reads refuses it before connecting.
uint8_t slaveId(Context& ctx, bool change, const std::string& command) {
    if (ctx.args.empty()) throw UsageError{"missing ID"};
    return parseSlaveId(ctx.args[0], command, change);
}

// After the command has checked its own values: the connection and the device.
Service openDevice(Context& ctx, uint8_t id) {
    // Credentials that cannot be right are refused before anything is sent.
    const std::string credentials = passwordUid(ctx);
    Service s;
    s.tries = ctx.tries;
    s.dev = std::make_unique<TAdvModbusMasterDevice>(ctx.connect(), id, "cli");
    s.dev->SetBroadcastDevice(id == 0);
    if (signedForm(ctx)) s.dev->SetManufFunctions(kAllSigned);
    if (!credentials.empty()) s.dev->SetPresetPasswordUidStr(credentials);
    return s;
}

// The bit names of a flag or configuration word from the description key of
// the device's type (--desc, with --type or the device's own table id);
// empty without --desc. False when the description or the type fails.
bool bitNames(Context& ctx, Service& s, const char* key, std::vector<std::string>& names) {
    const std::string path = ctx.option("desc");
    if (path.empty()) return true;
    TFixedFormatMemIniFile store;
    std::string table;
    if (!loadDeviceDescription(ctx, path, store) || !tableIdOf(ctx, *s.dev, table)) return false;
    if (!store.SectionExists(table)) {
        ctx.err << "kalvo-cli: " << path << " does not describe table id \"" << table << "\"\n";
        return false;
    }
    // A type whose description says its maker's functions are signed is
    // signed without --signed; --signed still signs the others.
    s.dev->ReadManufacturerKey(store, table);
    if (signedForm(ctx)) s.dev->SetManufFunctions(kAllSigned);
    TSemicolonSeperatedList list(store.ReadString(table, key, ""));
    for (std::size_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    return true;
}

// One line per named bit, "NAME = True"; a set bit without a name as "bit N".
void printBits(Context& ctx, uint16_t value, const std::vector<std::string>& names) {
    for (int bit = 0; bit < 16; ++bit) {
        const bool on = value & (1u << bit);
        const bool named = static_cast<size_t>(bit) < names.size() && !names[bit].empty();
        if (named)
            ctx.out << "  " << bit << " " << names[bit] << " = " << (on ? "True" : "False") << "\n";
        else if (on && !names.empty())
            ctx.out << "  " << bit << " bit " << bit << " = True\n";
    }
}

void argCount(Context& ctx, size_t min, size_t max, const char* usage) {
    if (ctx.args.size() < min || ctx.args.size() > max) throw UsageError{usage};
}

using Step = std::function<TModException()>;

// A protected change between an unlock and a lock, as the window runs it; a
// lock that failed twice is said, whatever the change's result.
TModException unlocked(Context& ctx, const Service& s, const Step& change) {
    const TBracketResult r = RunUnlocked(*s.dev, change);
    if (r.lockFailed) ctx.err << "locking failed: " << kMayStillBeUnlocked << "\n";
    return r.result;
}

// Writes the new value when there is one, then reads the value back. The
// broadcast address took the write and answers nothing: sent (the line the
// value read back would give) is printed as not confirmed, as unlock says it.
// Returns the exit status, or nothing when the value read back is there to
// print.
std::optional<int> setThenGet(Context& ctx, const Service& s, bool change,
                              const std::string& setting, const Step& set,
                              const std::string& getting, const Step& get,
                              const std::function<std::string()>& sent) {
    if (change) {
        if (TModException r = set(); r != meOk) {
            // Sent unsigned to a device that takes it only signed: the same 1
            // as a missing function, so both are named.
            if (s.signable && r == meIllegalFunction && !signedForm(ctx) &&
                s.dev->ManufFunctions == 0) {
                ctx.err << setting << " failed: " << resultText(r)
                        << " (also the answer of a device that takes it only signed: "
                           "--signed --password-uid UUUUPASSWORD)\n";
                return 1;
            }
            return failed(ctx, setting, r, *s.dev);
        }
        if (s.dev->Id() == 0) {
            ctx.out << sent() << " (broadcast, not confirmed)\n";
            return 0;
        }
    }
    if (TModException r = get(); r != meOk) return failed(ctx, getting, r, *s.dev);
    return std::nullopt;
}

int sn(Context& ctx) {
    argCount(ctx, 1, 2, "sn takes ID [NEW]");
    const bool change = ctx.args.size() == 2;
    const uint8_t id = slaveId(ctx, change, "sn");
    const uint32_t value = change ? parseU32(ctx.args[1], "serial number") : 0;
    Service s = openDevice(ctx, id);
    s.signable = true;
    const auto status = setThenGet(
        ctx, s, change, "setting serial number",
        [&] {
            s.dev->SerialNumber = value;
            return s.dev->SetSerialNumber(s.tries);
        },
        "getting serial number", [&] { return s.dev->GetSerialNumber(s.tries); },
        [&] { return "serial number: " + std::to_string(value); });
    if (status) return *status;
    ctx.out << "serial number: " << s.dev->SerialNumber << "\n";
    return 0;
}

int flags(Context& ctx) {
    argCount(ctx, 1, 2, "flags takes ID [NEW]");
    const bool change = ctx.args.size() == 2;
    const uint8_t id = slaveId(ctx, change, "flags");
    const auto value =
        change ? static_cast<uint16_t>(parseInt(ctx.args[1], "flags", 0, 0xFFFF)) : 0;
    if (id == 0 && !ctx.option("desc").empty())
        throw UsageError{"flags: --desc needs a device that answers, not the broadcast address"};
    Service s = openDevice(ctx, id);
    s.signable = true;
    std::vector<std::string> names;
    if (!bitNames(ctx, s, "flags", names)) return 1;
    uint16_t v = 0;
    const auto status = setThenGet(
        ctx, s, change, "setting flag register",
        [&] { return unlocked(ctx, s, [&] { return s.dev->SetFlags(value, s.tries); }); },
        "getting flag register", [&] { return s.dev->GetFlags(v, s.tries); },
        [&] { return "flags: " + hex4(value) + " (" + std::to_string(value) + ")"; });
    if (status) return *status;
    ctx.out << "flags: " << hex4(v) << " (" << v << ")\n";
    printBits(ctx, v, names);
    return 0;
}

int config(Context& ctx) {
    argCount(ctx, 1, 2, "config takes ID [NEW]");
    const bool change = ctx.args.size() == 2;
    const uint8_t id = slaveId(ctx, change, "config");
    const auto value =
        change ? static_cast<uint16_t>(parseInt(ctx.args[1], "config", 0, 0xFFFF)) : 0;
    if (id == 0 && !ctx.option("desc").empty())
        throw UsageError{"config: --desc needs a device that answers, not the broadcast address"};
    Service s = openDevice(ctx, id);
    s.signable = true;
    std::vector<std::string> names;
    if (!bitNames(ctx, s, "config", names)) return 1;
    const auto status = setThenGet(
        ctx, s, change, "setting config register",
        [&] {
            s.dev->Config = value;
            return s.dev->SetConfigRegister(s.tries);
        },
        "getting config register", [&] { return s.dev->GetConfigRegister(s.tries); },
        [&] { return "config: " + hex4(value) + " (" + std::to_string(value) + ")"; });
    if (status) return *status;
    ctx.out << "config: " << hex4(s.dev->Config) << " (" << s.dev->Config << ")\n";
    printBits(ctx, s.dev->Config, names);
    return 0;
}

int scales(Context& ctx) {
    if (ctx.args.size() != 1 && ctx.args.size() != 3) throw UsageError{"scales takes ID [U I]"};
    const bool change = ctx.args.size() == 3;
    const uint8_t id = slaveId(ctx, change, "scales");
    uint32_t newU = 0, newI = 0;
    if (change) {
        newU = parseU32(ctx.args[1], "voltage scale");
        newI = parseU32(ctx.args[2], "current scale");
    }
    Service s = openDevice(ctx, id);
    s.signable = true;
    uint32_t u = 0, i = 0;
    const auto status = setThenGet(
        ctx, s, change, "setting scales",
        [&] { return unlocked(ctx, s, [&] { return s.dev->SetScales(newU, newI, s.tries); }); },
        "getting scales", [&] { return s.dev->GetScales(u, i, s.tries); },
        [&] { return "scales: " + std::to_string(newU) + " " + std::to_string(newI); });
    if (status) return *status;
    ctx.out << "scales: " << u << " " << i << "\n";
    return 0;
}

int clockCmd(Context& ctx) {
    argCount(ctx, 1, 2, "clock takes ID [sync]");
    const bool sync = ctx.args.size() == 2;
    if (sync && ctx.args[1] != "sync")
        throw UsageError{"clock: sync or nothing, not " + ctx.args[1]};
    const uint8_t id = slaveId(ctx, sync, "clock");
    Service s = openDevice(ctx, id);
    TDateTime t = 0;
    // What the device's clock said before it was set.
    if (sync && id != 0) {
        if (TModException r = s.dev->GetDateTime(t, s.tries); r != meOk)
            ctx.err << "getting clock failed: " << resultText(r, s.dev->LastRejectReason()) << "\n";
        else
            ctx.out << "old clock: " << DateTimeToStr(t) << "\n";
    }
    TDateTime sentTime = 0;
    const auto status = setThenGet(
        ctx, s, sync, "clock synchronization",
        [&] { return s.dev->SetDateTime(s.tries, sentTime = Now()); }, "getting clock",
        [&] { return s.dev->GetDateTime(t, s.tries); },
        [&] { return "clock: " + DateTimeToStr(sentTime); });
    if (status) return *status;
    ctx.out << "clock: " << DateTimeToStr(t) << "\n";
    return 0;
}

int comm(Context& ctx) {
    argCount(ctx, 1, 1, "comm takes ID");
    const uint8_t id = slaveId(ctx, false, "comm");
    Service s = openDevice(ctx, id);
    uint16_t slave = 0, group = 0, baud = 0, mode = 0;
    TModException r = s.dev->GetId(slave, s.tries);
    if (r == meOk) r = s.dev->GetGId(group, s.tries);
    if (r == meOk) r = s.dev->GetBaudrate(baud, s.tries);
    if (r == meOk) r = s.dev->GetMode(mode, s.tries);
    if (r != meOk) return failed(ctx, "getting communication parameters", r, *s.dev);
    ctx.out << "slave id: " << slave << "\ngroup id: " << group
            << "\nbaud: " << BaudToInt(static_cast<TBaud>(baud))
            << "\nformat: " << TransModeToStr(static_cast<TTransMode>(mode)) << "\n";
    return 0;
}

int sysinfo(Context& ctx) {
    argCount(ctx, 1, 1, "sysinfo takes ID");
    const uint8_t id = slaveId(ctx, false, "sysinfo");
    Service s = openDevice(ctx, id);
    TSysInfo info;
    if (TModException r = s.dev->GetSysInfo(info, s.tries); r != meOk)
        return failed(ctx, "getting system information", r, *s.dev);
    // What the values mean belongs to the device's firmware: they are
    // labelled by their place in the reply.
    for (size_t i = 0; i < info.Bytes.size(); ++i)
        ctx.out << "byte " << i << ": " << static_cast<int>(info.Bytes[i]) << "\n";
    for (size_t i = 0; i < info.Words.size(); ++i)
        ctx.out << "word " << i << ": " << info.Words[i] << " (" << hex4(info.Words[i]) << ")\n";
    return 0;
}

// The device housekeeping a script needs around protected changes: one
// request each, the broadcast address taken (it answers nothing).
struct Housekeeping {
    const char* name;
    const char* what; // "unlocking" for "unlocking failed: ..."
    const char* done; // printed on success
    TModException (TAdvModbusMasterDevice::*run)(int);
};
constexpr Housekeeping kHousekeeping[] = {
    {"unlock", "unlocking", "unlocked", &TAdvModbusMasterDevice::Unlock},
    {"lock", "locking", "locked", &TAdvModbusMasterDevice::Lock},
    {"store", "storing settings", "settings stored", &TAdvModbusMasterDevice::StoreEeprom},
    {"clear-log", "clearing the event log", "event log cleared",
     &TAdvModbusMasterDevice::ClearLoggedMessages},
};

int housekeeping(Context& ctx, const Housekeeping& h) {
    argCount(ctx, 1, 1, (std::string(h.name) + " takes ID").c_str());
    const uint8_t id = slaveId(ctx, true, h.name);
    Service s = openDevice(ctx, id);
    const TModException r = (s.dev.get()->*h.run)(s.tries);
    // 1 is the device's way to say it has no such function, here: no lock.
    if (r == meIllegalFunction &&
        (h.run == &TAdvModbusMasterDevice::Unlock || h.run == &TAdvModbusMasterDevice::Lock)) {
        ctx.out << "the device has no lock\n";
        return 0;
    }
    if (r != meOk) return failed(ctx, h.what, r, *s.dev);
    // Nothing answers a broadcast: sent is all that is known.
    ctx.out << h.done << (id == 0 ? " (broadcast, not confirmed)" : "") << "\n";
    return 0;
}

int unlockCmd(Context& ctx) {
    return housekeeping(ctx, kHousekeeping[0]);
}
int lockCmd(Context& ctx) {
    return housekeeping(ctx, kHousekeeping[1]);
}
int storeCmd(Context& ctx) {
    return housekeeping(ctx, kHousekeeping[2]);
}
int clearLogCmd(Context& ctx) {
    return housekeeping(ctx, kHousekeeping[3]);
}

const std::string kSignedHelp =
    "--signed (or --hmac) signs the manufacturer requests with --password-uid:\n"
    "four hexadecimal digits of user id, then the password (0002secret); a refused\n"
    "signature is said as such.";
const std::string kIdHelp = "Slave ID 1..255; a change may go to 0 (broadcast, not confirmed).\n";

Registrar r1{{"sn", "sn ID [NEW] [--signed|--hmac] [--password-uid UUUUPASSWORD]", true, &sn, true,
              "Reads the serial number, or writes NEW (0..4294967295, decimal or 0x) and\n"
              "reads it back: \"serial number: N\". " +
                  kIdHelp + kSignedHelp}};
Registrar r2{{"flags",
              "flags ID [NEW] [--signed] [--password-uid UUUUPASSWORD] [--desc FILE [--type T]]",
              true, &flags, true,
              "Reads the flag word, or writes NEW (0..65535, between an unlock and a lock)\n"
              "and reads it back: \"flags: 0xHHHH (N)\". With --desc, one line per bit the\n"
              "type's \"flags\" key names, \"  BIT NAME = True|False\". " +
                  kIdHelp + kSignedHelp}};
Registrar r3{{"config",
              "config ID [NEW] [--signed] [--password-uid UUUUPASSWORD] [--desc FILE [--type T]]",
              true, &config, true,
              "The configuration word as flags does it, with the \"config\" key's names. " +
                  kIdHelp + kSignedHelp}};
Registrar r4{{"scales", "scales ID [U I] [--signed] [--password-uid UUUUPASSWORD]", true, &scales,
              true,
              "Reads the voltage and current scales, or writes U and I (0..4294967295):\n"
              "\"scales: U I\". " +
                  kIdHelp + kSignedHelp}};
Registrar r5{{"clock", "clock ID [sync]", true, &clockCmd, true,
              "Reads the device's clock, \"clock: dd-mm-yyyy hh:nn:ss:zzz\"; sync sets it to\n"
              "this computer's local time and shows the old time first (\"old clock: \").\n" +
                  kIdHelp}};
Registrar r6{{"comm", "comm ID (slave id, group id, baud and format)", true, &comm, true,
              "Reads the slave ID, group ID, baud rate and frame format the device keeps.\n"
              "Slave ID 1..255."}};
Registrar r7{{"sysinfo", "sysinfo ID", true, &sysinfo, true,
              "Reads the system information: eight byte values (\"byte N: V\") and four words\n"
              "(\"word N: V (0xHHHH)\"), named by their place; their meaning is the firmware's.\n"
              "Slave ID 1..255."}};
Registrar r8{{"unlock", "unlock ID (protected settings may then be changed)", true, &unlockCmd,
              true,
              "Unlocks the device's protected settings until lock (\"unlocked\"; \"the device\n"
              "has no lock\" when it has none). " +
                  kIdHelp}};
Registrar r9{{"lock", "lock ID", true, &lockCmd, true,
              "Locks the protected settings again (\"locked\"). " + kIdHelp}};
Registrar r10{{"store", "store ID (settings into non-volatile memory)", true, &storeCmd, true,
               "Copies the device's settings into its non-volatile memory (\"settings\n"
               "stored\"). " +
                   kIdHelp}};
Registrar r11{{"clear-log", "clear-log ID (the device's event log)", true, &clearLogCmd, true,
               "Empties the device's event log (\"event log cleared\"). " + kIdHelp}};

} // namespace
} // namespace kalvo::cli
