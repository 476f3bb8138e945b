/*
 * Builds a dialog with one group box each for voltage and current, each holding a column of trim
 * buttons, a large reading display and a column of preset buttons, and hands every press to
 * TServiceCalibrate. Refresh pulls the readings, the trimming flag and the preset state back from
 * the service. It runs from three places: the service's OnChanged callback, a 250 ms timer, and
 * after each preset click. The constructor installs OnChanged and the destructor clears it, so the
 * service keeps no callback into a closed dialog. Each step button's small or large choice lives
 * in FSide and is read at click time.
 */
#include "workspace/ui/Form_Calibrate.h"

#include "widgets/QtText.h"

#include <QActionGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kalvo::ui {

namespace {

// Indexed by a TCalQuantity value, as FSide is. Refresh walks exactly these two entries. The names
// also prefix the accessible names, giving for example "Voltage Up" or "Current Store".
const char* const kQuantity[2] = {"Voltage", "Current"};
// How often the readings are copied into the display.
constexpr int kReadingsMs = 250;

} // namespace

TForm_Calibrate::TForm_Calibrate(QWidget* parent, TServiceCalibrate& calibrate)
    : QDialog(parent), FCalibrate(calibrate) {
    setObjectName("Form_Calibrate");
    // One per opening: a closed one is gone, not hidden.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Calibration");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BuildSide(cqVoltage));
    layout->addWidget(BuildSide(cqCurrent));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* done = new QPushButton("Done", this);
    done->setAccessibleName("Done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(done);
    layout->addLayout(bottom);
    done->setFocus();

    // Installed only after both sides are built, because Refresh dereferences every display and
    // button pointer in FSide.
    FCalibrate.OnChanged = [this] { Refresh(); };
    auto* timer = new QTimer(this);
    // Polls the service on every tick whether or not OnChanged fired, so the display follows the
    // live readings.
    connect(timer, &QTimer::timeout, this, [this] { Refresh(); });
    timer->start(kReadingsMs);
    // First fill, so the digits and button states are right before the first timer tick.
    Refresh();
}

TForm_Calibrate::~TForm_Calibrate() {
    FCalibrate.OnChanged = nullptr;
}

// The main part of the button steps; its drop-down holds two checkable actions. The QActionGroup
// makes them exclusive, and Small starts checked to match the false upLarge and downLarge flags.
// For example, choosing Large Step on the voltage Up button sets FSide[cqVoltage].upLarge,
// relabels the button "Up x10", and the next click calls Step(cqVoltage, true, true).
QToolButton* TForm_Calibrate::StepButton(TCalQuantity q, bool up) {
    auto* b = new QToolButton(this);
    const QString name = QString(kQuantity[q]) + (up ? " Up" : " Down");
    b->setText(up ? "Up" : "Down");
    b->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAccessibleName(name);
    b->setPopupMode(QToolButton::MenuButtonPopup);
    b->setMinimumSize(96, 34);
    auto* menu = new QMenu(b);
    auto* group = new QActionGroup(menu);
    for (bool large : {false, true}) {
        QAction* a = menu->addAction(large ? "Large Step" : "Small Step");
        a->setCheckable(true);
        a->setChecked(!large);
        a->setToolTip(QString(large ? "Large Step " : "Small Step ") + (up ? "Up" : "Down"));
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, q, up, large, b] {
            (up ? FSide[q].upLarge : FSide[q].downLarge) = large;
            b->setToolTip(QString(up ? "Up" : "Down") +
                          (large ? " (Large Step)" : " (Small Step)"));
            b->setText(QString(up ? "Up" : "Down") + (large ? " x10" : ""));
        });
    }
    b->setMenu(menu);
    b->setToolTip(QString(up ? "Up" : "Down") + " (Small Step)");
    // The flag is read when the button is clicked, not when it is built, so a later menu choice
    // takes effect.
    connect(b, &QToolButton::clicked, this,
            [this, q, up] { FCalibrate.Step(q, up, up ? FSide[q].upLarge : FSide[q].downLarge); });
    return b;
}

