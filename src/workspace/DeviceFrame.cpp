#include "workspace/DeviceFrame.h"

#include "common/Dispatcher.h"
#include "common/StringListTypes.h"
#include "common/UserInterface.h"
#include "workspace/FrameStatusText.h"
#include "workspace/InspectorActions.h"
#include "workspace/LogController.h"
#include "workspace/ScriptManager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kalvo {

namespace {

std::atomic<int> gClosingFrames{0};

const std::vector<TFileFilter> kSettingsFilter = {{"Settings", {"*.set"}}, {"All Files", {"*.*"}}};
const std::vector<TFileFilter> kReadingsFilter = {{"Readings", {"*.rd"}}, {"All Files", {"*.*"}}};

std::string Printf(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

int TDeviceFrame::ClosingFrames() {
    return gClosingFrames.load();
}

TDeviceFrame::TDeviceFrame(const TSetup& setup, IDeviceFrameView& view, IUserInterface& ui,
                           const std::array<IEnableTarget*, faCount>& targets, IEnableTarget* panel)
    : FView(view), FUi(ui), FId(setup.id) {
    FDispatcher = setup.dispatcher ? setup.dispatcher : MainDispatcher();
    FLink = std::make_shared<TLink>();
    FLink->id = FId;
    FLink->dispatcher = FDispatcher;
    FLink->frame = this;
    FEnable = std::make_unique<TFrameEnable>(targets, panel);
    FView.SetPanelText(fpCaption, Printf("Slave ID: %.2Xh [%dd]", unsigned(FId), int(FId)));

    FDevice = std::make_unique<TModbusInspectorMasterDevice>(setup.protocol, FId);
    TModbusInspectorMasterDevice* device = FDevice.get();
    if (setup.dispatcher) device->SetDispatcher(setup.dispatcher);
    device->SetIniFile(setup.description);
    device->SetStateUpOnly(false);
    // Handlers raised on the polling thread post to this controller; they
    // are cleared (and a running one waited out) before the device goes.
    device->SetOnStateChange([this](TThreadedDevice*, TThreadDevState, TThreadDevState state) {
        Post([this, state] { StateChanged(state); });
    });
    // Every block, also a successful one, goes to the device list's trace.
    device->SetProtocolExceptionAlways(true);
    device->SetOnProtocolException([link = FLink](TModbusMasterDevice* sender, TModException r) {
        std::lock_guard g(link->lock);
        if (link->blockDone)
            link->blockDone(link->id, r, sender->LastBlockSent(), sender->LastBlockReceived());
        // Told when the device starts or stops failing, or fails otherwise;
        // code 1 only says the device lacks a function it was asked for.
        const int seen = r == meIllegalFunction ? meOk : r;
        if (link->lastFailure.exchange(seen) != seen && link->dispatcher)
            link->dispatcher->post([link, seen] {
                if (!link->frame) return;
                link->frame->FFailing = seen != meOk;
                if (seen != meOk) link->frame->FLastFailure = TModException(seen);
                link->frame->ShowDeviceHealth();
            });
    });
    device->SetOnActionChange([this](TThreadedDevice* sender, TThreadDevAction old,
                                     TThreadDevAction&) {
        if (old == tmdGetId) {
            // Copied here, on the thread that has just read it.
            TIdentificationTexts id{sender->IdentificationBasic(), sender->IdentificationRegular(),
                                    sender->IdentificationExtended()};
            Post([this, id = std::move(id)] {
                ShowVersion(id.basic.MajorMinorRevision);
                FInfo->Show(id);
                TableIdentified(id.extended.ModbusRegisterTableId);
            });
            return;
        }
        if (old != tmdGetSn) return;
        const uint32_t sn = static_cast<TModbusInspectorMasterDevice*>(sender)->SerialNumber;
        Post([this, sn] { ShowSerialNumber(sn); });
    });
    // Asked on the thread that needs the password, answered on the main
    // thread (a dialog the user is in) while that thread waits.
    device->SetOnNeedPasswordUidStr(
        [link = FLink](TAuthModbusMasterDevice*, std::string& password) {
            IDispatcher* d = link->dispatcher;
            if (!d) return false;
            bool ok = false;
            d->invoke([&] {
                if (!link->frame) return;
                if (auto text = link->frame->AskPassword()) {
                    password = *text;
                    ok = true;
                }
            });
            return ok;
        });
    // A value the register took otherwise than typed is told, not hidden.
    device->SetOnSetValue([this](TModbusMasterRegister* reg, int, const std::string& text) {
        if (const std::string note = LimitedEntryText(*reg, text); !note.empty()) ShowMessage(note);
        // Only a value the register took is copied to the other devices.
        if (std::exchange(FEditRefused, false) || !FCloneOn || FApplyingClone) return;
        if (TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr)
            RaiseClone(SettingChange(FId, set->TableId(), *reg));
    });
    device->SetOnEditRefused(
        [this](TModbusMasterRegister* reg, const std::string& text, const std::string& why) {
            FEditRefused = true;
            ShowMessage(reg->Caption() + ": \"" + text + "\" refused: " + why);
        });
    device->SetOnWriteFinished(
        [this](TThreadedDevice*, const TWriteResult& result) { WriteFinished(result); });
    device->SetOnActionFinished([this](TThreadedDevice*, TThreadDevAction action, bool ok) {
        if (!ok || (action != tmdGetInputRegs && action != tmdGetInputDiscretes &&
                    action != tmdGetInputStringRegs))
            return;
        const auto now = std::chrono::steady_clock::now();
        Post([this, now] {
            FLastUpdate = now;
            ShowDataAge();
        });
    });
    device->SetOnEepromValueChanged([this](TModbusInspectorMasterDevice*, bool unstored) {
        FEnable->SetUnstoredChanges(unstored);
    });
    device->SetOnRegisterSetReady(
        [this](TThreadedDevice*, const TRegisterSetHandle& set) { DescriptionReady(set); });
    // A download's stop has ended: the device identifies itself again.
    device->SetOnStopped([this](TThreadedDevice*) {
        if (FPollingStopped && !FClosing) return std::exchange(FPollingStopped, {})();
        if (!FDownloading || FClosing || !FDevice) return;
        FDownloading = false;
        FDevice->start();
        UpdateWorking();
    });
    // The polling thread's list is copied into the post: it reads the next
    // one meanwhile.
    device->SetOnErrorLogChanged(
        [this](TThreadedDevice*, const TLoggedMessages& messages, uint32_t runtime) {
            Post([this, messages, runtime] { FEventLog->Take(messages, runtime); });
        });
    // Not in view until the list says so.
    device->SetMonitorSleep(kSlowSleep);
    FLog = std::make_unique<TLogController>(*this, FUi);
    FScript = std::make_unique<TScriptManager>(
        TScriptManager::TSetup{FDevice.get(), FDispatcher, &FUi, FLog.get()});
    FScript->OnStart = [this] {
        BeginDeviceWork();
        FEnable->SetScriptRunning(true);
        SetWake(Wake_Script, true);
    };
    FScript->OnStop = [this] {
        FEnable->SetScriptRunning(false);
        SetWake(Wake_Script, false);
        EndDeviceWork();
    };
    FInfo = std::make_unique<TDeviceInfo>();
    FEventLog = std::make_unique<TEventLogController>(*this, FUi, FDispatcher);
    // A close waits for a clear on the bus: its worker uses the device.
    FEventLog->OnClearEnded = [this] {
        if (FClosing && FEndingStops.empty() && FDeviceWork == 0) FinishClose();
    };
}

TDeviceFrame::~TDeviceFrame() {
    if (!FClosing) Close();
    // Fast stops still ending keep the device: each one's last write is at
    // most a transaction away, and nothing after it touches the device.
    FEndingStops.clear();
    // A run still on ends here (the wait serves the dispatcher): its thread
    // uses the device.
    FScript.reset();
    FEventLog.reset();
    if (FDevice) FinishClose();
}

void TDeviceFrame::Post(std::function<void()> fn) {
    if (!FDispatcher) {
        fn();
        return;
    }
    FDispatcher->post([alive = std::weak_ptr<int>(FAlive), fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

void TDeviceFrame::Start() {
    if (FDevice && !FClosing) FDevice->start();
}

bool TDeviceFrame::Busy() const {
    return FDownloading || FStoring || LoadingSettings() || !FEndingStops.empty() || FClosing ||
           FEventLog->Clearing() || FDeviceWork > 0;
}

void TDeviceFrame::EndDeviceWork() {
    if (FDeviceWork > 0) --FDeviceWork;
    if (FClosing && FDevice && FDeviceWork == 0 && FEndingStops.empty() && !FEventLog->Clearing())
        FinishClose();
}

void TDeviceFrame::UpdateWorking() {
    FEnable->SetWorking(FDownloading || FStoring || LoadingSettings());
}

// ---------------------------------------------------------------- device events

void TDeviceFrame::StateChanged(TThreadDevState state) {
    if (!FDevice) return;
    FEnable->SetMonitoring(state == tdsMonitoring);
    // The automatic start runs only where Start Script could.
    if (state != tdsMonitoring || FEnable->Enabled(faScriptGo))
        FScript->DeviceStateChanged(state == tdsMonitoring);
    FAnswering = state == tdsMonitoring;
    ShowDeviceHealth();
}

void TDeviceFrame::TableIdentified(const std::string& tableId) {
    // A table the descriptions know is shown once its registers are loaded
    // (DescriptionReady); one they do not know loads nothing, so it is told
    // here.
    if (!FDevice || tableId.empty() || !FDevice->ForceTableId().empty()) return;
    TCustomIniFile* ini = FDevice->inifile();
    {
        std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
        if (ini && ini->SectionExists(tableId)) return;
    }
    FTableId = tableId;
    FTableDescribed = false;
    ShowDeviceHealth();
    FView.SetPanelText(fpDescription, MissingDescriptionText(tableId));
}

std::string TDeviceFrame::LastFailure() const {
    if (!FTableId.empty() && !FTableDescribed) return "no description for table " + FTableId;
    return FLastFailure != meOk && !Answering() ? FailureText(FLastFailure) : std::string();
}

bool TDeviceFrame::Answering() const {
    // The state may be told only on its way up (state-up-only): a device
    // whose requests fail is not answering whatever the state says.
    return FAnswering && !FFailing;
}

void TDeviceFrame::ShowDeviceHealth() {
    const bool answering = Answering();
    if (!FTableId.empty())
        FView.SetPanelText(fpTableId, TablePanelText(FTableId, FTableDescribed, answering));
    // A device that answers again takes back only the failure's own message.
    const std::string failing = FLastFailure != meOk ? FailingDeviceText(FLastFailure) : "";
    if (!answering && !failing.empty())
        ShowMessage(failing);
    else if (answering && FMessage.rfind("{EXCLAMATION} ", 0) == 0 && FMessage == failing)
        ShowMessage("");
}

void TDeviceFrame::DescriptionReady(const TRegisterSetHandle& set) {
    if (!set || !FDevice) return;
    TFrameCapabilities caps;
    bool known = false;
    std::string description = "-";
    if (TCustomIniFile* ini = FDevice->inifile()) {
        std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
        caps = ReadFrameCapabilities(*ini, set->TableId());
        known = ini->SectionExists(set->TableId());
        description = ini->ReadString(set->TableId(), "description", "-");
    }
    FTableId = set->TableId();
    FTableDescribed = known;
    ShowDeviceHealth();
    FView.SetPanelText(fpDescription, known ? DescriptionPanelText(description)
                                            : MissingDescriptionText(FTableId));
    FEventLog->SetAvailable(FDevice->RunActions() & ActionBit(tmdGetErrorLog));
    TModbusMasterRegisters* inputs = set->Table(rtInputRegisters);
    caps.voltageAndCurrent =
        inputs && inputs->FindByName("irVoltage") && inputs->FindByName("irCurrent");
    FEnable->SetCapabilities(caps);
    // The relay coil of the new set is held as the old one was.
    if (FFastStop) HoldRelay(set);
}

void TDeviceFrame::WriteFinished(const TWriteResult& result) {
    if (FLoad && FLoad->Take(result)) return;
    if (auto copied = FClonedWrites.find(CloneKey(result.name)); copied != FClonedWrites.end()) {
        const uint8_t origin = copied->second;
        FClonedWrites.erase(copied);
        if (result.result != meOk)
            CloneFailed(origin, result.name + ": write failed: " + result.text);
    }
    if (FOnWriteFinished) FOnWriteFinished(result);
    // The user knows the register by its caption; the set shown has it.
    std::string caption = result.name;
    if (TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr)
        if (TModbusMasterRegister* reg = set->Find(result.kind, result.address))
            caption = reg->Caption();
    const std::string failed = caption + ": write failed: ";
    if (result.result == meOk) {
        // A later try reached the device: the failure told before is over.
        if (FMessage.rfind(failed, 0) == 0) ShowMessage("");
        return;
    }
    ShowMessage(failed + result.text);
    // The row goes back to what the device holds.
    FView.RepaintSettings();
}

void TDeviceFrame::ShowVersion(const std::string& version) {
    FView.SetPanelText(fpVersion, VersionPanelText(version));
}

void TDeviceFrame::ShowSerialNumber(uint32_t serialNumber) {
    FSerialNumber = serialNumber;
    FView.SetPanelText(fpSerialnumber, Printf("SN: %u [rating plate], %.8X [info display]",
                                              serialNumber, serialNumber));
    if (FOnSerialNumberChanged) FOnSerialNumberChanged(serialNumber);
}

void TDeviceFrame::ShowDataAge() {
    if (!FLastUpdate) return;
    const auto age = std::chrono::steady_clock::now() - *FLastUpdate;
    FView.SetPanelText(fpDataAge,
                       Printf("Data age: %d sec",
                              int(std::chrono::duration_cast<std::chrono::seconds>(age).count())));
}

void TDeviceFrame::ShowMessage(const std::string& text) {
    FMessage = text;
    FView.SetPanelText(fpMessage, text);
}

std::optional<std::string> TDeviceFrame::AskPassword() {
    auto text = FUi.Input("Enter password", "Password", "", true);
    if (text && text->size() > 255) text->resize(255);
    return text;
}

// ---------------------------------------------------------------- actions

void TDeviceFrame::Execute(TFrameAction action) {
    // Actions run only while enabled, also when triggered by a shortcut.
    if (!FDevice || FClosing || !FEnable->Enabled(action)) return;
    switch (action) {
    case faDownload:
        StartDownload();
        break;
    case faStore:
        StartStore();
        break;
    case faSaveSettings:
        if (auto name = FUi.SaveFile("Save Settings to File", "*.set", kSettingsFilter))
            SaveSettings(*name);
        break;
    case faLoadSettings:
        if (auto name = FUi.OpenFile("Load Settings from File", "", kSettingsFilter))
            LoadSettings(*name);
        break;
    case faSaveReadings:
        if (auto name = FUi.SaveFile("Save Readings to File", "*.rd", kReadingsFilter))
            SaveReadings(*name);
        break;
    case faSaveLogData:
        FLog->ExecuteSave();
        break;
    case faRestartLog:
        FLog->Restart();
        break;
    case faScriptGo:
        FScript->Start();
        break;
    case faScriptStop:
        FScript->Stop();
        break;
    case faSaveEventlogData:
        FEventLog->ExecuteSave();
        break;
    case faClearEventlogData:
        FEventLog->ExecuteClear();
        break;
    case faDeviceHelp: {
        std::string url;
        if (TCustomIniFile* ini = FDevice->inifile(); ini && FDevice->ShownSet()) {
            std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
            url = ini->ReadString(FDevice->ShownSet()->TableId(), "doc_url", "");
        }
        if (url.empty()) break;
        if (ManualUrlAllowed(url))
            FView.OpenUrl(url);
        else
            FUi.Message(TMessageKind::Error, "Device Manual",
                        "The device description names a manual that is not a web address (http "
                        "or https); it is not opened: " +
                            url);
        break;
    }
    case faClone:
        FCloneOn = !FCloneOn;
        break;
    default:
        break;
    }
    if (FCloneOn && !FApplyingClone && ClonedAction(action)) {
        TCloneChange change;
        change.origin = FId;
        change.tableId = FDevice->ShownSet() ? FDevice->ShownSet()->TableId() : std::string();
        change.action = action;
        RaiseClone(change);
    }
}

void TDeviceFrame::RaiseClone(const TCloneChange& change) {
    if (FOnClone && !change.tableId.empty()) FOnClone(change);
}

void TDeviceFrame::ApplyClone(const TCloneChange& change) {
    if (change.origin == FId || !FDevice || FClosing) return;
    const TRegisterSetHandle set = FDevice->ShownSet();
    // Not identified yet: its type is unknown, so it takes nothing, but the
    // user learns that it did not.
    if (!set) {
        CloneFailed(change.origin, "its type is not known yet (still identifying)");
        return;
    }
    if (!SameText(set->TableId(), change.tableId)) return; // another type
    FApplyingClone = true;
    if (change.action) {
        // Run as if started here, when it may run here.
        Execute(*change.action);
    } else {
        bool found = false;
        const std::string refused =
            ApplyCloneSetting(FDevice->Shown(TInspectorSide::Settings), change, found);
        if (!refused.empty()) {
            ShowMessage(refused);
            CloneFailed(change.origin, refused);
        } else if (found) {
            FClonedWrites[CloneKey(change.name)] = change.origin;
        }
        FView.RepaintSettings();
    }
    FApplyingClone = false;
}

void TDeviceFrame::CloneFailed(uint8_t origin, const std::string& why) {
    if (FOnCloneFailed) FOnCloneFailed(origin, Printf("Not copied to ID %d: ", int(FId)) + why);
}

void TDeviceFrame::StartDownload() {
    if (FDownloading) return;
    // Identification and every register are read anew: the thread stops,
    // and its posted end starts it again.
    FView.DeselectSettings(nullptr);
    FDownloading = true;
    UpdateWorking();
    FDevice->RetryNow();
    FDevice->RequestStop();
}

void TDeviceFrame::StopPolling(std::function<void()> stopped) {
    if (!FDevice || FClosing) return;
    FPollingStopped = std::move(stopped);
    FDevice->RequestStop();
}

void TDeviceFrame::RestartPolling() {
    FPollingStopped = {};
    if (FDevice && !FClosing) FDevice->start();
}

void TDeviceFrame::StartStore() {
    if (FStoring) return;
    FStoring = true;
    UpdateWorking();
    ShowMessage("Storing settings...");
    FDevice->RequestStore([this, alive = std::weak_ptr<int>(FAlive)](const TStoreResult& r) {
        if (alive.expired()) return;
        FStoring = false;
        UpdateWorking();
        if (r.result == meOk)
            ShowMessage("Settings stored");
        else if (!r.failedSetting.empty())
            ShowMessage("Settings not stored: " + r.failedSetting + " was not written (" + r.text +
                        ")");
        else
            ShowMessage("Storing settings failed: " +
                        (r.text.empty() ? ModExceptionToStr(r.result) : r.text));
    });
}

bool TDeviceFrame::SaveSettings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    try {
        if (!set) throw std::runtime_error("the device has no registers yet");
        WriteWholeFile(filename,
                       SettingsFileText(
                           set->TableId(),
                           [set](int kind) -> TModbusRegisters* { return set->Table(kind); },
                           std::time(nullptr), SystemFileLocale()));
        return true;
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, "Save Settings to File", e.what());
        return false;
    }
}

bool TDeviceFrame::SaveReadings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    try {
        if (!set) throw std::runtime_error("the device has no registers yet");
        const TIdentificationTexts id{FDevice->IdentificationBasic(),
                                      FDevice->IdentificationRegular(),
                                      FDevice->IdentificationExtended()};
        WriteWholeFile(filename,
                       ReadingsFileText(
                           set->TableId(),
                           [set](int kind) -> TModbusRegisters* { return set->Table(kind); }, id,
                           std::time(nullptr), SystemFileLocale()));
        return true;
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, "Save Readings to File", e.what());
        return false;
    }
}

void TDeviceFrame::LoadSettings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    if (!set || FClosing) return;
    if (LoadingSettings() || FStoring) {
        ShowMessage("A settings file is still loading");
        return;
    }
    // Any name is tried: the file's own table id says whether it fits, and
    // a refusal is told.
    FView.DeselectSettings(nullptr);
    FLoad = std::make_unique<TSettingsLoad>();
    UpdateWorking();
    LoadSettingsFromFile(
        *FLoad, *FDevice, *set, filename, [this](const TSettingsLoadResult& result) {
            // Posted: the load may finish inside its own Take.
            const bool ok = result.Succeeded();
            std::string why = result.reason;
            Post([this, ok, why = std::move(why)] {
                UpdateWorking();
                if (!ok)
                    FUi.Message(TMessageKind::Error, "Load Settings from File",
                                why.empty() ? kLoadingSettingsFailed
                                            : std::string(kLoadingSettingsFailed) + ": " + why);
                else
                    ShowMessage("{TICK} Settings loaded");
                FView.RepaintSettings();
            });
        });
}

