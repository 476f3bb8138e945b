/*
 * Lists the loggable readings of the device's shown register set, lets each of kSlots slots follow
 * one of them, samples them once per second while logging and exports the samples as CSV. Tick
 * drives the work. It first calls Follow, which rebuilds the entry list and then keeps, remaps or
 * clears the slots when the set or the device changes. It then appends one sample per elapsed
 * second to each used slot. Every change ends in Changed, which reports slot use and sampling to
 * the frame's enable state and tells the view. Entry 0 of the list is "none" and has no register.
 */
#include "workspace/LogController.h"

#include "common/StringListTypes.h"
#include "common/UserInterface.h"
#include "model/NumberText.h"
#include "model/SettingsFile.h"
#include "workspace/DeviceFrame.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace kalvo {

namespace {

const std::vector<TFileFilter> kCsvFilter = {{"CSV", {"*.csv"}}, {"All Files", {"*.*"}}};
const char* kSaveCaption = "Export Logged Data as CSV";

// List-kind registers and registers without a caption never reach the chooser, and Follow drops a
// slot whose namesake fails this test.
bool Loggable(const TModbusMasterRegister& reg) {
    return reg.Definition().Kind() != rftList && !reg.Caption().empty();
}

// Underscores become blanks and letters become upper case, so 'power_supply' reads 'POWER SUPPLY'.
std::string Upper(std::string text) {
    for (char& c : text) c = c == '_' ? ' ' : char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The value a slot logs now; none for a register that is no reading.
double Reading(const TModbusMasterRegister* reg) {
    // Input registers log their float value and discrete inputs log 1 or 0.
    if (auto* input = dynamic_cast<const TModbusMasterInputRegister*>(reg))
        return double(input->ValueAsFloat());
    if (auto* discrete = dynamic_cast<const TModbusMasterInputDiscrete*>(reg))
        return discrete->Value() ? 1.0 : 0.0;
    return kNoSample;
}

// Preference order is unit, then caption, then name, then the address as four hex digits (address
// 26 gives "001A").
std::string DefaultLabel(const TModbusMasterRegister& reg) {
    if (std::string unit = reg.Definition()._Unit(); !unit.empty()) return unit;
    if (!reg.Caption().empty()) return reg.Caption();
    if (!reg.Name().empty()) return reg.Name();
    char text[8];
    std::snprintf(text, sizeof text, "%.4X", unsigned(reg.Address()));
    return text;
}

// Fixed decimals, with the dot replaced by the system separator: 3.14159 with 2 decimals and ','
// gives "3,14". NaN gives an empty cell.
std::string Number(double value, int decimals, char separator) {
    if (std::isnan(value)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    if (separator != '.')
        if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = separator;
    return s;
}

} // namespace

// A caption "Output" with unit "V" in group "power_supply" reads "POWER SUPPLY - Output (V)".
// Without a group it reads "Output (V)".
std::string LogEntryText(const TModbusMasterRegister& reg) {
    const std::string unit = reg.Definition()._Unit();
    const std::string suffix = unit.empty() ? std::string() : " (" + unit + ")";
    const std::string group = reg.Definition().Group();
    return group.empty() ? reg.Caption() + suffix : Upper(group) + " - " + reg.Caption() + suffix;
}

// The key is group, then caption, then name, compared as plain strings, so upper case sorts before
// lower case.
bool LogEntryBefore(const TModbusMasterRegister& a, const TModbusMasterRegister& b) {
    // Byte order, as the chooser has always sorted.
    const auto key = [](const TModbusMasterRegister& r) {
        return std::make_tuple(r.Definition().Group(), r.Caption(), r.Name());
    };
    return key(a) < key(b);
}

// Only the first dot counts. "Supply.Voltage" gives "Voltage", while "1.5", "a. b" and ".x" stay
// as they are. "x.y.z" gives "y.z".
std::string LogTitle(const std::string& label) {
    // "Group.Caption" names the reading by its caption; a dot inside a number
    // or next to a blank belongs to the text.
    const auto dot = label.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= label.size()) return label;
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    if (!letter(label[dot - 1]) || !letter(label[dot + 1])) return label;
    return label.substr(dot + 1);
}

// The display format gives the decimals when a '%' comes before its first dot ("%.2f" gives 2). A
// fractional scale step can raise that: multiplier 1 over divider 1000 gives step 0.001 and 3
// decimals. The 1e-9 keeps an exact power of ten from rounding up to 4.
int LogDecimals(const TModbusMasterRegister& reg) {
    auto* analog = dynamic_cast<const TModbusMasterAnalogRegister*>(&reg);
    if (!analog) return 0;
    int decimals = 0;
    const std::string format = analog->DisplayFormat();
    if (auto dot = format.find('.'); dot != std::string::npos && format.find('%') < dot) {
        int n = 0;
        for (std::size_t i = dot + 1; i < format.size() && std::isdigit((unsigned char)format[i]);
             ++i)
            n = n * 10 + (format[i] - '0');
        decimals = n;
    }
    const TModbusRegisterDefinition& def = reg.Definition();
    const long double step = def.ScaleMultiplier() / def.ScaleDivider();
    if (step > 0 && step < 1)
        decimals = std::max(decimals, int(std::ceil(-std::log10(double(step)) - 1e-9)));
    // Floats shown without a format get at least 6 decimals. The result is always kept within
    // 0..9.
    if (format.empty() && (def.Kind() == rftFloat || def.Kind() == rftHalfPrecisionFloat))
        decimals = std::max(decimals, 6);
    return std::clamp(decimals, 0, 9);
}

// With no clock given, the steady clock is used. The log's epoch starts at construction and is
// moved by Choose and Restart.
TLogController::TLogController(TDeviceFrame& frame, IUserInterface& ui, ILogView* view,
                               TClock clock)
    : FFrame(frame), FUi(ui), FView(view),
      FClock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      FEpoch(FClock()) {
    BuildEntries();
}

// Replays every entry and every slot, so a view attached late shows the current state.
void TLogController::SetView(ILogView* view) {
    FView = view;
    if (!FView) return;
    std::vector<std::string> texts;
    for (const TLogEntry& e : FEntries) texts.push_back(e.text);
    FView->ShowEntries(texts);
    for (int s = 0; s < kSlots; ++s) ShowSlot(s);
}

bool TLogController::IsLogging() const {
    return FFrame.Enable().IsLogging();
}

// Whole seconds since the epoch, truncated. Tick uses this number as the log's clock.
int64_t TLogController::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(FClock() - FEpoch).count();
}

