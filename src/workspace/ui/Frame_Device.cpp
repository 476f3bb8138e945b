#include "workspace/ui/Frame_Device.h"

#include "common/Dispatcher.h"
#include "common/StringListTypes.h"
#include "engine/SettingsLoad.h"
#include "widgets/Icons.h"
#include "widgets/QtText.h"
#include "widgets/QtUserInterface.h"
#include "widgets/StatusBar.h"
#include "widgets/ToolbarTools.h"
#include "workspace/FastStop.h"
#include "workspace/ui/InspectorView.h"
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

class TActionTarget : public IEnableTarget {
public:
    explicit TActionTarget(QAction* a) : FAction(a) {}
    void SetEnabled(bool e) override { FAction->setEnabled(e); }
    void SetVisible(bool v) override { FAction->setVisible(v); }

private:
    QAction* FAction;
};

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

const std::vector<TFileFilter> kSettingsFilter = {{"Settings", {"*.set"}}, {"All Files", {"*.*"}}};
const std::vector<TFileFilter> kReadingsFilter = {{"Readings", {"*.rd"}}, {"All Files", {"*.*"}}};

} // namespace

TFrame_Device::TFrame_Device(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                             TCustomIniFile* description, IDispatcher* dispatcher)
    : QWidget(parent), FId(id) {
    setObjectName("Frame_Device");
    FLink = std::make_shared<TLink>();
    FDispatcher = dispatcher ? dispatcher : MainDispatcher();
    FLink->id = id;
    FLink->dispatcher = FDispatcher;
    FLink->frame = this;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    CreateActions();
    FToolBarMain = MakeToolBar(this, "ToolBar_Main", 32);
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
    FClient->setSizes({400, 400});
    // The inspectors show once the device monitors (the panel's manager).
    FClient->hide();
    FTargets.push_back(std::make_unique<TWidgetTarget>(FClient));
    std::array<IEnableTarget*, faCount> targets{};
    for (int i = 0; i < faCount; ++i) targets[std::size_t(i)] = FTargets[std::size_t(i)].get();
    FEnable = std::make_unique<TFrameEnable>(targets, FTargets.back().get());
    FEnable->OnTidy = [this] {
        TidySeparators(FToolBarMain);
        TidySeparators(FToolBarSettings);
    };
    FEnable->OnTidy();
    layout->addWidget(FClient, 1);
    layout->addStretch(0);

    FStatusBar = new TStatusBar(this);
    FStatusBar->setObjectName("StatusBar");
    FStatusBar->SetCopyAction(FActions[faStatusbarCopy]);
    FStatusBar->SetPanelText(kCaptionPanel,
                             QString::asprintf("Slave ID: %.2Xh [%dd]", unsigned(id), int(id)));
    layout->addWidget(FStatusBar);

    FDevice = std::make_unique<TModbusInspectorMasterDevice>(protocol, id);
    TModbusInspectorMasterDevice* device = FDevice.get();
    if (dispatcher) device->SetDispatcher(dispatcher);
    device->SetIniFile(description);
    device->SetStateUpOnly(false);
    // Raised on the polling thread: the frame hears of it through its own
    // event queue, so nothing waits on the window. The device is released
    // before the frame goes, which waits out a call in progress.
    device->SetOnStateChange([this](TThreadedDevice*, TThreadDevState, TThreadDevState state) {
        QMetaObject::invokeMethod(
            this, [this, state] { StateChanged(state); }, Qt::QueuedConnection);
    });
    // Every block, also a successful one, goes to the device list's trace.
    device->SetProtocolExceptionAlways(true);
    device->SetOnProtocolException([link = FLink](TModbusMasterDevice* sender, TModException r) {
        std::lock_guard g(link->lock);
        if (link->blockDone)
            link->blockDone(link->id, r, sender->LastBlockSent(), sender->LastBlockReceived());
    });
    device->SetOnActionChange(
        [this](TThreadedDevice* sender, TThreadDevAction old, TThreadDevAction&) {
            if (old == tmdGetId) {
                // Copied here, on the thread that has just read it.
                const std::string version = sender->IdentificationBasic().MajorMinorRevision;
                QMetaObject::invokeMethod(
                    this, [this, version] { ShowVersion(version); }, Qt::QueuedConnection);
                return;
            }
            if (old != tmdGetSn) return;
            // Read here, on the thread that has just set it.
            const uint32_t sn = static_cast<TModbusInspectorMasterDevice*>(sender)->SerialNumber;
            QMetaObject::invokeMethod(
                this, [this, sn] { ShowSerialNumber(sn); }, Qt::QueuedConnection);
        });
    // Asked on the thread that needs the password, answered on the main
    // thread while that thread waits.
    device->SetOnNeedPasswordUidStr(
        [link = FLink](TAuthModbusMasterDevice*, std::string& password) {
            IDispatcher* d = link->dispatcher;
            if (!d) return false;
            bool ok = false;
            d->invoke([&] {
                if (!link->frame) return;
                if (auto text = link->frame->AskPassword()) {
                    password = *text;
                    ok = true;
                }
            });
            return ok;
        });
    device->SetOnEditRefused(
        [this](TModbusMasterRegister* reg, const std::string& text, const std::string& why) {
            ShowMessage(QStringLiteral("%1: \"%2\" refused: %3")
                            .arg(QStr(reg->Caption()), QStr(text), QStr(why)));
        });
    device->SetOnWriteFinished([this](TThreadedDevice*, const TWriteResult& result) {
        if (FLoad && FLoad->Take(result)) return;
        if (result.result == meOk) return;
        // The user knows the register by its caption; the set shown has it.
        std::string caption = result.name;
        if (TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr)
            if (TModbusMasterRegister* reg = set->Find(result.kind, result.address))
                caption = reg->Caption();
        ShowMessage(QStringLiteral("%1: write failed: %2").arg(QStr(caption), QStr(result.text)));
        // The row goes back to what the device holds.
        FSettingsModel->Repaint();
    });
    device->SetOnActionFinished([this](TThreadedDevice*, TThreadDevAction action, bool ok) {
        if (!ok || (action != tmdGetInputRegs && action != tmdGetInputDiscretes &&
                    action != tmdGetInputStringRegs))
            return;
        const auto now = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(
            this,
            [this, now] {
                FLastUpdate = now;
                ShowDataAge();
            },
            Qt::QueuedConnection);
    });
    device->SetOnEepromValueChanged([this](TModbusInspectorMasterDevice*, bool unstored) {
        FEnable->SetUnstoredChanges(unstored);
    });
    device->SetOnRegisterSetReady(
        [this](TThreadedDevice*, const TRegisterSetHandle& set) { DescriptionReady(set); });
    auto* heldTimer = new QTimer(this);
    connect(heldTimer, &QTimer::timeout, this, [this] {
        if (FDevice) FDevice->RepaintHeldReadings();
    });
    heldTimer->start(250);
    // Not in view until the list says so.
    device->SetMonitorSleep(kSlowSleep);
    auto* ageTimer = new QTimer(this);
    ageTimer->setObjectName("Timer_Age");
    connect(ageTimer, &QTimer::timeout, this, &TFrame_Device::ShowDataAge);
    ageTimer->start(1000);
    FSettingsModel->SetDevice(device);
    FReadingsModel->SetDevice(device);
    FTrackbar->SetDevice(device);
    device->start();
}

