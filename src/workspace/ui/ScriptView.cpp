/*
 * Builds the Scripting tab and ties it to the script manager taken from the frame. The constructor
 * lays out the toolbar with its search box, the QScintilla editor with Pascal highlighting and
 * completion, the four register grids and the output console, then registers itself with FScripts
 * as its view. Every text change hands the editor's text to the manager as bytes, encoded as UTF-8
 * or Latin-1 according to FUtf8, and SaveScript writes back what the manager holds. A one-second
 * timer refills the grids whenever the device's shown register set changes. The manager calls back
 * through the IScriptView methods to stream console edits, lock the editor during a run and mark
 * an error's line.
 */
#include "workspace/ui/ScriptView.h"

#include "common/UserInterface.h"
#include "workspace/DeviceFrame.h"
#include "workspace/ScriptFiles.h"

#include <Qsci/qsciapis.h>
#include <Qsci/qscilexerpascal.h>
#include <Qsci/qsciscintilla.h>
#include <Qsci/qscistyle.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <unistd.h>

namespace kalvo::ui {

const char* const kScriptTemplate = "{Script template}\n"
                                    "procedure main; {Mandatory procedure, Program entry point}\n"
                                    "begin\n"
                                    "  {Your code here}\n"
                                    "end;\n";

namespace {

// Marker numbers: kErrorMarker tints the error line's background and kErrorMarker + 1 puts an
// arrow in the margin; MarkError adds both and ClearErrorMarks removes all markers.
constexpr int kErrorMarker = 1;

// Used by both the open and the save dialog.
const std::vector<TFileFilter> kScriptFilter = {
    {"Pascal Scripts", {"*.psc"}}, {"Delphi Files", {"*.pas"}}, {"All Files", {"*.*"}}};

// The four grids: their caption, the tables they list, and the property a
// "Copy" puts into the source (the manufacturer one for names "mfg...").
struct TGridInfo {
    // The grid's tab caption, also used in the grid's accessible name.
    const char* caption;
    // Up to two table kinds listed one after the other in the same grid; -1 marks an unused slot,
    // which FillRegisters skips.
    int kinds[2];
    const char* property;
    // Chosen instead of property when the register name starts with "mfg" (case-sensitive); the
    // two input grids give the same name for both.
    const char* mfgProperty;
};
// Indexed in step with FGrids: BuildRegisters and RegisterMenu both use the grid's position as the
// index here, and index 3 (Input Registers) is the grid that gets the double-click tooltip.
const TGridInfo kGrids[4] = {
    {"Coils", {rtCoils, rtMfgCoils}, "CoilByName", "MfgCoilByName"},
    {"Holding Registers",
     {rtHoldingRegisters, rtMfgHoldingRegisters},
     "HoldingRegisterByNameAsFloat",
     "MfgHoldingRegisterByNameAsFloat"},
    {"Input Status", {rtInputDiscretes, -1}, "InputStatusByName", "InputStatusByName"},
    {"Input Registers",
     {rtInputRegisters, -1},
     "InputRegisterByNameAsFloat",
     "InputRegisterByNameAsFloat"},
};

// Decodes the bytes and looks for U+FFFD, which Qt puts in place of invalid sequences. Empty input
// counts as valid, and so does plain ASCII. Text that already contains an encoded U+FFFD also
// counts as not valid, so it is treated as Latin-1.
bool ValidUtf8(const std::string& bytes) {
    return !QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))
                .contains(QChar::ReplacementCharacter);
}

} // namespace

