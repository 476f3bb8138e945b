/*
 * Builds register definitions, tables and a process model on a SimDevice from a device type's
 * description keys, and answers the type's own function codes. Attach first builds the registers
 * and then wires the follows, limits, integrators and alarms. It then snapshots the non-volatile
 * settings, overlays any saved store and fills the carrier words, and only then installs itself as
 * the device's extension. After that, handle vets writes and serves functions 66 to 71, leaving
 * all other requests to the plain slave. tick advances the model. Every numeric value passes
 * through get and set, which encode it by the definition's kind and its mul and div fields.
 */
#include "sim/SimRectifier.h"

#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/DeviceDescription.h"
#include "model/HalfPrecisionFloat.h"
#include "model/ModbusRegisterCollections.h"
#include "model/ModbusRegisterDefinition.h"
#include "model/NumberText.h"
#include "model/ServiceConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kalvo::sim {

namespace {

// The index into this array is the table number used throughout: 0 discrete inputs, 1 coils, 2
// input registers, 3 holding, 4 and 5 input and holding strings, 6 and 7 manufacturer coils and
// holding.
constexpr const char* kPrefixes[SimRectifier::kTables] = {"id_", "co_", "ir_",    "hr_",
                                                          "is_", "hs_", "mfgco_", "mfghr_"};
// Longest data part of a reply PDU (253 bytes with the function code).
constexpr size_t kMaxData = 252;
// These kinds take two words, so build gives each of them a helper register for its second word.
bool isDouble(int kind) {
    return kind == rftFloat || kind == rftDoubleInteger || kind == rftDoubleWord ||
           kind == rftDoubleIntegerMulDiv || kind == rftDoubleWordMulDiv;
}
// When another register names a register of one of these kinds as a limit or scale field, its raw
// word is read as signed.
bool isSignedKind(int kind) {
    return kind == rftFloat || kind == rftInteger || kind == rftDoubleInteger ||
           kind == rftHalfPrecisionFloat;
}
// Tries integer syntax first, then a float with '.' as the decimal separator; anything else is not
// a number.
std::optional<double> parseNumber(const std::string& text) {
    if (auto i = TryParseInteger(text, 64)) return static_cast<double>(*i);
    if (auto f = TryParseFloat(text, TFormatSettings{'.', '\0'})) return static_cast<double>(*f);
    return std::nullopt;
}
// Writes two lower-case hex digits per byte, so text with any bytes fits in an ini value; unhex
// reverses it.
std::string hexText(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// Odd length, or any pair that does not parse, gives nullopt. A pair starting with a sign or a
// space is rejected even if it parses.
std::optional<std::string> unhex(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        auto v = TryParseInteger("$" + s.substr(i, 2), 32);
        if (!v || s[i] == '-' || s[i] == '+' || s[i] == ' ') return std::nullopt;
        out += static_cast<char>(*v);
    }
    return out;
}
// With the default mode, 2.5 gives 2 and 3.5 gives 4.
int64_t roundHalfEven(double v) {
    return static_cast<int64_t>(std::nearbyint(v)); // default rounding mode: to even
}
} // namespace

// ---------------------------------------------------------------- building

std::shared_ptr<SimRectifier> SimRectifier::Attach(SimDevice& device, const SimTypeSection& type,
                                                   const Options& options,
                                                   std::vector<std::string>* warnings) {
    std::shared_ptr<SimRectifier> r(new SimRectifier);
    r->type_ = type;
    r->options_ = options;
    r->id_ = device.id();
    // Seeding with the device id makes each device's noise repeatable from run to run and
    // different between ids.
    r->rng_.seed(0x5EED00u + device.id());
    std::vector<std::string> w;
    // Registers must exist before buildModel, which looks up names and applies the |init_ values.
    r->build(device, w);
    r->buildModel(device, w);
    // This snapshot holds the description's values; a successful loadStore replaces it with the
    // stored ones.
    r->nv_ = r->captureNv(device);
    // A store that cannot be read, or that holds another type, becomes only a warning, and the
    // device keeps the description's values.
    if (!options.storeDir.empty()) {
        std::string error;
        if (!r->loadStore(device, error)) w.push_back(error);
    }
    // Filled after the stored values so the first read already matches the discrete inputs.
    r->updateCarriers(device);
    // A nonzero |event_power_up code logs one event at start; zero or an absent key logs nothing.
    if (int code = static_cast<int>(ParseDescriptionInteger(type.value("|event_power_up"), 0)))
        r->addEvent(code);
    device.extension = r;
    // If warnings is null, the collected messages are dropped.
    if (warnings) warnings->insert(warnings->end(), w.begin(), w.end());
    return r;
}

// Any earlier Reg at the same table and address is replaced. For a name, try_emplace keeps the
// first register that used it.
void SimRectifier::addLine(int table, uint16_t address, const std::string& line) {
    TModbusRegisterDefinition def(nullptr);
    def.SetDefinition(line);
    Reg r;
    r.table = table;
    r.address = address;
    r.line = line;
    r.kind = def.Kind();
    r.name = def.Name();
    r.min = def.Field(5);
    r.max = def.Field(6);
    r.mul = def.Field(7);
    r.div = def.Field(8);
    r.eeprom = def.AttrEEPROM();
    r.manufacturer = def.AttrManufacturer();
    r.falseAfterWrite = def.AttrFalseAfterWrite();
    // A list's items follow its first four fields, so a line of 6 fields has 2 items, values 0 and
    // 1.
    if (r.kind == rftList) r.listCount = def.Fields().Count() > 4 ? def.Fields().Count() - 4 : 0;
    if (!r.name.empty()) byName_.try_emplace(FoldText(r.name), table, address);
    regs_[table][address] = r;
}

