/*
 * Shows program settings as an inspector with one tab per group. TForm_Settings fills its own
 * TProgramSettings from the given values. The tab bar sets the model's group, and
 * TSettingsInspectorModel shows that group's rows as caption and value columns. Every edit,
 * whether check box, inline text or external dialog, goes through SetRowValue into
 * TProgramSettings::SetValue, and the rows are then read back from the settings. File lists, file
 * names and fonts can also be edited through dialogs opened by "Edit..." or a double-click.
 */
#include "shell/ui/Form_Settings.h"

#include "common/FontText.h"
#include "shell/ui/Form_FileListDialog.h"
#include "widgets/DialogTracker.h"
#include "widgets/QtText.h"
#include "workspace/ui/InspectorView.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

namespace kalvo::ui {

namespace {

// A Choice row counts as boolean only when its choices equal BooleanChoices(). Such a row gets a
// check box instead of a drop-down.
bool isBoolean(const TSettingRow& row) {
    return row.Kind == TSettingKind::Choice && row.Choices == BooleanChoices();
}
// These kinds enable the "Edit..." button and open their dialog on double-click.
bool hasExternalEditor(const TSettingRow& row) {
    return row.Kind == TSettingKind::FileName || row.Kind == TSettingKind::FileList ||
           row.Kind == TSettingKind::Font;
}
// "Tahoma, 8 pt" for the stored font string.
QString fontText(const std::string& stored) {
    TFontRecord font;
    // "?" leaves the record at its defaults instead of decoding.
    if (stored != "?") DecodeFontString(font, stored);
    return QString("%1, %2 pt").arg(QStr(font.Name)).arg(font.Size);
}

} // namespace

TSettingsInspectorModel::TSettingsInspectorModel(TProgramSettings& Settings, IUserInterface& Ui,
                                                 QObject* parent)
    : TInspectorModel(TInspectorSide::Settings, parent), FSettings(Settings), FUi(Ui) {
    Refresh();
}

void TSettingsInspectorModel::SetGroup(int Group) {
    FGroup = Group;
    Refresh();
}

void TSettingsInspectorModel::Refresh() {
    beginResetModel();
    // The reset makes attached views drop their indices into the old rows.
    FRows = FSettings.Rows(FGroup);
    endResetModel();
}

bool TSettingsInspectorModel::SetRowValue(int Row, const std::string& Text) {
    if (Row < 0 || Row >= int(FRows.size())) return false;
    const std::string name = FRows[size_t(Row)].Name;
    // Rows are read back even when SetValue fails, so a rejected value shows the stored one again.
    const bool ok = FSettings.SetValue(name, Text, FUi);
    // The connection type and the frame format show and hide other rows.
    if (ok && (name == "ConnectionType" || name == "ConnectionFrameFormat"))
        Refresh();
    else
        FRows = FSettings.Rows(FGroup);
    emit dataChanged(index(0, 0), index(rowCount() - 1, 1));
    return ok;
}

int TSettingsInspectorModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(FRows.size());
}

QVariant TSettingsInspectorModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(FRows.size())) return {};
    const TSettingRow& row = FRows[size_t(index.row())];
    const bool value = index.column() == ValueColumn;
    switch (role) {
    case Qt::DisplayRole:
        if (!value) return QStr(row.Caption);
        // A boolean value cell shows only its check box, with no text.
        if (isBoolean(row)) return {};
        if (row.Kind == TSettingKind::Font) return fontText(row.Value);
        // An empty list would look like a row without a value.
        if (row.Kind == TSettingKind::FileList && row.Value.empty()) return "(none)";
        return QStr(row.Value);
    case Qt::EditRole:
        return QStr(value ? row.Value : row.Caption);
    case Qt::ToolTipRole:
        return value ? QStr(row.Value) : QStr(row.Caption);
    case Qt::CheckStateRole:
        // The "True"/"False" strings match those setData writes back.
        if (value && isBoolean(row)) return row.Value == "True" ? Qt::Checked : Qt::Unchecked;
        return {};
    case EditorTypeRole:
        // Editor choice: check box for booleans, none for FileList and Font (dialog only), and a
        // text edit for everything else. FileName rows keep a text edit, so a path can be typed or
        // picked.
        return int(isBoolean(row)                                                 ? ieCheckBox
                   : hasExternalEditor(row) && row.Kind != TSettingKind::FileName ? ieNone
                                                                                  : ieEdit);
    case DropDownRole:
        // A drop-down only for non-boolean choices; its entries come from ValuesListRole.
        return row.Kind == TSettingKind::Choice && !isBoolean(row);
    case ValuesListRole: {
        QStringList list;
        for (const auto& c : row.Choices) list << QStr(c);
        return list;
    }
    case IsHeaderRole:
        return false;
    case ExpandStateRole:
        return int(esNone);
    default:
        return {};
    }
}

