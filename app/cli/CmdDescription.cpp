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

int failed(Context& ctx, const std::string& what, TModException r) {
    ctx.err << "kalvo-cli: " << what << ": " << static_cast<int>(r) << " " << ModExceptionToStr(r)
            << "\n";
    return 1;
}

// The register table id: forced with --type, else the device's own.
bool tableId(Context& ctx, TAdvModbusMasterDevice& dev, std::string& id) {
    id = ctx.option("type");
    if (!id.empty()) return true;
    if (TModException r = dev.GetIdentificationExtended(ctx.tries); r != meOk) {
        failed(ctx, "extended identification", r);
        return false;
    }
    id = dev.IdentificationExtended().ModbusRegisterTableId;
    if (id.empty()) {
        ctx.err << "kalvo-cli: the device reports no register table id; give it with --type\n";
        return false;
    }
    return true;
}

void dropUnsupported(Context& ctx, TAdvModbusMasterDevice& dev) {
    for (int kind = 0; kind < 8; ++kind) {
        std::vector<uint16_t> supported;
        TModException r = dev.GetSupportedRegisters(kind, supported, ctx.tries);
        if (r == meOk)
            dev.GetRegistersByType(kind)->AndRegisters(supported);
        else if (r != meIllegalFunction)
            failed(ctx, "supported registers of kind " + std::to_string(kind), r);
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
        if (r != meOk) return failed(ctx, "supported registers", r);
        if ((r = dev.AutoGenerateFormatInfo(ctx.tries)) != meOk)
            return failed(ctx, "register discovery", r);
        ctx.out << "registers: discovered\n";
    }

    int status = 0;
    auto read = [&](const char* what, TModException r) {
        if (r != meOk) status = failed(ctx, std::string("reading ") + what, r);
    };
    read("holding registers", dev.ReadHoldingRegisters(ctx.tries));
    read("input registers", dev.ReadInputRegisters(ctx.tries));
    read("coils", dev.ReadCoils(ctx.tries));
    read("discrete inputs", dev.ReadInputDiscretes(ctx.tries));
    read("holding string registers", dev.ReadHoldingStringRegisters(ctx.tries));
    read("input string registers", dev.ReadInputStringRegisters(ctx.tries));
    if (dev.MfgCoils().Count()) read("manufacturer coils", dev.ReadMfgCoils(ctx.tries));
    if (dev.MfgHoldingRegisters()->Count())
        read("manufacturer holding registers", dev.ReadMfgHoldingRegisters(ctx.tries));

    // Groups in the order they first appear, tables in the order above.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> groups;
    for (int kind : {3, 2, 1, 0, 5, 4, 6, 7}) {
        TModbusMasterRegisters* c = dev.GetRegistersByType(kind);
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
        return failed(ctx, "event log", r);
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
