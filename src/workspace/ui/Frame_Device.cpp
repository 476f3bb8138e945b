/*
 * Implements the device frame: toolbars built from FActions, a splitter holding the settings
 * inspector (with an optional trackbar) and the readback tabs, and a status bar. It creates the
 * TDeviceFrame controller and the services built on it (service commands, calibration, firmware
 * upload), which report back through this widget and through TForwardUi. Every action goes to
 * Execute, which checks the controller's enable state, handles interface-only actions here and
 * passes the rest to the service or the controller. Teardown is ordered: the upload and
 * encapsulation stop, the controller closes, and the dialogs and tabs go before the parts they
 * show. CreateDeviceListFrame configures a frame from a request and wraps it in a TFrameEntry,
 * which closes the frame when destroyed.
 */
#include "workspace/ui/Frame_Device.h"
#include "workspace/ui/Form_OptionsSelect.h"
#include "workspace/ui/Form_Calibrate.h"
#include "workspace/ui/Form_Upload.h"

#include "common/Dispatcher.h"
#include "common/StringListTypes.h"
#include "widgets/Accessibility.h"
#include "widgets/DialogTracker.h"
#include "widgets/Icons.h"
#include "widgets/QtText.h"
#include "widgets/QtUserInterface.h"
#include "widgets/StatusBar.h"
#include "widgets/ToolbarTools.h"
#include "workspace/InspectorActions.h"
#include "workspace/ui/DeviceInfoView.h"
#include "workspace/ui/EventLogView.h"
#include "workspace/ui/InspectorView.h"
#include "workspace/ui/LogView.h"
#include "workspace/ui/ScriptView.h"
#include "workspace/ui/TrackBarView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

