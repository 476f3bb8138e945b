// The Event Log tab's controller: entries reach it from the polling thread
// as a posted copy, are shown with their description texts, colours by sign
// and times on the PC's clock (also around a restart of the device), are
// exported in the form the typed extension names with every device text
// escaped, and are cleared on the device only after a Yes, on a worker,
// with every outcome told.
#include "workspace/EventLog.h"

#include "common/Dispatcher.h"
#include "common/IniFilesExt.h"
#include "engine/SimBus.h"
#include "link/ModbusMasterProtocol.h"
#include "model/SettingsFile.h"
#include "shell/ScriptedUserInterface.h"
#include "sim/SimDevice.h"
#include "workspace/DeviceFrame.h"
#include "workspace/NullFrameView.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// The key is "er_" and the number's absolute value in upper-case hex with at least four digits, so
// 18 and -18 share "er_0012", while 0x12345 keeps all five digits instead of being cut to four.
TEST(EventLogTest, KeysUseTheAbsoluteValue) {
    const struct {
        int32_t number;
        const char* key;
    } cases[] = {
        {18, "er_0012"},
        {-18, "er_0012"},
        {255, "er_00FF"},
        {0, "er_0000"},
        {0x12345, "er_12345"},
        {INT32_MAX, "er_7FFFFFFF"},
        {INT32_MIN, "er_80000000"}, // its absolute value is no 32-bit number
    };
    for (const auto& c : cases) EXPECT_EQ(EventMessageKey(c.number), c.key) << c.number;
}

// Quotes group a field, so the ';' inside "a;b" does not split it; one field, three fields or
// empty input give no text at all.
TEST(EventLogTest, TextIsTheSecondOfExactlyTwoFields) {
    EXPECT_EQ(EventMessageText("alarm;\"Output over-voltage\""), "Output over-voltage");
    EXPECT_EQ(EventMessageText("alarm;\"a;b\""), "a;b");
    EXPECT_EQ(EventMessageText("alarm"), std::nullopt);
    EXPECT_EQ(EventMessageText("alarm;text;more"), std::nullopt);
    EXPECT_EQ(EventMessageText(""), std::nullopt);
}

