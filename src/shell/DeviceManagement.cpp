/*
 * Handles the device list's add, remove, move-ID, default-list and scan actions, keeping
 * FAvailableIds, a sorted list of IDs not yet listed, in step with the host's entries. Bus work
 * (adding by serial number, moving an ID) runs through RunOnWorker on a TExtThread and reports
 * back through the dispatcher, or runs inline when there is no dispatcher. A scan uses a scanner
 * with synchronous events plus a watch thread that posts Watch every kWatchMs. FBusy blocks new
 * actions while bus work runs, FAlive lets posted steps drop once the controller is gone, and
 * StopBusWork queues callbacks that CheckIdle releases once no worker, scanner or retired scanner
 * is left.
 */
#include "shell/DeviceManagement.h"

#include "common/StringListTypes.h"
#include "engine/AdvModbusMasterDevice.h"
#include "model/ServiceConstants.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kalvo {

namespace {

// Tries of the commands, as the window has always sent them: the probe for
// a busy ID is asked twice, everything on broadcast once (nothing answers).
constexpr int kProbeTries = 2;
constexpr int kNoRetry = 1;
constexpr int kRelockTries = 2;
constexpr int kBroadcastRepeats = 3;
// How often the progress dialog's Cancel and the stopped scanners are
// looked at.
constexpr int kWatchMs = 100;

const char* const kSelectDeviceId = "Select Device ID";

} // namespace

// A leading "$" or "0x"/"0X" switches to hex. Any other character, an empty digit string or a
// value above 32 bits gives none. Example "$1F": base 16, '1' gives 1, 'F' gives 'f' - 'a' + 10 =
// 15, so v = 1*16 + 15 = 31. "0x" alone is empty after the erase and gives none, while "0" alone
// stays decimal because the 0x test needs two characters.
std::optional<uint32_t> ParseSerialNumber(const std::string& text) {
    std::string digits = text;
    int base = 10;
    if (!digits.empty() && digits[0] == '$') {
        digits.erase(0, 1);
        base = 16;
    } else if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
        base = 16;
    }
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        int d;
        if (std::isdigit(u))
            d = c - '0';
        else if (base == 16 && std::isxdigit(u))
            d = std::tolower(u) - 'a' + 10;
        else
            return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checked after each digit, so the 64-bit value never overflows: at most 0xFFFFFFFF times
        // 16 plus 15 still fits.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Done gives an empty text; only ProbeFailed appends the bus result's text.
std::string IdChangeMessage(const TIdChangeResult& r) {
    switch (r.Outcome) {
    case TIdChange::Done:
        return "";
    case TIdChange::IdActive:
        return "ID already active on bus";
    case TIdChange::DetectFailed:
        return "Detecting device failed";
    case TIdChange::ChangeFailed:
        return "Changing ID failed";
    case TIdChange::ProbeFailed:
        break;
    }
    return "Detecting device failed: " + ModExceptionToStr(r.Result);
}

// A temporary device object at id; the answer to one ReturnQueryData request, tried up to tries
// times, is the probe's result.
TModException ProbeId(tModbusMasterProtocol* protocol, uint8_t id, int tries) {
    TModbusMasterDevice probe(protocol, id, "probe");
    return probe.ReturnQueryData(2, tries);
}

namespace {
// What a probe of an ID that should be free says: a port that is closed is
// no answer either way.
std::optional<TIdChangeResult> RefuseTakenId(TModException probe) {
    // Only a timeout means the ID is free, and none lets the caller go on. Any other answer, even
    // an exception reply, means something already sits at that address.
    if (probe == meTimeout) return std::nullopt;
    if (probe == mePortClosed) return TIdChangeResult{TIdChange::ProbeFailed, probe};
    return TIdChangeResult{TIdChange::IdActive, probe};
}
} // namespace

// Refused when newId already answers. Success is only judged by the device answering at newId
// after the broadcasts, because the broadcasts themselves never report anything.
TIdChangeResult AddBySerialOnBus(tModbusMasterProtocol* protocol, uint8_t newId, uint32_t serial) {
    if (auto refused = RefuseTakenId(ProbeId(protocol, newId, kProbeTries))) return *refused;
    // Nothing answers on address 0: each request is sent once and taken as
    // done, so each is repeated instead.
    TAdvModbusMasterDevice broadcast(protocol, 0, "broadcast");
    for (int i = 0; i < kBroadcastRepeats; ++i) {
        broadcast.Unlock(kNoRetry);
        broadcast.SetIdSn(newId, serial, kNoRetry);
    }
    // The lock rounds come after every unlock-and-set round, and each one is repeated for the same
    // reason.
    for (int i = 0; i < kBroadcastRepeats; ++i) broadcast.Lock(kNoRetry);
    const TModException found = ProbeId(protocol, newId, kNoRetry);
    if (found != meOk) return {TIdChange::DetectFailed, found};
    return {};
}

