#pragma once
// What the device list (in the shell above) asks of a device's frame, and
// what a frame tells its list entry. The list sees frames only through this.
#include "link/ModbusTypes.h"
#include "workspace/Clone.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace kalvo {

class TAdvModbusMasterDevice;
struct TComChange;

// What the list asks of an entry's live form (the workspace frame).
class IDeviceListFrame {
public:
    virtual ~IDeviceListFrame() = default;
    // Shown in the device panel (only the selected entry's is).
    virtual void SetShown(bool shown) = 0;
    // Its wake flags: selected in the list, the only entry.
    virtual void SetSelectedWake(bool on) = 0;
    virtual void SetSingleWake(bool on) = 0;
    virtual void SetFastStop(bool on) = 0;
    // Work of the frame that the device or the connection must outlive (a
    // store, a download, a settings load, a service command).
    virtual bool Busy() const { return false; }
    // Fast stop is on, but the device has no relay coil: nothing is held off.
    virtual bool FastStopWithoutRelay() const { return false; }
    // Why the device does not work as it should, while it does not; empty else.
    virtual std::string LastFailure() const { return {}; }
    // 0 until the device has reported one.
    virtual uint32_t SerialNumber() const = 0;
    // The frame's device (for Move Device Id), or nullptr.
    virtual TAdvModbusMasterDevice* Device() const = 0;
    // A change copied from a sister frame (its device queues the work).
    virtual void ApplyClone(const TCloneChange& /*change*/) {}
    // A copy of this frame's change did not reach another device.
    virtual void CloneFailed(const std::string& /*text*/) {}
};

// The events a frame raises toward its entry.
struct TDeviceFrameEvents {
    // After every communication block, on the device's polling thread, with
    // the frames the device copied inside that transaction.
    std::function<void(uint8_t id, TModException result, const TModRxTxLog& sent,
                       const TModRxTxLog& received)>
        BlockDone;
    // On the main thread, when the device's serial number was (re)read.
    std::function<void(uint32_t serialNumber)> SerialNumberChanged;
    // On the main thread: the frame's fast stop state changed (see
    // IDeviceListFrame::FastStopWithoutRelay).
    std::function<void()> FastStopChanged;
    // On the main thread: with clone on, a change the user made in the frame,
    // for every other frame; and a copy another frame could not take,
    // for the frame it came from (origin).
    std::function<void(const TCloneChange&)> Clone;
    std::function<void(uint8_t origin, const std::string& text)> CloneFailed;
    // On the main thread, posted after the command that made it: the device
    // confirmed new communication parameters (the entry may move, the
    // connection reopen, and this frame go with it).
    std::function<void(const TComChange&)> ComChanged;
    // The IDs in the list (a MAC list must not give them away).
    std::function<std::set<uint8_t>()> UsedIds;
    // The connection is a serial one (its settings may follow a device's).
    std::function<bool()> SerialConnection;
};

// The main window's settings a new frame starts with.
struct TDeviceFrameSettings {
    bool StateUpOnly = true; // not "flush lost devices"
    int SliderPosition = 0;
    int Retries = 0;
    bool SkipUnusedRegisters = true;
    std::string AutoLoadScript; // every entry's script level 0
    bool AutoExecuteScript = false;
    // The key of Fast Stop (a Qt key code with its modifiers): no action of
    // a frame takes it, so the emergency stop works wherever the focus is.
    int FastStopShortcut = 0x04000053; // Ctrl+S
};

struct TDeviceFrameRequest {
    uint8_t Id = 0;
    std::string ForceTableId; // empty: the device identifies itself
    bool SingleDevice = false;
    bool FastStop = false;
    TDeviceFrameSettings Settings;
    // The entry's chosen script, and whether it runs by itself (always for
    // a script the command file named).
    std::string Script;
    bool AutoExecuteScript = false;
};

// Creates the live form of an entry (nullptr when it cannot).
using TDeviceFrameFactory = std::function<std::unique_ptr<IDeviceListFrame>(
    const TDeviceFrameRequest& request, TDeviceFrameEvents events)>;

} // namespace kalvo
