#pragma once
// The device management actions of the main window without the window: add
// by ID, by serial number and by ID as a fixed type, remove, move a device to
// another ID, and scanning ranges of IDs, all asking the user through
// IUserInterface so that tests can script them.
//
// Threads: every public method of TDeviceManagement, and every call it makes
// into IDeviceListHost and IUserInterface, is on the main thread. The bus
// work (the probes of a scan, the commands of add by serial number and of
// move) runs on a worker or the scan thread; its results come back posted
// through the dispatcher, never waited for. While one such action runs,
// Busy() is true, the busy cursor shows and the other list-changing actions
// do nothing.
//
// The bus procedures below (AddBySerialOnBus, MoveIdOnBus) are plain
// blocking calls for a worker thread or the command-line client.
#include "common/Dispatcher.h"
#include "common/UserInterface.h"
#include "engine/ExtThread.h"
#include "engine/ScanDevice.h"
#include "link/ModbusTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class tModbusMasterProtocol;
class TAdvModbusMasterDevice;

// A serial number as the user types it: decimal, or hexadecimal after "$"
// or "0x"; only 0..4294967295 (a device's serial number has 32 bits, and a
// larger value must not reach a device cut down to its low bits).
std::optional<uint32_t> ParseSerialNumber(const std::string& text);

enum class TIdChange {
    Done,
    IdActive,     // "ID already active on bus"
    DetectFailed, // "Detecting device failed"
    ChangeFailed, // "Changing ID failed"
    ProbeFailed,  // the probe of the new ID failed other than by silence
};
struct TIdChangeResult {
    TIdChange Outcome = TIdChange::Done;
    TModException Result = meOk; // the failing request's result
};
// The message box text of an outcome ("" for Done).
std::string IdChangeMessage(const TIdChangeResult& r);

// Whether an ID is free: only silence (a time-out) says so. A device that
// answers, even with an exception or a reply that does not check, is there.
TModException ProbeId(tModbusMasterProtocol* protocol, uint8_t id, int tries);

// Gives the device with that serial number the new ID: the ID must be silent,
// then unlock and set ID by serial number three times each on broadcast,
// lock three times, and the new ID must answer.
TIdChangeResult AddBySerialOnBus(tModbusMasterProtocol* protocol, uint8_t newId, uint32_t serial);
// Moves device (at its present ID) to newId: unlock, the new ID must be
// silent, set ID. Every way out after the unlock locks the device again (at
// its old ID, or at the new one after a move) unless the unlock answered 1.
TIdChangeResult MoveIdOnBus(TAdvModbusMasterDevice& device, uint8_t newId);

// The window's side: its device list. Main thread only.
class IDeviceListHost {
public:
    virtual ~IDeviceListHost() = default;
    // The open protocol object, or nullptr when not connected.
    virtual tModbusMasterProtocol* Protocol() = 0;
    // Adds an entry; forcedTable is empty for a device that identifies
    // itself. False when it was not added.
    virtual bool AddDeviceEntry(uint8_t id, const std::string& forcedTable) = 0;
    virtual void DeleteDeviceEntry(uint8_t id) = 0;
    // The IDs in the list.
    virtual std::vector<uint8_t> ListedIds() = 0;
    // The selected entry's ID, if an entry is selected.
    virtual std::optional<uint8_t> SelectedId() = 0;
    // The selected entry's live device (its workspace's), or nullptr. It must
    // stay alive until the move that asked for it has reported back (the
    // window keeps the entry while Busy()).
    virtual TAdvModbusMasterDevice* SelectedLiveDevice() = 0;
    // A scanned device was added: show it as communicating.
    virtual void MarkCommunicating(uint8_t) {}
    virtual void SortList() {}
    // Busy() changed: list-changing actions are to be disabled while true.
    virtual void BusyChanged(bool) {}
    // The default device list (comma-delimited decimal IDs, "0" for none),
    // shared with start-up; setting it refreshes the entries' default marks.
    virtual std::string DefaultDevices() = 0;
    virtual void SetDefaultDevices(const std::string& CommaText) = 0;
    // The check marks of Add Device to Default List and Remove from Default
    // List.
    virtual void SetDefaultActionsSelected(bool /*add*/, bool /*remove*/) {}
};

