// The device management actions through a scripted user interface and a
// fake device list, on an in-process simulated bus: the available IDs, the
// scan with its progress and cancel, add by serial number and move with
// their refusals and the unlock/lock bracket as it went out on the wire.
#include "shell/DeviceManagement.h"

#include "engine/AdvModbusMasterDevice.h"
#include "model/ServiceConstants.h"
#include "shell/ScriptedUserInterface.h"
#include "support/SimBusLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Shared record that every scripted progress dialog writes into. opened counts dialogs ever
// started and open counts those still alive, since the ScriptedProgress constructor increments it
// and the destructor decrements it, so open returning to 0 proves a scan closed its dialog.
// cancelled is what Cancelled() reports, letting a test simulate Escape.
struct ProgressLog {
    int opened = 0, open = 0;
    std::string caption;
    std::pair<int, int> range{0, 0};
    int position = 0;
    bool cancelled = false;
};

// A progress dialog without a window; it holds a reference to the log, so the log must outlive
// every dialog made from it.
class ScriptedProgress : public IProgress {
public:
    explicit ScriptedProgress(ProgressLog& log) : FLog(log) { ++FLog.open; }
    ~ScriptedProgress() override { --FLog.open; }
    void SetRange(int min, int max) override { FLog.range = {min, max}; }
    void SetPosition(int position) override { FLog.position = position; }
    // Text is not recorded; no test checks it.
    void SetText(const std::string&) override {}
    bool Cancelled() const override { return FLog.cancelled; }

private:
    ProgressLog& FLog;
};

// The scripted user interface, extended so that StartProgress hands out dialogs bound to its own
// progress record; the second argument of StartProgress is ignored.
class UserInterface : public test::TScriptedUserInterface {
public:
    ProgressLog progress;
    std::unique_ptr<IProgress> StartProgress(const std::string& caption, int) override {
        ++progress.opened;
        progress.caption = caption;
        return std::make_unique<ScriptedProgress>(progress);
    }
};

// A fake device list. Entries stay in insertion order and are never sorted, so ListedIds shows the
// order in which the management added them; calls to MarkCommunicating and BusyChanged are
// recorded for later assertions.
class Host : public IDeviceListHost {
public:
    explicit Host(tModbusMasterProtocol* p) : protocol(p) {}
    tModbusMasterProtocol* protocol;
    std::vector<std::pair<uint8_t, std::string>> entries;
    std::vector<uint8_t> communicating;
    std::optional<uint8_t> selected;
    // Owned here; SelectedLiveDevice returns null unless a test sets it, as the move cases do.
    std::unique_ptr<TAdvModbusMasterDevice> live; // the selected entry's device
    std::vector<bool> busy;
    // The default-list text as the management reads and writes it; the steps below show that
    // removing the last default writes "0" back.
    std::string defaults = "0";
    // Pair of (add, remove) flags, overwritten on each SetDefaultActionsSelected call.
    std::pair<bool, bool> defaultSelected{true, false};

    tModbusMasterProtocol* Protocol() override { return protocol; }
    // A duplicate ID is refused with false and nothing is added.
    bool AddDeviceEntry(uint8_t id, const std::string& table) override {
        if (has(id)) return false;
        entries.emplace_back(id, table);
        return true;
    }
    // Removes every entry with this ID; an ID that is not listed is a no-op.
    void DeleteDeviceEntry(uint8_t id) override {
        std::erase_if(entries, [&](auto& e) { return e.first == id; });
    }
    std::vector<uint8_t> ListedIds() override {
        std::vector<uint8_t> ids;
        for (auto& e : entries) ids.push_back(e.first);
        return ids;
    }
    std::optional<uint8_t> SelectedId() override { return selected; }
    TAdvModbusMasterDevice* SelectedLiveDevice() override { return live.get(); }
    void MarkCommunicating(uint8_t id) override { communicating.push_back(id); }
    void BusyChanged(bool b) override { busy.push_back(b); }
    std::string DefaultDevices() override { return defaults; }
    void SetDefaultDevices(const std::string& text) override { defaults = text; }
    void SetDefaultActionsSelected(bool add, bool remove) override {
        defaultSelected = {add, remove};
    }
    bool has(uint8_t id) const {
        return std::any_of(entries.begin(), entries.end(), [&](auto& e) { return e.first == id; });
    }
};

