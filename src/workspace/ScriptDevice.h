#pragma once
// The script object "Device": the registers of a polling device by name and
// by address, its identity, the password preset and the hooks a host adds
// (Store, adding registers). Shared by the window's scripts and kalvo-cli.
//
// Reads give what the polling thread read last and send nothing. A write is
// converted on a copy of the register and sent by the script thread itself,
// under the device's lock, so its answer comes back to the script: a value
// the register refuses or a write the device refuses raises EModbusError
// with the reason. A name or address the device does not have raises an
// error that names it.
#include "engine/ThreadedModbusMasterDevice.h"
#include "script/Engine.h"

#include <functional>
#include <memory>
#include <string>

namespace kalvo {

struct TScriptDeviceHooks {
    // After a write went through (the window repaints its settings).
    std::function<void()> settingChanged;
    // Device.PasswordUid was set: the run clears it at its end.
    std::function<void()> passwordSet;
};

// The exception class of failed writes, "EModbusError".
constexpr const char* kModbusErrorClass = "EModbusError";

// Adds the class of the device object and the object "Device" itself. The
// device must outlive every run of the engine.
void AddScriptDevice(script::Engine& engine, TAdvThreadedModbusMasterDevice& device,
                     TScriptDeviceHooks hooks);

// Clears a password preset by a script and the session opened with it, so
// that later commands are not signed with it. On a thread that may take the
// device's lock (not the main thread).
void ClearScriptPassword(TAdvThreadedModbusMasterDevice& device);

} // namespace kalvo