// ---------------------------------------------------------------- settings from the list

void TDeviceFrame::SetWake(TWakeFlag flag, bool on) {
    std::lock_guard g(FWakeLock);
    const uint32_t mask = on ? FWake | (1u << flag) : FWake & ~(1u << flag);
    if (mask == FWake) return;
    FWake = mask;
    if (FDevice) FDevice->SetMonitorSleep(mask ? kFastSleep : kSlowSleep);
}

bool TDeviceFrame::Wake(TWakeFlag flag) const {
    std::lock_guard g(FWakeLock);
    return FWake & (1u << flag);
}

void TDeviceFrame::SetIsSingleDevice(bool single) {
    FEnable->SetOnlyDevice(single);
    SetWake(Wake_Single, single);
}

void TDeviceFrame::SetStateUpOnly(bool on) {
    if (FDevice) FDevice->SetStateUpOnly(on);
}

void TDeviceFrame::SetRetries(int retries) {
    if (FDevice) FDevice->SetTries(retries <= 0 ? 1 : retries + 1);
}

int TDeviceFrame::Retries() const {
    return FDevice ? FDevice->tries() : 0;
}

void TDeviceFrame::SetSkipUnusedRegisters(bool on) {
    if (FDevice) FDevice->SetSkipUnusedRegisters(on);
}