// Fills FSide[q] with the widgets Refresh later updates. Both sides must be built before the first
// Refresh.
QWidget* TForm_Calibrate::BuildSide(TCalQuantity q) {
    Side& s = FSide[q];
    auto* group = new QGroupBox(kQuantity[q], this);
    auto* row = new QHBoxLayout(group);

    auto* trims = new QVBoxLayout;
    s.up = StepButton(q, true);
    s.reset = new QToolButton(group);
    s.reset->setText("Reset to center");
    s.reset->setToolTip("Reset to center");
    s.reset->setAccessibleName(QString(kQuantity[q]) + " Reset to center");
    connect(s.reset, &QToolButton::clicked, this, [this, q] { FCalibrate.Reset(q); });
    s.store = new QToolButton(group);
    s.store->setText("Store");
    s.store->setToolTip("Store");
    s.store->setAccessibleName(QString(kQuantity[q]) + " Store");
    connect(s.store, &QToolButton::clicked, this, [this, q] { FCalibrate.Store(q); });
    s.down = StepButton(q, false);
    // The four trim buttons share one layout and size policy, and Refresh enables or disables them
    // together.
    for (QToolButton* b : {s.up, s.reset, s.store, s.down}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        trims->addWidget(b);
    }
    row->addLayout(trims);

    s.display = new QLabel(q == cqVoltage ? "V" : "A", group);
    s.display->setAccessibleName(QString(kQuantity[q]) + " reading");
    s.display->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    s.display->setMinimumWidth(260);
    s.display->setStyleSheet("QLabel { background: black; color: red; padding: 4px 8px; }");
    QFont digits("Arial Black");
    digits.setPixelSize(44);
    digits.setBold(true);
    s.display->setFont(digits);
    row->addWidget(s.display, 1);

    auto* presets = new QVBoxLayout;
    presets->setSpacing(2);
    // Each preset button is stored at index p of s.presets, so the array must reach ps100. Refresh
    // walks the same ps0..ps100 range.
    for (int p = ps0; p <= ps100; ++p) {
        const auto preset = static_cast<TPreset>(p);
        auto* b = new QPushButton(QStr(TServiceCalibrate::PresetCaption(preset)), group);
        const QString hint = QStr(TServiceCalibrate::PresetHint(q, preset));
        b->setToolTip(hint);
        b->setAccessibleName(hint);
        b->setCheckable(true);
        b->setMinimumWidth(64);
        // A checkable QPushButton flips its own check mark on click. The Refresh that follows puts
        // it back to the service's state.
        connect(b, &QPushButton::clicked, this, [this, q, preset] {
            FCalibrate.Preset(q, preset);
            Refresh(); // a refused preset leaves its button as it was
        });
        s.presets[std::size_t(p)] = b;
        presets->addWidget(b);
    }
    row->addLayout(presets);
    return group;
}

// Copies the service state into both sides. Nothing is cached here, so calling it any number of
// times is harmless.
void TForm_Calibrate::Refresh() {
    const bool trimming = FCalibrate.Trimming();
    for (int i = 0; i < 2; ++i) {
        const auto q = static_cast<TCalQuantity>(i);
        Side& s = FSide[q];
        s.display->setText(QStr(FCalibrate.Reading(q)));
        // Trim buttons are off while the service reports a trim in progress, so steps cannot pile
        // up.
        for (QToolButton* b : {s.up, s.reset, s.store, s.down}) b->setEnabled(!trimming);
        const bool available = FCalibrate.PresetAvailable(q);
        const TPreset last = FCalibrate.LastPreset(q), pending = FCalibrate.PendingPreset(q);
        for (int p = ps0; p <= ps100; ++p) {
            QPushButton* b = s.presets[std::size_t(p)];
            // The working point reached shows pressed; the others wait while
            // a preset's write is on its way.
            b->setChecked(p == last || p == pending);
            // Example: with last = ps50 and no pending preset, the 50 button shows pressed and
            // disabled while the others are enabled if presets are available. With ps100 pending,
            // both the 50 and 100 buttons show pressed and every button is disabled.
            b->setEnabled(available && pending == psUnknown && p != last);
        }
    }
}

} // namespace kalvo::ui
