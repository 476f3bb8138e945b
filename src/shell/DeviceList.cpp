/*
 * Keeps the device entries of the main window's list, one per bus id from 1 to 255, sorted by id.
 * While a connection is open, each entry is tied to a device frame made through the CreateFrame
 * hook. Frame callbacks reach an entry only through a shared TTraceChannel reached by a weak
 * pointer: trace lines queue under its lock and each block result is posted to the dispatcher.
 * There the entry, if it still exists, updates its state and flushes the lines to the Log hook.
 * Selection, single-device mode, default marks and fast stop are pushed to the frames and the
 * enable managers after each change.
 */
#include "shell/DeviceList.h"

#include "common/Dispatcher.h"
#include "common/KeyStore.h"
#include "common/RegistryLayout.h"
#include "common/StringListTypes.h"
#include "common/UserInterface.h"
#include "shell/CloneRelay.h"
#include "shell/MainEnable.h"
#include "workspace/FrameStatusText.h"

#include <algorithm>
#include <cstdio>

namespace kalvo {

namespace {
// Only the low byte is shown, as two lowercase hex digits: 0x1AB gives "ab".
std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%.2x", value & 0xFFu);
    return text;
}

// This is the settings value name under which an alias is kept for a serial number.
std::string AliasName(uint32_t serialNumber) {
    return settings::AliasIdent(serialNumber).Ident;
}
} // namespace

std::string TraceBytes(const TModRxTxLog& frame) {
    // Reading stops at the smaller of the recorded length and the buffer size. Each byte becomes "
    // xx", so bytes 0x01 and 0x03 give " 01 03".
    const std::size_t n = std::min<std::size_t>(frame.length, frame.buf.size());
    std::string text;
    text.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) text += " " + Hex2(frame.buf[i]);
    return text;
}

std::vector<std::string> CommunicationBlockTrace(uint8_t id, TModException result,
                                                 const TModRxTxLog& sent,
                                                 const TModRxTxLog& received) {
    return {"communication block: id: " + Hex2(id), "... result: " + ModExceptionToStr(result),
            "... tx: " + TraceBytes(sent), "... rx: " + TraceBytes(received)};
}

// ---------------------------------------------------------------- entry

TListviewDevice::TListviewDevice(TDeviceList& owner, uint8_t id)
    : FOwner(owner), FId(id), FTrace(std::make_shared<TTraceChannel>()), FAlias(1) {
    // Posted steps find the entry through Entry, and the frame callbacks hold only a weak pointer
    // to the channel. FAlias starts with one slot, for level 0.
    FTrace->Entry = this;
}

TListviewDevice::~TListviewDevice() {
    {
        // A block reported from now on is dropped: the posted step finds no entry.
        std::lock_guard g(FTrace->Lock);
        // Entry and Live are cleared under the lock, so a callback still running adds no lines and
        // a posted step finds no entry. The frame is disposed only after that.
        FTrace->Entry = nullptr;
        FTrace->Live = false;
        FTrace->Lines.clear();
    }
    FOwner.DisposeFrame(std::move(FFrame));
}

std::string TListviewDevice::AliasLevel(int level) const {
    // Level 0 is always the id in decimal. A level that was never set gives "".
    if (level == 0) return std::to_string(FId);
    return level >= 0 && level < int(FAlias.size()) ? FAlias[std::size_t(level)] : std::string();
}

void TListviewDevice::SetAliasLevel(int level, const std::string& alias) {
    if (level < 0 || level >= kAliasLevels) return;
    if (int(FAlias.size()) <= level) FAlias.resize(std::size_t(level) + 1);
    FAlias[std::size_t(level)] = alias;
    // Only level 2 is persisted, and only while the serial number is known, because the stored
    // alias is keyed by it.
    if (level == 2 && FSerialnumberKnown) FOwner.StoreAlias(FSerialNumber, alias);
    FOwner.EntryChanged(FId);
}

std::string TListviewDevice::ScriptLevel(int level) const {
    return level >= 0 && level < int(FScript.size()) ? FScript[std::size_t(level)] : std::string();
}

void TListviewDevice::SetScriptLevel(int level, const std::string& script) {
    // Only two script levels exist: GoLive sets level 0 from the auto-load setting, and level 1
    // makes the script run automatically.
    if (level < 0 || level > 1) return;
    if (int(FScript.size()) <= level) FScript.resize(std::size_t(level) + 1);
    FScript[std::size_t(level)] = script;
}

