/*
 * Declares the Qt implementation of IUserInterface. It keeps a guarded parent widget for its
 * dialogs, the question box that Confirm has open so CloseActiveQuestion can reject it, and a
 * count of the busy cursors it has pushed.
 */
#pragma once
// IUserInterface with Qt dialogs, parented to the main window. GUI thread only.
#include "common/UserInterface.h"

#include <QPointer>

class QMessageBox;
class QWidget;

namespace kalvo::ui {

class TForm_Select;

class TQtUserInterface : public IUserInterface {
public:
    explicit TQtUserInterface(QWidget* parent = nullptr);
    ~TQtUserInterface() override;

    // Applies only to dialogs opened afterwards. A dialog that is already open keeps its parent.
    void SetParent(QWidget* parent) { FParent = parent; }

    void Message(TMessageKind kind, const std::string& caption, const std::string& text) override;
    TConfirmAnswer Confirm(const std::string& caption, const std::string& text,
                           bool withCancel = false) override;
    std::optional<std::string> Input(const std::string& caption, const std::string& prompt,
                                     const std::string& initial, bool password = false) override;
    std::optional<int> Select(const std::string& caption, const std::vector<std::string>& items,
                              int selected, const std::string& checkCaption = {},
                              bool* checked = nullptr) override;
    std::optional<std::string> SelectText(const std::string& caption,
                                          const std::vector<std::string>& items,
                                          const std::string& selected,
                                          const std::string& checkCaption = {},
                                          bool* checked = nullptr) override;
    std::optional<std::string> OpenFile(const std::string& caption, const std::string& directory,
                                        const std::vector<TFileFilter>& filters) override;
    std::optional<std::string> SaveFile(const std::string& caption, const std::string& suggested,
                                        const std::vector<TFileFilter>& filters) override;
    void BeginBusy() override;
    void EndBusy() override;
    std::unique_ptr<IProgress> StartProgress(const std::string& caption, int max) override;

    // Closes the question box that is open, as if cancelled.
    void CloseActiveQuestion();
    int BusyDepth() const { return FBusy; }

private:
    // Becomes null when the widget is deleted, and dialogs then open without a parent.
    QPointer<QWidget> FParent;
    // Non-null only while Confirm's loop runs and the box still exists.
    QPointer<QMessageBox> FQuestion;
    // BeginBusy calls not yet matched by EndBusy. It never goes below zero, and the destructor
    // unwinds whatever remains.
    int FBusy = 0;
};

} // namespace kalvo::ui
