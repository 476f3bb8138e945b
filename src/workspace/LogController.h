#pragma once
// The frame's Logging tab without its widgets: four slots, each logging one
// input register or input discrete of the register set the frame shows,
// sampled once a second from the values the polling thread has read (no
// request, no device lock), and the CSV export of what was logged.
//
// A log outlives a short outage: while the device answers nothing its
// samples are gaps, and the slots keep their series as long as the device
// at this address has the same register table and serial number. A newly
// published set of that table is followed by name; another device or type
// empties the slots.
//
// Main thread only.
#include "engine/ThreadedModbusMasterDevice.h"
#include "workspace/LogData.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class TDeviceFrame;
class IUserInterface;

// What the controller tells the tab's widgets.
class ILogView {
public:
    virtual ~ILogView() = default;
    // The choosers' entries, the same in all four; entry 0 is "none".
    virtual void ShowEntries(const std::vector<std::string>& entries) = 0;
    // A slot (0..3) shows this entry and label.
    virtual void ShowSlot(int slot, int entry, const std::string& label) = 0;
    // New points (or none any more): the graph is drawn again.
    virtual void SeriesChanged() = 0;
};

// How Save Log Data writes the log: the points the graph shows, or every
// second kept (the last 24 hours).
enum class TLogExport { Shown, EverySecond };

// A chooser entry: the register it stands for in the set held.
struct TLogEntry {
    std::string text;
    TModbusMasterRegister* reg = nullptr; // none for "none"
};

// The text of one chooser entry, and the order of the entries.
std::string LogEntryText(const TModbusMasterRegister& reg);
bool LogEntryBefore(const TModbusMasterRegister& a, const TModbusMasterRegister& b);
// A label's title: "Power.Voltage" titles the series "Voltage", but a dot
// between digits ("1.5 V") or a blank is part of the text.
std::string LogTitle(const std::string& label);
// The decimals a register's value is written with: its display format's and
// what its scale needs, whichever is more.
int LogDecimals(const TModbusMasterRegister& reg);

// The CSV text of these series (";" separated, CR LF lines): "Time" and
// their titles, then one row per second on which any of them has a point
// (or a kept second), the time counted from the first; empty cells where a
// series has none or a gap. Empty without series.
std::string LogCsvText(const std::vector<const TLogData*>& series, TLogExport form);

class TLogController {
public:
    static constexpr int kSlots = 4;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // frame and ui outlive the controller; view may be none.
    TLogController(TDeviceFrame& frame, IUserInterface& ui, ILogView* view = nullptr,
                   TClock clock = {});
    TLogController(const TLogController&) = delete;
    TLogController& operator=(const TLogController&) = delete;

    void SetView(ILogView* view);

    const std::vector<TLogEntry>& Entries() const { return FEntries; }
    // Slot 0..3 logs entry (0: none). Choosing the register it already logs
    // keeps its data; another register restarts that slot only.
    void Choose(int slot, int entry);
    // The entry of the register with that name; false when there is none.
    bool ChooseByName(int slot, const std::string& name);
    void SetLabel(int slot, const std::string& label);
    int Entry(int slot) const { return FSlots.at(std::size_t(slot)).entry; }
    const std::string& Label(int slot) const { return FSlots.at(std::size_t(slot)).label; }
    // The slot's series, none while it logs nothing.
    const TLogData* Series(int slot) const { return FSlots.at(std::size_t(slot)).series.get(); }

    // Once a second (a late call fills the seconds it missed with gaps):
    // follows the set the frame shows, then samples every slot in use.
    void Tick();
    bool IsLogging() const;

    // Restart Log, only while enabled: every series starts anew.
    void Restart();
    // Save Log Data, only while enabled: asks for the form and the file.
    void ExecuteSave();
    // Writes the log (";" separated, CR LF lines); false when nothing was
    // written (disabled, nothing logged, or the file failed: said to the user).
    bool SaveLogData(const std::string& filename, TLogExport form = TLogExport::Shown);
    // The text SaveLogData writes; empty when no slot is in use.
    std::string CsvText(TLogExport form) const;

private:
    struct TSlot {
        std::unique_ptr<TLogData> series;
        TModbusMasterRegister* reg = nullptr; // in FSet
        int entry = 0;
        std::string label;
        // Its first sample comes with the next tick, at that tick's second.
        bool started = false;
    };

    void Follow(const TRegisterSetHandle& set);
    void BuildEntries();
    void ResetSlots();
    int EntryOf(const TModbusMasterRegister* reg) const;
    int64_t Elapsed() const;
    void Changed();
    void ShowSlot(int slot);

    TDeviceFrame& FFrame;
    IUserInterface& FUi;
    ILogView* FView;
    TClock FClock;
    TRegisterSetHandle FSet;
    uint32_t FSerial = 0;
    std::vector<TLogEntry> FEntries;
    std::array<TSlot, kSlots> FSlots;
    // The log's clock: series starts and the export's time column count
    // whole seconds from here.
    std::chrono::steady_clock::time_point FEpoch;
};

} // namespace kalvo
