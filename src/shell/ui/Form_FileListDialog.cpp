/*
 * Edits an ordered list of description file names in a two-column tree: the name, and the state
 * that CheckDescriptionFile reports for it. Names come in through SetFileNames, through drops and
 * through the edit line with Add, and go out through Files or FileNames in row order. Each change
 * to the text, the selection or the rows runs UpdateEnabled, which enables Add, Remove, Up and
 * Down.
 */
#include "shell/ui/Form_FileListDialog.h"

#include "common/StringListTypes.h"
#include "shell/DescriptionStores.h"
#include "widgets/QtText.h"

#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kalvo::ui {

TForm_FileListDialog::TForm_FileListDialog(IUserInterface& Ui, QWidget* parent)
    : QDialog(parent), FUi(Ui) {
    setWindowTitle("File list");
    setObjectName("Form_FileListDialog");
    setAcceptDrops(true);
    resize(640, 360);
    auto* layout = new QVBoxLayout(this);
    FList = new QTreeWidget(this);
    FList->setObjectName("FileList");
    FList->setAccessibleName("Supplemental Device Description Files");
    FList->setColumnCount(2);
    FList->setHeaderLabels({"File", "State"});
    FList->setRootIsDecorated(false);
    FList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    FList->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    FList->header()->setStretchLastSection(false);
    layout->addWidget(FList);

    auto* editRow = new QHBoxLayout;
    FEdit = new QLineEdit(this);
    FEdit->setAccessibleName("File name");
    auto* browse = new QPushButton("...", this);
    browse->setAccessibleName("Choose file");
    browse->setFixedWidth(32);
    editRow->addWidget(FEdit);
    editRow->addWidget(browse);
    layout->addLayout(editRow);

    auto* buttons = new QHBoxLayout;
    FAdd = new QPushButton("Add", this);
    FRemove = new QPushButton("Remove", this);
    FUp = new QPushButton("Up", this);
    FDown = new QPushButton("Down", this);
    for (auto* b : {FAdd, FRemove, FUp, FDown}) buttons->addWidget(b);
    buttons->addStretch();
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->addWidget(box);
    layout->addLayout(buttons);

    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(FEdit, &QLineEdit::textChanged, this, [this] { UpdateEnabled(); });
    connect(FList, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateEnabled(); });
    connect(FList, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { FEdit->setText(item->text(0)); });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString name = QFileDialog::getOpenFileName(this, "Device Files", FEdit->text(),
                                                          "Device Files (*.ini)");
        if (!name.isEmpty()) FEdit->setText(name);
    });
    connect(FAdd, &QPushButton::clicked, this, [this] {
        // Qt keeps a current item after the selection is cleared, so only a selected current row
        // counts. Example: with three rows and row 1 selected, the new name goes in at 1 and the
        // old row 1 moves to 2; with nothing selected it is appended.
        const int selected = FList->currentItem() && FList->currentItem()->isSelected()
                                 ? FList->indexOfTopLevelItem(FList->currentItem())
                                 : -1;
        AddRow(selected < 0 ? FList->topLevelItemCount() : selected, StdStr(FEdit->text()));
        UpdateEnabled();
    });
    connect(FRemove, &QPushButton::clicked, this, [this] {
        // Deleting a tree item takes it out of the tree; Remove is enabled only while a row is
        // selected.
        delete FList->currentItem();
        UpdateEnabled();
    });
    connect(FUp, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(FDown, &QPushButton::clicked, this, [this] { Move(1); });
    UpdateEnabled();
}

void TForm_FileListDialog::AddRow(int at, const std::string& File) {
    const TDescriptionFileCheck check = CheckDescriptionFile(File);
    auto* item = new QTreeWidgetItem({QStr(File), QStr(check.Text())});
    // A file that cannot be used stays in the list, with its state text greyed.
    if (!check.Usable())
        item->setForeground(1, palette().color(QPalette::Disabled, QPalette::Text));
    item->setToolTip(0, QStr(File));
    FList->insertTopLevelItem(at, item);
}

void TForm_FileListDialog::Move(int by) {
    const int row = FList->indexOfTopLevelItem(FList->currentItem());
    const int to = row + by;
    // Example: Up on row 0 gives a target of -1, and Down on the last row gives one past the end;
    // neither moves anything.
    if (row < 0 || to < 0 || to >= FList->topLevelItemCount()) return;
    QTreeWidgetItem* item = FList->takeTopLevelItem(row);
    // setCurrentItem keeps the moved row selected, so Up or Down can be pressed again.
    FList->insertTopLevelItem(to, item);
    FList->setCurrentItem(item);
    UpdateEnabled();
}

void TForm_FileListDialog::UpdateEnabled() {
    const int n = FList->topLevelItemCount();
    QTreeWidgetItem* current = FList->currentItem();
    const int row = current && current->isSelected() ? FList->indexOfTopLevelItem(current) : -1;
    FAdd->setEnabled(!FEdit->text().isEmpty());
    FRemove->setEnabled(row >= 0);
    FUp->setEnabled(row > 0);
    // Example: with 4 rows and row 3 selected, Down is off, and Up and Remove are on.
    FDown->setEnabled(row >= 0 && row < n - 1);
}

void TForm_FileListDialog::SetFileNames(const std::string& Text) {
    // Clearing the edit line as well leaves Add disabled until a name is typed.
    FList->clear();
    FEdit->clear();
    AppendFiles(SplitDelimited(Text, ';'));
}

std::vector<std::string> TForm_FileListDialog::Files() const {
    std::vector<std::string> files;
    for (int i = 0; i < FList->topLevelItemCount(); ++i)
        files.push_back(StdStr(FList->topLevelItem(i)->text(0)));
    return files;
}

std::string TForm_FileListDialog::FileNames() const {
    return JoinDelimited(Files(), ';');
}

void TForm_FileListDialog::AppendFiles(const std::vector<std::string>& Files) {
    for (const auto& f : Files)
        if (!f.empty()) AddRow(FList->topLevelItemCount(), f);
    UpdateEnabled();
}

void TForm_FileListDialog::accept() {
    // The warning only informs: OK still closes the dialog with every name kept, skipped files
    // included.
    const std::string warning = SkippedFilesWarning(Files());
    if (!warning.empty()) FUi.Message(TMessageKind::Warning, "File list", warning);
    QDialog::accept();
}

void TForm_FileListDialog::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm_FileListDialog::dropEvent(QDropEvent* event) {
    std::vector<std::string> files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files.push_back(StdStr(url.toLocalFile()));
    AppendFiles(files);
    event->acceptProposedAction();
}

} // namespace kalvo::ui
