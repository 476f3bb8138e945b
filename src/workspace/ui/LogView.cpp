/*
 * The logging tab: a toolbar, a chart of the logged registers and, for each of the controller's
 * kSlots slots, a colour square, a register chooser and a label box. User choices go to
 * TLogController through Choose and SetLabel, while the controller drives the controls back
 * through ShowEntries, ShowSlot and SeriesChanged. The last of these passes the controller's
 * series to TLogGraph::Draw. FShowing is set while the Show methods fill the controls, and the
 * control handlers pass changes on only while it is false. The graph's context menu calls back
 * into SaveGraph, which asks IUserInterface for a file and writes a PNG.
 */
#include "workspace/ui/LogView.h"

#include "common/UserInterface.h"
#include "widgets/QtText.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <cmath>

namespace kalvo::ui {

namespace {

// One colour per slot, used both for the graph's pens and axes and for the colour squares in the
// items box, so slot s looks the same in both places.
const std::array<QColor, TLogController::kSlots> kColours = {
    QColor(0x00, 0x80, 0x00), QColor(0x00, 0x00, 0xFF), QColor(Qt::black),
    QColor(0xFF, 0x00, 0x00)};

} // namespace

// Each slot gets its own line series and y axis, all hidden until Draw finds data. Even slots put
// their axis on the left and odd slots on the right, and only slot 0 draws grid lines so the grids
// do not overlap.
TLogGraph::TLogGraph(QWidget* parent, std::function<void()> save)
    : QChartView(new QChart, parent), FSave(std::move(save)) {
    setRubberBand(QChartView::RectangleRubberBand);
    setRenderHint(QPainter::Antialiasing);
    QChart* chart = this->chart();
    chart->legend()->hide();
    chart->setMargins(QMargins(4, 4, 4, 4));
    FX = new QValueAxis;
    FX->setLabelFormat("%d");
    FX->setTitleText("s");
    chart->addAxis(FX, Qt::AlignBottom);
    for (int s = 0; s < TLogController::kSlots; ++s) {
        const QColor colour = kColours[std::size_t(s)];
        auto* series = new QLineSeries;
        series->setPen(QPen(colour, 1));
        chart->addSeries(series);
        auto* y = new QValueAxis;
        // Four axes share the graph's width: short labels in a small font,
        // or Qt cuts them to "...".
        y->setLabelFormat("%.4g");
        QFont small = y->labelsFont();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        y->setLabelsFont(small);
        y->setTitleFont(small);
        // The axis is told by its colour (the items below name it): its
        // width goes to the numbers.
        y->setTitleVisible(false);
        y->setLinePenColor(colour);
        y->setLabelsColor(colour);
        y->setTitleBrush(colour);
        y->setGridLineVisible(s == 0);
        chart->addAxis(y, s % 2 == 0 ? Qt::AlignLeft : Qt::AlignRight);
        series->attachAxis(FX);
        series->attachAxis(y);
        series->setVisible(false);
        y->setVisible(false);
        FSeries[std::size_t(s)] = series;
        FY[std::size_t(s)] = y;
    }
    FX->setVisible(false);
}

void TLogGraph::wheelEvent(QWheelEvent* e) {
    // 0.8 is the inverse of 1.25, so one notch in and one notch out return to the same view.
    chart()->zoom(e->angleDelta().y() > 0 ? 1.25 : 0.8);
    e->accept();
}

void TLogGraph::mouseDoubleClickEvent(QMouseEvent* e) {
    // Once the zoom is reset, the next Draw sets the axis ranges from the data again.
    chart()->zoomReset();
    e->accept();
}

// The menu deletes itself on close, so a menu is not left behind on each right-click.
void TLogGraph::contextMenuEvent(QContextMenuEvent* e) {
    // Opened, not run: no nested loop under the user's click.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction("Save Graph as PNG", this, [this] { FSave(); });
    menu->popup(e->globalPos());
}

// Takes one log per slot, where null means the slot is empty, and redraws every slot against a
// shared x range from 0 to the largest MaxX.
void TLogGraph::Draw(const TSeries& logs) {
    int64_t maxX = 0;
    for (const TLogData* log : logs)
        if (log) maxX = std::max(maxX, log->MaxX());
    // A zoomed graph keeps what the user looks at; new points still come in.
    const bool zoomed = chart()->isZoomed();
    // The range is at least 1, so a log whose MaxX is 0 still gives a usable range.
    if (!zoomed) FX->setRange(0, double(std::max<int64_t>(maxX, 1)));
    FX->setVisible(maxX > 0);
    for (std::size_t s = 0; s < logs.size(); ++s) {
        const TLogData* log = logs[s];
        const bool shown = log && maxX > 0;
        FSeries[s]->setVisible(shown);
        FY[s]->setVisible(shown);
        if (!shown) {
            for (QLineSeries* part : FParts[s]) part->setVisible(false);
            continue;
        }
        // A gap (an outage) breaks the line: each run of samples is a part.
        std::vector<QList<QPointF>> runs(1);
        // Sample i sits at i * Divisor on x. For example, the values 1, NaN, NaN, 2, 3, NaN give
        // the runs {(0,1)} and {(3,2),(4,3)} when Divisor is 1. A NaN opens a new run only when
        // the current run has points, and the trailing empty run is dropped below.
        for (int i = 0; i < log->LastPos(); ++i) {
            const double at = double(i) * log->Divisor();
            if (at > double(maxX)) break;
            if (std::isnan(log->Value(i))) {
                if (!runs.back().isEmpty()) runs.emplace_back();
                continue;
            }
            runs.back().append(QPointF(at, log->Value(i)));
        }
        if (runs.size() > 1 && runs.back().isEmpty()) runs.pop_back();
        // The first run goes to the slot's own series, and every later run goes to an extra part
        // series.
        FSeries[s]->replace(runs[0]);
        std::vector<QLineSeries*>& parts = FParts[s];
        // Parts are only ever added. Parts that are not needed this time are emptied and hidden,
        // then reused by a later Draw.
        while (parts.size() + 1 < runs.size()) {
            auto* part = new QLineSeries;
            part->setPen(FSeries[s]->pen());
            chart()->addSeries(part);
            part->attachAxis(FX);
            part->attachAxis(FY[s]);
            parts.push_back(part);
        }
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const bool used = p + 1 < runs.size();
            parts[p]->replace(used ? runs[p + 1] : QList<QPointF>());
            parts[p]->setVisible(used);
        }
        FY[s]->setTitleText(QStr(log->Title()));
        // While zoomed, the y ranges are left alone, just as the x range is.
        if (!zoomed) FY[s]->setRange(log->AxisMin(), log->AxisMax());
    }
}

