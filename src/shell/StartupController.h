#pragma once
// Start-up and shutdown of the main window without the window: the window
// calls FormCreate when it is built, FormActivate when it is first shown,
// FormCloseQuery and FormClose when the user closes it and FormDestroy when it
// goes away. The controller owns the command line, the command file, the log,
// the description stores and the settings, and asks the window for everything
// that needs a widget through IMainWindowHost; the user is asked through
// IUserInterface.
//
// Thread: main thread, for the controller and for every call it makes on the
// host. Log may be called from any thread.
#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "common/ProgramVersion.h"
#include "common/UserInterface.h"
#include "shell/CmdIni.h"
#include "shell/DescriptionStores.h"
#include "shell/ParamDecode.h"
#include "shell/ProgramLog.h"
#include "shell/StartupSettings.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

// Conditions of the window's actions that start-up decides (set once, at the
// end of FormCreate; the window feeds them to its enable managers).
struct TStartupConditions {
    bool Locked = false;              // command file: device list changes disabled
    bool DevFileForced = false;       // dev_file: no import, no description update check
    bool NoCheckDevParam = false;     // no_update_dev
    bool NoCheckProgramParam = false; // no_update_program
    bool NoWebParam = false;          // no_web
    bool UseFastStop = false;         // setting "use fast stop"
    int FastStopShortcut = 0x4053;
    bool Devel = false;         // devel: TCP dialog shows "Reuse connection"
    bool Scan = false;          // scan: workspaces scan unknown registers
    bool ShowDebugInfo = false; // debug_info
    TSpecialDevice SpecialDevice = sdNone;
    // The help file found beside the program; empty: Help shows program info.
    std::string HelpFile;
    // Panels shown (their auto-hide flag is off).
    bool TopPanelVisible = true;
    bool DeviceListVisible = true;
    bool StatusBarVisible = true;
    bool SkipUnusedRegisters = true;
};

// A device to add to the list at start.
struct TDeviceEntryRequest {
    int Id = 0;
    std::optional<std::string> Caption; // caption level 1 (command file)
    std::optional<std::string> Script;  // script level 1 (command file)
};

// What start-up needs from the window. Main thread only.
class IMainWindowHost {
public:
    virtual ~IMainWindowHost() = default;

    // FormCreate
    virtual void SetCaption(const std::string& Caption) = 0;
    // Clears status panels 0..4 and every panel caption with tag 0.
    virtual void ClearStatusPanels() = 0;
    virtual void SetStatusPanel(int Index, const std::string& Text) = 0;
    // The action enable managers with their initial conditions.
    virtual void CreateEnableManagers() = 0;
    // After every rebuild of the merged store: Add Device By Id as Type is
    // shown and enabled only when the list is not empty.
    virtual void SetNonAutoDevices(const std::vector<std::string>& Sections) = 0;
    virtual void ApplyStartupConditions(const TStartupConditions& Conditions) = 0;
    // Adds an entry to the device list; false when it was not added (already
    // there). Entries named in the command file come with their caption and
    // script even when the ID is in the list already.
    virtual bool AddDeviceEntry(const TDeviceEntryRequest& Request) = 0;
    // The default device list changed: redraw the default marks.
    virtual void RefreshDefaultMarks() = 0;

    // FormActivate
    virtual bool FontFamilyInstalled(const std::string& Family) = 0;
    // To every window of the program.
    virtual void ApplyFont(const TWindowFontChoice& Font) = 0;
    virtual std::vector<TMonitor> Monitors() = 0;
    virtual void SetWindowRect(const TRect& Rect) = 0;
    virtual void SetWindowState(int State) = 0; // 0 normal, 1 minimised, 2 maximised
    // A protocol object exists (open, or one that failed to open).
    virtual bool HasProtocol() = 0;
    // Serial ports present, sorted by number.
    virtual std::vector<std::string> ComPorts() = 0;
    virtual void OpenSerial(const std::string& Port, TTransMode Format, TConnectionType Type,
                            TBaud Bitrate, bool Force) = 0;
    virtual void OpenTcp(const std::string& Host, int Port, bool Persistent) = 0;
    virtual void OpenUdp(const std::string& Host, int Port) = 0;
    virtual void RestoreConnectAction() = 0;
    virtual bool ProgramUpdateCheckEnabled() = 0;
    virtual void StartProgramUpdateCheck() = 0;
    virtual bool DeviceUpdateCheckEnabled() = 0;
    // The background device description check, when the environment brings
    // no procedure of its own for it.
    virtual void StartDeviceUpdateCheck() {}
    // The device description check runs (its action's Busy condition).
    virtual void SetDeviceUpdateRunning(bool Running) = 0;
    // Executes Connect through COMPORT.
    virtual void ExecuteConnectSerial() = 0;
    virtual void ShowSplash() = 0;

    // FormCloseQuery / FormClose
    // Workspaces whose device operation is running (DontClose set).
    virtual int BusyDeviceCount() = 0;
    // Executes Disconnect; returns when the connection is closed.
    virtual void Disconnect() = 0;
    // Placement of the normal (not maximised) window and its state 0..2.
    virtual TRect WindowRect() = 0;
    virtual int WindowState() = 0;
};

// The background definition update: runs on a worker thread, should return
// soon after stop is requested, and reaches the main thread only through the
// dispatcher.
using TDefinitionUpdateProc = std::function<void(std::stop_token Stop, TDescriptionStores& Stores)>;

