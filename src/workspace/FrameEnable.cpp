/*
 * Keeps a TControlEnableMngr for each frame action, whose numbered disabler bits record why the
 * action is off. kActions gives each action its name, captions, icon and flags. BitsOf places the
 * causes that concern an action at that action's own bit numbers, and each setter switches one
 * cause across the actions it concerns. Bits 8, 9 and kUnavailable (31) lie outside the table's
 * causes and are set directly. A client-panel manager, and a logging manager whose bits are the
 * four log slots, use the same scheme.
 */
#include "workspace/FrameEnable.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"

#include <stdexcept>

namespace kalvo {

namespace {

// Bits common to every frame manager besides its own.
constexpr int kUnavailable = 31; // what the action does is not in this build

// Indexed by TFrameAction, so the rows must keep the enum's order and number exactly faCount;
// FrameActionInfo and the constructor read it by that index.
const TFrameActionInfo kActions[faCount] = {
    {"Action_Download", "", "Download", "download", false, false, true},
    {"Action_Store", "", "Store Settings", "store", false, false, true},
    {"Action_SaveSettings", "", "Save Settings to File", "file_save", false, false, true},
    {"Action_LoadSettings", "", "Load Settings from File", "file_open", false, false, true},
    {"Action_SaveReadings", "", "Save Readings to File", "readings_save", false, false, true},
    {"Action_CopyRegisterToClipboard", "Copy to Clipboard", "", "", false, false, true},
    {"Action_Filter", "Set Filter", "", "", false, false, true},
    {"Action_HighLightRegister", "Highlight", "", "", false, false, true},
    {"Action_PulseCoil", "Pulse Coil", "", "", false, false, true},
    {"Action_Clone", "", "Copy Changes to other Devices", "clone", true, true, true},
    {"Action_DeviceHelp", "", "Device Manual", "help", false, false, true},
    {"Action_StatusbarCopy", "Copy to Clipboard", "Copy to Clipboard", "", false, false, true},
    {"Action_Flash", "", "Upload Flash", "flash", false, false, true},
    {"Action_SetSerialNumber", "", "Set Serialnumber", "serial", true, true, true},
    {"Action_SetScales", "", "Set Scales", "scales", true, true, true},
    {"Action_SetConfigRegister", "", "Set Config", "config", true, true, true},
    {"Action_SetFlagRegister", "", "Set Flag Register", "flags", true, true, true},
    {"Action_SetExtensionBoard", "", "Set Extension Board", "board", true, true, true},
    {"Action_SweepEEPROM", "", "Clear EEPROM (Manufacturer reset)", "sweep", true, true, true},
    {"Action_SyncClock", "", "Synchronize Clock", "clock", true, true, true},
    {"Action_EncapsulationOpen", "", "Open Encapsulation Port", "support", true, false, true},
    {"Action_EncapsulationClose", "", "Close Encapsulation Port", "support_off", true, false,
     true},
    {"Action_ReadMACList", "", "Read MAC List", "mac_list", true, false, true},
    {"Action_Calibrate", "", "Calibrate Voltage or Current", "calibrate", false, false, true},
    {"Action_SetCom", "", "Set Rectifier Communication Parameters", "com", false, false, true},
    {"Action_SaveLogData", "Export Logged Data as CSV", "Export Logged Data as CSV", "file_save",
     false, false, true},
    {"Action_RestartLog", "Restart Log", "Restart Log", "", false, false, true},
    {"Action_NewScipt", "", "New Script", "script_new", false, false, true},
    {"Action_OpenScript", "Open Pascal Script", "Open Script", "file_open", false, false, true},
    {"Action_SaveScript", "Save Pascal Script", "Save Script", "file_save", false, false, true},
    {"Action_ScriptGo", "Start Script", "Start Script", "script_go", false, false, true},
    {"Action_ScriptStop", "", "Stop Script", "script_stop", false, false, true},
    {"Action_SaveEventlogData", "", "Export Logged Data as TXT or RTF", "file_save", false, false,
     true},
    {"Action_ClearEventlogData", "", "Clear Logged Data on the Device", "remove", false, false,
     true},
};

// The bits of the managed actions, by cause. -1: the action has no such cause.
struct TBits {
    // Bit numbers belong to one action's manager: the same cause can sit at different bits in
    // different actions (uploadRunning is 1 for faFlash but 3 for faSetScales).
    int notMonitoring = -1, uploadRunning = -1, capability = -1, calibrationRegisters = -1,
        unstored = -1, notModbusFirmware = -1, onlyDevice = -1, encapsulationOpen = -1,
        encapsulationClosed = -1, noLogSlot = -1, noSample = -1, scriptRunning = -1,
        noScriptRunning = -1, scriptNotModified = -1, clearRefused = -1, eventLogEmpty = -1;
};

// Example: faCalibrate gets notMonitoring 0, capability 1, calibrationRegisters 2 and
// uploadRunning 3. Every other cause stays -1, which Set skips, so a setter can walk all actions.
TBits BitsOf(TFrameAction a) {
    TBits b;
    switch (a) {
    case faDownload:
        b.notMonitoring = 0;
        break;
    case faStore:
        b.notMonitoring = 0;
        b.unstored = 1;
        break;
    case faFlash:
        b.notMonitoring = 0;
        b.uploadRunning = 1;
        b.notModbusFirmware = 2;
        break;
    case faSetSerialNumber:
    case faSetFlagRegister:
    case faSetConfigRegister:
    case faSetScales:
    case faSetExtensionBoard:
    case faSweepEEPROM:
        b.notMonitoring = 0;
        b.capability = 1;
        b.uploadRunning = 3;
        break;
    case faCalibrate:
        b.notMonitoring = 0;
        b.capability = 1;
        b.calibrationRegisters = 2;
        b.uploadRunning = 3;
        break;
    case faSyncClock:
        b.notMonitoring = 0;
        b.capability = 1;
        b.uploadRunning = 2;
        break;
    case faSetCom:
        b.notMonitoring = 0;
        b.uploadRunning = 1;
        break;
    case faClone:
        b.onlyDevice = 0;
        b.uploadRunning = 1;
        break;
    case faDeviceHelp:
        b.capability = 0;
        break;
    case faEncapsulationOpen:
        b.capability = 0;
        b.encapsulationOpen = 1;
        break;
    case faEncapsulationClose:
        b.capability = 0;
        b.encapsulationClosed = 1;
        break;
    case faReadMACList:
        b.capability = 0;
        break;
    case faSaveLogData:
        b.noLogSlot = 0;
        b.noSample = 1;
        break;
    case faRestartLog:
        b.noLogSlot = 0;
        b.uploadRunning = 1;
        break;
    case faClearEventlogData:
        b.clearRefused = 0;
        b.eventLogEmpty = 1;
        break;
    case faScriptGo:
        b.scriptRunning = 0;
        b.notMonitoring = 2;
        b.uploadRunning = 3;
        break;
    case faScriptStop:
        b.noScriptRunning = 0;
        break;
    case faSaveScript:
        b.scriptRunning = 0;
        b.scriptNotModified = 2;
        break;
    case faOpenScript:
    case faNewScipt:
        b.scriptRunning = 0;
        break;
    default:
        break;
    }
    return b;
}

// A bit of -1 means the cause does not apply, and the manager is left untouched.
void Set(TControlEnableMngr& m, int bit, bool value) {
    if (bit >= 0) m.SetDisabler(bit, value);
}

} // namespace

const TFrameActionInfo& FrameActionInfo(TFrameAction action) {
    // Any index outside 0..faCount-1 throws rather than reading past kActions.
    if (action < 0 || action >= faCount) throw std::out_of_range("frame action");
    return kActions[action];
}

// The boolean keys default to false. The register lists count only when non-empty, sweep and
// doc_url when the key exists whatever its value, and the firmware update only for the value
// modbus as SameText compares it.
TFrameCapabilities ReadFrameCapabilities(const TCustomIniFile& ini, const std::string& tableId) {
    TFrameCapabilities c;
    auto flag = [&](const char* key) { return ini.ReadBool(tableId, key, false); };
    auto listed = [&](const char* key) { return !ini.ReadString(tableId, key, "").empty(); };
    c.setSerialNumber = flag("set_serialnumber");
    c.calibrate = flag("calibrate");
    c.setScales = flag("set_scales");
    c.clockSync = flag("clock_sync");
    c.encapsulationUdp = flag("ecapsulation_udp");
    c.flags = listed("flags");
    c.config = listed("config");
    c.extensionBoard = listed("extension_board");
    c.sweep = ini.ValueExists(tableId, "sweep");
    c.docUrl = ini.ValueExists(tableId, "doc_url");
    c.modbusFirmwareUpdate = SameText(ini.ReadString(tableId, "firmware_update", ""), "modbus");
    return c;
}

TFrameEnable::TFrameEnable(const std::array<IEnableTarget*, faCount>& targets,
                           IEnableTarget* panel) {
    for (int i = 0; i < faCount; ++i) {
        const TFrameActionInfo& info = kActions[i];
        FManagers[i] =
            std::make_unique<TControlEnableMngr>(targets[static_cast<std::size_t>(i)], info.hide);
        TControlEnableMngr& m = *FManagers[i];
        // Actions flagged tidy report every change of their state through OnTidy, when that is
        // set.
        if (info.tidy)
            m.OnChange = [this](TControlEnableMngr&, bool) {
                if (OnTidy) OnTidy();
            };
        const TBits b = BitsOf(static_cast<TFrameAction>(i));
        // At creation nothing is known of the device: it is not monitoring
        // and offers nothing.
        Set(m, b.notMonitoring, true);
        Set(m, b.capability, true);
        // Causes set here hold until a setter clears them; uploadRunning, onlyDevice,
        // encapsulationOpen, scriptRunning and clearRefused start clear.
        Set(m, b.unstored, true);
        Set(m, b.notModbusFirmware, true);
        Set(m, b.calibrationRegisters, true);
        Set(m, b.encapsulationClosed, true);
        Set(m, b.noLogSlot, true);
        Set(m, b.noSample, true);
        Set(m, b.noScriptRunning, true);
        Set(m, b.scriptNotModified, true);
        Set(m, b.eventLogEmpty, true);
        // kUnavailable is set only here and never cleared by any setter.
        if (!info.implemented) m.SetDisabler(kUnavailable, true);
    }
    // The panel manager gets true where the actions pass their hide flag. Bit 0 (not monitoring)
    // starts set; bit 1 later follows an upload.
    FClientPanel = std::make_unique<TControlEnableMngr>(panel, true);
    FClientPanel->SetDisabler(0, true);
    // Has no target: only its bits matter, one per log slot, and IsLogging reads a manager that is
    // not enabled as logging.
    FIsLogging = std::make_unique<TControlEnableMngr>(nullptr, false);
}

TFrameEnable::~TFrameEnable() = default;

TControlEnableMngr& TFrameEnable::Manager(TFrameAction action) {
    if (action < 0 || action >= faCount) throw std::out_of_range("frame action");
    return *FManagers[action];
}

bool TFrameEnable::Enabled(TFrameAction action) const {
    if (action < 0 || action >= faCount) throw std::out_of_range("frame action");
    return FManagers[action]->Enabled();
}

bool TFrameEnable::Allowed(TFrameAction action) const {
    Enabled(action); // range check
    // kUnavailable is masked out, so an action missing from this build still counts as allowed
    // when no other cause holds; with only bit 31 set, Allowed is true.
    return (FManagers[action]->Disablers() & ~(1u << kUnavailable)) == 0;
}

bool TFrameEnable::Visible(TFrameAction action) const {
    // Any enabled action is visible; a disabled one only when it is not hidden.
    return Enabled(action) || !kActions[action].hide;
}

bool TFrameEnable::ClientPanelVisible() const {
    return FClientPanel->Enabled();
}

void TFrameEnable::SetCapabilities(const TFrameCapabilities& c) {
    auto cap = [&](TFrameAction a, bool offered) {
        // An offered capability clears the action's capability bit, and one not offered sets it.
        Set(*FManagers[a], BitsOf(a).capability, !offered);
    };
    cap(faSetSerialNumber, c.setSerialNumber);
    cap(faCalibrate, c.calibrate);
    cap(faSetFlagRegister, c.flags);
    cap(faSetConfigRegister, c.config);
    cap(faSetScales, c.setScales);
    cap(faSetExtensionBoard, c.extensionBoard);
    cap(faSweepEEPROM, c.sweep);
    cap(faSyncClock, c.clockSync);
    cap(faDeviceHelp, c.docUrl);
    cap(faEncapsulationOpen, c.encapsulationUdp);
    // The three encapsulation actions share the one UDP capability.
    cap(faEncapsulationClose, c.encapsulationUdp);
    cap(faReadMACList, c.encapsulationUdp);
    Set(*FManagers[faFlash], BitsOf(faFlash).notModbusFirmware, !c.modbusFirmwareUpdate);
    Set(*FManagers[faCalibrate], BitsOf(faCalibrate).calibrationRegisters, !c.voltageAndCurrent);
}

void TFrameEnable::SetMonitoring(bool monitoring) {
    for (int i = 0; i < faCount; ++i)
        Set(*FManagers[i], BitsOf(TFrameAction(i)).notMonitoring, !monitoring);
    FClientPanel->SetDisabler(0, !monitoring);
}

void TFrameEnable::SetUploadRunning(bool running) {
    FUploadRunning = running;
    for (int i = 0; i < faCount; ++i)
        Set(*FManagers[i], BitsOf(TFrameAction(i)).uploadRunning, running);
    // The panel uses bit 1 for an upload, beside bit 0 for monitoring.
    FClientPanel->SetDisabler(1, running);
}

// Beyond the table's bits: work of the frame that another of these would
// overlap (a download stops the thread a store or a load writes through).
constexpr int kWorkingBit = 8;

void TFrameEnable::SetWorking(bool working) {
    // Bit 8 lies above every bit that BitsOf hands out (at most 3), so it cannot clash with a
    // cause of these actions.
    for (TFrameAction a : {faDownload, faStore, faLoadSettings})
        FManagers[a]->SetDisabler(kWorkingBit, working);
}

constexpr int kServiceBit = 9;

void TFrameEnable::SetServiceRunning(bool running) {
    // Walks the enum range from faFlash to faSetCom, the service actions in kActions' order from
    // Upload Flash through Set Rectifier Communication Parameters. Close Encapsulation Port is
    // left out and keeps its state during a service run.
    for (int a = faFlash; a <= faSetCom; ++a)
        if (a != faEncapsulationClose) FManagers[a]->SetDisabler(kServiceBit, running);
    // Download, store and load settings are held off by the same bit 9, kept apart from bit 8 so
    // that ending one kind of work does not release the other.
    for (TFrameAction a : {faDownload, faStore, faLoadSettings})
        FManagers[a]->SetDisabler(kServiceBit, running);
}

void TFrameEnable::SetOnlyDevice(bool only) {
    Set(*FManagers[faClone], BitsOf(faClone).onlyDevice, only);
}

void TFrameEnable::SetUnstoredChanges(bool unstored) {
    Set(*FManagers[faStore], BitsOf(faStore).unstored, !unstored);
}

void TFrameEnable::SetEncapsulationOpen(bool open) {
    Set(*FManagers[faEncapsulationOpen], BitsOf(faEncapsulationOpen).encapsulationOpen, open);
    // Open and close are set in opposite ways, so at most one of them loses this cause at a time.
    Set(*FManagers[faEncapsulationClose], BitsOf(faEncapsulationClose).encapsulationClosed, !open);
}

void TFrameEnable::SetLogSlotUsed(int slot, bool used) {
    // Slots 1 to 4 map to bits 0 to 3; any other slot throws.
    if (slot < 1 || slot > 4) throw std::out_of_range("log slot");
    FIsLogging->SetDisabler(slot - 1, used);
    // Both log actions lose their noLogSlot cause as soon as any slot is used, and regain it only
    // when all four are free.
    const bool logging = IsLogging();
    Set(*FManagers[faSaveLogData], BitsOf(faSaveLogData).noLogSlot, !logging);
    Set(*FManagers[faRestartLog], BitsOf(faRestartLog).noLogSlot, !logging);
}

bool TFrameEnable::IsLogging() const {
    return !FIsLogging->Enabled();
}

void TFrameEnable::SetLogSampled(bool sampled) {
    Set(*FManagers[faSaveLogData], BitsOf(faSaveLogData).noSample, !sampled);
}

void TFrameEnable::SetScriptRunning(bool running) {
    // scriptRunning and noScriptRunning are always set in opposite ways, so Start Script and Stop
    // Script never both lose their script cause.
    for (int i = 0; i < faCount; ++i) {
        const TBits b = BitsOf(TFrameAction(i));
        Set(*FManagers[i], b.scriptRunning, running);
        Set(*FManagers[i], b.noScriptRunning, !running);
    }
}

void TFrameEnable::SetScriptModified(bool modified) {
    Set(*FManagers[faSaveScript], BitsOf(faSaveScript).scriptNotModified, !modified);
}

void TFrameEnable::SetEventLogEmpty(bool empty) {
    // An empty log holds off Clear Event Log, independently of a refused clear, which has its own
    // bit.
    Set(*FManagers[faClearEventlogData], BitsOf(faClearEventlogData).eventLogEmpty, empty);
}

void TFrameEnable::SetClearEventLogRefused(bool refused) {
    Set(*FManagers[faClearEventlogData], BitsOf(faClearEventlogData).clearRefused, refused);
}

} // namespace kalvo
