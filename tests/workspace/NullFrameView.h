#pragma once
// A frame view for controller tests that watch something else: every call
// is taken and dropped; a test overrides what it looks at.
#include "workspace/DeviceFrame.h"

#include <string>

namespace kalvo::test {

struct TNullFrameView : IDeviceFrameView {
    void SetPanelText(int, const std::string&) override {}
    void RepaintSettings() override {}
    void DeselectSettings(const TModbusMasterRegister*) override {}
    void DetachDevice() override {}
    void OpenUrl(const std::string&) override {}
};

} // namespace kalvo::test