TFrame_Device::~TFrame_Device() {
    // Deleted with its parent without CloseFrame: the views still let go first.
    ReleaseDevice();
}

void TFrame_Device::ReleaseDevice() {
    if (!FDevice) return;
    FLink->frame = nullptr;
    // The fast stop writes through the device: it ends before the device goes.
    StopFastStop();
    SetOnBlockDone({});
    FTrackbar->SetDevice(nullptr);
    FSettingsModel->SetDevice(nullptr);
    FReadingsModel->SetDevice(nullptr);
    FDevice->SetOnEditRefused({});
    // Release does not wait for a handler running on the polling thread;
    // clearing it does, so none is left reaching for this frame.
    FDevice->SetOnStateChange({});
    FDevice->SetOnWriteFinished({});
    FDevice->SetOnActionFinished({});
    FDevice->SetOnActionChange({});
    FDevice->SetOnEepromValueChanged({});
    FDevice->SetOnRegisterSetReady({});
    JoinWorker();
    if (FLoad) FLoad->Cancel("the device was closed");
    TAdvThreadedModbusMasterDevice::Release(std::move(FDevice));
}

void TFrame_Device::CloseFrame() {
    if (FClosing) return;
    FClosing = true;
    ReleaseDevice();
    hide();
    deleteLater();
}