bool TSettingsInspectorModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only the value column accepts data; the caption column is never written.
    if (!index.isValid() || index.column() != ValueColumn) return false;
    if (role == Qt::CheckStateRole)
        return SetRowValue(index.row(),
                           value.value<Qt::CheckState>() == Qt::Checked ? "True" : "False");
    if (role == Qt::EditRole) return SetRowValue(index.row(), StdStr(value.toString()));
    return false;
}

Qt::ItemFlags TSettingsInspectorModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= int(FRows.size())) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (index.column() != ValueColumn) return f;
    const TSettingRow& row = FRows[size_t(index.row())];
    if (isBoolean(row)) return f | Qt::ItemIsUserCheckable;
    // The file list and the font are edited only through their dialogs.
    if (row.Kind == TSettingKind::FileList || row.Kind == TSettingKind::Font) return f;
    return f | Qt::ItemIsEditable;
}

bool TSettingsInspectorModel::ValidateChar(int row, QChar& ch) const {
    if (row < 0 || row >= int(FRows.size())) return false;
    if (FRows[size_t(row)].Kind == TSettingKind::Integer)
        return ch.isDigit() || ch == '-' || ch == '+' || ch.unicode() < 0x20;
    return true;
}

TForm_Settings::TForm_Settings(const TShellSettings& Values, IUserInterface& Ui, QWidget* parent)
    : QDialog(parent), FUi(Ui) {
    setWindowTitle("Settings");
    setObjectName("Form_Settings");
    resize(584, 561);
    FSettings.Fill(Values);

    auto* layout = new QVBoxLayout(this);
    FTabs = new QTabBar(this);
    FTabs->setObjectName("SettingsGroups");
    FTabs->setAccessibleName("Settings groups");
    FTabs->setDocumentMode(true);
    FTabs->setExpanding(true);
    // Tab index equals the group number given to SetGroup and Rows.
    for (const auto& caption : TProgramSettings::Groups()) FTabs->addTab(QStr(caption));
    layout->addWidget(FTabs);

    FModel = new TSettingsInspectorModel(FSettings, FUi, this);
    FView = new TInspectorView(FModel, this);
    FView->setObjectName("SettingsInspector");
    FView->setAccessibleName("Settings");
    layout->addWidget(FView, 1);

    auto* bottom = new QHBoxLayout;
    FEditButton = new QPushButton("Edit...", this);
    FEditButton->setAccessibleName("Edit the selected setting");
    FEditButton->setToolTip("Choose a file, edit the file list or the font");
    FEditButton->setEnabled(false);
    bottom->addWidget(FEditButton);
    bottom->addStretch();
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    bottom->addWidget(box);
    layout->addLayout(bottom);

    connect(box, &QDialogButtonBox::accepted, this, [this] {
        // An edit box still open commits its text first.
        FView->setFocus();
        accept();
    });
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(FTabs, &QTabBar::currentChanged, this, [this](int group) {
        FModel->SetGroup(group);
        FView->FitColumns();
        // Selects the value cell of the first row, so keyboard editing starts there.
        if (FModel->rowCount() > 0) FView->setCurrentIndex(FModel->index(0, 1));
    });
    connect(FEditButton, &QPushButton::clicked, this, [this] { EditExternal(); });
    connect(FView, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        const int row = index.row();
        // Inline-edited rows ignore the double-click, and the view handles them.
        if (row >= 0 && row < int(FModel->Rows().size()) &&
            hasExternalEditor(FModel->Rows()[size_t(row)]))
            EditExternal();
    });
    auto updateButton = [this] {
        const int row = FView->currentIndex().row();
        FEditButton->setEnabled(row >= 0 && row < int(FModel->Rows().size()) &&
                                hasExternalEditor(FModel->Rows()[size_t(row)]));
    };
    // A reset clears the current index, so the button is re-evaluated on resets as well as on
    // moves.
    connect(FModel, &QAbstractItemModel::modelReset, this, updateButton);
    connect(FView->selectionModel(), &QItemSelectionModel::currentChanged, this, updateButton);
    ShowGroup(0);
}

