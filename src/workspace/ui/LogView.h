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

#include <array>

class QAction;
class QComboBox;
class QLineEdit;
class QLineSeries;
class QValueAxis;

namespace kalvo {
class IUserInterface;
}

namespace kalvo::ui {

class TLogChartView;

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
    void Draw();
    void SaveGraph();

    TLogController& FController;
    IUserInterface& FUi;
    TLogChartView* FChart = nullptr;
    QValueAxis* FX = nullptr;
    std::array<QLineSeries*, TLogController::kSlots> FSeries{};
    std::array<QValueAxis*, TLogController::kSlots> FY{};
    std::array<QComboBox*, TLogController::kSlots> FChoosers{};
    std::array<QLineEdit*, TLogController::kSlots> FLabels{};
    bool FShowing = false; // the controller is setting the widgets
};

} // namespace kalvo::ui
