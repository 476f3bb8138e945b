#include "workspace/ui/Frame_Device.h"

#include "common/Dispatcher.h"
#include "shell/ui/QtText.h"
#include "shell/ui/QtUserInterface.h"
#include "shell/ui/StatusBar.h"
#include "workspace/FastStop.h"
#include "workspace/ui/InspectorView.h"
#include "workspace/ui/TrackBarView.h"

#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kalvo::ui {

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
    propLayout->addWidget(FTrackbarPanel);
    propLayout->addWidget(FSettingsView, 1);

    FReadbacks = new QTabWidget(FClient);
    FReadbacks->setObjectName("PageControl_Readbacks");
    FReadbacks->setMinimumWidth(200);
    FReadbacks->setDocumentMode(true);
    FReadingsModel = new TInspectorModel(TInspectorSide::Readings, this);
    FReadingsView = new TInspectorView(FReadingsModel, FReadbacks);
    FReadingsView->setObjectName("CommonInspector_Readings");
    FReadbacks->addTab(FReadingsView, tr("Readings"));
    FClient->addWidget(prop);
    FClient->addWidget(FReadbacks);
    FClient->setSizes({400, 400});
    // The inspectors show once the device monitors.
    FClient->hide();
    layout->addWidget(FClient, 1);
    layout->addStretch(0);

    FStatusBar = new TStatusBar(this);
    FStatusBar->setObjectName("StatusBar");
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
        WriteRelayOff(FDevice.get(), coil);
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
    FPropLayout->insertWidget(pos == spTop ? 0 : 1, FTrackbarPanel);
    FTrackbar->SetDevice(FDevice.get());
}

std::optional<std::string> TFrame_Device::AskPassword() {
    if (!FUi) {
        if (!FOwnUi) FOwnUi = std::make_unique<TQtUserInterface>(this);
        FUi = FOwnUi.get();
    }
    auto text = FUi->Input("Enter password", "Password", "", true);
    if (text && text->size() > 255) text->resize(255);
    return text;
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
    FClient->setVisible(state == tdsMonitoring);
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

} // namespace kalvo::ui