namespace kalvo::ui {

namespace {

// Carries the controller's enable and visible state for one action onto its QAction.
class TActionTarget : public IEnableTarget {
public:
    explicit TActionTarget(QAction* a) : FAction(a) {}
    void SetEnabled(bool e) override { FAction->setEnabled(e); }
    void SetVisible(bool v) override { FAction->setVisible(v); }

private:
    QAction* FAction;
};

// Only visibility applies to a widget target: SetEnabled is ignored. The frame uses one for the
// client splitter.
class TWidgetTarget : public IEnableTarget {
public:
    explicit TWidgetTarget(QWidget* w) : FWidget(w) {}
    void SetEnabled(bool) override {}
    void SetVisible(bool v) override { FWidget->setVisible(v); }

private:
    QWidget* FWidget;
};

QToolBar* MakeToolBar(QWidget* parent, const char* name, int iconSize) {
    auto* bar = new QToolBar(parent);
    bar->setObjectName(name);
    bar->setIconSize(QSize(iconSize, iconSize));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return bar;
}

// The controller's questions go to whatever user interface the frame has
// at the moment (a test's scripted one, or the frame's own dialogs).
class TForwardUi : public IUserInterface {
public:
    // FUi is called again on every forwarded call, so a user interface swapped in later takes over
    // at once.
    explicit TForwardUi(std::function<IUserInterface&()> ui) : FUi(std::move(ui)) {}
    void Message(TMessageKind kind, const std::string& caption, const std::string& text) override {
        FUi().Message(kind, caption, text);
    }
    TConfirmAnswer Confirm(const std::string& caption, const std::string& text,
                           bool withCancel) override {
        return FUi().Confirm(caption, text, withCancel);
    }
    std::optional<std::string> Input(const std::string& caption, const std::string& prompt,
                                     const std::string& initial, bool password) override {
        return FUi().Input(caption, prompt, initial, password);
    }
    std::optional<int> Select(const std::string& caption, const std::vector<std::string>& items,
                              int selected, const std::string& checkCaption,
                              bool* checked) override {
        return FUi().Select(caption, items, selected, checkCaption, checked);
    }
    std::optional<std::string> OpenFile(const std::string& caption, const std::string& directory,
                                        const std::vector<TFileFilter>& filters) override {
        return FUi().OpenFile(caption, directory, filters);
    }
    std::optional<std::string> SaveFile(const std::string& caption, const std::string& suggested,
                                        const std::vector<TFileFilter>& filters) override {
        return FUi().SaveFile(caption, suggested, filters);
    }
    void BeginBusy() override { FUi().BeginBusy(); }
    void EndBusy() override { FUi().EndBusy(); }
    std::unique_ptr<IProgress> StartProgress(const std::string& caption, int max) override {
        return FUi().StartProgress(caption, max);
    }

private:
    std::function<IUserInterface&()> FUi;
};

} // namespace

TFrame_Device::TFrame_Device(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                             TCustomIniFile* description, IDispatcher* dispatcher)
    : QWidget(parent) {
    setObjectName("Frame_Device");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Must run first: the toolbars below take actions from FActions, and it pushes one target per
    // action into FTargets in action order.
    CreateActions();
    FToolBarMain = MakeToolBar(this, "ToolBar_Main", 32);
    // faCount in these lists marks a separator, not an action.
    for (TFrameAction a :
         {faFlash, faCount, faSetSerialNumber, faSetScales, faSetConfigRegister,
          faSetExtensionBoard, faSetFlagRegister, faCalibrate, faSweepEEPROM, faCount, faSetCom,
          faSyncClock, faCount, faScriptGo, faScriptStop, faCount, faDeviceHelp}) {
        if (a == faCount)
            FToolBarMain->addSeparator();
        else
            FToolBarMain->addAction(FActions[a]);
    }
    layout->addWidget(FToolBarMain);

    FClient = new QSplitter(Qt::Horizontal, this);
    FClient->setObjectName("Panel_Client");
    FClient->setChildrenCollapsible(false);
    auto* prop = new QWidget(FClient);
    prop->setObjectName("Panel_Client_Prop");
    prop->setMinimumWidth(200);
    auto* propLayout = new QVBoxLayout(prop);
    propLayout->setContentsMargins(0, 0, 0, 0);
    propLayout->setSpacing(0);
    FTrackbarPanel = new QWidget(prop);
    FTrackbarPanel->setObjectName("Panel_Trackbar");
    FTrackbarPanel->setFixedHeight(50);
    auto* barLayout = new QVBoxLayout(FTrackbarPanel);
    barLayout->setContentsMargins(6, 4, 6, 4);
    FTrackbar = new TTrackBarView(FTrackbarPanel, FTrackbarPanel);
    FTrackbar->setObjectName("Trackbar_Settings");
    barLayout->addWidget(FTrackbar);
    // Hidden until SetSliderPosition places it above or below the inspector.
    FTrackbarPanel->hide();
    FSettingsModel = new TInspectorModel(TInspectorSide::Settings, this);
    FSettingsView = new TInspectorView(FSettingsModel, prop);
    FSettingsView->setObjectName("CommonInspector_Settings");
    FPropLayout = propLayout;
    FToolBarSettings = MakeToolBar(prop, "ToolBar_Settings", 24);
    for (TFrameAction a : {faDownload, faStore, faCount, faSaveSettings, faLoadSettings, faCount,
                           faClone, faEncapsulationOpen, faEncapsulationClose, faReadMACList}) {
        if (a == faCount)
            FToolBarSettings->addSeparator();
        else
            FToolBarSettings->addAction(FActions[a]);
    }
    FActions[faReadMACList]->setToolTip("Read MAC address list from text file");
    propLayout->addWidget(FToolBarSettings);
    propLayout->addWidget(FTrackbarPanel);
    propLayout->addWidget(FSettingsView, 1);

    FReadbacks = new QTabWidget(FClient);
    FReadbacks->setObjectName("PageControl_Readbacks");
    FReadbacks->setMinimumWidth(200);
    FReadbacks->setDocumentMode(true);
    FReadingsModel = new TInspectorModel(TInspectorSide::Readings, this);
    auto* readingsPage = new QWidget(FReadbacks);
    auto* readingsLayout = new QVBoxLayout(readingsPage);
    readingsLayout->setContentsMargins(0, 0, 0, 0);
    readingsLayout->setSpacing(0);
    QToolBar* readingsBar = MakeToolBar(readingsPage, "ToolBar_Readings", 24);
    readingsBar->addAction(FActions[faSaveReadings]);
    readingsLayout->addWidget(readingsBar);
    FReadingsView = new TInspectorView(FReadingsModel, readingsPage);
    FReadingsView->setObjectName("CommonInspector_Readings");
    readingsLayout->addWidget(FReadingsView, 1);
    FReadbacks->addTab(readingsPage, "Readings");
    for (TInspectorView* view : {FSettingsView, FReadingsView}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& at) { ShowInspectorMenu(view, at); });
    }
    FClient->addWidget(prop);
    FClient->addWidget(FReadbacks);
    // The readings side needs room for its five tabs at the first-start size;
    // the settings keep the rest (a name cut short shows whole in its tip).
    FClient->setSizes({395, 435});
    // The inspectors show once the device monitors (the panel's manager).
    FClient->hide();
    // Pushed after the faCount action targets, so FTargets.back() is this widget target, which is
    // handed to the controller separately.
    FTargets.push_back(std::make_unique<TWidgetTarget>(FClient));
    layout->addWidget(FClient, 1);
    layout->addStretch(0);

    FStatusBar = new TStatusBar(this);
    FStatusBar->setObjectName("StatusBar");
    FStatusBar->setAccessibleName("Device status bar");
    FStatusBar->SetCopyAction(FActions[faStatusbarCopy]);
    layout->addWidget(FStatusBar);

    std::array<IEnableTarget*, faCount> targets{};
    // The first faCount entries are the action targets, at the index of their action.
    for (int i = 0; i < faCount; ++i) targets[std::size_t(i)] = FTargets[std::size_t(i)].get();
    FForwardUi = std::make_unique<TForwardUi>([this]() -> IUserInterface& { return Ui(); });
    FController = std::make_unique<TDeviceFrame>(
        TDeviceFrame::TSetup{protocol, id, description, dispatcher},
        static_cast<IDeviceFrameView&>(*this), *FForwardUi, targets, FTargets.back().get());
    // Separators that end up next to each other or at a bar's edge are tidied whenever the enabled
    // set changes. The tidy also runs once now.
    FController->Enable().OnTidy = [this] {
        TidySeparators(FToolBarMain);
        TidySeparators(FToolBarSettings);
    };
    FController->Enable().OnTidy();
    FServiceDialogs = std::make_unique<TQtServiceDialogs>(this);
    FService =
        std::make_unique<TServiceCommands>(*FController, *FForwardUi, *FServiceDialogs, dispatcher);
    FCalibrate = std::make_unique<TServiceCalibrate>(*FController, *FForwardUi, dispatcher);
    FUpload = std::make_unique<TFirmwareUpload>(*FController, *FForwardUi, dispatcher);

    TModbusInspectorMasterDevice* device = FController->Device();
    auto* heldTimer = new QTimer(this);
    // The device is fetched on every tick because the controller may hold none.
    connect(heldTimer, &QTimer::timeout, this, [this] {
        if (auto* d = FController->Device()) d->RepaintHeldReadings();
    });
    heldTimer->start(250);
    auto* ageTimer = new QTimer(this);
    ageTimer->setObjectName("Timer_Age");
    // Once a second the data age is shown and the log gets its tick.
    connect(ageTimer, &QTimer::timeout, this, [this] {
        FController->ShowDataAge();
        FController->Log().Tick();
    });
    ageTimer->start(1000);
    FLogView = new TLogView(FReadbacks, FController->Log(), *FForwardUi, FActions[faSaveLogData],
                            FActions[faRestartLog]);
    FReadbacks->addTab(FLogView, "Logging");
    FReadbacks->addTab(new TDeviceInfoView(FReadbacks, FController->Info()), "Device Info");
    // Shown only for a device that keeps an event log (known once identified).
    auto* eventLog = new TEventLogView(FReadbacks, FController->EventLog(),
                                       FActions[faSaveEventlogData], FActions[faClearEventlogData],
                                       [this](bool available) {
                                           // FEventLogView is looked up when the callback runs,
                                           // after it has been assigned below.
                                           FReadbacks->setTabVisible(
                                               FReadbacks->indexOf(FEventLogView), available);
                                       });
    FEventLogView = eventLog;
    FReadbacks->addTab(eventLog, "Event Log");
    // Starts hidden or shown according to what the controller already knows.
    FReadbacks->setTabVisible(FReadbacks->indexOf(eventLog), FController->EventLog().Available());
    FScriptView = new TScriptView(
        FReadbacks, *FController, *FForwardUi,
        {FActions[faNewScipt], FActions[faOpenScript], FActions[faSaveScript],
         FActions[faScriptGo], FActions[faScriptStop]},
        [this] { RepaintSettings(); }, [this] { ShowLoggingTab(); });
    FReadbacks->addTab(FScriptView, "Scripting");
    // Switching tabs moves Ctrl+S and Ctrl+O between the settings files and the log export.
    connect(FReadbacks, &QTabWidget::currentChanged, this, [this] { ApplyShortcuts(); });
    FSettingsModel->SetDevice(device);
    FReadingsModel->SetDevice(device);
    FTrackbar->SetDevice(device);
    ApplyShortcuts();
    // A screen reader (and the end-to-end tests) find every control by name.
    NameControls(this);
    // Started last, once every view and service is wired to it.
    FController->Start();
}

