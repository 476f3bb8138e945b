/*
 * The main window builds the actions and the layout, and creates the controllers: the device list,
 * startup, connection with its enable managers, updates, support, and device management. It sends
 * each action to its controller through Run. The controllers call back through the window's host
 * methods (status panels, device entries, frames, window placement). Closing takes steps:
 * closeEvent stops the update fetches, rejects open dialogs, closes the connection and waits for
 * dialog loops, then FinishClose saves and closes for real. Frames whose dialog loop is still on
 * the stack are held, and counted in FHeldFrameCount, which the connection's closing task waits
 * on.
 */
#include "shell/ui/Form_Main.h"

#include "workspace/DeviceFrame.h"

#include "engine/ThreadedModbusMasterDevice.h"

#include "common/Dispatcher.h"
#include "link/Quarn.h"
#include "link/SerialPort.h"
#include "model/DeviceDescription.h"
#include "shell/ui/ComPortMonitor.h"
#include "shell/ui/Form_SelectIP.h"
#include "widgets/Accessibility.h"
#include "widgets/DialogTracker.h"
#include "widgets/Forms.h"
#include "widgets/Icons.h"
#include "widgets/QtText.h"
#include "widgets/StatusBar.h"
#include "widgets/ToolbarTools.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

namespace kalvo::ui {

namespace {
// Drives one QAction from its enable manager.
class TActionTarget : public IEnableTarget {
public:
    // The adapter an enable manager drives for one action; the window owns it in FTargets, and the
    // manager holds only the pointer.
    TActionTarget(QAction* action, std::function<void()> visibilityChanged = {})
        : FAction(action), FVisibilityChanged(std::move(visibilityChanged)) {}
    void SetEnabled(bool enabled) override { FAction->setEnabled(enabled); }
    void SetVisible(bool visible) override {
        // Only a real change of visibility calls the callback, so the right toolbar is tidied only
        // when a button came or went.
        if (FAction->isVisible() == visible) return;
        FAction->setVisible(visible);
        if (FVisibilityChanged) FVisibilityChanged();
    }

private:
    QAction* FAction;
    std::function<void()> FVisibilityChanged;
};

// The least size of a toolbar button; a drop-down button adds 12 pixels for its arrow.
constexpr int kButtonWidth = 39;
constexpr int kButtonHeight = 38;
constexpr int kAutoHideMargin = 10;
// Item data roles of the device list: kIdRole holds the device id as an int, and the other two
// hold the image and state indices that UpdateDeviceItem sets.
constexpr int kIdRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kStateRole = Qt::UserRole + 3;

// The four right-toolbar buttons of Fast Stop read as one: each fills its
// own rectangle with the action's colour and draws its part of one caption
// centred over the span of all four.
// One of the four buttons of Fast Stop. Not bound as the action's default
// button: a checkable button offers a screen reader only "Toggle", which
// flips its mark without running the stop. A plain button is pressed, and
// pressing it runs the action as a click does.
class TFastStopButton : public QToolButton {
public:
    TFastStopButton(QWidget* parent, QAction* action, const std::array<QToolButton*, 4>& group,
                    int index)
        : QToolButton(parent), FAction(action), FGroup(group), FIndex(index) {
        setObjectName(QString("ToolButton_FastStop%1").arg(index));
        // A click triggers the action, which toggles its check and runs Run(FastStop); changes to
        // the action come back through Sync.
        connect(this, &QToolButton::clicked, action, &QAction::trigger);
        connect(action, &QAction::changed, this, [this] { Sync(); });
        Sync();
    }

