// Commands on one slave through the master device: reads, writes,
// identification, the echo test, a throughput bench and the host ping.
#include "CliOutput.h"
#include "CliProgress.h"

#include "engine/ModbusMasterDevice.h"
#include "link/IpModbusMasterProtocol.h"
#include "model/HalfPrecisionFloat.h"
#include "model/ModbusRegisterCollections.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <set>
#include <thread>

namespace kalvo::cli {
namespace {

// Prints "result: " followed by the result text and the reject reason, and returns 1.
int failed(Context& ctx, TModException r, const TModbusMasterDevice& dev) {
    return cli::failed(ctx.err, "result: ", r, dev.LastRejectReason());
}

// Set by the signal handler and polled by read's loops and its sleep.
std::atomic<bool> gInterrupted{false};
void onSignal(int) {
    gInterrupted = true;
    // A silent slave with many --tries: the attempt in flight is the last.
    SetStopAllAttempts(true);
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

// The name must match one of the four entries exactly; anything else is a usage error that lists
// them.
const Table& tableOf(const std::string& name) {
    for (const Table& t : kTables)
        if (name == t.name) return t;
    throw UsageError{"unknown table " + name + " (coils, inputs, holding, input-registers)"};
}

// How register words are shown and typed. 32-bit values take two registers,
// the high word first (the order the devices' own 32-bit registers use).
// A string is the COUNT registers as one text, two characters a register,
// the high byte first.
enum class Decode { Raw, Int16, Uint16, Hex, Int32, Uint32, Float32, Float16, String };
struct DecodeName {
    const char* name;
    Decode decode;
};
// Raw is not listed, because it is what decodeOf returns when no --decode is given.
constexpr DecodeName kDecodes[] = {{"int16", Decode::Int16},     {"uint16", Decode::Uint16},
                                   {"hex", Decode::Hex},         {"int32", Decode::Int32},
                                   {"uint32", Decode::Uint32},   {"float32", Decode::Float32},
                                   {"float16", Decode::Float16}, {"string", Decode::String}};

// Without --decode, even coils and inputs get Raw. With --decode, any type name is refused for
// coils and inputs, a valid one included.
Decode decodeOf(const Context& ctx, bool bits) {
    const std::string name = ctx.option("decode");
    if (name.empty()) return Decode::Raw;
    if (bits) throw UsageError{"--decode applies to registers, not to coils or inputs"};
    for (auto& d : kDecodes)
        if (name == d.name) return d.decode;
    throw UsageError{
        "--decode: int16, uint16, hex, int32, uint32, float32, float16 or string, not " + name};
}

// The three 32-bit types take two registers. String takes one register per word like the 16-bit
// types, and its text spans the whole COUNT.
int wordsOf(Decode d) {
    return d == Decode::Int32 || d == Decode::Uint32 || d == Decode::Float32 ? 2 : 1;
}

// --word-order: 32-bit values high word first (default, as the devices'
// own registers) or low word first (mbpoll's default without -B).
bool lowWordFirst(const Context& ctx) {
    const std::string order = ctx.option("word-order", "high");
    if (order != "high" && order != "low")
        throw UsageError{"--word-order: high or low, not " + order};
    return order == "low";
}

// The address the user gives and sees: the wire's with --base 0 (default),
// one more with --base 1 as mbpoll counts.
int baseOf(const Context& ctx) {
    // --base takes only 0 or 1; anything else is a usage error.
    return static_cast<int>(parseInt(ctx.option("base", "0"), "--base", 0, 1));
}

// to_chars on a float writes the shortest text for the float itself, so 0.1f shows as "0.1" rather
// than the double expansion 0.10000000149011612. Values that are not finite go through
// Value::num(double) and become "nan", "inf" or "-inf".
Value floatValue(float f) {
    if (!std::isfinite(f)) return Value::num(static_cast<double>(f));
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    return {Value::Kind::Number, std::string(buf, res.ptr)};
}

Value decoded(Decode d, const uint16_t* w) {
    // The pair is always built with w[0] as the high word. For --word-order low the caller has
    // already swapped the two words. With {0x3F80, 0x0000}, float32 gives 1; Int16 of 0xFFFF gives
    // -1; Hex of 0x00FF gives "0x00FF".
    const uint32_t pair = wordsOf(d) == 2 ? (static_cast<uint32_t>(w[0]) << 16) | w[1] : w[0];
    switch (d) {
    case Decode::Raw:
    case Decode::Uint16:
        return Value::num(static_cast<unsigned>(w[0]));
    case Decode::Int16:
        return Value::num(static_cast<int>(static_cast<int16_t>(w[0])));
    case Decode::Hex: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", w[0]);
        return Value::str(hex);
    }
    case Decode::Int32:
        return Value::num(static_cast<long long>(static_cast<int32_t>(pair)));
    case Decode::Uint32:
        return Value::num(static_cast<unsigned long long>(pair));
    case Decode::Float32:
        return floatValue(std::bit_cast<float>(pair));
    case Decode::Float16:
        return floatValue(HalfToFloat(w[0]));
    case Decode::String:
        break; // a value of all the registers read, stringValue
    }
    return Value::missing();
}

// The registers' bytes up to the first NUL; other control characters are
// shown as \xNN, so a device's padding or garbage cannot upset a terminal.
Value stringValue(const uint16_t* w, size_t n) {
    std::string text;
    for (size_t i = 0; i < 2 * n; ++i) {
        // Even byte positions take a word's high byte and odd ones its low byte, so 0x4142 reads
        // "AB". The text ends at the first zero byte, and ESC comes out as \x1B.
        const auto c = static_cast<uint8_t>(i % 2 ? w[i / 2] & 0xFF : w[i / 2] >> 8);
        if (c == 0) break;
        if (c < 0x20 || c == 0x7F) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        } else {
            text += static_cast<char>(c);
        }
    }
    return Value::str(text);
}

// A number as a person reads it here: with the locale's decimal separator.
std::string localised(const Value& v) {
    std::string text = RecordWriter::textOf(v);
    const char* point = std::localeconv()->decimal_point;
    if (v.kind == Value::Kind::Number && point && std::string(point) != ".")
        if (auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, point);
    return text;
}

// A value typed for --decode, as register words (high word first).
std::vector<uint16_t> encoded(Decode d, const std::string& text) {
    switch (d) {
    case Decode::String: {
        // Packs two characters per register with the high byte first. "ABC" becomes {0x4142,
        // 0x4300}, so an odd length leaves a zero byte in the last register.
        if (text.empty()) throw UsageError{"VALUE: an empty string writes nothing"};
        std::vector<uint16_t> w((text.size() + 1) / 2, 0);
        for (size_t i = 0; i < text.size(); ++i)
            w[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 ? 0 : 8));
        return w;
    }
    case Decode::Raw:
        // Without --decode, negatives are taken too and wrap: -1 is written as 0xFFFF.
        return {static_cast<uint16_t>(parseInt(text, "VALUE", -32768, 65535))};
    case Decode::Int16:
        return {static_cast<uint16_t>(parseInt(text, "VALUE", -32768, 32767))};
    case Decode::Uint16:
        return {static_cast<uint16_t>(parseInt(text, "VALUE", 0, 65535))};
    case Decode::Hex: {
        // 'x' and 'X' both match, since | 0x20 lowers the letter. Text without a prefix gets "0x"
        // in front, so "ff" is parsed as "0xff".
        const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] | 0x20) == 'x';
        return {static_cast<uint16_t>(parseInt(prefixed ? text : "0x" + text, "VALUE", 0, 65535))};
    }
    case Decode::Int32:
    case Decode::Uint32: {
        const auto v =
            static_cast<uint32_t>(d == Decode::Int32 ? parseInt(text, "VALUE", INT32_MIN, INT32_MAX)
                                                     : parseInt(text, "VALUE", 0, UINT32_MAX));
        // The value is split with the high word first: 70000 gives {0x0001, 0x1170} and -1 gives
        // {0xFFFF, 0xFFFF}.
        return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)};
    }
    case Decode::Float32:
    case Decode::Float16: {
        // Typed with a point or with the locale's separator.
        std::string t = text;
        const char* point = std::localeconv()->decimal_point;
        // Only the first locale separator is turned into a point, so "1,5" in a comma locale is
        // read as 1.5, and "1.5" parses either way.
        if (point && *point && std::string(point) != ".")
            if (auto at = t.find(point); at != std::string::npos) t.replace(at, 1, ".");
        double v = 0;
        auto res = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size() ||
            !std::isfinite(v))
            throw UsageError{"VALUE: not a number: " + text};
        // The limits are the largest finite float32 and float16 values. Checking against them
        // means the cast that follows cannot reach infinity from a finite input.
        const double limit = d == Decode::Float32 ? 3.4028234663852886e38 : 65504.0;
        if (std::fabs(v) > limit)
            throw UsageError{"VALUE: " + text + " is outside the range of " +
                             (d == Decode::Float32 ? "float32" : "float16")};
        const auto f = static_cast<float>(v);
        if (d == Decode::Float16) return {FloatToHalf(f)};
        const auto bits = std::bit_cast<uint32_t>(f);
        // 1.5 has the float32 bits 0x3FC00000, which are written as {0x3FC0, 0x0000}.
        return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
    }
    }
    return {};
}