void TDeviceFrame::SetForceTableId(const std::string& table) {
    if (FDevice && !table.empty()) FDevice->SetForceTableId(table);
}

void TDeviceFrame::SetOnBlockDone(
    std::function<void(uint8_t, TModException, const TModRxTxLog&, const TModRxTxLog&)> e) {
    std::lock_guard g(FLink->lock);
    FLink->blockDone = std::move(e);
}

// ---------------------------------------------------------------- fast stop

void TDeviceFrame::HoldRelay(const TRegisterSetHandle& set) {
    TModbusMasterCoil* coil = FindRelayCoil(set.get());
    if (set == FHeldSet && coil == FHeldCoil) return;
    if (FHeldCoil) FHeldCoil->SetReadOnly(false);
    FHeldSet = set;
    FHeldCoil = coil;
    if (coil) {
        // The row is left without committing an edit of it, and an ON
        // already queued does not follow the stop.
        FView.DeselectSettings(coil);
        coil->SetReadOnly(true);
        if (FDevice) FDevice->DropQueued(rtCoils, coil->Address());
    }
    FView.RepaintSettings();
    ShowFastStopState();
}

bool TDeviceFrame::FastStopWithoutRelay() const {
    return FFastStop && !FHeldCoil;
}

void TDeviceFrame::ShowFastStopState() {
    if (FFastStop && !FHeldCoil)
        ShowMessage(std::string("{WARNING} Fast stop: this device has no relay coil \"") +
                    kRelayCoilName + "\"; nothing is switched off");
    else if (FFastStop)
        ShowMessage("Fast stop: relay held off");
    else if (FMessage.rfind("{WARNING} Fast stop", 0) == 0 || FMessage.rfind("Fast stop", 0) == 0)
        ShowMessage("");
    if (FOnFastStopChanged) FOnFastStopChanged();
}