void TLogController::BuildEntries() {
    std::vector<TModbusMasterRegister*> regs;
    // Only input registers and discrete inputs are offered. The stable sort keeps the table order
    // among registers with equal keys.
    for (int table : {rtInputRegisters, rtInputDiscretes})
        if (TModbusMasterRegisters* t = FSet ? FSet->Table(table) : nullptr)
            for (std::size_t i = 0; i < t->Count(); ++i)
                if (auto* r = dynamic_cast<TModbusMasterRegister*>(t->Item(i)); r && Loggable(*r))
                    regs.push_back(r);
    std::stable_sort(regs.begin(), regs.end(),
                     [](auto* a, auto* b) { return LogEntryBefore(*a, *b); });
    // The "none" entry sits at index 0, so chooser indexes of registers start at 1.
    FEntries.assign(1, TLogEntry{"none", nullptr});
    for (TModbusMasterRegister* r : regs) FEntries.push_back({LogEntryText(*r), r});
    if (FView) SetView(FView);
}

// Returns 0, the "none" entry, for a register that is not listed.
int TLogController::EntryOf(const TModbusMasterRegister* reg) const {
    for (std::size_t i = 1; i < FEntries.size(); ++i)
        if (FEntries[i].reg == reg) return int(i);
    return 0;
}

void TLogController::ShowSlot(int slot) {
    if (FView)
        FView->ShowSlot(slot, FSlots[std::size_t(slot)].entry, FSlots[std::size_t(slot)].label);
}

void TLogController::Changed() {
    bool sampled = false;
    for (int s = 0; s < kSlots; ++s) {
        const TSlot& slot = FSlots[std::size_t(s)];
        // The enable state numbers slots from one.
        FFrame.Enable().SetLogSlotUsed(s + 1, slot.series != nullptr);
        sampled = sampled || (slot.series && slot.series->LastPos() > 0);
    }
    FFrame.Enable().SetLogSampled(sampled);
    // The frame's logging wake follows the logging state reported by the enable state.
    FFrame.SetWake(TDeviceFrame::Wake_Logging, IsLogging());
    if (FView) FView->SeriesChanged();
}

