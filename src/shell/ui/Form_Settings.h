#pragma once
// Program Settings: one tab per group, each group's rows in the inspector
// control the frames use. The rows, their texts and what a value may be come
// from TProgramSettings; this only draws and forwards. Files, the file list
// and the font have their own editors, opened by "..." or a double click.
#include "common/UserInterface.h"
#include "shell/ProgramSettings.h"
#include "workspace/ui/InspectorModel.h"

#include <QDialog>

class QTabBar;
class QPushButton;

namespace kalvo::ui {

class TInspectorView;

// The rows of one settings group as an inspector model.
class TSettingsInspectorModel : public TInspectorModel {
    Q_OBJECT
public:
    TSettingsInspectorModel(TProgramSettings& Settings, IUserInterface& Ui,
                            QObject* parent = nullptr);
    void SetGroup(int Group);
    // Refills the rows (a change may show or hide others).
    void Refresh();
    const std::vector<TSettingRow>& Rows() const { return FRows; }
    // Sets a row from text, as the user's edit does.
    bool SetRowValue(int Row, const std::string& Text);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool ValidateChar(int row, QChar& ch) const override;

private:
    TProgramSettings& FSettings;
    IUserInterface& FUi;
    int FGroup = 0;
    std::vector<TSettingRow> FRows;
};

class TForm_Settings : public QDialog {
    Q_OBJECT
public:
    TForm_Settings(const TShellSettings& Values, IUserInterface& Ui, QWidget* parent = nullptr);
    // The edited values; apply them only after OK.
    const TShellSettings& Result() const { return FSettings.Result(); }
    // For scripts and tests: the tab by caption.
    void ShowGroup(int Group);

private:
    void EditExternal();

    TProgramSettings FSettings;
    IUserInterface& FUi;
    QTabBar* FTabs;
    TSettingsInspectorModel* FModel;
    TInspectorView* FView;
    QPushButton* FEditButton;
};

} // namespace kalvo::ui
