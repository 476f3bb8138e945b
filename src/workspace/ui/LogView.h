#pragma once
// The frame's Logging tab: the export and restart buttons, the graph (one
// vertical axis per trace, in the trace's colour) and the four choosers with
// their labels. What they do is TLogController's; this builds the widgets,
// forwards the user's choices and draws what the controller holds, only
// when it says the series changed (at most once a second).
//
// GUI thread only.
#include "workspace/LogController.h"

#include <QWidget>
#include <QtCharts/QChartView>

#include <array>
#include <functional>
#include <vector>

class QAction;
class QComboBox;
class QLineEdit;
class QContextMenuEvent;
class QLineSeries;
class QMouseEvent;
class QValueAxis;
class QWheelEvent;

namespace kalvo {
class IUserInterface;
}

namespace kalvo::ui {

// The graph alone: up to four series, each with its own value axis in its
// slot's colour. The wheel zooms, a rubber band zooms to its rectangle, a
// double click shows everything again, the context menu offers save.
class TLogGraph : public QChartView {
    Q_OBJECT
public:
    using TSeries = std::array<const TLogData*, TLogController::kSlots>;
    TLogGraph(QWidget* parent, std::function<void()> save);
    // Shows these series (none for an empty slot); a zoomed graph keeps
    // its ranges.
    void Draw(const TSeries& series);

protected:
    void wheelEvent(QWheelEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    std::function<void()> FSave;
    QValueAxis* FX = nullptr;
    // Each trace's line: its first part, and one more part after every gap
    // (a line series cannot leave a gap inside itself).
    std::array<QLineSeries*, TLogController::kSlots> FSeries{};
    std::array<std::vector<QLineSeries*>, TLogController::kSlots> FParts{};
    std::array<QValueAxis*, TLogController::kSlots> FY{};
};

class TLogView : public QWidget, public ILogView {
    Q_OBJECT
public:
    // The actions are the frame's Save Log Data and Restart Log.
    TLogView(QWidget* parent, TLogController& controller, IUserInterface& ui, QAction* save,
             QAction* restart);
    ~TLogView() override;

    // ILogView
    void ShowEntries(const std::vector<std::string>& entries) override;
    void ShowSlot(int slot, int entry, const std::string& label) override;
    void SeriesChanged() override;

    // The graph as an image of its current size.
    QPixmap Grab() const;

private:
    void SaveGraph();

    TLogController& FController;
    IUserInterface& FUi;
    TLogGraph* FGraph = nullptr;
    std::array<QComboBox*, TLogController::kSlots> FChoosers{};
    std::array<QLineEdit*, TLogController::kSlots> FLabels{};
    bool FShowing = false; // the controller is setting the widgets
};

} // namespace kalvo::ui
