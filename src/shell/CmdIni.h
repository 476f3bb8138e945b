#pragma once
// The optional command file cmd.ini beside the program: a locked list,
// one more supplemental description file, the serial line to use and
// whether to connect at once, and devices to add with caption and script.
//
// Thread: main thread.
#include "common/IniFilesExt.h"
#include "link/ModbusTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace kalvo {

// What [communication] open asks for: nothing, the port dialog, or a connect
// without the dialog ("force", any case).
enum class TCommandFileOpen { None, Ask, Force };

// A [n] section: the device n is added at start with this caption and script
// (a non-empty script also makes the device run it automatically).
struct TCommandFileDevice {
    int Id = 0;
    std::string Caption;
    std::string Script;
};

struct TCommandFile {
    bool Locked = false;    // [general] locked
    std::string SupDevFile; // [general] sup_dev_file, empty when absent
    // [communication]: each set only when its key has a non-empty value.
    // Unknown texts give 19200, 8E1 and RS485 Auto; a bit rate that is not a
    // number counts as unknown.
    std::optional<TBaud> Bitrate;
    std::optional<TTransMode> Protocol;
    std::optional<TConnectionType> Mode;
    std::optional<std::string> Port; // a non-empty port value
    TCommandFileOpen Open = TCommandFileOpen::None;
    // Sections named by a decimal number in 1..255, in file order.
    std::vector<TCommandFileDevice> Devices;
    // Messages for the log: sections named by a number outside 1..255.
    std::vector<std::string> Refused;
};

TCommandFile ReadCommandFile(const TCustomIniFile& Ini);
// Reads the file; a missing or unreadable file gives an empty command file.
TCommandFile LoadCommandFile(const std::string& FileName);

// The folder of the running program file, with a trailing "/" ("./" when it
// cannot be found).
std::string ProgramDirectory();
// "cmd.ini" in that folder (ProgramDir ends with "/").
std::string CommandFilePath(const std::string& ProgramDir);
// Where an installed program's examples are: share/kalvo/examples beside the
// bin folder that holds the program ("PREFIX/bin/" gives
// "PREFIX/share/kalvo/examples"); empty when ProgramDir is empty.
std::string InstalledExamplesDirectory(const std::string& ProgramDir);

} // namespace kalvo
