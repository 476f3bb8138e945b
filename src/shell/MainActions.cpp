/*
 * Holds the action table as a constexpr array indexed by TMainAction, checked at compile time to
 * be in enum order so that a lookup by action is a direct index. Converts stored shortcut codes to
 * key text and back: the low byte is the key, and bits 0x4000, 0x8000 and 0x2000 add Ctrl, Alt and
 * Shift. The text-to-code direction reuses the code-to-text naming by trying every key byte, so
 * both directions accept the same set of keys.
 */
#include "shell/MainActions.h"

#include "common/StringListTypes.h"

#include <stdexcept>

namespace kalvo {

namespace {
using A = TMainAction;
// Columns: id, name, caption, hint, shortcut, icon, tag, pending.
constexpr std::array<TMainActionInfo, kMainActionCount> kActions{{
    {A::ConnectSerial, "Action_ConnectSerial", "Connect through COMPORT", "Connect through COMPORT",
     "Ctrl+Shift+O", "connect_serial", kTagConnectSerial, false},
    {A::ConnectTCP, "Action_ConnectTCP", "Connect through TCP", "Connect through TCP",
     "Ctrl+Shift+T", "connect_tcp", kTagConnectTcp, false},
    {A::ConnectUDP, "Action_ConnectUDP", "Connect through UDP", "Connect through UDP",
     "Ctrl+Shift+U", "connect_udp", kTagConnectUdp, false},
    {A::Reconnect, "Action_Reconnect", "Reconnect", "Reconnect as Last", "Ctrl+Shift+R",
     "reconnect", 0, false},
    {A::Disconnect, "Action_Disconnect", "Disconnect", "Disconnect", "Ctrl+Shift+C", "disconnect",
     0, false},
    {A::ConnectNerix, "Action_ConnectNerix", "Connect to Nerix",
     "Support connection to Nerix / Vostra", "", "support", 0, false},
    {A::DisconnectNerix, "Action_DisconnectNerix", "Disconnect from Nerix", "", "", "support_off",
     0, false},
    {A::Setup, "Action_Setup", "Program Settings", "Setup Communication Parameters (Serial only)",
     "", "settings", 0, false},
    {A::ImportDefinitions, "Action_Import_Definitions", "Import Device Definitions from File",
     "Import Device Definitions From File", "", "import", 0, false},
    {A::CheckProgramUpdate, "Action_CheckProgramUpdate", "Check for Updates on Web", "", "", "web",
     0, false},
    {A::CheckDevUpdate, "Action_CheckDevUpdate", "Check for Updates on Web",
     "Check for Device Definitions Updates", "", "web", 0, false},
    {A::UpdateNow, "Action_UpdateNow", "", "New Program Version Available, Click to download", "",
     "update", 0, false},
    {A::Help, "Action_Help", "Help", "Help", "F1", "help", 0, false},
    {A::ViewProgramInfo, "Action_ViewProgramInfo", "View Program Info", "", "", "info", 0, false},
    {A::LeaveProgram, "Action_LeaveProgram", "", "Exit Program", "", "exit", 0, false},
    {A::EnterFullScreen, "Action_EnterFullScreen", "", "Enter Full Screen Mode", "", "fullscreen",
     0, false},
    {A::LeaveFullScreen, "Action_LeaveFullScreen", "", "Leave Full Screen Mode", "",
     "fullscreen_leave", 0, false},
    {A::StatusbarCopy, "Action_StatusbarCopy", "Copy to Clipboard", "Copy to Clipboard", "", "", 0,
     false},
    {A::AddDevice, "Action_AddDevice", "Add Device By Id", "Add Device", "Ctrl+Shift+A", "add", 0,
     false},
    {A::AddDeviceBySN, "Action_AddDeviceBySN", "Add Device By SN", "Add Device By SN", "", "", 0,
     false},
    {A::AddDeviceByIdAsType, "Action_AddDeviceByIdAsType", "Add Device By Id as Type", "", "", "",
     0, false},
    {A::RemoveDevice, "Action_RemoveDevice", "Remove Device", "Remove Device", "", "remove", 0,
     false},
    {A::RemoveAllDevices, "Action_RemoveAllDevices", "Remove All Devices", "", "", "", 0, false},
    {A::MoveDeviceId, "Action_MoveDeviceId", "Move Device Id", "Move Device ID", "", "move", 0,
     false},
    {A::ScanAll, "Action_Scan_All", "Scan All", "Scan Devices", "Ctrl+Shift+S", "scan", 0, false},
    {A::Scan1_10, "Action_Scan_1_10", "Scan 1 .. 10", "Scan 1 .. 10", "", "", 0, false},
    {A::Scan1_50, "Action_Scan_1_50", "Scan 1 .. 50", "Scan 1 .. 50", "", "", 0, false},
    {A::Scan1_100, "Action_Scan_1_100", "Scan 1 .. 100", "Scan 1 .. 100", "", "", 0, false},
    {A::AddDeviceToDefault, "Action_AddDeviceToDefault", "Add Device to Default List", "", "", "",
     0, false},
    {A::RemoveDeviceFromDefault, "Action_RemoveDeviceFromDefault", "Remove from Default List", "",
     "", "", 0, false},
    {A::AddAllDevicesToDefault, "Action_AddAllDevicesToDefault", "Add All Devices to Default List",
     "", "", "", 0, false},
    // The shortcut comes from the stored setting (Ctrl+S unless changed).
    {A::FastStop, "Action_FastStop", "Fast stop Stop!!!", "All power relays off", "", "fast_stop",
     0, false},
}};

// Each row's Id must equal its index, because MainActionInfo returns kActions[i] for the action
// whose value is i; a row added or moved out of enum order fails the static_assert below when
// compiling.
constexpr bool tableInOrder() {
    for (std::size_t i = 0; i < kActions.size(); ++i)
        if (std::size_t(kActions[i].Id) != i) return false;
    return true;
}
static_assert(tableInOrder(), "one row per action, in the order of TMainAction");
} // namespace

const std::array<TMainActionInfo, kMainActionCount>& MainActions() {
    return kActions;
}

const TMainActionInfo& MainActionInfo(TMainAction id) {
    const auto i = std::size_t(id);
    // An enum value cast from outside 0..kMainActionCount-1 throws std::out_of_range instead of
    // reading past the array.
    if (i >= kActions.size()) throw std::out_of_range("MainActionInfo");
    return kActions[i];
}

std::string ShortcutCodeToText(int code) {
    // Only the low byte names the key; the modifier bits above it are read further down. For
    // example 0x4053 gives key 0x53, name "S" and text "Ctrl+S".
    const int key = code & 0xFF;
    std::string name;
    // Letters are matched in upper case only; 0x7B falls in the function-key range and becomes
    // "F12" (0x7B - 0x70 + 1). Any other key, including 0 for no shortcut, returns an empty text
    // with no modifiers.
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))
        name = std::string(1, char(key));
    else if (key >= 0x70 && key <= 0x87) // F1 .. F24
        name = "F" + std::to_string(key - 0x70 + 1);
    else if (key == 0x20)
        name = "Space";
    else if (key == 0x1B)
        name = "Esc";
    else if (key == 0x2E)
        name = "Del";
    else
        return {};
    std::string text;
    // Modifiers are written in the fixed order Ctrl, Alt, Shift; any other bits above the low byte
    // are dropped.
    if (code & 0x4000) text += "Ctrl+";
    if (code & 0x8000) text += "Alt+";
    if (code & 0x2000) text += "Shift+";
    return text + name;
}