void TLogController::Choose(int slot, int entry) {
    TSlot& s = FSlots.at(std::size_t(slot));
    // Entry 0 or an index out of range clears the slot.
    TModbusMasterRegister* reg =
        entry > 0 && entry < int(FEntries.size()) ? FEntries[std::size_t(entry)].reg : nullptr;
    if (!reg) {
        // Choosing the register the slot already follows keeps its series and label.
        s = TSlot{};
    } else if (!s.series || s.reg != reg) {
        // The log's clock starts with the first slot in use.
        if (!IsLogging()) FEpoch = FClock();
        if (!s.series) s.series = std::make_unique<TLogData>();
        s.series->Clear();
        // The series takes its start second from the next Tick.
        s.started = false;
        s.series->SetDecimals(LogDecimals(*reg));
        s.reg = reg;
        s.entry = entry;
        // A new register resets the label to its default.
        s.label = DefaultLabel(*reg);
        s.series->SetTitle(LogTitle(s.label));
    }
    ShowSlot(slot);
    Changed();
}

bool TLogController::ChooseByName(int slot, const std::string& name) {
    for (std::size_t i = 1; i < FEntries.size(); ++i)
        if (FEntries[i].reg->Name() == name) {
            Choose(slot, int(i));
            return true;
        }
    return false;
}

void TLogController::SetLabel(int slot, const std::string& label) {
    TSlot& s = FSlots.at(std::size_t(slot));
    s.label = label;
    if (s.series) s.series->SetTitle(LogTitle(label));
    if (FView) FView->SeriesChanged();
}

void TLogController::ResetSlots() {
    for (int s = 0; s < kSlots; ++s) {
        FSlots[std::size_t(s)] = TSlot{};
        ShowSlot(s);
    }
    Changed();
}

void TLogController::Follow(const TRegisterSetHandle& set) {
    // A serial of 0 is unknown: it never marks another device and never replaces the remembered
    // serial.
    const uint32_t serial = FFrame.SerialNumber();
    // Another device answers at this address: its readings are not ours.
    const bool otherDevice = serial != 0 && FSerial != 0 && serial != FSerial;
    if (serial != 0) FSerial = serial;
    // The same set from the same device leaves everything as it is.
    if (set == FSet && !otherDevice) return;
    const bool sameType = set && FSet && set->TableId() == FSet->TableId();
    TRegisterSetHandle old = std::move(FSet);
    FSet = set;
    BuildEntries();
    if (!sameType || otherDevice) {
        // Slots are cleared here only while logging and when a set was followed before.
        if (IsLogging() && old) ResetSlots();
        return;
    }
    // The same type loaded anew: each slot goes on with its register's
    // namesake, or stops when the set has none.
    for (int s = 0; s < kSlots; ++s) {
        TSlot& slot = FSlots[std::size_t(s)];
        if (!slot.reg) continue;
        // The rebuilt list may order entries differently, so the entry index is looked up again.
        // The series keeps its samples and only its decimals follow the new register.
        TModbusMasterRegisters* table = FSet->Table(slot.reg->TableKind());
        auto* reg = table
                        ? dynamic_cast<TModbusMasterRegister*>(table->FindByName(slot.reg->Name()))
                        : nullptr;
        // A register with an empty name has no namesake.
        if (reg && !slot.reg->Name().empty() && Loggable(*reg)) {
            slot.reg = reg;
            slot.entry = EntryOf(reg);
            slot.series->SetDecimals(LogDecimals(*reg));
        } else {
            slot = TSlot{};
        }
        ShowSlot(s);
    }
    Changed();
}

void TLogController::Tick() {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    Follow(device ? device->ShownSet() : nullptr);
    if (!IsLogging()) return;
    // What the polling thread last read stands only while it reads: out of
    // monitoring the values are stale, and the seconds are gaps.
    const bool fresh = device && device->CurrentState() == tdsMonitoring;
    const int64_t now = Elapsed();
    bool added = false;
    for (TSlot& slot : FSlots) {
        if (!slot.series || !slot.reg) continue;
        TLogData& series = *slot.series;
        // Each sample stands at its second on the log's clock, however late
        // the tick: the seconds it missed are gaps, a second tick within one
        // second adds nothing.
        if (!slot.started) {
            series.SetStart(now);
            slot.started = true;
        }
        // Example: start 100, one sample held and now 103 gives index 3. Two kNoSample gaps fill
        // seconds 1 and 2, then the reading goes at 3. A second tick at 103 finds index 3 below 4
        // samples and adds nothing.
        const int64_t index = now - series.Start();
        if (index < series.Samples()) continue;
        while (series.Samples() < index) series.Add(kNoSample);
        series.Add(fresh ? Reading(slot.reg) : kNoSample);
        added = true;
    }
    if (added) Changed();
}

