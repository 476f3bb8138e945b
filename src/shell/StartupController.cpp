/*
 * Drives the main window's start-up and shutdown. FormCreate reads the command line, the command
 * file and the migrated settings, builds the shared description stores and the device list, and
 * hands the window its conditions. FormActivate then applies font and placement, opens a
 * connection named by an option and starts update checks. FormCloseQuery and FormClose ask about
 * busy devices and copy the window's placement into FSettings, which reaches the key store only
 * while FWriteSettingsBack holds. The optional definition update runs on FWorker with its own
 * pointer to the stores and reports back through the dispatcher, where FAlive tells whether the
 * controller still exists.
 */
#include "shell/StartupController.h"

#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"
#include "common/TextFormat.h"
#include "link/SerialPort.h"
#include "shell/MainActions.h"
#include "shell/ProgramSettings.h"
#include "shell/WebUpdate.h"

#include <algorithm>
#include <filesystem>

namespace kalvo {

namespace {

// Title of every confirmation box and the start of the window caption.
constexpr const char* kProgramName = "Kalvo";

// The maker's update server is not configured in this build: the name cannot
// resolve, so an automatic check finds nothing rather than asking a stranger.
constexpr const char* kUpdateHost = "update.kalvo.invalid";

// The first "*.chm" file of the folder (by name), or empty.
std::string findHelpFile(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // An empty folder name means the current folder; errors land in ec, so an unreadable folder or
    // a failure partway through ends the loop with what was found so far instead of throwing.
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& path = it->path();
        std::string ext = FoldText(path.extension().string());
        // The regular-file test keeps out a folder whose name happens to end in ".chm".
        if (ext == ".chm" && it->is_regular_file(ec)) found.push_back(path.string());
    }
    // Directory order is unspecified, so sorting makes the pick repeatable: with "b.chm" and
    // "a.chm" present, "a.chm" is returned.
    std::sort(found.begin(), found.end());
    return found.empty() ? std::string() : found.front();
}

} // namespace

// HTTPS first, then plain HTTP on the same path; FormCreate uses these only when no device update
// URL option is given.
std::vector<std::string> BuiltInDeviceUpdateUrls() {
    return {std::string("https://") + kUpdateHost + "/public/Kalvo/import.ini",
            std::string("http://") + kUpdateHost + "/public/Kalvo/import.ini"};
}

// Same order as the device URLs; replaced as a whole by the program update URL option.
std::vector<std::string> BuiltInProgramUpdateUrls() {
    return {std::string("https://") + kUpdateHost + "/public/Kalvo/update.inf",
            std::string("http://") + kUpdateHost + "/public/Kalvo/update.inf"};
}

// Members are built in declaration order, so FParams and FOptions read FEnv after it is moved in,
// and FRegistry applies its own current-user fallback because FEnv.Store is not filled until the
// body runs.
TStartupController::TStartupController(IMainWindowHost& Host, IUserInterface& Ui,
                                       TStartupEnvironment Env)
    : FHost(Host), FUi(Ui), FEnv(std::move(Env)), FParams('-', FEnv.Arguments),
      FOptions(TStartupOptions::FromParams(FParams)),
      FRegistry(FEnv.Store ? FEnv.Store : TKeyStore::CurrentUser()),
      FAlive(std::make_shared<bool>(true)) {
    // The description stores config later reads FEnv.Store, so it gets the current-user fallback
    // here too.
    if (!FEnv.Store) FEnv.Store = TKeyStore::CurrentUser();
    if (FEnv.ProgramDirectory.empty()) FEnv.ProgramDirectory = ProgramDirectory();
    // The command file lives in the program directory, so that directory must be resolved first.
    FCommandFile = LoadCommandFile(CommandFilePath(FEnv.ProgramDirectory));
}

// Covers a controller destroyed without FormDestroy: the worker is stopped, and the error handler
// is removed because it captures this.
TStartupController::~TStartupController() {
    StopWorkers();
    if (FErrorHandlerInstalled) SetApplicationErrorHandler(nullptr);
}