TFrame_Device::~TFrame_Device() {
    // Deleted with its parent without CloseFrame: the views still let go first.
    if (FUpload) FUpload->Cancel();
    if (FController && !FController->Closing()) {
        FService->ReleaseEncapsulation();
        FController->Close();
    }
    // The dialogs' destructors clear the callbacks they installed in the services, so they must go
    // while those services still exist.
    delete FCalibrateForm;
    delete FUploadForm;
    FCalibrate.reset();
    FUpload.reset();
    // The tabs show parts the controller owns (log, scripts, event log): they
    // go while those parts still exist, not later with the widget's children.
    delete FReadbacks;
    FReadbacks = nullptr;
    FLogView = nullptr;
    FScriptView = nullptr;
    FEventLogView = nullptr;
    // The service commands hold the controller, so the controller is destroyed last.
    FService.reset();
    FController.reset();
}

TServiceCommands& TFrame_Device::Service() {
    return *FService;
}

// Guarded so repeated calls, or a later destructor, do not close twice.
void TFrame_Device::CloseFrame() {
    if (FClosing) return;
    FClosing = true;
    hide();
    // An upload still running and the encapsulation server let go of the
    // device first.
    if (FUpload) FUpload->Cancel();
    FService->ReleaseEncapsulation();
    FController->Close();
    // Not inside a dialog's loop: its caller may still hold this frame.
    WhenNoDialogRuns(this, [this] { deleteLater(); });
}

