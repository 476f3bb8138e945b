#include "workspace/ui/Frame_Device.h"

#include "shell/ui/QtText.h"
#include "shell/ui/StatusBar.h"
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
    FTrackbar->SetDevice(nullptr);
    FSettingsModel->SetDevice(nullptr);
    FReadingsModel->SetDevice(nullptr);
    FDevice->SetOnEditRefused({});
    // Release does not wait for a handler running on the polling thread;
    // clearing it does, so none is left reaching for this frame.
    FDevice->SetOnStateChange({});
    FDevice->SetOnWriteFinished({});
    FDevice->SetOnActionFinished({});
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
