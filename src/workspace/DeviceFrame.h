#pragma once
// The workspace of one device without its widgets: it owns the polling
// device, hears its events, keeps the status texts and the wake flags, runs
// the frame's actions and decides through the enable rules which of them the
// user may start. The Qt frame (workspace/ui/Frame_Device) builds the widgets
// and forwards to it; tests drive it through a scripted view and user
// interface.
//
// Nothing here waits for the bus. Every piece of work is started, reports its
// end posted through the dispatcher, and disables what conflicts with it
// meanwhile: a download is a stop request whose end starts the device again;
// a store is a request the polling thread runs after the device's queued
// writes; a settings load is a series of write requests; a fast stop is a
// thread that is asked to end. Closing lets go of the device once the last
// of them has ended.
//
// Main thread only, except SetWake (any thread) and what the device's threads
// reach through the block-done hook and the password question.
#include "engine/SettingsLoad.h"
#include "workspace/Clone.h"
#include "workspace/DeviceInfo.h"
#include "workspace/EventLog.h"
#include "workspace/FastStop.h"
#include "workspace/FrameEnable.h"
#include "workspace/FrameHost.h"
#include "workspace/InspectorDevice.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TCustomIniFile;
class TLogController;
class TScriptManager;

// What the controller asks of its widgets. Main thread only.
class IDeviceFrameView {
public:
    virtual ~IDeviceFrameView() = default;
    // One status bar panel (8-bit text; "{TICK}" and "{WARNING}" drawn as icons).
    virtual void SetPanelText(int index, const std::string& text) = 0;
    // The settings rows show what the registers hold again.
    virtual void RepaintSettings() = 0;
    // Leaves the settings row being edited without committing the edit;
    // only when it shows reg (any row when reg is null).
    virtual void DeselectSettings(const TModbusMasterRegister* reg) = 0;
    // The views let go of the device: the controller is about to release it.
    virtual void DetachDevice() = 0;
    virtual void OpenUrl(const std::string& url) = 0;
};

// The status bar's panels.
enum TFramePanel : int {
    fpCaption = 0,
    fpTableId = 1,
    fpDescription = 2,
    fpVersion = 3,
    fpSerialnumber = 4,
    fpDataAge = 5,
    fpMessage = 6,
    fpProgress = 7,
};

class TDeviceFrame {
public:
    // Reasons to poll the device fast (its monitor sleep 25 ms while any
    // holds, 500 ms otherwise): a script runs, it is selected in the device
    // list, it is the only device, it is being logged.
    enum TWakeFlag { Wake_Script = 0, Wake_Selected = 2, Wake_Single = 3, Wake_Logging = 4 };
    static constexpr int kFastSleep = 25, kSlowSleep = 500;

    struct TSetup {
        tModbusMasterProtocol* protocol = nullptr;
        uint8_t id = 0;
        // The merged device description data (not owned; it outlives the device).
        TCustomIniFile* description = nullptr;
        // Where the device's events reach the main thread; the program's
        // main dispatcher when none.
        IDispatcher* dispatcher = nullptr;
    };
    // The view and the user interface are not owned and must outlive the
    // controller. targets as TFrameEnable takes them (null ones allowed).
    TDeviceFrame(const TSetup& setup, IDeviceFrameView& view, IUserInterface& ui,
                 const std::array<IEnableTarget*, faCount>& targets, IEnableTarget* panel);
    // Without Close first it closes at once: the device is released, and a
    // fast stop still ending keeps it until its write is done (on that thread).
    ~TDeviceFrame();
    TDeviceFrame(const TDeviceFrame&) = delete;
    TDeviceFrame& operator=(const TDeviceFrame&) = delete;

    // Starts polling (after the views are bound to Device()).
    void Start();
    TModbusInspectorMasterDevice* Device() const { return FDevice.get(); }
    uint8_t Id() const { return FId; }
    TFrameEnable& Enable() { return *FEnable; }
    // The Logging tab's slots; its Tick is the view's once a second.
    TLogController& Log() { return *FLog; }
    // The Scripting tab's engine and runs (Start Script and Stop Script run
    // through Execute; a run counts as work the device must outlive).
    TScriptManager& Script() { return *FScript; }
    // The Device Info and Event Log tabs.
    TDeviceInfo& Info() { return *FInfo; }
    TEventLogController& EventLog() { return *FEventLog; }

