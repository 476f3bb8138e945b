#pragma once
// The Event Log tab without its widgets: the messages the device keeps in
// its own event memory, shown with their times on the PC's clock, exported
// as rich text or plain text, and cleared on the device.
//
// The log reaches the controller as a copy posted from the polling thread
// (Take). Clearing is irreversible: it is asked first, runs on a worker (it
// waits on the bus and takes the device lock) and reports its outcome.
//
// Main thread only (the free functions: any thread).
#include "engine/AdvModbusMasterDevice.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TCustomIniFile;
class TDeviceFrame;

// A message number above 0 says a condition came (red), 0 or below that it
// went (green); the power-up row is in the default colour.
enum class TEventKind { Came, Went, PowerUp };
struct TEventLogRow {
    TEventKind kind = TEventKind::PowerUp;
    int32_t number = 0;
    std::string text; // UTF-8
    // When it was logged on the PC's clock; none for an entry stamped after
    // the device's present running time (logged before its last power-up,
    // so its time cannot be known).
    std::optional<std::time_t> time;
};
TEventKind EventKindOf(int32_t number);
struct TEventRgb {
    uint8_t red, green, blue;
};
// The text colour of a row; none for the default colour.
std::optional<TEventRgb> EventColor(TEventKind kind);

// The description key of a message number: "er_" and its absolute value in
// at least four upper-case hex digits (18 and -18 both "er_0012").
std::string EventMessageKey(int32_t number);
// The text a key's value gives: its second field when it has exactly two.
std::optional<std::string> EventMessageText(const std::string& value);
// When an entry stamped `timestamp` seconds of running time was logged, the
// device having run `runtime` seconds at `now`.
std::optional<std::time_t> EventTime(std::time_t now, uint32_t runtime, uint32_t timestamp);
// A time as the user's locale writes date and time; "before the last power-up"
// for none.
std::string EventTimeText(const std::optional<std::time_t>& time);

// The rows shown: each entry whose text is known, then the power-up row.
std::vector<TEventLogRow>
EventLogRows(const TLoggedMessages& messages, uint32_t runtime, std::time_t now,
             const std::function<std::optional<std::string>(int32_t)>& textOf);
// The grid's column captions, and a row's cells in that order.
const std::vector<std::string>& EventLogColumns();
std::vector<std::string> EventLogCells(const TEventLogRow& row);
// The export forms: one line per row, its cells separated by tabs (CR LF
// lines), and the same as rich text with the rows' colours.
std::string EventLogPlainText(const std::vector<TEventLogRow>& rows);
std::string EventLogRtf(const std::vector<TEventLogRow>& rows);

class IEventLogView {
public:
    virtual ~IEventLogView() = default;
    virtual void ShowRows(const std::vector<TEventLogRow>& rows) = 0;
    // The tab exists only for a device that keeps an event log.
    virtual void SetAvailable(bool available) = 0;
};

class TEventLogController {
public:
    using TClock = std::function<std::time_t()>;
    // frame and ui outlive the controller; results of a clear come through
    // dispatcher.
    TEventLogController(TDeviceFrame& frame, IUserInterface& ui, IDispatcher* dispatcher,
                        TClock clock = {});
    // Waits for a clear still on the bus (at most its tries).
    ~TEventLogController();
    TEventLogController(const TEventLogController&) = delete;
    TEventLogController& operator=(const TEventLogController&) = delete;

    void SetView(IEventLogView* view);
    // The device's log as the polling thread read it, with its running time.
    void Take(const TLoggedMessages& messages, uint32_t runtime);
    // Whether the device reads its event log (from its register set).
    void SetAvailable(bool available);
    bool Available() const { return FAvailable; }
    const std::vector<TEventLogRow>& Rows() const { return FRows; }

    // Save Event Log: asks for the file; the typed extension decides the form.
    void ExecuteSave();
    // ".txt" is plain text; ".rtf" or no extension (".rtf" added) rich text;
    // any other extension plain text. False when nothing was written (said
    // to the user).
    bool Save(const std::string& filename);
    // Clear Event Log: asks Yes/No, then clears on the device on a worker.
    void ExecuteClear();
    bool Clearing() const { return FClearing; }
    // Called when a clear has ended (the frame closes only after it).
    std::function<void()> OnClearEnded;

private:
    void ClearDone(TModException result);
    std::optional<std::string> TextOf(int32_t number) const;
    void Show();

    TDeviceFrame& FFrame;
    IUserInterface& FUi;
    IDispatcher* FDispatcher;
    TClock FClock;
    IEventLogView* FView = nullptr;
    bool FAvailable = false;
    bool FClearing = false;
    std::thread FClearThread;
    std::vector<TEventLogRow> FRows;
    // Posted results run only while the controller lives.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

} // namespace kalvo
