#pragma once
// The device list: one entry per slave ID the user works with. While no
// connection is open an entry is only a number (its offline form); when the
// connection opens every entry gets a workspace frame of its own that polls
// its device (its live form), and only the selected frame is shown.
//
// An entry decides its caption from three alias levels (the ID, the command
// file's caption, the user's alias for the device's serial number), its icons
// from its state and last communication block, and carries the trace of every
// block into the program log.
//
// Main thread only, except the block-done hook a frame calls on its device's
// polling thread: that touches the entry's trace channel and posts the rest
// through the dispatcher. No window toolkit here; the window shows what the
// list says through the view hooks.
#include "link/ModbusTypes.h"
#include "workspace/FrameHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class IDispatcher;
class IUserInterface;
class TKeyStore;
class TMainEnableManagers;
class TCloneRelay;

// The four trace lines of one communication block, in their order.
std::vector<std::string> CommunicationBlockTrace(uint8_t id, TModException result,
                                                 const TModRxTxLog& sent,
                                                 const TModRxTxLog& received);
// A frame as the trace shows it: " 01 03 00 00".
std::string TraceBytes(const TModRxTxLog& frame);

class TDeviceList;

// One entry of the list.
class TListviewDevice {
public:
    enum TImage { imgOffline = 0, imgCommunicating = 1, imgFailed = 2 };
    static constexpr int kAliasLevels = 3;

    TListviewDevice(TDeviceList& owner, uint8_t id);
    ~TListviewDevice();
    TListviewDevice(const TListviewDevice&) = delete;
    TListviewDevice& operator=(const TListviewDevice&) = delete;

    uint8_t Id() const { return FId; }
    bool Live() const { return FFrame != nullptr; }
    IDeviceListFrame* Frame() const { return FFrame.get(); }
    bool CommunicationResult() const { return FCommunicationResult; }
    bool DefaultDevice() const { return FDefaultDevice; }
    bool SerialnumberKnown() const { return FSerialnumberKnown; }
    uint32_t SerialNumber() const { return FSerialNumber; }
    bool IsSingleDevice() const { return FSingleDevice; }
    const std::string& ForceTableId() const { return FForceTableId; }
    void SetForceTableId(std::string table) { FForceTableId = std::move(table); }

    std::string AliasLevel(int level) const;
    // Level 2 is the user's alias: setting it also stores it for the serial
    // number (an empty alias deletes the stored one).
    void SetAliasLevel(int level, const std::string& alias);
    std::string ScriptLevel(int level) const;
    void SetScriptLevel(int level, const std::string& script);
    // The highest non-empty script level.
    std::string ChosenScript() const;

    // What the list shows: the first non-empty alias level from the highest
    // one that applies (2 live, 1 offline) down.
    std::string Caption() const;
    TImage ImageIndex() const;
    // 0 for a default device, none otherwise.
    std::optional<int> StateIndex() const;
    std::string InfoTip() const;
    // In-place editing of the caption is allowed now.
    bool CanEditCaption(bool connected) const;

    void SwitchToContainer();
    void SwitchToDevice(const TDeviceFrameFactory& factory, TDeviceFrameRequest request);

private:
    friend class TDeviceList;
    // Shared with the device's polling thread, which may still report a block
    // after the entry has gone: the posted step then finds Entry null.
    struct TTraceChannel {
        std::mutex Lock;
        std::vector<std::string> Lines;
        bool Live = false;
        TListviewDevice* Entry = nullptr; // main thread only
    };

    void SerialNumberChanged(uint32_t serialNumber);
    void BlockDone(TModException result); // main thread

    TDeviceList& FOwner;
    uint8_t FId;
    std::unique_ptr<IDeviceListFrame> FFrame;
    std::shared_ptr<TTraceChannel> FTrace;
    bool FCommunicationResult = false;
    std::string FLastFailure; // of the last block that failed
    bool FDefaultDevice = false;
    bool FSerialnumberKnown = false;
    uint32_t FSerialNumber = 0;
    bool FSingleDevice = true;
    std::string FForceTableId;
    std::vector<std::string> FAlias;
    std::vector<std::string> FScript;
};