void TFrame_Device::SetWake(TWakeFlag flag, bool on) {
    // The only device has no other to clone to.
    if (flag == Wake_Single) FEnable->SetOnlyDevice(on);
    // Scripts set their flag from their own thread.
    std::lock_guard g(FWakeLock);
    const uint32_t mask = on ? FWake | (1u << flag) : FWake & ~(1u << flag);
    if (mask == FWake) return;
    FWake = mask;
    if (FDevice) FDevice->SetMonitorSleep(mask ? kFastSleep : kSlowSleep);
}

void TFrame_Device::SetOnBlockDone(TBlockDoneEvent e) {
    std::lock_guard g(FLink->lock);
    FLink->blockDone = std::move(e);
}

void TFrame_Device::SetFastStop(bool on) {
    if (on == FFastStop) return;
    if (!on) {
        StopFastStop();
        return;
    }
    if (!FDevice) return;
    FFastStop = true;
    if (TModbusMasterCoil* coil = FindRelayCoil(FDevice->ShownSet().get())) {
        // The row is left without committing an edit of it.
        const int selected = FSettingsModel->SelectedRow();
        const std::vector<TInspectorRow> shown = FDevice->Shown(TInspectorSide::Settings);
        if (selected >= 0 && std::size_t(selected) < shown.size() && shown[selected].reg == coil)
            FSettingsModel->SelectRow(-1);
        // The worker's first pass writes OFF at once. Handing the write to
        // the polling thread from here instead could land after a quick
        // switch-off and override the user's next ON.
        coil->SetReadOnly(true);
        FSettingsModel->Repaint();
    }
    FFastStopThread = std::make_unique<TFastStopThread>(FDevice.get());
}

void TFrame_Device::StopFastStop() {
    FFastStop = false;
    if (!FFastStopThread) return;
    FFastStopThread->Stop(FDispatcher);
    FFastStopThread.reset();
    // The coil as the inspector shows it becomes editable again.
    if (FDevice)
        if (TModbusMasterCoil* coil = FindRelayCoil(FDevice->ShownSet().get()))
            coil->SetReadOnly(false);
    FSettingsModel->Repaint();
}

void TFrame_Device::SetStateUpOnly(bool on) {
    if (FDevice) FDevice->SetStateUpOnly(on);
}

void TFrame_Device::SetRetries(int retries) {
    if (FDevice) FDevice->SetTries(retries <= 0 ? 1 : retries + 1);
}

int TFrame_Device::Retries() const {
    return FDevice ? FDevice->tries() : 0;
}

void TFrame_Device::SetSkipUnusedRegisters(bool on) {
    if (FDevice) FDevice->SetSkipUnusedRegisters(on);
}

void TFrame_Device::SetSliderPosition(int position) {
    const TSliderPos pos = position == spNone ? spNone : position == spBottom ? spBottom : spTop;
    if (pos == FShowSlider) return;
    FShowSlider = pos;
    FPropLayout->removeWidget(FTrackbarPanel);
    if (pos == spNone) {
        FTrackbar->SetDevice(nullptr);
        FTrackbarPanel->hide();
        return;
    }
    const int inspector = FPropLayout->indexOf(FSettingsView);
    FPropLayout->insertWidget(pos == spTop ? inspector : inspector + 1, FTrackbarPanel);
    FTrackbar->SetDevice(FDevice.get());
}

IUserInterface& TFrame_Device::Ui() {
    if (!FUi) {
        if (!FOwnUi) FOwnUi = std::make_unique<TQtUserInterface>(this);
        FUi = FOwnUi.get();
    }
    return *FUi;
}

std::optional<std::string> TFrame_Device::AskPassword() {
    auto text = Ui().Input("Enter password", "Password", "", true);
    if (text && text->size() > 255) text->resize(255);
    return text;
}

