#pragma once
// The program's one top-level window. It places the actions, toolbars,
// device panel and status bar and hands every decision to the controllers:
// start-up and shutdown to TStartupController, the connection to
// TConnectionController, enabled states to the enable managers.
//
// Thread: GUI thread only. Workers reach it through the dispatcher.
#include "shell/Connection.h"
#include "shell/DeviceList.h"
#include "shell/DeviceManagement.h"
#include "shell/MainActions.h"
#include "shell/MainEnable.h"
#include "shell/StartupController.h"
#include "shell/SupportController.h"
#include "shell/UpdateController.h"
#include "widgets/QtUserInterface.h"

#include <QMainWindow>
#include <QMenu>
#include <array>
#include <atomic>
#include <functional>
#include <memory>

class QAction;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QSplitter;
class QToolBar;
class QToolButton;

namespace kalvo::ui {

class TComPortMonitor;
class TForm_RichEdit;
class TForm_SelectIP;
class TForm_Splash;
class TStatusBar;

// The Connect menu marks the action bound to the Connect button with a
// dash-dot frame.
class TConnectMenu : public QMenu {
    Q_OBJECT
public:
    using QMenu::QMenu;
    void SetMarked(QAction* action) {
        FMarked = action;
        update();
    }
    QAction* Marked() const { return FMarked; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QAction* FMarked = nullptr;
};

class TForm_Main : public QMainWindow,
                   public IConnectionView,
                   public IMainWindowHost,
                   public IDeviceListHost {
    Q_OBJECT
public:
    // Runs FormCreate; FormActivate follows when the window is first shown.
    explicit TForm_Main(TStartupEnvironment env, QWidget* parent = nullptr);
    // Runs FormDestroy. The program's last step: what still uses the
    // connection (a scan, an ID change, polling threads) is stopped and
    // waited for here, bounded by a request's time-out each.
    ~TForm_Main() override;
    // A terminate signal, Ctrl+C in the terminal or a logout: closes as the
    // user's close does, without asking.
    void Terminate();

    QAction* Action(TMainAction id) const { return FActions[std::size_t(id)]; }
    TStatusBar* StatusPanels() const { return FStatusBar; }
    QToolButton* ConnectButton() const { return FConnectButton; }
    TConnectMenu* ConnectMenu() const { return FConnectMenu; }
    QToolBar* RightToolBar() const { return FRightToolBar; }
    QLabel* DevicePanelCaption() const { return FDeviceCaption; }
    // How a list entry gets its live form: a workspace frame in the device
    // panel (parent), polling its device. The program sets it (the frames
    // live in the workspace library); without it entries stay offline.
    using TDeviceFrameFactory = std::function<std::unique_ptr<IDeviceListFrame>(
        QWidget* parent, tModbusMasterProtocol* protocol, TCustomIniFile* description,
        const TDeviceFrameRequest& request, TDeviceFrameEvents events)>;
    void SetDeviceFrameFactory(TDeviceFrameFactory factory) { FFrameFactory = std::move(factory); }
    // The selected entry's live frame, or nullptr.
    IDeviceListFrame* DeviceFrame() const;
    TDeviceList& Devices() { return *FList; }
    QListWidget* DeviceList() const { return FDeviceList; }
    QMenu* DeviceListMenu() const { return FListMenu; }
    TConnectionController& Connection() { return *FConnection; }
    TStartupController& Startup() { return *FStartup; }
    TMainEnableManagers& Managers() { return *FManagers; }
    TQtUserInterface& Ui() { return FUi; }
    bool FullScreen() const { return FFullScreen; }
    void SetFullScreen(bool on);
    // Program information in the rich-text viewer (modal).
    void ViewProgramInfo();
    // Program Settings and Import Device Definitions from File
    // (Form_SettingsActions.cpp).
    void ProgramSettingsExecute();
    void ImportDefinitionsExecute();
    // The update checks (Form_SettingsActions.cpp).
    TUpdateController& Updates() { return *FUpdates; }
    TSupportController& Support() { return *FSupport; }

    // IConnectionView and IMainWindowHost
    void SetStatusPanel(int index, const std::string& text) override;
    void SetDevicePanelCaption(const std::string& caption) override;
    void BindConnectButton(TMainAction action) override;
    bool SelectIP(const std::string& caption, TSelectIPValues& values, bool showReuse) override;
    void Log(const std::string& text) override;
    void ReloadDeviceData() override;
    std::vector<std::string> ComPorts() override;
    void CloseActiveQuestion() override;
    bool PowerLineSetup(const std::string& port) override;
    void ConnectionOpened(tModbusMasterProtocol& protocol) override;
    // IDeviceListHost
    tModbusMasterProtocol* Protocol() override { return FOpenProtocol; }
    bool AddDeviceEntry(uint8_t id, const std::string& forcedTable) override;
    void DeleteDeviceEntry(uint8_t id) override;
    std::vector<uint8_t> ListedIds() override;
    std::optional<uint8_t> SelectedId() override;
    TAdvModbusMasterDevice* SelectedLiveDevice() override;
    void BusyChanged(bool busy) override;
    void MarkCommunicating(uint8_t id) override;
    std::string DefaultDevices() override;
    void SetDefaultDevices(const std::string& CommaText) override;
    TDeviceManagement& DeviceManagement() { return *FDeviceManagement; }
    TDispatchTask ConnectionClosing() override;

    void SetCaption(const std::string& caption) override;
    void ClearStatusPanels() override;
    void CreateEnableManagers() override;
    void SetNonAutoDevices(const std::vector<std::string>& sections) override;
    void ApplyStartupConditions(const TStartupConditions& conditions) override;
    bool AddDeviceEntry(const TDeviceEntryRequest& request) override;
    void RefreshDefaultMarks() override;
    bool FontFamilyInstalled(const std::string& family) override;
    void ApplyFont(const TWindowFontChoice& font) override;
    std::vector<TMonitor> Monitors() override;
    void SetWindowRect(const TRect& rect) override;
    void SetWindowState(int state) override;
    bool HasProtocol() override;
    void OpenSerial(const std::string& port, TTransMode format, TConnectionType type, TBaud bitrate,
                    bool force) override;
    void OpenTcp(const std::string& host, int port, bool persistent) override;
    void OpenUdp(const std::string& host, int port) override;
    void RestoreConnectAction() override;
    bool ProgramUpdateCheckEnabled() override;
    void StartProgramUpdateCheck() override;
    void StartDeviceUpdateCheck() override;
    bool DeviceUpdateCheckEnabled() override;
    void SetDeviceUpdateRunning(bool running) override;
    void ExecuteConnectSerial() override;
    void ShowSplash() override;
    int BusyDeviceCount() override;
    void StopBusWork(std::function<void()> then) override;
    void Disconnect() override;
    TRect WindowRect() override;
    int WindowState() override;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateActions();
    void CreateLayout();
    QToolButton* DropDown(QToolBar* bar, QMenu* menu, QAction* main);
    void Run(TMainAction id);
    void AutoHide(const QPoint& global);
    void RightToolBarChanged();
    // The list view after the entries or the selection changed, and one
    // entry's caption, icons and tooltip.
    void RebuildDeviceList();
    void UpdateDeviceItem(uint8_t id);
    QListWidgetItem* DeviceItem(uint8_t id) const;
    TDeviceFrameSettings FrameSettings() const;
    // The four Fast Stop buttons after its state or enabled state changed.
    void FastStopChanged();
    // Fast Stop on or off, and its key, from the settings.
    void ApplyFastStopSettings(bool used, int shortcut);
    // Closing: the connection goes first (after the bus work), then, once
    // no dialog loop is on the stack, the settings are written and the
    // window closes. Nothing waits meanwhile.
    void CloseConnectionThen(std::function<void()> then);
    void FinishClose();
    void SaveOnClose();
    // A frame the list is done with; kept while a dialog's loop runs.
    void DisposeFrame(std::unique_ptr<IDeviceListFrame> frame);
    void ReleaseHeldFrames();

    TQtUserInterface FUi;
    std::array<QAction*, kMainActionCount> FActions{};
    std::vector<std::unique_ptr<IEnableTarget>> FTargets;
    std::unique_ptr<TMainEnableManagers> FManagers;
    std::unique_ptr<TConnectionController> FConnection;
    std::unique_ptr<TStartupController> FStartup;
    std::unique_ptr<TUpdateController> FUpdates;
    std::unique_ptr<TSupportController> FSupport;
    void CreateUpdates();

    QWidget* FTopPanel = nullptr;
    QToolBar* FMainToolBar = nullptr;
    QToolBar* FRightToolBar = nullptr;
    QToolButton* FConnectButton = nullptr;
    TConnectMenu* FConnectMenu = nullptr;
    QToolButton* FFullScreenButton = nullptr;
    QWidget* FListPanel = nullptr;
    QListWidget* FDeviceList = nullptr;
    QMenu* FListMenu = nullptr;
    QFrame* FDevicePanel = nullptr;
    QLabel* FDeviceCaption = nullptr;
    TStatusBar* FStatusBar = nullptr;
    TForm_Splash* FSplash = nullptr;
    TComPortMonitor* FPorts = nullptr;

    TDeviceFrameFactory FFrameFactory;
    std::unique_ptr<TDeviceList> FList;
    bool FRebuilding = false;
    std::array<QToolButton*, 4> FFastStopButtons{};
    tModbusMasterProtocol* FOpenProtocol = nullptr;
    // The descriptions the frames' devices read: a copy of the merged store
    // taken at each connect, kept while any device may still read it (a
    // released device finishes its step after its frame has gone).
    std::vector<std::shared_ptr<TCustomIniFile>> FDescriptions;
    // The IDs 1..255 not in the list, ascending.
    std::vector<int> FAvailableIds;
    std::vector<std::string> FNonAutoDevices; // the types Add Device By Id as Type offers
    std::unique_ptr<TDeviceManagement> FDeviceManagement;

    bool FActivated = false;
    bool FClosing = false; // a close is on its way
    bool FTerminating = false;
    bool FClosed = false;
    std::vector<std::unique_ptr<IDeviceListFrame>> FHeldFrames;
    // Their count, for the closing job on its worker: the port closes only
    // once they are gone.
    std::shared_ptr<std::atomic<int>> FHeldFrameCount = std::make_shared<std::atomic<int>>(0);
    bool FFullScreen = false;
    Qt::WindowStates FSavedState;
    QRect FSavedGeometry;
};

} // namespace kalvo::ui