class TDeviceManagement {
public:
    // availableIds: the IDs 1..255 not in the list, ascending; kept in order
    // here as entries come and go (the window shares it with start-up).
    TDeviceManagement(IDeviceListHost& host, IUserInterface& ui, std::vector<int>& availableIds,
                      IDispatcher* dispatcher = MainDispatcher());
    // Stops a scan and waits for a worker still on the bus.
    ~TDeviceManagement();
    TDeviceManagement(const TDeviceManagement&) = delete;
    TDeviceManagement& operator=(const TDeviceManagement&) = delete;

    // Adds an entry when the ID (its low 8 bits) is available.
    bool AddDeviceEntry(int id, const std::string& forcedTable = {});
    void RemoveDeviceEntry(uint8_t id);

    void AddDeviceExecute();
    void AddDeviceBySNExecute();
    void AddDeviceByIdAsTypeExecute(const std::vector<std::string>& nonAutoTypes);
    void RemoveDeviceExecute();
    void RemoveAllDevicesExecute();
    void MoveDeviceIdExecute();
    void ScanAllExecute() { Scan(1, 255); }
    void Scan1To10Execute() { Scan(1, 10); }
    void Scan1To50Execute() { Scan(1, 50); }
    void Scan1To100Execute() { Scan(1, 100); }

    // The default list: the selected entry's ID in or out, or every listed ID in.
    void AddDeviceToDefaultExecute();
    void RemoveDeviceFromDefaultExecute();
    void AddAllDevicesToDefaultExecute();
    // Whether some listed entry is not a default device (Add All Devices to
    // Default List is enabled then, looked at before the context menu opens).
    bool AnyNonDefaultDevice();

    // Scans the available IDs from first to last; with none there, nothing
    // is shown.
    void Scan(int first, int last);
    // The progress dialog's Cancel or Escape: the scan stops at once, the
    // devices found so far stay. The dialog's Cancelled() is also watched.
    void CancelScan();

    bool Busy() const { return FBusy; }
    bool Scanning() const { return static_cast<bool>(FScanner); }
    // What of this object uses the protocol object on a thread of its own:
    // the worker of add by serial number or move, the scanner, and stopped
    // scanners not deleted yet (their thread may still be in a probe). The
    // protocol object must outlive all of it.
    int BusWorkCount() const;
    // Stops a scan, and calls then, posted, once no bus work is left (the
    // worker's command sequence runs to its end: a move locks the device
    // again). Nothing waits meanwhile.
    void StopBusWork(std::function<void()> then);
    uint8_t LastDetectedId() const { return FLastDetectedId; }
    // Called when a started action has ended (tests and the CLI wait on it).
    void SetOnActionFinished(std::function<void()> fn) { FOnActionFinished = std::move(fn); }
    // The pause before each probe of a scan (the scan device's default).
    void SetScanPauseMs(int ms) { FScanPauseMs = ms; }

private:
    std::vector<std::string> AvailableTexts() const;
    std::optional<int> SelectAvailable(const std::string& caption);
    void SetBusy(bool busy);
    // Runs work on a worker; done runs on the main thread with its result.
    void RunOnWorker(std::function<TIdChangeResult()> work,
                     std::function<void(const TIdChangeResult&)> done);
    void FinishScan();
    // Deletes the stopped scanners whose thread has left its probe.
    void ReapRetired();
    void StartWatch();
    // Looks at the progress dialog's Cancelled() and the stopped scanners.
    void Watch();
    void Finished();
    // Hands the StopBusWork continuations to the dispatcher once no bus work is left.
    void CheckIdle();

    IDeviceListHost& FHost;
    IUserInterface& FUi;
    std::vector<int>& FAvailableIds;
    IDispatcher* FDispatcher;
    bool FBusy = false;
    uint8_t FLastDetectedId = 0;
    int FScanPauseMs = TModbusMasterScanDevice::kDefaultPauseMs;
    std::unique_ptr<TModbusMasterScanDevice> FScanner;
    // Stopped scanners whose thread may still be in a probe.
    std::vector<std::unique_ptr<TModbusMasterScanDevice>> FRetired;
    std::unique_ptr<IProgress> FProgress;
    // While a scan runs or a stopped scanner is kept: posts Watch every
    // 100 ms.
    std::unique_ptr<TExtThread> FWatch;
    std::unique_ptr<TExtThread> FWorker;
    std::function<void()> FOnActionFinished;
    std::vector<std::function<void()>> FWhenIdle;
    // Cleared on destruction: posted calls check it first.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

} // namespace kalvo