void TFrame_Device::ShowVersion(const std::string& version) {
    TSpaceSeperatedList parts(version);
    FStatusBar->SetPanelText(
        kVersionPanel,
        parts.Count() == 2
            ? QString("Version: hw %1, fw %2").arg(QStr(parts.Get(0)), QStr(parts.Get(1)))
            : QStr(version));
}

void TFrame_Device::ShowSerialNumber(uint32_t serialNumber) {
    FSerialNumber = serialNumber;
    FStatusBar->SetPanelText(kSerialnumberPanel,
                             QString::asprintf("SN: %u [rating plate], %.8X [info display]",
                                               serialNumber, serialNumber));
    if (FOnSerialNumberChanged) FOnSerialNumberChanged(serialNumber);
}

bool TFrame_Device::Wake(TWakeFlag flag) const {
    std::lock_guard g(FWakeLock);
    return FWake & (1u << flag);
}

void TFrame_Device::ShowDataAge() {
    if (!FLastUpdate) return;
    const auto age = std::chrono::steady_clock::now() - *FLastUpdate;
    FStatusBar->SetPanelText(
        kDataAgePanel,
        QString::asprintf("Data age: %d sec",
                          int(std::chrono::duration_cast<std::chrono::seconds>(age).count())));
}

void TFrame_Device::StateChanged(TThreadDevState state) {
    if (!FDevice) return;
    FEnable->SetMonitoring(state == tdsMonitoring);
}

void TFrame_Device::CreateActions() {
    for (int i = 0; i < faCount; ++i) {
        const TFrameActionInfo& info = FrameActionInfo(TFrameAction(i));
        auto* a = new QAction(this);
        a->setObjectName(info.name);
        a->setText(*info.caption ? info.caption : info.hint);
        a->setToolTip(*info.hint ? info.hint : info.caption);
        if (*info.icon) a->setIcon(Icon(info.icon));
        connect(a, &QAction::triggered, this, [this, i] { Execute(TFrameAction(i)); });
        FActions[std::size_t(i)] = a;
        FTargets.push_back(std::make_unique<TActionTarget>(a));
    }
    // Only the Readings tab exists so far: its shortcuts are the settings files'.
    FActions[faSaveSettings]->setShortcut(QKeySequence("ctrl+s"));
    FActions[faLoadSettings]->setShortcut(QKeySequence("ctrl+o"));
    FActions[faScriptGo]->setShortcut(QKeySequence(Qt::Key_F9));
    FActions[faScriptStop]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F9));
    for (QAction* a : FActions) {
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(a);
    }
}

void TFrame_Device::SetIsSingleDevice(bool single) {
    FEnable->SetOnlyDevice(single);
}

void TFrame_Device::DescriptionReady(const TRegisterSetHandle& set) {
    if (!set) return;
    TFrameCapabilities caps;
    if (TCustomIniFile* ini = FDevice ? FDevice->inifile() : nullptr) {
        std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
        caps = ReadFrameCapabilities(*ini, set->TableId());
    }
    // What the description data says of the table.
    std::string description = "-";
    bool known = false;
    if (TCustomIniFile* ini = FDevice ? FDevice->inifile() : nullptr) {
        std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
        known = ini->SectionExists(set->TableId());
        description = ini->ReadString(set->TableId(), "description", "-");
    }
    FStatusBar->SetPanelText(
        kTableIdPanel,
        QString("%1Table: %2").arg(known ? "{TICK} " : "{WARNING} ").arg(QStr(set->TableId())));
    FStatusBar->SetPanelText(kDescriptionPanel, "Descr: " + QStr(description.substr(0, 128)));
    TModbusMasterRegisters* inputs = set->Table(rtInputRegisters);
    caps.voltageAndCurrent =
        inputs && inputs->FindByName("irVoltage") && inputs->FindByName("irCurrent");
    FEnable->SetCapabilities(caps);
}

