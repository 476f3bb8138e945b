/*
 * Builds every main-window enable manager bound to the target its action maps to, sets each one's
 * starting conditions, and maps actions back to their managers. The Set methods fan one state
 * change (connection, device list, scanning, a connect worker) out to every manager whose action
 * depends on it, so callers change conditions and never enable actions directly. Scan also drives
 * the three Scan 1..N actions through its OnChange handler, since those have no manager of their
 * own. Table rows marked Pending get Unavailable through ForAction, so only Pending actions that
 * have a manager are affected.
 */
#include "shell/MainEnable.h"

namespace kalvo {

namespace {
// With no mapping function every manager gets a null target; the function may also return null for
// single actions.
IEnableTarget* targetOf(const TMainEnableManagers::TTargetOf& f, TMainAction a) {
    return f ? f(a) : nullptr;
}
} // namespace

TMainEnableManagers::TMainEnableManagers(const TTargetOf& t)
    : RemoveDevice(targetOf(t, TMainAction::RemoveDevice), false),
      RemoveAllDevices(targetOf(t, TMainAction::RemoveAllDevices), false),
      AddDevice(targetOf(t, TMainAction::AddDevice), false),
      Scan(targetOf(t, TMainAction::ScanAll), false),
      ConnectSerial(targetOf(t, TMainAction::ConnectSerial), false),
      ConnectTcp(targetOf(t, TMainAction::ConnectTCP), false),
      ConnectUdp(targetOf(t, TMainAction::ConnectUDP), false),
      Reconnect(targetOf(t, TMainAction::Reconnect), true),
      Disconnect(targetOf(t, TMainAction::Disconnect), false),
      ConnectNerix(targetOf(t, TMainAction::ConnectNerix), false),
      DisconnectNerix(targetOf(t, TMainAction::DisconnectNerix), false),
      Import(targetOf(t, TMainAction::ImportDefinitions), false),
      AddBySn(targetOf(t, TMainAction::AddDeviceBySN), false),
      AddByIdAsType(targetOf(t, TMainAction::AddDeviceByIdAsType), false),
      Move(targetOf(t, TMainAction::MoveDeviceId), false),
      CheckProgramUpdate(targetOf(t, TMainAction::CheckProgramUpdate), false),
      CheckDevUpdate(targetOf(t, TMainAction::CheckDevUpdate), false),
      FastStop(targetOf(t, TMainAction::FastStop), false),
      Setup(targetOf(t, TMainAction::Setup), false),
      UpdateNow(targetOf(t, TMainAction::UpdateNow), true),
      LeaveProgram(targetOf(t, TMainAction::LeaveProgram), true),
      RemoveFromDefault(targetOf(t, TMainAction::RemoveDeviceFromDefault), false),
      AddToDefault(targetOf(t, TMainAction::AddDeviceToDefault), false),
      AddAllToDefault(targetOf(t, TMainAction::AddAllDevicesToDefault), false) {
    // The three scan sub-actions are stored as targets only, and they are filled before any
    // condition of Scan is set below, so whatever Scan's handler copies reaches all three.
    FScanCopies[0] = targetOf(t, TMainAction::Scan1_10);
    FScanCopies[1] = targetOf(t, TMainAction::Scan1_50);
    FScanCopies[2] = targetOf(t, TMainAction::Scan1_100);
    // Null entries are skipped, so a scan size without a target does not stop the others from
    // following Scan.
    Scan.OnChange = [this](TControlEnableMngr&, bool enabled) {
        for (auto* copy : FScanCopies)
            if (copy) copy->SetEnabled(enabled);
    };

    // The starting state is that of a disconnected program with an empty list and no selection;
    // SetConnected and SetDeviceList later change these same conditions.
    RemoveDevice.SetListEmpty(true);
    RemoveDevice.SetNoDeviceSelected(true);
    RemoveAllDevices.SetListEmpty(true);
    Scan.SetDisconnected(true);
    Reconnect.SetUsed(false);
    Disconnect.SetDisconnected(true);
    ConnectNerix.SetProtocolDisconnected(true);
    ConnectNerix.SetAllowed(true);
    DisconnectNerix.SetConnected(false);
    AddBySn.SetDisconnected(true);
    Move.SetDisconnected(true);
    Move.SetListEmpty(true);
    Move.SetNoDeviceSelected(true);
    FastStop.SetDisconnected(true);
    FastStop.SetListEmpty(true);
    UpdateNow.SetAvailable(false);
    LeaveProgram.SetFullScreen(false);
    RemoveFromDefault.SetListEmpty(true);
    AddToDefault.SetListEmpty(true);

    // Every Pending row whose action has a manager gets Unavailable; a Pending action that
    // ForAction maps to null would be left untouched, since nothing here changes it.
    for (const auto& info : MainActions())
        if (info.Pending)
            if (auto* m = ForAction(info.Id)) m->SetUnavailable(true);
}

// Every enum value has a case, so the final return is reached only for values outside the enum.
TMainActionDisablers* TMainEnableManagers::ForAction(TMainAction action) {
    switch (action) {
    case TMainAction::ConnectSerial:
        return &ConnectSerial;
    case TMainAction::ConnectTCP:
        return &ConnectTcp;
    case TMainAction::ConnectUDP:
        return &ConnectUdp;
    case TMainAction::Reconnect:
        return &Reconnect;
    case TMainAction::Disconnect:
        return &Disconnect;
    case TMainAction::ConnectNerix:
        return &ConnectNerix;
    case TMainAction::DisconnectNerix:
        return &DisconnectNerix;
    case TMainAction::Setup:
        return &Setup;
    case TMainAction::ImportDefinitions:
        return &Import;
    case TMainAction::CheckProgramUpdate:
        return &CheckProgramUpdate;
    case TMainAction::CheckDevUpdate:
        return &CheckDevUpdate;
    case TMainAction::UpdateNow:
        return &UpdateNow;
    case TMainAction::LeaveProgram:
        return &LeaveProgram;
    case TMainAction::AddDevice:
        return &AddDevice;
    case TMainAction::AddDeviceBySN:
        return &AddBySn;
    case TMainAction::AddDeviceByIdAsType:
        return &AddByIdAsType;
    case TMainAction::RemoveDevice:
        return &RemoveDevice;
    case TMainAction::RemoveAllDevices:
        return &RemoveAllDevices;
    case TMainAction::MoveDeviceId:
        return &Move;
    case TMainAction::ScanAll:
        return &Scan;
    case TMainAction::AddDeviceToDefault:
        return &AddToDefault;
    case TMainAction::RemoveDeviceFromDefault:
        return &RemoveFromDefault;
    case TMainAction::AddAllDevicesToDefault:
        return &AddAllToDefault;
    case TMainAction::FastStop:
        return &FastStop;
    // The scan sub-actions follow Scan through FScanCopies and the rest here have no conditions,
    // so callers must expect null.
    case TMainAction::Scan1_10:
    case TMainAction::Scan1_50:
    case TMainAction::Scan1_100:
    case TMainAction::Help:
    case TMainAction::ViewProgramInfo:
    case TMainAction::EnterFullScreen:
    case TMainAction::LeaveFullScreen:
    case TMainAction::StatusbarCopy:
        return nullptr;
    }
    return nullptr;
}

// Connect, Reconnect, Import, Setup and both update checks are blocked while connected;
// Disconnect, ConnectNerix, Scan, AddBySn, Move and FastStop are blocked while disconnected, hence
// their negated argument. DisconnectNerix is not touched here.
void TMainEnableManagers::SetConnected(bool c) {
    Disconnect.SetDisconnected(!c);
    ConnectNerix.SetProtocolDisconnected(!c);
    ConnectSerial.SetConnected(c);
    ConnectTcp.SetConnected(c);
    ConnectUdp.SetConnected(c);
    Reconnect.SetConnected(c);
    Scan.SetDisconnected(!c);
    Import.SetConnected(c);
    AddBySn.SetDisconnected(!c);
    Move.SetDisconnected(!c);
    CheckProgramUpdate.SetConnected(c);
    CheckDevUpdate.SetConnected(c);
    FastStop.SetDisconnected(!c);
    Setup.SetConnected(c);
}

// The selection goes negated into NoDeviceSelected for RemoveDevice and Move, but unnegated into
// Selected for the two default-list managers, which declare it as an enabler rather than a
// disabler.
void TMainEnableManagers::SetDeviceList(bool empty, bool selected) {
    RemoveDevice.SetListEmpty(empty);
    RemoveDevice.SetNoDeviceSelected(!selected);
    RemoveAllDevices.SetListEmpty(empty);
    Move.SetListEmpty(empty);
    Move.SetNoDeviceSelected(!selected);
    FastStop.SetListEmpty(empty);
    RemoveFromDefault.SetListEmpty(empty);
    RemoveFromDefault.SetSelected(selected);
    AddToDefault.SetListEmpty(empty);
    AddToDefault.SetSelected(selected);
}

// Scan itself takes Busy rather than Scanning, and Disconnect is blocked alongside the
// list-changing actions. Clearing s lifts only this condition; others such as Disconnected still
// apply.
void TMainEnableManagers::SetScanning(bool s) {
    Scan.SetBusy(s);
    AddDevice.SetScanning(s);
    AddBySn.SetScanning(s);
    AddByIdAsType.SetScanning(s);
    RemoveDevice.SetScanning(s);
    RemoveAllDevices.SetScanning(s);
    Move.SetScanning(s);
    Disconnect.SetScanning(s);
}

// Only the connection actions take Working, so no connect, reconnect or disconnect can start while
// one runs on a worker.
void TMainEnableManagers::SetWorking(bool w) {
    ConnectSerial.SetWorking(w);
    ConnectTcp.SetWorking(w);
    ConnectUdp.SetWorking(w);
    Reconnect.SetWorking(w);
    Disconnect.SetWorking(w);
}

} // namespace kalvo