std::string TListviewDevice::ChosenScript() const {
    // The highest non-empty level wins, so a level-1 script overrides the auto-load script at
    // level 0.
    for (int i = int(FScript.size()) - 1; i >= 0; --i)
        if (!FScript[std::size_t(i)].empty()) return FScript[std::size_t(i)];
    return {};
}

std::string TListviewDevice::Caption() const {
    // An offline entry skips level 2, the alias tied to the serial number. For example, an offline
    // entry with only a level-1 alias "Pump" shows "Pump", and with none it shows its id.
    for (int level = Live() ? 2 : 1; level > 0; --level)
        if (auto alias = AliasLevel(level); !alias.empty()) return alias;
    return AliasLevel(0);
}

TListviewDevice::TImage TListviewDevice::ImageIndex() const {
    if (!Live()) return imgOffline;
    return FCommunicationResult ? imgCommunicating : imgFailed;
}

std::optional<int> TListviewDevice::StateIndex() const {
    if (FDefaultDevice) return 0;
    return std::nullopt;
}

std::string TListviewDevice::InfoTip() const {
    char text[64];
    // The serial number is shown only when live and known, both in decimal and as eight hex
    // digits.
    if (Live() && FSerialnumberKnown)
        std::snprintf(text, sizeof text, "ID: %d, SN: %u [%.8xh]", int(FId),
                      unsigned(FSerialNumber), unsigned(FSerialNumber));
    else
        std::snprintf(text, sizeof text, "ID: %d", int(FId));
    std::string tip = text;
    // The frame's own failure text is used first. The stored one is used only when live and the
    // last block failed.
    std::string failure = FFrame ? FFrame->LastFailure() : "";
    if (failure.empty() && Live() && !FCommunicationResult) failure = FLastFailure;
    if (!failure.empty()) tip += "\nLast failure: " + failure;
    // Fast stop cannot hold this device off: the user must know which.
    if (FFrame && FFrame->FastStopWithoutRelay())
        return tip + "\nFast stop: no relay coil, nothing switched off";
    return tip;
}

bool TListviewDevice::CanEditCaption(bool connected) const {
    // Editing needs a serial number, because the edited alias goes to level 2 and is stored per
    // serial number.
    return connected && Live() && FSerialnumberKnown;
}

void TListviewDevice::SwitchToContainer() {
    std::unique_ptr<IDeviceListFrame> old;
    {
        // The frame is taken out and Live is cleared under the lock, so the frame's callbacks stop
        // queuing lines before it is disposed.
        std::lock_guard g(FTrace->Lock);
        old = std::move(FFrame);
        FTrace->Live = false;
    }
    // Clearing these makes the caption and image fall back to the offline form.
    FSerialnumberKnown = false;
    FSerialNumber = 0;
    FCommunicationResult = false;
    // Last, outside the lock: its device stops (a last block may still
    // report), and the entry may be gone once a frame's exit has run.
    FOwner.DisposeFrame(std::move(old));
}

void TListviewDevice::SwitchToDevice(const TDeviceFrameFactory& factory,
                                     TDeviceFrameRequest request) {
    // Any old frame is dropped first, so an id never has two frames. With no factory the entry
    // stays offline.
    SwitchToContainer();
    if (!factory) return;
    TDeviceFrameEvents events;
    std::weak_ptr<TTraceChannel> weak = FTrace;
    IDispatcher* dispatcher = &FOwner.FDispatcher;
    auto loggingOn = FOwner.FHooks.LoggingOn;
    events.BlockDone = [weak, dispatcher, loggingOn](uint8_t id, TModException result,
                                                     const TModRxTxLog& sent,
                                                     const TModRxTxLog& received) {
        // A failed lock means the entry and its channel are gone. Lines are queued only while
        // Live, and the result itself is posted to the dispatcher.
        auto channel = weak.lock();
        if (!channel) return;
        if (loggingOn && loggingOn()) {
            auto lines = CommunicationBlockTrace(id, result, sent, received);
            std::lock_guard g(channel->Lock);
            if (channel->Live)
                channel->Lines.insert(channel->Lines.end(), std::make_move_iterator(lines.begin()),
                                      std::make_move_iterator(lines.end()));
        }
        dispatcher->post([weak, result] {
            auto channel = weak.lock();
            // Entry is checked again on the dispatcher, because the entry may have been destroyed
            // after the post.
            if (channel && channel->Entry) channel->Entry->BlockDone(result);
        });
    };
    events.SerialNumberChanged = [weak](uint32_t sn) {
        auto channel = weak.lock();
        // Unlike BlockDone, this calls the entry directly without posting.
        if (channel && channel->Entry) channel->Entry->SerialNumberChanged(sn);
    };
    const uint8_t id = FId;
    TDeviceList* owner = &FOwner;
    events.FastStopChanged = [weak, owner, id] {
        auto channel = weak.lock();
        // Only the id is captured. A redraw lets InfoTip show the fast-stop warning.
        if (channel && channel->Entry) owner->EntryChanged(id);
    };
    events.Clone = [owner](const TCloneChange& change) { owner->FClone->Relay(change); };
    events.CloneFailed = [owner](uint8_t origin, const std::string& text) {
        owner->FClone->Failed(origin, text);
    };
    events.ComChanged = owner->FHooks.ComChanged;
    events.SerialConnection = owner->FHooks.SerialConnection;
    events.UsedIds = [owner] {
        // The set is built fresh from the list on each call, so it follows later Add and Delete
        // calls.
        const std::vector<uint8_t> ids = owner->Ids();
        return std::set<uint8_t>(ids.begin(), ids.end());
    };
    request.Id = FId;
    request.ForceTableId = FForceTableId;
    request.SingleDevice = FSingleDevice;
    // The factory runs outside the lock. The frame is stored and Live is set under it, and Live
    // stays false when no frame was made.
    auto frame = factory(request, std::move(events));
    std::lock_guard g(FTrace->Lock);
    FFrame = std::move(frame);
    FTrace->Live = FFrame != nullptr;
}

