#pragma once
// What the frame and the device list tell a user about a device that does
// not work as it should: why its last request failed, and what is missing
// when its table has no description.
#include "link/ModbusTypes.h"

#include <string>
#include <string_view>

namespace kalvo {

// "time-out", "bad reply", "exception 4 slave device failure": the number
// is what a device's manual lists.
std::string FailureText(TModException result);

// The frame's table panel: the tick only once the device answered with a
// table the descriptions know; a warning for one they do not know.
std::string TablePanelText(const std::string& tableId, bool described, bool answered);

// The description panel of a table without description: what is missing and
// what to do about it.
std::string MissingDescriptionText(const std::string& tableId);

// The frame's message while the device does not answer as it should.
std::string FailingDeviceText(TModException lastFailure);

class TModbusMasterRegister;

// "Output voltage: limited to 57.60 V" when a number the user typed was
// taken as another value (clamped to the register's limits); empty when it
// was taken as typed (to the digits shown) or was no number.
std::string LimitedEntryText(const TModbusMasterRegister& reg, std::string_view typed);

} // namespace kalvo