void SimRectifier::build(SimDevice& d, std::vector<std::string>& warnings) {
    // Device 5 with the default |serial of 1000000 gets 1000005. The same number feeds
    // serialNumber and the {serial} placeholder.
    serial_ =
        static_cast<uint32_t>(ParseDescriptionInteger(type_.value("|serial"), 1000000)) + d.id();
    d.serialNumber = serial_;
    // The lock and its commands are the service's; the type only says whether it has one.
    d.service.state.hasLock = ParseDescriptionInteger(type_.value("|lock"), 1) != 0;
    // Clamped to 1..255 entries, and 1..48 per reply: a log_capacity of 1000 becomes 255.
    logCapacity_ = static_cast<size_t>(
        std::clamp<int64_t>(ParseDescriptionInteger(type_.value("|log_capacity"), 200), 1, 255));
    logPerReply_ = static_cast<size_t>(
        std::clamp<int64_t>(ParseDescriptionInteger(type_.value("|log_per_reply"), 16), 1, 48));

    // Definition lines, in the order of the tables; a line the master's
    // loader would not take defines nothing here either, by the same rule.
    for (const auto& [key, value] : type_.keys) {
        // Each key belongs to the first table whose prefix it starts with. A line that is refused
        // gets a warning and is not tried under another prefix.
        for (int t = 0; t < kTables; ++t) {
            const std::string prefix = kPrefixes[t];
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            if (std::string why = DescriptionLineProblem(key, value, prefix); !why.empty()) {
                warnings.push_back(type_.id + ": " + why);
                break;
            }
            addLine(t, std::get<uint16_t>(AddressOfKey(key, prefix)), value);
            break;
        }
    }
    // The second word of every 32-bit value, as the master's loader creates it.
    for (int t = 0; t < kTables; ++t) {
        // Collected first, so the walk sees only registers the description defines. A 32-bit value
        // at 0xFFFF gets no second word, and a next address that is already defined is kept as it
        // is.
        std::vector<uint16_t> lows;
        for (auto& [a, r] : regs_[t])
            if (isDouble(r.kind) && a < 0xFFFF && !regs_[t].count(a + 1)) lows.push_back(a + 1);
        for (uint16_t a : lows) {
            addLine(t, a, std::string(kHelperRegisterDefinition));
            Reg& low = regs_[t][a];
            low.pairLow = true;
            // The helper takes its first word's EEPROM and manufacturer flags, so the pair is
            // stored and locked together.
            low.eeprom = regs_[t][a - 1].eeprom;
            low.manufacturer = regs_[t][a - 1].manufacturer;
        }
    }
    // Input registers that carry the discrete inputs.
    auto m = ParseInputDiscreteMap(type_.value("idir_map"));
    // One carrier word per 16 discrete inputs, rounded up: 20 inputs need words IrOffset and
    // IrOffset+1. A carrier past 0xFFFF, or one already defined, gets no helper.
    if (m.valid) {
        map_ = {true, m.IdOffset, m.IrOffset, m.IdCount};
        for (uint32_t k = 0; k < (m.IdCount + 15u) / 16u; ++k) {
            const uint32_t a = m.IrOffset + k;
            if (a <= 0xFFFF && !regs_[2].count(static_cast<uint16_t>(a)))
                addLine(2, static_cast<uint16_t>(a), std::string(kHelperRegisterDefinition));
        }
    }
    // Tables span from their lowest to their highest address; reads across
    // the gaps give zeros, as the master's whole-table reads expect.
    auto span = [&](int t, auto& table) {
        if (regs_[t].empty()) {
            table.resize(0, 0);
            return;
        }
        // Registers at 10 and 20 give first 10 and size 11.
        const uint32_t lo = regs_[t].begin()->first, hi = regs_[t].rbegin()->first;
        table.resize(lo, hi - lo + 1);
    };
    span(0, d.discreteInputs);
    span(1, d.coils);
    span(2, d.inputRegisters);
    span(3, d.holding);
    span(6, mfgCoils_);
    span(7, mfgHolding_);
    // Raw zero is not the value zero for every kind (offset words).
    for (int t : {2, 3, 7})
        for (auto& [a, r] : regs_[t])
            if (r.kind == rftIntegerOffset) set(d, r, 0);
    // Each string register gets an empty entry, so readString, text and writeString find every
    // defined address.
    for (auto& [a, r] : regs_[4]) inputStrings_[a];
    for (auto& [a, r] : regs_[5]) holdingStrings_[a];

    // Identification: object 0x80 names the register table, unless the type
    // is one identification cannot find.
    if (ParseDescriptionInteger(type_.value("autodetect"), 1) != 0) {
        // Objects 0x80 to 0x84 are set unless the autodetect key (without a bar) is zero.
        d.identification[0x80] = type_.id;
        d.identification[0x81] = "100";
        d.identification[0x82] = "15-01-2026 10:00:00";
        d.identification[0x83] = "core;rectifier";
        d.identification[0x84] = "1";
    }
    // Later |ident_ keys may overwrite this object and any of the ones above.
    d.identification[0x01] = type_.id;
    for (const auto& [key, value] : type_.keys) {
        if (key.compare(0, 7, "|ident_") != 0) continue;
        // The two characters after |ident_ are read as a hex object id, so |ident_03 sets object
        // 3. Keys of any other length get a warning.
        auto obj = TryParseInteger("$" + key.substr(7), 32);
        if (key.size() != 9 || !obj) {
            warnings.push_back(type_.id + ": " + key + " names no object (two hex digits)");
            continue;
        }
        d.identification[static_cast<uint8_t>(*obj)] = expand(value).substr(0, 255);
    }
}