void TStartupController::FormCreate() {
    // A second FormCreate would open the log again and add the device entries twice.
    if (FCreated) return;
    FCreated = true;
    // 1-2: the log first, so everything after can be recorded.
    if (FOptions.LogFile) FLog.Open(*FOptions.LogFile);
    SetApplicationErrorHandler([this](std::exception_ptr e) { FLog.LogException(e); });
    FErrorHandlerInstalled = true;
    Log("========== program start ==========");
    // Two windows writing one settings file at close: the last one wins and
    // the other's changes are gone.
    if (FEnv.SettingsInUse) {
        // Any answer other than Yes leaves this window's settings unwritten at close and after the
        // settings dialog.
        FWriteSettingsBack =
            FUi.Confirm(kProgramName,
                        "Another Kalvo window is running and uses the same settings.\n"
                        "Write this window's settings back when it closes (replacing the "
                        "other window's)?") == TConfirmAnswer::Yes;
        Log(FWriteSettingsBack ? "Another instance runs: settings written back at close"
                               : "Another instance runs: settings not written back");
    }

    // 4-5: migrate before reading, so a deleted value reads as its default.
    MigrateSettingsVersion(FRegistry, FEnv.Version);
    // Read once; from here on FSettings is the working copy that options, the command file and the
    // dialog change.
    FSettings = ReadShellSettings(FRegistry);

    // 7-9
    FHost.SetCaption(std::string(kProgramName) + " v" + FEnv.Version.asString());
    FHost.ClearStatusPanels();
    FHost.CreateEnableManagers();

    // 10-12: the description stores.
    TDescriptionStoresConfig config;
    config.Store = FEnv.Store;
    config.DevFile = FOptions.DevFile;
    // A missing supplemental file is dropped here, while DevFile is passed on unchecked.
    if (FOptions.SupDevFile && IsRegularFile(*FOptions.SupDevFile))
        config.SupDevFile = *FOptions.SupDevFile;
    if (IsRegularFile(FCommandFile.SupDevFile)) config.CmdDevFile = FCommandFile.SupDevFile;
    config.DevMirrorFile = FOptions.DevMirrorFile;
    config.WorkingDirectory = FEnv.WorkingDirectory;
    config.ExamplesDirectory = InstalledExamplesDirectory(FEnv.ProgramDirectory);
    config.Version = FEnv.Version;
    // Held through shared_ptr because the update worker keeps its own copy.
    FStores = std::make_shared<TDescriptionStores>(std::move(config));
    if (!FStores->LoadError().empty())
        Log("Device description file not read: " + FStores->LoadError());

    // 13-14
    RunGuarded([this] {
        // The callback returns true only on Yes, so any other answer declines the import.
        FStores->ImportWorkingDirectoryDefinitions([this](const std::string& path) {
            return FUi.Confirm(kProgramName, "Device descriptions found in the working folder:\n" +
                                                 path + "\nImport them into the program?") ==
                   TConfirmAnswer::Yes;
        });
    });
    RebuildMergedDeviceData();

    // 15-16
    FAvailableIds.clear();
    // IDs 1..255 in ascending order; each entry added to the list removes its ID, so the order
    // stays ascending.
    for (int id = 1; id <= 255; ++id) FAvailableIds.push_back(id);
    FConditions.HelpFile = findHelpFile(FEnv.ProgramDirectory);

    // 17: a newer description file named on the command line, if the user wants it.
    if (FOptions.DevUpdateFile && IsRegularFile(*FOptions.DevUpdateFile)) {
        RunGuarded([this] {
            TAdvIni file(*FOptions.DevUpdateFile);
            // Acceptance and revision are checked before asking, so the user is only asked about a
            // file that is accepted and newer; ReportMerge runs only after an import.
            if (FStores->AcceptsDefinitionFile(file) && FStores->IsNewerDefinitionRevision(file) &&
                FUi.Confirm(kProgramName, "New device definitions found, update?") ==
                    TConfirmAnswer::Yes)
                ReportMerge(FStores->ImportDefinitions(file));
        });
    }

    // 18-20: update checks and their URLs.
    FConditions.NoCheckDevParam = FOptions.NoUpdateDev;
    FConditions.NoCheckProgramParam = FOptions.NoUpdateProgram;
    FConditions.NoWebParam = FOptions.NoWeb;
    FConditions.DevFileForced = FOptions.DevFile.has_value();
    // An option URL replaces both built-in URLs instead of being tried before them.
    FDeviceUpdateUrls =
        FOptions.DevUpdateUrl ? std::vector{*FOptions.DevUpdateUrl} : BuiltInDeviceUpdateUrls();
    FProgramUpdateUrls =
        FOptions.ProgUpdateUrl ? std::vector{*FOptions.ProgUpdateUrl} : BuiltInProgramUpdateUrls();

    // 21-25: settings that shape the device list, then the devices.
    FConditions.UseFastStop = FSettings.UseFastStop;
    // A stored key that would fire while typing (or steal Ctrl+C) is not used.
    if (!FastStopShortcutProblem(FSettings.FastStopShortcut).empty()) {
        // The stored code is replaced by a fresh TShellSettings' default, and FConditions receives
        // the corrected value below.
        Log("Fast stop key " + ShortcutCodeToText(FSettings.FastStopShortcut) +
            " refused; Ctrl+S used");
        FSettings.FastStopShortcut = TShellSettings{}.FastStopShortcut;
    }
    FConditions.FastStopShortcut = FSettings.FastStopShortcut;
    // IDs from the command line come before the stored defaults; an ID in both is added once,
    // because the second pass no longer finds it among FAvailableIds.
    if (FOptions.AddDev) AddDeviceEntries(*FOptions.AddDev);
    AddDeviceEntries(FSettings.DefaultDevices);
    FConditions.SkipUnusedRegisters = FSettings.SkipUnusedRegisters;
    FHost.RefreshDefaultMarks();

    // 26-27
    FConditions.SpecialDevice = FOptions.SpecialDevice;
    FConditions.Locked = FCommandFile.Locked;
    for (const auto& message : FCommandFile.Refused) Log(message);
    for (const auto& device : FCommandFile.Devices) {
        // Erasing an ID that is not available does nothing, so a command file entry for an ID
        // already listed changes only its caption and script.
        if (FHost.AddDeviceEntry({device.Id, device.Caption, device.Script}))
            std::erase(FAvailableIds, device.Id);
    }
    // These overrides land in FSettings, so FormClose writes them to the key store when settings
    // are written back.
    if (FCommandFile.Bitrate) FSettings.Bitrate = *FCommandFile.Bitrate;
    if (FCommandFile.Protocol) FSettings.Format = *FCommandFile.Protocol;
    if (FCommandFile.Mode) FSettings.ConnectionType = *FCommandFile.Mode;

    // 28-30
    FConditions.ShowDebugInfo = FOptions.DebugInfo;
    FConditions.Devel = FOptions.Devel;
    FConditions.Scan = FOptions.Scan;
    FConditions.TopPanelVisible = !FSettings.AutoHideTopMenu;
    FConditions.DeviceListVisible = !FSettings.AutoHideDeviceList;
    FConditions.StatusBarVisible = !FSettings.AutoHideStatusBar;
    // Panel 5 shows the command line only in debug mode.
    if (FConditions.ShowDebugInfo) FHost.SetStatusPanel(5, FOptions.CommandLineText);
    // Called once, after every field of FConditions has been set.
    FHost.ApplyStartupConditions(FConditions);
}

