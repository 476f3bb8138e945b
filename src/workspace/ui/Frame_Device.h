#pragma once
// The widgets of one device's workspace: the settings inspector with its
// slider on the left, the readings inspector in a tab on the right, the
// toolbars and a status bar. What they do is the controller's
// (workspace/DeviceFrame); this class builds them and forwards.
//
// GUI thread only. Close with CloseFrame: the views let go of the device,
// the controller releases it, and the frame is deleted once no dialog loop
// is on the stack.
#include "workspace/DeviceFrame.h"

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QDialog;
class QSplitter;
class QToolBar;
class QVBoxLayout;
class QTabWidget;
class TCustomIniFile;

namespace kalvo {
class IDispatcher;
class IUserInterface;
class IServiceDialogs;
class TServiceCommands;
class TServiceCalibrate;
class TFirmwareUpload;
} // namespace kalvo

namespace kalvo::ui {

class TInspectorModel;
class TInspectorView;
class TTrackBarView;
class TStatusBar;
class TLogView;
class TScriptView;

// One communication block of the frame's device: the slave ID, the result
// and the frames sent and received (copied inside the transaction, so they
// are this device's own).
using TBlockDoneEvent = std::function<void(uint8_t id, TModException result,
                                           const TModRxTxLog& sent, const TModRxTxLog& received)>;
using TSerialNumberEvent = std::function<void(uint32_t serialNumber)>;

// Where the slider sits in the settings column.
enum TSliderPos { spNone = 0, spBottom = 1, spTop = 2 };

class TFrame_Device : public QWidget, private IDeviceFrameView {
    Q_OBJECT
public:
    // description: the merged device description data (not owned, outlives
    // the frame's device). dispatcher: where the device's events reach the
    // GUI thread; the program's main dispatcher when none.
    TFrame_Device(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                  TCustomIniFile* description, IDispatcher* dispatcher = nullptr);
    ~TFrame_Device() override;

    // Lets go of the device and deletes the frame once the device is
    // released and no dialog loop is on the stack; once only.
    void CloseFrame();

    TDeviceFrame& Controller() { return *FController; }
    TServiceCommands& Service();
    TModbusInspectorMasterDevice* Device() const { return FController->Device(); }
    uint8_t id() const { return FController->Id(); }
    TInspectorModel* SettingsModel() const { return FSettingsModel; }
    TInspectorModel* ReadingsModel() const { return FReadingsModel; }
    TInspectorView* SettingsInspector() const { return FSettingsView; }
    TInspectorView* ReadingsInspector() const { return FReadingsView; }
    TTrackBarView* Trackbar() const { return FTrackbar; }
    QSplitter* ClientPanel() const { return FClient; }
    TStatusBar* StatusBar() const { return FStatusBar; }
    using TWakeFlag = TDeviceFrame::TWakeFlag;
    static constexpr TWakeFlag Wake_Script = TDeviceFrame::Wake_Script;
    static constexpr TWakeFlag Wake_Selected = TDeviceFrame::Wake_Selected;
    static constexpr TWakeFlag Wake_Single = TDeviceFrame::Wake_Single;
    static constexpr TWakeFlag Wake_Logging = TDeviceFrame::Wake_Logging;
    static constexpr int kFastSleep = TDeviceFrame::kFastSleep;
    static constexpr int kSlowSleep = TDeviceFrame::kSlowSleep;
    void SetWake(TWakeFlag flag, bool on) { FController->SetWake(flag, on); }
    bool Wake(TWakeFlag flag) const { return FController->Wake(flag); }

    // ---- what the device list sets and hears (see TDeviceFrame)
    void SetFastStop(bool on) { FController->SetFastStop(on); }
    bool FastStop() const { return FController->FastStop(); }
    bool FastStopWithoutRelay() const { return FController->FastStopWithoutRelay(); }
    void SetFastStopShortcut(int key);
    void SetOnBlockDone(TBlockDoneEvent e) { FController->SetOnBlockDone(std::move(e)); }
    void SetOnSerialNumberChanged(TSerialNumberEvent e) {
        FController->SetOnSerialNumberChanged(std::move(e));
    }
    uint32_t SerialNumber() const { return FController->SerialNumber(); }
    void SetStateUpOnly(bool on) { FController->SetStateUpOnly(on); }
    void SetSliderPosition(int position); // a TSliderPos
    TSliderPos SliderPosition() const { return FShowSlider; }
    void SetRetries(int retries) { FController->SetRetries(retries); }
    int Retries() const { return FController->Retries(); }
    void SetSkipUnusedRegisters(bool on) { FController->SetSkipUnusedRegisters(on); }
    // Where questions to the user go; the frame's own Qt dialogs when none
    // is set. Not owned.
    void SetUserInterface(IUserInterface* ui) { FUi = ui; }
    std::optional<std::string> AskPassword() { return FController->AskPassword(); }