    // Runs an action the controller owns (download, store, the settings and
    // readings files, the device manual); only while it is enabled.
    void Execute(TFrameAction action);
    bool SaveSettings(const std::string& filename);
    bool SaveReadings(const std::string& filename);
    void LoadSettings(const std::string& filename);

    // What is running: a download, a store, a settings load, a fast stop
    // ending, or the close itself.
    bool Downloading() const { return FDownloading; }
    bool Storing() const { return FStoring; }
    bool LoadingSettings() const { return FLoad && !FLoad->Finished(); }
    bool Busy() const;

    // ---- what the device list sets
    void SetWake(TWakeFlag flag, bool on); // any thread
    bool Wake(TWakeFlag flag) const;
    void SetIsSingleDevice(bool single);
    // Keeps the relay coil OFF and read-only while on. Only a change does
    // anything; switching off asks the thread to end and never waits.
    void SetFastStop(bool on);
    bool FastStop() const { return FFastStop; }
    // While fast stop is on: the device's register set has no relay coil,
    // so nothing is held off.
    bool FastStopWithoutRelay() const;
    // The key of Fast Stop: the frame's own actions leave it free.
    void SetFastStopShortcut(int key) { FFastStopShortcut = key; }
    int FastStopShortcut() const { return FFastStopShortcut; }
    void SetStateUpOnly(bool on);
    // Retries after a failed request: the device's tries become retries + 1
    // (1 for 0 or less).
    void SetRetries(int retries);
    int Retries() const;
    void SetSkipUnusedRegisters(bool on);
    void SetForceTableId(const std::string& table);
    // After every communication block, on the thread that ran it; it must
    // not wait for the main thread. Once set returns, the old one is neither
    // running nor called again.
    void SetOnBlockDone(std::function<void(uint8_t id, TModException result,
                                           const TModRxTxLog& sent, const TModRxTxLog& received)>
                            e);
    // On the main thread whenever the serial number panel is rewritten.
    void SetOnSerialNumberChanged(std::function<void(uint32_t)> e) {
        FOnSerialNumberChanged = std::move(e);
    }
    // Whenever the fast stop's state for this device changes (on, without
    // a relay coil, off).
    void SetOnFastStopChanged(std::function<void()> e) { FOnFastStopChanged = std::move(e); }
    // Every write outcome of the device, on the main thread, before the
    // frame shows it (the calibration hears its presets' writes).
    void SetOnWriteFinished(std::function<void(const TWriteResult&)> e) {
        FOnWriteFinished = std::move(e);
    }
    uint32_t SerialNumber() const { return FSerialNumber; }
    // A serial number read by other work of the frame (a service command).
    void SerialNumberRead(uint32_t serialNumber) { ShowSerialNumber(serialNumber); }
    // Work of another controller of this frame that uses the device on a
    // worker (a service command): the frame is busy, and a close releases
    // the device only after the last of it has ended.
    void BeginDeviceWork() { ++FDeviceWork; }
    void EndDeviceWork();
    // Work that needs the bus to itself (a firmware upload): the polling
    // thread is asked to stop and stopped runs, posted, once it has (not
    // after a close). RestartPolling starts it again.
    void StopPolling(std::function<void()> stopped);
    void RestartPolling();

    // ---- clone: this frame's changes copied to the other devices of its type
    bool CloneOn() const { return FCloneOn; }
    void SetCloneOn(bool on) { FCloneOn = on; }
    // Where a change goes while clone is on (the device list); main thread.
    void SetOnClone(std::function<void(const TCloneChange&)> e) { FOnClone = std::move(e); }
    // A change copied from another frame: taken when it comes from another
    // device of this type, whatever this frame's own clone state.
    void ApplyClone(const TCloneChange& change);
    // A copied change this device did not take (refused, or its write
    // failed), for the frame it came from.
    void SetOnCloneFailed(std::function<void(uint8_t origin, const std::string& text)> e) {
        FOnCloneFailed = std::move(e);
    }

    // The password dialog ("Enter password"); none when cancelled.
    std::optional<std::string> AskPassword();
    // The data age panel; the view calls it every second.
    void ShowDataAge();
    const std::string& Message() const { return FMessage; }
    // While the device does not answer as it should, why ("time-out",
    // "exception 4 ...", "no description for table X"); empty else.
    std::string LastFailure() const;
    void ShowMessage(const std::string& text);