// IDs 1 to 255 in ascending order; 0 is left out, which matches AddDeviceEntry(256) being refused
// below.
std::vector<int> allIds() {
    std::vector<int> ids;
    for (int id = 1; id <= 255; ++id) ids.push_back(id);
    return ids;
}

// One bus, list and user for one case of a table.
struct Session {
    // Member order matters: the line is built before the host that points at it, and the
    // management is built last from h, u and ids. Members are destroyed in reverse, so the
    // management goes before the line it talks to.
    test::SimBusLine l;
    Host h{&l};
    UserInterface u;
    std::vector<int> ids = allIds();
    int done = 0;
    std::unique_ptr<TDeviceManagement> m;
    // done counts finished actions; the refusal cases wait on it only when something went out on
    // the bus.
    explicit Session(IDispatcher* loop) : m(std::make_unique<TDeviceManagement>(h, u, ids, loop)) {
        m->SetOnActionFinished([this] { ++done; });
    }
};

// Fixture with the same ordering as Session: dm is constructed from members declared above it and
// is destroyed before them.
struct Management : ::testing::Test {
    TEventLoopDispatcher loop;
    test::SimBusLine line;
    UserInterface ui;
    Host host{&line};
    std::vector<int> available = allIds();
    TDeviceManagement dm{host, ui, available, &loop};
    int finished = 0;

    Management() {
        // With a pause of zero, scans run straight through; tests that need a scan to stay busy
        // raise the pause to 60000.
        dm.SetScanPauseMs(0);
        dm.SetOnActionFinished([this] { ++finished; });
    }
    // The index of id among the available IDs, as the selection dialog lists them.
    int indexOf(int id) const {
        // Returns available.size() if id is absent, because find yields end. Example: with IDs 1
        // to 255, indexOf(4) is 3; once 7 has been erased, indexOf(8) is 6.
        return static_cast<int>(std::find(available.begin(), available.end(), id) -
                                available.begin());
    }
    // Queues the answer for the next selection dialog; queued answers are consumed in the order
    // they were pushed.
    void select(int id) { ui.SelectAnswers.push_back({indexOf(id)}); }
    bool waitFinished(int n = 1) {
        // Runs the event loop until n actions have finished or 30 s pass; it returns false on
        // timeout, which is why callers ASSERT it.
        return loop.runUntil([&] { return finished >= n; }, 30s);
    }
    bool sorted() const {
        // Ascending order with no two equal neighbours, so a duplicated ID also fails the check.
        return std::is_sorted(available.begin(), available.end()) &&
               std::adjacent_find(available.begin(), available.end()) == available.end();
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> e;
        for (auto& m : ui.Messages)
            if (m.Kind == TMessageKind::Error) e.push_back(m.Text);
        return e;
    }
    // The requests of one function code, as "unit:sub" texts.
    std::vector<std::string> wire(uint8_t fc) {
        // For each logged request whose first PDU byte is fc, this builds "unit:sub", where sub is
        // the big-endian 16-bit value in PDU bytes 1 and 2, or -1 when the PDU is shorter than 3
        // bytes. Example: unit 0 with PDU {fc, 0x00, 0x01} gives "0:1".
        std::vector<std::string> out;
        for (auto& r : line.log())
            if (r.pdu[0] == fc)
                out.push_back(std::to_string(r.unit) + ":" +
                              std::to_string(r.pdu.size() >= 3 ? (r.pdu[1] << 8 | r.pdu[2]) : -1));
        return out;
    }
    bool locked(uint8_t id) {
        // The lambda handles a missing device, so an ID with no device reads as unlocked.
        return line.withDevice(id, [](sim::SimDevice* d) { return d && d->service.locked(); });
    }
};