void TForm_Settings::ShowGroup(int Group) {
    // currentChanged fires only when the index differs. For the same group, including the first
    // call with tab 0 already current, the load is done here by hand.
    if (FTabs->currentIndex() != Group)
        FTabs->setCurrentIndex(Group);
    else {
        FModel->SetGroup(Group);
        if (FModel->rowCount() > 0) FView->setCurrentIndex(FModel->index(0, 1));
    }
}

void TForm_Settings::EditExternal() {
    const int row = FView->currentIndex().row();
    if (row < 0 || row >= int(FModel->Rows().size())) return;
    // A copy, because SetRowValue replaces the model's rows while the dialogs are still in use.
    const TSettingRow setting = FModel->Rows()[size_t(row)];
    // OpenFile returns only after the user chooses, and the form may be destroyed meanwhile; self
    // is checked before the result is used.
    QPointer<TForm_Settings> self(this);
    switch (setting.Kind) {
    case TSettingKind::FileList: {
        auto* dialog = new TForm_FileListDialog(FUi, this);
        dialog->SetFileNames(setting.Value);
        QPointer<TForm_FileListDialog> d(dialog);
        connect(dialog, &QDialog::accepted, this, [this, d, row] {
            if (d) FModel->SetRowValue(row, d->FileNames());
        });
        RunDialog(dialog);
        break;
    }
    case TSettingKind::FileName: {
        std::string caption = "Automatically load script";
        std::vector<TFileFilter> filters{
            {"Pascal Scripts", {"*.psc"}}, {"Delphi Files", {"*.pas"}}, {"All Files", {"*"}}};
        // The certificate setting uses its own caption and certificate filters instead of the
        // script ones.
        if (setting.Name == "fnUpdateCaFile") {
            caption = setting.Caption;
            filters = {{"Certificates", {"*.pem", "*.crt"}}, {"All Files", {"*"}}};
        }
        const auto name = FUi.OpenFile(caption, setting.Value, filters);
        if (self && name) FModel->SetRowValue(row, *name);
        break;
    }
    case TSettingKind::Font: {
        TFontRecord record;
        if (setting.Value != "?") DecodeFontString(record, setting.Value);
        QFont font(QStr(record.Name), record.Size);
        // Style bit 1 is bold and bit 2 is italic, the same encoding the accepted handler writes
        // back.
        font.setBold(record.Style & 1);
        font.setItalic(record.Style & 2);
        auto* dialog = new QFontDialog(font, this);
        dialog->setWindowTitle("Font");
        QPointer<QFontDialog> d(dialog);
        connect(dialog, &QDialog::accepted, this, [this, d, row, record]() mutable {
            if (!d) return;
            const QFont chosen = d->currentFont();
            record.Name = StdStr(chosen.family());
            // pointSize() is -1 for a pixel-sized font; then the previous size is kept.
            if (chosen.pointSize() > 0) record.Size = chosen.pointSize();
            record.Height = 0;
            record.Style = (chosen.bold() ? 1u : 0u) | (chosen.italic() ? 2u : 0u);
            FModel->SetRowValue(row, EncodeFontString(record));
        });
        RunDialog(dialog);
        break;
    }
    default:
        break;
    }
}

} // namespace kalvo::ui