void TLogController::Restart() {
    // Without the faRestartLog permission nothing changes.
    if (!FFrame.Enable().Allowed(faRestartLog)) return;
    FEpoch = FClock();
    for (TSlot& slot : FSlots)
        if (slot.series) {
            slot.series->Clear();
            slot.started = false;
        }
    Changed();
}

std::string TLogController::CsvText(TLogExport form) const {
    std::vector<const TLogData*> series;
    // Slots without a series add no column.
    for (const TSlot& slot : FSlots)
        if (slot.series) series.push_back(slot.series.get());
    return LogCsvText(series, form);
}

std::string LogCsvText(const std::vector<const TLogData*>& series, TLogExport form) {
    // No series gives empty text, which SaveLogData takes as nothing to save.
    if (series.empty()) return {};
    // Rows by second on the log's clock; a series without a value at a
    // row's second leaves its cell empty.
    std::map<int64_t, std::vector<double>> rows;
    // A row first seen fills every column with kNoSample, so a series without a value at that
    // second stays empty there.
    const auto put = [&](int64_t second, std::size_t column, double value) {
        auto [it, added] = rows.try_emplace(second);
        if (added) it->second.assign(series.size(), kNoSample);
        it->second[column] = value;
    };
    for (std::size_t c = 0; c < series.size(); ++c) {
        const TLogData& s = *series[c];
        // Shown exports the graph points, each Divisor seconds apart. EverySecond exports the
        // per-second history, offset by FirstSecond from the start.
        if (form == TLogExport::Shown)
            for (int i = 0; i < s.LastPos(); ++i)
                put(s.Start() + int64_t(i) * s.Divisor(), c, s.Value(i));
        else
            for (std::size_t i = 0; i < s.SecondsHeld(); ++i)
                put(s.Start() + s.FirstSecond() + int64_t(i), c, s.Second(i));
    }
    // The time column counts from the first sample of the log.
    const int64_t base = rows.empty() ? 0 : rows.begin()->first;
    const char separator = SystemFormatSettings().DecimalSeparator;
    std::vector<std::string> fields{"Time"};
    for (const TLogData* s : series) fields.push_back(s->Title());
    // The header is "Time" and then each series title, separated by ';', and every line ends in
    // CRLF.
    std::string text = JoinDelimited(fields, ';') + "\r\n";
    for (const auto& [second, values] : rows) {
        fields.assign(1, std::to_string(second - base));
        for (std::size_t c = 0; c < series.size(); ++c)
            fields.push_back(Number(values[c], series[c]->Decimals(), separator));
        text += JoinDelimited(fields, ';');
        text += "\r\n";
    }
    return text;
}

// Returns false when the action is not allowed, when there is nothing to export, or when writing
// throws. In the last case the error message is shown to the user.
bool TLogController::SaveLogData(const std::string& filename, TLogExport form) {
    if (!FFrame.Enable().Allowed(faSaveLogData)) return false;
    const std::string text = CsvText(form);
    if (text.empty()) return false;
    try {
        WriteWholeFile(filename, text);
        return true;
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, kSaveCaption, e.what());
        return false;
    }
}

void TLogController::ExecuteSave() {
    if (!FFrame.Enable().Allowed(faSaveLogData)) return;
    const auto form = FUi.Select(
        kSaveCaption, {"The points of the graph", "Every second (the last 24 hours)"}, 0);
    if (!form) return;
    const auto name = FUi.SaveFile(kSaveCaption, "log.csv", kCsvFilter);
    if (!name) return;
    // Choice 1 exports every second and choice 0 exports the graph points. A cancelled choice or
    // file dialog returned earlier.
    SaveLogData(*name, *form == 1 ? TLogExport::EverySecond : TLogExport::Shown);
}

} // namespace kalvo
