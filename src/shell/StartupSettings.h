#pragma once
// The settings the main window reads when it is created and writes when it
// closes, as one value: read with one call, written with one call (in one
// batch, so closing costs one write of the settings file). The COM port, the
// TCP and UDP settings and the remembered connect action are written by the
// connection workflow when they change, never here.
//
// Also the settings-version migration, window placement on the monitors and
// the choice of the window font.
//
// Thread: main thread.
#include "common/AdvReg.h"
#include "common/FontText.h"
#include "common/ProgramVersion.h"
#include "link/ModbusTypes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

struct TShellSettings {
    // Serial
    TBaud Bitrate = b9600;
    TTransMode Format = tm8E1;
    TConnectionType ConnectionType = ctRS232;
    // TCP and UDP (read only; written by the connection workflow)
    std::string TcpHost;
    int TcpPort = 502;
    bool TcpReuse = false;
    std::string UdpHost;
    int UdpPort = 502;
    // Window
    int Left = -1, Top = -1, Width = -1, Height = -1;
    int State = -1;         // 0 normal, 1 minimised, 2 maximised, -1 as designed
    std::string Font = "?"; // font string; "?" is the built-in default
    bool AutoHideTopMenu = false;
    bool AutoHideDeviceList = false;
    bool AutoHideStatusBar = false;
    // Updates
    bool AutoUpdateProgram = true;
    bool AutoUpdateDevices = true;
    // A PEM file of further certificate authorities trusted for updates (a
    // company's own update server); empty: the system's store only.
    std::string UpdateCaFile;
    // Miscellaneous
    bool UseFastStop = false;
    int FastStopShortcut = 0x4053; // key code | 0x2000 Shift | 0x4000 Ctrl | 0x8000 Alt
    // Device List
    std::string DefaultDevices = "0"; // comma-delimited slave IDs
    bool FlushLostDevices = false;
    int ShowSlider = 0; // 0 none, 1 bottom, 2 top
    int Retries = 0;
    bool SkipUnusedRegisters = true;
    // Script
    std::string AutoLoadScript;
    bool AutoExecuteScript = false;
    // Supplemental Device Description Files (semicolon-delimited)
    std::string SupplementalFiles;

    bool operator==(const TShellSettings&) const = default;
};

// Every value above; a missing value gives its default. Stored enumeration
// numbers out of range give the default too.
TShellSettings ReadShellSettings(const TVostraRegistry& Registry);
// The values written on close, as one change of the store. False when the
// store could not be written.
bool WriteShellSettings(TVostraRegistry& Registry, const TShellSettings& Settings);

// Settings of versions up to 2.2.9 kept "show slider" in a form later
// versions do not read: it is deleted. Then the running version is written.
void MigrateSettingsVersion(TVostraRegistry& Registry, const TVersionInfo& Version);

// Window placement, in screen pixels.
struct TRect {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const TRect&) const = default;
};
struct TMonitor {
    TRect Bounds;
    bool Primary = false;
    // Bounds without the desktop's panels; empty: all of Bounds.
    TRect WorkArea{};
};
// Moves the window onto the primary monitor (its full width, or height)
// when both its left and right (or top and bottom) edges lie on no monitor,
// and never leaves its top above the top of the monitors it is on.
TRect FitToMonitors(TRect Window, const std::vector<TMonitor>& Monitors);
// The stored placement with the minimum size applied (-1 defaults give 600).
TRect RestoredWindowRect(const TShellSettings& Settings);
// Where the window opens: the stored placement fitted to the monitors; on a
// first start (no size stored) four fifths of the primary monitor's work
// area, at least 1000 x 700 where the area is that large, centred on it, so
// that the frame's captions are not cut.
TRect StartWindowRect(const TShellSettings& Settings, const std::vector<TMonitor>& Monitors);

// The window font to use. The stored string ("?" for the built-in Tahoma
// default) is decoded; when its family is not installed the desktop's
// default family is used instead, and for the built-in default the
// desktop's default size as well (Tahoma's 8 points suit no other desktop).
struct TWindowFontChoice {
    TFontRecord Font;           // decoded from the stored string
    bool DesktopFamily = false; // use the desktop's default family instead of Font.Name
    bool DesktopSize = false;   // use the desktop's default size instead of Font.Size
};
TWindowFontChoice ChooseWindowFont(std::string_view Stored,
                                   const std::function<bool(const std::string&)>& IsInstalled);

} // namespace kalvo
