#pragma once
// Calibration of a rectifier's voltage and current measurement without its
// widgets: the trim steps (one or ten), reset to centre and store run on a
// worker inside an unlock/lock bracket; the presets drive the voltage or
// current set point ("hrVoltage", "hrCurrent") to 0..100 % through the
// device's write queue after the register's limit check. A preset counts as
// the working point only once its write has succeeded; every failure is
// shown, and a failed step ends a ten-step run there.
//
// One per frame, so the presets reached are kept per device. Main thread only.
#include "engine/ThreadedModbusMasterDevice.h"
#include "workspace/ServiceCommands.h"

#include <array>
#include <functional>
#include <string>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TDeviceFrame;
struct TWriteResult;

enum TCalQuantity : int { cqVoltage = 0, cqCurrent = 1 };
enum TPreset : int { psUnknown = -1, ps0, ps25, ps50, ps75, ps100 };
constexpr int kPresetCount = 5;

// The trim commands of one quantity (the other one gets kTrimNone).
enum TTrimCommand : uint16_t {
    kTrimNone = 0,
    kTrimDown = 1,
    kTrimUp = 2,
    kTrimReset = 5,
    kTrimStore = 6,
};
// Requests of a large step.
constexpr int kLargeStep = 10;

struct TTrimResult {
    TBracketResult bracket;
    int sent = 0; // trim requests that succeeded
};
// count trims of one quantity inside one bracket, stopping at the first
// failure (its result is the bracket's); tries 0 is the device's own.
TTrimResult RunTrim(TAdvModbusMasterDevice& device, TCalQuantity quantity, TTrimCommand command,
                    int count, int tries = 0);

class TServiceCalibrate {
public:
    TServiceCalibrate(TDeviceFrame& frame, IUserInterface& ui, IDispatcher* dispatcher = nullptr);
    ~TServiceCalibrate();
    TServiceCalibrate(const TServiceCalibrate&) = delete;
    TServiceCalibrate& operator=(const TServiceCalibrate&) = delete;

    // "irVoltage" and "irCurrent" as the inspector shows them; "-" before
    // the first reading.
    std::string Reading(TCalQuantity quantity) const;

    // One small step, or a large one (ten in a row), up or down.
    void Step(TCalQuantity quantity, bool up, bool large);
    void Reset(TCalQuantity quantity);
    void Store(TCalQuantity quantity);
    // Drives the set point to the preset; 100 % asks first.
    void Preset(TCalQuantity quantity, TPreset preset);

    // A trim runs on the worker: no other may start.
    bool Trimming() const { return FTrimming; }
    // The last preset whose write the device confirmed (or that it held
    // already), and one whose write is on its way.
    TPreset LastPreset(TCalQuantity q) const { return FLast[q]; }
    TPreset PendingPreset(TCalQuantity q) const { return FPending[q].preset; }
    // The device has the set point the presets of q write.
    bool PresetAvailable(TCalQuantity q) const;

    static uint16_t PresetValue(TPreset preset);                   // 0, 250 ... 1000
    static std::string PresetCaption(TPreset preset);              // "0%" ...
    static std::string PresetHint(TCalQuantity q, TPreset preset); // "Set Voltage to 0%"

    // What the dialog shows changed (a trim ended, a preset's state moved).
    std::function<void()> OnChanged;

private:
    void Trim(TCalQuantity quantity, TTrimCommand command, int count, int tries,
              const std::string& what);
    void WriteFinished(const TWriteResult& result);
    void Changed();
    TModbusMasterHoldingRegister* SetPoint(TCalQuantity q, TRegisterSetHandle& held) const;

    TDeviceFrame& FFrame;
    IUserInterface& FUi;
    bool FTrimming = false;
    std::array<TPreset, 2> FLast{psUnknown, psUnknown};
    struct Pending {
        TPreset preset = psUnknown;
        uint16_t address = 0;
    };
    std::array<Pending, 2> FPending{};
    TServiceWorker FWorker; // last: it goes first
};

} // namespace kalvo
