#include "workspace/ScriptDevice.h"

#include "model/ModbusRegisterCollections.h"
#include "model/OfflineRegisterDevice.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kalvo {

namespace {

using namespace script;
using namespace std::chrono_literals;

struct TTableInfo {
    const char* prefix; // of the property names
    int kind;
    const char* word; // for messages
    bool boolean;
    bool writable;
};

const TTableInfo kTables[] = {
    {"Coil", rtCoils, "coil", true, true},
    {"MfgCoil", rtMfgCoils, "manufacturer coil", true, true},
    {"HoldingRegister", rtHoldingRegisters, "holding register", false, true},
    {"MfgHoldingRegister", rtMfgHoldingRegisters, "manufacturer holding register", false, true},
    {"InputStatus", rtInputDiscretes, "input status", true, false},
    {"InputRegister", rtInputRegisters, "input register", false, false},
};

enum class TForm { Bool, Float, Int };

class TDeviceObject final : public HostObject {
public:
    TDeviceObject(const HostClass* cls, TAdvThreadedModbusMasterDevice& device,
                  TScriptDeviceHooks hooks)
        : HostObject(cls), FDevice(device), FHooks(std::move(hooks)) {}

    TAdvThreadedModbusMasterDevice& FDevice;
    TScriptDeviceHooks FHooks;
    // The set whose first full read the script thread has waited for.
    std::weak_ptr<const TRegisterSet> FReadSet;
};

[[noreturn]] void Refuse(const std::string& text) {
    CallContext::fail(text, kModbusErrorClass);
}

// A script started the moment its device came up (automatic start, the
// command line) would read 0 from registers not read yet and bound its
// writes by limits not known yet. Such a register waits for the device's
// first full cycle of reads of the set, once per set; a register that cycle
// did not read (one the device refuses) is taken as it is.
void AwaitFirstRead(CallContext& c, TDeviceObject& self, const TRegisterSetHandle& set,
                    const TModbusMasterRegister& reg) {
    if (reg.IsSet() || self.FReadSet.lock() == set) return;
    TAdvThreadedModbusMasterDevice& device = self.FDevice;
    // One read stage a step; one more step for a write that went first.
    const uint64_t cycle = uint64_t(std::popcount(device.RunActions())) + 1;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    uint64_t from = device.Steps();
    while (std::chrono::steady_clock::now() < giveUp) {
        // This one read is no full cycle: the next register may be later in it.
        if (reg.IsSet() || c.halted()) return;
        // Only steps taken in monitoring, on this set, read it.
        if (device.CurrentState() != tdsMonitoring || device.RegisterSet() != set)
            from = device.Steps();
        else if (device.Steps() >= from + cycle)
            break;
        std::this_thread::sleep_for(5ms);
    }
    self.FReadSet = set;
}

// The register an indexed property names; the handle keeps it alive.
TModbusMasterRegister& Lookup(CallContext& c, TRegisterSetHandle& hold, const TTableInfo& table,
                              bool byName) {
    auto& self = c.selfAs<TDeviceObject>();
    hold = self.FDevice.RegisterSet();
    const Value& index = c.arg(0);
    const std::string which =
        byName ? "named '" + index.toString() + "'" : "at address " + std::to_string(index.toInt());
    if (!hold)
        CallContext::fail("Device has no registers yet (no " + std::string(table.word) + " " +
                          which + ")");
    TModbusMasterRegisters* regs = hold->Table(table.kind);
    TModbusRegister* reg = nullptr;
    if (regs && byName) {
        reg = regs->FindByName(index.toString());
    } else if (regs) {
        const int64_t address = index.toInt();
        if (address >= 0 && address <= 0xFFFF) reg = regs->FindByAddress(uint16_t(address));
    }
    if (!reg) CallContext::fail("Device has no " + std::string(table.word) + " " + which);
    auto& found = static_cast<TModbusMasterRegister&>(*reg);
    AwaitFirstRead(c, self, hold, found);
    return found;
}

TModbusMasterRegister* SecondWord(const TModbusMasterRegister& reg) {
    if (reg.Definition().Previous()) return nullptr;
    return dynamic_cast<TModbusMasterRegister*>(reg.Definition().Next());
}

bool SignedPair(const TModbusMasterRegister& reg) {
    const auto kind = reg.Definition().Kind();
    return kind == rftDoubleInteger || kind == rftDoubleIntegerMulDiv;
}

// The whole raw value: a pair's 32 bits (signed by its kind), a word unsigned.
int64_t RawInteger(const TModbusMasterRegister& reg) {
    if (const TModbusMasterRegister* next = SecondWord(reg)) {
        const uint32_t bits = uint32_t(reg.RawWord()) << 16 | next->RawWord();
        return SignedPair(reg) ? int64_t(int32_t(bits)) : int64_t(bits);
    }
    if (auto* analog = dynamic_cast<const TModbusMasterAnalogRegister*>(&reg))
        return analog->Value(); // an input register's filtered value
    return reg.RawWord();
}

Value Read(CallContext& c, const TTableInfo& table, bool byName, TForm form) {
    TRegisterSetHandle hold;
    TModbusMasterRegister& reg = Lookup(c, hold, table, byName);
    switch (form) {
    case TForm::Bool:
        return Value::boolean(reg.RawWord() != 0);
    case TForm::Int:
        return Value::integer(RawInteger(reg));
    case TForm::Float:
        if (auto* analog = dynamic_cast<TModbusMasterAnalogRegister*>(&reg))
            return Value::real(double(analog->ValueAsFloat()));
        return Value::real(reg.RawWord());
    }
    return Value();
}

void Write(CallContext& c, const TTableInfo& table, bool byName, TForm form) {
    TRegisterSetHandle hold;
    TModbusMasterRegister& reg = Lookup(c, hold, table, byName);
    const std::string label = reg.Name().empty() ? std::to_string(reg.Address()) : reg.Name();
    if (reg.ReadOnly()) Refuse(label + ": read-only");
    TOfflineRegisterDevice scratch;
    TModbusMasterRegister* copy = ScratchRegisterCopy(scratch, reg);
    if (!copy) Refuse(label + ": not writable");
    TModbusMasterRegister* copyNext = SecondWord(*copy);
    const Value& v = c.arg(1);
    try {
        switch (form) {
        case TForm::Bool:
            copy->SetRawWord(v.toBool() ? 1 : 0);
            break;
        case TForm::Float:
            static_cast<TModbusMasterHoldingRegister*>(copy)->SetValueAsFloat(v.toDouble());
            break;
        case TForm::Int: {
            const int64_t x = v.toInt();
            if (copyNext) {
                const bool ok = SignedPair(reg) ? x >= INT32_MIN && x <= INT32_MAX
                                                : x >= 0 && x <= int64_t(UINT32_MAX);
                if (!ok)
                    throw ERegisterValueError(label + ": " + std::to_string(x) +
                                              " does not fit its 32 bits");
                copy->SetRawWord(uint16_t(uint32_t(x) >> 16));
                copyNext->SetRawWord(uint16_t(uint32_t(x)));
            } else {
                if (x < INT16_MIN || x > UINT16_MAX)
                    throw ERegisterValueError(label + ": " + std::to_string(x) +
                                              " does not fit its 16 bits");
                copy->SetRawWord(uint16_t(x));
            }
            break;
        }
        }
    } catch (const ERegisterValueError& e) {
        Refuse(e.what());
    }
    // A register clamps a number to its limits, as an editor does; a script
    // asking for 100 V must not get 57.6 V unsaid. The limits are the
    // shown register's, whose links to other registers are resolved.
    if (form == TForm::Float) {
        const TModbusRegisterDefinition& def = reg.Definition();
        const auto kind = def.Kind();
        const bool scaled = kind == rftInteger || kind == rftWord || kind == rftIntegerOffset ||
                            kind == rftDoubleIntegerMulDiv || kind == rftDoubleWordMulDiv;
        const long double x = v.toDouble();
        const long double raw = scaled ? x * def.ScaleDivider() / def.ScaleMultiplier() : x;
        const long double unit = scaled ? def.ScaleMultiplier() / def.ScaleDivider() : 1;
        const bool integral = kind != rftFloat && kind != rftHalfPrecisionFloat;
        const long double lo = def.HasMinimum() ? (long double)def.Minimum() : -INFINITY;
        const long double hi = def.HasMaximum() ? (long double)def.Maximum() : INFINITY;
        const long double margin = integral ? 0.5L : 0;
        if (def.IsSet() && (raw < lo - margin || raw > hi + margin))
            Refuse(label + ": " + v.toString() + " is outside " +
                   (def.HasMinimum() ? Value::real(double(lo * unit)).toString() : "-") + " to " +
                   (def.HasMaximum() ? Value::real(double(hi * unit)).toString() : "-"));
    }

    // What the copy would write must stand for the number asked: a copy
    // whose limits name registers it cannot see converts wrongly, and a
    // wrong word must never reach the device.
    if (form == TForm::Float && reg.Definition().IsSet()) {
        auto* analog = static_cast<TModbusMasterAnalogRegister*>(copy);
        const auto& def = reg.Definition();
        const long double step = def.ScaleMultiplier() / def.ScaleDivider();
        const long double want = v.toDouble(), got = analog->ValueAsFloat();
        const bool floating = def.Kind() == rftFloat || def.Kind() == rftHalfPrecisionFloat;
        const long double slack = floating ? std::fabs(want) * 1e-3L + 1e-6L : step / 2 + 1e-9L;
        if (!(std::fabs(got - want) <= slack))
            Refuse(label + ": " + v.toString() + " cannot be written (it would become " +
                   Value::real(double(got)).toString() + ")");
    }
    auto& self = c.selfAs<TDeviceObject>();
    IRegisterDevice& io = self.FDevice;
    TModException r = meIllegalFunction;
    switch (reg.TableKind()) {
    case rtCoils:
        r = io.WriteSingleCoil(static_cast<TModbusMasterCoil*>(copy));
        break;
    case rtMfgCoils:
        r = io.WriteSingleMfgCoil(static_cast<TModbusMasterMfgCoil*>(copy));
        break;
    case rtHoldingRegisters: {
        auto* first = static_cast<TModbusMasterHoldingRegister*>(copy);
        r = copyNext ? io.WriteMultipleRegisters(
                           first, static_cast<TModbusMasterHoldingRegister*>(copyNext))
                     : io.WriteSingleRegister(first);
        break;
    }
    case rtMfgHoldingRegisters: {
        auto* first = static_cast<TModbusMasterMfgHoldingRegister*>(copy);
        r = copyNext ? io.WriteMultipleMfgRegisters(
                           first, static_cast<TModbusMasterMfgHoldingRegister*>(copyNext))
                     : io.WriteSingleMfgRegister(first);
        break;
    }
    default:
        break;
    }
    if (r != meOk) Refuse(label + ": write failed: " + ModExceptionToStr(r));

    // The register shows what the device took; E registers mark the
    // settings as not stored through its local change.
    TModbusMasterRegister* last = &reg;
    reg.SetRawWord(copy->RawWord());
    reg.SetIsSet(true);
    if (TModbusMasterRegister* next = SecondWord(reg); next && copyNext) {
        next->SetRawWord(copyNext->RawWord());
        next->SetIsSet(true);
        last = next;
    }
    if (reg.Definition().AttrFalseAfterWrite()) reg.SetRawWord(0);
    last->LocalChanged();
    if (self.FHooks.settingChanged) self.FHooks.settingChanged();
}

void DefineProperties(HostClass& cls, const TTableInfo& table) {
    struct Shape {
        const char* suffix;
        bool byName;
        TForm form;
    };
    const Shape bools[] = {{"ByName", true, TForm::Bool}, {"ByAddress", false, TForm::Bool}};
    const Shape analogs[] = {{"ByNameAsFloat", true, TForm::Float},
                             {"ByNameAsInt", true, TForm::Int},
                             {"ByAddressAsFloat", false, TForm::Float},
                             {"ByAddressAsInt", false, TForm::Int}};
    auto define = [&](const Shape& s) {
        const TTableInfo* t = &table;
        NativeFn get = [t, s](CallContext& c) { return Read(c, *t, s.byName, s.form); };
        NativeFn set;
        if (table.writable)
            set = [t, s](CallContext& c) {
                Write(c, *t, s.byName, s.form);
                return Value();
            };
        cls.indexedProperty(std::string(table.prefix) + s.suffix, get, set);
    };
    if (table.boolean)
        for (const Shape& s : bools) define(s);
    else
        for (const Shape& s : analogs) define(s);
}

} // namespace

