/*
 * Presents one side of a device's inspector, settings or readings, as a two-column Qt table of
 * names and values. Each cell is fetched from the device binding when it is asked for, and the
 * model keeps only a row count. SetDevice registers the model with the device, which then drives
 * it through SetItems, Repaint, RepaintRows and SelectRow. In the other direction, selection
 * changes reach the device through CurrentRowChanged, EditText hands over the text of the edit box
 * being left, and setData commits edits with SetValue. The colour helpers turn description colour
 * names and numbers into QColor values for the lamp, font and background roles.
 */
#include "workspace/ui/InspectorModel.h"

#include "common/StringListTypes.h"
#include "widgets/QtText.h"

#include <QLineEdit>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kalvo::ui {

namespace {

// Colour numbers carry red in the low byte; a high byte of 0xFF names a
// colour of the desktop by its index.
QColor FromNumber(uint32_t value, const QPalette& palette) {
    // A top byte of zero is a plain colour; for example 0x0000FF gives red 255, green 0 and blue
    // 0.
    if ((value >> 24) == 0)
        return QColor(int(value & 0xFF), int(value >> 8 & 0xFF), int(value >> 16 & 0xFF));
    // Any top byte other than 0 or 0xFF gives an invalid QColor, which callers treat as no colour.
    if ((value >> 24) != 0xFF) return {};
    struct System {
        uint32_t index;
        QPalette::ColorRole role;
    };
    // The low 24 bits pick the palette role; for example 0xFF00000D has index 13 and answers with
    // the palette's Highlight colour.
    static const System systems[] = {
        {4, QPalette::Window},      {5, QPalette::Base},         {7, QPalette::WindowText},
        {8, QPalette::Text},        {13, QPalette::Highlight},   {14, QPalette::HighlightedText},
        {15, QPalette::Button},     {16, QPalette::Dark},        {17, QPalette::PlaceholderText},
        {18, QPalette::ButtonText}, {20, QPalette::Light},       {21, QPalette::Shadow},
        {22, QPalette::Midlight},   {23, QPalette::ToolTipText}, {24, QPalette::ToolTipBase},
        {26, QPalette::Link},
    };
    for (const System& s : systems)
        if (s.index == (value & 0xFFFFFF)) return palette.color(s.role);
    // An index missing from the table gives an invalid colour.
    return {};
}

// Takes an optional sign, then '$' or '0x' for hexadecimal (decimal otherwise), and accepts the
// text only if every character is consumed.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    bool negative = false;
    // The sign comes before the base prefix, so '-$10' parses but '$-10' does not.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text[0] == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // A bare sign or bare prefix such as '-' or '0x' is not a number.
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    // Trailing characters fail the end check below; for example '12ab' in decimal stops at 'a' and
    // is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // 32-bit numbers only: hexadecimal ones up to 0xFFFFFFFF, decimal ones
    // as signed values.
    if (base == 16 ? v > 0xFFFFFFFFull : v > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return std::nullopt;
    // Negative values wrap to two's complement: '-1' gives 0xFFFFFFFF, and '-2147483648' gives
    // 0x80000000.
    return negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
}

} // namespace

// Lookup order: the named table first, then a number, then the colour names Qt knows; anything
// else gives an invalid colour.
QColor InspectorColorByName(const std::string& name, const QPalette& palette) {
    struct Named {
        const char* name;
        uint32_t value;
    };
    static const Named names[] = {
        {"clBlack", 0x000000},          {"clMaroon", 0x000080},
        {"clGreen", 0x008000},          {"clOlive", 0x008080},
        {"clNavy", 0x800000},           {"clPurple", 0x800080},
        {"clTeal", 0x808000},           {"clGray", 0x808080},
        {"clSilver", 0xC0C0C0},         {"clRed", 0x0000FF},
        {"clLime", 0x00FF00},           {"clYellow", 0x00FFFF},
        {"clBlue", 0xFF0000},           {"clFuchsia", 0xFF00FF},
        {"clAqua", 0xFFFF00},           {"clWhite", 0xFFFFFF},
        {"clLtGray", 0xC0C0C0},         {"clDkGray", 0x808080},
        {"clMoneyGreen", 0xC0DCC0},     {"clSkyBlue", 0xF0CAA6},
        {"clCream", 0xF0FBFF},          {"clMedGray", 0xA4A0A0},
        {"clMenu", 0xFF000004},         {"clWindow", 0xFF000005},
        {"clMenuText", 0xFF000007},     {"clWindowText", 0xFF000008},
        {"clHighlight", 0xFF00000D},    {"clHighlightText", 0xFF00000E},
        {"clBtnFace", 0xFF00000F},      {"clBtnShadow", 0xFF000010},
        {"clGrayText", 0xFF000011},     {"clBtnText", 0xFF000012},
        {"clBtnHighlight", 0xFF000014}, {"cl3DDkShadow", 0xFF000015},
        {"cl3DLight", 0xFF000016},      {"clInfoText", 0xFF000017},
        {"clInfoBk", 0xFF000018},       {"clHotLight", 0xFF00001A},
    };
    for (const Named& n : names)
        if (SameText(name, n.name)) return FromNumber(n.value, palette);
    // For example '$0000FF' parses to 255, and FromNumber makes that pure red.
    if (auto v = ParseNumber(name)) return FromNumber(*v, palette);
    // Descriptions written by hand say 'green' or '#00c000' as often as
    // 'clGreen'.
    const QString text = QString::fromLatin1(name.data(), qsizetype(name.size())).trimmed();
    if (QColor::isValidColorName(text)) return QColor::fromString(text);
    return {};
}

