// Arbitrary settings files loaded into a device of an example type: the
// file checked and compared with the registers, each value that would be
// written converted by its register as the polling device converts it, then
// the device's settings saved and compared again. A device that has just
// taken a file must find nothing to write in the file it saves itself.
#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"
#include "model/DeviceDescription.h"
#include "model/OfflineRegisterDevice.h"
#include "model/SettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace kalvo;

namespace {

TFixedFormatMemIniFile& Store() {
    static TFixedFormatMemIniFile* store = [] {
        std::string data;
        if (!ReadFileBytes(KALVO_EXAMPLE_DESCRIPTION, data)) std::abort();
        TFixedFormatMemIniFile file;
        file.SetText(data);
        auto* s = new TFixedFormatMemIniFile;
        if (!ImportDescriptionFile(file, *s, TVersionInfo())) std::abort();
        return s;
    }();
    return *store;
}

struct Device {
    TOfflineRegisterDevice dev;
    explicit Device(const std::string& type) {
        auto& s = Store();
        dev.Holding.Add(s, type, "hr_");
        dev.Coils.Add(s, type, "co_");
        dev.Input.Add(s, type, "ir_");
        dev.InputDiscretes.Add(s, type, "id_");
        dev.HoldingStrings.Add(s, type, "hs_");
        dev.InputStrings.Add(s, type, "is_");
        dev.MfgCoils.Add(s, type, "mfgco_");
        dev.MfgHolding.Add(s, type, "mfghr_");
        dev.ProcessLinks();
    }
    TModbusRegisters* table(int kind) {
        TModbusRegisters* t[] = {&dev.InputDiscretes, &dev.Coils,        &dev.Input,
                                 &dev.Holding,        &dev.InputStrings, &dev.HoldingStrings,
                                 &dev.MfgCoils,       &dev.MfgHolding};
        return kind >= 0 && kind < 8 ? t[kind] : nullptr;
    }
    TRegisterTables tables() {
        return [this](int kind) { return table(kind); };
    }
};

// Each type's device is built once (its hundreds of definition lines would
// cost more than the input); before every input its values and flags are put
// back from an untouched twin, so no input sees what an earlier one wrote.
struct TypeDevices {
    const char* type;
    Device live, pristine;
    explicit TypeDevices(const char* t) : type(t), live(t), pristine(t) {}
    Device& fresh() {
        for (int kind = 0; kind < 8; ++kind) {
            TModbusRegisters* to = live.table(kind);
            TModbusRegisters* from = pristine.table(kind);
            for (size_t i = 0; i < to->Count(); ++i) {
                auto* reg = static_cast<TModbusMasterRegister*>(to->Item(i));
                auto* old = static_cast<TModbusMasterRegister*>(from->Item(i));
                reg->Assign(*old);
                reg->SetIsSet(old->IsSet());
                reg->SetUpdatedLocaly(old->UpdatedLocaly());
                reg->SetUpdatedRemotely(old->UpdatedRemotely());
                reg->SetWritePending(old->WritePending());
            }
        }
        return live;
    }
};

std::vector<std::unique_ptr<TypeDevices>>& Devices() {
    static std::vector<std::unique_ptr<TypeDevices>> devices = [] {
        std::vector<std::unique_ptr<TypeDevices>> d;
        for (const char* type : {"KR-4810", "KR-2420", "KG-100", "KM-10"})
            d.push_back(std::make_unique<TypeDevices>(type));
        return d;
    }();
    return devices;
}

// The device an input is loaded into: the type its table id names, or for
// any other id one picked by the id's bytes, so the fuzzer reaches every type
// and an input pays for one device, not all of them.
TypeDevices& DeviceFor(const std::string& id) {
    auto& devices = Devices();
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : id) h = (h ^ c) * 16777619u;
    for (auto& d : devices)
        if (id == d->type) return *d;
    return *devices[h % devices.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TFixedFormatMemIniFile file;
    file.SetText(text);
    const std::string id = file.ReadString("general", "tableid", "");
    TypeDevices& devices = DeviceFor(id);
    Device& d = devices.fresh();
    // The type check, then the file taken as the device's own.
    (void)PlanSettingsLoad(text, devices.type, d.tables());
    const TSettingsLoadResult plan = PlanSettingsLoad(text, id, d.tables());
    if (!plan.applied) std::abort();
    for (const TSettingsLoadEntry& e : plan.entries) {
        if (e.state != TSettingsLoadState::Pending) continue;
        TModbusRegisters* t = d.table(e.kind);
        TModbusRegister* reg = t ? t->FindByAddress(e.address) : nullptr;
        if (!reg) std::abort();
        try {
            reg->SetAsString(e.text);
        } catch (const ERegisterValueError&) {
        } catch (const EAbstractError&) {
        }
    }
    const std::string saved = SettingsFileText(id, d.tables(), 0, SystemFileLocale());
    for (const TSettingsLoadEntry& e : PlanSettingsLoad(saved, id, d.tables()).entries)
        if (e.state == TSettingsLoadState::Pending) std::abort();
    return 0;
}