void TFrame_Device::Execute(TFrameAction action) {
    // Actions run only while enabled, also when triggered by a shortcut.
    if (!FDevice || !FEnable->Enabled(action)) return;
    IUserInterface& ui = Ui();
    switch (action) {
    case faDownload:
        // Identification and every register are read anew.
        FSettingsModel->SelectRow(-1);
        FDevice->Stop(true);
        FDevice->start();
        break;
    case faStore:
        StoreSettings();
        break;
    case faSaveSettings:
        if (auto name = ui.SaveFile("Save Settings to File", "*.set", kSettingsFilter))
            SaveSettings(*name);
        break;
    case faLoadSettings:
        if (auto name = ui.OpenFile("Load Settings from File", "", kSettingsFilter))
            LoadSettings(*name);
        break;
    case faSaveReadings:
        if (auto name = ui.SaveFile("Save Readings to File", "*.rd", kReadingsFilter))
            SaveReadings(*name);
        break;
    case faCopyRegisterToClipboard:
        if (FPopupModel && FPopupRow >= 0 && FPopupRow < FPopupModel->rowCount())
            QApplication::clipboard()->setText(
                FPopupModel->index(FPopupRow, 0).data().toString() + "=" +
                FPopupModel->index(FPopupRow, 1).data(Qt::EditRole).toString());
        break;
    case faDeviceHelp: {
        std::string url;
        if (TCustomIniFile* ini = FDevice->inifile(); ini && FDevice->ShownSet()) {
            std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
            url = ini->ReadString(FDevice->ShownSet()->TableId(), "doc_url", "");
        }
        if (!url.empty()) QDesktopServices::openUrl(QUrl(QStr(url)));
        break;
    }
    default:
        break;
    }
}

bool TFrame_Device::LoadingSettings() const {
    return FLoad && !FLoad->Finished();
}

bool TFrame_Device::Busy() const {
    return !FWorkerDone.load();
}

void TFrame_Device::StoreSettings() {
    if (Busy()) return;
    JoinWorker();
    FWorkerDone = false;
    ShowMessage("Storing settings...");
    // The store waits on the bus: not on the main thread. The frame joins
    // the worker before the device goes.
    FWorker = std::thread([this, device = FDevice.get()] {
        const TModException r = device->StoreEeprom(0);
        QMetaObject::invokeMethod(
            this,
            [this, r] {
                ShowMessage(
                    r == meOk
                        ? QString("Settings stored")
                        : QString("Storing settings failed: %1").arg(QStr(ModExceptionToStr(r))));
            },
            Qt::QueuedConnection);
        FWorkerDone = true;
        if (FDispatcher) FDispatcher->wake();
    });
}

void TFrame_Device::JoinWorker() {
    if (!FWorker.joinable()) return;
    if (FDispatcher && FDispatcher->IsMainThread())
        FDispatcher->waitFor([this] { return FWorkerDone.load(); });
    FWorker.join();
}

bool TFrame_Device::SaveSettings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    try {
        if (!set) throw std::runtime_error("the device has no registers yet");
        WriteWholeFile(filename,
                       SettingsFileText(
                           set->TableId(),
                           [set](int kind) -> TModbusRegisters* { return set->Table(kind); },
                           std::time(nullptr), SystemFileLocale()));
        return true;
    } catch (const std::exception& e) {
        Ui().Message(TMessageKind::Error, "Save Settings to File", e.what());
        return false;
    }
}

bool TFrame_Device::SaveReadings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    try {
        if (!set) throw std::runtime_error("the device has no registers yet");
        const TIdentificationTexts id{FDevice->IdentificationBasic(),
                                      FDevice->IdentificationRegular(),
                                      FDevice->IdentificationExtended()};
        WriteWholeFile(filename,
                       ReadingsFileText(
                           set->TableId(),
                           [set](int kind) -> TModbusRegisters* { return set->Table(kind); }, id,
                           std::time(nullptr), SystemFileLocale()));
        return true;
    } catch (const std::exception& e) {
        Ui().Message(TMessageKind::Error, "Save Readings to File", e.what());
        return false;
    }
}

