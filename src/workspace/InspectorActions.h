#pragma once
// The rules behind the inspectors' context menus, the slider's presets and
// the device manual, without widgets: what a typed filter size becomes,
// where a preset moves the slider and which it offers, which manual links
// may be opened.
//
// Any thread.
#include "workspace/FrameEnable.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kalvo {

class IUserInterface;
class TModbusMasterRegister;

// A typed filter size: an integer clamped to 0..256; none (nothing changes)
// for a text that is not one.
std::optional<int> FilterSizeFromText(const std::string& text);

// The slider presets by their signed percentage (100 maximum, -100 minimum).
constexpr int kSliderPresets[] = {25, 50, 75, 100, 0, -25, -50, -75, -100};
// Offered on a slider of range min..max: the positive ones when max is above
// 0, the negative ones when min is below 0, 0 when it lies in the range.
bool SliderPresetOffered(int min, int max, int percent);
// Where a preset moves the slider: that share of max (or of min for a
// negative one), rounded to nearest.
int SliderPresetPosition(int min, int max, int percent);
std::string SliderPresetCaption(int percent);

// A manual link from a description file is opened only when it is http or
// https: a downloaded description must not start a program or open a file.
bool ManualUrlAllowed(const std::string& url);

// What Copy Name, Copy Display Name and Copy Complete put on the clipboard.
enum class TCopyKind { Name, DisplayName, Complete };
std::string RegisterCopyText(const TModbusMasterRegister& reg, TCopyKind kind,
                             const std::string& shownValue);

// The register actions of the inspectors' menus (Set Filter, Highlight,
// Pulse Coil): whether one applies to a row's register (none for a header
// row), and running it there. Main thread only.
bool RegisterActionApplies(TFrameAction action, const TModbusMasterRegister* reg);
// Runs action on reg; false when it does not apply. Set Filter asks ui.
bool RunRegisterAction(TFrameAction action, TModbusMasterRegister* reg, IUserInterface& ui);
// How long Pulse Coil holds a coil on.
constexpr uint32_t kPulseCoilMs = 100;

} // namespace kalvo