// Order matters: BuildEditor connects the text and modification signals before the template is
// set. setModified(false) makes the template the save point. The manager gets the template's bytes
// before SetView makes this its view.
TScriptView::TScriptView(QWidget* parent, TDeviceFrame& frame, IUserInterface& ui, TActions actions,
                         std::function<void()> repaintSettings, std::function<void()> showLogging)
    : QWidget(parent), FFrame(frame), FScripts(frame.Script()), FUi(ui), FActions(actions),
      FRepaintSettings(std::move(repaintSettings)), FShowLogging(std::move(showLogging)) {
    setObjectName("TabSheet_Scripting");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto* bar = new QToolBar(this);
    bar->setObjectName("ToolBar_Script");
    bar->setIconSize(QSize(16, 16));
    bar->addAction(FActions.newScript);
    bar->addAction(FActions.open);
    bar->addAction(FActions.save);
    bar->addSeparator();
    bar->addAction(FActions.go);
    bar->addAction(FActions.stop);
    bar->addSeparator();
    bar->addWidget(new QLabel(" Search ", bar));
    FSearch = new QLineEdit(bar);
    FSearch->setObjectName("Edit_Search");
    FSearch->setAccessibleName("Search the script");
    FSearch->setPlaceholderText("Enter text here...");
    FSearch->setClearButtonEnabled(true);
    FSearch->setMaximumWidth(180);
    bar->addWidget(FSearch);
    auto* up = new QToolButton(bar);
    up->setObjectName("UpDown1_Up");
    up->setArrowType(Qt::UpArrow);
    up->setAccessibleName("Find previous");
    up->setToolTip("Find previous");
    bar->addWidget(up);
    auto* down = new QToolButton(bar);
    down->setObjectName("UpDown1_Down");
    down->setArrowType(Qt::DownArrow);
    down->setAccessibleName("Find next");
    down->setToolTip("Find next");
    bar->addWidget(down);
    layout->addWidget(bar);
    // Enter and the down arrow search forward, the up arrow backward.
    connect(FSearch, &QLineEdit::returnPressed, this, [this] { Search(true); });
    connect(down, &QToolButton::clicked, this, [this] { Search(true); });
    connect(up, &QToolButton::clicked, this, [this] { Search(false); });

    auto* vertical = new QSplitter(Qt::Vertical, this);
    vertical->setChildrenCollapsible(false);
    auto* horizontal = new QSplitter(Qt::Horizontal, vertical);
    horizontal->setChildrenCollapsible(false);
    auto* source = new QGroupBox("Source", horizontal);
    auto* sourceLayout = new QVBoxLayout(source);
    sourceLayout->setContentsMargins(2, 2, 2, 2);
    FEditor = new QsciScintilla(source);
    sourceLayout->addWidget(FEditor);
    BuildEditor();
    auto* registers = new QGroupBox("Available Registers", horizontal);
    auto* registersLayout = new QVBoxLayout(registers);
    registersLayout->setContentsMargins(2, 2, 2, 2);
    FRegisterTabs = new QTabWidget(registers);
    registersLayout->addWidget(FRegisterTabs);
    BuildRegisters();
    horizontal->setStretchFactor(0, 3);
    horizontal->setStretchFactor(1, 1);
    // At the first-start size the whole tab is narrow: the source gets what
    // the register names (a tab at a time) under their whole caption leave.
    registers->setMinimumWidth(registers->fontMetrics().horizontalAdvance(registers->title()) + 24);
    // Initial 3:1 split, matching the stretch factors; the minimum width above still wins on a
    // narrow tab.
    horizontal->setSizes({300, 100});

    auto* console = new QGroupBox("Output", vertical);
    auto* consoleLayout = new QVBoxLayout(console);
    consoleLayout->setContentsMargins(2, 2, 2, 2);
    FConsole = new QPlainTextEdit(console);
    FConsole->setObjectName("Memo_Script_Console");
    FConsole->setAccessibleName("Script console");
    FConsole->setReadOnly(true);
    FConsole->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The widget drops its oldest blocks past the same line limit as the console model.
    FConsole->setMaximumBlockCount(int(TScriptConsoleText::kMaxLines));
    FConsole->setFont(FEditor->font());
    consoleLayout->addWidget(FConsole);
    vertical->setStretchFactor(0, 3);
    vertical->setStretchFactor(1, 1);
    layout->addWidget(vertical, 1);

    // The initial source, made a save point so a fresh tab counts as unmodified.
    FEditor->setText(kScriptTemplate);
    FEditor->setModified(false);
    SourceChanged();
    FScripts.SetView(this);
    // The set shown changes on the polling thread's word; the grids follow
    // within a second.
    auto* follow = new QTimer(this);
    connect(follow, &QTimer::timeout, this, [this] { FillRegisters(); });
    follow->start(1000);
    // Filled at once; the timer only covers later changes of the set.
    FillRegisters();
}

// Unregisters so the manager no longer calls back into this destroyed view.
TScriptView::~TScriptView() {
    FScripts.SetView(nullptr);
}