void TListviewDevice::SerialNumberChanged(uint32_t serialNumber) {
    // A serial number of 0 means unknown. An unchanged number with the matching known flag causes
    // no redraw.
    if (serialNumber == FSerialNumber && FSerialnumberKnown == (serialNumber != 0)) return;
    FSerialNumber = serialNumber;
    FSerialnumberKnown = serialNumber != 0;
    if (FSerialnumberKnown) {
        // The alias vector grows to kAliasLevels so index 2 exists. Level 2 is replaced by the
        // stored alias, which is "" when none is stored.
        if (int(FAlias.size()) < kAliasLevels) FAlias.resize(kAliasLevels);
        FAlias[2] = FOwner.StoredAlias(serialNumber);
    }
    FOwner.EntryChanged(FId);
}

void TListviewDevice::BlockDone(TModException result) {
    const bool ok = result == meOk;
    // A redraw is needed when success flips, or when a failure brings a new text. A success keeps
    // the last failure text.
    bool changed = ok != FCommunicationResult;
    FCommunicationResult = ok;
    if (!ok && FailureText(result) != FLastFailure) {
        FLastFailure = FailureText(result);
        changed = true;
    }
    if (changed) FOwner.EntryChanged(FId);
    std::vector<std::string> lines;
    {
        std::lock_guard g(FTrace->Lock);
        // Swapping empties the queue under the lock, and the lines are logged with the lock
        // released.
        lines.swap(FTrace->Lines);
    }
    // Freed outside the lock, after the polling thread can push again.
    if (FOwner.FHooks.Log)
        for (const auto& line : lines) FOwner.FHooks.Log(line);
}

// ---------------------------------------------------------------- list

TDeviceList::TDeviceList(IDispatcher& dispatcher, std::shared_ptr<TKeyStore> store,
                         TMainEnableManagers* managers, THooks hooks)
    : FDispatcher(dispatcher), FStore(std::move(store)), FManagers(managers),
      FHooks(std::move(hooks)) {
    // The clone relay gets ids and frames through callbacks into this list, so it keeps no entry
    // pointers.
    FClone = std::make_unique<TCloneRelay>(
        dispatcher, [this] { return Ids(); },
        [this](uint8_t id) -> IDeviceListFrame* {
            TListviewDevice* e = Find(id);
            return e ? e->Frame() : nullptr;
        });
    FClone->Log = [this](const std::string& line) {
        if (FHooks.Log) FHooks.Log(line);
    };
}

TDeviceList::~TDeviceList() {
    // The view is gone by now: no more hooks while the frames close, and
    // the frames go at once.
    FHooks.ListChanged = nullptr;
    FHooks.EntryChanged = nullptr;
    FHooks.DisposeFrame = nullptr;
    FManagers = nullptr;
    Clear();
}

TListviewDevice* TDeviceList::Find(uint8_t id) const {
    for (const auto& e : FEntries)
        if (e->Id() == id) return e.get();
    return nullptr;
}

std::vector<uint8_t> TDeviceList::Ids() const {
    std::vector<uint8_t> ids;
    for (const auto& e : FEntries) ids.push_back(e->Id());
    return ids;
}