    // Its fixed size: the caption is the action's text for a screen reader,
    // drawn across the four buttons, and must not widen one of them.
    QSize sizeHint() const override { return minimumSize(); }

protected:
    void Sync() {
        setEnabled(FAction->isEnabled());
        setText(FAction->text());
        setToolTip(FAction->toolTip());
        // Shown as held down while the stop is engaged: a screen reader
        // reads it as a pressed toggle, and the painting ignores it.
        if (!isDown() || !FAction->isChecked()) setDown(FAction->isChecked());
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QAction* a = FAction;
        QColor fill = palette().color(QPalette::Window);
        QString caption;
        if (a && a->isEnabled()) {
            // Red while the stop is engaged (checked), lime while it can be pressed; a disabled
            // action gets the window colour and no caption.
            fill = a->isChecked() ? QColor(Qt::red) : QColor(0, 255, 0); // lime
            caption = a->isChecked() ? "Stop!!!" : "Press for Fast Stop";
        }
        p.fillRect(rect(), fill);
        if (caption.isEmpty()) return;
        // Falls back to itself while the first slot is still empty.
        const QToolButton* first = FGroup[0] ? FGroup[0] : this;
        QFont f = font();
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::black);
        // The span starts at the first button's left edge, in this button's coordinates. Example:
        // four buttons 39 wide at x = 0, 39, 78 and 117; button 2 gets a span from -78 with width
        // 156, and its painter clips the text to its own part of the caption.
        const QRect span(first->x() - x(), 0, 4 * first->width(), height());
        p.drawText(span, Qt::AlignCenter, caption);
    }

private:
    QPointer<QAction> FAction;
    const std::array<QToolButton*, 4>& FGroup;
    int FIndex;
};

// An entry's icon: the default mark (or room for it) beside the state image.
QIcon EntryIcon(int image, bool defaultMark) {
    // The pixmap holds the default mark at x 0 and the state image at x 18, 34 by 16 as the list's
    // icon size expects; an index outside 0 to 2 is clamped, so 5 draws the last image.
    static const char* const kImages[] = {"dev_offline", "dev_ok", "dev_failed"};
    QPixmap pm(34, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    if (defaultMark) p.drawPixmap(0, 0, Icon("default_mark").pixmap(16, 16));
    p.drawPixmap(18, 0, Icon(kImages[std::clamp(image, 0, 2)]).pixmap(16, 16));
    p.end();
    return QIcon(pm);
}
} // namespace

void TConnectMenu::paintEvent(QPaintEvent* e) {
    QMenu::paintEvent(e);
    // The dashed frame is drawn only while the marked action is still in the menu.
    if (!FMarked || !actions().contains(FMarked)) return;
    QPainter p(this);
    QPen pen(palette().color(QPalette::Highlight));
    pen.setStyle(Qt::DashDotLine);
    pen.setWidth(1);
    p.setPen(pen);
    p.drawRect(actionGeometry(FMarked).adjusted(1, 0, -2, -1));
}

TForm_Main::TForm_Main(TStartupEnvironment env, QWidget* parent) : QMainWindow(parent) {
    // Resources come first: the window icon and every action icon below read them.
    InitResources();
    setObjectName("Form_Main");
    setWindowIcon(Icon("kalvo"));
    FUi.SetParent(this);
    // Actions exist before the layout, which places them through Action().
    CreateActions();
    CreateLayout();
    FSplash = new TForm_Splash(this);
    // Every bus id from 1 to 255 starts out available; AddDeviceEntry with a request removes the
    // ids it uses.
    for (int id = 1; id <= 255; ++id) FAvailableIds.push_back(id);
    FDeviceManagement = std::make_unique<TDeviceManagement>(*this, FUi, FAvailableIds);
    {
        TDeviceList::THooks hooks;
        hooks.CreateFrame = [this](const TDeviceFrameRequest& request,
                                   TDeviceFrameEvents events) -> std::unique_ptr<IDeviceListFrame> {
            // No frame is made without a factory, an open protocol and at least one description
            // copy; frames use the newest copy, which ConnectionOpened pushed.
            if (!FFrameFactory || !FOpenProtocol || FDescriptions.empty()) return nullptr;
            return FFrameFactory(FDevicePanel, FOpenProtocol, FDescriptions.back().get(), request,
                                 std::move(events));
        };
        hooks.LoggingOn = [this] { return FStartup && FStartup->ProgramLog().Active(); };
        hooks.Log = [this](const std::string& line) { Log(line); };
        hooks.ListChanged = [this] { RebuildDeviceList(); };
        hooks.EntryChanged = [this](uint8_t id) { UpdateDeviceItem(id); };
        hooks.DisposeFrame = [this](std::unique_ptr<IDeviceListFrame> frame) {
            DisposeFrame(std::move(frame));
        };
        hooks.ComChanged = [this](const TComChange& change) {
            if (FDeviceManagement && FConnection)
                FollowComChange(change, *FDeviceManagement, *FConnection);
        };
        hooks.SerialConnection = [this] { return FConnection && FConnection->IsSerial(); };
        // Store and dispatcher are taken from env before env is moved into the startup controller
        // below.
        auto store = env.Store ? env.Store : TKeyStore::CurrentUser();
        IDispatcher* dispatcher = env.Dispatcher ? env.Dispatcher : MainDispatcher();
        FList =
            std::make_unique<TDeviceList>(*dispatcher, std::move(store), nullptr, std::move(hooks));
    }
    FStartup = std::make_unique<TStartupController>(*this, FUi, std::move(env));
    FStartup->FormCreate();
    // FormCreate may already have created the managers and the connection through
    // CreateEnableManagers; otherwise they are created here, before the update and support
    // controllers that take the managers.
    if (!FManagers) CreateEnableManagers();
    CreateUpdates();
    FSupport = std::make_unique<TSupportController>(*MainDispatcher(), FUi, *this, *FManagers);
    // FConnection exists from here on, since CreateEnableManagers creates it.
    FConnection->ApplySettings(FStartup->Settings());
    const auto& cmd = FStartup->CommandFile();
    FConnection->Options.CommandPort = cmd.Port.value_or("");
    FConnection->Options.CommandOpen = cmd.Open;

    // Serial ports that appear or vanish are passed to the connection controller.
    FPorts = new TComPortMonitor(this);
    connect(FPorts, &TComPortMonitor::arrived, this, [this](const QString& device) {
        RunGuarded([&] { FConnection->ComPortArrived(StdStr(device)); });
    });
    connect(FPorts, &TComPortMonitor::removed, this, [this](const QString& device) {
        RunGuarded([&] { FConnection->ComPortRemoved(StdStr(device)); });
    });
    // An application-wide filter, so that eventFilter sees keys and mouse moves in every widget
    // (F11, Ctrl+Tab, auto-hide).
    qApp->installEventFilter(this);
    // A screen reader finds every control by name; frames and dialogs made
    // under the window later are named as they come.
    NameControls(this);
}

TForm_Main::~TForm_Main() {
    qApp->removeEventFilter(this);
    FUpdates.reset(); // its fetches abort at once
    ReleaseHeldFrames();
    // The scanner and the ID change worker end before the connection they
    // use (the scanner's probe in flight, a command sequence).
    FDeviceManagement.reset();
    // FClosed is false when FinishClose never ran; SaveOnClose runs here only if a close had
    // already been accepted (FClosing).
    if (!FClosed && FStartup) {
        // Destroyed without a close, or before a close ended (the program
        // quit meanwhile): the connection still goes first.
        Disconnect();
        ReleaseHeldFrames();
        if (FClosing) SaveOnClose();
    }
    FSupport.reset();
    FConnection.reset();
    if (FStartup) FStartup->FormDestroy();
    FStartup.reset();
    FList.reset();
    // The managers go last: the connection and the device list held pointers to them.
    FManagers.reset();
    // A top-level window of its own: not among this window's children.
    delete FSplash;
    FSplash = nullptr;
}

// ---------------------------------------------------------------- building

void TForm_Main::CreateActions() {
    for (const auto& info : MainActions()) {
        auto* a = new QAction(this);
        a->setObjectName(info.Name);
        // An empty caption falls back to the hint, and an empty hint falls back to the caption for
        // the tooltip.
        a->setText(*info.Caption ? info.Caption : info.Hint);
        a->setToolTip(*info.Hint ? info.Hint : info.Caption);
        a->setStatusTip(info.Hint);
        if (*info.Shortcut) a->setShortcut(QKeySequence(info.Shortcut));
        a->setIcon(Icon(info.Icon));
        a->setData(info.Tag);
        const TMainAction id = info.Id;
        connect(a, &QAction::triggered, this, [this, id] { Run(id); });
        // FActions is indexed by the action's id, which Action() relies on.
        FActions[std::size_t(id)] = a;
        addAction(a); // shortcuts work wherever the focus is
    }
    // The emergency stop wins everywhere, in every window of the program;
    // the frames leave its key free.
    Action(TMainAction::FastStop)->setShortcutContext(Qt::ApplicationShortcut);
}

QToolButton* TForm_Main::DropDown(QToolBar* bar, QMenu* menu, QAction* main) {
    auto* b = new QToolButton(bar);
    b->setMenu(menu);
    // The main part runs the default action, and the arrow opens the menu.
    b->setPopupMode(QToolButton::MenuButtonPopup);
    b->setDefaultAction(main);
    b->setIconSize(QSize(32, 32));
    b->setMinimumSize(kButtonWidth + 12, kButtonHeight);
    bar->addWidget(b);
    return b;
}

void TForm_Main::CreateLayout() {
    auto* central = new QWidget(this);
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    // Top panel: main toolbar left, right toolbar right.
    FTopPanel = new QWidget(central);
    FTopPanel->setObjectName("Panel_Top");
    auto* top = new QHBoxLayout(FTopPanel);
    top->setContentsMargins(2, 2, 2, 2);
    FMainToolBar = new QToolBar("Main", FTopPanel);
    FMainToolBar->setObjectName("ToolBar_Main");
    FMainToolBar->setIconSize(QSize(32, 32));
    FConnectMenu = new TConnectMenu(this);
    FConnectMenu->addAction(Action(TMainAction::Reconnect));
    FConnectMenu->addSeparator();
    FConnectMenu->addAction(Action(TMainAction::ConnectSerial));
    FConnectMenu->addAction(Action(TMainAction::ConnectTCP));
    FConnectMenu->addAction(Action(TMainAction::ConnectUDP));
    // The button starts on ConnectSerial; BindConnectButton later moves it to whatever connect
    // action is in use.
    FConnectButton = DropDown(FMainToolBar, FConnectMenu, Action(TMainAction::ConnectSerial));
    FConnectButton->setObjectName("ToolButton_Connect");
    FMainToolBar->addAction(Action(TMainAction::Disconnect));
    FMainToolBar->addSeparator();
    auto* settings = new QMenu(this);
    settings->addAction(Action(TMainAction::Setup));
    settings->addMenu("Program Updates")->addAction(Action(TMainAction::CheckProgramUpdate));
    settings->addMenu("Device Descriptions Updates")
        ->addAction(Action(TMainAction::CheckDevUpdate));
    settings->addSeparator();
    settings->addAction(Action(TMainAction::ImportDefinitions));
    DropDown(FMainToolBar, settings, Action(TMainAction::Setup));
    FMainToolBar->addSeparator();
    auto* help = new QMenu(this);
    help->addAction(Action(TMainAction::Help));
    help->addAction(Action(TMainAction::ViewProgramInfo));
    help->addSeparator();
    help->addAction(Action(TMainAction::ConnectNerix));
    help->addAction(Action(TMainAction::DisconnectNerix));
    DropDown(FMainToolBar, help, Action(TMainAction::Help));
    top->addWidget(FMainToolBar);
    top->addStretch();
    FRightToolBar = new QToolBar("Right", FTopPanel);
    FRightToolBar->setObjectName("ToolBar_Right");
    FRightToolBar->setIconSize(QSize(32, 32));
    // No gaps: the four Fast Stop buttons read as one.
    FRightToolBar->setStyleSheet("QToolBar { spacing: 0px; }");
    QAction* fastStop = Action(TMainAction::FastStop);
    // The check mark mirrors the device list's fast stop state, set by FastStopChanged.
    fastStop->setCheckable(true);
    for (int i = 0; i < 4; ++i) {
        auto* b = new TFastStopButton(FRightToolBar, fastStop, FFastStopButtons, i);
        b->setFixedSize(kButtonWidth, kButtonHeight);
        FFastStopButtons[std::size_t(i)] = b;
        FRightToolBar->addWidget(b);
    }
    // UpdateNow and LeaveProgram change visibility through their targets, which re-tidy and refit
    // this bar.
    FRightToolBar->addAction(Action(TMainAction::UpdateNow));
    FRightToolBar->addAction(Action(TMainAction::LeaveProgram));
    FFullScreenButton = new QToolButton(FRightToolBar);
    FFullScreenButton->setDefaultAction(Action(TMainAction::EnterFullScreen));
    FFullScreenButton->setIconSize(QSize(32, 32));
    FRightToolBar->addWidget(FFullScreenButton);
    top->addWidget(FRightToolBar);
    for (QToolBar* bar : {FMainToolBar, FRightToolBar})
        for (QAction* a : bar->actions())
            if (QWidget* w = bar->widgetForAction(a); w && !a->isSeparator())
                w->setMinimumSize(kButtonWidth, kButtonHeight);
    v->addWidget(FTopPanel);

    // Client area: device list panel, splitter, device panel.
    auto* splitter = new QSplitter(Qt::Horizontal, central);
    FListPanel = new QWidget(splitter);
    FListPanel->setObjectName("Panel_DeviceList");
    FListPanel->setMinimumWidth(220);
    auto* lv = new QVBoxLayout(FListPanel);
    lv->setContentsMargins(2, 0, 0, 2);
    auto* listBar = new QToolBar("Devices", FListPanel);
    listBar->setObjectName("ToolBar_DeviceList");
    listBar->setIconSize(QSize(32, 32));
    auto* add = new QMenu(this);
    add->addAction(Action(TMainAction::AddDevice));
    add->addAction(Action(TMainAction::AddDeviceBySN));
    add->addAction(Action(TMainAction::AddDeviceByIdAsType));
    DropDown(listBar, add, Action(TMainAction::AddDevice));
    auto* remove = new QMenu(this);
    remove->addAction(Action(TMainAction::RemoveDevice));
    remove->addAction(Action(TMainAction::RemoveAllDevices));
    DropDown(listBar, remove, Action(TMainAction::RemoveDevice));
    listBar->addAction(Action(TMainAction::MoveDeviceId));
    listBar->addSeparator();
    auto* scan = new QMenu(this);
    scan->addAction(Action(TMainAction::ScanAll));
    scan->addAction(Action(TMainAction::Scan1_10));
    scan->addAction(Action(TMainAction::Scan1_50));
    scan->addAction(Action(TMainAction::Scan1_100));
    DropDown(listBar, scan, Action(TMainAction::ScanAll));
    lv->addWidget(listBar);
    FDeviceList = new QListWidget(FListPanel);
    FDeviceList->setObjectName("ListView_Devices");
    FDeviceList->setContextMenuPolicy(Qt::CustomContextMenu);
    FDeviceList->setIconSize(QSize(34, 16));
    FDeviceList->setEditTriggers(QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::SelectedClicked);
    FDeviceList->installEventFilter(this);
    FListMenu = new QMenu(this);
    FListMenu->setObjectName("PopupMenu_DeviceList");
    using A = TMainAction;
    // An empty entry in the list below becomes a separator.
    const std::optional<A> none; // a separator
    for (auto id : {std::optional(A::RemoveDeviceFromDefault), std::optional(A::AddDeviceToDefault),
                    std::optional(A::AddAllDevicesToDefault), none, std::optional(A::AddDevice),
                    std::optional(A::AddDeviceBySN), none, std::optional(A::RemoveDevice),
                    std::optional(A::RemoveAllDevices), none, std::optional(A::MoveDeviceId), none,
                    std::optional(A::Scan1_10), std::optional(A::Scan1_50),
                    std::optional(A::Scan1_100), std::optional(A::ScanAll)}) {
        if (id)
            FListMenu->addAction(Action(*id));
        else
            FListMenu->addSeparator();
    }
    connect(FDeviceList, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Adding all makes sense only while some entry is not a default device.
        Action(TMainAction::AddAllDevicesToDefault)
            ->setEnabled(FDeviceManagement->AnyNonDefaultDevice());
        FListMenu->popup(FDeviceList->viewport()->mapToGlobal(pos));
    });
    lv->addWidget(FDeviceList);
    connect(FDeviceList, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row changes made by RebuildDeviceList are not the user's choice and are not sent back to
        // the list.
        if (FRebuilding) return;
        RunGuarded([this, row] {
            QListWidgetItem* item = row >= 0 ? FDeviceList->item(row) : nullptr;
            // A row of -1 (nothing current) deselects in the list as well.
            FList->Select(item ? std::optional<uint8_t>(uint8_t(item->data(kIdRole).toInt()))
                               : std::nullopt);
        });
    });
    connect(FDeviceList, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        // setText, setIcon and setData in UpdateDeviceItem also raise itemChanged; FRebuilding
        // keeps those from passing as caption edits.
        if (FRebuilding) return;
        RunGuarded([this, item] {
            FList->EditCaption(uint8_t(item->data(kIdRole).toInt()), StdStr(item->text()));
        });
    });
    FDevicePanel = new QFrame(splitter);
    FDevicePanel->setObjectName("Panel_Device");
    FDevicePanel->setFrameShape(QFrame::StyledPanel);
    auto* dv = new QVBoxLayout(FDevicePanel);
    FDeviceCaption = new QLabel("Port Closed", FDevicePanel);
    FDeviceCaption->setObjectName("Label_DevicePanel");
    FDeviceCaption->setAlignment(Qt::AlignCenter);
    dv->addWidget(FDeviceCaption);
    splitter->addWidget(FListPanel);
    splitter->addWidget(FDevicePanel);
    splitter->setStretchFactor(1, 1);
    // The list starts at its least width: the frame beside it needs the room.
    splitter->setSizes({220, 610});
    v->addWidget(splitter, 1);

    FStatusBar = new TStatusBar(central);
    FStatusBar->SetCopyAction(Action(TMainAction::StatusbarCopy));
    v->addWidget(FStatusBar);
    setCentralWidget(central);
    resize(900, 600);
}

