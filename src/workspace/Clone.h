#pragma once
// Copying a change the user makes on one device to the other devices of its
// type ("Copy Changes to other Devices"). The frame that has it switched on
// describes each user change as a TCloneChange; the device list hands it to
// every other frame as a call of its own, and each frame turns it into work
// of its own device: a setting becomes a write request in that device's
// queue, an action runs as if started there. Nothing waits for the bus.
//
// A change carries its origin: the frame that made it never takes it back,
// and a frame applying a copied change raises no copy of its own, so a change
// goes out once and never bounces between frames that both copy.
#include "workspace/FrameEnable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

class TModbusMasterRegister;
struct TInspectorRow;

struct TCloneChange {
    uint8_t origin = 0;  // the slave ID of the frame the user changed
    std::string tableId; // its device's register table: only that type takes it
    // An action run on the origin (Download, Store, Start or Stop Script)...
    std::optional<TFrameAction> action;
    // ... or a setting: the register's name and its value as a settings file
    // keeps it (every digit the value has, not only those shown).
    std::string name;
    std::string text;
};

// The actions a frame copies to the others after running them itself.
bool ClonedAction(TFrameAction action);

// A register name as copied writes are kept by (names match in any case).
std::string CloneKey(const std::string& name);

// The change of a settings row's register as it is copied.
TCloneChange SettingChange(uint8_t origin, const std::string& tableId,
                           const TModbusMasterRegister& reg);

// Sets the copied value on every settings row whose register has the
// change's name (case-insensitive). Each register hands its write to its
// device's queue. Answers why a row refused the value; empty when all
// took it. found: whether any row has that name.
std::string ApplyCloneSetting(const std::vector<TInspectorRow>& settings,
                              const TCloneChange& change, bool& found);

} // namespace kalvo
