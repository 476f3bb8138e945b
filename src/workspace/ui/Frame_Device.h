#pragma once
// The workspace of one device: the settings inspector with its slider on the
// left, the readings inspector in a tab on the right, and a status bar with
// the slave ID and the last message (a refused edit, a failed write). The
// frame owns the polling device; the inspectors appear once it monitors.
//
// GUI thread only. Close with CloseFrame (or delete the frame): the views
// let go of the device first, then the device is released, never deleted
// inside one of its own handlers.
#include "workspace/FrameHost.h"
#include "workspace/FrameEnable.h"
#include "workspace/InspectorDevice.h"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QAction;
class QSplitter;
class QToolBar;
class QVBoxLayout;
class QTabWidget;
class TCustomIniFile;

namespace kalvo {
class IDispatcher;
class IUserInterface;
class TFastStopThread;
class TSettingsLoad;
} // namespace kalvo

namespace kalvo::ui {

class TInspectorModel;
class TInspectorView;
class TTrackBarView;
class TStatusBar;

// One communication block of the frame's device: the slave ID, the result
// and the frames sent and received (copied inside the transaction, so they
// are this device's own).
using TBlockDoneEvent = std::function<void(uint8_t id, TModException result,
                                           const TModRxTxLog& sent, const TModRxTxLog& received)>;
using TSerialNumberEvent = std::function<void(uint32_t serialNumber)>;

// Where the slider sits in the settings column.
enum TSliderPos { spNone = 0, spBottom = 1, spTop = 2 };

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

    // ---- what the device list sets and hears
    // Keeps the relay coil "coRelay" OFF (and read-only) while on; a device
    // without the coil is looked at again until it has one. Only a change
    // does anything; switching off stops and joins the worker.
    void SetFastStop(bool on);
    bool FastStop() const { return FFastStop; }
    // Called after every communication block of the device, on the thread
    // that ran it (the polling thread, or a writer of the device). It must
    // not wait for the main thread. Once SetOnBlockDone returns, the old
    // callback is neither running nor called again.
    void SetOnBlockDone(TBlockDoneEvent e);
    // On the main thread whenever the serial number panel is rewritten.
    void SetOnSerialNumberChanged(TSerialNumberEvent e) { FOnSerialNumberChanged = std::move(e); }
    // The device's serial number as last read; 0 before.
    uint32_t SerialNumber() const { return FSerialNumber; }
    // Passed to the device: the state only climbs (no fall back to
    // identification on a failed read).
    void SetStateUpOnly(bool on);
    void SetSliderPosition(int position); // a TSliderPos
    TSliderPos SliderPosition() const { return FShowSlider; }
    // Retries after a failed request: the device's tries become retries + 1
    // (1 for 0 or less).
    void SetRetries(int retries);
    int Retries() const;
    void SetSkipUnusedRegisters(bool on);
    // Where questions to the user go (the password dialog); the frame's own
    // Qt dialogs when none is set. Not owned.
    void SetUserInterface(IUserInterface* ui) { FUi = ui; }
    // The password dialog ("Enter password"); none when cancelled. Main thread.
    std::optional<std::string> AskPassword();

    // ---- actions
    QAction* Action(TFrameAction action) const { return FActions[action]; }
    TFrameEnable& Enable() { return *FEnable; }
    QToolBar* MainToolBar() const { return FToolBarMain; }
    QToolBar* SettingsToolBar() const { return FToolBarSettings; }
    // Whether this is the only device in the list (clone needs another).
    void SetIsSingleDevice(bool single);
    // A store (or download) running on its worker.
    bool Busy() const;
    // Saves the settings or readings shown, loads a settings file; each
    // tells a failure in a dialog. Main thread; the load's writes go out
    // through the polling thread.
    bool SaveSettings(const std::string& filename);
    bool SaveReadings(const std::string& filename);
    void LoadSettings(const std::string& filename);
    bool LoadingSettings() const;

    // The status bar's message panel.
    QString Message() const;
    static constexpr int kCaptionPanel = 0;
    static constexpr int kTableIdPanel = 1;
    static constexpr int kDescriptionPanel = 2;
    static constexpr int kVersionPanel = 3;
    static constexpr int kSerialnumberPanel = 4;
    static constexpr int kDataAgePanel = 5;
    static constexpr int kMessagePanel = 6;

private:
    void StateChanged(TThreadDevState state);
    void ShowMessage(const QString& text);
    void ReleaseDevice();
    void ShowDataAge();
    void ShowSerialNumber(uint32_t serialNumber);
    void ShowVersion(const std::string& version);
    void StopFastStop();
    void CreateActions();
    IUserInterface& Ui();
    TInspectorModel* FPopupModel = nullptr; // the inspector row a context menu is for
    int FPopupRow = -1;
    void Execute(TFrameAction action);
    void StoreSettings();
    void JoinWorker();
    void DescriptionReady(const TRegisterSetHandle& set);
    void ShowInspectorMenu(TInspectorView* view, const QPoint& at);
    std::array<QAction*, faCount> FActions{};
    std::vector<std::unique_ptr<IEnableTarget>> FTargets;
    std::unique_ptr<TFrameEnable> FEnable;
    QToolBar* FToolBarMain = nullptr;
    QToolBar* FToolBarSettings = nullptr;
    std::thread FWorker; // a store on the bus
    std::atomic<bool> FWorkerDone{true};
    std::unique_ptr<TSettingsLoad> FLoad;
    // What threads of the device reach: the block trace and the password
    // question. Kept by the device's handlers, so it outlives the frame.
    struct TLink {
        std::mutex lock; // held while blockDone runs
        TBlockDoneEvent blockDone;
        uint8_t id = 0;
        IDispatcher* dispatcher = nullptr;
        QPointer<TFrame_Device> frame; // main thread only
    };
    std::shared_ptr<TLink> FLink;
    bool FFastStop = false;
    std::unique_ptr<TFastStopThread> FFastStopThread;
    TSerialNumberEvent FOnSerialNumberChanged;
    uint32_t FSerialNumber = 0;
    TSliderPos FShowSlider = spTop;
    IUserInterface* FUi = nullptr;
    std::unique_ptr<IUserInterface> FOwnUi;
    IDispatcher* FDispatcher = nullptr;

    uint8_t FId;
    std::unique_ptr<TModbusInspectorMasterDevice> FDevice;
    TInspectorModel* FSettingsModel = nullptr;
    TInspectorModel* FReadingsModel = nullptr;
    TInspectorView* FSettingsView = nullptr;
    TInspectorView* FReadingsView = nullptr;
    TTrackBarView* FTrackbar = nullptr;
    QWidget* FTrackbarPanel = nullptr;
    QVBoxLayout* FPropLayout = nullptr;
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
// A device list entry's live form: a new frame set up as the request says,
// its events going to the entry; the frame closes with the returned object.
std::unique_ptr<IDeviceListFrame>
CreateDeviceListFrame(QWidget* parent, tModbusMasterProtocol* protocol, TCustomIniFile* description,
                      const TDeviceFrameRequest& request, TDeviceFrameEvents events);

} // namespace kalvo::ui