// ---------------------------------------------------------------- actions

void TForm_Main::Run(TMainAction id) {
    RunGuarded([&] {
        switch (id) {
        case TMainAction::ConnectSerial:
        case TMainAction::ConnectTCP:
        case TMainAction::ConnectUDP:
        case TMainAction::Reconnect:
            FConnection->Execute(id);
            break;
        case TMainAction::Disconnect:
            // The frames go offline: a dialog of one of them is cancelled
            // first (the frame goes once its loop has returned).
            RejectRunningDialogs();
            // The frames go offline: a dialog of one of them is cancelled first, and the frame
            // goes once its loop has returned.
            FConnection->Execute(id);
            break;
        case TMainAction::Help:
            if (!FStartup->Conditions().HelpFile.empty())
                QDesktopServices::openUrl(
                    QUrl::fromLocalFile(QStr(FStartup->Conditions().HelpFile)));
            else
                ViewProgramInfo();
            break;
        case TMainAction::ViewProgramInfo:
            ViewProgramInfo();
            break;
        case TMainAction::Setup:
            ProgramSettingsExecute();
            break;
        case TMainAction::ImportDefinitions:
            ImportDefinitionsExecute();
            break;
        case TMainAction::CheckProgramUpdate:
            FUpdates->CheckProgramExecute();
            break;
        case TMainAction::CheckDevUpdate:
            FUpdates->CheckDevicesExecute();
            break;
        case TMainAction::UpdateNow:
            FUpdates->UpdateNowExecute();
            break;
        case TMainAction::ConnectNerix:
            FSupport->ConnectExecute(FOpenProtocol);
            break;
        case TMainAction::DisconnectNerix:
            FSupport->DisconnectExecute();
            break;
        case TMainAction::LeaveProgram:
            close();
            break;
        case TMainAction::EnterFullScreen:
            SetFullScreen(true);
            break;
        case TMainAction::LeaveFullScreen:
            SetFullScreen(false);
            break;
        case TMainAction::AddDevice:
            FDeviceManagement->AddDeviceExecute();
            break;
        case TMainAction::AddDeviceBySN:
            FDeviceManagement->AddDeviceBySNExecute();
            break;
        case TMainAction::AddDeviceByIdAsType:
            FDeviceManagement->AddDeviceByIdAsTypeExecute(FNonAutoDevices);
            break;
        case TMainAction::RemoveDevice:
            FDeviceManagement->RemoveDeviceExecute();
            break;
        case TMainAction::RemoveAllDevices:
            FDeviceManagement->RemoveAllDevicesExecute();
            break;
        case TMainAction::MoveDeviceId:
            FDeviceManagement->MoveDeviceIdExecute();
            break;
        case TMainAction::ScanAll:
            FDeviceManagement->ScanAllExecute();
            break;
        case TMainAction::Scan1_10:
            FDeviceManagement->Scan1To10Execute();
            break;
        case TMainAction::Scan1_50:
            FDeviceManagement->Scan1To50Execute();
            break;
        case TMainAction::Scan1_100:
            FDeviceManagement->Scan1To100Execute();
            break;
        case TMainAction::AddDeviceToDefault:
            FDeviceManagement->AddDeviceToDefaultExecute();
            break;
        case TMainAction::RemoveDeviceFromDefault:
            FDeviceManagement->RemoveDeviceFromDefaultExecute();
            break;
        case TMainAction::AddAllDevicesToDefault:
            FDeviceManagement->AddAllDevicesToDefaultExecute();
            break;
        case TMainAction::FastStop:
            // The click flipped the action's mark: it shows the stop as it
            // is while "End Stop?" is asked.
            FastStopChanged();
            FList->ExecuteFastStop(FUi);
            // After the stop has run (or the question was declined), the mark is set again from
            // the list's real state.
            FastStopChanged();
            break;
        default:
            break; // the status bar copy is the status bar's; the rest wait for their parts
        }
    });
}

