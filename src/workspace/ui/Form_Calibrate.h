#pragma once
// The calibration dialog: the live voltage and current readings in large
// digits, the trim buttons (up and down in a small or large step, reset to
// centre, store) and the set point presets of each quantity. What they do is
// TServiceCalibrate's; the dialog only shows its state. GUI thread only;
// window-modal without a loop of its own (QDialog::open).
#include "workspace/ServiceCalibrate.h"

#include <QDialog>

#include <array>

class QLabel;
class QPushButton;
class QToolButton;

namespace kalvo::ui {

class TForm_Calibrate : public QDialog {
    Q_OBJECT
public:
    // calibrate must outlive the dialog.
    TForm_Calibrate(QWidget* parent, TServiceCalibrate& calibrate);
    ~TForm_Calibrate() override;

    QLabel* Display(TCalQuantity q) const { return FSide[q].display; }

private:
    struct Side {
        QLabel* display = nullptr;
        QToolButton *up = nullptr, *down = nullptr, *reset = nullptr, *store = nullptr;
        std::array<QPushButton*, kPresetCount> presets{};
        bool upLarge = false, downLarge = false;
    };
    QWidget* BuildSide(TCalQuantity q);
    QToolButton* StepButton(TCalQuantity q, bool up);
    void Refresh();

    TServiceCalibrate& FCalibrate;
    std::array<Side, 2> FSide;
};

} // namespace kalvo::ui
