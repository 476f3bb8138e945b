#pragma once
// What the commands on a definition-driven device share: the description
// they read (one loader and one rule for device, log, poll and the service
// commands), the register table the device is taken as, and the credentials
// of signed requests.
#include "Cli.h"

#include "link/ModbusTypes.h"

#include <string>

namespace kalvo {
class TAdvModbusMasterDevice;
class TAuthModbusMasterDevice;
class TModbusMasterRegister;
class TModbusRegister;
class TCustomIniFile;
} // namespace kalvo

namespace kalvo::cli {

// --desc imported into store as loadDescription does it (a file that is not a
// description for this version is refused), with a warning on err for every
// line that looks like a register line and defines none. False, with the
// message printed, when the file is refused.
bool loadDeviceDescription(Context& ctx, const std::string& path, TFixedFormatMemIniFile& store);

// The description lines of store with a register key (hr_0001, co_0010, ...)
// that define no register, as "[SECTION] KEY: why".
std::vector<std::string> badDefinitionLines(const TCustomIniFile& store);

// The register table id: forced with --type, else the device's own extended
// identification. False, with the reason printed, when there is none.
bool tableIdOf(Context& ctx, TAdvModbusMasterDevice& dev, std::string& id);

// The register's limits refuse the text as a number, as "NAME: X is outside
// LO to HI"; empty when they take it (or the text is no number, or the
// register has no limits). The register model clamps a number to the limits
// as an editor does; a script asking for 100 V must not get 57.6 V unsaid.
std::string outsideLimits(const TModbusMasterRegister& reg, const std::string& text);

// A register's display text as a csv or json record holds it: a number with
// a point for its decimals and no grouping, whatever the user's locale, so a
// script reads the same on every machine (text output keeps the locale's).
// Strings, list texts and on/off are left as they are.
std::string recordText(const TModbusRegister& reg, std::string text);

// A number typed for a register in the user's locale or with a point, as
// write takes floats: under a decimal comma "49.5" becomes "49,5" for the
// register's own parser. Other texts are left as they are.
std::string typedText(const TModbusRegister& reg, std::string text);

// --password-uid checked before anything is sent: four hexadecimal digits of
// user id, then the password. Empty when the option is not given.
std::string passwordUid(const Context& ctx);

// A failed signed request's result as a message: the device answers 1 to a
// request whose signature it does not take, and refuses a session (the
// nonce) to a user it does not know.
std::string signedFailureText(const Context& ctx, TModException r, TAuthModbusMasterDevice& dev);

} // namespace kalvo::cli
