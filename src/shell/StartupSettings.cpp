/*
 * Maps the shell's persisted settings between the registry store and one TShellSettings value, and
 * derives the startup window rectangle and font from them. ReadShellSettings and
 * WriteShellSettings are the two ends of the round trip, and MigrateSettingsVersion adjusts the
 * store and records the running version. StartWindowRect picks either a centred first-start layout
 * or the stored rectangle, which RestoredWindowRect sizes and FitToMonitors pulls back onto the
 * monitors. ChooseWindowFont never touches the store; it only decodes a font string and checks its
 * family.
 */
#include "shell/StartupSettings.h"

#include "common/RegistryLayout.h"
#include "common/StringListTypes.h"

#include <algorithm>

namespace kalvo {

namespace {

// An out-of-range stored number falls back to the identifier's default: with count 5, a stored 7
// or -1 yields id.defaultInt, while 4 is cast as is.
template <class E> E readEnum(const TVostraRegistry& r, const TIniFileValueID& id, int count) {
    int32_t value = r.ReadInteger(id);
    return static_cast<E>(value >= 0 && value < count ? value : id.defaultInt);
}

// The cap of nine digits keeps std::stoi within int range (at most 999999999), so the caller's
// conversions cannot throw; an empty part is rejected.
bool isDecimal(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Reads every field, including the TCP and UDP values that WriteShellSettings leaves alone; the
// enumerations go through readEnum, so a corrupt stored number cannot produce an invalid
// enumerator.
TShellSettings ReadShellSettings(const TVostraRegistry& r) {
    using namespace settings;
    TShellSettings s;
    s.Bitrate = readEnum<TBaud>(r, SerialBitrate, kBaudCount);
    s.Format = readEnum<TTransMode>(r, SerialFormat, kTransModeCount);
    s.ConnectionType = readEnum<TConnectionType>(r, SerialConnectionType, kConnectionTypeCount);
    s.TcpHost = r.ReadString(TcpHost);
    s.TcpPort = r.ReadInteger(TcpPort);
    s.TcpReuse = r.ReadBool(TcpReuse);
    s.UdpHost = r.ReadString(UdpHost);
    s.UdpPort = r.ReadInteger(UdpPort);
    s.Left = r.ReadInteger(WindowLeft);
    s.Top = r.ReadInteger(WindowTop);
    s.Width = r.ReadInteger(WindowWidth);
    s.Height = r.ReadInteger(WindowHeight);
    s.State = r.ReadInteger(WindowState);
    s.Font = r.ReadString(WindowFont);
    s.AutoHideTopMenu = r.ReadBool(WindowAutoHideTopMenu);
    s.AutoHideDeviceList = r.ReadBool(WindowAutoHideDeviceList);
    s.AutoHideStatusBar = r.ReadBool(WindowAutoHideStatusBar);
    s.AutoUpdateProgram = r.ReadBool(UpdatesAutoUpdateProgram);
    s.AutoUpdateDevices = r.ReadBool(UpdatesAutoUpdateDevices);
    s.UpdateCaFile = r.ReadString(UpdatesExtraCaFile);
    s.UseFastStop = r.ReadBool(MiscUseFastStop);
    s.FastStopShortcut = r.ReadInteger(MiscFastStopShortcut);
    s.DefaultDevices = r.ReadString(DeviceListDefaultDevices);
    s.FlushLostDevices = r.ReadBool(DeviceListFlushLostDevices);
    s.ShowSlider = r.ReadInteger(DeviceListShowSlider);
    s.Retries = r.ReadInteger(DeviceListRetries);
    s.SkipUnusedRegisters = r.ReadBool(DeviceListSkipUnusedRegisters);
    s.AutoLoadScript = r.ReadString(ScriptAutoLoadScript);
    s.AutoExecuteScript = r.ReadBool(ScriptAutoExecuteScript);
    s.SupplementalFiles = r.ReadString(SupplementalFilesList);
    return s;
}

// All writes happen between BeginUpdate and EndUpdate, so the store commits them as one batch; the
// result is false if any single write or the final commit failed.
bool WriteShellSettings(TVostraRegistry& r, const TShellSettings& s) {
    using namespace settings;
    r.BeginUpdate();
    bool ok = true;
    // Each write call is evaluated before check runs, so one failure does not skip the remaining
    // writes; it only makes the final result false.
    auto check = [&ok](bool written) { ok = ok && written; };
    check(r.WriteInteger(WindowLeft, s.Left));
    check(r.WriteInteger(WindowTop, s.Top));
    check(r.WriteInteger(WindowWidth, s.Width));
    check(r.WriteInteger(WindowHeight, s.Height));
    check(r.WriteInteger(WindowState, s.State));
    check(r.WriteString(WindowFont, s.Font));
    check(r.WriteString(DeviceListDefaultDevices, s.DefaultDevices));
    check(r.WriteBool(UpdatesAutoUpdateProgram, s.AutoUpdateProgram));
    check(r.WriteBool(UpdatesAutoUpdateDevices, s.AutoUpdateDevices));
    check(r.WriteString(UpdatesExtraCaFile, s.UpdateCaFile));
    check(r.WriteBool(DeviceListFlushLostDevices, s.FlushLostDevices));
    check(r.WriteInteger(DeviceListShowSlider, s.ShowSlider));
    check(r.WriteBool(MiscUseFastStop, s.UseFastStop));
    check(r.WriteInteger(DeviceListRetries, s.Retries));
    check(r.WriteInteger(MiscFastStopShortcut, s.FastStopShortcut));
    // The enumerations are stored as their integer values, the form readEnum reads back.
    check(r.WriteInteger(SerialBitrate, s.Bitrate));
    check(r.WriteInteger(SerialFormat, s.Format));
    check(r.WriteInteger(SerialConnectionType, s.ConnectionType));
    check(r.WriteBool(ScriptAutoExecuteScript, s.AutoExecuteScript));
    check(r.WriteString(ScriptAutoLoadScript, s.AutoLoadScript));
    check(r.WriteBool(DeviceListSkipUnusedRegisters, s.SkipUnusedRegisters));
    check(r.WriteBool(WindowAutoHideTopMenu, s.AutoHideTopMenu));
    check(r.WriteBool(WindowAutoHideDeviceList, s.AutoHideDeviceList));
    check(r.WriteBool(WindowAutoHideStatusBar, s.AutoHideStatusBar));
    check(r.WriteString(SupplementalFilesList, s.SupplementalFiles));
    check(r.EndUpdate());
    return ok;
}

void MigrateSettingsVersion(TVostraRegistry& r, const TVersionInfo& Version) {
    // A missing or malformed stored version (not exactly three dot-separated decimal parts) skips
    // the deletion, but the running version is still written below.
    auto parts = SplitDelimited(r.ReadString(settings::MiscProgramVersion), '.');
    if (parts.size() == 3 && std::all_of(parts.begin(), parts.end(), isDecimal)) {
        int a = std::stoi(parts[0]), b = std::stoi(parts[1]), c = std::stoi(parts[2]);
        // For example, a stored 2.2.9 deletes the slider value, while 2.3.0 keeps it because its
        // middle part exceeds 2.
        if (a <= 2 && b <= 2 && c < 10) r.DeleteValue(settings::DeviceListShowSlider);
    }
    // Written on every call, so the next run compares against this version rather than the old
    // one.
    r.WriteString(settings::MiscProgramVersion, Version.ShortString());
}

// Each edge is matched against every monitor's span, inclusive at both ends; when several monitors
// contain an edge, the last one in the list wins.
TRect FitToMonitors(TRect w, const std::vector<TMonitor>& Monitors) {
    const TRect *left = nullptr, *right = nullptr, *top = nullptr, *bottom = nullptr;
    const TRect* primary = nullptr;
    auto within = [](int v, int from, int size) { return v >= from && v <= from + size; };
    for (const auto& m : Monitors) {
        const TRect& b = m.Bounds;
        if (within(w.Left, b.Left, b.Width)) left = &b;
        if (within(w.Left + w.Width, b.Left, b.Width)) right = &b;
        if (within(w.Top, b.Top, b.Height)) top = &b;
        if (within(w.Top + w.Height, b.Top, b.Height)) bottom = &b;
        if (m.Primary) primary = &b;
    }
    // Without a primary monitor the window keeps its position, apart from the top clamp below.
    if (primary) {
        // Only when neither horizontal edge lands on any monitor is the window stretched across
        // the primary; left and right then point at it, so the top clamp uses its Top.
        if (!left && !right) {
            w.Left = primary->Left;
            w.Width = primary->Width;
            left = right = primary;
        }
        if (!top && !bottom) {
            w.Top = primary->Top;
            w.Height = primary->Height;
        }
    }
    // lowest starts at 0, so the top edge is raised to at least the smallest of 0 and the tops of
    // the monitors under the left and right edges. Example: a Top of -50 over monitors at Top 0
    // becomes 0, while a monitor at Top -1080 lets -50 stand.
    int lowest = 0;
    if (left && left->Top < lowest) lowest = left->Top;
    if (right && right->Top < lowest) lowest = right->Top;
    if (w.Top < lowest) w.Top = lowest;
    return w;
}

// A stored -1, or any width or height under 600, becomes 600; Left and Top pass through unchanged.
TRect RestoredWindowRect(const TShellSettings& s) {
    return {s.Left, s.Top, std::max(s.Width, 600), std::max(s.Height, 600)};
}

TRect StartWindowRect(const TShellSettings& s, const std::vector<TMonitor>& Monitors) {
    const auto primary =
        std::find_if(Monitors.begin(), Monitors.end(), [](const TMonitor& m) { return m.Primary; });
    // Any stored size means the window has been placed before, so the saved rectangle is restored;
    // without a primary monitor there is also no area to centre on.
    if (s.Width >= 0 || s.Height >= 0 || primary == Monitors.end())
        return FitToMonitors(RestoredWindowRect(s), Monitors);
    // An empty work area falls back to the monitor's full bounds.
    const TRect area = primary->WorkArea.Width > 0 && primary->WorkArea.Height > 0
                           ? primary->WorkArea
                           : primary->Bounds;
    // Four fifths of the area, but no less than 1000 by 700 unless the area itself is smaller.
    // Example: a 1920x1040 area gives 1536x832 at offset 192,104; a 1024x600 area gives 1000x600
    // at offset 12,0.
    const int width = std::max(area.Width * 4 / 5, std::min(1000, area.Width));
    const int height = std::max(area.Height * 4 / 5, std::min(700, area.Height));
    return {area.Left + (area.Width - width) / 2, area.Top + (area.Height - height) / 2, width,
            height};
}

TWindowFontChoice ChooseWindowFont(std::string_view Stored,
                                   const std::function<bool(const std::string&)>& IsInstalled) {
    TWindowFontChoice choice;
    // The placeholder ? is replaced by kDefaultWindowFont before decoding; any other string is
    // decoded as stored.
    DecodeFontString(choice.Font, Stored == "?" ? std::string_view(kDefaultWindowFont) : Stored);
    // With no IsInstalled callback the decoded font is used as is. DesktopSize is set only when
    // the decoded record equals a default-constructed TFontRecord.
    if (IsInstalled && !IsInstalled(choice.Font.Name)) {
        choice.DesktopFamily = true;
        choice.DesktopSize = choice.Font == TFontRecord{};
    }
    return choice;
}

} // namespace kalvo
