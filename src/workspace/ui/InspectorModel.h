#pragma once
// The rows of one inspector (settings or readings) as a two-column Qt model
// (name, value). The model holds no register: every answer comes from the
// binding by row, so a reload on the polling thread cannot leave it pointing
// at freed registers. It is the binding's view: the binding replaces the rows
// (a model reset), repaints changed rows (dataChanged for exactly those) and
// reads and sets the selection through the model's own selection model.
//
// GUI thread only.
#include "workspace/InspectorDevice.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QItemSelectionModel>
#include <QPalette>
#include <QPointer>

class QLineEdit;

namespace kalvo::ui {

// A colour of the description files ('clRed', 'clBtnFace', '$0000FF',
// '255': numbers are blue-green-red; also 'red', '#ff0000' as in a web page)
// as the palette shows it; invalid when the text names no colour.
QColor InspectorColorByName(const std::string& name, const QPalette& palette);
QColor InspectorColor(TInspectorColor color, const QPalette& palette);

class TInspectorModel : public QAbstractTableModel, public IInspectorView {
    Q_OBJECT
public:
    enum Column { NameColumn = 0, ValueColumn = 1 };
    enum Role {
        IsHeaderRole = Qt::UserRole + 1,
        EditorTypeRole,   // TInplaceEditorType
        DropDownRole,     // bool: the value is chosen from ValuesListRole
        ValuesListRole,   // QStringList
        MaxLengthRole,    // int, absent when unlimited
        PasswordCharRole, // QChar, absent when shown plainly
        LampColorRole,    // QColor of a discrete input's lamp
        ExpandStateRole,  // TExpandState
        IsUnreadRole,     // bool: the value was never read (shown as kNotRead)
    };
    static inline const QString kNotRead = QStringLiteral("\u2013");

    TInspectorModel(TInspectorSide side, QObject* parent = nullptr);
    ~TInspectorModel() override;

    // Binds the model to the device (none detaches and empties it). The
    // device is not owned; detach before it goes.
    void SetDevice(TModbusInspectorMasterDevice* device);
    TModbusInspectorMasterDevice* Device() const { return FDevice; }
    TInspectorSide Side() const { return FSide; }
    QItemSelectionModel* SelectionModel() { return &FSelection; }
    // The font and palette of the control the inspector sits in; row fonts
    // are relative to it.
    void SetParentFont(const QFont& font);
    void SetPalette(const QPalette& palette) { FPalette = palette; }
    const QPalette& Palette() const { return FPalette; }

    // Collapses an expanded group or expands a collapsed one (header rows).
    void ToggleGroup(int row);
    // The key filter of a row's edit box; may replace the character.
    virtual bool ValidateChar(int row, QChar& ch) const;
    // The edit box open on a row: leaving the row commits its text when the
    // user changed it.
    void SetEditor(int row, QLineEdit* editor);

    // ---- QAbstractItemModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    // ---- IInspectorView
    void SetItems(const std::vector<TInspectorRow>& rows) override;
    void Repaint() override;
    void RepaintRows(const std::vector<int>& rows) override;
    int SelectedRow() const override;
    void SelectRow(int row) override;
    std::optional<std::string> EditText() const override;

private:
    void CurrentRowChanged(const QModelIndex& current, const QModelIndex& previous);
    QString ValueText(int row) const;

    TInspectorSide FSide;
    TModbusInspectorMasterDevice* FDevice = nullptr;
    int FRows = 0;
    QItemSelectionModel FSelection;
    QFont FParentFont;
    QPalette FPalette;
    bool FSelecting = false; // the binding itself moves the selection
    int FLeaving = -1;       // the row being left, while the binding commits it
    int FEditorRow = -1;
    QPointer<QLineEdit> FEditor;
};

} // namespace kalvo::ui
