#pragma once
// The Device Info tab without its widgets: what the device said of itself in
// its identification, one line per field, and the status bar texts made from
// it and from its description section.
//
// Device and description texts are 8-bit bytes of unknown encoding: shown
// as UTF-8 when they are valid UTF-8, otherwise read as Windows-1252 (what
// the devices and older description files use). A cut never splits a
// character.
//
// Main thread only (the free functions: any thread).
#include "model/SettingsFile.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// bytes as valid UTF-8.
std::string DeviceTextUtf8(std::string_view bytes);
// The first maxChars characters of UTF-8 text.
std::string CutUtf8(std::string_view text, std::size_t maxChars);

// The tab's lines: three groups, each a header, its non-empty fields and
// (but the last) a blank line.
std::vector<std::string> DeviceInfoLines(const TIdentificationTexts& id);
// The version panel: two words are hardware and firmware version; anything
// else is shown whole.
std::string VersionPanelText(const std::string& majorMinorRevision);
// The description panel, cut to 128 characters.
std::string DescriptionPanelText(const std::string& description);

class IDeviceInfoView {
public:
    virtual ~IDeviceInfoView() = default;
    virtual void ShowLines(const std::vector<std::string>& lines) = 0;
};

class TDeviceInfo {
public:
    // view may be none; it is shown what is known at once.
    void SetView(IDeviceInfoView* view);
    // A fresh identification replaces every line.
    void Show(const TIdentificationTexts& id);
    const std::vector<std::string>& Lines() const { return FLines; }

private:
    IDeviceInfoView* FView = nullptr;
    std::vector<std::string> FLines;
};

} // namespace kalvo
