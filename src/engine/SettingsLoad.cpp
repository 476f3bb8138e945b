/*
 * Saves a device's current register values as a settings or readings file, and loads a settings
 * file by turning each pending entry of its plan into a queued write request on the device.
 * TSettingsLoad keeps the plan under FLock and maps each (kind, address) still awaiting an outcome
 * to its entry's index. Take marks entries as outcomes arrive, Cancel fails whatever is left, and
 * Finish runs done exactly once, outside the lock.
 */
#include "engine/SettingsLoad.h"

#include "engine/ThreadedModbusMasterDevice.h"

namespace kalvo {

TRegisterTables DeviceTables(TAdvModbusMasterDevice& device) {
    // The lambda holds device by reference, so the returned lookup is usable only while device
    // lives.
    return [&device](int kind) -> TModbusRegisters* { return device.GetRegistersByType(kind); };
}

void SaveSettingsToFile(TAdvModbusMasterDevice& device, const std::string& filename) {
    WriteWholeFile(filename,
                   SettingsFileText(device.IdentificationExtended().ModbusRegisterTableId,
                                    DeviceTables(device), std::time(nullptr), SystemFileLocale()));
}

void SaveReadingToFile(TAdvModbusMasterDevice& device, const std::string& filename) {
    const TIdentificationTexts id{device.IdentificationBasic(), device.IdentificationRegular(),
                                  device.IdentificationExtended()};
    WriteWholeFile(filename, ReadingsFileText(device.IdentificationExtended().ModbusRegisterTableId,
                                              DeviceTables(device), id, std::time(nullptr),
                                              SystemFileLocale()));
}

void TSettingsLoad::Start(TAdvThreadedModbusMasterDevice& device, TSettingsLoadResult plan,
                          TDone done) {
    std::vector<TSettingsLoadEntry> writes;
    {
        std::lock_guard g(FLock);
        FResult = std::move(plan);
        FDone = std::move(done);
        FFinished = false;
        FPending.clear();
        // A plan that was not applied queues nothing, so it finishes at once with its entries
        // unchanged.
        for (std::size_t i = 0; FResult.applied && i < FResult.entries.size(); ++i) {
            const TSettingsLoadEntry& e = FResult.entries[i];
            if (e.state != TSettingsLoadState::Pending) continue;
            // A second pending entry for the same kind and address replaces the first in FPending,
            // so only the later one receives the outcome.
            FPending[{e.kind, e.address}] = i;
            writes.push_back(e);
        }
    }
    // Finish is called after the lock is released because done may call back into this object.
    if (writes.empty()) {
        Finish();
        return;
    }
    // In the order of the file's sections; the device keeps the order.
    for (const TSettingsLoadEntry& e : writes)
        device.RequestWrite(e.kind, e.address, e.text, TWriteTiming::Queued);
}

bool TSettingsLoad::Take(const TWriteResult& outcome) {
    {
        std::lock_guard g(FLock);
        auto it = FPending.find({outcome.kind, outcome.address});
        if (it == FPending.end()) return false;
        TSettingsLoadEntry& e = FResult.entries[it->second];
        // Only meOk counts as Written; why takes the outcome's text.
        e.state = outcome.result == meOk ? TSettingsLoadState::Written : TSettingsLoadState::Failed;
        e.why = outcome.text;
        FPending.erase(it);
        // The lock scope closes before Finish, so done never runs while FLock is held.
        if (!FPending.empty()) return true;
    }
    Finish();
    return true;
}

void TSettingsLoad::Cancel(const std::string& why) {
    {
        std::lock_guard g(FLock);
        if (FFinished) return;
        for (const auto& [key, index] : FPending) {
            FResult.entries[index].state = TSettingsLoadState::Failed;
            FResult.entries[index].why = why;
        }
        FPending.clear();
    }
    Finish();
}

void TSettingsLoad::Finish() {
    TDone done;
    {
        std::lock_guard g(FLock);
        if (FFinished) return;
        // This flag makes done run only once, even if Take and Cancel both reach Finish.
        FFinished = true;
        done = std::move(FDone);
    }
    if (done) done(FResult);
}

bool LoadSettingsFromFile(TSettingsLoad& load, TAdvThreadedModbusMasterDevice& device,
                          const TRegisterSet& set, const std::string& filename,
                          TSettingsLoad::TDone done) {
    TSettingsLoadResult plan = PlanSettingsLoadFromFile(
        filename, set.TableId(), [&set](int kind) -> TModbusRegisters* { return set.Table(kind); });
    // This is read before plan is moved into Start.
    const bool applied = plan.applied;
    load.Start(device, std::move(plan), std::move(done));
    return applied;
}

} // namespace kalvo
