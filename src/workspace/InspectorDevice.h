#pragma once
// The polling device bound to the two inspectors of a device workspace and
// its slider: the settings inspector shows the writable registers, the
// readings inspector the read-only ones, each grouped under header rows. The
// binding answers every question a view asks about a row, turns edits and
// slider moves into register changes (written by the polling thread) and
// repaints only the rows whose registers changed.
//
// Main thread only, except what the base class says of itself. The rows
// point into the register set last announced; the binding holds that set,
// so they stay valid until the next one is announced and the rows rebuilt.
#include "engine/ThreadedModbusMasterDevice.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kalvo {

enum TInplaceEditorType { ieNone, ieEdit, ieCheckBox };
enum TButtonType { btNone, btDropDown };
enum TExpandState { esNone, esExpand, esCollapse };
enum class TInspectorSide { Settings, Readings };

// Colours by the names the view knows (the desktop's button face, selection
// highlight and hot-light colours).
enum class TInspectorColor { Default, BtnFace, Highlight, HotLight };

// A row's font, relative to the font of the inspector's parent control.
struct TInspectorFont {
    bool bold = false, italic = false, underline = false;
    int size = 0; // in points: the parent's, or a quarter larger
    TInspectorColor color = TInspectorColor::Default;
};

// One entry of a row list: a register row, or a group header (no register).
struct TInspectorRow {
    std::string text;
    TModbusMasterRegister* reg = nullptr;
};

struct TItemCustomData {
    int32_t index = 0;
    bool collapsed = false;
};
using AItemCustomData = std::vector<TItemCustomData>;

// What the binding needs of an inspector view.
class IInspectorView {
public:
    virtual ~IInspectorView() = default;
    // Replaces every shown row in one update.
    virtual void SetItems(const std::vector<TInspectorRow>& rows) = 0;
    virtual void Repaint() = 0;
    // Repaints the value cells of these shown rows only.
    virtual void RepaintRows(const std::vector<int>& rows) = 0;
    virtual int SelectedRow() const = 0; // -1 for none
    virtual void SelectRow(int row) = 0; // -1 clears the selection
    // The text of the in-place edit box, when one exists.
    virtual std::optional<std::string> EditText() const = 0;
};

// What the binding needs of a slider.
class ITrackBarView {
public:
    virtual ~ITrackBarView() = default;
    virtual void SetRange(int min, int max) = 0;
    virtual void SetPosition(int position) = 0;
    virtual int Position() const = 0;
    virtual void SetHint(const std::string& hint) = 0;
    virtual void SetTicks(const std::vector<int>& ticks) = 0;
    virtual void SetVisible(bool visible) = 0;
};

using TSetStringEvent =
    std::function<void(TModbusMasterRegister* sender, int TheIndex, const std::string& Value)>;
class TModbusInspectorMasterDevice;
using TModbusInspDeviceOnEepromChangedEvent =
    std::function<void(TModbusInspectorMasterDevice* sender, bool value)>;
// A text the register refused, with the reason.
using TEditRefusedEvent = std::function<void(TModbusMasterRegister* reg, const std::string& text,
                                             const std::string& why)>;