// Every failure path puts the lock back at the device's current ID, and success puts it back at
// newId. An ID other than device.Id() is locked through a temporary device object. newId 0 is
// refused after the unlock with meIllegalDataValue.
TIdChangeResult MoveIdOnBus(TAdvModbusMasterDevice& device, uint8_t newId) {
    const TModException unlock = device.Unlock(kNoRetry);
    // A device that answers the unlock with 1 has no lock to put back.
    const bool relock = unlock != meIllegalFunction;
    auto lockAt = [&](uint8_t id) {
        if (!relock) return;
        if (id == device.Id()) {
            device.Lock(kRelockTries);
            return;
        }
        TAdvModbusMasterDevice moved(device.Protocol(), id, "moved");
        moved.Lock(kRelockTries);
    };
    if (newId == 0) {
        lockAt(device.Id());
        return {TIdChange::ChangeFailed, meIllegalDataValue};
    }
    if (auto refused = RefuseTakenId(ProbeId(device.Protocol(), newId, kProbeTries))) {
        lockAt(device.Id());
        return *refused;
    }
    const TModException set = device.SetId(newId, kNoRetry);
    if (set != meOk) {
        lockAt(device.Id());
        return {TIdChange::ChangeFailed, set};
    }
    lockAt(newId);
    return {};
}

// ---------------------------------------------------------------- controller

TDeviceManagement::TDeviceManagement(IDeviceListHost& host, IUserInterface& ui,
                                     std::vector<int>& availableIds, IDispatcher* dispatcher)
    : FHost(host), FUi(ui), FAvailableIds(availableIds), FDispatcher(dispatcher) {}

// FAlive goes false first, so steps already posted by the worker or the watch thread return
// without touching this object. Then the threads and scanners go, and the worker is waited for
// before the busy state is ended.
TDeviceManagement::~TDeviceManagement() {
    *FAlive = false;
    FWatch.reset();
    FScanner.reset();
    FRetired.clear();
    FProgress.reset();
    if (FWorker) FWorker->WaitFor();
    if (FBusy) FUi.EndBusy();
    // The bus work has ended now: whoever waits for that goes on (a close
    // that was under way when the program quit).
    for (auto& fn : std::exchange(FWhenIdle, {})) {
        if (FDispatcher)
            FDispatcher->post(std::move(fn));
        else
            fn();
    }
}

// Only the low byte counts: 257 becomes 1. The ID must be in FAvailableIds, whose binary search
// needs it sorted ascending, and it is erased only after the host accepted the entry, so a refused
// add leaves it available.
bool TDeviceManagement::AddDeviceEntry(int id, const std::string& forcedTable) {
    const int low = id & 0xFF;
    auto at = std::lower_bound(FAvailableIds.begin(), FAvailableIds.end(), low);
    if (at == FAvailableIds.end() || *at != low) return false;
    if (!FHost.AddDeviceEntry(static_cast<uint8_t>(low), forcedTable)) return false;
    FAvailableIds.erase(at);
    return true;
}

// The host entry is deleted even for ID 0, but 0 never goes back into the available list. Any
// other ID is inserted at its sorted place, never twice.
void TDeviceManagement::RemoveDeviceEntry(uint8_t id) {
    FHost.DeleteDeviceEntry(id);
    if (id == 0) return;
    auto at = std::lower_bound(FAvailableIds.begin(), FAvailableIds.end(), int{id});
    if (at == FAvailableIds.end() || *at != id) FAvailableIds.insert(at, id);
}

std::vector<std::string> TDeviceManagement::AvailableTexts() const {
    std::vector<std::string> texts;
    texts.reserve(FAvailableIds.size());
    for (int id : FAvailableIds) texts.push_back(std::to_string(id));
    return texts;
}

// The texts are built in the same order as FAvailableIds, so the picked index maps straight back
// to an ID. A cancel or an index out of range gives none, and so does an empty list, with no
// dialog at all.
std::optional<int> TDeviceManagement::SelectAvailable(const std::string& caption) {
    const auto texts = AvailableTexts();
    if (texts.empty()) return std::nullopt;
    const auto index = FUi.Select(caption, texts, 0);
    if (!index || *index < 0 || static_cast<size_t>(*index) >= texts.size()) return std::nullopt;
    return FAvailableIds[static_cast<size_t>(*index)];
}