// Default and any unmatched value give an invalid colour, so the data roles leave the cell at the
// view's own colour.
QColor InspectorColor(TInspectorColor color, const QPalette& palette) {
    switch (color) {
    case TInspectorColor::BtnFace:
        return palette.color(QPalette::Button);
    case TInspectorColor::Highlight:
        return palette.color(QPalette::Highlight);
    case TInspectorColor::HotLight:
        return palette.color(QPalette::Link);
    case TInspectorColor::Default:
        break;
    }
    return {};
}

// FSelection is the model's own selection model, bound to this model; its current-row changes are
// what report selection to the device.
TInspectorModel::TInspectorModel(TInspectorSide side, QObject* parent)
    : QAbstractTableModel(parent), FSide(side), FSelection(this) {
    connect(&FSelection, &QItemSelectionModel::currentRowChanged, this,
            &TInspectorModel::CurrentRowChanged);
}

// Unregisters from the device so the binding keeps no pointer to a destroyed model.
TInspectorModel::~TInspectorModel() {
    SetDevice(nullptr);
}

void TInspectorModel::SetDevice(TModbusInspectorMasterDevice* device) {
    // Setting the same device again neither unregisters nor re-registers it.
    if (device == FDevice) return;
    // The binding fills the view when it is attached; a detached model shows
    // nothing of the device it had.
    if (FDevice) {
        if (FSide == TInspectorSide::Settings)
            FDevice->SetSettingsInspector(nullptr);
        else
            FDevice->SetReadingsInspector(nullptr);
    }
    FDevice = device;
    // With no device the rows are reset to none, which also forgets the edit box.
    if (!device) {
        SetItems({});
        return;
    }
    if (FSide == TInspectorSide::Settings)
        device->SetSettingsInspector(this);
    else
        device->SetReadingsInspector(this);
}

void TInspectorModel::SetParentFont(const QFont& font) {
    FParentFont = font;
    Repaint();
}

int TInspectorModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: no index has children.
    return parent.isValid() ? 0 : FRows;
}

int TInspectorModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant TInspectorModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Any section other than NameColumn is labelled 'Value'.
    return section == NameColumn ? tr("Name") : tr("Value");
}

// With a password character, each character is masked; '1234' with '*' shows as '****'.
QString TInspectorModel::ValueText(int row) const {
    const auto value = FDevice->RowValue(FSide, row);
    if (!value) return {};
    QString text = QStr(*value);
    if (auto c = FDevice->PasswordChar(FSide, row))
        text = QString(text.size(), QChar::fromLatin1(*c));
    return text;
}