// Replaces every {id} and {serial} with the decimal device id and serial: 'R-{id}' on device 7
// gives 'R-7'.
std::string SimRectifier::expand(const std::string& text) const {
    std::string out = text;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", std::to_string(id_)},
                              {"{serial}", std::to_string(serial_)}})
        for (size_t at; (at = out.find(key)) != std::string::npos;)
            out.replace(at, key.size(), value);
    return out;
}

// A source is either a number or register names joined by '*', whose values source multiplies
// together.
SimRectifier::Source SimRectifier::parseSource(const std::string& text) const {
    Source s;
    if (auto n = parseNumber(text)) {
        s.number = *n;
        return s;
    }
    s.isNumber = false;
    for (size_t from = 0;;) {
        const size_t star = text.find('*', from);
        s.names.push_back(
            FoldText(text.substr(from, star == std::string::npos ? star : star - from)));
        if (star == std::string::npos) break;
        from = star + 1;
    }
    return s;
}

void SimRectifier::buildModel(SimDevice& d, std::vector<std::string>& warnings) {
    auto known = [&](const std::string& name, const std::string& key) {
        if (find(name)) return true;
        warnings.push_back(type_.id + ": " + key + " names no register " + name);
        return false;
    };
    auto sourceOk = [&](const Source& s, const std::string& key) {
        bool ok = true;
        // known runs before the && so that each unknown name gets its own warning.
        for (const auto& name : s.names) ok = known(name, key) && ok;
        return ok;
    };
    for (const auto& [key, value] : type_.keys) {
        if (key.empty() || key[0] != '|') continue;
        // Initial values are applied in a first pass so that follower and integrator states below
        // start from them.
        if (key.compare(0, 6, "|init_") == 0 && known(key.substr(6), key))
            applyInit(d, key.substr(6), value);
    }
    // The measurements the calibration trim acts on.
    TSemicolonSeperatedList calibrated(type_.value("|calibrate", "irVoltage;irCurrent"));
    // The first two names in |calibrate are the outputs that tick multiplies by trim factors 0 and
    // 1.
    for (size_t q = 0; q < 2; ++q) calibrated_[q] = FoldText(calibrated.Get(q));
    // The model's wiring after every initial value is in place.
    for (const auto& entry : type_.keys) {
        // A named reference, not a structured binding: lambdas below capture it.
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        if (key.empty() || key[0] != '|') continue;
        TSemicolonSeperatedList f(value);
        // Returns field i as a number, or def when it is empty or not numeric: for '5;;2',
        // num(1,1) is 1.
        auto num = [&](size_t i, double def) {
            auto n = parseNumber(f.Get(i));
            return f.Get(i).empty() || !n ? def : *n;
        };
        auto starts = [&](const char* prefix) {
            return key.compare(0, std::strlen(prefix), prefix) == 0;
        };
        if (starts("|follow_")) {
            Follow x;
            x.target = key.substr(8);
            x.source = parseSource(f.Get(0));
            // A time constant below 0.01 s is raised to 0.01 so tick never divides by zero. Noise
            // is kept as a magnitude.
            x.tau = std::max(0.01, num(1, 1));
            x.gain = num(2, 1);
            x.offset = num(3, 0);
            x.noise = std::abs(num(4, 0));
            x.gate = FoldText(f.Get(5));
            // An entry naming any unknown register is dropped after its warnings.
            if (!known(x.target, key) || !sourceOk(x.source, key) ||
                (!x.gate.empty() && !known(x.gate, key)))
                continue;
            // The follower starts from the target's current value, which |init_ may have set.
            x.state = get(d, *find(x.target));
            follows_.push_back(x);
        } else if (starts("|limit_")) {
            // The whole value is the bound: |limit_x=y keeps x at or below y's value.
            Limit x{key.substr(7), parseSource(value)};
            if (known(x.target, key) && sourceOk(x.upper, key)) limits_.push_back(x);
        } else if (starts("|integrate_")) {
            Integrate x;
            x.target = key.substr(11);
            x.source = parseSource(f.Get(0));
            x.per = num(1, 1);
            // per divides the integral in tick, so a zero would divide by zero and becomes 1.
            if (x.per == 0) x.per = 1;
            if (!known(x.target, key) || !sourceOk(x.source, key)) continue;
            x.total = get(d, *find(x.target));
            integrates_.push_back(x);
        } else if (starts("|alarm_")) {
            Alarm x;
            x.input = key.substr(7);
            x.value = parseSource(f.Get(0));
            x.op = f.Get(1);
            x.limit = parseSource(f.Get(2));
            // Clamped to -128..127 to fit the log's int8 code; when the alarm clears, the code is
            // logged negated.
            x.code = static_cast<int>(
                std::clamp<int64_t>(ParseDescriptionInteger(f.Get(3), 0), -128, 127));
            if (x.op != ">" && x.op != ">=" && x.op != "<" && x.op != "<=") {
                warnings.push_back(type_.id + ": " + key + " has no comparison > >= < <=");
                continue;
            }
            if (!known(x.input, key) || !sourceOk(x.value, key) || !sourceOk(x.limit, key))
                continue;
            alarms_.push_back(x);
        }
    }
}

// buildModel calls this only for names it has checked, so find succeeds.
void SimRectifier::applyInit(SimDevice& d, const std::string& name, const std::string& text) {
    const Reg& r = *find(name);
    if (r.table == 4 || r.table == 5) {
        (*strings(r.table))[r.address] = expand(text).substr(0, 251);
        return;
    }
    // A list takes an item's text as its index: the item at position 2 stores 2. Text that matches
    // no item falls through to the rules below.
    if (r.kind == rftList) {
        TModbusRegisterDefinition def(nullptr);
        def.SetDefinition(r.line);
        std::vector<std::string> items;
        def.GetListValues(items);
        for (size_t i = 0; i < items.size(); ++i)
            if (FoldText(items[i]) == FoldText(text)) return set(d, r, static_cast<double>(i));
    }
    const std::string t = FoldText(text);
    if (t == "true" || t == "on") return set(d, r, 1);
    if (t == "false" || t == "off") return set(d, r, 0);
    // Text that is neither a known word nor a number leaves the register unchanged.
    if (auto n = parseNumber(text)) set(d, r, *n);
}

