// Commands on a definition-driven device: the whole register set read once
// and shown by group, and the device's event log.
#include "Cli.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "model/AdvModbusMasterDevice.h"
#include "model/DeviceDescription.h"

#include <cstdio>
#include <map>
#include <ostream>

namespace kalvo::cli {
namespace {

uint8_t slaveId(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"expected one slave ID"};
    return static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 1, 247));
}

int failed(Context& ctx, const std::string& what, TModException r, const TModbusMasterDevice& dev) {
    return cli::failed(ctx.err, "kalvo-cli: " + what + ": ", r, dev.LastRejectReason());
}

// The register table id: forced with --type, else the device's own.
bool tableId(Context& ctx, TAdvModbusMasterDevice& dev, std::string& id) {
    id = ctx.option("type");
    if (!id.empty()) return true;
    if (TModException r = dev.GetIdentificationExtended(ctx.tries); r != meOk) {
        failed(ctx, "extended identification", r, dev);
        return false;
    }
    id = dev.IdentificationExtended().ModbusRegisterTableId;
    if (id.empty()) {
        ctx.err << "kalvo-cli: the device reports no register table id; give it with --type\n";
        return false;
    }
    return true;
}

// The tables in the order they are read and shown, with their whole-table reads.
struct TableRead {
    TRegisterTable table;
    const char* what;
    TModException (TAdvModbusMasterDevice::*read)(int ATries);
};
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

int device(Context& ctx) {
    const uint8_t id = slaveId(ctx);
    const std::string path = ctx.option("desc");
    if (path.empty()) throw UsageError{"device needs --desc FILE"};
    TFixedFormatMemIniFile store;
    if (!loadDescription(ctx, path, store)) return 1;
    TAdvModbusMasterDevice dev(ctx.protocol, id, "cli");
    std::string table;
    if (!tableId(ctx, dev, table)) return 1;
    ctx.out << "table: " << table << "\n";

    if (store.SectionExists(table)) {
        dev.ReadFromIniFile(store, table, nullptr);
        if (ReadDescriptionBool(store, table, "match_supported", false)) dropUnsupported(ctx, dev);
        ctx.out << "registers: description\n";
    } else {
        // Unknown type: the device describes itself, all tables if it can,
        // else the four standard ones.
        TModException r = dev.AutoGenerateUsedRegisters(ctx.tries, 255);
        if (r != meOk) r = dev.AutoGenerateUsedRegisters(ctx.tries, 15);
        if (r != meOk) return failed(ctx, "supported registers", r, dev);
        if ((r = dev.AutoGenerateFormatInfo(ctx.tries)) != meOk)
            return failed(ctx, "register discovery", r, dev);
        ctx.out << "registers: discovered\n";
    }

    // An empty table costs no request.
    int status = 0;
    for (const TableRead& t : kTableReads)
        if (dev.GetRegistersByType(t.table)->Count())
            if (TModException r = (dev.*t.read)(ctx.tries); r != meOk)
                status = failed(ctx, std::string("reading ") + t.what, r, dev);

    // Groups in the order they first appear, tables in the order above.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> groups;
    for (const TableRead& t : kTableReads) {
        TModbusMasterRegisters* c = dev.GetRegistersByType(t.table);
        for (size_t i = 0; i < c->Count(); ++i) {
            TModbusRegister* reg = c->Item(i);
            const TModbusRegisterDefinition& def = reg->Definition();
            if (def.AttrHidden() || def.AttrExtraDebugingInfo() || def.IsExtension()) continue;
            std::string line = def.Name() + " = " + reg->AsString();
            if (const std::string unit = def._Unit(); !unit.empty()) line += " " + unit;
            const std::string group = def.Group().empty() ? "-" : def.Group();
            if (!groups.count(group)) order.push_back(group);
            groups[group].push_back(line);
        }
    }
    for (const auto& g : order) {
        ctx.out << "[" << g << "]\n";
        for (const auto& line : groups[g]) ctx.out << line << "\n";
    }
    return status;
}

int log(Context& ctx) {
    const uint8_t id = slaveId(ctx);
    TAdvModbusMasterDevice dev(ctx.protocol, id, "cli");
    TFixedFormatMemIniFile store;
    std::string table;
    const std::string path = ctx.option("desc");
    if (!path.empty() && (!loadDescription(ctx, path, store) || !tableId(ctx, dev, table)))
        return 1;
    TLoggedMessages messages;
    uint32_t uptime = 0;
    if (TModException r = dev.GetLoggedMessages(messages, uptime, ctx.tries); r != meOk)
        return failed(ctx, "event log", r, dev);
    ctx.out << "uptime: " << uptime << " s\n";
    for (const auto& m : messages) {
        char head[48];
        std::snprintf(head, sizeof head, "%10u s  %4d", m.Timestamp, m.MessageNr);
        std::string line = head;
        if (!table.empty()) {
            char key[16];
            std::snprintf(key, sizeof key, "er_%04x", static_cast<unsigned>(std::abs(m.MessageNr)));
            TSemicolonSeperatedList entry(store.ReadString(table, key, ""));
            if (entry.Count() == 2) line += "  " + entry[1];
        }
        ctx.out << line << "\n";
    }
    ctx.out << "entries: " << messages.size() << "\n";
    return 0;
}

Registrar r1{{"device", "device ID --desc FILE [--type TABLEID]", true, &device}};
Registrar r2{{"log", "log ID [--desc FILE [--type TABLEID]]", true, &log}};

} // namespace
} // namespace kalvo::cli