QVariant TInspectorModel::data(const QModelIndex& index, int role) const {
    // Rows at or past FRows are refused, since the binding may hold a different count until
    // SetItems arrives.
    if (!FDevice || !index.isValid() || index.row() >= FRows) return {};
    const int row = index.row();
    const bool value = index.column() == ValueColumn;
    const auto editor = FDevice->EditorType(FSide, row);
    // A row the binding has no editor type for answers no role at all.
    if (!editor) return {};
    // A row with any expand state other than esNone is a group header.
    const bool header = FDevice->ExpandState(FSide, row).value_or(esNone) != esNone;
    // A value nobody read yet is not shown as one (an unchecked box or a 0
    // would read as the device's).
    const bool unread = value && FDevice->RowUnread(FSide, row);
    switch (role) {
    case Qt::DisplayRole:
        if (!value) return QStr(FDevice->RowName(FSide, row).value_or(""));
        if (unread) return kNotRead;
        // Check boxes and lamps draw their value themselves, so no text is shown under them.
        if (*editor == ieCheckBox || FDevice->LampColor(FSide, row)) return {};
        return ValueText(row);
    case Qt::EditRole:
        if (!value || unread) return {};
        return QStr(FDevice->RowValue(FSide, row).value_or(""));
    case Qt::CheckStateRole:
        if (!value || *editor != ieCheckBox || unread) return {};
        // Only the exact value 'True' counts as checked; setData writes 'True' or 'False' to
        // match.
        return FDevice->RowValue(FSide, row) == "True" ? Qt::Checked : Qt::Unchecked;
    case IsUnreadRole:
        return unread;
    case Qt::FontRole: {
        // A font set in pixels reports pointSize -1, so 9 points is used instead.
        const int size = FParentFont.pointSize() > 0 ? FParentFont.pointSize() : 9;
        const auto f = FDevice->Font(FSide, row, size);
        if (!f) return {};
        QFont font = FParentFont;
        font.setBold(f->bold);
        font.setItalic(f->italic);
        font.setUnderline(f->underline);
        if (f->size > 0) font.setPointSize(f->size);
        return font;
    }
    case Qt::ForegroundRole: {
        // Unread values are drawn in the palette's disabled text colour.
        if (unread) return FPalette.color(QPalette::Disabled, QPalette::Text);
        // Only the colour of this font answer is used, so the size passed does not matter here.
        const auto f = FDevice->Font(FSide, row, 9);
        const QColor c = f ? InspectorColor(f->color, FPalette) : QColor();
        return c.isValid() ? QVariant(c) : QVariant();
    }
    case Qt::BackgroundRole: {
        const auto c = FDevice->NameColor(FSide, row);
        const QColor color = c ? InspectorColor(*c, FPalette) : QColor();
        return color.isValid() ? QVariant(color) : QVariant();
    }
    case IsHeaderRole:
        return header;
    case EditorTypeRole:
        return int(*editor);
    case DropDownRole:
        return FDevice->ButtonType(FSide, row) == btDropDown;
    case ValuesListRole: {
        QStringList list;
        if (auto values = FDevice->ValuesList(FSide, row))
            for (const std::string& s : *values) list << QStr(s);
        return list;
    }
    case MaxLengthRole:
        if (auto n = FDevice->MaxLength(FSide, row)) return *n;
        return {};
    case PasswordCharRole:
        if (auto c = FDevice->PasswordChar(FSide, row)) return QChar::fromLatin1(*c);
        return {};
    case LampColorRole: {
        const auto name = FDevice->LampColor(FSide, row);
        if (!name || unread) return {};
        const QColor c = InspectorColorByName(*name, FPalette);
        // A name no colour answers to draws in the view's own colour.
        return c.isValid() ? c : FPalette.color(QPalette::Base);
    }
    case ExpandStateRole:
        return int(FDevice->ExpandState(FSide, row).value_or(esNone));
    default:
        return {};
    }
}

Qt::ItemFlags TInspectorModel::flags(const QModelIndex& index) const {
    if (!FDevice || !index.isValid() || index.row() >= FRows) return Qt::NoItemFlags;
    // Every valid row is enabled and selectable; editing flags are added only to the value column.
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // A row whose read-only state is unknown is treated as read-only.
    if (index.column() != ValueColumn || FDevice->ReadOnly(FSide, index.row()).value_or(true))
        return f;
    const auto editor = FDevice->EditorType(FSide, index.row());
    if (editor == ieCheckBox) return f | Qt::ItemIsUserCheckable;
    // Rows with a drop-down button are editable even when their editor type is not an edit box.
    if (editor == ieEdit || FDevice->ButtonType(FSide, index.row()) == btDropDown)
        return f | Qt::ItemIsEditable;
    return f;
}

bool TInspectorModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Cells that flags() leaves neither editable nor checkable refuse any change.
    if (!(flags(index) & (Qt::ItemIsEditable | Qt::ItemIsUserCheckable))) return false;
    const int row = index.row();
    std::string text;
    // The role must match the flag: a check state only on a checkable cell, and text only on an
    // editable one.
    if (role == Qt::CheckStateRole && (flags(index) & Qt::ItemIsUserCheckable))
        text = value.value<Qt::CheckState>() == Qt::Checked ? "True" : "False";
    else if (role == Qt::EditRole && (flags(index) & Qt::ItemIsEditable))
        text = StdStr(value.toString());
    else
        return false;
    // The edit box's text is committed now; leaving the row does not commit
    // it a second time.
    if (FEditor && FEditorRow == row) FEditor->setModified(false);
    // The binding gets the text as it stands and may accept or refuse it.
    FDevice->SetValue(FSide, row, text);
    // The binding may have refilled the rows meanwhile (a refusal never does).
    if (row < FRows) emit dataChanged(this->index(row, 0), this->index(row, 1));
    return true;
}

