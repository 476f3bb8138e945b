/*
 * Builds four small windows in code: a selection dialog whose combo box and optional check box the
 * caller fills, a progress dialog that remembers being cancelled, a read-only viewer fed as HTML
 * through Write, and a frameless splash that a timer hides. Each dialog wires its buttons to
 * accept or reject. The caller runs the dialogs and reads their widgets through the accessors
 * afterwards.
 */
#include "widgets/Forms.h"

#include "widgets/Icons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kalvo::ui {

// ---------------------------------------------------------------- TForm_Select

TForm_Select::TForm_Select(QWidget* parent) : QDialog(parent) {
    setObjectName("Form_Select");
    resize(300, 150);
    auto* layout = new QVBoxLayout(this);
    FComboBox = new QComboBox(this);
    FComboBox->setObjectName("ComboBox");
    FComboBox->setEditable(false);
    FCheckBox = new QCheckBox(this);
    FCheckBox->setObjectName("CheckBox");
    // Stays hidden until a caller gives it text and shows it.
    FCheckBox->hide();
    layout->addWidget(FComboBox);
    layout->addWidget(FCheckBox);
    layout->addStretch();
    auto* buttons = new QHBoxLayout;
    auto* help = new QToolButton(this);
    help->setAutoRaise(true);
    help->setIcon(Icon("help"));
    help->setToolTip("Help");
    // The form only relays the click; whoever runs it decides what help means.
    connect(help, &QToolButton::clicked, this, &TForm_Select::helpRequested);
    FOk = new QPushButton("OK", this);
    // As the default button, OK is pressed by Enter wherever the focus is in the dialog, unless
    // the focused widget uses Enter itself.
    FOk->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    connect(FOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(FOk);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

void TForm_Select::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The choice takes the keys: typing "17" picks 17, Enter takes it.
    FComboBox->setFocus();
}

// ---------------------------------------------------------------- TForm_Progress

TForm_Progress::TForm_Progress(QWidget* parent) : QDialog(parent, Qt::Tool) {
    setObjectName("Form_Progress");
    auto* layout = new QVBoxLayout(this);
    FLabel = new QLabel(this);
    FLabel->hide();
    FBar = new QProgressBar(this);
    FBar->setTextVisible(false);
    auto* cancel = new QPushButton("Cancel", this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(FLabel);
    layout->addWidget(FBar);
    layout->addWidget(cancel, 0, Qt::AlignCenter);
    resize(320, 100);
}

void TForm_Progress::reject() {
    // Cancel, Escape and closing the window all reach reject, so each of them sets the flag.
    // Nothing clears it again, so a form stays cancelled for its whole life.
    FCancelled = true;
    QDialog::reject();
}

// ---------------------------------------------------------------- TForm_RichEdit

TForm_RichEdit::TForm_RichEdit(QWidget* parent) : QDialog(parent, Qt::Tool) {
    setObjectName("Form_RichEdit");
    resize(794, 571);
    auto* layout = new QVBoxLayout(this);
    FText = new QTextBrowser(this);
    FText->setReadOnly(true);
    // The browser does not follow links itself. A click only emits anchorClicked, and the lambda
    // below decides whether to open the link.
    FText->setOpenLinks(false);
    FText->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(FText, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (FUrlDetect) QDesktopServices::openUrl(url); // a failure is not reported
    });
    layout->addWidget(FText);
    auto* buttons = new QHBoxLayout;
    FHelp = new QPushButton("Help", this);
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    FCancel = new QPushButton("Cancel", this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(FHelp);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(FCancel);
    layout->addLayout(buttons);
}

void TForm_RichEdit::Write(int style, const QString& text) {
    QString html = text.toHtmlEscaped();
    if (FUrlDetect) {
        static const QRegularExpression url(R"((https?://[^\s<]+))");
        html.replace(url, R"(<a href="\1">\1</a>)");
    }
    // Each tab becomes four non-breaking spaces and each newline becomes <br>, because HTML would
    // otherwise collapse them.
    html.replace("\t", "&nbsp;&nbsp;&nbsp;&nbsp;").replace("\n", "<br>");
    if (style & Bold) html = "<b>" + html + "</b>";
    // Italic wraps bold, so style 3 gives <i><b>text</b></i>.
    if (style & Italic) html = "<i>" + html + "</i>";
    // The text is always appended at the document's end, whatever the user has selected.
    QTextCursor c(FText->document());
    c.movePosition(QTextCursor::End);
    c.insertHtml(html);
}

void TForm_RichEdit::Clear() {
    FText->clear();
}

void TForm_RichEdit::SetUrlDetect(bool on) {
    FUrlDetect = on;
}

void TForm_RichEdit::done(int r) {
    // Accept, reject and Escape all pass through done, so CanClose can veto every way of closing.
    // If CanClose is unset, the dialog closes.
    if (CanClose && !CanClose()) return;
    QDialog::done(r);
}

// ---------------------------------------------------------------- TForm_Splash

TForm_Splash::TForm_Splash(QWidget* mainWindow)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FMain(mainWindow) {
    setObjectName("Form_Splash");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QLabel(this);
    picture->setPixmap(Icon("splash").pixmap(QSize(400, 240)));
    layout->addWidget(picture);
    // The window takes the picture's size, so the centring below uses the real width and height.
    adjustSize();
    FTimer = new QTimer(this);
    FTimer->setInterval(2000);
    connect(FTimer, &QTimer::timeout, this, [this] {
        // The stop makes the timer fire once per ShowSplash.
        FTimer->stop();
        hide();
    });
}

void TForm_Splash::ShowSplash() {
    if (FMain) {
        const QRect m = FMain->frameGeometry();
        // The splash is centred on the main window's frame. Without a main window it stays where
        // it was.
        move(m.center() - QPoint(width() / 2, height() / 2));
    }
    // Calling ShowSplash again restarts the two seconds.
    FTimer->start();
    show();
}

} // namespace kalvo::ui
