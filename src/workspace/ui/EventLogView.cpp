/*
 * Builds the event log tab: a toolbar holding the given save and clear actions above a read-only
 * table that selects whole rows and takes its columns from EventLogColumns. The view registers
 * with TEventLogController when built and unregisters when destroyed. The controller pushes
 * complete row lists through ShowRows and availability through SetAvailable, which passes it on to
 * the owner's callback.
 */
#include "workspace/ui/EventLogView.h"

#include <QAction>
#include <QHeaderView>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace kalvo::ui {

namespace {

QString Utf8(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

TEventLogView::TEventLogView(QWidget* parent, TEventLogController& controller, QAction* save,
                             QAction* clear, std::function<void(bool)> available)
    : QWidget(parent), FController(controller), FAvailable(std::move(available)) {
    setObjectName("TabSheet_EventLog");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QToolBar(this);
    bar->setObjectName("ToolBar_EventLog");
    bar->setIconSize(QSize(24, 24));
    bar->addAction(save);
    bar->addAction(clear);
    layout->addWidget(bar);

    const std::vector<std::string>& columns = EventLogColumns();
    FGrid = new QTableWidget(0, int(columns.size()), this);
    FGrid->setObjectName("Grid_EventLog");
    FGrid->setAccessibleName("Event log");
    QStringList captions;
    for (const std::string& c : columns) captions << Utf8(c);
    FGrid->setHorizontalHeaderLabels(captions);
    FGrid->verticalHeader()->hide();
    FGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FGrid->setAlternatingRowColors(true);
    FGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    FGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    FGrid->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(FGrid, 1);
    FController.SetView(this);
}

TEventLogView::~TEventLogView() {
    FController.SetView(nullptr);
}

void TEventLogView::ShowRows(const std::vector<TEventLogRow>& rows) {
    // Every call redraws all rows: the row count is set first, then each cell gets a new item,
    // which the table owns and which replaces the earlier item.
    FGrid->setRowCount(int(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<std::string> cells = EventLogCells(rows[r]);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(Utf8(cells[c]));
            // Column 1 is right-aligned; columns 0 and 1 size to their contents, and the last
            // column stretches.
            if (c == 1) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (c == cells.size() - 1) {
                // The message itself carries the colour of its sign.
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
                // Kinds without a colour keep the default text colour, while the bold font applies
                // to every message.
                if (auto rgb = EventColor(rows[r].kind))
                    item->setForeground(QColor(rgb->red, rgb->green, rgb->blue));
            }
            FGrid->setItem(int(r), int(c), item);
        }
    }
}

void TEventLogView::SetAvailable(bool available) {
    // Without a callback the availability change is dropped.
    if (FAvailable) FAvailable(available);
}

} // namespace kalvo::ui
