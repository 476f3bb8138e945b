// Commands on a definition-driven device: the whole register set read once
// and shown by group, and the device's event log.
#include "Cli.h"
#include "CliOutput.h"
#include "CmdDeviceSupport.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/DeviceDescription.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>

namespace kalvo::cli {
namespace {

// Exactly one argument is accepted, and broadcast is false, so ID 0 is refused before anything is
// opened.
uint8_t slaveId(Context& ctx, const char* command) {
    if (ctx.args.size() != 1) throw UsageError{"expected one slave ID"};
    return parseSlaveId(ctx.args[0], command, false);
}

// The message is prefixed with "kalvo-cli: WHAT: " and carries the device's last reject reason.
// Like cli::failed, it returns the exit status 1.
int failed(Context& ctx, const std::string& what, TModException r, const TModbusMasterDevice& dev) {
    return cli::failed(ctx.err, "kalvo-cli: " + what + ": ", r, dev.LastRejectReason());
}

// The tables in the order they are read and shown, with their whole-table reads.
struct TableRead {
    TRegisterTable table;
    const char* what;
    // A pointer to the member function that reads the whole table, called as (dev.*read)(tries).
    TModException (TAdvModbusMasterDevice::*read)(int ATries);
};
// Both the read loop and the grouping loop in device walk this array. Its order therefore fixes
// the order of the requests and the order of the lines within each group.
constexpr TableRead kTableReads[] = {
    {rtHoldingRegisters, "holding registers", &TAdvModbusMasterDevice::ReadHoldingRegisters},
    {rtInputRegisters, "input registers", &TAdvModbusMasterDevice::ReadInputRegisters},
    {rtCoils, "coils", &TAdvModbusMasterDevice::ReadCoils},
    {rtInputDiscretes, "discrete inputs", &TAdvModbusMasterDevice::ReadInputDiscretes},
    {rtHoldingStrings, "holding string registers",
     &TAdvModbusMasterDevice::ReadHoldingStringRegisters},
    {rtInputStrings, "input string registers", &TAdvModbusMasterDevice::ReadInputStringRegisters},
    {rtMfgCoils, "manufacturer coils", &TAdvModbusMasterDevice::ReadMfgCoils},
    {rtMfgHoldingRegisters, "manufacturer holding registers",
     &TAdvModbusMasterDevice::ReadMfgHoldingRegisters},
};

// Each table's registers are narrowed with AndRegisters, using the list the device reports.
// meIllegalFunction, meaning the device does not offer the query, leaves that table as the
// description gives it. Any other failure is printed, but the loop goes on and the command's exit
// status is not changed.
void dropUnsupported(Context& ctx, TAdvModbusMasterDevice& dev) {
    for (TRegisterTable kind : kAllTables) {
        std::vector<uint16_t> supported;
        TModException r = dev.GetSupportedRegisters(kind, supported, ctx.tries);
        if (r == meOk)
            dev.GetRegistersByType(kind)->AndRegisters(supported);
        else if (r != meIllegalFunction)
            failed(ctx, "supported registers of kind " + std::to_string(kind), r, dev);
    }
    dev.ProcessAllLinks();
}

// All argument checks (ID, --desc, --output) and the loading of the description run before
// ctx.connect(). A bad argument or file is therefore refused before the connection opens.
int device(Context& ctx) {
    const uint8_t id = slaveId(ctx, "device");
    const std::string path = ctx.option("desc");
    if (path.empty()) throw UsageError{"device needs --desc FILE"};
    const OutputFormat format = outputFormat(ctx);
    const bool text = format == OutputFormat::Text;
    TFixedFormatMemIniFile store;
    if (!loadDeviceDescription(ctx, path, store)) return 1;
    TAdvModbusMasterDevice dev(ctx.connect(), id, "cli");
    std::string table;
    if (!tableIdOf(ctx, dev, table)) return 1;
    if (text) ctx.out << "table: " << table << "\n";

    // A description section named by the table ID supplies the registers. Without one, the
    // registers are discovered from the device.
    if (store.SectionExists(table)) {
        dev.ReadFromIniFile(store, table, nullptr);
        if (ReadDescriptionBool(store, table, "match_supported", false)) dropUnsupported(ctx, dev);
        if (text) ctx.out << "registers: description\n";
    } else {
        // Unknown type: the device describes itself, all tables if it can,
        // else the four standard ones.
        TModException r = dev.AutoGenerateUsedRegisters(ctx.tries, 255);
        // The second attempt runs only when the first one failed. If both fail, the command ends
        // with status 1 before any table is read.
        if (r != meOk) r = dev.AutoGenerateUsedRegisters(ctx.tries, 15);
        if (r != meOk) return failed(ctx, "supported registers", r, dev);
        if ((r = dev.AutoGenerateFormatInfo(ctx.tries)) != meOk)
            return failed(ctx, "register discovery", r, dev);
        if (text) ctx.out << "registers: discovered\n";
    }

    // An empty table costs no request.
    int status = 0;
    // A failed table sets the status to 1, but the remaining tables are still read. A table with
    // no registers sends no request.
    for (const TableRead& t : kTableReads)
        if (dev.GetRegistersByType(t.table)->Count())
            if (TModException r = (dev.*t.read)(ctx.tries); r != meOk)
                status = failed(ctx, std::string("reading ") + t.what, r, dev);

    // Groups in the order they first appear, tables in the order above. A
    // value no read brought in (its table's read failed) is not shown as if
    // it were the device's.
    struct Line {
        std::string name;
        Value value;  // as text output shows it
        Value record; // as csv and json hold it
        std::string unit;
    };
    std::vector<std::string> order;
    std::map<std::string, std::vector<Line>> groups;
    for (const TableRead& t : kTableReads) {
        TModbusMasterRegisters* c = dev.GetRegistersByType(t.table);
        for (size_t i = 0; i < c->Count(); ++i) {
            TModbusRegister* reg = c->Item(i);
            const TModbusRegisterDefinition& def = reg->Definition();
            // Hidden registers, debugging ones and extensions are left out of every output format.
            if (def.AttrHidden() || def.AttrExtraDebugingInfo() || def.IsExtension()) continue;
            const auto* m = dynamic_cast<const TModbusMasterRegister*>(reg);
            Line line{def.Name(), Value::missing(), Value::missing(), def._Unit()};
            // Only a TModbusMasterRegister whose UpdatedRemotely is true gets its value shown. Any
            // other register stays missing, so a register whose table read failed shows "(not
            // read)".
            if (m && m->UpdatedRemotely()) {
                const std::string shown = reg->AsString();
                line.value = Value::str(shown);
                line.record = Value::str(recordText(*reg, shown));
            }
            const std::string group = def.Group().empty() ? "-" : def.Group();
            // The map keeps its groups sorted by name, so the separate order vector keeps each
            // group at the place it first appeared.
            if (!groups.count(group)) order.push_back(group);
            groups[group].push_back(std::move(line));
        }
    }
    if (text) {
        for (const auto& g : order) {
            ctx.out << "[" << g << "]\n";
            for (const Line& l : groups[g]) {
                ctx.out << l.name << " = " << RecordWriter::textOf(l.value);
                // The unit is added only beside a shown value, never after "(not read)".
                if (!l.unit.empty() && !l.value.isMissing()) ctx.out << " " << l.unit;
                ctx.out << "\n";
            }
        }
        return status;
    }
    // CSV and JSON get one record per register with the table and group repeated in each row, in
    // the same group order as the text output.
    RecordWriter w(ctx.out, format, {"table", "group", "name", "value", "unit"});
    for (const auto& g : order)
        for (const Line& l : groups[g])
            w.row({Value::str(table), Value::str(g), Value::str(l.name), l.record,
                   Value::str(l.unit)});
    w.finish();
    return status;
}

// "yyyy-mm-dd hh:nn:ss"
std::string isoTime(TDateTime t) {
    int y, mo, d, h, mi, sec, ms;
    DecodeDate(t, y, mo, d);
    DecodeTime(t, h, mi, sec, ms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, sec);
    return buf;
}

// --desc is optional here. Without it the table stays empty, eventText returns nothing, and the
// event column is missing in every row.
int log(Context& ctx) {
    const uint8_t id = slaveId(ctx, "log");
    const OutputFormat format = outputFormat(ctx);
    TFixedFormatMemIniFile store;
    const std::string path = ctx.option("desc");
    if (!path.empty() && !loadDeviceDescription(ctx, path, store)) return 1;
    TAdvModbusMasterDevice dev(ctx.connect(), id, "cli");
    std::string table;
    if (!path.empty() && !tableIdOf(ctx, dev, table)) return 1;
    TLoggedMessages messages;
    uint32_t uptime = 0;
    if (TModException r = dev.GetLoggedMessages(messages, uptime, ctx.tries); r != meOk)
        return failed(ctx, "event log", r, dev);
    // Time stamps count the device's running seconds. The device's own clock
    // says when "now" is on its side; a device without one (or that does not
    // answer) is taken to run on the PC's time. The lowest bit of the running
    // time is not counted, as the device frame does it.
    TDateTime now = 0;
    const TModException clock = dev.GetDateTime(now, ctx.tries);
    const bool deviceClock = clock == meOk;
    if (!deviceClock) now = Now();
    // Clearing the lowest bit turns an uptime of 1001 into 1000.
    const uint32_t runtime = uptime & ~1u;
    // TDateTime counts days, so the seconds between the entry and now are divided by 86400. With
    // runtime 1000 and stamp 400 the entry lies 600 s (about 0.00694 days) before now, and at(0)
    // gives the power-up time.
    auto at = [&](uint32_t stamp) {
        return now - (static_cast<double>(runtime) - static_cast<double>(stamp)) / 86400.0;
    };
    auto eventText = [&](int nr) -> std::string {
        if (table.empty()) return {};
        char key[16];
        // The key uses the absolute code as four lowercase hex digits, so code 26 and code -26
        // both look up "er_001a".
        std::snprintf(key, sizeof key, "er_%04x", static_cast<unsigned>(std::abs(nr)));
        TSemicolonSeperatedList entry(store.ReadString(table, key, ""));
        // The entry is used only when its list has exactly two items. The second item is the event
        // text; any other shape gives no text.
        return entry.Count() == 2 ? entry[1] : std::string();
    };
    if (format == OutputFormat::Text) {
        // The uptime and clock lines are written in text output only. In CSV and JSON only the
        // records appear.
        ctx.out << "uptime: " << uptime << " s\n";
        // Only a refusal says the device has no clock; a lost reply does not.
        ctx.out << "clock: "
                << (deviceClock ? std::string("the device's")
                    : clock == meIllegalFunction
                        ? std::string("this computer's (the device has none)")
                        : "this computer's (the device's did not answer: " +
                              resultText(clock, dev.LastRejectReason()) + ")")
                << "\n";
    }
    // A positive code is an event that came, a negative one the same event going.
    RecordWriter w(ctx.out, format, {"time", "seconds", "code", "event", "state"},
                   [](const std::vector<Value>& v) {
                       // Each line holds the time, the seconds right-aligned in 10 places, and the
                       // code in 4. The event text is added only when there is one, and "(gone)"
                       // is added when the state column says so.
                       char head[64];
                       std::snprintf(head, sizeof head, "%s %10s s  %4s", v[0].text.c_str(),
                                     v[1].text.c_str(), v[2].text.c_str());
                       std::string line = head;
                       if (!v[3].isMissing()) line += "  " + v[3].text;
                       if (v[4].text == "gone") line += " (gone)";
                       return line;
                   });
    for (const auto& m : messages) {
        const std::string text = eventText(m.MessageNr);
        w.row({Value::str(isoTime(at(m.Timestamp))), Value::num(m.Timestamp),
               Value::num(m.MessageNr), text.empty() ? Value::missing() : Value::str(text),
               Value::str(m.MessageNr < 0 ? "gone" : "came")});
    }
    w.finish();
    if (format == OutputFormat::Text) {
        ctx.out << "power up: " << isoTime(at(0)) << "\n";
        ctx.out << "entries: " << messages.size() << "\n";
    }
    // The exit status is 0 once the log itself was read, even when the clock could not be read.
    return 0;
}

// Both commands need a connection and open it themselves, after their arguments are checked.
Registrar r1{{"device", "device ID --desc FILE [--type TABLEID] [--output text|csv|json]", true,
              &device, true,
              "Reads every register table of slave ID 1..255 once, as the description FILE\n"
              "describes its type (the device's extended identification names it, or\n"
              "--type), or as the device describes itself when FILE does not know the type.\n"
              "Prints \"table: T\", \"registers: description|discovered\", then \"[Group]\"\n"
              "and \"name = value unit\" lines; csv/json columns table,group,name,value,unit.\n"
              "A table whose read failed shows its values as not read, and exits 1."}};
Registrar r2{{"log", "log ID [--desc FILE [--type TABLEID]] [--output text|csv|json]", true, &log,
              true,
              "Reads the event log of slave ID 1..255. Times are wall-clock times: the\n"
              "device's clock minus the seconds since the entry (this computer's clock when\n"
              "the device has none). A positive code is an event that came, a negative one\n"
              "the same event going (\"(gone)\"); texts from the er_ keys of --desc.\n"
              "Text: \"uptime\", \"clock\", one line per entry, \"power up\", \"entries\";\n"
              "csv/json columns time,seconds,code,event,state (came|gone)."}};

} // namespace
} // namespace kalvo::cli