void TStartupController::FormActivate() {
    // Needs FormCreate to have run; the first activation after it is the only one that acts.
    if (!FCreated || FActivated) return;
    FActivated = true;

    // 1-4: font and placement.
    FHost.ApplyFont(ChooseWindowFont(FSettings.Font, [this](const std::string& family) {
        return FHost.FontFamilyInstalled(family);
    }));
    FHost.SetWindowRect(StartWindowRect(FSettings, FHost.Monitors()));
    // A negative stored state leaves the window state as it is; a larger one is capped, so 3
    // becomes 2 (maximised).
    if (FSettings.State >= 0) FHost.SetWindowState(std::min(FSettings.State, 2));

    // 5: a connection named by an option; an attempt that failed still leaves
    // a (closed) protocol object, which ends the search.
    if (!FHost.HasProtocol() && FOptions.OpenComport) OpenComportOption(*FOptions.OpenComport);
    if (!FHost.HasProtocol() && FOptions.OpenTcp) OpenTcpOption(*FOptions.OpenTcp);
    if (!FHost.HasProtocol() && FOptions.OpenUdp) OpenUdpOption(*FOptions.OpenUdp);

    // 6-9
    FHost.RestoreConnectAction();
    // Runs only if the window allows it; then either the setting or an explicit update URL option
    // starts the check.
    if (FHost.ProgramUpdateCheckEnabled() &&
        (FSettings.AutoUpdateProgram || FOptions.ProgUpdateUrl.has_value()))
        FHost.StartProgramUpdateCheck();
    // The command file's Connect runs only when no option opened a connection.
    if (!FHost.HasProtocol() && FCommandFile.Open != TCommandFileOpen::None)
        FHost.ExecuteConnectSerial();
    if (!FOptions.NoSplash) FHost.ShowSplash();

    // 10
    if (FHost.DeviceUpdateCheckEnabled() && FSettings.AutoUpdateDevices) {
        // A procedure from the environment runs instead of the window's own device check.
        if (FEnv.FetchDefinitionUpdates)
            StartDefinitionUpdate();
        else
            FHost.StartDeviceUpdateCheck();
    }
}

