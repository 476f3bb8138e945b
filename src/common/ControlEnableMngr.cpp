/*
 * Keeps the blocking conditions as the bits of one 32-bit mask and pushes the resulting enabled
 * state to the target only when that state changes.
 */
#include "common/ControlEnableMngr.h"

#include <stdexcept>
#include <string>

namespace kalvo {

namespace {

// Index 3 gives 8; 32 or a negative index throws before any shift is made.
uint32_t Bit(int Index) {
    if (Index < 0 || Index > 31)
        throw std::out_of_range("Enable condition index " + std::to_string(Index));
    return uint32_t(1) << Index;
}

} // namespace

TControlEnableMngr::TControlEnableMngr(IEnableTarget* TheObject, bool HideDisabled)
    : FObject(TheObject), FHideDisabled(HideDisabled) {
    // Apply is called directly because Update would find FEnabled already true and do nothing.
    Apply();
}

bool TControlEnableMngr::GetDisabler(int Index) const {
    return (FDisablers & Bit(Index)) != 0;
}

void TControlEnableMngr::SetDisabler(int Index, bool Value) {
    uint32_t b = Bit(Index);
    FDisablers = Value ? (FDisablers | b) : (FDisablers & ~b);
    Update();
}

void TControlEnableMngr::Apply() {
    if (!FObject) return;
    FObject->SetEnabled(FEnabled);
    if (FHideDisabled) FObject->SetVisible(FEnabled);
}

// Example: with bits 1 and 4 set, clearing bit 1 leaves 16 and nothing happens; clearing bit 4
// then gives 0, which enables the target and fires OnChange.
void TControlEnableMngr::Update() {
    bool enabled = FDisablers == 0;
    if (enabled == FEnabled) return;
    FEnabled = enabled;
    Apply();
    if (OnChange) OnChange(*this, FEnabled);
}

} // namespace kalvo