TListviewDevice* TDeviceList::Add(int id, const std::string& forcedTable) {
    // Ids outside 1..255 and ids already present give null. lower_bound keeps FEntries sorted by
    // id.
    if (id < 1 || id > 255 || Find(uint8_t(id))) return nullptr;
    auto entry = std::make_unique<TListviewDevice>(*this, uint8_t(id));
    entry->SetForceTableId(forcedTable);
    auto* raw = entry.get();
    auto at = std::lower_bound(FEntries.begin(), FEntries.end(), id,
                               [](const auto& e, int v) { return e->Id() < v; });
    FEntries.insert(at, std::move(entry));
    // Marks are reapplied so a new id found in the default list is marked at once.
    RefreshDefaultMarks(FDefaultDevices);
    UpdateSingle();
    // A frame is made only while connected. Otherwise the entry waits for ConnectionOpened.
    if (FConnected) GoLive(*raw);
    FSelected = raw->Id();
    UpdateSelection();
    ListChanged();
    return raw;
}

void TDeviceList::Delete(uint8_t id) {
    auto at = std::find_if(FEntries.begin(), FEntries.end(),
                           [id](const auto& e) { return e->Id() == id; });
    if (at == FEntries.end()) return;
    std::unique_ptr<TListviewDevice> gone = std::move(*at);
    const auto index = static_cast<std::size_t>(at - FEntries.begin());
    FEntries.erase(at);
    if (FSelected == id) {
        FSelected.reset();
        // The entry that takes its place is selected, the one before it
        // when it was the last: after Delete the user goes on from there.
        if (!FEntries.empty()) FSelected = FEntries[std::min(index, FEntries.size() - 1)]->Id();
    }
    // The entry is destroyed only after it has left FEntries and the selection has moved, so
    // disposing its frame sees the list without it.
    gone.reset();
    UpdateSingle();
    UpdateSelection();
    ListChanged();
}

void TDeviceList::Clear() {
    // Clearing the selection first makes each Delete skip reselecting. Entries are removed from
    // the back.
    FSelected.reset();
    while (!FEntries.empty()) Delete(FEntries.back()->Id());
}

void TDeviceList::Select(std::optional<uint8_t> id) {
    // An unknown id is treated as no selection. An unchanged selection sends no notification.
    if (id && !Find(*id)) id.reset();
    if (id == FSelected) return;
    FSelected = id;
    UpdateSelection();
    ListChanged();
}

void TDeviceList::UpdateSelection() {
    ForEachEntry([this](TListviewDevice& e) {
        const uint8_t id = e.Id();
        const bool selected = FSelected == id;
        if (e.Frame()) e.Frame()->SetShown(selected);
        // The lookup is repeated after SetShown, so SetSelectedWake is called only if an entry
        // with that id still has a frame.
        if (TListviewDevice* still = Find(id); still && still->Frame())
            still->Frame()->SetSelectedWake(selected);
    });
    UpdateManagers();
}

void TDeviceList::UpdateSingle() {
    ForEachEntry([this](TListviewDevice& e) {
        // An entry is single while the list holds fewer than two entries.
        e.FSingleDevice = FEntries.size() < 2;
        if (e.Frame()) e.Frame()->SetSingleWake(e.FSingleDevice);
    });
}

void TDeviceList::UpdateManagers() {
    if (!FManagers) return;
    const TListviewDevice* selected = SelectedEntry();
    FManagers->SetDeviceList(FEntries.empty(), selected != nullptr);
    // The default-list actions offer what the selected entry is not.
    const bool isDefault = selected && selected->DefaultDevice();
    // The default-list actions offer only what the selected entry is not.
    FManagers->AddToDefault.SetSelected(selected && !isDefault);
    FManagers->RemoveFromDefault.SetSelected(isDefault);
}

void TDeviceList::GoLive(TListviewDevice& entry) {
    TDeviceFrameRequest request;
    request.FastStop = FFastStop;
    request.Settings = FFrameSettings;
    // Level 0 is refreshed from the settings each time an entry goes live. Auto-execute is on when
    // the setting says so or a level-1 script is set.
    entry.SetScriptLevel(0, FFrameSettings.AutoLoadScript);
    request.Script = entry.ChosenScript();
    request.AutoExecuteScript = FFrameSettings.AutoExecuteScript || !entry.ScriptLevel(1).empty();
    entry.SwitchToDevice(FHooks.CreateFrame, request);
    if (entry.Frame()) {
        const bool selected = FSelected == entry.Id();
        // The request does not carry selection or single mode, so they are pushed to the new frame
        // here.
        entry.Frame()->SetShown(selected);
        entry.Frame()->SetSelectedWake(selected);
        entry.Frame()->SetSingleWake(entry.IsSingleDevice());
    }
    EntryChanged(entry.Id());
}