    // ---- actions
    QAction* Action(TFrameAction action) const { return FActions[action]; }
    TFrameEnable& Enable() { return FController->Enable(); }
    QToolBar* MainToolBar() const { return FToolBarMain; }
    QToolBar* SettingsToolBar() const { return FToolBarSettings; }
    void SetIsSingleDevice(bool single) { FController->SetIsSingleDevice(single); }
    bool Busy() const { return FController->Busy(); }
    bool SaveSettings(const std::string& filename) { return FController->SaveSettings(filename); }
    bool SaveReadings(const std::string& filename) { return FController->SaveReadings(filename); }
    void LoadSettings(const std::string& filename) { FController->LoadSettings(filename); }
    bool LoadingSettings() const { return FController->LoadingSettings(); }
    // Brings the Logging tab to the front (a script's Trace.Show).
    void ShowLoggingTab();
    // The Scripting tab; LoadScript takes a script file into its editor.
    TScriptView* ScriptView() const { return FScriptView; }
    bool LoadScript(const std::string& path);

    // The status bar's message panel.
    QString Message() const;
    static constexpr int kCaptionPanel = fpCaption;
    static constexpr int kTableIdPanel = fpTableId;
    static constexpr int kDescriptionPanel = fpDescription;
    static constexpr int kVersionPanel = fpVersion;
    static constexpr int kSerialnumberPanel = fpSerialnumber;
    static constexpr int kDataAgePanel = fpDataAge;
    static constexpr int kMessagePanel = fpMessage;

private:
    // IDeviceFrameView
    void SetPanelText(int index, const std::string& text) override;
    void RepaintSettings() override;
    void DeselectSettings(const TModbusMasterRegister* reg) override;
    void DetachDevice() override;
    void OpenUrl(const std::string& url) override;

    void CreateActions();
    void ApplyShortcuts();
    IUserInterface& Ui();
    void Execute(TFrameAction action);
    void ShowInspectorMenu(TInspectorView* view, const QPoint& at);
    TModbusMasterRegister* PopupRegister(const TInspectorModel* model, int row) const;

    TInspectorModel* FPopupModel = nullptr; // the inspector row a context menu is for
    int FPopupRow = -1;
    std::array<QAction*, faCount> FActions{};
    std::vector<std::unique_ptr<IEnableTarget>> FTargets;
    std::unique_ptr<IUserInterface> FForwardUi; // the controller's way to Ui()
    std::unique_ptr<TDeviceFrame> FController;
    // The service commands; gone before the controller whose device they use.
    std::unique_ptr<IServiceDialogs> FServiceDialogs;
    std::unique_ptr<TServiceCommands> FService;
    // Calibration and firmware upload; their dialogs (made on first use) go
    // before them.
    std::unique_ptr<TServiceCalibrate> FCalibrate;
    std::unique_ptr<TFirmwareUpload> FUpload;
    QPointer<QDialog> FCalibrateForm, FUploadForm;
    void OpenCalibrate();
    void StartUpload();
    QToolBar* FToolBarMain = nullptr;
    QToolBar* FToolBarSettings = nullptr;
    TSliderPos FShowSlider = spTop;
    IUserInterface* FUi = nullptr;
    std::unique_ptr<IUserInterface> FOwnUi;
    TInspectorModel* FSettingsModel = nullptr;
    TInspectorModel* FReadingsModel = nullptr;
    TInspectorView* FSettingsView = nullptr;
    TInspectorView* FReadingsView = nullptr;
    TTrackBarView* FTrackbar = nullptr;
    QWidget* FTrackbarPanel = nullptr;
    QVBoxLayout* FPropLayout = nullptr;
    QSplitter* FClient = nullptr;
    QTabWidget* FReadbacks = nullptr;
    TLogView* FLogView = nullptr;
    TScriptView* FScriptView = nullptr;
    QWidget* FEventLogView = nullptr;
    TStatusBar* FStatusBar = nullptr;
    bool FClosing = false;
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