void TScriptView::BuildEditor() {
    FEditor->setObjectName("Memo_Scipt_Source");
    FEditor->setAccessibleName("Script source");
    // The default until LoadScript picks the encoding from the file's bytes.
    FEditor->setUtf8(true);
    QFont font("Courier New");
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPointSize(10);
    auto* lexer = new QsciLexerPascal(FEditor);
    lexer->setDefaultFont(font);
    lexer->setFont(font);
    QFont bold = font;
    bold.setBold(true);
    QFont italic = font;
    italic.setItalic(true);
    const QColor navy(0x00, 0x00, 0x80), blue(0x00, 0x00, 0xFF);
    lexer->setFont(bold, QsciLexerPascal::Keyword);
    lexer->setColor(Qt::black, QsciLexerPascal::Keyword);
    for (int style : {QsciLexerPascal::Comment, QsciLexerPascal::CommentParenthesis,
                      QsciLexerPascal::CommentLine}) {
        lexer->setFont(italic, style);
        lexer->setColor(navy, style);
    }
    for (int style : {QsciLexerPascal::Number, QsciLexerPascal::HexNumber}) {
        lexer->setFont(bold, style);
        lexer->setColor(blue, style);
    }
    for (int style : {QsciLexerPascal::SingleQuotedString, QsciLexerPascal::Character,
                      QsciLexerPascal::UnclosedString})
        lexer->setColor(blue, style);
    FEditor->setLexer(lexer);
    FEditor->setTabWidth(2);
    FEditor->setIndentationsUseTabs(false);
    FEditor->setAutoIndent(true);
    FEditor->setFolding(QsciScintilla::BoxedTreeFoldStyle);
    FEditor->setMarginType(0, QsciScintilla::NumberMargin);
    FEditor->setMarginLineNumbers(0, true);
    // Wide enough for five-digit line numbers plus padding.
    FEditor->setMarginWidth(0, QFontMetrics(font).horizontalAdvance("00000") + 6);
    FEditor->setEdgeMode(QsciScintilla::EdgeLine);
    FEditor->setEdgeColumn(80);
    FEditor->setBraceMatching(QsciScintilla::SloppyBraceMatch);
    FEditor->markerDefine(QsciScintilla::Background, kErrorMarker);
    FEditor->setMarkerBackgroundColor(QColor(0xFF, 0xC0, 0xC0), kErrorMarker);
    FEditor->markerDefine(QsciScintilla::RightArrow, kErrorMarker + 1);
    FEditor->setMarkerBackgroundColor(QColor(0xC0, 0x00, 0x00), kErrorMarker + 1);
    // Style number -1 lets QScintilla allocate a free style number for the annotation.
    FErrorStyle = QsciStyle(-1, "Error", QColor(0x80, 0x00, 0x00), QColor(0xFF, 0xE8, 0xE8),
                            QApplication::font());
    FEditor->setAnnotationDisplay(QsciScintilla::AnnotationBoxed);
    // Completion and call tips from the script objects and the library.
    FApis = new QsciAPIs(lexer);
    for (const std::string& entry : FScripts.CompletionEntries())
        FApis->add(QString::fromStdString(entry));
    FApis->prepare();
    FEditor->setAutoCompletionSource(QsciScintilla::AcsAll);
    // The completion list opens after two typed characters, and matches ignore case.
    FEditor->setAutoCompletionThreshold(2);
    FEditor->setAutoCompletionCaseSensitivity(false);
    FEditor->setCallTipsStyle(QsciScintilla::CallTipsNoContext);
    // Zero shows every matching call tip, not just one.
    FEditor->setCallTipsVisible(0);
    // Fires only when the text crosses the save point, so undoing back to the saved text clears
    // the frame's modified state again.
    connect(FEditor, &QsciScintilla::modificationChanged, this,
            [this](bool modified) { FFrame.Enable().SetScriptModified(modified); });
    connect(FEditor, &QsciScintilla::textChanged, this, [this] { SourceChanged(); });
    // A file dropped on the editor is opened, not pasted as its name.
    FEditor->viewport()->installEventFilter(this);
    FEditor->setAcceptDrops(true);
}