class TModbusInspectorMasterDevice : public TAdvThreadedModbusMasterDevice {
public:
    TModbusInspectorMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                                 std::string AName = "");
    ~TModbusInspectorMasterDevice() override;

    // Binding; none detaches. The workspace detaches all three before it
    // releases the device.
    void SetSettingsInspector(IInspectorView* view) {
        FSettingsView = view;
        Fill(TInspectorSide::Settings);
    }
    void SetReadingsInspector(IInspectorView* view) {
        FReadingsView = view;
        Fill(TInspectorSide::Readings);
    }
    void SetTrackbar(ITrackBarView* bar);

    const std::vector<TInspectorRow>& Settings() const { return FSettings; }
    const std::vector<TInspectorRow>& Readings() const { return FReadings; }
    // The rows shown by one inspector, in its order.
    std::vector<TInspectorRow> Shown(TInspectorSide side) const;

    bool ScanUnknown() const { return FScanUnknown; }
    void SetScanUnknown(bool v);
    bool ShowDebugInfo() const { return FShowDebugInfo; }
    void SetShowDebugInfo(bool v) { FShowDebugInfo = v; }
    bool EepromChanged() const { return FEepromChanged; }
    void SetEepromChanged(bool v);
    void SetOnEepromValueChanged(TModbusInspDeviceOnEepromChangedEvent e) {
        FOnEepromValueChanged = std::move(e);
    }
    void SetOnSetValue(TSetStringEvent e) { FOnSetValue = std::move(e); }
    void SetOnEditRefused(TEditRefusedEvent e) { FOnEditRefused = std::move(e); }
    TModbusMasterAnalogRegister* TrackbarReg() const { return FTrackbarReg; }
    TRegisterSetHandle ShownSet() const { return FSet; }

    // Stores the settings in the device's memory; a success clears
    // EepromChanged. Not from the main thread: it waits on the bus (the
    // window uses RequestStore, whose success clears it unless a setting
    // changed after the store was asked for).
    TModException StoreEeprom(int tries = 0) override;

    // ---- what a view asks about its row `row` (nothing for a row that
    // does not exist)
    std::optional<std::string> RowName(TInspectorSide side, int row) const;
    std::optional<std::string> RowValue(TInspectorSide side, int row) const;
    // A register row whose register holds no value yet (neither read nor
    // edited since the set was loaded): its value text means nothing.
    bool RowUnread(TInspectorSide side, int row) const;
    std::optional<TInplaceEditorType> EditorType(TInspectorSide side, int row) const;
    std::optional<TButtonType> ButtonType(TInspectorSide side, int row) const;
    std::optional<std::vector<std::string>> ValuesList(TInspectorSide side, int row) const;
    std::optional<bool> ReadOnly(TInspectorSide side, int row) const;
    std::optional<int> MaxLength(TInspectorSide side, int row) const;
    std::optional<char> PasswordChar(TInspectorSide side, int row) const;
    std::optional<TInspectorFont> Font(TInspectorSide side, int row, int parentSize) const;
    std::optional<TInspectorColor> NameColor(TInspectorSide side, int row) const;
    std::optional<TExpandState> ExpandState(TInspectorSide side, int row) const;
    // The lamp of a discrete input: the colour name to draw, none for
    // other rows.
    std::optional<std::string> LampColor(TInspectorSide side, int row) const;
    void Collapse(TInspectorSide side, int row);
    void Expand(TInspectorSide side, int row);
    // The key filter of the settings inspector; may replace the key.
    bool ValidateChar(TInspectorSide side, int row, char& key) const;
    // Commits an edit of the settings inspector.
    void SetValue(TInspectorSide side, int row, const std::string& text);
    void SelectItem(TInspectorSide side, int row);
    void DeselectItem(TInspectorSide side, int row);
    // The slider's change callback.
    void TrackbarChanged();
    // Repaints readings held back by the twice-a-second rule once their time
    // has come; the workspace calls it on a timer, so a last change is shown
    // even when no read follows it.
    void RepaintHeldReadings() { RepaintChanged(TInspectorSide::Readings); }

    // The group header name shown ('power_supply' reads 'POWER SUPPLY').
    static std::string HeaderName(const std::string& group);
    // Row lists from a register set, as the inspectors group and order them.
    static void BuildRows(const TRegisterSet& set, std::vector<TInspectorRow>& settings,
                          std::vector<TInspectorRow>& readings);

protected:
    void RegisterSetReadyOnMain(const TRegisterSetHandle& set) override;
    void RegistersChangedOnMain(const std::vector<TRegisterChange>& changes) override;
    void DoActionFinished(TThreadDevAction action, bool result) override;
    uint64_t StoreTicket() override { return FEepromEdits.load(); }
    void StoreFinished(TModException result, uint64_t ticket) override;

private:
    const TInspectorRow* RowAt(TInspectorSide side, int row) const;
    IInspectorView* View(TInspectorSide side) const {
        return side == TInspectorSide::Settings ? FSettingsView : FReadingsView;
    }
    std::vector<TInspectorRow>& Rows(TInspectorSide side) {
        return side == TInspectorSide::Settings ? FSettings : FReadings;
    }
    const std::vector<TInspectorRow>& Rows(TInspectorSide side) const {
        return side == TInspectorSide::Settings ? FSettings : FReadings;
    }
    AItemCustomData& Data(TInspectorSide side) {
        return side == TInspectorSide::Settings ? FSettingsData : FReadingsData;
    }
    const AItemCustomData& Data(TInspectorSide side) const {
        return side == TInspectorSide::Settings ? FSettingsData : FReadingsData;
    }
    void Fill(TInspectorSide side);
    void RefreshTrackbar();
    void HideTrackbar();
    void Commit(int row, const std::string& text);
    void RepaintChanged(TInspectorSide side);

    IInspectorView* FSettingsView = nullptr;
    IInspectorView* FReadingsView = nullptr;
    ITrackBarView* FTrackBar = nullptr;
    TRegisterSetHandle FSet; // the rows point into it
    std::vector<TInspectorRow> FSettings, FReadings;
    AItemCustomData FSettingsData, FReadingsData;
    std::vector<int> FSettingsShown, FReadingsShown; // full-list position per shown row
    std::chrono::steady_clock::time_point FLastReadingsUpdate{};
    // Registers changed and not repainted yet: [0] settings, [1] readings.
    std::set<std::pair<int, uint16_t>> FChangedKeys[2];
    bool FScanUnknown = false;
    bool FShowDebugInfo = false;
    std::atomic<bool> FEepromChanged{false};
    std::atomic<uint64_t> FEepromEdits{0}; // changes of E registers so far
    TModbusInspDeviceOnEepromChangedEvent FOnEepromValueChanged;
    TSetStringEvent FOnSetValue;
    TEditRefusedEvent FOnEditRefused;
    TModbusMasterAnalogRegister* FTrackbarReg = nullptr;
    int FTrackbarTag = 0; // bit 0: the binding moves the slider; bit 1: a move is being written
};

} // namespace kalvo