    // Lets go of the device: fast stop and a settings load end, the views
    // detach and the device is released once nothing of the frame uses it
    // any more; closed runs then, posted. Later calls do nothing.
    void Close(std::function<void()> closed = {});
    bool Closing() const { return FClosing; }
    // Controllers closing whose device is not released yet: the connection
    // closes its port only when none is left (and no release is pending).
    static int ClosingFrames();

private:
    void StateChanged(TThreadDevState state);
    void DescriptionReady(const TRegisterSetHandle& set);
    void WriteFinished(const TWriteResult& result);
    void ShowVersion(const std::string& version);
    void ShowSerialNumber(uint32_t serialNumber);
    void StartDownload();
    void StartStore();
    void UpdateWorking();
    void HoldRelay(const TRegisterSetHandle& set);
    void ShowFastStopState();
    // Switches fast stop off (also while closing): the thread is asked to end.
    void EndFastStop();
    void FastStopEnded(TFastStopThread* thread);
    void FinishClose();
    void Post(std::function<void()> fn);

    // What the device's threads reach. Kept by the device's handlers, so it
    // outlives the controller.
    struct TLink {
        std::mutex lock; // held while blockDone runs
        std::function<void(uint8_t, TModException, const TModRxTxLog&, const TModRxTxLog&)>
            blockDone;
        uint8_t id = 0;
        IDispatcher* dispatcher = nullptr;
        TDeviceFrame* frame = nullptr; // main thread only
        std::atomic<int> lastFailure{0}; // the last failed block's result
    };

    IDeviceFrameView& FView;
    IUserInterface& FUi;
    IDispatcher* FDispatcher = nullptr;
    uint8_t FId;
    std::shared_ptr<TLink> FLink;
    // Posted calls of this controller run only while it lives.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    std::unique_ptr<TModbusInspectorMasterDevice> FDevice;
    std::unique_ptr<TFrameEnable> FEnable;
    std::unique_ptr<TSettingsLoad> FLoad;
    bool FDownloading = false;
    bool FStoring = false;
    bool FClosing = false;
    bool FClosingCounted = false;
    int FDeviceWork = 0;
    std::function<void()> FClosed;
    std::string FMessage;
    // The table panel and the failure message: what the device answered.
    std::string FTableId;
    bool FTableDescribed = false, FAnswering = false, FFailing = false;
    bool Answering() const;
    TModException FLastFailure = 0;
    void ShowDeviceHealth();
    void TableIdentified(const std::string& tableId);

    bool FFastStop = false;
    std::unique_ptr<TFastStopThread> FFastStopThread;
    // Fast stops asked to end whose last write may still be on its way.
    std::vector<std::unique_ptr<TFastStopThread>> FEndingStops;
    TRegisterSetHandle FHeldSet;            // the set whose relay coil is held read-only
    TModbusMasterCoil* FHeldCoil = nullptr; // in FHeldSet
    int FFastStopShortcut = 0x04000053;     // Ctrl+S
    std::function<void()> FOnFastStopChanged;
    std::function<void(uint32_t)> FOnSerialNumberChanged;
    std::function<void(const TWriteResult&)> FOnWriteFinished;
    std::function<void()> FPollingStopped;
    uint32_t FSerialNumber = 0;
    std::optional<std::chrono::steady_clock::time_point> FLastUpdate;
    mutable std::mutex FWakeLock;
    uint32_t FWake = 0;
    bool FCloneOn = false;
    bool FApplyingClone = false; // a copied change raises no copy of its own
    bool FEditRefused = false;   // the edit being reported was refused
    std::function<void(const TCloneChange&)> FOnClone;
    std::function<void(uint8_t, const std::string&)> FOnCloneFailed;
    // Copied writes not answered yet: register name (lower case) -> origin.
    std::map<std::string, uint8_t> FClonedWrites;
    void RaiseClone(const TCloneChange& change);
    void CloneFailed(uint8_t origin, const std::string& why);
    std::unique_ptr<TLogController> FLog;
    std::unique_ptr<TScriptManager> FScript; // after FLog, which it drives
    std::unique_ptr<TDeviceInfo> FInfo;
    std::unique_ptr<TEventLogController> FEventLog;
};

} // namespace kalvo