void TFrame_Device::LoadSettings(const std::string& filename) {
    TRegisterSetHandle set = FDevice ? FDevice->ShownSet() : nullptr;
    if (!set) return;
    if (LoadingSettings()) {
        ShowMessage("A settings file is still loading");
        return;
    }
    // Only a settings file is taken (also when dropped).
    if (filename.size() < 4 || filename.compare(filename.size() - 4, 4, ".set") != 0) return;
    FSettingsModel->SelectRow(-1);
    FLoad = std::make_unique<TSettingsLoad>();
    LoadSettingsFromFile(
        *FLoad, *FDevice, *set, filename, [this](const TSettingsLoadResult& result) {
            // Posted: the load may finish inside its own Take.
            const bool ok = result.Succeeded();
            const std::string why = result.reason;
            QMetaObject::invokeMethod(
                this,
                [this, ok, why] {
                    if (!ok)
                        Ui().Message(TMessageKind::Error, "Load Settings from File",
                                     why.empty()
                                         ? kLoadingSettingsFailed
                                         : std::string(kLoadingSettingsFailed) + ": " + why);
                    FSettingsModel->Repaint();
                },
                Qt::QueuedConnection);
        });
}

void TFrame_Device::ShowInspectorMenu(TInspectorView* view, const QPoint& at) {
    const QModelIndex index = view->indexAt(at);
    TInspectorModel* model = view == FSettingsView ? FSettingsModel : FReadingsModel;
    if (!index.isValid() ||
        model->data(model->index(index.row(), 0), TInspectorModel::IsHeaderRole).toBool())
        return;
    const int row = index.row();
    FPopupModel = model;
    FPopupRow = row;
    QMenu menu(this);
    menu.addAction(FActions[faCopyRegisterToClipboard]);
    menu.addAction(FActions[faFilter]);
    menu.addAction(FActions[faHighLightRegister]);
    if (view == FSettingsView) menu.addAction(FActions[faPulseCoil]);
    menu.exec(view->viewport()->mapToGlobal(at));
}

void TFrame_Device::ShowMessage(const QString& text) {
    FStatusBar->SetPanelText(kMessagePanel, text);
}

QString TFrame_Device::Message() const {
    return FStatusBar->PanelText(kMessagePanel);
}

QWidget* CreateDeviceFrame(QWidget* parent, tModbusMasterProtocol* protocol, uint8_t id,
                           TCustomIniFile* description) {
    auto* frame = new TFrame_Device(parent, protocol, id, description);
    if (parent && parent->layout()) parent->layout()->addWidget(frame);
    return frame;
}

void CloseDeviceFrame(QWidget* frame) {
    if (auto* f = qobject_cast<TFrame_Device*>(frame)) f->CloseFrame();
}

namespace {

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
        if (FFrame) FFrame->SetWake(TFrame_Device::Wake_Single, on);
    }
    void SetFastStop(bool on) override {
        if (FFrame) FFrame->SetFastStop(on);
    }
    uint32_t SerialNumber() const override { return FFrame ? FFrame->SerialNumber() : 0; }
    TAdvModbusMasterDevice* Device() const override { return FFrame ? FFrame->Device() : nullptr; }

private:
    QPointer<TFrame_Device> FFrame;
};

} // namespace

std::unique_ptr<IDeviceListFrame>
CreateDeviceListFrame(QWidget* parent, tModbusMasterProtocol* protocol, TCustomIniFile* description,
                      const TDeviceFrameRequest& request, TDeviceFrameEvents events) {
    auto* frame =
        qobject_cast<TFrame_Device*>(CreateDeviceFrame(parent, protocol, request.Id, description));
    if (!frame) return nullptr;
    frame->setObjectName(QString::asprintf("DevicePanel%.2x", unsigned(request.Id)));
    if (!request.ForceTableId.empty()) frame->Device()->SetForceTableId(request.ForceTableId);
    frame->SetStateUpOnly(request.Settings.StateUpOnly);
    frame->SetSliderPosition(request.Settings.SliderPosition);
    frame->SetRetries(request.Settings.Retries);
    frame->SetSkipUnusedRegisters(request.Settings.SkipUnusedRegisters);
    frame->SetWake(TFrame_Device::Wake_Single, request.SingleDevice);
    frame->SetFastStop(request.FastStop);
    frame->SetOnSerialNumberChanged(std::move(events.SerialNumberChanged));
    frame->SetOnBlockDone(std::move(events.BlockDone));
    return std::make_unique<TFrameEntry>(frame);
}

} // namespace kalvo::ui