void AddScriptDevice(Engine& engine, TAdvThreadedModbusMasterDevice& device,
                     TScriptDeviceHooks hooks) {
    // Scripts catch it by name ("on E: EModbusError do").
    if (!engine.findClass(kModbusErrorClass))
        engine.defineClass(kModbusErrorClass, engine.findClass("Exception"));
    HostClass& cls = engine.defineClass("TScriptModbusDevice");
    cls.property("Id", [](CallContext& c) {
        return Value::integer(c.selfAs<TDeviceObject>().FDevice.Id());
    });
    cls.property("TableId", [](CallContext& c) {
        TRegisterSetHandle set = c.selfAs<TDeviceObject>().FDevice.RegisterSet();
        return Value::string(set ? set->TableId() : std::string());
    });
    cls.property("SerialNumber", [](CallContext& c) {
        return Value::integer(int64_t(c.selfAs<TDeviceObject>().FDevice.SerialNumber));
    });
    cls.property("PasswordUid", {}, [](CallContext& c) {
        auto& self = c.selfAs<TDeviceObject>();
        self.FDevice.SetPresetPasswordUidStr(c.arg(0).toString());
        if (self.FHooks.passwordSet) self.FHooks.passwordSet();
        return Value();
    });
    cls.method("Store", 0, 0, [](CallContext& c) {
        auto& self = c.selfAs<TDeviceObject>();
        // Straight to this device: a store asked by a script is never
        // forwarded to other devices.
        const TModException r = self.FDevice.StoreEeprom(0);
        if (r != meOk) Refuse("storing the settings failed: " + ModExceptionToStr(r));
        if (self.FHooks.settingChanged) self.FHooks.settingChanged();
        return Value();
    });
    for (const TTableInfo& table : kTables) {
        DefineProperties(cls, table);
        // AddCoil(address, definition) and its twins: the polling thread
        // loads a new set with the register while the script waits.
        cls.method(std::string("Add") + table.prefix, 2, 2, [kind = table.kind](CallContext& c) {
            auto& self = c.selfAs<TDeviceObject>();
            const int64_t address = c.arg(0).toInt();
            if (address < 0 || address > 0xFFFF) return Value();
            struct TAdded {
                std::mutex lock;
                std::condition_variable done;
                std::optional<bool> added;
            };
            auto added = std::make_shared<TAdded>();
            self.FDevice.RequestRegisterDefinition(kind, uint16_t(address), c.arg(1).toString(),
                                                   [added](bool ok) {
                                                       std::lock_guard g(added->lock);
                                                       added->added = ok;
                                                       added->done.notify_all();
                                                   });
            std::unique_lock g(added->lock);
            while (!added->added && !c.halted()) added->done.wait_for(g, 10ms);
            if (added->added.value_or(false) && self.FHooks.settingChanged)
                self.FHooks.settingChanged();
            return Value();
        });
    }
    engine.addObject("Device", std::make_shared<TDeviceObject>(&cls, device, std::move(hooks)));
}

void ClearScriptPassword(TAdvThreadedModbusMasterDevice& device) {
    device.SetPresetPasswordUidStr({});
    device.ResetHmacSession();
}

} // namespace kalvo
