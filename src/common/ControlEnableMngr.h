#pragma once
// Turns named conditions into the enabled (and optionally visible) state of
// one action or control. Any number of independent reasons can block an
// object, each owned by a different part of the program; the object is
// enabled exactly when none of them blocks it, so changing one reason never
// needs knowledge of the others.
//
// Each condition is one bit. A disabling condition blocks while it is true;
// an enabling condition blocks while it is false. Subclasses name their
// conditions with KALVO_DISABLER / KALVO_ENABLER.
#include <cstdint>
#include <functional>

namespace kalvo {

// What a manager drives; the GUI adapts its actions and controls to this.
class IEnableTarget {
public:
    virtual ~IEnableTarget() = default;
    virtual void SetEnabled(bool Enabled) = 0;
    virtual void SetVisible(bool Visible) = 0;
};

// A target made of two callbacks (either may be empty).
class TCallbackEnableTarget : public IEnableTarget {
public:
    std::function<void(bool)> OnEnabled;
    std::function<void(bool)> OnVisible;
    void SetEnabled(bool Enabled) override {
        if (OnEnabled) OnEnabled(Enabled);
    }
    void SetVisible(bool Visible) override {
        if (OnVisible) OnVisible(Visible);
    }
};

class TControlEnableMngr {
public:
    using TOnChange = std::function<void(TControlEnableMngr& Sender, bool Enabled)>;

    // All bits clear; the object is enabled (and shown, when hiding) at once.
    // The object must outlive the manager; it may be null.
    TControlEnableMngr(IEnableTarget* TheObject, bool HideDisabled);
    virtual ~TControlEnableMngr() = default;

    bool Enabled() const { return FEnabled; }
    uint32_t Disablers() const { return FDisablers; }
    IEnableTarget* TheObject() const { return FObject; }
    bool HideDisabled() const { return FHideDisabled; }

    // Index 0..31; others raise std::out_of_range.
    bool GetDisabler(int Index) const;
    void SetDisabler(int Index, bool Value);
    bool GetEnabler(int Index) const { return !GetDisabler(Index); }
    void SetEnabler(int Index, bool Value) { SetDisabler(Index, !Value); }

    // Recomputes Enabled; when it changed, updates the object, then OnChange.
    void Update();

    // Raised after Enabled changed.
    TOnChange OnChange;

private:
    void Apply();

    IEnableTarget* FObject;
    bool FHideDisabled;
    uint32_t FDisablers = 0;
    bool FEnabled = true;
};

// Declares a named condition of a manager subclass: Name() and SetName(bool).
#define KALVO_DISABLER(Name, Bit)                                                                  \
    bool Name() const {                                                                            \
        return GetDisabler(Bit);                                                                   \
    }                                                                                              \
    void Set##Name(bool Value) {                                                                   \
        SetDisabler(Bit, Value);                                                                   \
    }
#define KALVO_ENABLER(Name, Bit)                                                                   \
    bool Name() const {                                                                            \
        return GetEnabler(Bit);                                                                    \
    }                                                                                              \
    void Set##Name(bool Value) {                                                                   \
        SetEnabler(Bit, Value);                                                                    \
    }

} // namespace kalvo
