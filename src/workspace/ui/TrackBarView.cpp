#include "workspace/ui/TrackBarView.h"

#include "widgets/QtText.h"
#include "workspace/InspectorActions.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionSlider>

namespace kalvo::ui {

TTrackBarView::TTrackBarView(QWidget* panel, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), FPanel(panel) {
    // The marks are the binding's (zero and the limits), drawn on both sides.
    setTickPosition(NoTicks);
    setMinimumHeight(30);
    connect(this, &QSlider::valueChanged, this, [this] {
        if (FDevice) FDevice->TrackbarChanged();
    });
}

void TTrackBarView::contextMenuEvent(QContextMenuEvent* e) {
    // Opened, not run: a nested loop here would let the frame be closed under it.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    int last = 1;
    for (int percent : kSliderPresets) {
        if (!SliderPresetOffered(minimum(), maximum(), percent)) continue;
        // A separator between the positive ones, 0 and the negative ones.
        const int sign = percent > 0 ? 1 : percent == 0 ? 0 : -1;
        if (sign != last && !menu->isEmpty()) menu->addSeparator();
        last = sign;
        menu->addAction(QStr(SliderPresetCaption(percent)), this, [this, percent] {
            // The slider's own change turns the position into a register write.
            setValue(SliderPresetPosition(minimum(), maximum(), percent));
        });
    }
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(e->globalPos());
}

TTrackBarView::~TTrackBarView() {
    SetDevice(nullptr);
}

void TTrackBarView::SetDevice(TModbusInspectorMasterDevice* device) {
    if (device == FDevice) return;
    if (FDevice) FDevice->SetTrackbar(nullptr);
    FDevice = device;
    if (device) device->SetTrackbar(this);
}

void TTrackBarView::SetRange(int min, int max) {
    setRange(min, max);
    // Keys and clicks step by a hundredth of the range.
    setPageStep(std::max(1, (max - min) / 100));
}

void TTrackBarView::SetHint(const std::string& hint) {
    setToolTip(QStr(hint));
}

void TTrackBarView::SetTicks(const std::vector<int>& ticks) {
    FTicks = ticks;
    update();
}

void TTrackBarView::SetVisible(bool visible) {
    if (FPanel)
        FPanel->setVisible(visible);
    else
        setVisible(visible);
}

void TTrackBarView::paintEvent(QPaintEvent* e) {
    QSlider::paintEvent(e);
    if (FTicks.empty() || maximum() <= minimum()) return;
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    const int span = groove.width() - handle.width();
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    for (int t : FTicks) {
        if (t < minimum() || t > maximum()) continue;
        const int x = groove.left() + handle.width() / 2 +
                      QStyle::sliderPositionFromValue(minimum(), maximum(), t, span);
        p.drawLine(x, 0, x, 4);
        p.drawLine(x, height() - 5, x, height() - 1);
    }
}

} // namespace kalvo::ui