int ShortcutTextToCode(std::string_view text) {
    int code = 0;
    while (true) {
        // Each pass strips one modifier ending in '+'. A '+' as the last character stops the loop
        // and stays in the key text, which then names no key. Example: "Shift+Ctrl+F5" sets 0x2000
        // and 0x4000, leaves "F5", and returns 0x6074.
        const auto plus = text.find('+');
        if (plus == std::string_view::npos || plus + 1 == text.size()) break;
        const std::string_view mod = text.substr(0, plus);
        // A prefix that is not a known modifier makes the whole text invalid and returns 0,
        // instead of being skipped.
        if (SameText(mod, "Ctrl"))
            code |= 0x4000;
        else if (SameText(mod, "Alt"))
            code |= 0x8000;
        else if (SameText(mod, "Shift"))
            code |= 0x2000;
        else
            return 0;
        text.remove_prefix(plus + 1);
    }
    // Names the key by running every byte through ShortcutCodeToText, so only keys that function
    // can name are accepted.
    for (int key = 0; key < 0x100; ++key) {
        const std::string name = ShortcutCodeToText(key);
        if (!name.empty() && SameText(name, text)) return code | key;
    }
    // Key text that matches no name, including an empty one, gives 0, the same code as no
    // shortcut.
    return 0;
}

} // namespace kalvo
