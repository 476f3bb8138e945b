/*
 * Implements the core's user-interface calls with Qt. Messages, questions, input, selection and
 * file dialogs are built on the heap with FParent as parent and run through RunDialog, which owns
 * them. QPointer guards are checked after each loop, so a result is read only from a dialog that
 * still exists. File dialogs share the folder used last in this run. Progress is a non-blocking
 * modal window kept responsive by processing events on each update.
 */
#include "widgets/QtUserInterface.h"

#include "widgets/DialogTracker.h"
#include "widgets/Forms.h"
#include "widgets/QtText.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <functional>
#include <QMessageBox>
#include <QProgressBar>

namespace kalvo::ui {

namespace {
// Builds Qt's filter string, one "Caption (patterns)" entry per filter, joined with ";;". For
// example, {"Settings", {"*.set"}} gives "Settings (*.set)".
QString FilterText(const std::vector<TFileFilter>& filters) {
    QStringList parts;
    for (const auto& f : filters) {
        QStringList patterns;
        for (const auto& p : f.patterns) patterns << QStr(p);
        parts << QStr(f.caption) + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

// On the heap and through RunDialog: a dialog on the stack whose parent is
// deleted inside its loop would be freed twice.
// The suffix of a filter's first pattern ("*.set" gives "set"); none for
// "*.*" or "*".
QString FilterSuffix(const TFileFilter& filter) {
    if (filter.patterns.empty()) return {};
    const QString p = QStr(filter.patterns.front());
    // "*.set" gives "set", while "*.*", "*", "*.s*" and names without "*." give no suffix.
    if (!p.startsWith("*.") || p.mid(2).contains('*')) return {};
    return p.mid(2);
}

// The folder the user last took a file from or saved one to, for the next
// dialog of this run.
QString& LastFolder() {
    // This is only kept in memory, so each run starts with no folder.
    static QString folder;
    return folder;
}

std::optional<std::string> RunFileDialog(QWidget* parent, QFileDialog::AcceptMode mode,
                                         const std::string& caption, const std::string& start,
                                         const std::vector<TFileFilter>& filters) {
    QString startText = QStr(start);
    // A bare name or pattern opens in the folder used last.
    if (!LastFolder().isEmpty() && !startText.contains('/'))
        startText = startText.isEmpty() ? LastFolder() : LastFolder() + '/' + startText;
    auto* dialog = new QFileDialog(parent, QStr(caption), startText, FilterText(filters));
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    if (mode == QFileDialog::AcceptSave && !filters.empty()) {
        // A name typed without extension gets the chosen filter's.
        dialog->setDefaultSuffix(FilterSuffix(filters.front()));
        QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                         [dialog, filters](const QString& chosen) {
                             const QStringList all = FilterText(filters).split(";;");
                             // The chosen entry is found by its position in the same filter
                             // string, so the second entry takes its suffix from filters[1]. An
                             // entry not found leaves the suffix as it was.
                             const qsizetype i = all.indexOf(chosen);
                             if (i >= 0)
                                 dialog->setDefaultSuffix(FilterSuffix(filters[std::size_t(i)]));
                         });
    }
    QPointer<QFileDialog> guard(dialog);
    // Nothing is read once the guard is empty, for example when the parent was deleted during the
    // loop.
    if (RunDialog(dialog) != QDialog::Accepted || !guard) return std::nullopt;
    const QStringList names = guard->selectedFiles();
    if (names.isEmpty() || names.front().isEmpty()) return std::nullopt;
    // Only a completed choice moves the folder that the next file dialog opens in.
    LastFolder() = QFileInfo(names.front()).absolutePath();
    return StdStr(names.front());
}

class TQtProgress : public IProgress {
public:
    TQtProgress(QWidget* parent, const std::string& caption, int max)
        : FForm(new TForm_Progress(parent)) {
        FForm->setWindowTitle(QStr(caption));
        FForm->ProgressBar()->setRange(0, max);
        // The window is modal but shown without its own loop, so the caller's work continues while
        // input to other windows is blocked.
        FForm->setModal(true);
        FForm->show();
        // Lets the form paint before the first step of the work, which may block for a while.
        QApplication::processEvents();
    }
    ~TQtProgress() override { delete FForm; }
    void SetRange(int min, int max) override { FForm->ProgressBar()->setRange(min, max); }
    void SetPosition(int position) override {
        FForm->ProgressBar()->setValue(position);
        // Processing events here is what lets a Cancel click or Escape reach the form during the
        // work. Cancelled then reports it on the caller's next check.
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

TQtUserInterface::~TQtUserInterface() {
    while (FBusy > 0) EndBusy();
}

void TQtUserInterface::Message(TMessageKind kind, const std::string& caption,
                               const std::string& text) {
    const auto icon = kind == TMessageKind::Error     ? QMessageBox::Critical
                      : kind == TMessageKind::Warning ? QMessageBox::Warning
                                                      : QMessageBox::Information;
    RunDialog(new QMessageBox(icon, QStr(caption), QStr(text), QMessageBox::Ok, FParent));
}

TConfirmAnswer TQtUserInterface::Confirm(const std::string& caption, const std::string& text,
                                         bool withCancel) {
    auto buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    auto* box = new QMessageBox(QMessageBox::Question, QStr(caption), QStr(text), buttons, FParent);
    box->setEscapeButton(withCancel ? QMessageBox::Cancel : QMessageBox::No);
    // Kept only for the length of the loop, so CloseActiveQuestion can reach it. As a QPointer it
    // also clears if the box is deleted early.
    FQuestion = box;
    // A box rejected from outside (or gone with its parent) answers as Escape does.
    const int r = RunDialog(box);
    FQuestion = nullptr;
    if (r == QMessageBox::Yes) return TConfirmAnswer::Yes;
    if (r == QMessageBox::Cancel) return TConfirmAnswer::Cancel;
    // Any other result, such as Rejected from outside, becomes Cancel when Cancel is offered and
    // No otherwise.
    return withCancel && r != QMessageBox::No ? TConfirmAnswer::Cancel : TConfirmAnswer::No;
}

void TQtUserInterface::CloseActiveQuestion() {
    if (FQuestion) FQuestion->reject();
}

std::optional<std::string> TQtUserInterface::Input(const std::string& caption,
                                                   const std::string& prompt,
                                                   const std::string& initial, bool password) {
    auto* dialog = new QInputDialog(FParent);
    dialog->setWindowTitle(QStr(caption));
    dialog->setLabelText(QStr(prompt));
    dialog->setTextEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    dialog->setTextValue(QStr(initial));
    QPointer<QInputDialog> guard(dialog);
    // An accepted empty field gives an empty string. Only cancelling gives nullopt.
    if (RunDialog(dialog) != QDialog::Accepted || !guard) return std::nullopt;
    return StdStr(guard->textValue());
}

namespace {
// The selection dialog: its list, the choice shown first (preset) and the
// optional check box. After OK, take reads the choice. False when cancelled.
bool RunSelect(QWidget* parent, const std::string& caption, const std::vector<std::string>& items,
               const std::string& checkCaption, bool* checked, bool editable,
               const std::function<void(QComboBox*)>& preset,
               const std::function<void(QComboBox*)>& take) {
    auto* form = new TForm_Select(parent);
    QPointer<TForm_Select> guard(form);
    form->setWindowTitle(QStr(caption));
    if (parent)
        if (auto* help = parent->findChild<QAction*>("Action_Help"))
            QObject::connect(form, &TForm_Select::helpRequested, help, &QAction::trigger);
    QComboBox* box = form->ComboBox();
    if (editable) {
        box->setEditable(true);
        // Typed text is taken as the answer but never added to the list.
        box->setInsertPolicy(QComboBox::NoInsert);
        box->lineEdit()->setAccessibleName(QStr(caption));
        // Enter in the typed text takes it, as OK does.
        QObject::connect(box->lineEdit(), &QLineEdit::returnPressed, form, &QDialog::accept);
    }
    for (const auto& item : items) box->addItem(QStr(item));
    preset(box);
    // The check box appears only when there is both a caption and a flag to write back. The flag
    // is changed only on OK.
    const bool withCheck = !checkCaption.empty() && checked;
    if (withCheck) {
        form->CheckBox()->setText(QStr(checkCaption));
        form->CheckBox()->setChecked(*checked);
        form->CheckBox()->show();
    }
    if (RunDialog(form) != QDialog::Accepted || !guard) return false;
    if (withCheck) *checked = guard->CheckBox()->isChecked();
    take(guard->ComboBox());
    return true;
}
} // namespace

std::optional<int> TQtUserInterface::Select(const std::string& caption,
                                            const std::vector<std::string>& items, int selected,
                                            const std::string& checkCaption, bool* checked) {
    int index = -1;
    if (!RunSelect(
            FParent, caption, items, checkCaption, checked, false,
            [selected](QComboBox* box) { box->setCurrentIndex(selected); },
            [&index](QComboBox* box) { index = box->currentIndex(); }) ||
        index < 0)
        return std::nullopt;
    return index;
}

std::optional<std::string> TQtUserInterface::SelectText(const std::string& caption,
                                                        const std::vector<std::string>& items,
                                                        const std::string& selected,
                                                        const std::string& checkCaption,
                                                        bool* checked) {
    std::string text;
    if (!RunSelect(
            FParent, caption, items, checkCaption, checked, true,
            [&selected](QComboBox* box) { box->setCurrentText(QStr(selected)); },
            [&text](QComboBox* box) { text = StdStr(box->currentText().trimmed()); }) ||
        text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> TQtUserInterface::OpenFile(const std::string& caption,
                                                      const std::string& directory,
                                                      const std::vector<TFileFilter>& filters) {
    return RunFileDialog(FParent, QFileDialog::AcceptOpen, caption, directory, filters);
}

std::optional<std::string> TQtUserInterface::SaveFile(const std::string& caption,
                                                      const std::string& suggested,
                                                      const std::vector<TFileFilter>& filters) {
    return RunFileDialog(FParent, QFileDialog::AcceptSave, caption, suggested, filters);
}

void TQtUserInterface::BeginBusy() {
    ++FBusy;
    // Override cursors stack, so nested busy sections each push one cursor and EndBusy pops one.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TQtUserInterface::EndBusy() {
    // An EndBusy without a matching BeginBusy is ignored, so the cursor stack is never popped
    // below what this object pushed.
    if (FBusy == 0) return;
    --FBusy;
    QApplication::restoreOverrideCursor();
}

std::unique_ptr<IProgress> TQtUserInterface::StartProgress(const std::string& caption, int max) {
    return std::make_unique<TQtProgress>(FParent, caption, max);
}

} // namespace kalvo::ui
