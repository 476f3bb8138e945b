#pragma once
// The workspace of one device: the settings inspector with its slider on the
// left, the readings inspector in a tab on the right, and a status bar with
// the slave ID and the last message (a refused edit, a failed write). The
// frame owns the polling device; the inspectors appear once it monitors.
//
// GUI thread only. Close with CloseFrame (or delete the frame): the views
// let go of the device first, then the device is released, never deleted
// inside one of its own handlers.
#include "workspace/InspectorDevice.h"

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class QSplitter;
class QTabWidget;
class TCustomIniFile;

namespace kalvo {
class IDispatcher;
}

namespace kalvo::ui {

class TInspectorModel;
class TInspectorView;
class TTrackBarView;
class TStatusBar;

class TFrame_Device : public QWidget {
    Q_OBJECT
public:
    // description: the merged device description data (not owned, outlives
    // the frame's device). dispatcher: where the device's events reach the
    // GUI thread; the program's main dispatcher when none.
    TFrame_Device(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                  TCustomIniFile* description, IDispatcher* dispatcher = nullptr);
    ~TFrame_Device() override;

    // Lets go of the device and deletes the frame later; once only.
    void CloseFrame();

    TModbusInspectorMasterDevice* Device() const { return FDevice.get(); }
    uint8_t id() const { return FId; }
    TInspectorModel* SettingsModel() const { return FSettingsModel; }
    TInspectorModel* ReadingsModel() const { return FReadingsModel; }
    TInspectorView* SettingsInspector() const { return FSettingsView; }
    TInspectorView* ReadingsInspector() const { return FReadingsView; }
    TTrackBarView* Trackbar() const { return FTrackbar; }
    QSplitter* ClientPanel() const { return FClient; }
    TStatusBar* StatusBar() const { return FStatusBar; }
    // Reasons to poll the device fast (its monitor sleep 25 ms while any
    // holds, 500 ms otherwise): a script runs, it is selected in the device
    // list, it is the only device, it is being logged.
    enum TWakeFlag { Wake_Script = 0, Wake_Selected = 2, Wake_Single = 3, Wake_Logging = 4 };
    void SetWake(TWakeFlag flag, bool on);
    bool Wake(TWakeFlag flag) const;
    static constexpr int kFastSleep = 25, kSlowSleep = 500;

    // The status bar's message panel.
    QString Message() const;
    static constexpr int kCaptionPanel = 0;
    static constexpr int kDataAgePanel = 5;
    static constexpr int kMessagePanel = 6;

private:
    void StateChanged(TThreadDevState state);
    void ShowMessage(const QString& text);
    void ReleaseDevice();
    void ShowDataAge();

    uint8_t FId;
    std::unique_ptr<TModbusInspectorMasterDevice> FDevice;
    TInspectorModel* FSettingsModel = nullptr;
    TInspectorModel* FReadingsModel = nullptr;
    TInspectorView* FSettingsView = nullptr;
    TInspectorView* FReadingsView = nullptr;
    TTrackBarView* FTrackbar = nullptr;
    QWidget* FTrackbarPanel = nullptr;
    QSplitter* FClient = nullptr;
    QTabWidget* FReadbacks = nullptr;
    TStatusBar* FStatusBar = nullptr;
    bool FClosing = false;
    // When inputs were last read; none before the first read.
    std::optional<std::chrono::steady_clock::time_point> FLastUpdate;
    mutable std::mutex FWakeLock;
    uint32_t FWake = 0;
};

// What the main window calls to show the device selected in its list: a new
// frame, already polling, filling parent.
QWidget* CreateDeviceFrame(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                           TCustomIniFile* description);
// Closes a frame made by CreateDeviceFrame (nothing for other widgets).
void CloseDeviceFrame(QWidget* frame);

} // namespace kalvo::ui
