#pragma once
// Settings and readings files of a live device: saving what its registers
// hold, and loading a settings file through the polling device's write
// queue, never on the caller's thread.
#include "engine/AdvModbusMasterDevice.h"
#include "model/SettingsFile.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kalvo {

class TAdvThreadedModbusMasterDevice;
class TRegisterSet;
struct TWriteResult;

// Which collection a kind (as GetRegistersByType numbers them) is; none
// for a kind the device lacks.
TRegisterTables DeviceTables(TAdvModbusMasterDevice& device);

// Replace the file as a whole (a crash leaves the old one); EIniFileError
// when it cannot be written.
void SaveSettingsToFile(TAdvModbusMasterDevice& device, const std::string& filename);
void SaveReadingToFile(TAdvModbusMasterDevice& device, const std::string& filename);

// A load in progress: its writes go to the device as write requests (the
// device converts the texts itself, on its polling thread or worker); the
// owner of the device's OnWriteFinished hands each outcome to Take. When the
// last one has come, done runs with the whole result.
class TSettingsLoad {
public:
    using TDone = std::function<void(const TSettingsLoadResult&)>;

    // A plan that was not applied, or has nothing to write, is done at once.
    void Start(TAdvThreadedModbusMasterDevice& device, TSettingsLoadResult plan, TDone done);
    // True when the outcome belonged to this load.
    bool Take(const TWriteResult& outcome);
    // Ends a load whose device went away: what has not come back failed.
    void Cancel(const std::string& why);
    bool Finished() const { return FFinished.load(); }
    // Read it once Finished.
    const TSettingsLoadResult& Result() const { return FResult; }

private:
    void Finish();

    // Outcomes of a device without a dispatcher arrive on its worker.
    std::mutex FLock;
    TSettingsLoadResult FResult;
    std::map<std::pair<int, uint16_t>, std::size_t> FPending; // -> entry
    TDone FDone;
    std::atomic<bool> FFinished{false};
};

// Applies a settings file to a polling device, checked and compared against
// the register set the caller holds (the one it shows): false when the file
// was not applied (load is then finished, with the reason). Outcomes go to
// load.Take, as above.
bool LoadSettingsFromFile(TSettingsLoad& load, TAdvThreadedModbusMasterDevice& device,
                          const TRegisterSet& set, const std::string& filename,
                          TSettingsLoad::TDone done);

} // namespace kalvo