bool TStartupController::FormCloseQuery() {
    const int busy = FHost.BusyDeviceCount();
    // One question per busy device; the first answer other than Yes keeps the window open, so
    // three busy devices mean up to three questions.
    for (int i = 0; i < busy; ++i)
        if (FUi.Confirm(kProgramName, "Device busy, close anyway?") != TConfirmAnswer::Yes)
            return false;
    return true;
}

void TStartupController::FormClose() {
    // Disconnect returns when the connection is closed, before the placement is read.
    FHost.Disconnect();
    const TRect rect = FHost.WindowRect();
    FSettings.Left = rect.Left;
    FSettings.Top = rect.Top;
    FSettings.Width = rect.Width;
    FSettings.Height = rect.Height;
    // Out-of-range states are clamped, so a stored value always lies in 0..2.
    FSettings.State = std::clamp(FHost.WindowState(), 0, 2);
    // The font as the window used it, in the stored form ("?" becomes the
    // built-in default's text).
    FSettings.Font = EncodeFontString(ChooseWindowFont(FSettings.Font, nullptr).Font);
    // The stores hold the current supplemental list, which the dialog may have changed.
    if (FStores) FSettings.SupplementalFiles = FStores->SupplementalFilesText();
    // Placement and font are kept in FSettings even when they are not written.
    if (!FWriteSettingsBack) return;
    if (!WriteShellSettings(FRegistry, FSettings))
        Log("Settings not written: " + FRegistry.Store().LastError());
}

void TStartupController::FormDestroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    StopWorkers();
    Log("========== program close ==========");
    FStores.reset();
    if (FErrorHandlerInstalled) {
        SetApplicationErrorHandler(nullptr);
        FErrorHandlerInstalled = false;
    }
}

void TStartupController::ReportMerge(const TMergeResult& Result) {
    // Status panel 4 receives the merge status text.
    FHost.SetStatusPanel(4, Result.StatusText());
    FHost.SetNonAutoDevices(Result.NonAutoDevices);
}