void TDeviceFrame::SetFastStop(bool on) {
    if (on == FFastStop || FClosing) return;
    if (!on) {
        EndFastStop();
        return;
    }
    FFastStop = true;
    if (!FDevice) return;
    HoldRelay(FDevice->ShownSet());
    FFastStopThread = std::make_unique<TFastStopThread>(FDevice.get());
}

void TDeviceFrame::EndFastStop() {
    FFastStop = false;
    // The shown coil is the user's again at once; the thread's last write
    // may still be on its way, and the thread ends after it.
    if (FHeldCoil) FHeldCoil->SetReadOnly(false);
    FHeldCoil = nullptr;
    FHeldSet.reset();
    FView.RepaintSettings();
    if (FFastStopThread) {
        TFastStopThread* thread = FFastStopThread.get();
        FEndingStops.push_back(std::move(FFastStopThread));
        thread->RequestStop(FDispatcher, [this, alive = std::weak_ptr<int>(FAlive), thread] {
            if (!alive.expired()) FastStopEnded(thread);
        });
    }
    ShowFastStopState();
}

void TDeviceFrame::FastStopEnded(TFastStopThread* thread) {
    auto it = std::find_if(FEndingStops.begin(), FEndingStops.end(),
                           [thread](const auto& t) { return t.get() == thread; });
    if (it == FEndingStops.end()) return;
    // Finished: the join returns at once.
    FEndingStops.erase(it);
    if (FClosing && FEndingStops.empty() && !FEventLog->Clearing() && FDeviceWork == 0)
        FinishClose();
}