void TForm_Main::ViewProgramInfo() {
    auto* dialog = new TForm_RichEdit(this);
    TForm_RichEdit& form = *dialog;
    form.setWindowTitle("Program info");
    form.CancelButton()->hide();
    form.HelpButton()->hide();
    form.SetUrlDetect(true);
    form.WriteLine(TForm_RichEdit::Bold, "Version:");
    const TVersionInfo version;
    form.WriteLine(TForm_RichEdit::Normal, "\t" + QStr(version.asString()));
    form.WriteLine(TForm_RichEdit::Normal, "\t" + QStr(version.LegalCopyright));
    form.WriteLine(TForm_RichEdit::Bold, "Command line:");
    QStringList args;
    for (const auto& a : FStartup->Params().Arguments()) args << QStr(a);
    form.WriteLine(TForm_RichEdit::Normal, "\t" + args.join(' '));
    form.WriteLine(TForm_RichEdit::Bold, "Detected comports:");
    QStringList ports;
    for (const auto& p : ComPorts()) ports << QStr(p);
    // An empty port list reads "none".
    form.WriteLine(TForm_RichEdit::Normal, "\t" + (ports.isEmpty() ? "none" : ports.join(' ')));
    form.Text()->moveCursor(QTextCursor::Start);
    RunDialog(dialog);
}

