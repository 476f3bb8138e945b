#pragma once
// The ordered list of supplemental description files. Each row says whether
// its file exists and is a description file, so a typing error or a moved
// file is seen here rather than by a device type that silently is missing;
// OK warns about the files that will be skipped.
#include "common/UserInterface.h"

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kalvo::ui {

class TForm_FileListDialog : public QDialog {
    Q_OBJECT
public:
    explicit TForm_FileListDialog(IUserInterface& Ui, QWidget* parent = nullptr);
    // ";"-delimited, names with spaces or ";" quoted.
    void SetFileNames(const std::string& Text);
    std::string FileNames() const;
    std::vector<std::string> Files() const;
    // Appends files (as dropped onto the dialog).
    void AppendFiles(const std::vector<std::string>& Files);

    void accept() override;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void AddRow(int at, const std::string& File);
    void UpdateEnabled();
    void Move(int by);

    IUserInterface& FUi;
    QTreeWidget* FList;
    QLineEdit* FEdit;
    QPushButton *FAdd, *FRemove, *FUp, *FDown;
};

} // namespace kalvo::ui