void TScriptView::BuildRegisters() {
    for (std::size_t i = 0; i < FGrids.size(); ++i) {
        auto* grid = new QTableWidget(0, 3, FRegisterTabs);
        grid->setObjectName(QString("Grid_%1").arg(i + 1));
        grid->setAccessibleName(QString("Available %1").arg(kGrids[i].caption));
        grid->setHorizontalHeaderLabels({"Name", "Display Name", "Group"});
        grid->verticalHeader()->hide();
        // Row height follows the font plus a little padding.
        grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
        grid->horizontalHeader()->setDefaultSectionSize(128);
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid->setContextMenuPolicy(Qt::CustomContextMenu);
        if (i == 3) grid->setToolTip("Double click cell to copy to source");
        // i is captured by value, so each menu looks up its own grid's entry in kGrids.
        connect(grid, &QTableWidget::customContextMenuRequested, this,
                [this, grid, i](const QPoint& at) { RegisterMenu(grid, int(i), at); });
        // A double click puts the cell's text into the source.
        connect(grid, &QTableWidget::cellDoubleClicked, this, [this, grid](int row, int column) {
            // An empty cell has no item, and then nothing is inserted.
            if (QTableWidgetItem* item = grid->item(row, column))
                InsertIntoSource(" " + item->text() + " ");
        });
        FRegisterTabs->addTab(grid, kGrids[i].caption);
        FGrids[i] = grid;
    }
}

// Grids are rebuilt only when the set pointer differs from the one last filled. With no device the
// set is null, so the grids are emptied once and then left alone. Rows come from each listed table
// in kGrids order, for example Coils then Mfg Coils. Unlisted, hidden and unnamed registers are
// skipped.
void TScriptView::FillRegisters() {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    TRegisterSetHandle set = device ? device->ShownSet() : nullptr;
    if (set.get() == FFilledSet) return;
    FFilledSet = set.get();
    for (std::size_t i = 0; i < FGrids.size(); ++i) {
        QTableWidget* grid = FGrids[i];
        // Rows are always cleared first, so a null set leaves every grid empty.
        grid->setRowCount(0);
        if (!set) continue;
        for (int kind : kGrids[i].kinds) {
            TModbusMasterRegisters* table = kind >= 0 ? set->Table(kind) : nullptr;
            for (std::size_t r = 0; table && r < table->Count(); ++r) {
                const TModbusMasterRegister* reg = table->MasterItem(r);
                // A register is left out if it is unlisted, hidden by its definition, or has no
                // name, since only a name can be put into the source.
                if (reg->Unlisted() || reg->Definition().AttrHidden() || reg->Name().empty())
                    continue;
                const int row = grid->rowCount();
                grid->insertRow(row);
                grid->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(reg->Name())));
                grid->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(reg->Caption())));
                grid->setItem(
                    row, 2,
                    new QTableWidgetItem(QString::fromStdString(reg->Definition().Group())));
            }
        }
    }
}

// The row comes from the click's y only; a click below the last row gives -1 and no menu. For
// example, name "mfgSerial" in the Holding Registers grid gives "
// device.MfgHoldingRegisterByNameAsFloat ['mfgSerial'] ".
void TScriptView::RegisterMenu(QTableWidget* grid, int index, const QPoint& at) {
    const int row = grid->rowAt(at.y());
    if (row < 0 || !grid->item(row, 0)) return;
    const QString name = grid->item(row, 0)->text();
    const QString caption = grid->item(row, 1) ? grid->item(row, 1)->text() : QString();
    const TGridInfo& info = kGrids[index];
    const char* property = name.startsWith("mfg") ? info.mfgProperty : info.property;
    // Opened, not run: a nested loop here would let the frame be closed
    // under it.
    auto* menu = new QMenu(this);
    // Frees the menu once it closes, since popup() returns at once and nothing else owns it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString whole = QString(" device.%1 ['%2'] ").arg(property, name);
    menu->addAction(QString("Copy device.%1 ['%2'] to Source").arg(property, name), this,
                    [this, whole] { InsertIntoSource(whole); });
    menu->addSeparator();
    menu->addAction("Copy Name to Source", this,
                    [this, name] { InsertIntoSource(" " + name + " "); });
    menu->addAction("Copy Display Name to Source", this,
                    [this, caption] { InsertIntoSource(" " + caption + " "); });
    // The request's position is in viewport coordinates, hence the mapping from the viewport.
    menu->popup(grid->viewport()->mapToGlobal(at));
}

