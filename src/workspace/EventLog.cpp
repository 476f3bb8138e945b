/*
 * Turns a device's logged messages into rows, cells, plain text and RTF, and runs the Event Log
 * tab's save and clear actions. Take builds the rows, looking each message's text up in the
 * description under the shown set's table ID. It then tells the frame's enable rules whether the
 * log is empty. Clear runs the device command on a thread of its own and posts its result through
 * the dispatcher. ClearDone then joins that thread and updates the rows, the enable rules and the
 * message. A weak pointer to FAlive keeps a late post from reaching a destroyed controller.
 */
#include "workspace/EventLog.h"

#include "common/Dispatcher.h"
#include "common/IniFilesExt.h"
#include "common/RtfWriter.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "common/UserInterface.h"
#include "workspace/DeviceFrame.h"
#include "workspace/DeviceInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kalvo {

namespace {

const char* const kSaveCaption = "Save Event Log";
const char* const kClearCaption = "Clear Event Log";
const std::vector<TFileFilter> kEventLogFilter = {{"Rich Text", {"*.rtf"}},
                                                  {"Plain Text", {"*.txt"}}};

// The extension of the file name part, lower case, with its dot; empty
// when it has none.
std::string ExtensionOf(const std::string& filename) {
    // A dot before the last slash belongs to a folder, so "logs.old/events" has no extension.
    // "a.TXT" gives ".txt".
    const std::size_t slash = filename.find_last_of('/');
    const std::size_t dot = filename.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return FoldText(filename.substr(dot));
}

} // namespace

TEventKind EventKindOf(int32_t number) {
    // The sign alone decides: 5 is Came, while 0 and -5 are Went.
    return number > 0 ? TEventKind::Came : TEventKind::Went;
}

std::optional<TEventRgb> EventColor(TEventKind kind) {
    switch (kind) {
    case TEventKind::Came:
        return TEventRgb{0xFF, 0x00, 0x00};
    case TEventKind::Went:
        return TEventRgb{0x00, 0x80, 0x00};
    case TEventKind::PowerUp:
        break;
    }
    return std::nullopt;
}

std::string EventMessageKey(int32_t number) {
    // In 64 bits: the absolute value of the lowest 32-bit number does not fit.
    const int64_t magnitude = number < 0 ? -int64_t(number) : int64_t(number);
    char key[24];
    // Gives at least four upper-case hex digits of the magnitude. So 5 and -5 both look up
    // "er_0005", 0x12345 gives "er_12345", and the lowest 32-bit number gives "er_80000000".
    std::snprintf(key, sizeof key, "er_%.4llX", static_cast<unsigned long long>(magnitude));
    return key;
}

std::optional<std::string> EventMessageText(const std::string& value) {
    TSemicolonSeperatedList fields(value);
    // The value must split into exactly two semicolon-separated fields, of which the second is the
    // text.
    if (fields.Count() != 2) return std::nullopt;
    return fields.Get(1);
}

std::optional<std::time_t> EventTime(std::time_t now, uint32_t runtime, uint32_t timestamp) {
    // Logged before the last power-up: the running time it was stamped
    // with belongs to an earlier run, so no time on our clock matches.
    if (timestamp > runtime) return std::nullopt;
    // Even seconds only, so the times do not step back and forth by one
    // between two reads; an entry of the odd second just past is now.
    const uint32_t even = runtime & ~uint32_t{1};
    // Worked example: runtime 101 makes even 100. Timestamp 101 then gives now, timestamp 40 gives
    // now minus 60, and timestamp 102 was already refused above.
    const int64_t ago = timestamp > even ? 0 : int64_t(even) - int64_t(timestamp);
    return static_cast<std::time_t>(int64_t(now) - ago);
}

std::string EventTimeText(const std::optional<std::time_t>& time) {
    if (!time) return "before the last power-up";
    std::tm tm{};
    localtime_r(&*time, &tm);
    char text[96];
    // strftime returns 0 when the text does not fit the buffer, and the time cell then stays
    // empty.
    if (std::strftime(text, sizeof text, "%x %X", &tm) == 0) return "";
    // The locale may give 8-bit text, so it gets the same UTF-8 decision as the device texts.
    return DeviceTextUtf8(text);
}

