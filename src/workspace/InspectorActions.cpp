/*
 * Holds the widget-free rules behind the inspector menus and the slider: parsing a typed filter
 * size, choosing and placing slider presets, vetting manual links, building clipboard text, and
 * deciding and running the register actions. RunRegisterAction relies on RegisterActionApplies to
 * check the register's class before it casts, and it is the one function here that changes a
 * register.
 */
#include "workspace/InspectorActions.h"

#include "common/TextFormat.h"
#include "common/UserInterface.h"
#include "model/ModbusRegisters.h"
#include "model/RegisterDevice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace kalvo {

std::optional<int> FilterSizeFromText(const std::string& text) {
    // Surrounding whitespace is trimmed first because from_chars accepts none. Empty or all-blank
    // text gives no size.
    std::size_t from = 0, to = text.size();
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
    if (from == to) return std::nullopt;
    int64_t value = 0;
    const char* first = text.data() + from;
    const char* last = text.data() + to;
    auto [end, error] = std::from_chars(first, last, value);
    // A number too long for 64 bits is still a number: clamped.
    if (error == std::errc::result_out_of_range && end == last) return *first == '-' ? 0 : 256;
    // For example, " 300 " gives 256, a twenty-digit negative number gives 0, and "12a" and "+5"
    // give no size, since from_chars takes no plus sign.
    if (error != std::errc() || end != last) return std::nullopt;
    return static_cast<int>(std::clamp<int64_t>(value, 0, 256));
}

bool SliderPresetOffered(int min, int max, int percent) {
    // Min -10 and max 200 offer every preset; min 0 and max 100 offer the positive presets and 0
    // but no negative ones.
    if (percent > 0) return max > 0;
    if (percent < 0) return min < 0;
    return min <= 0 && max >= 0;
}

int SliderPresetPosition(int min, int max, int percent) {
    if (percent == 0) return 0;
    // 64-bit arithmetic keeps base times share from overflowing. Max 10 at 25% gives 250 and
    // (250+50)/100 = 3; min -10 at -25% gives (-250-50)/100 = -3, because division truncates
    // toward zero.
    const int64_t base = percent > 0 ? max : min;
    const int64_t share = percent > 0 ? percent : -percent;
    // Rounded to nearest, halves away from zero.
    const int64_t product = base * share;
    return static_cast<int>(product >= 0 ? (product + 50) / 100 : (product - 50) / 100);
}

std::string SliderPresetCaption(int percent) {
    if (percent == 100) return "To Maximum";
    if (percent == -100) return "To Minimum";
    if (percent == 0) return "To 0";
    // to_string carries the minus sign, so 25 gives "To +25%" and -25 gives "To -25%".
    return (percent > 0 ? "To +" : "To ") + std::to_string(percent) + "%";
}

bool ManualUrlAllowed(const std::string& url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || url.compare(colon, 3, "://") != 0) return false;
    const std::string scheme = FoldText(url.substr(0, colon));
    // A host must follow: "https:///etc" names none.
    return (scheme == "http" || scheme == "https") && url.size() > colon + 3 &&
           url[colon + 3] != '/';
}

std::string RegisterCopyText(const TModbusMasterRegister& reg, TCopyKind kind,
                             const std::string& shownValue) {
    switch (kind) {
    case TCopyKind::Name:
        return reg.Name();
    case TCopyKind::DisplayName:
        return reg.Caption();
    case TCopyKind::Complete:
        break;
    }
    // Complete, and any other kind value, joins the caption and the shown value with "=".
    return reg.Caption() + "=" + shownValue;
}

bool RegisterActionApplies(TFrameAction action, const TModbusMasterRegister* reg) {
    // A null register, as on a header row, fails every dynamic_cast and so gets false.
    switch (action) {
    case faCopyRegisterToClipboard:
        return dynamic_cast<const TModbusMasterCoil*>(reg) ||
               dynamic_cast<const TModbusMasterHoldingRegister*>(reg) ||
               dynamic_cast<const TModbusMasterInputDiscrete*>(reg) ||
               dynamic_cast<const TModbusMasterInputRegister*>(reg);
    case faFilter:
        return dynamic_cast<const TModbusMasterInputRegister*>(reg);
    case faHighLightRegister:
        return dynamic_cast<const TModbusMasterInputRegister*>(reg) ||
               dynamic_cast<const TModbusMasterInputStringRegister*>(reg) ||
               dynamic_cast<const TModbusMasterInputDiscrete*>(reg);
    case faPulseCoil:
        return dynamic_cast<const TModbusMasterCoil*>(reg);
    default:
        return false;
    }
}

bool RunRegisterAction(TFrameAction action, TModbusMasterRegister* reg, IUserInterface& ui) {
    if (!RegisterActionApplies(action, reg)) return false;
    switch (action) {
    case faFilter: {
        auto* input = static_cast<TModbusMasterInputRegister*>(reg);
        const auto typed =
            ui.Input("Enter Filter Size", "Size", std::to_string(input->FilterSize()));
        // A cancelled dialog changes nothing but still counts as run. Text that FilterSizeFromText
        // rejects also changes nothing, and its 0..256 result fits in uint16_t.
        if (!typed) return true;
        if (auto size = FilterSizeFromText(*typed)) input->SetFilterSize(uint16_t(*size));
        return true;
    }
    case faHighLightRegister:
        // The mark is what Font turns into the highlighted row style.
        reg->Mark = !reg->Mark;
        return true;
    case faPulseCoil: {
        // A polling device's thread writes ON, then OFF after the pause,
        // whether the coil is queued or not: the main thread never waits on
        // the bus, and a failed OFF is tried again and reported with the
        // write's outcome.
        auto* coil = static_cast<TModbusMasterCoil*>(reg);
        if (IRegisterDevice* device = coil->Device();
            device && device->QueuePulse(coil, kPulseCoilMs))
            return true;
        // Without a device, or when QueuePulse does not take the pulse, it goes to HiPulse
        // directly.
        coil->HiPulse(kPulseCoilMs);
        return true;
    }
    default:
        return false;
    }
}

} // namespace kalvo
