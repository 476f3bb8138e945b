#pragma once
// The device workspace's actions and the rules that enable them: which the
// device's description offers (its capabilities), whether the device is
// monitoring, what is running (a firmware upload, a script), whether it is
// the only device, what is logged. One enable manager per managed action;
// nothing else enables a frame action. The Qt frame shows what this decides.
//
// Main thread only.
#include "common/ControlEnableMngr.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kalvo {

class TCustomIniFile;

enum TFrameAction : int {
    faDownload,
    faStore,
    faSaveSettings,
    faLoadSettings,
    faSaveReadings,
    faCopyRegisterToClipboard,
    faFilter,
    faHighLightRegister,
    faPulseCoil,
    faClone,
    faDeviceHelp,
    faStatusbarCopy,
    faFlash,
    faSetSerialNumber,
    faSetScales,
    faSetConfigRegister,
    faSetFlagRegister,
    faSetExtensionBoard,
    faSweepEEPROM,
    faSyncClock,
    faEncapsulationOpen,
    faEncapsulationClose,
    faReadMACList,
    faCalibrate,
    faSetCom,
    faSaveLogData,
    faRestartLog,
    faNewScipt,
    faOpenScript,
    faSaveScript,
    faScriptGo,
    faScriptStop,
    faSaveEventlogData,
    faClearEventlogData,
    faCount
};

struct TFrameActionInfo {
    const char* name;    // "Action_Download"
    const char* caption; // empty: the button shows only its icon
    const char* hint;
    const char* icon; // resource name under ":/icons/"
    bool hide;        // hidden while disabled
    bool tidy;        // a change of its state tidies the toolbars
    bool implemented; // this build has what it does
};
const TFrameActionInfo& FrameActionInfo(TFrameAction action);

// What the device's description section offers (the section named by its
// register table ID). A boolean key counts only when it says true; "flags",
// "config" and "extension_board" when not empty; "sweep" and "doc_url" when
// present.
struct TFrameCapabilities {
    bool setSerialNumber = false;
    bool calibrate = false;
    bool setScales = false;
    bool clockSync = false;
    bool encapsulationUdp = false;
    bool flags = false;
    bool config = false;
    bool extensionBoard = false;
    bool sweep = false;
    bool docUrl = false;
    bool modbusFirmwareUpdate = false; // "firmware_update" is "modbus"
    // The input registers calibration needs ("irVoltage", "irCurrent").
    bool voltageAndCurrent = false;
};
TFrameCapabilities ReadFrameCapabilities(const TCustomIniFile& description,
                                         const std::string& tableId);

class TFrameEnable {
public:
    // Targets may be null (tests read the managers); not owned, they must
    // outlive this object. panel: the client panel (inspectors), shown only
    // while the device monitors.
    TFrameEnable(const std::array<IEnableTarget*, faCount>& targets, IEnableTarget* panel);
    ~TFrameEnable();

    bool Enabled(TFrameAction action) const;
    // Enabled by the rules, whether or not this build can do it yet.
    bool Allowed(TFrameAction action) const;
    bool Visible(TFrameAction action) const;
    bool ClientPanelVisible() const;
    TControlEnableMngr& Manager(TFrameAction action);

    void SetCapabilities(const TFrameCapabilities& caps);
    void SetMonitoring(bool monitoring);
    void SetUploadRunning(bool running);
    bool UploadRunning() const { return FUploadRunning; }
    // A download, a store or a settings load runs: none of the three may start.
    void SetWorking(bool working);
    // A service command runs: the other service actions and the three above wait.
    void SetServiceRunning(bool running);
    void SetOnlyDevice(bool only);
    // The device reports settings changed and not yet stored.
    void SetUnstoredChanges(bool unstored);
    void SetEncapsulationOpen(bool open);
    void SetLogSlotUsed(int slot, bool used); // slot 1..4
    bool IsLogging() const;
    void SetLogSampled(bool sampled); // a sample since the last reset
    void SetScriptRunning(bool running);
    void SetScriptModified(bool modified);
    void SetEventLogEmpty(bool empty);
    void SetClearEventLogRefused(bool refused);

    // Raised when a manager marked tidy changed its enabled state.
    std::function<void()> OnTidy;

private:
    std::array<std::unique_ptr<TControlEnableMngr>, faCount> FManagers;
    std::unique_ptr<TControlEnableMngr> FClientPanel;
    std::unique_ptr<TControlEnableMngr> FIsLogging;
    bool FUploadRunning = false;
};

} // namespace kalvo
