#pragma once
// The main window's actions as data: name, caption, hint, shortcut, icon and
// tag. The window builds its QActions from this table; the controllers name
// actions by TMainAction only. Any thread may read the table.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kalvo {

enum class TMainAction {
    ConnectSerial,
    ConnectTCP,
    ConnectUDP,
    Reconnect,
    Disconnect,
    ConnectNerix,
    DisconnectNerix,
    Setup,
    ImportDefinitions,
    CheckProgramUpdate,
    CheckDevUpdate,
    UpdateNow,
    Help,
    ViewProgramInfo,
    LeaveProgram,
    EnterFullScreen,
    LeaveFullScreen,
    StatusbarCopy,
    AddDevice,
    AddDeviceBySN,
    AddDeviceByIdAsType,
    RemoveDevice,
    RemoveAllDevices,
    MoveDeviceId,
    ScanAll,
    Scan1_10,
    Scan1_50,
    Scan1_100,
    AddDeviceToDefault,
    RemoveDeviceFromDefault,
    AddAllDevicesToDefault,
    FastStop,
};
constexpr std::size_t kMainActionCount = std::size_t(TMainAction::FastStop) + 1;

struct TMainActionInfo {
    TMainAction Id;
    const char* Name;     // the action's name, such as "Action_ConnectSerial"
    const char* Caption;  // menu text; empty for toolbar-only actions
    const char* Hint;     // tool tip; empty when none
    const char* Shortcut; // portable key text ("Ctrl+Shift+O"); empty when none
    const char* Icon;     // resource name of the image; empty when none
    int Tag;              // connect actions: 1 serial, 2 UDP, 3 TCP
    // The effect belongs to a part of the program not built yet: the action
    // exists with its texts and stays disabled.
    bool Pending;
};

const std::array<TMainActionInfo, kMainActionCount>& MainActions();
const TMainActionInfo& MainActionInfo(TMainAction id);

// Connect actions carry these tags; bit 0x10 marks the one bound to the
// Connect button, bit 0x100 is set while a connect action runs.
constexpr int kTagConnectSerial = 1;
constexpr int kTagConnectUdp = 2;
constexpr int kTagConnectTcp = 3;
constexpr int kTagBoundToButton = 0x10;
constexpr int kTagRunning = 0x100;

// A stored shortcut code (key code plus 0x2000 Shift, 0x4000 Ctrl, 0x8000
// Alt) as portable key text; empty for 0 or a key without a name.
std::string ShortcutCodeToText(int code);
// The reverse, for the texts ShortcutCodeToText gives (modifiers in any
// order, letters in either case); 0 for a key it cannot name.
int ShortcutTextToCode(std::string_view text);

} // namespace kalvo