struct TStartupEnvironment {
    std::vector<std::string> Arguments; // without the program name
    std::string ProgramDirectory;       // with a trailing "/"; cmd.ini and help live here
    std::string WorkingDirectory = "."; // kalvodef.ini
    std::shared_ptr<TKeyStore> Store;   // the settings tree
    TVersionInfo Version;
    IDispatcher* Dispatcher = nullptr; // serves the main thread while it waits for workers
    // Empty: no background definition update is started.
    TDefinitionUpdateProc FetchDefinitionUpdates;
    // How long FormDestroy waits for a worker after asking it to stop.
    std::chrono::milliseconds WorkerStopTimeout{5000};
    // Another running copy holds the settings folder (TInstanceLock): the
    // user is asked whether this one writes its settings back at close.
    bool SettingsInUse = false;
};

class TStartupController {
public:
    TStartupController(IMainWindowHost& Host, IUserInterface& Ui, TStartupEnvironment Env);
    ~TStartupController();
    TStartupController(const TStartupController&) = delete;
    TStartupController& operator=(const TStartupController&) = delete;

    // Also makes the application error handler write "Exception: %s" to the
    // log (FormDestroy removes it again).
    void FormCreate();
    // Runs once; later calls do nothing.
    void FormActivate();
    // False when the user keeps the window open.
    bool FormCloseQuery();
    void FormClose();
    // Never hangs: a worker still running is asked to stop and waited for
    // at most WorkerStopTimeout, serving the dispatcher meanwhile.
    void FormDestroy();

    // One log entry; nothing without the log_file option.
    void Log(std::string_view Text) noexcept { FLog.Log(Text); }
    TProgramLog& ProgramLog() { return FLog; }

    // Rebuilds the merged store and tells the window (status panel 4, types).
    void RebuildMergedDeviceData();
    // Before every connect and after the settings dialog.
    void ReloadDeviceData();
    // OK in Program Settings: takes the dialog's values (the supplemental
    // list into the description stores), rebuilds the merged store and writes
    // the settings to the key store at once, so a crash later loses none of
    // them. The window applies its own part (font, fast stop, panels, line
    // settings) before. False when the key store could not be written.
    bool ApplyProgramSettings(const TShellSettings& Edited);
    // Import Device Definitions from File: the file must be accepted for
    // this program ("Invalid file" otherwise); no revision check. Reports the
    // rebuilt store to the window. True when imported.
    bool ImportDefinitionsFile(const std::string& Path);
    // The values Program Settings starts from.
    TShellSettings ProgramSettingsValues() const;
    // Adds each comma-separated ID; refused IDs are logged.
    void AddDeviceEntries(std::string_view Text);

    void OpenComportOption(std::string_view Text);
    void OpenTcpOption(std::string_view Text);
    void OpenUdpOption(std::string_view Text);

    const tParamDecode& Params() const { return FParams; }
    const TStartupOptions& Options() const { return FOptions; }
    const TCommandFile& CommandFile() const { return FCommandFile; }
    // Read at create, written at close; the settings dialog changes it.
    TShellSettings& Settings() { return FSettings; }
    TVostraRegistry& Registry() { return FRegistry; }
    // Created by FormCreate.
    TDescriptionStores& DescriptionStores() { return *FStores; }
    const TStartupConditions& Conditions() const { return FConditions; }
    // Slave IDs not in the device list yet, ascending (1..255 at start).
    std::vector<int>& AvailableIds() { return FAvailableIds; }
    // The default device list; a change redraws the default marks.
    std::vector<uint8_t> DefaultDevices() const;
    void SetDefaultDevices(std::string_view CommaText);
    // The update URLs in the order they are tried.
    const std::vector<std::string>& DeviceUpdateUrls() const { return FDeviceUpdateUrls; }
    const std::vector<std::string>& ProgramUpdateUrls() const { return FProgramUpdateUrls; }
    // The font string written at close (the settings dialog may change it).
    const std::string& WindowFontText() const { return FSettings.Font; }
    bool DefinitionUpdateRunning() const;

    // Tells the window about a rebuilt merged store (revision panel, types).
    void ReportMerge(const TMergeResult& Result);

private:
    void StartDefinitionUpdate();
    void StopWorkers();

    IMainWindowHost& FHost;
    IUserInterface& FUi;
    TStartupEnvironment FEnv;
    tParamDecode FParams;
    TStartupOptions FOptions;
    TCommandFile FCommandFile;
    TVostraRegistry FRegistry;
    TProgramLog FLog;
    TShellSettings FSettings;
    TStartupConditions FConditions;
    // Shared with the definition update worker, which may outlive FormDestroy
    // when it does not stop in time (it is then left to finish on its own).
    std::shared_ptr<TDescriptionStores> FStores;
    std::vector<int> FAvailableIds;
    std::vector<std::string> FDeviceUpdateUrls, FProgramUpdateUrls;
    bool FCreated = false, FActivated = false, FDestroyed = false;
    bool FErrorHandlerInstalled = false;
    bool FWriteSettingsBack = true;
    // The definition update worker; FWorkerDone is set by the worker.
    std::thread FWorker;
    std::stop_source FWorkerStop;
    std::shared_ptr<std::atomic<bool>> FWorkerDone;
    // Expires with the controller: a worker's posted completion checks it.
    std::shared_ptr<bool> FAlive;
};

// Built-in update URLs, tried in this order.
std::vector<std::string> BuiltInDeviceUpdateUrls();
std::vector<std::string> BuiltInProgramUpdateUrls();

} // namespace kalvo