void TFrame_Device::SetPanelText(int index, const std::string& text) {
    FStatusBar->SetPanelText(index, QStr(text));
}

void TFrame_Device::RepaintSettings() {
    FSettingsModel->Repaint();
}

// A null register always clears the selection. Otherwise the selection clears only if the selected
// settings row shows that register.
void TFrame_Device::DeselectSettings(const TModbusMasterRegister* reg) {
    if (!reg) {
        FSettingsModel->SelectRow(-1);
        return;
    }
    const int selected = FSettingsModel->SelectedRow();
    if (selected < 0 || !Device()) return;
    const std::vector<TInspectorRow> shown = Device()->Shown(TInspectorSide::Settings);
    if (std::size_t(selected) < shown.size() && shown[std::size_t(selected)].reg == reg)
        FSettingsModel->SelectRow(-1);
}

void TFrame_Device::DetachDevice() {
    FTrackbar->SetDevice(nullptr);
    FSettingsModel->SetDevice(nullptr);
    FReadingsModel->SetDevice(nullptr);
}

void TFrame_Device::OpenUrl(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QStr(url)));
}

void TFrame_Device::SetSliderPosition(int position) {
    // Any value other than spNone or spBottom counts as spTop. For example, 7 places the trackbar
    // on top.
    const TSliderPos pos = position == spNone ? spNone : position == spBottom ? spBottom : spTop;
    if (pos == FShowSlider) return;
    FShowSlider = pos;
    // Taken out first, so moving it between top and bottom does not leave it in two places. With
    // spNone it also stops following the device.
    FPropLayout->removeWidget(FTrackbarPanel);
    if (pos == spNone) {
        FTrackbar->SetDevice(nullptr);
        FTrackbarPanel->hide();
        return;
    }
    const int inspector = FPropLayout->indexOf(FSettingsView);
    // Top puts it just before the settings inspector, bottom just after.
    FPropLayout->insertWidget(pos == spTop ? inspector : inspector + 1, FTrackbarPanel);
    FTrackbar->SetDevice(Device());
}