// The first register address, from ADDR as the user counts.
uint16_t addressOf(const std::string& text, int base) {
    // With --base 1, ADDR must lie in 1..65536 and 1 becomes wire address 0; ADDR 0 is refused.
    return static_cast<uint16_t>(parseInt(text, "ADDR", base, 65535 + base) - base);
}

int read(Context& ctx) {
    // Every argument is checked before ctx.connect(), so a bad ID, table, decode, base, address,
    // count or option opens nothing.
    if (ctx.args.size() != 4) throw UsageError{"read takes ID TABLE ADDR COUNT"};
    const std::vector<uint8_t> ids = parseSlaveIds(ctx.args[0], "read", false);
    const Table& t = tableOf(ctx.args[1]);
    const bool bits = t.table == rtCoils || t.table == rtInputDiscretes;
    const Decode d = decodeOf(ctx, bits);
    const int base = baseOf(ctx);
    const bool swap = lowWordFirst(ctx);
    const OutputFormat format = outputFormat(ctx);
    const uint16_t addr = addressOf(ctx.args[2], base);
    const int words = wordsOf(d);
    // A 32-bit value at address 65535 would need register 65536, so 65536 - 65535 = 1 < 2 refuses
    // it.
    if (65536 - addr < words)
        throw UsageError{"ADDR: a 32-bit value at " + ctx.args[2] + " runs past the last register"};
    // COUNT is capped so that the last value ends by register 65535. With ADDR 65530 and two words
    // per value, at most 6 / 2 = 3 values fit.
    const long long count = parseInt(ctx.args[3], "COUNT", 1, (65536 - addr) / words);
    // --repeat 0 polls until interrupted, and --every may be at most one hour.
    const long long repeat = parseInt(ctx.option("repeat", "1"), "--repeat", 0, 1000000000);
    const long long every = parseInt(ctx.option("every", "1000"), "--every", 0, 3600000);
    tModbusMasterProtocol* protocol = ctx.connect();
    std::vector<uint16_t> addresses;
    for (long long i = 0; i < count * words; ++i)
        addresses.push_back(static_cast<uint16_t>(addr + i));
    std::vector<std::unique_ptr<TModbusMasterDevice>> devices;
    for (uint8_t id : ids) {
        // Each slave gets its own device and register copies, and every device shares the one
        // connection.
        devices.push_back(std::make_unique<TModbusMasterDevice>(protocol, id, "cli"));
        TModbusMasterRegisters* c = devices.back()->GetRegistersByType(t.table);
        c->SetRegisterTransLim(65535);
        c->Add(addresses, t.registerClass());
    }

    // The poll and slave header lines in text output depend on these two flags.
    const bool several = ids.size() > 1, polls = repeat != 1;
    RecordWriter records(
        ctx.out, format, {"poll", "id", "address", "value"},
        [](const std::vector<Value>& v) { return v[2].text + " " + localised(v[3]); });
    // The handlers are installed only when polling, so a single read keeps the default Ctrl+C
    // behaviour.
    gInterrupted = false;
    if (polls) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    int status = 0;
    // With repeat 0 the condition is always true, and the loop ends only through an interrupt.
    for (long long n = 1; repeat == 0 || n <= repeat; ++n) {
        const auto started = std::chrono::steady_clock::now();
        const bool text = format == OutputFormat::Text;
        // Out at once: a reader sees which poll waits on a slow slave.
        if (polls && text) ctx.out << "-- poll " << n << std::endl;
        for (auto& dev : devices) {
            TModbusMasterRegisters* c = dev->GetRegistersByType(t.table);
            // One request at a time, so that a read refused part-way still
            // shows what came before the refusal.
            const size_t total = c->Count(), chunk = bits ? kMaxReadBits : kMaxReadRegisters;
            size_t done = 0;
            TModException r = meOk;
            while (done < total && r == meOk) {
                const size_t k = std::min(chunk, total - done);
                r = (dev.get()->*t.read)(c->Item(done), c->Item(done + k - 1), ctx.tries);
                if (r == meOk) done += k;
            }
            // The slave header comes after that slave's read finishes, right before its values.
            if (several && text) ctx.out << "-- slave " << static_cast<int>(dev->Id()) << "\n";
            if (r != meOk) {
                if (several) ctx.err << "slave " << static_cast<int>(dev->Id()) << ": ";
                status = failed(ctx, r, *dev);
                // Addresses are shown in the user's base. With --base 1, ADDR 1 and k registers
                // read, the message says 1..k and then not read: k+1..total.
                if (done > 0)
                    ctx.err << "read: " << (bits ? t.name : "registers") << " " << addr + base
                            << ".." << addr + done - 1 + base << " (" << done << " of " << total
                            << "); not read: " << addr + done + base << ".."
                            << addr + total - 1 + base << "\n";
                // Only a one-shot read of a single slave that got nothing ends at once, without
                // records. Otherwise the values of that slave are shown as not read, and the next
                // slave or poll goes on.
                if (!polls && !several && done == 0) return status;
            }
            // A string is a single record for the whole range, and it is missing unless every
            // register was read.
            if (d == Decode::String) {
                std::vector<uint16_t> w(total);
                for (size_t i = 0; i < total; ++i) w[i] = c->Item(i)->RawWord();
                records.row({Value::num(n), Value::num(static_cast<int>(dev->Id())),
                             Value::num(addr + base),
                             done == total ? stringValue(w.data(), total) : Value::missing()});
            }
            // A value is shown only when all of its words lie inside the part that was read. The
            // address steps by words, so int32 values from ADDR 10 are shown at 10, 12, 14.
            for (long long i = 0; i < count && d != Decode::String; ++i) {
                const auto first = static_cast<size_t>(i * words);
                uint16_t w[2] = {};
                for (int k = 0; k < words; ++k) w[k] = c->Item(first + k)->RawWord();
                // For --word-order low the device's first word is the low one, so the words are
                // swapped into the high-first order that decoded expects.
                if (swap && words == 2) std::swap(w[0], w[1]);
                records.row({Value::num(n), Value::num(static_cast<int>(dev->Id())),
                             Value::num(addr + i * words + base),
                             first + words <= done ? decoded(d, w) : Value::missing()});
            }
            if (gInterrupted) break;
        }
        // With repeat 0, n never equals repeat, since n starts at 1, so only an interrupt ends the
        // polling.
        if (gInterrupted || n == repeat) break;
        // Polls are timed start to start: a poll that took longer than --every is followed at once
        // by the next. The sleep is cut into slices of at most 20 ms, so Ctrl+C is noticed within
        // about that time.
        const auto next = started + std::chrono::milliseconds(every);
        while (!gInterrupted && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), next - std::chrono::steady_clock::now()));
        if (gInterrupted) break;
    }
    // Called after an interrupt as well, so a CSV without records still gets its header.
    records.finish();
    return status;
}

