// Commands on one slave through the master device: reads, writes,
// identification, the echo test, a throughput bench and the host ping.
#include "Cli.h"

#include "engine/ModbusMasterDevice.h"
#include "link/IpModbusMasterProtocol.h"

#include <chrono>
#include <cstdio>
#include <ostream>

namespace kalvo::cli {
namespace {

uint8_t slaveId(Context& ctx) {
    if (ctx.args.empty()) throw UsageError{"missing ID"};
    return static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 0, 255));
}

int failed(Context& ctx, TModException r, const TModbusMasterDevice& dev) {
    return cli::failed(ctx.err, "result: ", r, dev.LastRejectReason());
}

// The tables read reads: their names here, their registers and their range reads.
struct Table {
    const char* name;
    TRegisterTable table;
    TModbusMasterRegisterClass (*registerClass)();
    TModException (TModbusMasterDevice::*read)(TModbusRegister*, TModbusRegister*, int);
};
constexpr Table kTables[] = {
    {"coils", rtCoils, &TModbusMasterCoils::RegClass, &TModbusMasterDevice::ReadCoils},
    {"inputs", rtInputDiscretes, &TModbusMasterInputDiscretes::RegClass,
     &TModbusMasterDevice::ReadInputDiscretes},
    {"holding", rtHoldingRegisters, &TModbusMasterHoldingRegisters::RegClass,
     &TModbusMasterDevice::ReadHoldingRegisters},
    {"input-registers", rtInputRegisters, &TModbusMasterInputRegisters::RegClass,
     &TModbusMasterDevice::ReadInputRegisters},
};

const Table& tableOf(const std::string& name) {
    for (const Table& t : kTables)
        if (name == t.name) return t;
    throw UsageError{"unknown table " + name + " (coils, inputs, holding, input-registers)"};
}

int read(Context& ctx) {
    if (ctx.args.size() != 4) throw UsageError{"read takes ID TABLE ADDR COUNT"};
    const uint8_t id = slaveId(ctx);
    const Table& t = tableOf(ctx.args[1]);
    const auto addr = static_cast<uint16_t>(parseInt(ctx.args[2], "ADDR", 0, 65535));
    const auto count = parseInt(ctx.args[3], "COUNT", 1, 65536 - addr);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    dev.SetBroadcastDevice(id == 0);
    TModbusMasterRegisters* c = dev.GetRegistersByType(t.table);
    std::vector<uint16_t> addresses;
    for (long long i = 0; i < count; ++i) addresses.push_back(static_cast<uint16_t>(addr + i));
    c->SetRegisterTransLim(65535);
    c->Add(addresses, t.registerClass());
    const TModException r = (dev.*t.read)(c->First(), c->Last(), ctx.tries);
    if (r != meOk) return failed(ctx, r, dev);
    for (size_t i = 0; i < c->Count(); ++i) {
        TModbusRegister* reg = c->Item(i);
        ctx.out << reg->Address() << " " << reg->RawWord() << "\n";
    }
    return 0;
}