// Does nothing while a run has made the editor read-only. insert() leaves the caret before the
// text, so the caret is moved past it by the text's length; this assumes the text holds no line
// break, which is true for every caller.
void TScriptView::InsertIntoSource(const QString& text) {
    if (FEditor->isReadOnly()) return;
    FEditor->insert(text);
    int line = 0, index = 0;
    FEditor->getCursorPosition(&line, &index);
    FEditor->setCursorPosition(line, index + int(text.size()));
    FEditor->setFocus();
}

void TScriptView::SourceChanged() {
    const QString text = FEditor->text();
    // toLatin1 turns characters outside Latin-1 into '?', so a Latin-1 script keeps its encoding
    // at the cost of such characters.
    const QByteArray bytes = FUtf8 ? text.toUtf8() : text.toLatin1();
    FScripts.SetSource(bytes.toStdString());
}

// The search ignores case, is not a regular expression, does not need whole words and wraps around
// the document. A forward search starts at the caret, which sits at the end of the last match, so
// it moves on to the next one.
void TScriptView::Search(bool forward) {
    const QString text = FSearch->text();
    if (text.isEmpty()) return;
    int line = 0, index = 0;
    FEditor->getCursorPosition(&line, &index);
    // Backwards from the start of the current match, so it is not found again.
    if (!forward && FEditor->hasSelectedText()) {
        int l1 = 0, i1 = 0, l2 = 0, i2 = 0;
        FEditor->getSelection(&l1, &i1, &l2, &i2);
        line = l1;
        index = i1;
    }
    FEditor->findFirst(text, false, false, false, true, forward, line, index);
}

bool TScriptView::Modified() const {
    return FEditor->isModified();
}

// True when there is nothing unsaved or the user answers Yes.
bool TScriptView::MayDropText(const char* question) {
    if (!Modified()) return true;
    return FUi.Confirm("Script", question) == TConfirmAnswer::Yes;
}

void TScriptView::NewScript() {
    // Refused while a script runs, since the source is in use.
    if (FScripts.Running() || !MayDropText("Script not saved, continue?")) return;
    // No save point: the template counts as changed unless it was saved.
    FEditor->setText(kScriptTemplate);
}

void TScriptView::OpenScript() {
    if (FScripts.Running() || !MayDropText("Script not saved, continue?")) return;
    if (auto path = FUi.OpenFile("Open Pascal Script", "", kScriptFilter)) LoadScript(*path);
}

void TScriptView::SaveScriptAs() {
    if (FScripts.Running()) return;
    // With no file yet, the dialog starts with the pattern as its name.
    if (auto path =
            FUi.SaveFile("Save Pascal Script", FPath.empty() ? "*.psc" : FPath, kScriptFilter))
        SaveScript(*path);
}

// A missing file fails silently; an existing one that cannot be read reports why. A leading
// byte-order mark is stripped and remembered for saving. The encoding is picked from the remaining
// bytes and set on the editor before the text. The load then becomes the save point, clears old
// error marks and tells the manager the path and source.
bool TScriptView::LoadScript(const std::string& path) {
    std::string bytes, why;
    if (!ReadScriptFile(path, bytes, why)) {
        if (access(path.c_str(), F_OK) == 0)
            FUi.Message(TMessageKind::Error, "Open Pascal Script", why);
        return false;
    }
    // rfind at position 0 is a starts-with test.
    FBom = bytes.rfind("\xEF\xBB\xBF", 0) == 0;
    if (FBom) bytes.erase(0, 3);
    FUtf8 = ValidUtf8(bytes);
    FEditor->setUtf8(FUtf8);
    FEditor->setText(FUtf8 ? QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))
                           : QString::fromLatin1(bytes.data(), qsizetype(bytes.size())));
    FEditor->setModified(false);
    ClearErrorMarks();
    FPath = path;
    FScripts.SetScriptPath(path);
    SourceChanged();
    return true;
}

