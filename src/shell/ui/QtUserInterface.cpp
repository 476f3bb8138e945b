/*
 * Answers the program's IUserInterface requests with Qt dialogs, each parented to the widget given
 * at construction. Modal calls run their dialog's own event loop and turn the result into a plain
 * value, with std::nullopt or No standing for a cancelled dialog. Confirm keeps a pointer to its
 * open box in FQuestion, so CloseActiveQuestion can dismiss it from code that runs while the box
 * waits. BeginBusy and EndBusy keep FBusy in step with Qt's override-cursor stack. StartProgress
 * hands out a progress window that lives as long as the returned object.
 */
#include "shell/ui/QtUserInterface.h"

#include "shell/ui/Forms.h"
#include "shell/ui/QtText.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

namespace kalvo::ui {

namespace {
// Builds the Qt filter string: each filter becomes its caption followed by its patterns in
// parentheses, and the filters are joined by ";;". For example {"Device Definition Files",
// {"*.ini"}} gives "Device Definition Files (*.ini)".
QString FilterText(const std::vector<TFileFilter>& filters) {
    QStringList parts;
    for (const auto& f : filters) {
        QStringList patterns;
        for (const auto& p : f.patterns) patterns << QStr(p);
        parts << QStr(f.caption) + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

class TQtProgress : public IProgress {
public:
    TQtProgress(QWidget* parent, const std::string& caption, int max)
        : FForm(new TForm_Progress(parent)) {
        FForm->setWindowTitle(QStr(caption));
        FForm->ProgressBar()->setRange(0, max);
        FForm->setModal(true);
        FForm->show();
        // Lets the window paint before the caller starts the work it reports on.
        QApplication::processEvents();
    }
    // The progress window goes away when the object returned by StartProgress is destroyed.
    ~TQtProgress() override { delete FForm; }
    void SetRange(int min, int max) override { FForm->ProgressBar()->setRange(min, max); }
    void SetPosition(int position) override {
        FForm->ProgressBar()->setValue(position);
        // Processing events on each step repaints the bar and lets the form handle user input
        // between steps, while the work keeps the GUI thread busy.
        QApplication::processEvents();
    }
    void SetText(const std::string& text) override {
        FForm->Label()->setText(QStr(text));
        FForm->Label()->show();
    }
    bool Cancelled() const override { return FForm->Cancelled(); }

private:
    TForm_Progress* FForm;
};
} // namespace

TQtUserInterface::TQtUserInterface(QWidget* parent) : FParent(parent) {}

// Pops every override cursor still pushed, so an unmatched BeginBusy does not leave the wait
// cursor behind.
TQtUserInterface::~TQtUserInterface() {
    while (FBusy > 0) EndBusy();
}

void TQtUserInterface::Message(TMessageKind kind, const std::string& caption,
                               const std::string& text) {
    const auto icon = kind == TMessageKind::Error     ? QMessageBox::Critical
                      : kind == TMessageKind::Warning ? QMessageBox::Warning
                                                      : QMessageBox::Information;
    QMessageBox box(icon, QStr(caption), QStr(text), QMessageBox::Ok, FParent);
    box.exec();
}

TConfirmAnswer TQtUserInterface::Confirm(const std::string& caption, const std::string& text,
                                         bool withCancel) {
    auto buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    QMessageBox box(QMessageBox::Question, QStr(caption), QStr(text), buttons, FParent);
    // Escape answers Cancel when Cancel is offered and No otherwise.
    box.setEscapeButton(withCancel ? QMessageBox::Cancel : QMessageBox::No);
    // FQuestion is set only while exec runs, so CloseActiveQuestion does nothing when no box is
    // open.
    FQuestion = &box;
    const int r = box.exec();
    FQuestion = nullptr;
    if (r == QMessageBox::Yes) return TConfirmAnswer::Yes;
    if (r == QMessageBox::Cancel) return TConfirmAnswer::Cancel;
    // Any result other than the three buttons counts as Cancel when Cancel was offered and as No
    // when it was not.
    return withCancel && r != QMessageBox::No ? TConfirmAnswer::Cancel : TConfirmAnswer::No;
}

void TQtUserInterface::CloseActiveQuestion() {
    if (FQuestion) FQuestion->reject();
}

std::optional<std::string> TQtUserInterface::Input(const std::string& caption,
                                                   const std::string& prompt,
                                                   const std::string& initial, bool password) {
    bool ok = false;
    const QString text = QInputDialog::getText(FParent, QStr(caption), QStr(prompt),
                                               password ? QLineEdit::Password : QLineEdit::Normal,
                                               QStr(initial), &ok);
    // Cancelling gives nullopt, while an accepted empty field gives an empty string.
    if (!ok) return std::nullopt;
    return StdStr(text);
}

std::optional<int> TQtUserInterface::Select(const std::string& caption,
                                            const std::vector<std::string>& items, int selected,
                                            const std::string& checkCaption, bool* checked) {
    TForm_Select form(FParent);
    form.setWindowTitle(QStr(caption));
    // A help request from the form triggers the parent's action named Action_Help, when the parent
    // has one.
    if (FParent)
        if (auto* help = FParent->findChild<QAction*>("Action_Help"))
            QObject::connect(&form, &TForm_Select::helpRequested, help, &QAction::trigger);
    for (const auto& item : items) form.ComboBox()->addItem(QStr(item));
    form.ComboBox()->setCurrentIndex(selected);
    // The check box appears only when there is both a caption and a place to return its state;
    // *checked is written back only after OK.
    const bool withCheck = !checkCaption.empty() && checked;
    if (withCheck) {
        form.CheckBox()->setText(QStr(checkCaption));
        form.CheckBox()->setChecked(*checked);
        form.CheckBox()->show();
    }
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    if (withCheck) *checked = form.CheckBox()->isChecked();
    const int index = form.ComboBox()->currentIndex();
    // With no items there is no current index, so even OK yields nullopt.
    if (index < 0) return std::nullopt;
    return index;
}

std::optional<std::string> TQtUserInterface::OpenFile(const std::string& caption,
                                                      const std::string& directory,
                                                      const std::vector<TFileFilter>& filters) {
    const QString name =
        QFileDialog::getOpenFileName(FParent, QStr(caption), QStr(directory), FilterText(filters));
    // An empty name means the dialog was cancelled.
    if (name.isEmpty()) return std::nullopt;
    return StdStr(name);
}

std::optional<std::string> TQtUserInterface::SaveFile(const std::string& caption,
                                                      const std::string& suggested,
                                                      const std::vector<TFileFilter>& filters) {
    const QString name =
        QFileDialog::getSaveFileName(FParent, QStr(caption), QStr(suggested), FilterText(filters));
    if (name.isEmpty()) return std::nullopt;
    return StdStr(name);
}

void TQtUserInterface::BeginBusy() {
    ++FBusy;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TQtUserInterface::EndBusy() {
    // An EndBusy without a matching BeginBusy is ignored, so this object never pops more cursors
    // than it pushed.
    if (FBusy == 0) return;
    --FBusy;
    QApplication::restoreOverrideCursor();
}

std::unique_ptr<IProgress> TQtUserInterface::StartProgress(const std::string& caption, int max) {
    return std::make_unique<TQtProgress>(FParent, caption, max);
}

} // namespace kalvo::ui