void TForm_Main::SetFullScreen(bool on) {
    if (on == FFullScreen) return;
    if (on) {
        // State and geometry are saved first, so that leaving full screen restores either a
        // maximised window or this exact rectangle; WindowRect and WindowState report these while
        // full screen.
        FSavedState = windowState();
        FSavedGeometry = geometry();
        showFullScreen();
        // Panel 6 is outside the range ClearStatusPanels clears, so the hint stays until full
        // screen ends.
        SetStatusPanel(6, "Press F11 to leave full screen mode");
    } else {
        if (FSavedState & Qt::WindowMaximized) {
            showMaximized();
        } else {
            showNormal();
            setGeometry(FSavedGeometry);
        }
        SetStatusPanel(6, "");
    }
    FFullScreen = on;
    FManagers->LeaveProgram.SetFullScreen(on);
    FFullScreenButton->setDefaultAction(
        Action(on ? TMainAction::LeaveFullScreen : TMainAction::EnterFullScreen));
    // The full screen button's action changed, so the right bar is refitted.
    FitWidth(FRightToolBar);
}

void TForm_Main::RightToolBarChanged() {
    TidySeparators(FRightToolBar);
    FitWidth(FRightToolBar);
}

// ---------------------------------------------------------------- events

void TForm_Main::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Only the first show starts the startup's activation.
    if (FActivated) return;
    FActivated = true;
    // After the window is on the screen, so that dialogs it opens have a parent.
    QMetaObject::invokeMethod(
        this, [this] { RunGuarded([this] { FStartup->FormActivate(); }); }, Qt::QueuedConnection);
}

void TForm_Main::closeEvent(QCloseEvent* e) {
    // The second close, which FinishClose makes, gets here and lets the default acceptance stand.
    if (FClosed) return;
    // The window stays open until the connection is closed and no dialog loop runs. Trace: the
    // user closes, FormCloseQuery agrees, updates stop, dialogs are rejected, the connection
    // closes, then FinishClose saves, sets FClosed and closes again.
    e->ignore();
    if (FClosing) return; // on its way
    // Terminate sets FTerminating, which skips the question to the startup controller.
    if (!FTerminating) {
        bool close = true;
        RunGuarded([&] { close = FStartup->FormCloseQuery(); });
        if (!close) return;
    }
    FClosing = true;
    if (FUpdates) FUpdates->Stop();
    // The dialogs the user is in are cancelled; what they belong to goes
    // only after their loops have returned.
    RejectRunningDialogs();
    CloseConnectionThen([this] { WhenNoDialogRuns(this, [this] { FinishClose(); }); });
}

void TForm_Main::Terminate() {
    FTerminating = true;
    close();
}

void TForm_Main::CloseConnectionThen(std::function<void()> then) {
    // A connect still on its worker ends first, so that it is the one closed.
    if (FConnection->Working()) {
        // Checks again every 20 ms until the connect's worker is done.
        QTimer::singleShot(20, this, [this, then = std::move(then)]() mutable {
            CloseConnectionThen(std::move(then));
        });
        return;
    }
    FConnection->CloseProtocol(std::move(then));
}

void TForm_Main::FinishClose() {
    if (FClosed) return;
    SaveOnClose();
    FClosed = true;
    close();
}

void TForm_Main::SaveOnClose() {
    // A device may have changed the line settings (reconnect with new ones):
    // close writes what is in use.
    auto& settings = FStartup->Settings();
    settings.Bitrate = FConnection->Serial.Bitrate;
    settings.Format = FConnection->Serial.ConnectionFormat;
    settings.ConnectionType = FConnection->Serial.ConnectionType;
    settings.UseFastStop = FManagers->FastStop.Used();
    // A stored code this program cannot show as a key stays as it was.
    if (const int code = ShortcutTextToCode(
            StdStr(Action(TMainAction::FastStop)->shortcut().toString(QKeySequence::PortableText))))
        settings.FastStopShortcut = code;
    RunGuarded([&] { FStartup->FormClose(); });
}