std::vector<TEventLogRow>
EventLogRows(const TLoggedMessages& messages, uint32_t runtime, std::time_t now,
             const std::function<std::optional<std::string>(int32_t)>& textOf) {
    std::vector<TEventLogRow> rows;
    rows.reserve(messages.size() + 1);
    for (const TLoggedMessage& m : messages) {
        // An entry without a text of its own says nothing the user can read.
        auto text = textOf ? textOf(m.MessageNr) : std::nullopt;
        if (!text) continue;
        rows.push_back({EventKindOf(m.MessageNr), m.MessageNr, DeviceTextUtf8(*text),
                        EventTime(now, runtime, m.Timestamp)});
    }
    // Not "Power up": devices log an event of that name themselves.
    rows.push_back({TEventKind::PowerUp, 0, "Device powered up", EventTime(now, runtime, 0)});
    return rows;
}

const std::vector<std::string>& EventLogColumns() {
    static const std::vector<std::string> columns = {"Time", "No.", "Event"};
    return columns;
}

std::vector<std::string> EventLogCells(const TEventLogRow& row) {
    return {EventTimeText(row.time),
            row.kind == TEventKind::PowerUp ? std::string() : std::to_string(row.number), row.text};
}

std::string EventLogPlainText(const std::vector<TEventLogRow>& rows) {
    std::string text;
    auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) text += (i ? "\t" : "") + cells[i];
        text += "\r\n";
    };
    line(EventLogColumns());
    for (const TEventLogRow& row : rows) line(EventLogCells(row));
    return text;
}

std::string EventLogRtf(const std::vector<TEventLogRow>& rows) {
    std::vector<TRtfColor> colors;
    for (TEventKind kind : {TEventKind::Came, TEventKind::Went}) {
        const TEventRgb c = *EventColor(kind);
        colors.push_back({c.red, c.green, c.blue});
    }
    TRtfWriter rtf(colors);
    const std::vector<std::string>& columns = EventLogColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) rtf.Text((i ? "\t" : "") + columns[i], true);
    rtf.Paragraph();
    for (const TEventLogRow& row : rows) {
        const std::vector<std::string> cells = EventLogCells(row);
        rtf.Text(cells[0] + "\t" + cells[1] + "\t");
        // Indexes 1 for Came and 2 for Went follow the order the colors were handed to the writer;
        // the power-up row gets 0.
        const int color = row.kind == TEventKind::Came ? 1 : row.kind == TEventKind::Went ? 2 : 0;
        rtf.Text(cells[2], true, color);
        rtf.Paragraph();
    }
    return rtf.Finish();
}

// ---------------------------------------------------------------- controller

TEventLogController::TEventLogController(TDeviceFrame& frame, IUserInterface& ui,
                                         IDispatcher* dispatcher, TClock clock)
    : FFrame(frame), FUi(ui), FDispatcher(dispatcher), FClock(std::move(clock)) {
    // When no clock is given, the wall clock is used.
    if (!FClock) FClock = [] { return std::time(nullptr); };
}

TEventLogController::~TEventLogController() {
    // The clear thread captures this, so it must end before the controller goes.
    if (FClearThread.joinable()) FClearThread.join();
}

void TEventLogController::SetView(IEventLogView* view) {
    FView = view;
    if (!FView) return;
    // A newly set view is brought up to date with the availability and the last rows.
    FView->SetAvailable(FAvailable);
    FView->ShowRows(FRows);
}

void TEventLogController::SetAvailable(bool available) {
    if (available == FAvailable) return;
    FAvailable = available;
    if (FView) FView->SetAvailable(available);
}

std::optional<std::string> TEventLogController::TextOf(int32_t number) const {
    TModbusInspectorMasterDevice* device = FFrame.Device();
    TCustomIniFile* ini = device ? device->inifile() : nullptr;
    TRegisterSetHandle set = device ? device->ShownSet() : nullptr;
    // Without a device, a description or a shown set there is no text, and EventLogRows then drops
    // the entry.
    if (!ini || !set) return std::nullopt;
    std::string value;
    {
        // The description file is shared with the device's threads, so it is read under their
        // description lock.
        std::lock_guard g(TAdvThreadedModbusMasterDevice::DescriptionLock());
        value = ini->ReadString(set->TableId(), EventMessageKey(number), "");
    }
    return EventMessageText(value);
}

