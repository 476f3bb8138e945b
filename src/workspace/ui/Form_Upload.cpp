/*
 * Provides the firmware upload dialog that serves as TFirmwareUpload's view. The constructor
 * registers it as FUpload.View, and the destructor unregisters it only if it is still the view.
 * The upload drives it in order: UploadStarted resets and opens it, StepBegin and StepResult pairs
 * add one line per step, Progress moves the bar, and UploadEnded swaps Abort for Close. closeEvent
 * and reject refuse while the upload runs, so neither Escape nor the window's close button can
 * close it early.
 */
#include "workspace/ui/Form_Upload.h"

#include "widgets/QtText.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace kalvo::ui {

TForm_Upload::TForm_Upload(QWidget* parent, TFirmwareUpload& upload, const QString& heading)
    : QDialog(parent), FUpload(upload) {
    setObjectName("Form_Upload");
    // One per opening: a closed one is gone, not hidden.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Upload Flash");
    auto* layout = new QVBoxLayout(this);
    // Said inside too: a window manager may show no title.
    auto* title = new QLabel("<b>" + heading.toHtmlEscaped() + "</b>", this);
    layout->addWidget(title);
    FFile = new QLabel(this);
    FFile->setAccessibleName("Firmware file");
    FFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(FFile);
    FSteps = new QTextEdit(this);
    FSteps->setReadOnly(true);
    FSteps->setAccessibleName("Upload steps");
    layout->addWidget(FSteps, 1);
    FProgress = new QProgressBar(this);
    FProgress->setAccessibleName("Upload progress");
    // A placeholder range until the first Progress call sets the real one.
    FProgress->setRange(0, 2);
    FProgress->setValue(0);
    layout->addWidget(FProgress);
    FOutcome = new QLabel(this);
    // Read by its text, which says how the upload ended.
    FOutcome->setWordWrap(true);
    layout->addWidget(FOutcome);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    FAbort = new QPushButton("Abort", this);
    FAbort->setAccessibleName("Abort");
    FAbort->setAutoDefault(false);
    connect(FAbort, &QPushButton::clicked, this, [this] { FUpload.Abort(); });
    buttons->addWidget(FAbort);
    FClose = new QPushButton("Close", this);
    FClose->setAccessibleName("Close");
    connect(FClose, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(FClose);
    layout->addLayout(buttons);
    resize(460, 360);
    FUpload.View = this;
}

TForm_Upload::~TForm_Upload() {
    // Another dialog may have become the view since, and that registration is left alone.
    if (FUpload.View == this) FUpload.View = nullptr;
}

void TForm_Upload::UploadStarted(const std::string& file) {
    FFile->setText("File: " + QFileInfo(QStr(file)).fileName());
    FFile->setToolTip(QStr(file));
    FSteps->clear();
    FOutcome->clear();
    FProgress->setRange(0, 2);
    FProgress->setValue(0);
    FAbort->setEnabled(true);
    FClose->setEnabled(false);
    // open() shows the dialog window-modally without a nested event loop, so the upload keeps
    // calling in.
    open();
}

void TForm_Upload::StepBegin(const std::string& text) {
    FStep = QStr(text);
    QTextCursor c(FSteps->document());
    c.movePosition(QTextCursor::End);
    // The step opens a line ending in a colon, and StepResult finishes the same line. For example,
    // "Erasing:" followed by a bold " OK" reads "Erasing: OK".
    c.insertText(QStr(text) + ":", QTextCharFormat());
}

void TForm_Upload::StepResult(const std::string& text) {
    QTextCursor c(FSteps->document());
    c.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    c.insertText(" " + QStr(text), bold);
    // A new block ends the line, so the next StepBegin starts on its own line.
    c.insertBlock(QTextBlockFormat(), QTextCharFormat());
    FSteps->ensureCursorVisible();
}

void TForm_Upload::Progress(int32_t min, int32_t max, int32_t pos) {
    // The maximum is raised to at least the minimum. For example, min 10 and max 5 give the range
    // 10..10.
    FProgress->setRange(min, std::max(min, max));
    FProgress->setValue(pos);
    // While the current step is "Programming", the bar shows the byte count (for example, "512 of
    // 4096 bytes (12%)"); other steps show only the percentage.
    FProgress->setFormat(FStep == "Programming" ? "%v of %m bytes (%p%)" : "%p%");
}

void TForm_Upload::UploadEnded(TUploadEnd end, const std::string& text) {
    FOutcome->setText(QStr(text));
    QFont font = FOutcome->font();
    // The outcome text is bold for every end other than Finished.
    font.setBold(end != TUploadEnd::Finished);
    FOutcome->setFont(font);
    FAbort->setEnabled(false);
    FClose->setEnabled(true);
    FClose->setDefault(true);
    FClose->setFocus();
}

void TForm_Upload::closeEvent(QCloseEvent* event) {
    // Closed only once the upload has ended; Abort ends it.
    if (FUpload.Running())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

// Escape reaches reject, which is ignored while the upload runs.
void TForm_Upload::reject() {
    if (!FUpload.Running()) QDialog::reject();
}

} // namespace kalvo::ui