// Nothing answers a broadcast: sent is all that is known, as the service
// commands say it.
const char* const kBroadcastSent = " (broadcast, not confirmed)";

int write(Context& ctx) {
    if (ctx.args.size() < 4) throw UsageError{"write takes ID coil|register ADDR VALUE..."};
    // A write may go to ID 0, since it needs no answer. At least one VALUE must be given.
    const uint8_t id = parseSlaveId(ctx.args[0], "write", true);
    const std::string kind = ctx.args[1];
    if (kind != "coil" && kind != "register")
        throw UsageError{"write: coil or register, not " + kind};
    const bool bits = kind == "coil";
    const Decode d = decodeOf(ctx, bits);
    const int base = baseOf(ctx);
    const bool swap = lowWordFirst(ctx);
    const uint16_t addr = addressOf(ctx.args[2], base);
    std::vector<uint16_t> values;
    for (size_t i = 3; i < ctx.args.size(); ++i) {
        if (bits) {
            // Coils take only 0 or 1, one value per argument.
            values.push_back(static_cast<uint16_t>(parseInt(ctx.args[i], "VALUE", 0, 1)));
        } else {
            auto w = encoded(d, ctx.args[i]);
            if (swap && w.size() == 2) std::swap(w[0], w[1]);
            // Each VALUE adds as many words as its type encodes, so a float32 adds two and "ABC"
            // as a string adds two.
            values.insert(values.end(), w.begin(), w.end());
        }
    }
    // The check counts words, not arguments: two words at address 65535 run past the last register
    // and are refused.
    if (addr + values.size() > 65536) throw UsageError{"write: values run past address 65535"};
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    dev.SetBroadcastDevice(id == 0);
    TModbusMasterRegisters& c =
        bits ? static_cast<TModbusMasterRegisters&>(dev.Coils()) : *dev.HoldingRegisters();
    for (size_t i = 0; i < values.size(); ++i) {
        const auto a = static_cast<uint16_t>(addr + i);
        // Each word gets its own register at the next address, and its raw word is set before any
        // request goes out.
        TModbusRegister* reg = bits ? static_cast<TModbusRegister*>(dev.Coils().Add(a))
                                    : dev.HoldingRegisters()->Add(a);
        reg->SetRawWord(values[i]);
    }
    c.SetRegisterTransLim(65535);
    // A single word goes out with the single-write request. Nothing is split in this case, so the
    // partial-write report below does not apply.
    if (values.size() == 1) {
        const TModException r =
            bits ? dev.WriteSingleCoil(dev.Coils().Items(0), ctx.tries)
                 : dev.WriteSingleRegister(dev.HoldingRegisters()->Items(0), ctx.tries);
        if (r != meOk) return failed(ctx, r, dev);
        ctx.out << "result: 0 ok" << (id == 0 ? kBroadcastSent : "") << "\n";
        return 0;
    }
    // Split here rather than in the device, so that a write refused
    // part-way can say which requests went through.
    const size_t chunk = bits ? kMaxWriteBits : kMaxWriteRegisters;
    const char* what = bits ? "coils" : "registers";
    for (size_t done = 0; done < values.size();) {
        const size_t n = std::min(chunk, values.size() - done);
        const TModException r =
            bits ? dev.WriteMultipleCoils(c.Item(done), c.Item(done + n - 1), ctx.tries)
                 : dev.WriteMultipleRegisters(dev.HoldingRegisters()->Items(done),
                                              dev.HoldingRegisters()->Items(done + n - 1),
                                              ctx.tries);
        if (r != meOk) {
            failed(ctx, r, dev);
            // first, rest and last are given in the user's base. rest is the first address not
            // confirmed.
            const long long first = addr + base, rest = addr + static_cast<long long>(done) + base,
                            last = addr + static_cast<long long>(values.size()) - 1 + base;
            // A refusal is certain; a lost reply may hide a write that took effect.
            const char* unsure = static_cast<int>(r) < 252 ? "not written" : "not confirmed";
            if (done == 0)
                ctx.err << "written: none of " << values.size() << " " << what << "; " << unsure
                        << ": " << first << ".." << last << "\n";
            else
                ctx.err << "written: " << what << " " << first << ".." << rest - 1 << " (" << done
                        << " of " << values.size() << "); " << unsure << ": " << rest << ".."
                        << last << "\n";
            return 1;
        }
        done += n;
    }
    ctx.out << "result: 0 ok" << (id == 0 ? kBroadcastSent : "") << "\n";
    return 0;
}