TEST_F(Management, AvailableIdsStayInOrderThroughAddAndRemove) {
    // Add by ID: the dialog lists the available IDs, first selected.
    select(4);
    dm.AddDeviceExecute();
    ASSERT_EQ(ui.SelectCalls.size(), 1u);
    EXPECT_EQ(ui.SelectCalls[0].Caption, "Select Device ID");
    EXPECT_EQ(ui.SelectCalls[0].Items.front(), "1");
    EXPECT_EQ(ui.SelectCalls[0].Selected, 0);
    EXPECT_TRUE(host.has(4));
    EXPECT_FALSE(dm.AddDeviceEntry(4));      // listed already
    // 265 is truncated to its low byte, so ID 9 is added.
    EXPECT_TRUE(dm.AddDeviceEntry(256 + 9)); // its low 8 bits
    EXPECT_FALSE(dm.AddDeviceEntry(256));    // 0 is never available
    dm.AddDeviceExecute();                   // cancelled: nothing
    EXPECT_EQ(host.entries.size(), 2u);
    // 255 IDs minus the two now listed, 4 and 9.
    EXPECT_EQ(available.size(), 253u);
    host.selected = 4;
    dm.RemoveDeviceExecute();
    EXPECT_FALSE(host.has(4));
    // Removing 4 puts it back into the available IDs at its sorted place.
    EXPECT_TRUE(sorted());
    dm.AddDeviceEntry(200);
    // Remove All asks first: No keeps the list.
    ui.ConfirmAnswers.push_back({TConfirmAnswer::No});
    dm.RemoveAllDevicesExecute();
    // The two listed devices are 9 and 200.
    EXPECT_EQ(ui.Confirms.back(), "Remove all 2 devices from the list?");
    EXPECT_EQ(host.entries.size(), 2u);
    ui.ConfirmAnswers.push_back({TConfirmAnswer::Yes});
    dm.RemoveAllDevicesExecute();
    EXPECT_TRUE(host.entries.empty());
    // With everything removed, the available IDs are again exactly 1 to 255 in order.
    EXPECT_EQ(available, allIds());
}