void TStartupController::RebuildMergedDeviceData() {
    if (FStores) ReportMerge(FStores->RebuildMergedDeviceData());
}

void TStartupController::ReloadDeviceData() {
    if (FStores) ReportMerge(FStores->ReloadDeviceData());
}

bool TStartupController::ImportDefinitionsFile(const std::string& Path) {
    // False before FormCreate has built the stores, or when the import is refused; ReportMerge
    // runs only on success.
    if (!FStores) return false;
    TMergeResult result;
    if (!ImportDefinitionsFromFile(*FStores, Path, FUi, &result)) return false;
    ReportMerge(result);
    return true;
}

TShellSettings TStartupController::ProgramSettingsValues() const {
    TShellSettings values = FSettings;
    // The supplemental list is taken from the stores, not from FSettings, because the stores hold
    // the list in use.
    if (FStores) values.SupplementalFiles = FStores->SupplementalFilesText();
    return values;
}

bool TStartupController::ApplyProgramSettings(const TShellSettings& Edited) {
    // Only the fields listed are taken; placement, window state, default devices and others keep
    // the controller's values.
    TShellSettings& s = FSettings;
    s.Font = Edited.Font;
    s.AutoUpdateProgram = Edited.AutoUpdateProgram;
    s.AutoUpdateDevices = Edited.AutoUpdateDevices;
    s.UpdateCaFile = Edited.UpdateCaFile;
    s.FlushLostDevices = Edited.FlushLostDevices;
    s.SkipUnusedRegisters = Edited.SkipUnusedRegisters;
    s.ShowSlider = Edited.ShowSlider;
    s.UseFastStop = Edited.UseFastStop;
    s.FastStopShortcut = Edited.FastStopShortcut;
    // Out-of-range retries are clamped: 12 becomes 9 and -1 becomes 0.
    s.Retries = std::clamp(Edited.Retries, 0, 9);
    s.SupplementalFiles = Edited.SupplementalFiles;
    // Set before ReloadDeviceData below, so the reload uses the new list.
    if (FStores) FStores->SetSupplementalFilesText(Edited.SupplementalFiles);
    s.ConnectionType = Edited.ConnectionType;
    s.Format = Edited.Format;
    s.Bitrate = Edited.Bitrate;
    s.AutoExecuteScript = Edited.AutoExecuteScript;
    s.AutoLoadScript = Edited.AutoLoadScript;
    s.AutoHideTopMenu = Edited.AutoHideTopMenu;
    s.AutoHideDeviceList = Edited.AutoHideDeviceList;
    s.AutoHideStatusBar = Edited.AutoHideStatusBar;
    // The new values stay in memory even when the write below is skipped or fails.
    ReloadDeviceData();
    if (!FWriteSettingsBack) return false; // another window owns the settings
    if (WriteShellSettings(FRegistry, FSettings)) return true;
    Log("Settings not written: " + FRegistry.Store().LastError());
    return false;
}

void TStartupController::AddDeviceEntries(std::string_view Text) {
    std::vector<std::string> refused;
    // Refused texts are collected and logged after the loop; an ID already in the list is skipped
    // silently, and 0 never matches FAvailableIds.
    for (uint8_t id : ParseDeviceIds(Text, &refused)) {
        if (std::find(FAvailableIds.begin(), FAvailableIds.end(), id) == FAvailableIds.end())
            continue;
        if (FHost.AddDeviceEntry({id, std::nullopt, std::nullopt})) std::erase(FAvailableIds, id);
    }
    for (const auto& message : refused) Log("Device list: " + message);
}

void TStartupController::OpenComportOption(std::string_view Text) {
    std::vector<std::string> ports = FHost.ComPorts();
    // Any character device the user names is a port, listed or not.
    const std::string given(Text.substr(0, Text.find(';')));
    // Added so the parser accepts a named device that is missing from the window's port list.
    if (IsCharacterDevice(given)) ports.push_back(given);
    if (auto o = ParseOpenComportOption(Text, ports))
        FHost.OpenSerial(o->Port, o->Format, o->Type, o->Bitrate, false);
    else if (std::count(Text.begin(), Text.end(), ';') != 3)
        Log("-open_comport " + std::string(Text) + ": expected port;format;type;bitrate");
    else
        Log("-open_comport " + std::string(Text) + ": no serial port " + given);
}

