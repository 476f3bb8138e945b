/*
 * Drives a rectifier's measurement calibration from the main thread. Trim commands (step, reset,
 * store) go to the worker, which runs RunTrim inside one unlock/lock bracket; the main-thread
 * callback then clears FTrimming, ends the frame's device work and reports failures. A preset puts
 * a fixed set-point value into the holding register of the shown register set, queues the write on
 * the device and records it in FPending. WriteFinished, hooked to the frame's write notification
 * by the constructor, matches each result by address and only then moves FLast. OnChanged fires
 * after each state change so the dialog can refresh.
 */
#include "workspace/ServiceCalibrate.h"

#include "common/UserInterface.h"
#include "workspace/DeviceFrame.h"

namespace kalvo {

namespace {

const char* const kCaption = "Calibration";
// These arrays are indexed by TCalQuantity, so cqVoltage picks the first entry and cqCurrent the
// second; Reading and SetPoint look registers up by exactly these names.
const char* const kQuantity[2] = {"Voltage", "Current"};
const char* const kReading[2] = {"irVoltage", "irCurrent"};
const char* const kSetPoint[2] = {"hrVoltage", "hrCurrent"};

} // namespace

TTrimResult RunTrim(TAdvModbusMasterDevice& device, TCalQuantity quantity, TTrimCommand command,
                    int count, int tries) {
    TTrimResult r;
    // Only the chosen quantity carries the command and the other word is kTrimNone; for example, a
    // current Up sends voltage 0 and current 2.
    const uint16_t voltage = quantity == cqVoltage ? command : kTrimNone;
    const uint16_t current = quantity == cqCurrent ? command : kTrimNone;
    // The whole run shares one bracket, so a ten-step run unlocks and locks once, and the first
    // failing exception becomes bracket.result.
    r.bracket = RunUnlocked(device, [&] {
        for (int i = 0; i < count; ++i) {
            const TModException e = device.Trim(voltage, current, tries);
            if (e != meOk) return e;
            // sent counts only answered trims, so after a failure it equals the index of the
            // failing step.
            ++r.sent;
        }
        return meOk;
    });
    return r;
}

TServiceCalibrate::TServiceCalibrate(TDeviceFrame& frame, IUserInterface& ui,
                                     IDispatcher* dispatcher)
    : FFrame(frame), FUi(ui), FWorker(frame, dispatcher) {
    // The destructor clears this handler before stopping the worker, so no write notification
    // reaches a destroyed object.
    FFrame.SetOnWriteFinished([this](const TWriteResult& r) { WriteFinished(r); });
}

TServiceCalibrate::~TServiceCalibrate() {
    FFrame.SetOnWriteFinished({});
    FWorker.Stop();
    // If a trim was still marked running, its BeginDeviceWork is balanced here.
    if (FTrimming) FFrame.EndDeviceWork();
}

uint16_t TServiceCalibrate::PresetValue(TPreset p) {
    // Each preset step is 250: ps25 (1) gives 250 and ps100 (4) gives 1000; anything outside
    // ps0..ps100, psUnknown included, gives 0.
    return p < ps0 || p > ps100 ? 0 : static_cast<uint16_t>(250 * p);
}

std::string TServiceCalibrate::PresetCaption(TPreset p) {
    // The value is divided by 10 for the caption, so 750 gives "75%".
    return std::to_string(PresetValue(p) / 10) + "%";
}

std::string TServiceCalibrate::PresetHint(TCalQuantity q, TPreset p) {
    return std::string("Set ") + kQuantity[q] + " to " + PresetCaption(p);
}

std::string TServiceCalibrate::Reading(TCalQuantity q) const {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    // Each step yields null when its source is missing, so no device, no shown set, no input table
    // or no register all end at "-".
    const TRegisterSetHandle set = device ? device->ShownSet() : nullptr;
    TModbusMasterRegisters* inputs = set ? set->Table(rtInputRegisters) : nullptr;
    auto* reg =
        inputs ? dynamic_cast<TModbusMasterRegister*>(inputs->FindByName(kReading[q])) : nullptr;
    // A register that has never been set also shows "-".
    if (!reg || !reg->IsSet()) return "-";
    const std::string unit = reg->Definition()._Unit();
    // The unit is appended with a space only when the definition gives one.
    return reg->AsString() + (unit.empty() ? "" : " " + unit);
}

void TServiceCalibrate::Changed() {
    if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------- trim

void TServiceCalibrate::Step(TCalQuantity q, bool up, bool large) {
    // A large step sends kLargeStep (10) trims in one bracket; steps pass tries 0, the device's
    // own count, while Reset and Store pass 2.
    Trim(q, up ? kTrimUp : kTrimDown, large ? kLargeStep : 1, 0,
         std::string(up ? "Up" : "Down") + (large ? " (Large Step)" : " (Small Step)"));
}

void TServiceCalibrate::Reset(TCalQuantity q) {
    Trim(q, kTrimReset, 1, 2, "Reset");
}

void TServiceCalibrate::Store(TCalQuantity q) {
    Trim(q, kTrimStore, 1, 2, "Store");
}

void TServiceCalibrate::Trim(TCalQuantity q, TTrimCommand command, int count, int tries,
                             const std::string& what) {
    // Only one trim runs at a time; with no device or a closing frame the request is also dropped
    // without a message.
    if (FTrimming || !FFrame.Device() || FFrame.Closing()) return;
    FTrimming = true;
    // This BeginDeviceWork is balanced exactly once: in the done callback, in the not-started
    // branch below or in the destructor.
    FFrame.BeginDeviceWork();
    Changed();
    const bool started = FWorker.Run<TTrimResult>(
        [q, command, count, tries](TAdvModbusMasterDevice& d) {
            return RunTrim(d, q, command, count, tries);
        },
        [this, q, count, what](TTrimResult r) {
            // The flag is cleared before Changed, so the dialog sees that the trim has ended.
            FTrimming = false;
            FFrame.EndDeviceWork();
            Changed();
            const std::string name = std::string(kQuantity[q]) + " " + what;
            if (r.bracket.result != meOk) {
                std::string text = name + " failed: " + ModExceptionToStr(r.bracket.result);
                // For example, a ten-step run that fails after 3 answered trims reports step 4 of
                // 10.
                if (count > 1)
                    text += " (step " + std::to_string(r.sent + 1) + " of " +
                            std::to_string(count) + "; the steps after it were not sent)";
                FUi.Message(TMessageKind::Error, kCaption,
                            WithLockNote(text, r.bracket.lockFailed));
            } else if (r.bracket.lockFailed) {
                FUi.Message(TMessageKind::Error, kCaption, WithLockNote(name + " done", true));
            }
        });
    // The worker did not take the job, so the callback will not run and its state changes are
    // undone here.
    if (!started) {
        FTrimming = false;
        FFrame.EndDeviceWork();
        Changed();
    }
}

// ---------------------------------------------------------------- presets

TModbusMasterHoldingRegister* TServiceCalibrate::SetPoint(TCalQuantity q,
                                                          TRegisterSetHandle& held) const {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    // The set handle goes back through held, so the caller keeps the set while it uses the
    // returned register.
    held = device ? device->ShownSet() : nullptr;
    TModbusMasterRegisters* holding = held ? held->Table(rtHoldingRegisters) : nullptr;
    return holding ? dynamic_cast<TModbusMasterHoldingRegister*>(holding->FindByName(kSetPoint[q]))
                   : nullptr;
}

bool TServiceCalibrate::PresetAvailable(TCalQuantity q) const {
    TRegisterSetHandle held;
    return SetPoint(q, held) != nullptr;
}

void TServiceCalibrate::Preset(TCalQuantity q, TPreset p) {
    // Out-of-range presets are refused, and so is any preset while a write for this quantity is
    // pending, so FPending holds at most one write per quantity.
    if (p < ps0 || p > ps100 || FPending[q].preset != psUnknown || FFrame.Closing()) return;
    TModbusInspectorMasterDevice* device = FFrame.Device();
    TRegisterSetHandle held;
    TModbusMasterHoldingRegister* reg = SetPoint(q, held);
    if (!device || !reg) return;
    const std::string hint = PresetHint(q, p);
    // Only 100 % asks for confirmation; any answer but Yes cancels and nothing is written.
    if (p == ps100 && FUi.Confirm(kCaption, hint + ": drive the rectifier to its full " +
                                                (q == cqVoltage ? "voltage" : "current") + "?") !=
                          TConfirmAnswer::Yes)
        return;
    const uint16_t value = PresetValue(p);
    // If the device already holds the value, the preset counts as reached without a write.
    if (reg->IsSet() && reg->Value() == value) {
        // The device runs there already: nothing to write.
        FLast[q] = p;
        Changed();
        return;
    }
    const TModbusRegisterDefinition& def = reg->Definition();
    // The limits are checked against the raw value; for example, a maximum of 800 rejects ps100
    // (1000).
    if ((def.HasMinimum() && value < def.Minimum()) ||
        (def.HasMaximum() && value > def.Maximum())) {
        FUi.Message(
            TMessageKind::Error, kCaption,
            hint + ": " + std::to_string(value) + " is outside the limits of " + reg->Caption() +
                " (" + (def.HasMinimum() ? std::to_string(def.Minimum()) : std::string("...")) +
                " to " + (def.HasMaximum() ? std::to_string(def.Maximum()) : std::string("...")) +
                "); nothing was written");
        return;
    }
    // The word is set before queueing and restored if the queue refuses, so a refused write leaves
    // the register as it was.
    const uint16_t before = reg->RawWord();
    reg->SetRawWord(value);
    // Through the polling thread's queue: the main thread never writes itself.
    if (!device->QueueWrite(reg, TWriteTiming::AtOnce)) {
        reg->SetRawWord(before);
        FUi.Message(TMessageKind::Error, kCaption, hint + ": the device takes no writes now");
        return;
    }
    // The address is kept so that WriteFinished can match the write's result.
    FPending[q] = {p, reg->Address()};
    Changed();
}

void TServiceCalibrate::WriteFinished(const TWriteResult& result) {
    // Only holding-register writes can settle a preset.
    if (result.kind != rtHoldingRegisters) return;
    for (int i = 0; i < 2; ++i) {
        const auto q = static_cast<TCalQuantity>(i);
        Pending& pending = FPending[q];
        // Each quantity is checked against its own pending address.
        if (pending.preset == psUnknown || pending.address != result.address) continue;
        const TPreset p = pending.preset;
        // The pending entry is cleared on success and on failure alike, so a new preset may start;
        // FLast moves only on success.
        pending = {};
        // When the write result carries its own text, that text is shown instead of the exception
        // name.
        if (result.result == meOk)
            FLast[q] = p;
        else
            FUi.Message(TMessageKind::Error, kCaption,
                        PresetHint(q, p) + " failed: " +
                            (result.text.empty() ? ModExceptionToStr(result.result) : result.text));
        Changed();
    }
}

} // namespace kalvo