TEST_F(Management, DefaultListThroughItsThreeActions) {
    dm.AddDeviceEntry(4);
    dm.AddDeviceEntry(7);
    dm.AddDeviceEntry(12);
    host.defaults = "12";
    host.selected = 4;
    struct Step {
        const char* name;
        std::function<void()> run;
        const char* defaults;
        std::pair<bool, bool> selected; // add, remove
        bool anyNonDefault;
    };
    // Each step runs cumulatively on the result of the previous one. Trace: "12" plus 4 appends,
    // giving "12,4"; adding 4 again changes nothing; add all appends only the missing 7; removing
    // 12 empties the list, written as "0"; add all then follows list order, giving "4,7,12", with
    // both flags false because nothing is selected.
    const Step steps[] = {
        {"add 4", [&] { dm.AddDeviceToDefaultExecute(); }, "12,4", {false, true}, true},
        {"add 4 again", [&] { dm.AddDeviceToDefaultExecute(); }, "12,4", {false, true}, true},
        {"add all", [&] { dm.AddAllDevicesToDefaultExecute(); }, "12,4,7", {false, true}, false},
        {"remove 4", [&] { dm.RemoveDeviceFromDefaultExecute(); }, "12,7", {true, false}, true},
        {"remove 7",
         [&] {
             host.selected = 7;
             dm.RemoveDeviceFromDefaultExecute();
         },
         "12",
         {true, false},
         true},
        {"remove 12",
         [&] {
             host.selected = 12;
             dm.RemoveDeviceFromDefaultExecute();
         },
         "0",
         {true, false},
         true},
        {"add all without a selection",
         [&] {
             host.selected.reset();
             dm.AddAllDevicesToDefaultExecute();
         },
         "4,7,12",
         {false, false},
         false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.run();
        EXPECT_EQ(host.defaults, s.defaults);
        EXPECT_EQ(host.defaultSelected, s.selected);
        EXPECT_EQ(dm.AnyNonDefaultDevice(), s.anyNonDefault);
    }
}

TEST_F(Management, AddByIdAsTypeSkipsListedIdsAndEmptyRanges) {
    struct Case {
        int first, last;
        std::vector<uint8_t> added;
    };
    // An inverted range, 10 down to 5, adds nothing; 5 to 10 adds every ID in it except 7, which
    // is already listed.
    const Case cases[] = {{10, 5, {}}, {5, 10, {5, 6, 8, 9, 10}}};
    for (const auto& c : cases) {
        host.entries = {{7, ""}};
        available = allIds();
        std::erase(available, 7);
        // Answers are consumed in dialog order: type first (index 1, "R60"), then the first ID,
        // then the last ID.
        ui.SelectAnswers.push_back({1}); // the second type
        select(c.first);
        select(c.last);
        dm.AddDeviceByIdAsTypeExecute({"R48", "R60"});
        std::vector<uint8_t> added;
        for (auto& [id, table] : host.entries)
            if (id != 7) {
                added.push_back(id);
                EXPECT_EQ(table, "R60");
            }
        EXPECT_EQ(added, c.added);
        EXPECT_TRUE(sorted());
    }
    // The last three selection calls are those of the second case.
    const auto n = ui.SelectCalls.size();
    EXPECT_EQ(ui.SelectCalls[n - 3].Caption, "Select Device Type");
    EXPECT_EQ(ui.SelectCalls[n - 2].Caption, "Select First Device ID");
    EXPECT_EQ(ui.SelectCalls[n - 1].Caption, "Select Last Device ID");
}

TEST_F(Management, ScanProbesOnlyUnlistedIdsAndAddsWhatAnswers) {
    // Only IDs 2, 3 and 6 answer on the line; 3 and 4 are listed beforehand.
    for (uint8_t id : {2, 3, 6}) line.add(id);
    dm.AddDeviceEntry(3);
    dm.AddDeviceEntry(4);
    dm.Scan1To10Execute();
    // The scan runs asynchronously: the management is busy right after the call returns, and
    // ui.Busy counts it.
    EXPECT_TRUE(dm.Busy());
    EXPECT_EQ(ui.Busy, 1);
    ASSERT_TRUE(waitFinished());
    std::vector<uint8_t> probed;
    for (auto& r : line.log()) probed.push_back(r.unit);
    // Listed IDs 3 and 4 are never probed; every other ID from 1 to 10 is probed once, in
    // ascending order.
    EXPECT_EQ(probed, (std::vector<uint8_t>{1, 2, 5, 6, 7, 8, 9, 10}));
    // Found devices are appended after the entries that were already listed.
    EXPECT_EQ(host.ListedIds(), (std::vector<uint8_t>{3, 4, 2, 6}));
    EXPECT_EQ(host.communicating, (std::vector<uint8_t>{2, 6}));
    EXPECT_EQ(dm.LastDetectedId(), 6);
    EXPECT_EQ(ui.progress.caption, "Scanning For Devices");
    EXPECT_EQ(ui.progress.opened, 1);
    EXPECT_EQ(ui.progress.open, 0); // closed by the end of the scan
    EXPECT_EQ(ui.progress.position, ui.progress.range.second);
    EXPECT_FALSE(dm.Busy());
    EXPECT_EQ(ui.Busy, 0);
    EXPECT_EQ(host.busy, (std::vector<bool>{true, false}));
    EXPECT_TRUE(sorted());
}

// With nothing to scan the dialog used to open after the scan had already
// finished, and then stayed open.
TEST_F(Management, NothingToScanShowsNoDialog) {
    // All ten IDs are listed, so the scan has no ID to probe.
    for (int id = 1; id <= 10; ++id) dm.AddDeviceEntry(id);
    dm.Scan1To10Execute();
    EXPECT_EQ(ui.progress.opened, 0);
    EXPECT_FALSE(dm.Busy());
    EXPECT_TRUE(line.log().empty());
}

TEST_F(Management, CancelStopsTheScanAtOnceAndKeepsWhatWasFound) {
    line.add(1);
    line.add(90);
    line.delayMs = 20; // 100 probes: two seconds at least
    dm.Scan(1, 100);
    // Waits until the scan has found ID 1 before cancelling, so one device is known to be kept.
    ASSERT_TRUE(loop.runUntil([&] { return host.has(1); }, 30s));
    ui.progress.cancelled = true; // Escape in the dialog
    ASSERT_TRUE(waitFinished());
    EXPECT_FALSE(dm.Busy());
    EXPECT_EQ(ui.progress.open, 0);
    EXPECT_TRUE(host.has(1));
    // The probe in flight ends; nothing goes out after it.
    loop.runUntil([] { return false; }, 200ms);
    const auto probes = line.log().size();
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(line.log().size(), probes);
    // Under 90 probes means the scan never reached the device at 90.
    EXPECT_LT(probes, 90u);
    EXPECT_FALSE(host.has(90));
    // The window may also cancel directly; a second scan runs normally.
    ui.progress.cancelled = false;
    // The long pause keeps this scan from ending on its own, so Busy being false right after
    // CancelScan shows that the cancel ends it synchronously.
    dm.SetScanPauseMs(60000);
    dm.Scan(2, 10);
    dm.CancelScan();
    EXPECT_FALSE(dm.Busy());
    EXPECT_EQ(ui.progress.open, 0);
}

TEST_F(Management, AddBySerialNumberGivesTheDeviceTheNewId) {
    // Serial numbers 777 and 778 sit at IDs 3 and 4; "$309" is 0x309, which is 3 × 256 + 9 = 777.
    line.add(3, 777);
    line.add(4, 778);
    select(5);
    ui.InputAnswers.push_back("$309"); // 777
    dm.AddDeviceBySNExecute();
    EXPECT_TRUE(dm.Busy());
    ASSERT_TRUE(waitFinished());
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(host.has(5));
    EXPECT_TRUE(line.withDevice(5, [](sim::SimDevice* d) { return d && d->serialNumber == 777; }));
    EXPECT_TRUE(line.withDevice(4, [](sim::SimDevice* d) { return d != nullptr; }));
    EXPECT_TRUE(locked(5));
    // Probe, three times unlock and set ID by serial number, three locks, probe.
    EXPECT_EQ(wire(8), (std::vector<std::string>{"5:0", "5:0", "5:0"}));
    // Unlock (sub 0), lock (sub 1) and the ID change by serial number all go to unit 0, the
    // broadcast address, while only the probes use function 8 at unit 5.
    EXPECT_EQ(wire(kFuncAccess),
              (std::vector<std::string>{"0:0", "0:0", "0:0", "0:1", "0:1", "0:1"}));
    EXPECT_EQ(wire(kFuncComm), (std::vector<std::string>{"0:3", "0:3", "0:3"}));
    EXPECT_FALSE(dm.Busy());
}

TEST_F(Management, AddBySerialNumberRefusals) {
    struct Case {
        const char* name;
        std::string serial;
        std::function<void(test::SimBusLine&)> setup;
        const char* message; // "" when it works
        bool sent;           // anything went out on the wire
    };
    // sent false marks a refusal that happens before any bus traffic; 4294967297 is 2^32 + 1 and
    // 0x100000000 is 2^32, both one past the 32-bit range.
    const Case cases[] = {
        {"not decimal", "12ab", nullptr, "Invalid serialnumber", false},
        {"above 32 bits", "4294967297", nullptr, "Invalid serialnumber", false},
        {"negative", "-1", nullptr, "Invalid serialnumber", false},
        {"empty", "", nullptr, "Invalid serialnumber", false},
        {"hex above 32 bits", "0x100000000", nullptr, "Invalid serialnumber", false},
        {"ID busy", "777", [](auto& l) { l.add(5); }, "ID already active on bus", true},
        // A device answering with an exception is a device all the same.
        {"ID answers an exception", "777",
         [](auto& l) {
             l.add(5);
             l.answerWithException(5, 4);
         },
         "ID already active on bus", true},
        {"no such serial number", "778", nullptr, "Detecting device failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session ss(&loop);
        auto& l = ss.l;
        auto& h = ss.h;
        auto& u = ss.u;
        auto& m = *ss.m;
        l.add(3, 777);
        if (c.setup) c.setup(l);
        // Index 4 among IDs 1 to 255 is ID 5.
        u.SelectAnswers.push_back({4}); // ID 5
        u.InputAnswers.push_back(c.serial);
        m.AddDeviceBySNExecute();
        // Refusals that send nothing report synchronously, so the test waits for the finished
        // count only when something went out.
        if (c.sent) {
            ASSERT_TRUE(loop.runUntil([&] { return ss.done > 0; }, 30s));
        }
        ASSERT_EQ(u.Messages.size(), 1u);
        EXPECT_EQ(u.Messages[0].Kind, TMessageKind::Error);
        EXPECT_EQ(u.Messages[0].Text, c.message);
        EXPECT_FALSE(h.has(5));
        EXPECT_EQ(!l.log().empty(), c.sent);
        // Nothing went out on broadcast unless the ID was free.
        const bool free = std::string(c.message) == "Detecting device failed";
        for (auto& r : l.log()) EXPECT_TRUE(free || r.unit != 0);
        // The device with serial number 777 stays at ID 3 in every refused case.
        EXPECT_TRUE(l.withDevice(3, [](sim::SimDevice* d) { return d != nullptr; }));
    }
    // The same digits after "$" are hexadecimal; "0x" too.
    EXPECT_EQ(ParseSerialNumber("$12ab"), 0x12abu);
    EXPECT_EQ(ParseSerialNumber("0xFFFFFFFF"), 0xFFFFFFFFu);
    // 4294967295 is the largest 32-bit value and is accepted.
    EXPECT_EQ(ParseSerialNumber("4294967295"), 4294967295u);
}

// One move case. hasLock sets whether the simulated device has a lock; endsAt is the ID where a
// device must exist afterwards.
struct MoveCase {
    const char* name;
    std::function<void(test::SimBusLine&)> setup;
    bool hasLock;
    const char* message;
    std::vector<std::string> access; // unlock (sub 0) and lock (sub 1) as they went out
    uint8_t endsAt;                  // where the device is afterwards
};

TEST_F(Management, MoveDeviceIdKeepsTheLockBracketOnEveryWayOut) {
    // A successful move unlocks at the old ID 3 and locks at the new ID 8; a refused move unlocks
    // and locks at 3; a device without a lock sees only the unlock.
    const MoveCase cases[] = {
        {"moved", nullptr, true, "", {"3:0", "8:1"}, 8},
        {"ID busy", [](auto& l) { l.add(8); }, true, "ID already active on bus", {"3:0", "3:1"}, 3},
        {"ID answers an exception",
         [](auto& l) {
             l.add(8);
             l.answerWithException(8, 6);
         },
         true,
         "ID already active on bus",
         {"3:0", "3:1"},
         3},
        {"ID answers garbage",
         [](auto& l) {
             l.add(8);
             l.corruptEcho(8);
         },
         true,
         "ID already active on bus",
         {"3:0", "3:1"},
         3},
        // A device without a lock answers the unlock with 1: no lock follows.
        {"no lock", nullptr, false, "", {"3:0"}, 8},
        {"no lock, ID busy",
         [](auto& l) { l.add(8); },
         false,
         "ID already active on bus",
         {"3:0"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session ss(&loop);
        auto& l = ss.l;
        auto& h = ss.h;
        auto& u = ss.u;
        auto& m = *ss.m;
        auto& ids = ss.ids;
        // add returns the simulated device, so its lock capability can be set before the move.
        l.add(3).service.state.hasLock = c.hasLock;
        if (c.setup) c.setup(l);
        m.AddDeviceEntry(3);
        h.selected = 3;
        // The move goes through the selected entry's live device at ID 3.
        h.live = std::make_unique<TAdvModbusMasterDevice>(&l, 3, "live");
        u.SelectAnswers.push_back({6}); // ID 8 (3 is listed)
        u.ConfirmAnswers.push_back({TConfirmAnswer::Yes});
        m.MoveDeviceIdExecute();
        EXPECT_EQ(u.Confirms.at(0), "Move device 3 to ID 8?");
        ASSERT_TRUE(loop.runUntil([&] { return ss.done > 0; }, 30s));
        EXPECT_EQ(u.SelectCalls.at(0).Caption, "Select New Device ID");
        std::vector<std::string> access;
        for (auto& r : l.log())
            if (r.pdu[0] == kFuncAccess)
                access.push_back(std::to_string(r.unit) + ":" + std::to_string(r.pdu[2]));
        EXPECT_EQ(access, c.access);
        EXPECT_TRUE(l.withDevice(c.endsAt, [](sim::SimDevice* d) { return d != nullptr; }));
        if (c.hasLock) {
            EXPECT_TRUE(
                l.withDevice(c.endsAt, [](sim::SimDevice* d) { return d->service.locked(); }));
        }
        if (*c.message) {
            ASSERT_EQ(u.Messages.size(), 1u);
            EXPECT_EQ(u.Messages[0].Text, c.message);
            EXPECT_TRUE(h.has(3));
            EXPECT_FALSE(h.has(8));
        } else {
            EXPECT_TRUE(u.Messages.empty());
            EXPECT_FALSE(h.has(3));
            EXPECT_TRUE(h.has(8));
            // On success the old ID 3 is available again.
            EXPECT_TRUE(std::find(ids.begin(), ids.end(), 3) != ids.end());
        }
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
}

// Closing the connection during a scan or an ID change: the protocol object
// may go only once nothing of the management uses it any more. Freed here
// right after the stop reported back, then the management goes (as at the
// program's end): AddressSanitizer sees any use of the freed line.
TEST(ManagementStop, BusWorkEndsBeforeTheProtocolObjectMayGo) {
    // Each case builds its own loop, line and management. The line is held by unique_ptr so that
    // it can be freed before the management, exposing any late use.
    struct Case {
        const char* name;
        std::function<void(TDeviceManagement&, UserInterface&)> start;
    };
    const Case cases[] = {
        {"scan",
         [](TDeviceManagement& m, UserInterface&) {
             m.SetScanPauseMs(0);
             m.Scan(1, 100);
         }},
        {"add by serial number",
         [](TDeviceManagement& m, UserInterface& ui) {
             ui.SelectAnswers.push_back({4}); // ID 5
             ui.InputAnswers.push_back("777");
             m.AddDeviceBySNExecute();
         }},
    };
    for (const auto& c : cases) {
        TEventLoopDispatcher loop;
        auto line = std::make_unique<test::SimBusLine>();
        Host host{line.get()};
        UserInterface ui;
        std::vector<int> ids = allIds();
        int finished = 0;
        auto m = std::make_unique<TDeviceManagement>(host, ui, ids, &loop);
        m->SetOnActionFinished([&] { ++finished; });
        line->add(3, 777);
        // The delay keeps bus work in flight when the stop is requested.
        line->delayMs = 30;
        c.start(*m, ui);
        // Waits until the first request has gone out, so the stop meets running work.
        ASSERT_TRUE(loop.runUntil([&] { return !line->log().empty(); }, 30s)) << c.name;
        EXPECT_GT(m->BusWorkCount(), 0) << c.name;
        int finishedAtStop = -1;
        m->StopBusWork([&] { finishedAtStop = finished; });
        EXPECT_EQ(finishedAtStop, -1) << c.name << ": reported back, never inside the call";
        ASSERT_TRUE(loop.runUntil([&] { return finishedAtStop >= 0; }, 30s)) << c.name;
        // 1 means the action's own finished callback ran before the stop's callback.
        EXPECT_EQ(finishedAtStop, 1) << c.name << ": the action ended first";
        EXPECT_EQ(m->BusWorkCount(), 0) << c.name;
        EXPECT_FALSE(m->Busy()) << c.name;
        // The protocol object is freed first and the management second, matching the order at the
        // program's end.
        line.reset(); // the connection closes and frees the protocol object
        m.reset();
    }
}

TEST_F(Management, ActionsWaitWhileBusyAndNeedAConnection) {
    // The long pause keeps the scan busy for the rest of the test.
    dm.SetScanPauseMs(60000);
    line.add(1);
    dm.Scan(1, 5);
    ASSERT_TRUE(dm.Busy());
    select(9);
    dm.AddDeviceExecute();
    dm.RemoveAllDevicesExecute();
    dm.Scan(6, 10); // a second scan while one runs
    // While busy, add, remove-all and a second scan open no dialog; the queued answers stay
    // unused.
    EXPECT_TRUE(ui.SelectCalls.empty());
    EXPECT_EQ(ui.progress.opened, 1);
    dm.CancelScan();
    // Without a protocol, neither add by serial number nor a scan opens a dialog.
    host.protocol = nullptr;
    select(9);
    ui.InputAnswers.push_back("1");
    dm.AddDeviceBySNExecute();
    dm.Scan(1, 5);
    EXPECT_TRUE(ui.SelectCalls.empty());
    EXPECT_EQ(ui.progress.opened, 1);
}

} // namespace
} // namespace kalvo
