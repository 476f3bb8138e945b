#pragma once
// The inspector control: a flat two-column view (name, value) over a
// TInspectorModel, with group header rows spanning both columns (bold, with
// a collapse/expand box), and in-place editors as each row asks: an edit box
// (key filter, maximum length, password character), a drop-down list, a check
// box, or the lamp of a discrete input. GUI thread only.
#include "workspace/ui/InspectorModel.h"

#include <QStyledItemDelegate>
#include <QTreeView>
#include <algorithm>

namespace kalvo::ui {

class TInspectorDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TInspectorDelegate(TInspectorModel* model, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static constexpr int kMinRowHeight = 20;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

    // The collapse/expand box of a header row within its cell.
    static QRect ToggleRect(const QRect& cell);
    // Draws a lamp as the inspector always has: a grey ring in a square.
    static void PaintLamp(QPainter* painter, QRect cell, const QColor& background,
                          const QColor& lamp);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    TInspectorModel* FModel;
};

class TInspectorView : public QTreeView {
    Q_OBJECT
public:
    // The keyboard override below must not hide edit(index), which callers use.
    using QTreeView::edit;
    TInspectorView(TInspectorModel* model, QWidget* parent = nullptr);
    TInspectorModel* InspectorModel() const { return FModel; }
    static constexpr int kNameWidth = 200;
    static constexpr int kMinNameWidth = 80;
    // The name column as wide as its longest name and at least kNameWidth,
    // so long captions are read whole, but at most two thirds of the view;
    // the value column takes the rest.
    void FitColumns();
    static int MaxNameWidth(int room) { return std::max(kMinNameWidth, room * 2 / 3); }

protected:
    void updateGeometries() override;
    bool viewportEvent(QEvent* event) override;
    // A row is edited in its value, whichever of its cells is current: F2,
    // Enter or a typed character on a selected name edit the value.
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    // Enter on a row opens its editor, as F2 does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ApplySpans();

    TInspectorModel* FModel;
    bool FFitting = false;
    int FNameWanted = -1; // the longest name's width; -1 until measured
};

} // namespace kalvo::ui
