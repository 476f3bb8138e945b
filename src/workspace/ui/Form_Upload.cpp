#include "workspace/ui/Form_Upload.h"

#include "widgets/QtText.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace kalvo::ui {

TForm_Upload::TForm_Upload(QWidget* parent, TFirmwareUpload& upload)
    : QDialog(parent), FUpload(upload) {
    setObjectName("Form_Upload");
    setWindowTitle("Upload Flash");
    auto* layout = new QVBoxLayout(this);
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
    FProgress->setRange(0, 2);
    FProgress->setValue(0);
    layout->addWidget(FProgress);
    FOutcome = new QLabel(this);
    FOutcome->setAccessibleName("Upload outcome");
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
    open();
}

void TForm_Upload::StepBegin(const std::string& text) {
    FSteps->moveCursor(QTextCursor::End);
    FSteps->insertHtml(QStr(text).toHtmlEscaped() + ":");
}

void TForm_Upload::StepResult(const std::string& text) {
    FSteps->moveCursor(QTextCursor::End);
    FSteps->insertHtml(" <b>" + QStr(text).toHtmlEscaped() + "</b><br>");
    FSteps->ensureCursorVisible();
}

void TForm_Upload::Progress(int32_t min, int32_t max, int32_t pos) {
    FProgress->setRange(min, std::max(min, max));
    FProgress->setValue(pos);
}

void TForm_Upload::UploadEnded(TUploadEnd end, const std::string& text) {
    FOutcome->setText((end == TUploadEnd::Finished ? "" : "<b>") + QStr(text).toHtmlEscaped() +
                      (end == TUploadEnd::Finished ? "" : "</b>"));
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

void TForm_Upload::reject() {
    if (!FUpload.Running()) QDialog::reject();
}

} // namespace kalvo::ui