// A timestamp is seconds of running time, so the event lies (runtime - timestamp) before now: 1000
// and 400 give now - 600. A stamp up to one second past the running time still means now, two
// seconds past (1000, 1002) gives no time, and 4'000'000'000 - 2 must be taken without 31-bit
// overflow.
TEST(EventLogTest, TimesAroundARestart) {
    const std::time_t now = 1'800'000'000;
    const struct {
        uint32_t runtime, timestamp;
        std::optional<std::time_t> at;
    } cases[] = {
        {1001, 1000, now},     // the running time counts in even seconds
        {1001, 1001, now},     // the odd second just past is now, not the future
        {1000, 0, now - 1000}, // power-up
        {1000, 400, now - 600},
        {5, 4'000'000'000u, std::nullopt}, // stamped before the last power-up
        {1000, 1002, std::nullopt},
        {4'000'000'000u, 2, now - 3'999'999'998}, // beyond 31 bits of seconds
    };
    for (const auto& c : cases)
        EXPECT_EQ(EventTime(now, c.runtime, c.timestamp), c.at) << c.runtime << " " << c.timestamp;
    EXPECT_EQ(EventTimeText(std::nullopt), "before the last power-up");
}

// Arguments to EventLogRows below are the entries as {number, timestamp}, the running time 100 and
// the PC's now 1000; a positive number came, a negative one and 0 went, and the power-up row,
// which has no colour, is appended last.
TEST(EventLogTest, RowsAreColouredBySign) {
    const std::map<int32_t, std::string> texts = {
        {5, "Bus timeout"}, {-5, "Bus timeout"}, {0, "Reset"}};
    // Numbers without a description text give nullopt, which is what makes EventLogRows drop entry
    // 7.
    auto textOf = [&](int32_t n) -> std::optional<std::string> {
        auto it = texts.find(n);
        if (it == texts.end()) return std::nullopt;
        return it->second;
    };
    const std::vector<TEventLogRow> rows =
        EventLogRows({{5, 10}, {-5, 20}, {0, 30}, {7, 40}}, 100, 1000, textOf);
    ASSERT_EQ(rows.size(), 4u); // 7 has no text: left out
    const struct {
        TEventKind kind;
        std::optional<TEventRgb> rgb;
    } expected[] = {
        {TEventKind::Came, TEventRgb{0xFF, 0, 0}},
        {TEventKind::Went, TEventRgb{0, 0x80, 0}},
        {TEventKind::Went, TEventRgb{0, 0x80, 0}},
        {TEventKind::PowerUp, std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, expected[i].kind) << i;
        const auto rgb = EventColor(rows[i].kind);
        ASSERT_EQ(rgb.has_value(), expected[i].rgb.has_value()) << i;
        if (rgb) {
            EXPECT_EQ(
                std::tie(rgb->red, rgb->green, rgb->blue),
                std::tie(expected[i].rgb->red, expected[i].rgb->green, expected[i].rgb->blue));
        }
    }
    // The power-up row lies the whole running time before now: 1000 - 100 = 900.
    EXPECT_EQ(rows.back().time, std::optional<std::time_t>(900));
    // An empty log still says when the device powered up.
    EXPECT_EQ(EventLogRows({}, 100, 1000, textOf).size(), 1u);
}

// ---------------------------------------------------------------- on a bus

const char* kDescription = "[LOGDEV]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetErrorLog\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n"
                           "er_0005=warning;\"Bus timeout\"\n"
                           "er_0001=alarm;\"Fan {2}\\ \xFC\"\n"
                           "er_0002=alarm\n"
                           "[NOLOG]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs\n"
                           "ir_0000=;3;\"Output voltage?g=Power&u=V\";u_out\n";

// Slaves whose event memory the test fills: function 66 serves the log and
// its clear, everything else the simulated device.
class EventLogBus : public SimBusProtocol {
public:
    // Every request first goes through Serve, which answers only function 66 and returns nullopt
    // for everything else.
    EventLogBus() {
        answer = [this](uint8_t, const sim::Pdu& rq) { return Serve(rq); };
    }
    // Runtime and entries are replaced under the lock because Serve reads them on the bus's thread
    // while the test thread sets them.
    void setLog(uint32_t runtime, std::vector<TLoggedMessage> entries) {
        std::lock_guard g(logLock);
        uptime = runtime;
        log = std::move(entries);
    }
    // The clear's answer: 0 done, otherwise that exception code.
    std::atomic<uint8_t> clearAnswer{0};
    // Returned as a copy taken under the lock, so the test can inspect it while a worker may still
    // append.
    std::vector<std::thread::id> clearThreads() {
        std::lock_guard g(logLock);
        return clears;
    }

private:
    // rq[2] selects the sub-function: 0x04 clears the log, 0x84 reads it. Each clear records the
    // calling thread so tests can see it did not run on the main thread, and a nonzero clearAnswer
    // yields the exception PDU (66 | 0x80, code) with the log left intact.
    std::optional<sim::Pdu> Serve(const sim::Pdu& rq) {
        std::lock_guard g(logLock);
        if (rq[0] == 66 && rq.size() >= 3 && rq[2] == 0x04) {
            clears.push_back(std::this_thread::get_id());
            if (clearAnswer != 0) return sim::Pdu{static_cast<uint8_t>(66 | 0x80), clearAnswer};
            log.clear();
            // Echoing the request back is the clear's success answer.
            return rq;
        }
        // The read reply is function, 0x00, 0x84, the running time as four big-endian bytes, an
        // entry count byte, then for each entry a four-byte big-endian timestamp and one
        // message-number byte. rq[3] is the first entry sent: with three entries and rq[3] = 1 the
        // count is 2, and a start at or past the end gives 0.
        if (rq[0] == 66 && rq.size() >= 4 && rq[2] == 0x84) {
            sim::Pdu reply = {66, 0x00, 0x84};
            for (int s = 24; s >= 0; s -= 8) reply.push_back(uint8_t(uptime >> s));
            const std::size_t from = rq[3];
            const std::size_t n = from < log.size() ? log.size() - from : 0;
            reply.push_back(uint8_t(n));
            for (std::size_t i = from; i < log.size(); ++i) {
                for (int s = 24; s >= 0; s -= 8) reply.push_back(uint8_t(log[i].Timestamp >> s));
                // Only the low byte of the message number goes out, so -5 is sent as 0xFB.
                reply.push_back(uint8_t(log[i].MessageNr));
            }
            reply.insert(reply.end(), 4, 0);
            return reply;
        }
        return std::nullopt;
    }

    // Guards uptime, log and clears, which Serve touches on the bus's thread and setLog and
    // clearThreads on the test's.
    std::mutex logLock;
    uint32_t uptime = 0;
    std::vector<TLoggedMessage> log;
    std::vector<std::thread::id> clears;
};

// Records the last rows shown and the thread that showed them; available stays empty until the
// controller decides whether the tab exists.
struct EventLogView : IEventLogView {
    std::vector<TEventLogRow> rows;
    std::optional<bool> available;
    std::thread::id shownOn;
    void ShowRows(const std::vector<TEventLogRow>& r) override {
        rows = r;
        shownOn = std::this_thread::get_id();
    }
    void SetAvailable(bool a) override { available = a; }
};

struct EventLogRig : testing::Test {
    EventLogBus bus;
    TFixedFormatMemIniFile store;
    TEventLoopDispatcher loop;
    test::TNullFrameView frameView;
    EventLogView view;
    test::TScriptedUserInterface ui;
    std::unique_ptr<TDeviceFrame> frame;
    std::array<IEnableTarget*, faCount> noTargets{};

    void SetUp() override {
        store.SetText(kDescription);
        bus.add(0x21, "LOGDEV");
        bus.add(0x22, "NOLOG");
    }
    // Waits for both counters to reach zero so no device release or closing frame outlives the bus
    // and loop owned by the rig.
    void TearDown() override {
        close();
        EXPECT_TRUE(until([] {
            return TAdvThreadedModbusMasterDevice::PendingReleases() == 0 &&
                   TDeviceFrame::ClosingFrames() == 0;
        }));
    }
    // The event log view is attached before Start so the rows of the first poll have somewhere to
    // go; an enabled Download is taken as the frame being ready.
    void open(uint8_t id = 0x21) {
        frame = std::make_unique<TDeviceFrame>(TDeviceFrame::TSetup{&bus, id, &store, &loop},
                                               frameView, ui, noTargets, nullptr);
        frame->EventLog().SetView(&view);
        frame->SetWake(TDeviceFrame::Wake_Selected, true);
        frame->Start();
        ASSERT_TRUE(until([&] { return frame->Enable().Enabled(faDownload); }));
    }
    // A frame already closing is only reset, so Close is never called twice on it; otherwise the
    // close callback is awaited before the frame is destroyed.
    void close() {
        if (frame && !frame->Closing()) {
            bool closed = false;
            frame->Close([&] { closed = true; });
            EXPECT_TRUE(until([&] { return closed; }));
        }
        frame.reset();
    }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return loop.runUntil(done, limit);
    }
    // The rows once the device's log has been shown with `entries` entries.
    bool shown(std::size_t entries) {
        // The power-up row is always added, so `entries` entries are shown as entries + 1 rows.
        return until([&] { return view.rows.size() == entries + 1; });
    }
    std::string readFile(const std::string& name) {
        // Binary mode keeps "\r\n" line ends intact for the export checks.
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// With a running time of 1001, which counts as 1000, the entry stamped 1000 is at now and the
// power-up row 1000 seconds earlier; the one stamped 990 is 10 seconds before the first, and 5000
// lies past the running time and gets no time.
TEST_F(EventLogRig, TheDevicesLogIsShownOnTheMainThread) {
    bus.setLog(1001, {{5, 1000}, {-5, 990}, {2, 980}, {5, 5000}});
    open();
    ASSERT_TRUE(shown(3)); // er_0002 has one field: left out
    // ShowRows ran on the test's thread, the one running the loop, so the rows reached the view as
    // a posted copy and not from the polling thread.
    EXPECT_EQ(view.shownOn, std::this_thread::get_id());
    EXPECT_EQ(view.available, true);
    const std::vector<TEventLogRow>& rows = view.rows;
    EXPECT_EQ(rows[0].kind, TEventKind::Came);
    EXPECT_EQ(rows[0].text, "Bus timeout");
    EXPECT_EQ(rows[1].kind, TEventKind::Went);
    ASSERT_TRUE(rows[0].time && rows[1].time && rows[3].time);
    EXPECT_EQ(*rows[0].time - *rows[1].time, 10);
    EXPECT_EQ(*rows[0].time - *rows[3].time, 1000);
    EXPECT_FALSE(rows[2].time); // stamped after the running time
    EXPECT_EQ(rows[3].kind, TEventKind::PowerUp);
    EXPECT_TRUE(frame->Enable().Enabled(faClearEventlogData));
}

// NOLOG's run stages have no GetErrorLog, and the view is told the tab is unavailable.
TEST_F(EventLogRig, ADeviceWithoutAnEventLogHasNoTab) {
    open(0x22);
    EXPECT_EQ(view.available, false);
}

// Each case opens a fresh frame on a log of one entry. Exception 1 disables the command and tells
// it as information, exception 4 leaves it offered and shows an error, and a No sends no clear at
// all.
TEST_F(EventLogRig, ClearAsksFirstRunsOnAWorkerAndTellsEveryOutcome) {
    const struct {
        const char* name;
        TConfirmAnswer answer;
        uint8_t deviceAnswer;
        std::size_t entriesAfter;
        bool enabledAfter;
        std::optional<TMessageKind> box;
    } cases[] = {
        {"no", TConfirmAnswer::No, 0, 1, true, std::nullopt},
        {"cleared", TConfirmAnswer::Yes, 0, 0, false, std::nullopt},
        // The device has no such command: never offered again.
        {"illegal function", TConfirmAnswer::Yes, 1, 1, false, TMessageKind::Information},
        {"refused", TConfirmAnswer::Yes, 4, 1, true, TMessageKind::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.setLog(100, {{1, 50}});
        bus.clearAnswer = c.deviceAnswer;
        ui.Messages.clear();
        ui.Confirms.clear();
        open();
        ASSERT_TRUE(shown(1));
        const std::size_t clearsBefore = bus.clearThreads().size();
        // Consumed by the single confirmation that Execute asks for.
        ui.ConfirmAnswers.push_back({c.answer, {}});
        frame->Execute(faClearEventlogData);
        EXPECT_EQ(ui.Confirms.size(), 1u);
        if (c.answer == TConfirmAnswer::Yes) {
            // Busy right after Execute shows the clear was handed off and has not yet ended when
            // Execute returned.
            EXPECT_TRUE(frame->Busy());
            ASSERT_TRUE(until([&] { return !frame->EventLog().Clearing(); }));
            const auto threads = bus.clearThreads();
            ASSERT_GT(threads.size(), clearsBefore);
            EXPECT_NE(threads.back(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(bus.clearThreads().size(), clearsBefore);
        }
        EXPECT_EQ(frame->EventLog().Rows().size(), c.entriesAfter + 1);
        EXPECT_EQ(frame->Enable().Enabled(faClearEventlogData), c.enabledAfter);
        ASSERT_EQ(ui.Messages.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(ui.Messages[0].Kind, *c.box);
        }
        // Closed in each pass so the next case starts with a new frame and a new poll of the reset
        // log.
        close();
    }
}

// A frame closed while its clear is on the bus keeps the device until the
// clear has ended (the worker uses it).
TEST_F(EventLogRig, CloseWaitsForAClearOnTheBus) {
    bus.setLog(100, {{1, 50}});
    open();
    ASSERT_TRUE(shown(1));
    // The slowed answer keeps the clear on the bus when Close is called below.
    bus.delayMs = 300;
    ui.ConfirmAnswers.push_back({TConfirmAnswer::Yes, {}});
    frame->Execute(faClearEventlogData);
    ASSERT_TRUE(frame->EventLog().Clearing());
    bool closed = false;
    frame->Close([&] { closed = true; });
    EXPECT_EQ(TDeviceFrame::ClosingFrames(), 1);
    ASSERT_TRUE(until([&] { return closed; }));
    // The frame object is not reset yet, so its event log can still be asked after the close
    // callback has run.
    EXPECT_FALSE(frame->EventLog().Clearing());
}

// The 1252 byte 0xFC in er_0001 must reach every export as ü. A name without an extension gets
// ".rtf", ".rtf" writes rich text, and other extensions such as ".TXT" or ".csv" write
// tab-separated lines ended by "\r\n".
TEST_F(EventLogRig, ExportFollowsTheTypedExtensionAndEscapesDeviceText) {
    bus.setLog(100, {{1, 50}, {-1, 60}});
    open();
    ASSERT_TRUE(shown(2));
    const std::string dir = testing::TempDir() + "/eventlog-export";
    std::filesystem::create_directories(dir);
    const std::string fan = "Fan {2}\\ \xC3\xBC"; // the 1252 byte, shown as UTF-8
    ASSERT_EQ(frame->EventLog().Rows()[0].text, fan);

    const struct {
        std::string typed, written;
        bool rich;
    } cases[] = {
        {"log.rtf", "log.rtf", true},
        {"log.TXT", "log.TXT", false},
        {"log", "log.rtf", true},
        {"log.csv", "log.csv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ui.SaveAnswers = {dir + "/" + c.typed};
        frame->Execute(faSaveEventlogData);
        const std::string text = readFile(dir + "/" + c.written);
        ASSERT_FALSE(text.empty());
        if (!c.rich) {
            EXPECT_NE(text.find("\t1\t" + fan + "\r\n"), std::string::npos);
            EXPECT_NE(text.find("\t-1\t" + fan + "\r\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(text.rfind("{\\rtf1", 0), 0u);
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
        EXPECT_NE(text.find("{\\b\\cf1 Fan \\{2\\}\\\\ \\u252?}"), std::string::npos);
        EXPECT_NE(text.find("{\\b\\cf2 Fan \\{2\\}\\\\ \\u252?}"), std::string::npos);
    }
    // No message box appeared, so every export in the cases was written without a failure being
    // told.
    EXPECT_TRUE(ui.Messages.empty());
}

} // namespace
} // namespace kalvo