// ---------------------------------------------------------------- values

const SimRectifier::Reg* SimRectifier::find(const std::string& name) const {
    // Names are folded both when stored and when looked up.
    auto it = byName_.find(FoldText(name));
    return it == byName_.end() ? nullptr : at(it->second.first, it->second.second);
}

const SimRectifier::Reg* SimRectifier::at(int table, uint16_t address) const {
    auto it = regs_[table].find(address);
    return it == regs_[table].end() ? nullptr : &it->second;
}

SimTable<uint8_t>* SimRectifier::bits(SimDevice& d, int table) {
    switch (table) {
    case 0:
        return &d.discreteInputs;
    case 1:
        return &d.coils;
    case 6:
        return &mfgCoils_;
    default:
        return nullptr;
    }
}

SimTable<uint16_t>* SimRectifier::words(SimDevice& d, int table) {
    switch (table) {
    case 2:
        return &d.inputRegisters;
    case 3:
        return &d.holding;
    case 7:
        return &mfgHolding_;
    default:
        return nullptr;
    }
}

std::map<uint16_t, std::string>* SimRectifier::strings(int table) {
    return table == 4 ? &inputStrings_ : table == 5 ? &holdingStrings_ : nullptr;
}

// Reads one raw bit or word of tables 0 to 3, 6 or 7. An address outside the table, or a string
// table, reads as 0.
uint16_t SimRectifier::rawWord(SimDevice& d, int table, uint16_t address) {
    if (auto* b = bits(d, table)) return b->contains(address, 1) ? b->at(address) : 0;
    if (auto* w = words(d, table)) return w->contains(address, 1) ? w->at(address) : 0;
    return 0;
}

// A limit or scale field: a number, or the raw word of the register it names
// (widened by that register's sign), or 1 for a name that is not there.
int64_t SimRectifier::field(SimDevice& d, const std::string& text, bool& isSet) const {
    isSet = !text.empty();
    if (!isSet) return 0;
    // A named field is resolved on every read, so it follows that register's current value; for a
    // signed kind, raw 0xFFFF gives -1.
    if (auto n = TryParseInteger(text, 64)) return *n;
    for (int t : {2, 3, 7})
        for (auto& [a, r] : regs_[t])
            if (!r.name.empty() && FoldText(r.name) == FoldText(text)) {
                const uint16_t w = const_cast<SimRectifier*>(this)->rawWord(d, t, a);
                return isSignedKind(r.kind) ? static_cast<int16_t>(w) : w;
            }
    return 1;
}

double SimRectifier::get(SimDevice& d, const Reg& r) const {
    auto* self = const_cast<SimRectifier*>(this);
    // Both words are read even for one-word kinds; a second word past the end of the table reads
    // as 0.
    const uint16_t w = self->rawWord(d, r.table, r.address);
    const uint32_t pair = static_cast<uint32_t>(w) << 16 |
                          self->rawWord(d, r.table, static_cast<uint16_t>(r.address + 1));
    bool mulSet, divSet;
    const int64_t mul = field(d, r.mul, mulSet), div = field(d, r.div, divSet);
    // mul multiplies and a positive div divides: raw 1234 with div 10 gives 123.4. A div of zero
    // or less is ignored.
    auto scaled = [&](double raw) {
        if (mulSet) raw *= static_cast<double>(mul);
        if (divSet && div > 0) raw /= static_cast<double>(div);
        return raw;
    };
    switch (r.kind) {
    case rftFloat: {
        float f;
        // The first word holds the high half of the float's bits.
        std::memcpy(&f, &pair, 4);
        return f;
    }
    case rftHalfPrecisionFloat:
        return HalfToFloat(w);
    case rftDoubleInteger:
        return static_cast<int32_t>(pair);
    case rftDoubleWord:
        return pair;
    case rftDoubleIntegerMulDiv:
        return scaled(static_cast<int32_t>(pair));
    case rftDoubleWordMulDiv:
        return scaled(pair);
    case rftInteger:
        return scaled(static_cast<int16_t>(w));
    case rftIntegerOffset:
        // Offset words store value + 0x8000, so raw 0x8000 is 0 and raw 0 is -32768.
        return scaled(static_cast<int>(w) - 0x8000);
    case rftWord:
        return scaled(w);
    // Other kinds, lists among them, give the raw word unscaled.
    default:
        return w;
    }
}