// With no user interface set, the frame builds its own dialogs once and keeps them.
IUserInterface& TFrame_Device::Ui() {
    if (!FUi) {
        if (!FOwnUi) FOwnUi = std::make_unique<TQtUserInterface>(this);
        FUi = FOwnUi.get();
    }
    return *FUi;
}

void TFrame_Device::CreateActions() {
    for (int i = 0; i < faCount; ++i) {
        const TFrameActionInfo& info = FrameActionInfo(TFrameAction(i));
        auto* a = new QAction(this);
        a->setObjectName(info.name);
        // A missing caption falls back to the hint and a missing hint to the caption, so both text
        // and tooltip are filled.
        a->setText(*info.caption ? info.caption : info.hint);
        a->setToolTip(*info.hint ? info.hint : info.caption);
        if (*info.icon) a->setIcon(Icon(info.icon));
        connect(a, &QAction::triggered, this, [this, i] { Execute(TFrameAction(i)); });
        FActions[std::size_t(i)] = a;
        FTargets.push_back(std::make_unique<TActionTarget>(a));
    }
    for (QAction* a : FActions) {
        // Shortcuts fire only while focus is inside this frame, so several frames on screen do not
        // compete for one key.
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(a);
    }
    // Clone follows its check mark, which a screen reader may toggle
    // without triggering the action.
    FActions[faClone]->setCheckable(true);
    // The triggered handler is dropped, and toggled drives Clone instead. A change the controller
    // refuses snaps the check mark back to the controller's state.
    disconnect(FActions[faClone], &QAction::triggered, this, nullptr);
    connect(FActions[faClone], &QAction::toggled, this, [this](bool on) {
        if (on != FController->CloneOn() && FController->Enable().Enabled(faClone))
            FController->SetCloneOn(on);
        FActions[faClone]->setChecked(FController->CloneOn());
    });
}

void TFrame_Device::SetFastStopShortcut(int key) {
    FController->SetFastStopShortcut(key);
    ApplyShortcuts();
}

void TFrame_Device::ApplyShortcuts() {
    // Ctrl+S and Ctrl+O act on the visible tab only: the settings files on
    // the Readings tab, the log export on the Logging tab. The emergency
    // stop's key is never taken: two actions on one key would run neither.
    const QKeySequence reserved(FController->FastStopShortcut());
    // True only while the Logging tab is the current tab.
    const bool logging = FLogView && FReadbacks->currentWidget() == FLogView;
    auto assign = [&](TFrameAction action, QKeySequence key, bool active = true) {
        // Example: if the emergency stop key is Ctrl+S, both Save Settings and Save Log Data get
        // no shortcut.
        FActions[action]->setShortcut(!active || key == reserved ? QKeySequence() : key);
    };
    assign(faSaveSettings, QKeySequence("ctrl+s"), !logging);
    assign(faLoadSettings, QKeySequence("ctrl+o"), !logging);
    assign(faSaveLogData, QKeySequence("ctrl+s"), logging);
    assign(faScriptGo, QKeySequence(Qt::Key_F9));
    assign(faScriptStop, QKeySequence(Qt::CTRL | Qt::Key_F9));
}

void TFrame_Device::ShowLoggingTab() {
    if (FLogView) FReadbacks->setCurrentWidget(FLogView);
}

bool TFrame_Device::LoadScript(const std::string& path) {
    return FScriptView && FScriptView->LoadScript(path);
}

void TFrame_Device::Execute(TFrameAction action) {
    // A disabled action does nothing, whether it comes from a menu, a toolbar or a shortcut.
    if (!FController->Enable().Enabled(action)) return;
    switch (action) {
    case faCopyRegisterToClipboard:
        // Copies "name=value" from columns 0 and 1 of the row the popup was opened on, if that row
        // still exists.
        if (FPopupModel && FPopupRow >= 0 && FPopupRow < FPopupModel->rowCount())
            QApplication::clipboard()->setText(
                FPopupModel->index(FPopupRow, 0).data().toString() + "=" +
                FPopupModel->index(FPopupRow, 1).data(Qt::EditRole).toString());
        break;
    case faFilter:
    case faHighLightRegister:
    case faPulseCoil: {
        // Held while the filter question is open: a new register set may
        // be announced meanwhile.
        const TRegisterSetHandle held = Device() ? Device()->ShownSet() : nullptr;
        if (RunRegisterAction(action, PopupRegister(FPopupModel, FPopupRow), Ui()))
            FPopupModel->Repaint();
        break;
    }
    case faNewScipt:
        FScriptView->NewScript();
        break;
    case faOpenScript:
        FScriptView->OpenScript();
        break;
    case faSaveScript:
        FScriptView->SaveScriptAs();
        break;
    case faCalibrate:
        OpenCalibrate();
        break;
    case faFlash:
        StartUpload();
        break;
    default:
        // Whatever this frame does not handle itself goes to the service commands if they claim
        // the action, else to the controller.
        if (TServiceCommands::Handles(action))
            FService->Execute(action);
        else
            FController->Execute(action);
        break;
    }
}