int write(Context& ctx) {
    if (ctx.args.size() < 4) throw UsageError{"write takes ID coil|register ADDR VALUE..."};
    const uint8_t id = slaveId(ctx);
    const std::string kind = ctx.args[1];
    if (kind != "coil" && kind != "register")
        throw UsageError{"write: coil or register, not " + kind};
    const bool bits = kind == "coil";
    const auto addr = static_cast<uint16_t>(parseInt(ctx.args[2], "ADDR", 0, 65535));
    std::vector<uint16_t> values;
    for (size_t i = 3; i < ctx.args.size(); ++i)
        values.push_back(static_cast<uint16_t>(
            parseInt(ctx.args[i], "VALUE", bits ? 0 : -32768, bits ? 1 : 65535)));
    if (addr + values.size() > 65536) throw UsageError{"write: values run past address 65535"};
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    dev.SetBroadcastDevice(id == 0);
    TModException r;
    if (bits) {
        for (size_t i = 0; i < values.size(); ++i)
            dev.Coils().Add(static_cast<uint16_t>(addr + i))->SetRawWord(values[i]);
        auto& c = dev.Coils();
        c.SetRegisterTransLim(65535);
        r = values.size() == 1 ? dev.WriteSingleCoil(c.Items(0), ctx.tries)
                               : dev.WriteMultipleCoils(c.First(), c.Last(), ctx.tries);
    } else {
        auto& h = *dev.HoldingRegisters();
        for (size_t i = 0; i < values.size(); ++i)
            h.Add(static_cast<uint16_t>(addr + i))->SetRawWord(values[i]);
        h.SetRegisterTransLim(65535);
        r = values.size() == 1
                ? dev.WriteSingleRegister(h.Items(0), ctx.tries)
                : dev.WriteMultipleRegisters(h.Items(0), h.Items(h.Count() - 1), ctx.tries);
    }
    if (r != meOk) return failed(ctx, r, dev);
    ctx.out << "result: 0 ok\n";
    return 0;
}

int ident(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"ident takes ID"};
    const uint8_t id = slaveId(ctx);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    bool any = false;
    for (auto [code, first] : {std::pair<uint8_t, uint8_t>{1, 0}, {2, 3}}) {
        AIdObject objects;
        TModException r = dev.ReadIdentification(code, first, objects, ctx.tries);
        if (r != meOk) {
            if (code == 1 || !any) return failed(ctx, r, dev);
            break; // regular objects are optional
        }
        for (auto& o : objects) {
            char id[8];
            std::snprintf(id, sizeof id, "0x%02X", o.ObjectId);
            ctx.out << id << " " << o.ObjectValue << "\n";
            any = true;
        }
    }
    return 0;
}

int echo(Context& ctx) {
    if (ctx.args.empty() || ctx.args.size() > 2) throw UsageError{"echo takes ID [LEN]"};
    const uint8_t id = slaveId(ctx);
    const int len =
        ctx.args.size() == 2 ? static_cast<int>(parseInt(ctx.args[1], "LEN", 0, 65535)) : 16;
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    TModException r = dev.ReturnQueryData(len, ctx.tries);
    ctx.out << "result: " << resultText(r, dev.LastRejectReason()) << "\n";
    return r == meOk ? 0 : 1;
}

int bench(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"bench takes ID [--count N] [--regs R]"};
    const uint8_t id = slaveId(ctx);
    const long long count = parseInt(ctx.option("count", "1000"), "--count", 1, 100000000);
    const long long regs = parseInt(ctx.option("regs", "100"), "--regs", 1, 125);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    auto& h = *dev.HoldingRegisters();
    for (long long i = 0; i < regs; ++i) h.Add(static_cast<uint16_t>(i));
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i)
        if (TModException r = dev.ReadHoldingRegisters(h.First(), h.Last(), ctx.tries); r != meOk)
            return failed(ctx, r, dev);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[64];
    std::snprintf(line, sizeof line, "tx/s: %.0f", secs > 0 ? count / secs : 0.0);
    ctx.out << "transactions: " << count << "\n" << line << "\n";
    return 0;
}

int ping(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"ping takes HOST"};
    const std::string result = PingHost(ctx.args[0]);
    ctx.out << result << "\n";
    return result.rfind("Ping OK", 0) == 0 ? 0 : 1;
}

Registrar r1{
    {"read", "read ID coils|inputs|holding|input-registers ADDR COUNT", true, &read, true}};
Registrar r2{{"write", "write ID coil|register ADDR VALUE...", true, &write, true}};
Registrar r3{{"ident", "ident ID", true, &ident, true}};
Registrar r4{{"echo", "echo ID [LEN]", true, &echo, true}};
Registrar r5{{"bench", "bench ID [--count N] [--regs R]", true, &bench, true}};
Registrar r6{{"ping", "ping HOST", false, &ping}};

} // namespace
} // namespace kalvo::cli