// Stores an engineering value the way the master's encoding would, clamped to
// what the kind can hold (the process model may overshoot a limit: that is
// what alarms are for).
void SimRectifier::set(SimDevice& d, const Reg& r, double v) {
    // NaN or an infinity leaves the register unchanged.
    if (!std::isfinite(v)) return;
    if (auto* b = bits(d, r.table)) {
        if (b->contains(r.address, 1)) b->at(r.address) = v != 0;
        return;
    }
    auto* w = words(d, r.table);
    if (!w || !w->contains(r.address, 1)) return;
    bool mulSet, divSet;
    const int64_t mul = field(d, r.mul, mulSet), div = field(d, r.div, divSet);
    auto unscaled = [&](double x) {
        // The inverse of get: multiply by div, then divide by mul, each counted as 1 when not
        // positive, then round half to even. 12.34 with div 100 stores 1234.
        if (divSet) x *= static_cast<double>(div > 0 ? div : 1);
        if (mulSet) x /= static_cast<double>(mul > 0 ? mul : 1);
        // The ±9e15 clamp keeps the conversion to int64 defined.
        return roundHalfEven(std::clamp(x, -9.0e15, 9.0e15));
    };
    auto putPair = [&](uint32_t value) {
        w->at(r.address) = static_cast<uint16_t>(value >> 16);
        // If the second word lies outside the table, only the high word is written.
        if (w->contains(r.address + 1u, 1))
            w->at(r.address + 1u) = static_cast<uint16_t>(value & 0xFFFF);
    };
    switch (r.kind) {
    case rftFloat: {
        const float f = static_cast<float>(v);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return putPair(b);
    }
    case rftHalfPrecisionFloat:
        w->at(r.address) = FloatToHalf(static_cast<float>(v));
        return;
    case rftDoubleInteger:
        return putPair(static_cast<uint32_t>(
            static_cast<int32_t>(std::clamp<double>(std::nearbyint(v), INT32_MIN, INT32_MAX))));
    case rftDoubleWord:
        return putPair(static_cast<uint32_t>(std::clamp<double>(std::nearbyint(v), 0, UINT32_MAX)));
    case rftDoubleIntegerMulDiv:
        return putPair(static_cast<uint32_t>(
            static_cast<int32_t>(std::clamp<int64_t>(unscaled(v), INT32_MIN, INT32_MAX))));
    case rftDoubleWordMulDiv:
        return putPair(static_cast<uint32_t>(std::clamp<int64_t>(unscaled(v), 0, UINT32_MAX)));
    case rftInteger:
        w->at(r.address) = static_cast<uint16_t>(std::clamp<int64_t>(unscaled(v), -32768, 32767));
        return;
    case rftIntegerOffset:
        w->at(r.address) =
            static_cast<uint16_t>(std::clamp<int64_t>(unscaled(v), -32768, 32767) + 0x8000);
        return;
    case rftWord:
        w->at(r.address) = static_cast<uint16_t>(std::clamp<int64_t>(unscaled(v), 0, 65535));
        return;
    default:
        w->at(r.address) = static_cast<uint16_t>(std::clamp<double>(std::nearbyint(v), 0, 65535));
    }
}

// The values of all names are multiplied together; an unknown name counts as 0 and makes the
// product 0.
double SimRectifier::source(SimDevice& d, const Source& s) const {
    if (s.isNumber) return s.number;
    double v = 1;
    for (const auto& name : s.names) {
        const Reg* r = find(name);
        v *= r ? get(d, *r) : 0;
    }
    return v;
}

std::optional<double> SimRectifier::value(SimDevice& d, const std::string& name) const {
    const Reg* r = find(name);
    // String registers have no number; text serves tables 4 and 5.
    if (!r || r->table == 4 || r->table == 5) return std::nullopt;
    return get(d, *r);
}

std::optional<std::string> SimRectifier::text(const std::string& name) const {
    const Reg* r = find(name);
    if (!r || (r->table != 4 && r->table != 5)) return std::nullopt;
    const auto& m = r->table == 4 ? inputStrings_ : holdingStrings_;
    // build gave every string register an entry, so at finds it.
    return m.at(r->address);
}

// ---------------------------------------------------------------- process model

void SimRectifier::tick(SimDevice& d, double seconds) {
    // A zero or negative step changes nothing, not even the command coils.
    if (seconds <= 0) return;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (auto& f : follows_) {
        const Reg* target = find(f.target);
        double goal = f.offset;
        const Reg* gate = f.gate.empty() ? nullptr : find(f.gate);
        // An ungated follower, or one whose gate reads nonzero, aims at offset + gain * source; a
        // closed gate leaves only offset.
        if (!gate || get(d, *gate) != 0) goal += f.gain * source(d, f.source);
        // A first-order lag: with tau 2 s and a 1 s step, the state moves 1 - e^-0.5, about 39%,
        // of the way to the goal.
        f.state += (goal - f.state) * (1 - std::exp(-seconds / f.tau));
        bool held = false; // a limited output is steady: no noise on it
        // The state itself is pinned at a reached limit, not only the shown value, so it does not
        // wind up beyond the bound.
        for (auto& l : limits_)
            if (l.target == f.target && f.state >= source(d, l.upper)) {
                f.state = source(d, l.upper);
                held = true;
            }
        // The noise is uniform within ±noise.
        double shown = f.state + (held ? 0 : f.noise * unit(rng_));
        // The device measures what it outputs through its calibration trim.
        for (size_t q = 0; q < 2; ++q)
            if (f.target == calibrated_[q])
                shown *= d.service.state.trimFactor(static_cast<int>(q));
        set(d, *target, shown);
    }
    // A second pass caps every limited register after all outputs are written, including registers
    // that no follower drives.
    for (auto& l : limits_) {
        const Reg* target = find(l.target);
        const double upper = source(d, l.upper);
        if (get(d, *target) > upper) set(d, *target, upper);
    }
    for (auto& x : integrates_) {
        // Source 10 with per 3600 adds 10 * seconds / 3600 each tick, so a full hour adds 10.
        x.total += source(d, x.source) * seconds / x.per;
        set(d, *find(x.target), x.total);
    }
    for (auto& a : alarms_) {
        const double v = source(d, a.value), limit = source(d, a.limit);
        const bool on = a.op == ">"    ? v > limit
                        : a.op == ">=" ? v >= limit
                        : a.op == "<"  ? v < limit
                                       : v <= limit;
        // An event is logged only on a change: code when the alarm comes on, -code when it clears.
        // Code 0 logs nothing but still drives the input register.
        if (on != a.active && a.code != 0) addEvent(on ? a.code : -a.code);
        a.active = on;
        set(d, *find(a.input), on ? 1 : 0);
    }
    // Command coils fall back by themselves once the device has seen them.
    for (int t : {1, 6})
        for (auto& [a, r] : regs_[t])
            if (r.falseAfterWrite) set(d, r, 0);
    // Last, so the carrier words show this tick's discrete inputs.
    updateCarriers(d);
}