int ident(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"ident takes ID"};
    const uint8_t id = parseSlaveId(ctx.args[0], "ident", false);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    bool any = false;
    // Some slaves (pymodbus) answer the regular request with the basic
    // objects again: each object is printed once.
    std::set<uint8_t> shown;
    // The first request is category 1 from object 0; the second is category 2 from object 3.
    for (auto [code, first] : {std::pair<uint8_t, uint8_t>{1, 0}, {2, 3}}) {
        AIdObject objects;
        TModException r = dev.ReadIdentification(code, first, objects, ctx.tries);
        if (r != meOk) {
            // A failure of the first request, or of the second when nothing has been printed yet,
            // ends the command with status 1. A later failure keeps what was printed, with status
            // 0.
            if (code == 1 || !any) return failed(ctx, r, dev);
            break; // regular objects are optional
        }
        for (auto& o : objects) {
            if (!shown.insert(o.ObjectId).second) continue;
            char id[8];
            std::snprintf(id, sizeof id, "0x%02X", o.ObjectId);
            ctx.out << id << " " << o.ObjectValue << "\n";
            any = true;
        }
    }
    return 0;
}

int slaveId(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"slave-id takes ID"};
    const uint8_t id = parseSlaveId(ctx.args[0], "slave-id", false);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    std::vector<uint8_t> data;
    if (TModException r = dev.ReportSlaveId(data, ctx.tries); r != meOk) return failed(ctx, r, dev);
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", data[0]);
    ctx.out << "slave id: " << text << "\n";
    std::snprintf(text, sizeof text, "0x%02X", data[1]);
    // 0xFF reads "on", 0x00 reads "off", and any other byte is shown in hex.
    ctx.out << "run indicator: "
            << (data[1] == 0xFF   ? "on"
                : data[1] == 0x00 ? "off"
                                  : std::string(text))
            << "\n";
    ctx.out << "data:";
    if (data.size() == 2) ctx.out << " (none)";
    for (size_t i = 2; i < data.size(); ++i) {
        std::snprintf(text, sizeof text, " %02X", data[i]);
        ctx.out << text;
    }
    ctx.out << "\n";
    // Most devices put a name or a version there.
    if (data.size() > 2) {
        // The bytes after the first two are packed two to a word, with the high byte first. (size
        // - 1) / 2 rounds up, so 3 extra bytes fill 2 words and the last low byte stays zero,
        // which ends the text.
        std::vector<uint16_t> words((data.size() - 1) / 2);
        for (size_t i = 2; i < data.size(); ++i)
            words[(i - 2) / 2] |= static_cast<uint16_t>(data[i] << ((i - 2) % 2 ? 0 : 8));
        ctx.out << "text: " << stringValue(words.data(), words.size()).text << "\n";
    }
    return 0;
}

