#pragma once
// The frame's Event Log tab: the export and clear buttons over a grid of the
// device's entries, each entry's text in its colour. What they do is
// TEventLogController's; this shows its rows.
//
// GUI thread only.
#include "workspace/EventLog.h"

#include <QWidget>
#include <functional>

class QAction;
class QTableWidget;

namespace kalvo::ui {

class TEventLogView : public QWidget, public IEventLogView {
    Q_OBJECT
public:
    // The actions are the frame's Save and Clear Event Log. available runs
    // when the device turns out to keep (or not keep) an event log.
    TEventLogView(QWidget* parent, TEventLogController& controller, QAction* save, QAction* clear,
                  std::function<void(bool)> available);
    ~TEventLogView() override;

    void ShowRows(const std::vector<TEventLogRow>& rows) override;
    void SetAvailable(bool available) override;
    QTableWidget* Grid() const { return FGrid; }

private:
    TEventLogController& FController;
    std::function<void(bool)> FAvailable;
    QTableWidget* FGrid = nullptr;
};

} // namespace kalvo::ui