// Copies manufacturer tables, strings, follower, integrator and alarm state, the random generator,
// the log, the clock offset and the snapshot. Registers, limits, options and the device's own
// tables stay as they are.
void SimRectifier::restoreState(const SimRectifier& from) {
    mfgCoils_ = from.mfgCoils_;
    mfgHolding_ = from.mfgHolding_;
    inputStrings_ = from.inputStrings_;
    holdingStrings_ = from.holdingStrings_;
    follows_ = from.follows_;
    integrates_ = from.integrates_;
    alarms_ = from.alarms_;
    rng_ = from.rng_;
    log_ = from.log_;
    clockOffsetMs_ = from.clockOffsetMs_;
    nv_ = from.nv_;
}

// Input idOffset + 16k + bit becomes bit 'bit' of word irOffset + k. With 20 inputs, input
// idOffset+17 sets bit 1 of the second word.
void SimRectifier::updateCarriers(SimDevice& d) {
    if (!map_.valid) return;
    for (uint32_t k = 0; k < (map_.idCount + 15u) / 16u; ++k) {
        uint16_t w = 0;
        for (uint32_t bit = 0; bit < 16 && 16 * k + bit < map_.idCount; ++bit) {
            const uint32_t input = map_.idOffset + 16 * k + bit;
            if (input <= 0xFFFF && rawWord(d, 0, static_cast<uint16_t>(input)))
                w = static_cast<uint16_t>(w | 1u << bit);
        }
        const uint32_t a = map_.irOffset + k;
        if (a <= 0xFFFF && d.inputRegisters.contains(a, 1)) d.inputRegisters.at(a) = w;
    }
}

void SimRectifier::addEvent(int code) {
    logEvent(code, uptime());
}

// When full, the oldest entries go first, so the log keeps the newest logCapacity_.
void SimRectifier::logEvent(int code, uint32_t timestamp) {
    log_.push_back({timestamp, static_cast<int8_t>(code)});
    while (log_.size() > logCapacity_) log_.pop_front();
}

// Measured on the steady clock, so setting the device clock does not move event timestamps.
uint32_t SimRectifier::uptime() const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - powerUp_)
                                     .count());
}

// ---------------------------------------------------------------- requests

std::optional<Pdu> SimRectifier::handle(SimDevice& d, const Pdu& rq) {
    // rq[0] is read unchecked, so an empty request must not reach here.
    const uint8_t fc = rq[0];
    switch (fc) {
    case 5:
    case 6:
    case 15:
    case 16:
        // Writes are only vetted here; a write that passes returns nullopt and the plain slave
        // carries it out.
        return checkWrite(d, rq);
    case 66:
        // Trim is the service's: it checks the type's "calibrate" and the lock.
        if (rq.size() >= 3 && word(rq, 1) == kSubTrim) return std::nullopt;
        return maker66(rq);
    case 67:
        // 67 reads holding strings (table 5) and 69 reads input strings (table 4).
        return readString(rq, 5);
    case 68:
        return writeString(d, rq);
    case 69:
        return readString(rq, 4);
    case 70:
    case 71:
        return eeprom(d, rq);
    default:
        return std::nullopt;
    }
}

