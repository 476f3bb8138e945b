#pragma once
// The main window's enable managers: one per action, each naming the reasons
// that can block its action. Owners set conditions; nothing else enables or
// disables a main-window action. Main thread only.
#include "common/ControlEnableMngr.h"
#include "shell/MainActions.h"

#include <array>
#include <functional>
#include <memory>

namespace kalvo {

// Conditions every main-window manager has besides its own.
class TMainActionDisablers : public TControlEnableMngr {
public:
    using TControlEnableMngr::TControlEnableMngr;
    // The action's effect is not part of this build yet.
    KALVO_DISABLER(Unavailable, 31)
    // A connect or disconnect is running on a worker.
    KALVO_DISABLER(Working, 30)
};

class TRemoveDeviceActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(ListEmpty, 0)
    KALVO_DISABLER(NoDeviceSelected, 1)
    KALVO_DISABLER(Scanning, 2)
    KALVO_DISABLER(Locked, 3)
};

class TRemoveAllDevicesActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(ListEmpty, 0)
    KALVO_DISABLER(Scanning, 2)
    KALVO_DISABLER(Locked, 3)
};

class TAddDeviceActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Scanning, 0)
    KALVO_DISABLER(Locked, 1)
};

class TScanActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Disconnected, 0)
    KALVO_DISABLER(Busy, 1)
    KALVO_DISABLER(Locked, 2)
};

class TConnectActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Connected, 0)
};

class TReconnectActionDisablers : public TConnectActionDisablers {
public:
    using TConnectActionDisablers::TConnectActionDisablers;
    KALVO_ENABLER(Used, 1)
};

class TDisconnectActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Disconnected, 0)
    KALVO_DISABLER(Scanning, 1)
};

class TConnectToNerixActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(ProtocolDisconnected, 0)
    KALVO_DISABLER(Connecting, 1)
    KALVO_DISABLER(Connected, 2)
    KALVO_ENABLER(Allowed, 3)
};

class TDisconnectToNerixActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_ENABLER(Connected, 0)
    KALVO_ENABLER(Allowed, 1)
};

class TImportDeviceDefinitionsActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Connected, 0)
    KALVO_DISABLER(DevFileForced, 1)
};

class TAddDeviceBySnActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Disconnected, 0)
    KALVO_DISABLER(Scanning, 1)
    KALVO_DISABLER(Locked, 2)
};

class TAddDeviceByIdAsTypeActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Scanning, 0)
    KALVO_DISABLER(Locked, 1)
    KALVO_ENABLER(InList, 2)
};

class TMoveDeviceActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Disconnected, 0)
    KALVO_DISABLER(Scanning, 1)
    KALVO_DISABLER(ListEmpty, 2)
    KALVO_DISABLER(NoDeviceSelected, 3)
    KALVO_DISABLER(Locked, 4)
};

class TCheckProgramUpdateActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Connected, 0)
    KALVO_DISABLER(NoCheckProgramParam, 1)
    KALVO_DISABLER(NoWebParam, 2)
    KALVO_DISABLER(ThreadedUpdateRunning, 3)
    KALVO_DISABLER(UpdateFound, 4)
};

class TCheckDevUpdateActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Connected, 0)
    KALVO_DISABLER(NoCheckDevParam, 1)
    KALVO_DISABLER(NoWebParam, 2)
    KALVO_DISABLER(DevFileForced, 3)
    KALVO_DISABLER(Busy, 4)
};

class TFastStopActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Disconnected, 0)
    KALVO_DISABLER(ListEmpty, 1)
    KALVO_ENABLER(Used, 2)
};

class TSetupActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_DISABLER(Connected, 0)
};

class TUpdateNowActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_ENABLER(Available, 0)
};

class TLeaveProgramActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_ENABLER(FullScreen, 0)
};

class TRemoveDeviceFromDefaultActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_ENABLER(Selected, 0)
    KALVO_DISABLER(ListEmpty, 1)
};

class TAddDeviceToDefaultActionDisablers : public TMainActionDisablers {
public:
    using TMainActionDisablers::TMainActionDisablers;
    KALVO_ENABLER(Selected, 0)
    KALVO_DISABLER(ListEmpty, 1)
};

// Every manager of the main window, created with its initial conditions.
// Actions of parts not built yet start Unavailable. Actions without a manager
// of their own (Help, full screen, program info, copy) are always enabled.
class TMainEnableManagers {
public:
    // The object each action's manager drives (null for none).
    using TTargetOf = std::function<IEnableTarget*(TMainAction)>;
    explicit TMainEnableManagers(const TTargetOf& targetOf = {});
    TMainEnableManagers(const TMainEnableManagers&) = delete;
    TMainEnableManagers& operator=(const TMainEnableManagers&) = delete;

    TRemoveDeviceActionDisablers RemoveDevice;
    TRemoveAllDevicesActionDisablers RemoveAllDevices;
    TAddDeviceActionDisablers AddDevice;
    // Its changes are copied to the other three scan actions.
    TScanActionDisablers Scan;
    TConnectActionDisablers ConnectSerial;
    TConnectActionDisablers ConnectTcp;
    TConnectActionDisablers ConnectUdp;
    TReconnectActionDisablers Reconnect;
    TDisconnectActionDisablers Disconnect;
    TConnectToNerixActionDisablers ConnectNerix;
    TDisconnectToNerixActionDisablers DisconnectNerix;
    TImportDeviceDefinitionsActionDisablers Import;
    TAddDeviceBySnActionDisablers AddBySn;
    TAddDeviceByIdAsTypeActionDisablers AddByIdAsType;
    TMoveDeviceActionDisablers Move;
    TCheckProgramUpdateActionDisablers CheckProgramUpdate;
    TCheckDevUpdateActionDisablers CheckDevUpdate;
    TFastStopActionDisablers FastStop;
    TSetupActionDisablers Setup;
    TUpdateNowActionDisablers UpdateNow;
    TLeaveProgramActionDisablers LeaveProgram;
    TRemoveDeviceFromDefaultActionDisablers RemoveFromDefault;
    TAddDeviceToDefaultActionDisablers AddToDefault;
    // Add All Devices to Default List has no conditions of its own yet.
    TMainActionDisablers AddAllToDefault;

    // The manager that drives an action; null for the scan sub-actions
    // (driven through Scan) and the always-enabled ones.
    TMainActionDisablers* ForAction(TMainAction action);

    // The conditions that follow the connection.
    void SetConnected(bool connected);
    // A connect or disconnect runs on a worker: no other may start.
    void SetWorking(bool working);
    // The conditions that follow the device list: whether it is empty and
    // whether an entry is selected.
    void SetDeviceList(bool empty, bool selected);
    // A scan or another list-changing action runs on the bus.
    void SetScanning(bool scanning);

private:
    IEnableTarget* FScanCopies[3] = {};
};

} // namespace kalvo