void TStartupController::OpenTcpOption(std::string_view Text) {
    // Unparsable text is ignored without a log entry.
    if (auto o = ParseOpenIpOption(Text)) FHost.OpenTcp(o->Host, o->Port, false);
}

void TStartupController::OpenUdpOption(std::string_view Text) {
    if (auto o = ParseOpenIpOption(Text)) FHost.OpenUdp(o->Host, o->Port);
}

std::vector<uint8_t> TStartupController::DefaultDevices() const {
    // nullptr: refused entries are not reported here.
    return ParseDeviceIds(FSettings.DefaultDevices, nullptr);
}

void TStartupController::SetDefaultDevices(std::string_view CommaText) {
    FSettings.DefaultDevices = std::string(CommaText);
    // The text is stored as given; ParseDeviceIds interprets it when DefaultDevices is read.
    FHost.RefreshDefaultMarks();
}

bool TStartupController::DefinitionUpdateRunning() const {
    // False once the worker has set its flag, even before it has been joined.
    return FWorker.joinable() && FWorkerDone && !FWorkerDone->load();
}

void TStartupController::StartDefinitionUpdate() {
    // One worker at a time; a finished worker that has not been joined also blocks a new start.
    if (FWorker.joinable()) return;
    FHost.SetDeviceUpdateRunning(true);
    // A fresh flag for each run, shared with the worker.
    auto done = FWorkerDone = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<bool> alive = FAlive;
    IDispatcher* dispatcher = FEnv.Dispatcher;
    // The worker owns copies of what it uses, so it may outlive the controller
    // when it does not stop in time.
    FWorker = std::thread([this, proc = FEnv.FetchDefinitionUpdates, stores = FStores, done, alive,
                           dispatcher, stop = FWorkerStop.get_token()] {
        std::exception_ptr error;
        try {
            proc(stop, *stores);
        } catch (...) {
            error = std::current_exception();
        }
        // Set before posting, so StopWorkers sees the end even if the posted completion is never
        // served.
        done->store(true);
        if (!dispatcher) return;
        dispatcher->post([this, alive, error] {
            // The error is reported even when the controller is gone; only the steps after the
            // check use this.
            if (error) HandleApplicationError(error);
            if (alive.expired()) return;
            // Joins the finished worker. When this runs inside StopWorkers' wait, FWorker stops
            // being joinable, which StopWorkers checks afterwards.
            if (FWorker.joinable()) FWorker.join();
            FHost.SetDeviceUpdateRunning(false);
        });
    });
}

void TStartupController::StopWorkers() {
    // Nothing to do when no worker was started or it was already joined.
    if (!FWorker.joinable()) return;
    FWorkerStop.request_stop();
    // The wait lasts at most WorkerStopTimeout after the stop request.
    const auto deadline = std::chrono::steady_clock::now() + FEnv.WorkerStopTimeout;
    auto finished = [&] {
        return FWorkerDone->load() || std::chrono::steady_clock::now() >= deadline;
    };
    // The worker may be blocked in a call to the main thread: keep serving
    // them while waiting, or both would wait for each other.
    if (FEnv.Dispatcher && FEnv.Dispatcher->IsMainThread())
        FEnv.Dispatcher->waitFor(finished);
    else
        while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!FWorker.joinable()) return; // its completion was served while waiting
    // A worker still running is detached; its own copy of the stores keeps them alive until it
    // returns.
    if (FWorkerDone->load()) {
        FWorker.join();
    } else {
        Log("Device description update did not stop in time; left to finish on its own");
        FWorker.detach();
    }
}

} // namespace kalvo