void TFrame_Device::OpenCalibrate() {
    // One calibration dialog is reused while it exists.
    if (!FCalibrateForm) FCalibrateForm = new TForm_Calibrate(this, *FCalibrate);
    FCalibrateForm->open();
}

void TFrame_Device::StartUpload() {
    if (!FUploadForm)
        FUploadForm =
            new TForm_Upload(this, *FUpload, QString("Firmware upload to device ID %1").arg(id()));
    // The dialog shows once a file is chosen; nothing started, it goes.
    if (!FUpload->Start() && !FUploadForm->isVisible()) delete FUploadForm;
}

TModbusMasterRegister* TFrame_Device::PopupRegister(const TInspectorModel* model, int row) const {
    // A model row maps by index into the device's shown list for that side. Out of range, a
    // negative row or no device gives null.
    if (!model || row < 0 || !Device()) return nullptr;
    const auto shown = Device()->Shown(model == FSettingsModel ? TInspectorSide::Settings
                                                               : TInspectorSide::Readings);
    return std::size_t(row) < shown.size() ? shown[std::size_t(row)].reg : nullptr;
}

void TFrame_Device::ShowInspectorMenu(TInspectorView* view, const QPoint& at) {
    const QModelIndex index = view->indexAt(at);
    TInspectorModel* model = view == FSettingsView ? FSettingsModel : FReadingsModel;
    // No menu for empty space or a header row.
    if (!index.isValid() ||
        model->data(model->index(index.row(), 0), TInspectorModel::IsHeaderRole).toBool())
        return;
    FPopupModel = model;
    FPopupRow = index.row();
    // Opened, not run: a nested loop here would let the frame be closed
    // under it. Only what applies to the row's register is offered.
    const TModbusMasterRegister* reg = PopupRegister(model, FPopupRow);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Readings offer copy, filter and highlight, settings offer copy and pulse coil, each only if
    // it applies to the register.
    const auto readings = {faCopyRegisterToClipboard, faFilter, faHighLightRegister};
    const auto settings = {faCopyRegisterToClipboard, faPulseCoil};
    for (TFrameAction a : view == FSettingsView ? settings : readings)
        if (RegisterActionApplies(a, reg)) menu->addAction(FActions[a]);
    // The texts are taken now: the register set may change while the menu is open.
    if (reg)
        for (auto [caption, kind] : {std::pair{"Copy Name", TCopyKind::Name},
                                     std::pair{"Copy Display Name", TCopyKind::DisplayName}}) {
            const QString text = QStr(RegisterCopyText(*reg, kind, ""));
            menu->addAction(caption, this, [text] { QApplication::clipboard()->setText(text); });
        }
    // The highlight entry's check mark follows the register's Mark flag. With no register it is
    // unchecked.
    FActions[faHighLightRegister]->setCheckable(true);
    FActions[faHighLightRegister]->setChecked(reg && reg->Mark);
    // An empty menu is deleted rather than shown.
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(view->viewport()->mapToGlobal(at));
}

QString TFrame_Device::Message() const {
    return FStatusBar->PanelText(kMessagePanel);
}

QWidget* CreateDeviceFrame(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                           TCustomIniFile* description) {
    auto* frame = new TFrame_Device(parent, protocol, id, description);
    // The frame is added to the parent's layout when the parent has one; otherwise it is only
    // parented.
    if (parent && parent->layout()) parent->layout()->addWidget(frame);
    return frame;
}