// ---------------------------------------------------------------- closing

void TDeviceFrame::Close(std::function<void()> closed) {
    if (FClosing) return;
    FClosing = true;
    FClosed = std::move(closed);
    FClosingCounted = true;
    ++gClosingFrames;
    FLink->frame = nullptr;
    SetOnBlockDone({});
    if (FLoad) FLoad->Cancel("the device was closed");
    // The run's end (posted) lets the close go on.
    FScript->Stop();
    // Fast stop off first: its thread writes through the device.
    if (FFastStop) EndFastStop();
    FView.DetachDevice();
    if (FDevice) {
        // Clearing a handler waits out one running on the polling thread
        // (they only post), so none is left reaching for this controller.
        FDevice->SetOnEditRefused({});
        FDevice->SetOnStateChange({});
        FDevice->SetOnWriteFinished({});
        FDevice->SetOnActionFinished({});
        FDevice->SetOnActionChange({});
        FDevice->SetOnEepromValueChanged({});
        FDevice->SetOnRegisterSetReady({});
        FDevice->SetOnStopped({});
        FDevice->SetOnErrorLogChanged({});
        FDevice->RequestStop();
    }
    if (FEndingStops.empty() && !FEventLog->Clearing() && FDeviceWork == 0) FinishClose();
}

void TDeviceFrame::FinishClose() {
    if (FDevice) TAdvThreadedModbusMasterDevice::Release(std::move(FDevice));
    if (FClosingCounted) {
        FClosingCounted = false;
        --gClosingFrames;
    }
    if (auto closed = std::exchange(FClosed, {})) Post(std::move(closed));
}

} // namespace kalvo