// Writes the manager's copy of the source, already encoded per FUtf8, with the byte-order mark put
// back when the file had one. On failure the editor stays modified and the path is unchanged.
bool TScriptView::SaveScript(const std::string& path) {
    std::string bytes = FScripts.Source();
    if (FBom) bytes.insert(0, "\xEF\xBB\xBF");
    std::string why;
    if (!SaveScriptFile(path, bytes, why)) {
        FUi.Message(TMessageKind::Error, "Save Pascal Script", why);
        return false;
    }
    FEditor->setModified(false);
    FPath = path;
    FScripts.SetScriptPath(path);
    return true;
}

// Takes over a drag whose first URL is a local file: DragEnter is accepted so the drop is allowed,
// and on Drop only that first file is loaded. Returning true for both keeps the editor from
// inserting the path as text, even when the load is refused because a script runs or the user
// declines.
bool TScriptView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == FEditor->viewport() &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::Drop)) {
        auto* drop = static_cast<QDropEvent*>(event);
        const QMimeData* data = drop->mimeData();
        if (data && data->hasUrls() && !data->urls().isEmpty() && data->urls()[0].isLocalFile()) {
            drop->acceptProposedAction();
            if (event->type() == QEvent::Drop && !FScripts.Running() &&
                MayDropText("Script not saved, continue?"))
                LoadScript(data->urls()[0].toLocalFile().toStdString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- IScriptView

void TScriptView::ConsoleChanged() {
    // TakeEdits hands over the edits queued since the last call, applied in order. Writeln begins
    // a new line with its text, except into an empty console, where it fills the first line so
    // there is no blank line at the top. For example, Clear, Writeln "a", Write "b", Writeln "c"
    // gives the lines "ab" and "c".
    for (const TScriptConsoleText::TEdit& edit : FScripts.Console().TakeEdits()) {
        const QString text = QString::fromStdString(edit.text);
        switch (edit.kind) {
        case TScriptConsoleText::TEdit::Clear:
            FConsole->clear();
            FConsoleEmpty = true;
            break;
        case TScriptConsoleText::TEdit::Write:
            FConsole->moveCursor(QTextCursor::End);
            FConsole->insertPlainText(text);
            FConsoleEmpty = false;
            break;
        case TScriptConsoleText::TEdit::Writeln:
            if (FConsoleEmpty) {
                FConsole->moveCursor(QTextCursor::End);
                FConsole->insertPlainText(text);
            } else {
                FConsole->appendPlainText(text);
            }
            FConsoleEmpty = false;
            break;
        }
    }
    FConsole->moveCursor(QTextCursor::End);
    FConsole->ensureCursorVisible();
    // The newest line in sight from its start, not from the end of a long one.
    FConsole->horizontalScrollBar()->setValue(0);
}

// A new run clears the last error's marks, and read-only also makes InsertIntoSource do nothing
// until the run ends.
void TScriptView::RunningChanged(bool running) {
    if (running) ClearErrorMarks();
    FEditor->setReadOnly(running);
}

void TScriptView::MarkError(const script::ScriptError& error) {
    const int line = std::max(error.row - 1, 0);
    const int index = std::max(error.col - 1, 0);
    ClearErrorMarks();
    FEditor->markerAdd(line, kErrorMarker);
    FEditor->markerAdd(line, kErrorMarker + 1);
    // The message stays under its line once its box has been closed.
    FEditor->annotate(line, QString::fromStdString(error.message), FErrorStyle);
    FEditor->setCursorPosition(line, index);
    FEditor->ensureLineVisible(line);
    // The caret at a far column scrolls a narrow editor sideways and cuts
    // the start of every line in sight: the lines stay at the left edge (the
    // message under the line and the console give the column).
    FEditor->SendScintilla(QsciScintillaBase::SCI_SETXOFFSET, 0UL);
}

void TScriptView::ClearErrorMarks() {
    FEditor->markerDeleteAll();
    FEditor->clearAnnotations();
}

// Both callbacks may be empty, and then the call does nothing.
void TScriptView::SettingChanged() {
    if (FRepaintSettings) FRepaintSettings();
}

void TScriptView::ShowLoggingTab() {
    if (FShowLogging) FShowLogging();
}

std::string TScriptView::ClipboardText() {
    // The clipboard's plain text, converted from UTF-16 to UTF-8.
    return QApplication::clipboard()->text().toStdString();
}

void TScriptView::SetClipboardText(const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

} // namespace kalvo::ui