// Writes of coils and holding registers: only defined addresses, no
// protected (M) register while locked, and values inside the definition's
// limits; what passes is written by the plain slave.
std::optional<Pdu> SimRectifier::checkWrite(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    if (rq.size() < 5) return std::nullopt; // the plain slave reports the bad length
    const bool coils = fc == 5 || fc == 15;
    const uint16_t start = word(rq, 1);
    std::vector<std::pair<uint16_t, uint16_t>> writes; // address, value
    if (fc == 5 || fc == 6) {
        writes.emplace_back(start, word(rq, 3));
    } else {
        const uint16_t count = word(rq, 3);
        if (rq.size() < 6) return std::nullopt;
        const size_t bytes = rq[5];
        // A malformed multiple write is also left to the plain slave. The byte count must fit both
        // the length and the count: 10 coils need 2 bytes, 3 registers need 6.
        if (count < 1 || rq.size() != 6 + bytes ||
            bytes != (coils ? (count + 7u) / 8u : 2u * count))
            return std::nullopt;
        for (uint32_t i = 0; i < count; ++i)
            writes.emplace_back(static_cast<uint16_t>(start + i),
                                coils ? (rq[6 + i / 8] >> (i % 8)) & 1 : word(rq, 6 + 2 * i));
    }
    const int table = coils ? 1 : 3;
    for (auto [address, value] : writes) {
        const Reg* r = at(table, address);
        // Any undefined address, or a run past 0xFFFF, rejects the whole request with exception 2
        // before anything is written.
        if (!r || start + writes.size() > 0x10000) return exception(fc, 2);
        if (r->manufacturer && d.service.locked()) return exception(fc, kLockedException);
        // Coils and the second words of 32-bit values get no limit check.
        if (coils || r->pairLow) continue;
        bool minSet, maxSet;
        const int64_t lo = field(d, r->min, minSet), hi = field(d, r->max, maxSet);
        switch (r->kind) {
        case rftInteger:
        case rftWord:
        case rftIntegerOffset: {
            // The raw value is compared as its kind reads it: for Integer, 0xFFFF is -1; for
            // offset words, 0x7FFF is -1.
            const int64_t raw = r->kind == rftInteger         ? static_cast<int16_t>(value)
                                : r->kind == rftIntegerOffset ? static_cast<int>(value) - 0x8000
                                                              : value;
            if ((minSet && raw < lo) || (maxSet && raw > hi)) return exception(fc, 3);
            break;
        }
        case rftHalfPrecisionFloat: {
            const float f = HalfToFloat(value);
            // A NaN half float is refused, and limits are compared as numbers.
            if (std::isnan(f) || (minSet && f < lo) || (maxSet && f > hi)) return exception(fc, 3);
            break;
        }
        case rftList:
            // A list value must index one of its items: with 3 items, 0 to 2 pass.
            if (value >= r->listCount) return exception(fc, 3);
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

// Each reply starts by echoing the function and subfunction.
Pdu SimRectifier::maker66(const Pdu& rq) {
    const uint8_t fc = rq[0];
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    Pdu r{fc, rq[1], rq[2]};
    switch (sub) {
    case kSubGetClock: {
        if (rq.size() != 3) return exception(fc, 3);
        const auto now = std::chrono::system_clock::now();
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
            clockOffsetMs_;
        // Floor division handles negative times: -1500 ms gives second -2 and millisecond 500.
        const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
        std::tm tm{};
        gmtime_r(&secs, &tm);
        // Seven words, in order: year, month, day, millisecond, second, minute, hour.
        for (int v :
             {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              static_cast<int>(((ms % 1000) + 1000) % 1000), tm.tm_sec, tm.tm_min, tm.tm_hour})
            putWord(r, static_cast<uint16_t>(v));
        return r;
    }
    case kSubSetClock: {
        if (rq.size() != 17) return exception(fc, 3);
        const int year = word(rq, 3), month = word(rq, 5), day = word(rq, 7), ms = word(rq, 9),
                  sec = word(rq, 11), min = word(rq, 13), hour = word(rq, 15);
        // February allows 29 days here, and the leap check below refuses 29 February outside leap
        // years.
        static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 ||
            day > days[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 || min > 59 ||
            sec > 59 || ms > 999)
            return exception(fc, 3);
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = min;
        tm.tm_sec = sec;
        // timegm reads the fields as UTC. Only the difference from the host clock is kept, so the
        // device clock runs on with the host's.
        const int64_t wanted = static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        clockOffsetMs_ = wanted - now;
        // The clock runs on its battery: it is kept whether or not settings are stored.
        std::string error;
        // The new offset is already in memory; only a failed store turns the answer into exception
        // 4.
        if (!options_.storeDir.empty() && !saveStore(error)) return exception(fc, 4);
        return rq;
    }
    case kSubClearLog:
        if (rq.size() != 3) return exception(fc, 3);
        log_.clear();
        return rq;
    case kSubEventLog: {
        // A start index byte follows the subfunction, and up to two more bytes are accepted. The
        // reply is the uptime, a count, then each entry's timestamp and code.
        if (rq.size() < 4 || rq.size() > 6) return exception(fc, 3);
        const size_t from = rq[3];
        // With 20 entries, start 16 and 16 per reply give 4; a start past the end gives 0.
        const size_t n = from < log_.size() ? std::min(logPerReply_, log_.size() - from) : 0;
        putDWord(r, uptime());
        r.push_back(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i) {
            putDWord(r, log_[from + i].timestamp);
            r.push_back(static_cast<uint8_t>(log_[from + i].code));
        }
        r.insert(r.end(), 4, 0); // the master does not read the tail
        return r;
    }
    case kSubSupportedRegisters: {
        // Lists the defined addresses of a table in address order, at most 100 from the given
        // index, after echoing the table and index. 100 addresses take 200 bytes, which fits in a
        // PDU.
        if (rq.size() != 6) return exception(fc, 3);
        const uint8_t kind = rq[3];
        // Valid table numbers are the indexes of kPrefixes; 8 and above give exception 2.
        if (kind >= kTables) return exception(fc, 2);
        const size_t from = word(rq, 4);
        r.insert(r.end(), rq.begin() + 3, rq.begin() + 6);
        const size_t total = regs_[kind].size();
        const size_t n = from < total ? std::min<size_t>(100, total - from) : 0;
        r.push_back(static_cast<uint8_t>(n));
        auto it = regs_[kind].begin();
        std::advance(it, std::min(from, total));
        for (size_t i = 0; i < n; ++i, ++it) putWord(r, it->first);
        return r;
    }
    case kSubRegisterFormatter: {
        if (rq.size() != 6) return exception(fc, 3);
        const uint8_t kind = rq[3];
        if (kind >= kTables) return exception(fc, 2);
        const size_t index = word(rq, 4);
        // The index counts registers in address order, helper registers included.
        if (index >= regs_[kind].size()) return exception(fc, 2);
        auto it = regs_[kind].begin();
        std::advance(it, index);
        r.insert(r.end(), rq.begin() + 3, rq.begin() + 6);
        const std::string& line = it->second.line;
        // Subfunction, echo and length take six data bytes, so at most 246 bytes of text follow.
        const size_t len = std::min(line.size(), kMaxData - 6);
        r.push_back(static_cast<uint8_t>(len));
        r.insert(r.end(), line.begin(), line.begin() + static_cast<std::ptrdiff_t>(len));
        return r;
    }
    default:
        return exception(fc, 1);
    }
}

Pdu SimRectifier::readString(const Pdu& rq, int table) {
    const uint8_t fc = rq[0];
    if (rq.size() != 3) return exception(fc, 3);
    const uint16_t address = word(rq, 1);
    auto& m = *strings(table);
    auto it = m.find(address);
    if (it == m.end()) return exception(fc, 2);
    // Address and length take three data bytes, leaving at most 249 for the text.
    const size_t len = std::min(it->second.size(), kMaxData - 3);
    Pdu r{fc, rq[1], rq[2], static_cast<uint8_t>(len)};
    r.insert(r.end(), it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(len));
    return r;
}

Pdu SimRectifier::writeString(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // Byte 3 is the text length and must account exactly for the rest of the request.
    if (rq.size() < 4 || rq.size() != 4u + rq[3]) return exception(fc, 3);
    const uint16_t address = word(rq, 1);
    auto it = holdingStrings_.find(address);
    if (it == holdingStrings_.end()) return exception(fc, 2);
    // Every key of holdingStrings_ comes from regs_[5], so at finds it.
    if (regs_[5].at(address).manufacturer && d.service.locked())
        return exception(fc, kLockedException);
    it->second.assign(rq.begin() + 4, rq.end());
    // The reply echoes the function, address and length.
    return Pdu(rq.begin(), rq.begin() + 4);
}

// 70 copies the settings into non-volatile memory, 71 brings them back.
Pdu SimRectifier::eeprom(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // Both functions take no data.
    if (rq.size() != 1) return exception(fc, 3);
    if (fc == 70) {
        auto previous = nv_;
        // 70 snapshots the current EEPROM registers and then, when a store is set, writes them
        // out.
        nv_ = captureNv(d);
        std::string error;
        if (!options_.storeDir.empty() && !saveStore(error)) {
            nv_ = previous; // the memory did not take it
            return exception(fc, 4);
        }
    } else {
        // 71 writes the snapshot back into the registers, then recomputes the carrier words.
        applyNv(d, nv_);
        updateCarriers(d);
    }
    return rq;
}

// ---------------------------------------------------------------- non-volatile memory

std::map<std::string, std::string> SimRectifier::captureNv(SimDevice& d) {
    // Keys are a prefix plus four hex digits, e.g. hr_001a for holding 0x1A. Values are the raw
    // word in decimal, or "hex:" followed by the hex of a holding string.
    std::map<std::string, std::string> nv;
    char key[16];
    for (int t : {1, 3, 5, 6, 7})
        for (auto& [a, r] : regs_[t]) {
            if (!r.eeprom) continue;
            std::snprintf(key, sizeof key, "%s%04x", kPrefixes[t], a);
            if (t == 5)
                nv[key] = "hex:" + hexText(holdingStrings_[a]);
            else
                nv[key] = std::to_string(rawWord(d, t, a));
        }
    return nv;
}

void SimRectifier::applyNv(SimDevice& d, const std::map<std::string, std::string>& nv) {
    // Each key is matched to its table by prefix. A bad address, a register not marked EEPROM or a
    // malformed value is skipped, so a store changes no other registers.
    for (const auto& [key, value] : nv) {
        for (int t : {1, 3, 5, 6, 7}) {
            const std::string prefix = kPrefixes[t];
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            auto address = TryParseInteger("$" + key.substr(prefix.size()), 32);
            if (!address || *address < 0 || *address > 0xFFFF) break;
            const Reg* r = at(t, static_cast<uint16_t>(*address));
            if (!r || !r->eeprom) break;
            if (t == 5) {
                if (value.compare(0, 4, "hex:") != 0) break;
                if (auto text = unhex(value.substr(4)))
                    holdingStrings_[r->address] = text->substr(0, 251);
            } else if (auto v = TryParseInteger(value, 32); v && *v >= 0 && *v <= 0xFFFF) {
                // r is a defined register, so its address lies inside the table's span.
                if (auto* b = bits(d, t))
                    b->at(r->address) = *v != 0;
                else
                    words(d, t)->at(r->address) = static_cast<uint16_t>(*v);
            }
            break;
        }
    }
}

std::string SimRectifier::storeFile() const {
    if (options_.storeDir.empty()) return {};
    // One file per device id inside storeDir.
    return options_.storeDir + "/kalvo-sim-" + std::to_string(id_) + ".ini";
}

bool SimRectifier::loadStore(SimDevice& d, std::string& error) {
    const std::string path = storeFile();
    std::string data;
    bool missing = false;
    // A missing file is a new device, not an error. Any other read failure is reported and the
    // description's values stay.
    if (!ReadFileBytes(path, data, &error, &missing)) {
        if (missing) {
            error.clear();
            return true; // a new device: the description's values
        }
        error = path + ": " + error + " (starting with the description's values)";
        return false;
    }
    TFixedFormatMemIniFile ini;
    ini.SetText(data);
    const std::string type = ini.ReadString("device", "type", "");
    // A file of another type is refused whole, so no register is filled from a foreign layout.
    if (type != type_.id) {
        error = path + ": holds a device of type '" + type + "', not " + type_.id +
                " (starting with the description's values)";
        return false;
    }
    clockOffsetMs_ = ParseDescriptionInteger(ini.ReadString("device", "clock_offset_ms", "0"), 0);
    std::map<std::string, std::string> nv;
    // Keys are folded before being matched against the prefixes captureNv writes.
    for (const auto& [key, value] : ini.ReadSectionPairs("nv")) nv[FoldText(key)] = value;
    applyNv(d, nv);
    // Rebuilt from the registers, so the snapshot holds stored values where they applied and the
    // description's values elsewhere.
    nv_ = captureNv(d);
    return true;
}

// Writes the type, the clock offset and the last EEPROM snapshot rather than the live registers,
// creating the directory first and replacing the file atomically.
bool SimRectifier::saveStore(std::string& error) {
    TFixedFormatMemIniFile ini;
    ini.WriteString("device", "type", type_.id);
    ini.WriteString("device", "clock_offset_ms", std::to_string(clockOffsetMs_));
    for (const auto& [key, value] : nv_) ini.WriteString("nv", key, value);
    if (!MakeDirectories(options_.storeDir, 0755, &error)) return false;
    return WriteFileAtomic(storeFile(), ini.GetText(), &error);
}

} // namespace kalvo::sim