// Does nothing when the state is unchanged, so BeginBusy and EndBusy stay paired.
void TDeviceManagement::SetBusy(bool busy) {
    if (busy == FBusy) return;
    FBusy = busy;
    if (busy)
        FUi.BeginBusy();
    else
        FUi.EndBusy();
    FHost.BusyChanged(busy);
}

void TDeviceManagement::Finished() {
    if (FOnActionFinished) FOnActionFinished();
}

void TDeviceManagement::RunOnWorker(std::function<TIdChangeResult()> work,
                                    std::function<void(const TIdChangeResult&)> done) {
    SetBusy(true);
    // Without a dispatcher the work runs inline, and busy is cleared before done sees the result.
    if (!FDispatcher) {
        const TIdChangeResult r = work();
        SetBusy(false);
        done(r);
        Finished();
        return;
    }
    // One worker at a time: FBusy keeps every action from starting a second one while this runs.
    FWorker = std::make_unique<TExtThread>(true, FDispatcher);
    FWorker->SetExeProc(
        [this, alive = FAlive, work = std::move(work), done = std::move(done)](TExtThread*) {
            const TIdChangeResult r = work();
            // The result is copied into the posted step, which runs on the main thread and does
            // nothing if the controller is gone.
            FDispatcher->post([this, alive, r, done] {
                if (!*alive) return;
                // The worker has nothing left to do but return.
                FWorker.reset();
                SetBusy(false);
                done(r);
                Finished();
                // The worker count has just dropped, so StopBusWork callers waiting on it can be
                // released.
                CheckIdle();
            });
        });
    FWorker->Resume();
}

void TDeviceManagement::AddDeviceExecute() {
    if (FBusy) return;
    if (auto id = SelectAvailable(kSelectDeviceId)) AddDeviceEntry(*id);
}

void TDeviceManagement::AddDeviceBySNExecute() {
    if (FBusy) return;
    tModbusMasterProtocol* protocol = FHost.Protocol();
    if (!protocol) return;
    const auto id = SelectAvailable(kSelectDeviceId);
    if (!id) return;
    const auto text = FUi.Input("Enter serialnumber", "Serial", "");
    if (!text) return;
    // The box takes at most 255 characters.
    const auto serial = ParseSerialNumber(text->substr(0, 255));
    if (!serial) {
        FUi.Message(TMessageKind::Error, "Error", "Invalid serialnumber");
        return;
    }
    const auto newId = static_cast<uint8_t>(*id);
    // The entry is added only after the device answers at its new ID, and only on the main thread.
    RunOnWorker([protocol, newId, sn = *serial] { return AddBySerialOnBus(protocol, newId, sn); },
                [this, newId](const TIdChangeResult& r) {
                    if (r.Outcome == TIdChange::Done)
                        AddDeviceEntry(newId);
                    else
                        FUi.Message(TMessageKind::Error, "Error", IdChangeMessage(r));
                });
}

void TDeviceManagement::AddDeviceByIdAsTypeExecute(const std::vector<std::string>& nonAutoTypes) {
    if (FBusy || nonAutoTypes.empty()) return;
    const auto type = FUi.Select("Select Device Type", nonAutoTypes, 0);
    if (!type || *type < 0 || static_cast<size_t>(*type) >= nonAutoTypes.size()) return;
    const std::string table = nonAutoTypes[static_cast<size_t>(*type)];
    const auto first = SelectAvailable("Select First Device ID");
    if (!first) return;
    const auto last = SelectAvailable("Select Last Device ID");
    if (!last) return;
    // Inclusive range: when last is below first nothing is added. IDs in the range that are not
    // available are skipped by AddDeviceEntry, so first 5 and last 7 with 6 already listed adds 5
    // and 7.
    for (int id = *first; id <= *last; ++id) AddDeviceEntry(id, table);
}

void TDeviceManagement::RemoveDeviceExecute() {
    if (FBusy) return;
    if (auto id = FHost.SelectedId()) RemoveDeviceEntry(*id);
}

