#include "workspace/ui/InspectorView.h"

#include <algorithm>

#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QTimer>
#include <QToolTip>

namespace kalvo::ui {

namespace {

// The masking character of a password row's edit box.
class TPasswordStyle : public QProxyStyle {
public:
    explicit TPasswordStyle(QChar c) : FChar(c) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return FChar.unicode();
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }

private:
    QChar FChar;
};

const char* kRowProperty = "inspectorRow";

} // namespace

TInspectorDelegate::TInspectorDelegate(TInspectorModel* model, QObject* parent)
    : QStyledItemDelegate(parent), FModel(model) {}

QRect TInspectorDelegate::ToggleRect(const QRect& cell) {
    const int side = std::min(9, cell.height() - 2);
    return QRect(cell.left() + 4, cell.center().y() - side / 2, side, side);
}

void TInspectorDelegate::PaintLamp(QPainter* painter, QRect cell, const QColor& background,
                                   const QColor& lamp) {
    painter->save();
    painter->fillRect(cell, background);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    const int side = std::min(cell.width(), cell.height());
    QRect r(cell.topLeft(), QSize(side, side));
    painter->setBrush(background);
    painter->drawEllipse(r);
    // A thin gap inside the ring: the lamp itself is what is read.
    r.adjust(1, 1, -1, -1);
    painter->setBrush(lamp);
    painter->drawEllipse(r);
    painter->restore();
}

void TInspectorDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    if (index.data(TInspectorModel::IsHeaderRole).toBool()) {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const QRect box = ToggleRect(o.rect);
        o.rect.setLeft(box.right() + 6);
        QStyledItemDelegate::paint(painter, o, index);
        painter->save();
        painter->fillRect(QRect(option.rect.left(), option.rect.top(),
                                box.right() + 6 - option.rect.left(), option.rect.height()),
                          o.backgroundBrush.style() != Qt::NoBrush ? o.backgroundBrush
                                                                   : option.palette.base());
        painter->setPen(option.palette.color(QPalette::Text));
        painter->setBrush(option.palette.base());
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        const int y = box.center().y();
        painter->drawLine(box.left() + 2, y, box.right() - 2, y);
        // A collapsed group shows '+': clicking it expands.
        if (index.data(TInspectorModel::ExpandStateRole).toInt() == esExpand)
            painter->drawLine(box.center().x(), box.top() + 2, box.center().x(), box.bottom() - 2);
        painter->restore();
        return;
    }
    const QVariant lamp = index.data(TInspectorModel::LampColorRole);
    if (lamp.isValid() && index.column() == TInspectorModel::ValueColumn) {
        PaintLamp(painter, option.rect.adjusted(2, 1, -2, -1), option.palette.color(QPalette::Base),
                  lamp.value<QColor>());
        return;
    }
    QStyledItemDelegate::paint(painter, option, index);
}

QSize TInspectorDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Rows tall enough for a lamp read at a glance (all rows alike: the view
    // takes one height for every row).
    size.setHeight(std::max(size.height(), kMinRowHeight));
    return size;
}

QWidget* TInspectorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
    if (!(index.flags() & Qt::ItemIsEditable)) return nullptr;
    if (index.data(TInspectorModel::DropDownRole).toBool()) {
        auto* combo = new QComboBox(parent);
        combo->addItems(index.data(TInspectorModel::ValuesListRole).toStringList());
        // A choice is a commit, as typing Enter is in an edit box.
        connect(combo, &QComboBox::activated, this, [this, combo] {
            emit const_cast<TInspectorDelegate*>(this)->commitData(combo);
            emit const_cast<TInspectorDelegate*>(this)->closeEditor(combo);
        });
        return combo;
    }
    if (index.data(TInspectorModel::EditorTypeRole).toInt() != ieEdit)
        return QStyledItemDelegate::createEditor(parent, option, index);
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    edit->setProperty(kRowProperty, index.row());
    const QVariant max = index.data(TInspectorModel::MaxLengthRole);
    // A string register without a maximum answers 0: no limit.
    if (max.isValid() && max.toInt() > 0) edit->setMaxLength(max.toInt());
    const QVariant password = index.data(TInspectorModel::PasswordCharRole);
    if (password.isValid()) {
        auto* style = new TPasswordStyle(password.toChar());
        style->setParent(edit);
        edit->setStyle(style);
        edit->setEchoMode(QLineEdit::Password);
    }
    FModel->SetEditor(index.row(), edit);
    return edit;
}

void TInspectorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QString text = index.data(Qt::EditRole).toString();
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        combo->setCurrentIndex(combo->findText(text));
        return;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        // A repaint of the row while the user types keeps the typed text.
        if (edit->isModified()) return;
        edit->setText(text);
        edit->setModified(false);
        return;
    }
    QStyledItemDelegate::setEditorData(editor, index);
}

void TInspectorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                      const QModelIndex& index) const {
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        if (combo->currentIndex() >= 0) model->setData(index, combo->currentText(), Qt::EditRole);
        return;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        // An edit box the user did not change commits nothing.
        if (edit->isModified()) model->setData(index, edit->text(), Qt::EditRole);
        return;
    }
    QStyledItemDelegate::setModelData(editor, model, index);
}

void TInspectorDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    if (qobject_cast<QLineEdit*>(editor)) FModel->SetEditor(-1, nullptr);
    QStyledItemDelegate::destroyEditor(editor, index);
}

bool TInspectorDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (index.data(TInspectorModel::IsHeaderRole).toBool()) {
        const auto* mouse = dynamic_cast<QMouseEvent*>(event);
        const bool toggle = mouse && mouse->button() == Qt::LeftButton &&
                            ((event->type() == QEvent::MouseButtonPress &&
                              ToggleRect(option.rect)
                                  .adjusted(-3, -3, 3, 3)
                                  .contains(mouse->position().toPoint())) ||
                             event->type() == QEvent::MouseButtonDblClick);
        if (toggle) {
            // The rows are rebuilt: not while the view still handles this click.
            const int row = index.row();
            QPointer<TInspectorModel> target(FModel);
            QTimer::singleShot(0, FModel, [target, row] {
                if (target) target->ToggleGroup(row);
            });
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool TInspectorDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(object);
    if (edit && event->type() == QEvent::KeyPress && edit->property(kRowProperty).isValid()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Keys without a printable text (arrows, Enter, Tab, Backspace) and
        // shortcuts go their way.
        if (text.size() == 1 && text[0].isPrint() &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            QChar ch = text[0];
            if (!FModel->ValidateChar(edit->property(kRowProperty).toInt(), ch)) return true;
            if (ch != text[0]) {
                edit->insert(QString(ch));
                return true;
            }
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

TInspectorView::TInspectorView(TInspectorModel* model, QWidget* parent)
    : QTreeView(parent), FModel(model) {
    setModel(model);
    setSelectionModel(model->SelectionModel());
    setItemDelegate(new TInspectorDelegate(model, this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setEditTriggers(CurrentChanged | SelectedClicked | DoubleClicked | EditKeyPressed |
                    AnyKeyPressed);
    header()->hide();
    // The header is hidden, and a hidden header does not follow the view's
    // width: the view sizes both columns itself (FitColumns).
    header()->setStretchLastSection(false);
    header()->setMinimumSectionSize(kMinNameWidth / 2);
    setColumnWidth(TInspectorModel::NameColumn, kNameWidth);
    model->SetPalette(palette());
    model->SetParentFont(parent ? parent->font() : font());
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        ApplySpans();
        FNameWanted = -1;
        FitColumns();
    });
    ApplySpans();
}

void TInspectorView::FitColumns() {
    const int room = viewport()->width();
    // Measured once per set of rows: measuring walks the rows.
    if (FNameWanted < 0)
        FNameWanted = std::max(kNameWidth, sizeHintForColumn(TInspectorModel::NameColumn) + 8);
    const int wanted = FNameWanted;
    // In a narrow view the names give way too: the values keep a third
    // (numbers and short texts; a longer one has its tip) and nothing
    // scrolls sideways.
    const int name = std::min(wanted, MaxNameWidth(room));
    const int value = std::max(kMinNameWidth / 2, room - name);
    if (columnWidth(TInspectorModel::NameColumn) != name)
        setColumnWidth(TInspectorModel::NameColumn, name);
    if (columnWidth(TInspectorModel::ValueColumn) != value)
        setColumnWidth(TInspectorModel::ValueColumn, value);
}

void TInspectorView::updateGeometries() {
    QTreeView::updateGeometries();
    // Also runs when a scroll bar comes or goes and the viewport changes
    // width; setting a width that is already set does not come back here.
    if (FFitting) return;
    FFitting = true;
    FitColumns();
    FFitting = false;
}

bool TInspectorView::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QTreeView::viewportEvent(event);
    // A text cut short by its column is shown whole in a tip; a text that
    // fits needs none. Password rows show their mask only, as in the cell.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const QString text = index.data(Qt::DisplayRole).toString();
    const QVariant font = index.data(Qt::FontRole);
    const QFontMetrics metrics(font.isValid() ? font.value<QFont>() : this->font());
    if (!text.isEmpty() && metrics.horizontalAdvance(text) > visualRect(index).width() - 6)
        QToolTip::showText(help->globalPos(), text, viewport());
    else
        QToolTip::hideText();
    return true;
}

bool TInspectorView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (index.isValid() && index.column() == TInspectorModel::NameColumn &&
        !index.data(TInspectorModel::IsHeaderRole).toBool())
        return QTreeView::edit(index.siblingAtColumn(TInspectorModel::ValueColumn), trigger, event);
    return QTreeView::edit(index, trigger, event);
}

void TInspectorView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && state() != EditingState && currentIndex().isValid() &&
        edit(currentIndex(), EditKeyPressed, event))
        return;
    QTreeView::keyPressEvent(event);
}

void TInspectorView::ApplySpans() {
    for (int row = 0; row < FModel->rowCount(); ++row)
        setFirstColumnSpanned(row, {},
                              FModel->index(row, 0).data(TInspectorModel::IsHeaderRole).toBool());
}

} // namespace kalvo::ui
