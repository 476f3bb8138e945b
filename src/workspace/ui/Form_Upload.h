#pragma once
// The firmware upload dialog: the file, each step with its result, a
// progress bar, Abort (asks first) while the upload runs and Close once it
// has ended; it cannot be closed meanwhile. What happens is
// TFirmwareUpload's. GUI thread only; window-modal without a loop of its
// own (QDialog::open).
#include "workspace/FirmwareUpload.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace kalvo::ui {

class TForm_Upload : public QDialog, public IUploadView {
    Q_OBJECT
public:
    // upload must outlive the dialog; the dialog becomes its view. heading
    // names the device.
    TForm_Upload(QWidget* parent, TFirmwareUpload& upload, const QString& heading);
    ~TForm_Upload() override;

    QProgressBar* ProgressBar() const { return FProgress; }

    // IUploadView
    void UploadStarted(const std::string& file) override;
    void StepBegin(const std::string& text) override;
    void StepResult(const std::string& text) override;
    void Progress(int32_t min, int32_t max, int32_t pos) override;
    void UploadEnded(TUploadEnd end, const std::string& text) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    TFirmwareUpload& FUpload;
    QString FStep; // the step under way: its progress counts bytes while programming
    QLabel* FFile;
    QTextEdit* FSteps;
    QProgressBar* FProgress;
    QLabel* FOutcome;
    QPushButton* FAbort;
    QPushButton* FClose;
};

} // namespace kalvo::ui