TLogView::TLogView(QWidget* parent, TLogController& controller, IUserInterface& ui, QAction* save,
                   QAction* restart)
    : QWidget(parent), FController(controller), FUi(ui) {
    setObjectName("TabSheet_Logging");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QToolBar(this);
    bar->setObjectName("ToolBar_Logging");
    bar->setIconSize(QSize(24, 24));
    bar->addAction(save);
    bar->addSeparator();
    bar->addAction(restart);
    layout->addWidget(bar);

    FGraph = new TLogGraph(this, [this] { SaveGraph(); });
    FGraph->setObjectName("Image_Log");
    layout->addWidget(FGraph, 1);

    auto* items = new QGroupBox("Items", this);
    items->setObjectName("GroupBox_LogItems");
    auto* grid = new QGridLayout(items);
    grid->addWidget(new QLabel("Register", items), 0, 1);
    grid->addWidget(new QLabel("Label", items), 0, 2);
    for (int s = 0; s < TLogController::kSlots; ++s) {
        auto* colour = new QLabel(items);
        colour->setObjectName(QString("Panel_LogColour%1").arg(s + 1));
        colour->setFixedSize(14, 14);
        colour->setStyleSheet("background-color: " + kColours[std::size_t(s)].name());
        auto* chooser = new QComboBox(items);
        chooser->setObjectName(QString("ComboBox_LogItem%1").arg(s + 1));
        chooser->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        chooser->setAccessibleName(QString("Register %1").arg(s + 1));
        auto* label = new QLineEdit(items);
        label->setObjectName(QString("Edit_LabelLogItem%1").arg(s + 1));
        // Caps the label box at the width of ten 'W's.
        label->setMaximumWidth(label->fontMetrics().horizontalAdvance(QString(10, 'W')));
        label->setAccessibleName(QString("Label %1").arg(s + 1));
        grid->addWidget(colour, s + 1, 0);
        grid->addWidget(chooser, s + 1, 1);
        grid->addWidget(label, s + 1, 2);
        connect(chooser, &QComboBox::activated, this, [this, s](int index) {
            if (!FShowing) FController.Choose(s, index);
        });
        connect(label, &QLineEdit::textEdited, this, [this, s](const QString& text) {
            if (!FShowing) FController.SetLabel(s, StdStr(text));
        });
        FChoosers[std::size_t(s)] = chooser;
        FLabels[std::size_t(s)] = label;
    }
    // The register's name needs the room; a label is a unit or a word.
    grid->setColumnStretch(1, 4);
    grid->setColumnStretch(2, 1);
    layout->addWidget(items);
    // Registered last, so every control the Show methods touch already exists.
    FController.SetView(this);
}

// The frame deletes its controller before its widgets: nothing is left to
// let go of.
TLogView::~TLogView() = default;

// Each chooser keeps its index when the new list still has it and falls back to the first entry
// otherwise. For example, index 5 with a new list of 3 entries becomes 0.
void TLogView::ShowEntries(const std::vector<std::string>& entries) {
    FShowing = true;
    for (QComboBox* chooser : FChoosers) {
        const int current = chooser->currentIndex();
        chooser->clear();
        for (const std::string& e : entries) chooser->addItem(QStr(e));
        chooser->setCurrentIndex(current >= 0 && current < chooser->count() ? current : 0);
    }
    FShowing = false;
}

void TLogView::ShowSlot(int slot, int entry, const std::string& label) {
    FShowing = true;
    // at() throws for a slot outside 0 to kSlots - 1.
    FChoosers.at(std::size_t(slot))->setCurrentIndex(entry);
    QLineEdit* edit = FLabels.at(std::size_t(slot));
    // The text is replaced only when it differs, so a matching label leaves the user's cursor in
    // the box undisturbed.
    if (StdStr(edit->text()) != label) edit->setText(QStr(label));
    FShowing = false;
}

void TLogView::SeriesChanged() {
    TLogGraph::TSeries series{};
    // Empty slots come back as null, and Draw hides them.
    for (int s = 0; s < TLogController::kSlots; ++s) series[std::size_t(s)] = FController.Series(s);
    FGraph->Draw(series);
}

QPixmap TLogView::Grab() const {
    return FGraph->grab();
}

void TLogView::SaveGraph() {
    // A cancelled dialog writes nothing, and a failed write is reported as an error message.
    const auto name = FUi.SaveFile("Save Graph as PNG", "graph.png", {{"PNG", {"*.png"}}});
    if (!name) return;
    if (!Grab().save(QStr(*name), "PNG"))
        FUi.Message(TMessageKind::Error, "Save Graph as PNG", "The picture could not be written.");
}

} // namespace kalvo::ui