class TDeviceList {
public:
    struct THooks {
        // The live form of an entry.
        TDeviceFrameFactory CreateFrame;
        // Whether block traces are wanted (any thread).
        std::function<bool()> LoggingOn;
        // One line into the program log (main thread).
        std::function<void(const std::string&)> Log;
        // Entries came or went or were re-sorted, or the selection changed.
        std::function<void()> ListChanged;
        // One entry's caption, icons or tooltip changed.
        std::function<void(uint8_t id)> EntryChanged;
        // A frame that is done with: the window deletes it once nothing of
        // its own runs on the stack (a dialog's loop). Empty: deleted at once.
        std::function<void(std::unique_ptr<IDeviceListFrame>)> DisposeFrame;
        // A frame's device confirmed new communication parameters (see
        // TDeviceFrameEvents::ComChanged); and whether the connection is serial.
        std::function<void(const TComChange&)> ComChanged;
        std::function<bool()> SerialConnection;
    };

    // store: where aliases live (may be null: no aliases). managers: the
    // window's enable managers for ListEmpty and NoDeviceSelected (may be null).
    TDeviceList(IDispatcher& dispatcher, std::shared_ptr<TKeyStore> store,
                TMainEnableManagers* managers, THooks hooks);
    ~TDeviceList();
    TDeviceList(const TDeviceList&) = delete;
    TDeviceList& operator=(const TDeviceList&) = delete;

    // The managers may come after the list (nullptr: none).
    void SetManagers(TMainEnableManagers* managers) {
        FManagers = managers;
        UpdateManagers();
    }

    // Adds an entry (live at once when connected); nullptr when the ID is
    // listed already or not 1..255. The new entry is selected.
    TListviewDevice* Add(int id, const std::string& forcedTable = {});
    void Delete(uint8_t id);
    void Clear();

    // Sorted by ID.
    const std::vector<std::unique_ptr<TListviewDevice>>& Entries() const { return FEntries; }
    TListviewDevice* Find(uint8_t id) const;
    std::vector<uint8_t> Ids() const;
    int Count() const { return static_cast<int>(FEntries.size()); }

    void Select(std::optional<uint8_t> id);
    std::optional<uint8_t> Selected() const { return FSelected; }
    TListviewDevice* SelectedEntry() const { return FSelected ? Find(*FSelected) : nullptr; }

    // The connection opened (every entry goes live) or is closing (every
    // entry goes offline, fast stop off).
    void ConnectionOpened(const TDeviceFrameSettings& settings);
    void ConnectionClosing();
    bool Connected() const { return FConnected; }
    void SetFrameSettings(const TDeviceFrameSettings& settings) { FFrameSettings = settings; }

    // Default marks from the comma-delimited default list.
    void RefreshDefaultMarks(const std::string& defaultDevices);
    // The caption edited in place; false when editing is not allowed (the
    // entry keeps its caption).
    bool EditCaption(uint8_t id, const std::string& text);
    // A scanned device: shown as communicating.
    void MarkCommunicating(uint8_t id);

    // Fast stop on every live frame; remembered for frames made later.
    void SetFastStop(bool on);
    // The Fast Stop action: on at once; off only after "End Stop?" is answered Yes.
    void ExecuteFastStop(IUserInterface& ui);
    bool FastStop() const { return FFastStop; }

    // Frames whose device operation is running.
    int BusyFrames() const;

    // The stored alias of a serial number; none when the key is missing.
    std::string StoredAlias(uint32_t serialNumber) const;
    void StoreAlias(uint32_t serialNumber, const std::string& alias);

private:
    friend class TListviewDevice;
    // Calls fn for each entry listed now that is still listed when its turn
    // comes: a frame or the user, called from fn, may add or delete entries.
    template <class F> void ForEachEntry(F&& fn) {
        for (uint8_t id : Ids())
            if (TListviewDevice* e = Find(id)) fn(*e);
    }
    void DisposeFrame(std::unique_ptr<IDeviceListFrame> frame);
    void GoLive(TListviewDevice& entry);
    void UpdateSingle();
    void UpdateSelection();
    void UpdateManagers();
    void ListChanged();
    void EntryChanged(uint8_t id);

    IDispatcher& FDispatcher;
    std::shared_ptr<TKeyStore> FStore;
    TMainEnableManagers* FManagers;
    THooks FHooks;
    std::vector<std::unique_ptr<TListviewDevice>> FEntries;
    std::optional<uint8_t> FSelected;
    bool FConnected = false;
    bool FFastStop = false;
    std::string FDefaultDevices = "0";
    TDeviceFrameSettings FFrameSettings;
    std::unique_ptr<TCloneRelay> FClone; // frames' copied changes to the others
};

} // namespace kalvo