int echo(Context& ctx) {
    if (ctx.args.empty() || ctx.args.size() > 2) throw UsageError{"echo takes ID [LEN]"};
    const uint8_t id = parseSlaveId(ctx.args[0], "echo", false);
    // What the device sends: the sub-function's two zero bytes and random
    // ones, one PDU at most; any other length was quietly cut to this range.
    const int len =
        ctx.args.size() == 2 ? static_cast<int>(parseInt(ctx.args[1], "LEN", 2, 251)) : 16;
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    TModException r = dev.ReturnQueryData(len, ctx.tries);
    // The result line is printed on failure too, and only the exit status tells success from
    // failure.
    ctx.out << "result: " << resultText(r, dev.LastRejectReason()) << "\n";
    return r == meOk ? 0 : 1;
}

int bench(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"bench takes ID [--count N] [--regs R]"};
    const uint8_t id = parseSlaveId(ctx.args[0], "bench", false);
    const long long count = parseInt(ctx.option("count", "1000"), "--count", 1, 100000000);
    const long long regs = parseInt(ctx.option("regs", "100"), "--regs", 1, 125);
    TModbusMasterDevice dev(ctx.connect(), id, "cli");
    auto& h = *dev.HoldingRegisters();
    // The holding registers 0..R-1 are read in one request per iteration, from the first to the
    // last.
    for (long long i = 0; i < regs; ++i) h.Add(static_cast<uint16_t>(i));
    Progress progress(ctx.out, progressStyle());
    progress.setRange(0, count);
    progress.begin("bench");
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i) {
        if (TModException r = dev.ReadHoldingRegisters(h.First(), h.Last(), ctx.tries); r != meOk) {
            // The bar is erased first, so the error message does not land on the bar's line.
            progress.clear();
            return failed(ctx, r, dev);
        }
        progress.position(i + 1);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.result("done");
    char line[64];
    // 1000 transactions in 2.5 s print "tx/s: 400". A zero duration prints 0 instead of dividing
    // by zero.
    std::snprintf(line, sizeof line, "tx/s: %.0f", secs > 0 ? count / secs : 0.0);
    ctx.out << "transactions: " << count << "\n" << line << "\n";
    return 0;
}