void CloseDeviceFrame(QWidget* frame) {
    if (auto* f = qobject_cast<TFrame_Device*>(frame)) f->CloseFrame();
}

namespace {

// Holds the frame through a QPointer, which turns null once the frame is deleted, so every method
// checks it first.
class TFrameEntry : public IDeviceListFrame {
public:
    explicit TFrameEntry(TFrame_Device* frame) : FFrame(frame) {}
    ~TFrameEntry() override {
        if (!FFrame) return;
        // No block reports once the entry lets go of the frame.
        FFrame->SetOnBlockDone(nullptr);
        FFrame->SetOnSerialNumberChanged(nullptr);
        CloseDeviceFrame(FFrame);
    }
    void SetShown(bool shown) override {
        if (FFrame) FFrame->setVisible(shown);
    }
    void SetSelectedWake(bool on) override {
        if (FFrame) FFrame->SetWake(TFrame_Device::Wake_Selected, on);
    }
    void SetSingleWake(bool on) override {
        // The only device also has no one to copy its changes to.
        if (FFrame) FFrame->SetIsSingleDevice(on);
    }
    void SetFastStop(bool on) override {
        if (FFrame) FFrame->SetFastStop(on);
    }
    bool Busy() const override { return FFrame && FFrame->Busy(); }
    bool FastStopWithoutRelay() const override { return FFrame && FFrame->FastStopWithoutRelay(); }
    std::string LastFailure() const override {
        return FFrame ? FFrame->Controller().LastFailure() : std::string();
    }
    uint32_t SerialNumber() const override { return FFrame ? FFrame->SerialNumber() : 0; }
    TAdvModbusMasterDevice* Device() const override { return FFrame ? FFrame->Device() : nullptr; }
    void ApplyClone(const TCloneChange& change) override {
        if (FFrame) FFrame->Controller().ApplyClone(change);
    }
    void CloneFailed(const std::string& text) override {
        if (FFrame) FFrame->Controller().ShowMessage("{WARNING} " + text);
    }

private:
    QPointer<TFrame_Device> FFrame;
};

} // namespace

std::unique_ptr<IDeviceListFrame>
CreateDeviceListFrame(QWidget* parent, tModbusMasterProtocol* protocol, TCustomIniFile* description,
                      const TDeviceFrameRequest& request, TDeviceFrameEvents events) {
    auto* frame =
        qobject_cast<TFrame_Device*>(CreateDeviceFrame(parent, protocol, request.Id, description));
    // Null when the created widget is not a TFrame_Device.
    if (!frame) return nullptr;
    // The name carries the id in two hex digits. For example, id 10 gives "DevicePanel0a".
    frame->setObjectName(QString::asprintf("DevicePanel%.2x", unsigned(request.Id)));
    frame->Controller().SetForceTableId(request.ForceTableId);
    frame->SetFastStopShortcut(request.Settings.FastStopShortcut);
    frame->SetStateUpOnly(request.Settings.StateUpOnly);
    frame->SetSliderPosition(request.Settings.SliderPosition);
    frame->SetRetries(request.Settings.Retries);
    frame->SetSkipUnusedRegisters(request.Settings.SkipUnusedRegisters);
    frame->SetIsSingleDevice(request.SingleDevice);
    frame->SetFastStop(request.FastStop);
    // An empty script path loads nothing. Auto-execute is set separately, afterwards.
    if (!request.Script.empty()) frame->LoadScript(request.Script);
    frame->Controller().Script().SetAutoExecute(request.AutoExecuteScript);
    frame->SetOnSerialNumberChanged(std::move(events.SerialNumberChanged));
    frame->SetOnBlockDone(std::move(events.BlockDone));
    // Installed only when given, so the controller keeps its own handler otherwise.
    if (events.FastStopChanged)
        frame->Controller().SetOnFastStopChanged(std::move(events.FastStopChanged));
    frame->Controller().SetOnClone(std::move(events.Clone));
    frame->Controller().SetOnCloneFailed(std::move(events.CloneFailed));
    frame->Service().UsedIds = std::move(events.UsedIds);
    frame->Service().SerialConnection = std::move(events.SerialConnection);
    frame->Service().OnComChanged = std::move(events.ComChanged);
    return std::make_unique<TFrameEntry>(frame);
}

} // namespace kalvo::ui
