/*
 * Builds the host and port dialog: a host edit with a ping button, a port edit limited to
 * 1..65535, a hidden "Reuse connection" box, and OK/Cancel. The ping runs FPingFn on a detached
 * thread and posts its answer back to the GUI thread through qApp. The shared TPingLink and its
 * lock let the thread skip that post once the destructor has cleared alive. A QPointer drops a
 * reply that arrives after the dialog is gone, so the destructor restores the wait cursor itself.
 */
#include "shell/ui/Form_SelectIP.h"

#include "widgets/DialogTracker.h"

#include "link/IpModbusMasterProtocol.h"
#include "widgets/Icons.h"
#include "widgets/QtText.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <QToolButton>
#include <QVBoxLayout>
#include <thread>

namespace kalvo::ui {

TForm_SelectIP::TForm_SelectIP(QWidget* parent, std::function<std::string(const std::string&)> ping)
    : QDialog(parent), FPingFn(std::move(ping)) {
    // With no ping function given, the default wraps PingHost, so StartPing can always call
    // FPingFn.
    if (!FPingFn) FPingFn = [](const std::string& host) { return PingHost(host); };
    setObjectName("Form_SelectIP");
    setWindowTitle("Select IP & Port");
    resize(300, 200);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Host", this);
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel("IP or Host name", group), 0, 0, 1, 2);
    FHost = new QLineEdit(group);
    FHost->setObjectName("Edit_Host");
    grid->addWidget(FHost, 1, 0);
    FPing = new QAction(Icon("ping"), "Ping", this);
    FPing->setObjectName("Action_Ping");
    FPing->setToolTip("Ping Host");
    connect(FPing, &QAction::triggered, this, &TForm_SelectIP::StartPing);
    auto* pingButton = new QToolButton(group);
    pingButton->setDefaultAction(FPing);
    pingButton->setAutoRaise(true);
    grid->addWidget(pingButton, 1, 1);
    grid->addWidget(new QLabel("Port", group), 2, 0, 1, 2);
    // The text is set before the textChanged connection, so OK starts enabled for this valid
    // value.
    FPort = new QLineEdit("502", group);
    FPort->setObjectName("Edit_Port");
    FPort->setAccessibleName("Port");
    // Digits only, at most five; a number beyond 65535 or 0 keeps OK off.
    FPort->setValidator(new QIntValidator(1, 65535, FPort));
    FPort->setMaxLength(5);
    grid->addWidget(FPort, 3, 0);
    layout->addWidget(group);
    FReuse = new QCheckBox("Reuse connection", this);
    FReuse->setObjectName("CheckBox_Reuse_Connection");
    FReuse->hide();
    layout->addWidget(FReuse);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    auto* ok = FOk = new QPushButton("OK", this);
    ok->setDefault(true);
    // OK follows the validator on every edit. For example, "0" or "70000" is not acceptable input,
    // so OK turns off until the text is back in range.
    connect(FPort, &QLineEdit::textChanged, this,
            [this] { FOk->setEnabled(FPort->hasAcceptableInput()); });
    auto* cancel = new QPushButton("Cancel", this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    FHost->setAccessibleName("IP or Host name");
    // From the host straight to its port; the ping button comes after.
    setTabOrder(FHost, FPort);
    setTabOrder(FPort, pingButton);
    setTabOrder(pingButton, FReuse);
    setTabOrder(FReuse, ok);
    setTabOrder(ok, cancel);
}

TForm_SelectIP::~TForm_SelectIP() {
    // A ping still running is not waited for: it only tells its answer, and
    // no longer once this is set.
    {
        // Holding the lock waits out a ping thread that is posting right now; any thread that
        // takes the lock later sees alive false and posts nothing.
        std::lock_guard g(FLink->lock);
        FLink->alive = false;
    }
    // The posted reply would have restored the cursor, but it does nothing once the QPointer is
    // null, so a pending ping's cursor is restored here.
    if (FPinging) QApplication::restoreOverrideCursor();
}

QString TForm_SelectIP::Host() const {
    return FHost->text();
}
void TForm_SelectIP::SetHost(const QString& host) {
    FHost->setText(host);
}
int TForm_SelectIP::Port() const {
    bool ok = false;
    const int v = FPort->text().toInt(&ok);
    // The range is checked again because SetPort bypasses the validator: SetPort(70000) shows
    // "70000" and Port returns 0. Empty text fails toInt and also gives 0.
    return ok && v >= 1 && v <= 65535 ? v : 0;
}
void TForm_SelectIP::SetPort(int port) {
    FPort->setText(QString::number(port));
}
bool TForm_SelectIP::ReuseConnection() const {
    return FReuse->isChecked();
}
void TForm_SelectIP::SetReuseConnection(bool on) {
    FReuse->setChecked(on);
}

void TForm_SelectIP::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Focus and selection on the host, so typing replaces the whole previous host.
    FHost->setFocus();
    FHost->selectAll();
}

void TForm_SelectIP::StartPing() {
    // Only one ping at a time; the action is also disabled until the answer arrives.
    if (FPinging) return;
    FPinging = true;
    FPing->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::string host = StdStr(FHost->text());
    QPointer<TForm_SelectIP> self(this);
    // The thread captures copies of the link and the ping function and never touches the dialog.
    // The shared_ptr keeps the mutex alive after the dialog is destroyed.
    std::thread([self, link = FLink, host, ping = FPingFn] {
        std::string answer;
        try {
            answer = ping(host);
        } catch (...) {
            // Any exception becomes "Ping Failed", so an answer is still posted and the cursor and
            // action are restored.
            answer = "Ping Failed";
        }
        std::lock_guard g(link->lock);
        if (!link->alive) return;
        // The lambda is queued on qApp rather than on the dialog, so it runs on the GUI thread
        // even if the dialog has since gone; self is checked there.
        QMetaObject::invokeMethod(
            qApp,
            [self, answer] {
                if (!self) return; // the dialog restored the cursor as it went
                QApplication::restoreOverrideCursor();
                self->FPinging = false;
                self->FPing->setEnabled(true);
                // The signal fires before the message box is created, so listeners get the text
                // without waiting on the box.
                emit self->pingAnswered(QStr(answer));
                RunDialog(new QMessageBox(QMessageBox::Information, "Information", QStr(answer),
                                          QMessageBox::Ok, self));
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace kalvo::ui
