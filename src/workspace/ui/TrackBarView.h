#pragma once
// The settings slider: a horizontal QSlider that the binding drives (range,
// position, hint, tick marks) and whose moves it turns into register
// writes. Showing and hiding act on the panel that holds it. GUI thread only.
#include "workspace/InspectorDevice.h"

#include <QPointer>
#include <QSlider>

namespace kalvo::ui {

class TTrackBarView : public QSlider, public ITrackBarView {
    Q_OBJECT
public:
    // panel: what SetVisible shows and hides (the slider itself when none).
    explicit TTrackBarView(QWidget* panel = nullptr, QWidget* parent = nullptr);
    ~TTrackBarView() override;

    // Binds the slider to the device (none detaches). Not owned.
    void SetDevice(TModbusInspectorMasterDevice* device);
    const std::vector<int>& Ticks() const { return FTicks; }

    void SetRange(int min, int max) override;
    void SetPosition(int position) override { setValue(position); }
    int Position() const override { return value(); }
    void SetHint(const std::string& hint) override;
    void SetTicks(const std::vector<int>& ticks) override;
    void SetVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    // The presets: a share of the maximum or minimum, as the range offers.
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    QPointer<QWidget> FPanel;
    TModbusInspectorMasterDevice* FDevice = nullptr;
    std::vector<int> FTicks;
};

} // namespace kalvo::ui