int ping(Context& ctx) {
    if (ctx.args.size() != 1) throw UsageError{"ping takes HOST"};
    const std::string result = PingHost(ctx.args[0]);
    ctx.out << result << "\n";
    // rfind at position 0 tests only the start of the text, so only a result beginning "Ping OK"
    // gives status 0.
    return result.rfind("Ping OK", 0) == 0 ? 0 : 1;
}

// Shared by the read and write help texts, so both describe --decode and --base alike.
const char* kDecodeHelp =
    "--decode int16|uint16|hex|int32|uint32|float32|float16|string: how register\n"
    "  words are shown (read) or typed (write); 32-bit types take two registers, the\n"
    "  high word first unless --word-order low (mbpoll's order without -B); without\n"
    "  --decode a register is its unsigned value (write also takes -32768..-1).\n"
    "  string: the COUNT registers read are one text, two characters a register,\n"
    "  the high byte first, up to the first NUL (control characters as \\xNN); a\n"
    "  string written fills as many registers, the last padded with a NUL. Coils\n"
    "  and inputs are 0 or 1.\n"
    "--base 0|1: ADDR counts from 0, the address on the wire (default), or from 1 as\n"
    "  mbpoll counts; shown addresses count the same way.\n";

// read needs a connection and opens it itself, after all its arguments are checked.
Registrar r1{
    {"read",
     "read ID coils|inputs|holding|input-registers ADDR COUNT [--decode TYPE]\n"
     "       [--word-order high|low] [--base 0|1] [--repeat N] [--every MS]\n"
     "       [--output text|csv|json]",
     true, &read, true,
     std::string("Reads COUNT values from ADDR (32-bit types: 2 registers each) of slave ID\n"
                 "1..255 with function 1, 2, 3 or 4, in as many requests as needed. ID may\n"
                 "list several slaves, \"1,3,5-7\" (or mbpoll's \"5:7\"), read in turn.\n") +
         kDecodeHelp +
         "A read refused part-way shows what came before the refusal and the rest as\n"
         "not read, and says which (\"read: registers A..B (N of M); not read: C..D\").\n"
         "--repeat N: poll N times (0: until Ctrl+C; default 1), --every MS apart\n"
         "  (default 1000 ms, start to start); a failed poll is reported and polling\n"
         "  goes on, its values shown as not read; the exit status is 1 if any failed.\n"
         "--output text: \"ADDR VALUE\" lines (\"-- poll N\" before each poll with\n"
         "  --repeat, \"-- slave ID\" before each slave's with several IDs); csv and\n"
         "  json: one record per value with the columns poll, id, address, value (a\n"
         "  value not read is empty in csv, null in json).\n"}};