void TDeviceManagement::RemoveAllDevicesExecute() {
    if (FBusy || FHost.ListedIds().empty()) return;
    // A whole list typed in by hand is gone with one click: asked first.
    if (FUi.Confirm("Confirm", "Remove all " + std::to_string(FHost.ListedIds().size()) +
                                   " devices from the list?") != TConfirmAnswer::Yes)
        return;
    for (uint8_t id : FHost.ListedIds()) RemoveDeviceEntry(id);
}

void TDeviceManagement::MoveDeviceIdExecute() {
    if (FBusy || !FHost.Protocol()) return;
    const auto oldId = FHost.SelectedId();
    if (!oldId || !FHost.SelectedLiveDevice()) return;
    const auto id = SelectAvailable("Select New Device ID");
    if (!id) return;
    // Asked again: the entry may have gone while the dialog was open.
    TAdvModbusMasterDevice* device = FHost.SelectedLiveDevice();
    if (!device || FHost.SelectedId() != oldId) return;
    const auto newId = static_cast<uint8_t>(*id & 0xFF);
    if (newId == 0) return;
    // The device answers at its new address only from now on: asked first.
    if (FUi.Confirm("Confirm", "Move device " + std::to_string(*oldId) + " to ID " +
                                   std::to_string(newId) + "?") != TConfirmAnswer::Yes)
        return;
    device = FHost.SelectedLiveDevice();
    if (!device || FHost.SelectedId() != oldId) return;
    // The old entry is removed before the new one is added, so the old ID is available again and
    // the new one is taken. The list is then re-sorted.
    RunOnWorker([device, newId] { return MoveIdOnBus(*device, newId); },
                [this, from = *oldId, newId](const TIdChangeResult& r) {
                    if (r.Outcome != TIdChange::Done) {
                        FUi.Message(TMessageKind::Error, "Error", IdChangeMessage(r));
                        return;
                    }
                    RemoveDeviceEntry(from);
                    AddDeviceEntry(newId);
                    FHost.SortList();
                });
}

namespace {
// The default list's items; "0", the value for none, is no item.
TCommaSeperatedList DefaultList(const std::string& text) {
    TCommaSeperatedList list(text);
    std::erase_if(list.Items(), [](const std::string& item) { return item == "0"; });
    return list;
}
} // namespace

// The ID is added only when missing, so the stored text is written only on a change.
void TDeviceManagement::AddDeviceToDefaultExecute() {
    const auto id = FHost.SelectedId();
    if (!id) return;
    TCommaSeperatedList list = DefaultList(FHost.DefaultDevices());
    if (list.IndexOf(std::to_string(*id)) < 0) {
        list.Add(std::to_string(*id));
        FHost.SetDefaultDevices(list.DelimitedText());
    }
    FHost.SetDefaultActionsSelected(false, true);
}

void TDeviceManagement::RemoveDeviceFromDefaultExecute() {
    const auto id = FHost.SelectedId();
    if (!id) return;
    TCommaSeperatedList list = DefaultList(FHost.DefaultDevices());
    const auto before = list.Count();
    std::erase(list.Items(), std::to_string(*id));
    if (list.Count() != before)
        FHost.SetDefaultDevices(list.Empty() ? std::string("0") : list.DelimitedText());
    FHost.SetDefaultActionsSelected(true, false);
}

void TDeviceManagement::AddAllDevicesToDefaultExecute() {
    TCommaSeperatedList list = DefaultList(FHost.DefaultDevices());
    bool added = false;
    for (uint8_t id : FHost.ListedIds())
        if (list.IndexOf(std::to_string(id)) < 0) {
            list.Add(std::to_string(id));
            added = true;
        }
    // Nothing is written when every listed ID was a default already.
    if (!added) return;
    FHost.SetDefaultDevices(list.DelimitedText());
    FHost.SetDefaultActionsSelected(false, FHost.SelectedId().has_value());
}

// True when at least one listed ID is missing from the defaults; an empty list gives false.
bool TDeviceManagement::AnyNonDefaultDevice() {
    const TCommaSeperatedList list = DefaultList(FHost.DefaultDevices());
    for (uint8_t id : FHost.ListedIds())
        if (list.IndexOf(std::to_string(id)) < 0) return true;
    return false;
}