bool TForm_Main::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only widgets inside this window count, so other top-level windows and dialogs keep their own
    // keys and mouse moves.
    const bool mine = widget && widget->window() == this;
    if (event->type() == QEvent::KeyPress && watched == FDeviceList) {
        // "+" adds, Delete and "-" remove, as the list's own keys.
        auto* k = static_cast<QKeyEvent*>(event);
        std::optional<TMainAction> id;
        if (k->key() == Qt::Key_Plus)
            id = TMainAction::AddDevice;
        else if (k->key() == Qt::Key_Minus || k->key() == Qt::Key_Delete)
            id = TMainAction::RemoveDevice;
        // With Ctrl or Alt held the key passes on. Otherwise it is consumed even while its action
        // is disabled, so the list never sees it.
        if (id && !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            if (Action(*id)->isEnabled()) Action(*id)->trigger();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress && mine) {
        auto* k = static_cast<QKeyEvent*>(event);
        // The window sees F11 before any of its controls.
        if (k->key() == Qt::Key_F11 && k->modifiers() == Qt::NoModifier) {
            SetFullScreen(!FFullScreen);
            return true;
        }
        // Ctrl+Tab and Ctrl+Shift+Tab step through the device list, wrapping.
        const auto mods = k->modifiers();
        if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) &&
            (mods & Qt::ControlModifier) && !(mods & Qt::AltModifier)) {
            const int n = FDeviceList->count();
            if (n >= 2) {
                const bool back = k->key() == Qt::Key_Backtab || (mods & Qt::ShiftModifier);
                const int row = FDeviceList->currentRow();
                // Example: three entries, row 2 forward gives (2+1)%3 = 0, and row 0 back gives
                // (0+2)%3 = 2. With no current row it starts at 0. With fewer than two entries the
                // key is still consumed.
                FDeviceList->setCurrentRow(row < 0 ? 0 : (row + (back ? n - 1 : 1)) % n);
            }
            return true;
        }
    } else if (event->type() == QEvent::MouseMove && mine) {
        AutoHide(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm_Main::AutoHide(const QPoint& global) {
    const auto& s = FStartup->Settings();
    if (s.AutoHideDeviceList) {
        const QPoint origin = FListPanel->mapToGlobal(QPoint(0, 0));
        // A visible panel's zone is its own width plus 10 pixels; a hidden panel's is only the
        // 10-pixel strip at its left edge. Example: at 220 wide, it stays shown while the pointer
        // is within 230 pixels of its left.
        const int w = kAutoHideMargin + (FListPanel->isVisible() ? FListPanel->width() : 0);
        FListPanel->setVisible(QRect(origin, QSize(w, FListPanel->height())).contains(global));
    }
    if (s.AutoHideTopMenu) {
        const QPoint origin = FTopPanel->mapToGlobal(QPoint(0, 0));
        const int h = kAutoHideMargin + (FTopPanel->isVisible() ? FTopPanel->height() : 0);
        FTopPanel->setVisible(QRect(origin, QSize(FTopPanel->width(), h)).contains(global));
    }
    if (s.AutoHideStatusBar) {
        QRect r;
        if (FStatusBar->isVisible()) {
            // A visible status bar keeps its zone 10 pixels above its top; a hidden one reappears
            // from the bottom 10 pixels of the client area.
            const QPoint origin = FStatusBar->mapToGlobal(QPoint(0, -kAutoHideMargin));
            r = QRect(origin, QSize(FStatusBar->width(), FStatusBar->height() + kAutoHideMargin));
        } else {
            const QRect client = centralWidget()->rect();
            const QPoint origin =
                centralWidget()->mapToGlobal(QPoint(0, client.height() - kAutoHideMargin));
            r = QRect(origin, QSize(client.width(), kAutoHideMargin));
        }
        FStatusBar->setVisible(r.contains(global));
    }
}

// ---------------------------------------------------------------- IConnectionView

void TForm_Main::SetStatusPanel(int index, const std::string& text) {
    FStatusBar->SetPanelText(index, QStr(text));
}

void TForm_Main::SetDevicePanelCaption(const std::string& caption) {
    FDeviceCaption->setText(QStr(caption));
}

void TForm_Main::BindConnectButton(TMainAction action) {
    FConnectButton->setDefaultAction(Action(action));
    // The menu stays the connect menu, and the mark moves to the bound action.
    FConnectButton->setMenu(FConnectMenu);
    FConnectMenu->SetMarked(Action(action));
}

bool TForm_Main::SelectIP(const std::string& caption, TSelectIPValues& values, bool showReuse) {
    // On the heap through the tracker: a close while it is open rejects it.
    auto* dialog = new TForm_SelectIP(this);
    QPointer<TForm_SelectIP> form(dialog);
    dialog->setWindowTitle(QStr(caption));
    dialog->SetHost(QStr(values.Host));
    dialog->SetPort(values.Port);
    dialog->SetReuseConnection(values.ReuseConnection);
    dialog->CheckBox_Reuse_Connection()->setVisible(showReuse);
    // A close rejects the dialog and may delete it, so the QPointer is checked before its values
    // are read.
    if (RunDialog(dialog) != QDialog::Accepted || !form) return false;
    values.Host = StdStr(form->Host());
    values.Port = static_cast<uint16_t>(form->Port());
    values.ReuseConnection = form->ReuseConnection();
    return true;
}

void TForm_Main::Log(const std::string& text) {
    if (FStartup) FStartup->Log(text);
}

void TForm_Main::ReloadDeviceData() {
    FStartup->ReloadDeviceData();
}

std::vector<std::string> TForm_Main::ComPorts() {
    std::vector<std::string> ports;
    EnumerateComPorts(ports, true);
    AddSerialByIdPorts(ports);
    return ports;
}

void TForm_Main::CloseActiveQuestion() {
    FUi.CloseActiveQuestion();
}

bool TForm_Main::PowerLineSetup(const std::string& port) {
    // Register 0 := 120 on the modem; on the connection's worker, which may
    // wait for the port.
    return ConfigureQuarn(port, 0, 120);
}

// ---------------------------------------------------------------- IMainWindowHost

void TForm_Main::SetCaption(const std::string& caption) {
    setWindowTitle(QStr(caption));
}

void TForm_Main::ClearStatusPanels() {
    // Only panels 0 to 4; the full screen hint in panel 6 stays.
    for (int i = 0; i <= 4; ++i) FStatusBar->SetPanelText(i, "");
}

void TForm_Main::CreateEnableManagers() {
    // The manager keeps raw pointers to these targets, so the old ones go only when a new manager
    // replaces it.
    FTargets.clear();
    FManagers = std::make_unique<TMainEnableManagers>([this](TMainAction id) -> IEnableTarget* {
        std::function<void()> changed;
        // Only these two actions change the right toolbar's layout when shown or hidden.
        if (id == TMainAction::UpdateNow || id == TMainAction::LeaveProgram)
            changed = [this] { RightToolBarChanged(); };
        FTargets.push_back(std::make_unique<TActionTarget>(Action(id), changed));
        return FTargets.back().get();
    });
    // The connection controller is made here because it takes the managers.
    FConnection = std::make_unique<TConnectionController>(*MainDispatcher(), FUi, *this,
                                                          FStartup->Registry(), *FManagers);
    FList->SetManagers(FManagers.get());
}

void TForm_Main::SetNonAutoDevices(const std::vector<std::string>& sections) {
    FNonAutoDevices = sections;
    // Add By Id As Type has something to offer only while this list is not empty.
    if (FManagers) FManagers->AddByIdAsType.SetInList(!sections.empty());
}

void TForm_Main::ApplyStartupConditions(const TStartupConditions& c) {
    auto& m = *FManagers;
    // A locked start blocks every action that adds, removes, scans for or moves devices.
    m.RemoveDevice.SetLocked(c.Locked);
    m.RemoveAllDevices.SetLocked(c.Locked);
    m.AddDevice.SetLocked(c.Locked);
    m.Scan.SetLocked(c.Locked);
    m.AddBySn.SetLocked(c.Locked);
    m.AddByIdAsType.SetLocked(c.Locked);
    m.Move.SetLocked(c.Locked);
    m.Import.SetDevFileForced(c.DevFileForced);
    m.CheckDevUpdate.SetDevFileForced(c.DevFileForced);
    m.CheckDevUpdate.SetNoCheckDevParam(c.NoCheckDevParam);
    m.CheckDevUpdate.SetNoWebParam(c.NoWebParam);
    m.CheckProgramUpdate.SetNoCheckProgramParam(c.NoCheckProgramParam);
    m.CheckProgramUpdate.SetNoWebParam(c.NoWebParam);
    ApplyFastStopSettings(c.UseFastStop, c.FastStopShortcut);
    FConnection->Options.Locked = c.Locked;
    FConnection->Options.Devel = c.Devel;
    FConnection->Options.SpecialDevice = c.SpecialDevice;
    FTopPanel->setVisible(c.TopPanelVisible);
    FListPanel->setVisible(c.DeviceListVisible);
    FStatusBar->setVisible(c.StatusBarVisible);
}

// ---------------------------------------------------------------- device frames

void TForm_Main::ConnectionOpened(tModbusMasterProtocol& protocol) {
    FOpenProtocol = &protocol;
    // The devices read a copy: the stores change under their own lock, and a
    // description file given with dev_file still has its "import" sections
    // to resolve, as an import would.
    auto description = std::make_shared<TFixedFormatMemIniFile>();
    {
        auto access = FStartup->DescriptionStores().Access();
        ImportDescriptionSections(access.MergedDeviceData(), *description);
    }
    // Each open pushes a new copy, and new frames take the last one.
    FDescriptions.push_back(std::move(description));
    FList->ConnectionOpened(FrameSettings());
}

TDispatchTask TForm_Main::ConnectionClosing() {
    // A connection that closed by itself ends a scan as well (a close of
    // ours has ended it before).
    if (FDeviceManagement) FDeviceManagement->CancelScan();
    // Fast stop ends with the connection, switched off on every frame first.
    FList->ConnectionClosing();
    FastStopChanged();
    FOpenProtocol = nullptr;
    // The support relay may still run a request on the bus.
    TDispatchTask support = FSupport ? FSupport->ConnectionClosing() : TDispatchTask();
    // The port closes once the released devices are gone: their threads
    // finish their steps first, and the main thread deletes them meanwhile.
    // A frame kept for a dialog's loop releases its device when it goes
    // (before its count drops, so the order of the two checks matters).
    return [held = FHeldFrameCount, support = std::move(support)] {
        if (support) support();
        // A frame whose fast stop is still writing releases its device after
        // that write (the same order again: closing count, then releases).
        while (held->load() > 0 || TDeviceFrame::ClosingFrames() > 0 ||
               TAdvThreadedModbusMasterDevice::PendingReleases() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
}

TDeviceFrameSettings TForm_Main::FrameSettings() const {
    const auto& s = FStartup->Settings();
    TDeviceFrameSettings f;
    // StateUpOnly is the reverse of the FlushLostDevices setting.
    f.StateUpOnly = !s.FlushLostDevices;
    f.SliderPosition = s.ShowSlider;
    f.Retries = s.Retries;
    f.SkipUnusedRegisters = s.SkipUnusedRegisters;
    f.AutoLoadScript = s.AutoLoadScript;
    f.AutoExecuteScript = s.AutoExecuteScript;
    const QKeySequence stop = Action(TMainAction::FastStop)->shortcut();
    // Only the first key combination of the shortcut is passed on, as an int; 0 when there is
    // none.
    f.FastStopShortcut = stop.isEmpty() ? 0 : stop[0].toCombined();
    return f;
}

IDeviceListFrame* TForm_Main::DeviceFrame() const {
    TListviewDevice* e = FList ? FList->SelectedEntry() : nullptr;
    return e ? e->Frame() : nullptr;
}

void TForm_Main::ApplyFastStopSettings(bool used, int shortcut) {
    FManagers->FastStop.SetUsed(used);
    FastStopChanged();
    Action(TMainAction::FastStop)->setShortcut(QKeySequence(QStr(ShortcutCodeToText(shortcut))));
}

void TForm_Main::FastStopChanged() {
    QAction* a = Action(TMainAction::FastStop);
    // Setting the check raises the action's changed signal, which makes each Fast Stop button
    // Sync; update repaints their colours.
    a->setChecked(FList->FastStop());
    for (QToolButton* b : FFastStopButtons)
        if (b) b->update();
}

// ---------------------------------------------------------------- device list

QListWidgetItem* TForm_Main::DeviceItem(uint8_t id) const {
    // A linear search by the id stored in kIdRole; nullptr when the id has no row.
    for (int i = 0; i < FDeviceList->count(); ++i)
        if (FDeviceList->item(i)->data(kIdRole).toInt() == id) return FDeviceList->item(i);
    return nullptr;
}

void TForm_Main::RebuildDeviceList() {
    FRebuilding = true;
    const auto& entries = FList->Entries();
    // Items are rebuilt only when the ids or their order differ. Example: entries 3, 7 against
    // rows 3, 7 keep their items; entries 3, 7, 9 clear the view and make three new items.
    bool same = int(entries.size()) == FDeviceList->count();
    for (std::size_t i = 0; same && i < entries.size(); ++i)
        same = FDeviceList->item(int(i))->data(kIdRole).toInt() == entries[i]->Id();
    if (!same) {
        FDeviceList->clear();
        for (const auto& e : entries) {
            auto* item = new QListWidgetItem(FDeviceList);
            item->setData(kIdRole, int(e->Id()));
        }
    }
    for (const auto& e : entries) UpdateDeviceItem(e->Id());
    int row = -1;
    if (const auto selected = FList->Selected())
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i]->Id() == *selected) row = int(i);
    // The row of the list's selected id, or -1, is set with FRebuilding still on, so the row
    // handler does not send it back.
    if (FDeviceList->currentRow() != row) FDeviceList->setCurrentRow(row);
    if (row < 0) FDeviceList->clearSelection();
    FRebuilding = false;
    // The "Port Closed" caption shows only while no frame is selected.
    FDeviceCaption->setVisible(DeviceFrame() == nullptr);
}

void TForm_Main::UpdateDeviceItem(uint8_t id) {
    QListWidgetItem* item = DeviceItem(id);
    TListviewDevice* e = FList->Find(id);
    if (!item) return;
    // This also runs inside RebuildDeviceList, so the flag is restored to its old value rather
    // than cleared.
    const bool was = FRebuilding;
    FRebuilding = true; // the view's own changes are no edits
    if (!e) {
        // A row whose id the list no longer knows shows "?".
        item->setText("?");
    } else {
        item->setText(QStr(e->Caption()));
        item->setToolTip(QStr(e->InfoTip()));
        item->setData(kImageRole, int(e->ImageIndex()));
        item->setData(kStateRole, e->StateIndex() ? QVariant(*e->StateIndex()) : QVariant());
        // The default mark is drawn when the entry has a state index.
        item->setIcon(EntryIcon(e->ImageIndex(), e->StateIndex().has_value()));
        Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        // Editable only when the entry allows a caption edit in the current connection state.
        if (e->CanEditCaption(FList->Connected())) flags |= Qt::ItemIsEditable;
        item->setFlags(flags);
    }
    FRebuilding = was;
}

bool TForm_Main::AddDeviceEntry(uint8_t id, const std::string& forcedTable) {
    return FList->Add(id, forcedTable) != nullptr;
}

void TForm_Main::DeleteDeviceEntry(uint8_t id) {
    FList->Delete(id);
}

std::vector<uint8_t> TForm_Main::ListedIds() {
    return FList->Ids();
}

std::optional<uint8_t> TForm_Main::SelectedId() {
    return FList->Selected();
}

TAdvModbusMasterDevice* TForm_Main::SelectedLiveDevice() {
    IDeviceListFrame* frame = DeviceFrame();
    return frame ? frame->Device() : nullptr;
}

void TForm_Main::MarkCommunicating(uint8_t id) {
    FList->MarkCommunicating(id);
}

int TForm_Main::BusyDeviceCount() {
    const bool management = FDeviceManagement && FDeviceManagement->Busy();
    // Device management counts as one busy device, whatever it is doing.
    return (management ? 1 : 0) + FList->BusyFrames();
}

void TForm_Main::StopBusWork(std::function<void()> then) {
    if (FDeviceManagement)
        FDeviceManagement->StopBusWork(std::move(then));
    else
        then();
}

void TForm_Main::DisposeFrame(std::unique_ptr<IDeviceListFrame> frame) {
    // With no dialog loop running, the unique_ptr goes out of scope on return and the frame is
    // deleted now.
    if (RunningDialogs() == 0) return; // deleted on return
    // A dialog's loop is on the stack: it may be the frame's own, and the
    // code below the loop still holds what the frame owns.
    FHeldFrames.push_back(std::move(frame));
    // The count rises with the hold, and ConnectionClosing's task waits for it to drop to zero.
    ++*FHeldFrameCount;
    WhenNoDialogRuns(this, [this] { ReleaseHeldFrames(); });
}

void TForm_Main::ReleaseHeldFrames() {
    // The frames are taken out before they are destroyed, and the count drops only after they are
    // gone, so the closing task never sees zero while a held frame still lives.
    auto frames = std::exchange(FHeldFrames, {});
    const int count = static_cast<int>(frames.size());
    frames.clear();
    *FHeldFrameCount -= count;
}

void TForm_Main::BusyChanged(bool busy) {
    if (FManagers) FManagers->SetScanning(busy);
    // Each busy true pushes an override cursor and each false pops one, so the calls must pair.
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

std::string TForm_Main::DefaultDevices() {
    return FStartup->Settings().DefaultDevices;
}

void TForm_Main::SetDefaultDevices(const std::string& CommaText) {
    FStartup->Settings().DefaultDevices = CommaText;
    RefreshDefaultMarks();
}

void TForm_Main::RefreshDefaultMarks() {
    FList->RefreshDefaultMarks(FStartup->Settings().DefaultDevices);
}

bool TForm_Main::AddDeviceEntry(const TDeviceEntryRequest& request) {
    if (request.Id < 1 || request.Id > 255) return false;
    TListviewDevice* entry = FList->Add(request.Id);
    if (!entry) return false;
    if (request.Caption) entry->SetAliasLevel(1, *request.Caption);
    if (request.Script) entry->SetScriptLevel(1, *request.Script);
    // An id now listed is no longer offered as available.
    std::erase(FAvailableIds, request.Id);
    return true;
}

bool TForm_Main::FontFamilyInstalled(const std::string& family) {
    return QFontDatabase::families().contains(QStr(family), Qt::CaseInsensitive);
}

void TForm_Main::ApplyFont(const TWindowFontChoice& choice) {
    QFont font = QApplication::font();
    // A desktop family or size keeps the application font's own; the style flags are always
    // applied.
    if (!choice.DesktopFamily) font.setFamily(QStr(choice.Font.Name));
    if (!choice.DesktopSize && choice.Font.Size > 0) font.setPointSize(choice.Font.Size);
    font.setBold(choice.Font.Style & fsBold);
    font.setItalic(choice.Font.Style & fsItalic);
    font.setUnderline(choice.Font.Style & fsUnderline);
    font.setStrikeOut(choice.Font.Style & fsStrikeOut);
    QApplication::setFont(font);
}

std::vector<TMonitor> TForm_Main::Monitors() {
    std::vector<TMonitor> monitors;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        const QRect a = s->availableGeometry();
        monitors.push_back({{g.left(), g.top(), g.width(), g.height()},
                            s == QGuiApplication::primaryScreen(),
                            {a.left(), a.top(), a.width(), a.height()}});
    }
    return monitors;
}

void TForm_Main::SetWindowRect(const TRect& r) {
    move(r.Left, r.Top);
    resize(r.Width, r.Height);
}

void TForm_Main::SetWindowState(int state) {
    // The inverse of WindowState: 2 is maximised, 1 is minimised, anything else is normal.
    setWindowState(state == 2   ? Qt::WindowMaximized
                   : state == 1 ? Qt::WindowMinimized
                                : Qt::WindowNoState);
}

bool TForm_Main::HasProtocol() {
    return FConnection->Protocol() != nullptr;
}

void TForm_Main::OpenSerial(const std::string& port, TTransMode format, TConnectionType type,
                            TBaud bitrate, bool force) {
    FConnection->OpenSerial(port, format, type, bitrate, force);
}

void TForm_Main::OpenTcp(const std::string& host, int port, bool persistent) {
    FConnection->OpenTcp(host, static_cast<uint16_t>(port), persistent);
}

void TForm_Main::OpenUdp(const std::string& host, int port) {
    FConnection->OpenUdp(host, static_cast<uint16_t>(port));
}

void TForm_Main::RestoreConnectAction() {
    FConnection->RestoreConnectAction();
}

bool TForm_Main::ProgramUpdateCheckEnabled() {
    return FManagers->CheckProgramUpdate.Enabled();
}

bool TForm_Main::DeviceUpdateCheckEnabled() {
    return FManagers->CheckDevUpdate.Enabled();
}

void TForm_Main::SetDeviceUpdateRunning(bool running) {
    FManagers->CheckDevUpdate.SetBusy(running);
}

void TForm_Main::ExecuteConnectSerial() {
    FConnection->ConnectSerial();
}

void TForm_Main::ShowSplash() {
    FSplash->ShowSplash();
}

void TForm_Main::Disconnect() {
    // A connect still running finishes first, so that it is the one closed.
    FConnection->WaitIdle();
    FConnection->Disconnect();
    // The second wait lets the disconnect itself finish, so the caller finds the connection idle.
    FConnection->WaitIdle();
}

TRect TForm_Main::WindowRect() {
    // While full screen, the geometry saved before entering is reported; otherwise normalGeometry,
    // which is the restore rectangle of a maximised window.
    const QRect g = FFullScreen ? FSavedGeometry : normalGeometry();
    return {g.left(), g.top(), g.width(), g.height()};
}

int TForm_Main::WindowState() {
    const auto s = FFullScreen ? FSavedState : windowState();
    return s & Qt::WindowMaximized ? 2 : s & Qt::WindowMinimized ? 1 : 0;
}

} // namespace kalvo::ui