void TEventLogController::Take(const TLoggedMessages& messages, uint32_t runtime) {
    FRows = EventLogRows(messages, runtime, FClock(),
                         [this](int32_t number) { return TextOf(number); });
    // Emptiness is judged by the messages, not the rows. A log whose entries all lack a text
    // therefore still counts as not empty.
    FFrame.Enable().SetEventLogEmpty(messages.empty());
    Show();
}

void TEventLogController::Show() {
    if (FView) FView->ShowRows(FRows);
}

void TEventLogController::ExecuteSave() {
    if (!FFrame.Enable().Enabled(faSaveEventlogData)) return;
    if (auto name = FUi.SaveFile(kSaveCaption, "eventlog.rtf", kEventLogFilter)) Save(*name);
}

bool TEventLogController::Save(const std::string& filename) {
    std::string name = filename;
    std::string extension = ExtensionOf(name);
    // A name without an extension gets ".rtf". Any other extension, such as ".txt" or ".log",
    // writes plain text.
    if (extension.empty()) {
        name += ".rtf";
        extension = ".rtf";
    }
    try {
        WriteWholeFile(name, extension == ".rtf" ? EventLogRtf(FRows) : EventLogPlainText(FRows));
        return true;
    } catch (const std::exception& e) {
        FUi.Message(TMessageKind::Error, kSaveCaption, e.what());
        return false;
    }
}

void TEventLogController::ExecuteClear() {
    // FClearing keeps a second clear from starting while one runs.
    if (FClearing || !FFrame.Enable().Enabled(faClearEventlogData)) return;
    TModbusInspectorMasterDevice* device = FFrame.Device();
    if (!device) return;
    if (FUi.Confirm(kClearCaption,
                    "Clear the event log of the device? The entries cannot be brought back.",
                    false) != TConfirmAnswer::Yes)
        return;
    // The frame may have closed while the question was open.
    if (FFrame.Closing() || !FFrame.Device()) return;
    // Assigning to a std::thread that is still joinable calls std::terminate, so a thread left
    // from an earlier clear is joined first.
    if (FClearThread.joinable()) FClearThread.join();
    FClearing = true;
    FFrame.ShowMessage("Clearing the event log...");
    IDispatcher* dispatcher = FDispatcher ? FDispatcher : MainDispatcher();
    FClearThread = std::thread([this, device, dispatcher, alive = std::weak_ptr<int>(FAlive)] {
        const TModException result = device->ClearLoggedMessages(0);
        dispatcher->post([this, alive, result] {
            // The weak pointer expires once the controller is destroyed, so a late result does
            // nothing.
            if (!alive.expired()) ClearDone(result);
        });
    });
}

void TEventLogController::ClearDone(TModException result) {
    // Its last step was the post that brought us here.
    if (FClearThread.joinable()) FClearThread.join();
    FClearing = false;
    if (result == meOk) {
        // After a successful clear, only the power-up row is kept.
        FRows.erase(
            std::remove_if(FRows.begin(), FRows.end(),
                           [](const TEventLogRow& r) { return r.kind != TEventKind::PowerUp; }),
            FRows.end());
        FFrame.Enable().SetEventLogEmpty(true);
        FFrame.ShowMessage("Event log cleared");
        Show();
    } else if (result == meIllegalFunction) {
        // The device has no such command: offering it again would fail again.
        FFrame.Enable().SetClearEventLogRefused(true);
        FFrame.ShowMessage("");
        FUi.Message(TMessageKind::Information, kClearCaption,
                    "This device cannot clear its event log.");
    } else {
        FFrame.ShowMessage("");
        FUi.Message(TMessageKind::Error, kClearCaption,
                    "The event log was not cleared: " + ModExceptionToStr(result));
    }
    // Runs after every outcome, whether the clear succeeded, was refused or failed.
    if (OnClearEnded) OnClearEnded();
}

} // namespace kalvo