void TDeviceManagement::Scan(int first, int last) {
    if (FBusy) return;
    tModbusMasterProtocol* protocol = FHost.Protocol();
    if (!protocol) return;
    std::vector<uint8_t> ids;
    // Only available IDs inside both the asked range and 1..255 are probed, so listed IDs are
    // never scanned again.
    for (int id : FAvailableIds)
        if (id >= first && id <= last && id >= 1 && id <= 255)
            ids.push_back(static_cast<uint8_t>(id));
    // Nothing to scan: no dialog that nothing would close.
    if (ids.empty()) {
        Finished();
        return;
    }
    SetBusy(true);
    // The bar runs from 1 to 255 until the first step sets the real range.
    FProgress = FUi.StartProgress("Scanning For Devices", 255);
    if (FProgress) {
        FProgress->SetRange(1, 255);
        FProgress->SetPosition(1);
    }
    FScanner = std::make_unique<TModbusMasterScanDevice>(protocol, FDispatcher);
    FScanner->SetName("Scan Device");
    FScanner->SetPauseMs(FScanPauseMs);
    FScanner->SetSynchronousEvents(true);
    FScanner->SetOnDetect([this](TModbusMasterScanDevice*, uint8_t id) {
        FLastDetectedId = id;
        // FLastDetectedId is set for every detection, but the entry is marked communicating only
        // when it was newly added.
        if (AddDeviceEntry(id)) FHost.MarkCommunicating(id);
    });
    FScanner->SetOnStep([this](TModbusMasterScanDevice*, int32_t max, int32_t pos) {
        if (FProgress && FProgress->Cancelled()) {
            CancelScan();
            return;
        }
        // The bar runs over the probes, so that the last one fills it.
        if (FProgress) {
            // Example with max 9: pos 0 shows 1 of 0..10, and pos 9 shows 10, a full bar.
            FProgress->SetRange(0, max + 1);
            FProgress->SetPosition(pos + 1);
        }
    });
    FScanner->SetOnFinished([this](TModbusMasterScanDevice*) { FinishScan(); });
    // The watch thread lets a Cancel be noticed even while no step arrives.
    StartWatch();
    FScanner->Scan(ids);
}

void TDeviceManagement::CancelScan() {
    if (FScanner) FinishScan();
}

void TDeviceManagement::FinishScan() {
    if (!FScanner) return;
    // Stopped without waiting: a scanner still in a probe is kept until its
    // thread has left it, and deleted then (which no longer waits).
    FScanner->SetOnDetect(nullptr);
    FScanner->SetOnStep(nullptr);
    FScanner->SetOnFinished(nullptr);
    FScanner->Stop();
    // A retired scanner still counts in BusWorkCount until it stops running, and is then dropped
    // by ReapRetired.
    FRetired.push_back(std::move(FScanner));
    ReapRetired();
    FProgress.reset();
    SetBusy(false);
    Finished();
}

void TDeviceManagement::ReapRetired() {
    std::erase_if(FRetired, [](const auto& s) { return !s->Running(); });
}

// Started only with a dispatcher, and only when none is running. The thread loops while Sleep
// returns true and posts Watch each time, guarded by FAlive.
void TDeviceManagement::StartWatch() {
    if (FWatch || !FDispatcher) return;
    FWatch = std::make_unique<TExtThread>(true, FDispatcher);
    FWatch->SetExeProc([this, alive = FAlive](TExtThread* t) {
        while (t->Sleep(kWatchMs))
            FDispatcher->post([this, alive] {
                if (*alive) Watch();
            });
    });
    FWatch->Resume();
}

int TDeviceManagement::BusWorkCount() const {
    return (FWorker ? 1 : 0) + (FScanner ? 1 : 0) + static_cast<int>(FRetired.size());
}

// The callback runs once the bus work count reaches zero. That may be at once through CheckIdle,
// posted when there is a dispatcher.
void TDeviceManagement::StopBusWork(std::function<void()> then) {
    CancelScan();
    ReapRetired();
    FWhenIdle.push_back(std::move(then));
    CheckIdle();
}

void TDeviceManagement::CheckIdle() {
    if (FWhenIdle.empty() || BusWorkCount() > 0) return;
    // Taken out first, so a callback run inline that queues another one does not change the vector
    // being walked.
    auto waiting = std::exchange(FWhenIdle, {});
    for (auto& fn : waiting) {
        if (FDispatcher)
            FDispatcher->post(std::move(fn));
        else
            fn();
    }
}

// Also ends the watch thread once no scanner, running or retired, is left.
void TDeviceManagement::Watch() {
    if (FScanner && FProgress && FProgress->Cancelled()) CancelScan();
    ReapRetired();
    CheckIdle();
    if (!FScanner && FRetired.empty() && FWatch) {
        // Joined here: the watch thread only sleeps and posts.
        auto watch = std::move(FWatch);
        watch.reset();
    }
}

} // namespace kalvo