void TDeviceList::ConnectionOpened(const TDeviceFrameSettings& settings) {
    FFrameSettings = settings;
    FConnected = true;
    ForEachEntry([this](TListviewDevice& e) { GoLive(e); });
    // After connecting, the first entry is selected when nothing is.
    if (!FSelected && !FEntries.empty()) FSelected = FEntries.front()->Id();
    UpdateSelection();
    ListChanged();
}

void TDeviceList::ConnectionClosing() {
    // Fast stop is cleared first, so the frames get SetFastStop(false) before they are disposed.
    SetFastStop(false);
    FConnected = false;
    ForEachEntry([](TListviewDevice& e) { e.SwitchToContainer(); });
    ListChanged();
}

void TDeviceList::RefreshDefaultMarks(const std::string& defaultDevices) {
    FDefaultDevices = defaultDevices;
    TCommaSeperatedList list;
    list.SetDelimitedText(defaultDevices);
    ForEachEntry([&](TListviewDevice& e) {
        // Ids are matched as decimal text against the comma list: "3,7" marks ids 3 and 7. Only
        // entries whose mark changes are redrawn.
        const bool mark = list.IndexOf(std::to_string(e.Id())) >= 0;
        if (mark == e.FDefaultDevice) return;
        e.FDefaultDevice = mark;
        EntryChanged(e.Id());
    });
    UpdateManagers();
}

bool TDeviceList::EditCaption(uint8_t id, const std::string& text) {
    TListviewDevice* e = Find(id);
    if (!e || !e->CanEditCaption(FConnected)) {
        // The view gets EntryChanged on refusal, so it shows the old caption again.
        if (e) EntryChanged(id); // the view shows the caption it had
        return false;
    }
    e->SetAliasLevel(2, text);
    return true;
}

void TDeviceList::MarkCommunicating(uint8_t id) {
    // This sets the entry's result as if a block had succeeded, and also flushes its queued lines.
    if (TListviewDevice* e = Find(id)) e->BlockDone(meOk);
}

void TDeviceList::SetFastStop(bool on) {
    if (on == FFastStop) return;
    FFastStop = on;
    ForEachEntry([on](TListviewDevice& e) {
        if (e.Frame()) e.Frame()->SetFastStop(on);
    });
}

void TDeviceList::ExecuteFastStop(IUserInterface& ui) {
    // Turning fast stop on needs no confirmation; ending it needs a Yes.
    if (!FFastStop)
        SetFastStop(true);
    else if (ui.Confirm("Confirm", "End Stop?") == TConfirmAnswer::Yes)
        SetFastStop(false);
}

int TDeviceList::BusyFrames() const {
    int busy = 0;
    for (const auto& e : FEntries)
        if (e->Frame() && e->Frame()->Busy()) ++busy;
    return busy;
}

void TDeviceList::DisposeFrame(std::unique_ptr<IDeviceListFrame> frame) {
    if (!frame) return;
    // The hook takes ownership when set. Otherwise the frame is destroyed here.
    if (FHooks.DisposeFrame)
        FHooks.DisposeFrame(std::move(frame));
    else
        frame.reset();
}

std::string TDeviceList::StoredAlias(uint32_t serialNumber) const {
    if (!FStore) return {};
    TRegValue value;
    // A missing value, or one that is not a string, gives "".
    if (!FStore->ReadValue(settings::kDeviceAliasKey, AliasName(serialNumber), value) ||
        value.Kind != TRegValue::rvString)
        return {};
    return value.Str;
}

void TDeviceList::StoreAlias(uint32_t serialNumber, const std::string& alias) {
    if (!FStore) return;
    const std::string name = AliasName(serialNumber);
    // Failures stay silent: the alias is shown for this run all the same.
    if (alias.empty()) {
        FStore->DeleteValue(settings::kDeviceAliasKey, name);
    } else if (StoredAlias(serialNumber) != alias) {
        FStore->WriteString(settings::kDeviceAliasKey, name, alias);
    }
}

void TDeviceList::ListChanged() {
    if (FHooks.ListChanged) FHooks.ListChanged();
}

void TDeviceList::EntryChanged(uint8_t id) {
    if (FHooks.EntryChanged) FHooks.EntryChanged(id);
}

} // namespace kalvo