Registrar r2{{"write",
              "write ID coil|register ADDR VALUE... [--decode TYPE] [--word-order high|low]\n"
              "       [--base 0|1]",
              true, &write, true,
              std::string("Writes the values from ADDR to slave ID 0..255 (0: broadcast, nothing\n"
                          "confirms it): one value with function 5 or 6, more with 15 or 16 in\n"
                          "requests of at most 1968 coils or 120 registers. Floats take the\n"
                          "locale's decimal separator or a point.\n") +
                  kDecodeHelp +
                  "A write that fails part-way says which registers were written and which\n"
                  "not (\"not confirmed\" when the reply was lost).\n"}};
Registrar r3{{"ident", "ident ID", true, &ident, true,
              "Reads the basic and regular identification objects (function 43/14) of slave\n"
              "ID 1..255; prints \"0xNN text\" per object."}};
Registrar r7{{"slave-id", "slave-id ID", true, &slaveId, true,
              "Report Slave ID (function 17) of slave ID 1..255: \"slave id: 0xNN\", \"run\n"
              "indicator: on|off\", \"data: HEX\" (what the device adds, \"(none)\") and, when\n"
              "there is some, \"text: ...\" (the same bytes as a string, as --decode string\n"
              "shows them)."}};
Registrar r4{{"echo", "echo ID [LEN]", true, &echo, true,
              "The echo test (function 8/0) with LEN data bytes, 2..251 with the\n"
              "sub-function's two (default 16), to slave ID 1..255; prints \"result: CODE\n"
              "text\"."}};
Registrar r5{{"bench", "bench ID [--count N] [--regs R]", true, &bench, true,
              "Reads R holding registers from address 0 (1..125, default 100) N times\n"
              "(default 1000) from slave ID 1..255 and prints the transactions per second\n"
              "(\"tx/s: N\"); a progress bar on a terminal, tenths as lines otherwise."}};
// ping talks to the host directly, so it neither needs nor opens a bus connection.
Registrar r6{{"ping", "ping HOST", false, &ping, false,
              "One ICMP echo to HOST (1 s time-out): \"Ping OK, (Nms)\" or \"Ping Failed\"."}};

} // namespace
} // namespace kalvo::cli
