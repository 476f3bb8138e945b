#pragma once
// The frame's Device Info tab: the identification lines of TDeviceInfo in a
// read-only text box the user can select and copy from.
//
// GUI thread only.
#include "workspace/DeviceInfo.h"

#include <QPlainTextEdit>

namespace kalvo::ui {

class TDeviceInfoView : public QPlainTextEdit, public IDeviceInfoView {
    Q_OBJECT
public:
    // Shows what info holds and follows it until the view is gone.
    TDeviceInfoView(QWidget* parent, TDeviceInfo& info);
    ~TDeviceInfoView() override;

    void ShowLines(const std::vector<std::string>& lines) override;

private:
    TDeviceInfo& FInfo;
};

} // namespace kalvo::ui