// ---------------------------------------------------------------- IInspectorView

void TInspectorModel::SetItems(const std::vector<TInspectorRow>& rows) {
    // Only the count of rows is kept; a reset destroys the view's editors, so the remembered edit
    // box is dropped as well.
    beginResetModel();
    FRows = int(rows.size());
    FEditor = nullptr;
    FEditorRow = -1;
    endResetModel();
}

void TInspectorModel::Repaint() {
    // With no rows, no signal is emitted.
    if (FRows > 0) emit dataChanged(index(0, 0), index(FRows - 1, 1));
}

// For example rows {5,3,4,9,4,-1} become {3,4,5,9} and emit two signals, one for rows 3 to 5 and
// one for row 9.
void TInspectorModel::RepaintRows(const std::vector<int>& rows) {
    std::vector<int> sorted;
    for (int r : rows)
        if (r >= 0 && r < FRows) sorted.push_back(r);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Neighbouring rows go in one signal; no row in between is included.
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        emit dataChanged(index(sorted[i], 0), index(sorted[j], 1));
        i = j + 1;
    }
}

// A current row counts only while it is also selected; otherwise the result is -1.
int TInspectorModel::SelectedRow() const {
    const QModelIndex current = FSelection.currentIndex();
    return current.isValid() && FSelection.isRowSelected(current.row()) ? current.row() : -1;
}

void TInspectorModel::SelectRow(int row) {
    // FSelecting keeps CurrentRowChanged from reporting a selection that the device itself asked
    // for back to it.
    FSelecting = true;
    // An out-of-range row, such as -1, clears the selection.
    if (row < 0 || row >= FRows)
        FSelection.clear();
    else
        FSelection.setCurrentIndex(index(row, NameColumn),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    FSelecting = false;
}

std::optional<std::string> TInspectorModel::EditText() const {
    // Only the row's own edit box, and only when the user changed its text:
    // leaving a row without one commits nothing.
    if (!FEditor || FEditorRow != FLeaving || !FEditor->isModified()) return std::nullopt;
    return StdStr(FEditor->text());
}

void TInspectorModel::CurrentRowChanged(const QModelIndex& current, const QModelIndex& previous) {
    // Changes made by SelectRow and changes with no device attached are not passed on.
    if (FSelecting || !FDevice) return;
    if (previous.isValid()) {
        // EditText answers only while FLeaving names the row being left, and that holds only
        // around this DeselectItem call.
        FLeaving = previous.row();
        // Whether there is text to commit is worked out before DeselectItem, which may change the
        // binding's rows.
        const bool committing = EditText().has_value();
        FDevice->DeselectItem(FSide, previous.row());
        FLeaving = -1;
        if (committing) {
            // Clears the modified flag so the same text is not committed a second time.
            if (FEditor) FEditor->setModified(false);
            if (previous.row() < FRows)
                emit dataChanged(index(previous.row(), 0), index(previous.row(), 1));
        }
    }
    // The new row is reported after the old one is left, and only while it is still within the
    // rows.
    if (current.isValid() && current.row() < FRows) FDevice->SelectItem(FSide, current.row());
}

// ---------------------------------------------------------------- editors

void TInspectorModel::ToggleGroup(int row) {
    if (!FDevice) return;
    const auto state = FDevice->ExpandState(FSide, row);
    // The row's expand state picks the call; a row with esNone or no state is left as it is.
    if (state == esCollapse)
        FDevice->Collapse(FSide, row);
    else if (state == esExpand)
        FDevice->Expand(FSide, row);
}

bool TInspectorModel::ValidateChar(int row, QChar& ch) const {
    if (!FDevice) return false;
    // Beyond 8 bits no number character exists; a string row takes anything
    // and the binding says so for any character.
    char key = ch.unicode() <= 0xFF ? char(ch.unicode()) : '\x01';
    // The binding may rewrite the key, and an accepted key is written back into ch.
    if (!FDevice->ValidateChar(FSide, row, key)) return false;
    // A character beyond 8 bits passes through unchanged when the binding accepts it.
    if (ch.unicode() <= 0xFF) ch = QChar::fromLatin1(key);
    return true;
}

void TInspectorModel::SetEditor(int row, QLineEdit* editor) {
    // Passing no editor also forgets the row, so EditText answers nothing.
    FEditorRow = editor ? row : -1;
    FEditor = editor;
}

} // namespace kalvo::ui
