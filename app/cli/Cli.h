#pragma once
// kalvo-cli: each command lives in its own file and registers itself here,
// so commands can be added without touching the option parser.
#include "link/ModbusTypes.h"

#include <functional>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalvo {
class tModbusMasterProtocol;
class TFixedFormatMemIniFile;
} // namespace kalvo

namespace kalvo::cli {

// Thrown for bad command-line arguments; main prints the usage and exits 2.
struct UsageError {
    std::string message;
};

struct Context {
    std::vector<std::string> args; // the command's own arguments, after its name
    std::ostream& out;
    std::ostream& err;
    // Options not consumed by the connection parser, e.g. "--desc" -> "file".
    std::multimap<std::string, std::string> options;
    // The last value of an option, or def.
    std::string option(const std::string& name, const std::string& def = "") const {
        auto range = options.equal_range(name);
        return range.first == range.second ? def : std::prev(range.second)->second;
    }
    int tries = 0; // --tries; 0 = the device default
    // The open connection, for commands that need one (nullptr otherwise).
    tModbusMasterProtocol* protocol = nullptr;
    // Opens the connection for a command that connects itself, and returns it.
    std::function<tModbusMasterProtocol*()> connect;
};

using CommandFn = int (*)(Context&);

struct Command {
    const char* name;
    const char* usage; // one line, shown in the usage text
    bool needsConnection;
    CommandFn run;
    // The command checks its arguments first and then calls ctx.connect(),
    // so that bad arguments are refused before anything is opened or sent.
    bool connectsItself = false;
    // What `COMMAND --help` adds to the usage line: arguments, units,
    // defaults and output shapes.
    std::string help = {};
};

// Thrown by Context::connect when the connection cannot be opened; exit 1.
struct ConnectionError {
    std::string message;
};

// Registers a command at start-up: static Registrar r{{"name", "usage", true, fn}};
struct Registrar {
    explicit Registrar(const Command& c);
};

const std::vector<Command>& commands();

// A bus result as the commands print it, "3 illegal data value"; a bad reply
// also names the check that refused it, "253 bad reply (byte count)".
std::string resultText(TModException r, const char* rejectReason = "");
// Prints a failed operation on err, prefix then resultText; returns the exit status 1.
int failed(std::ostream& err, const std::string& prefix, TModException r,
           const char* rejectReason = "");

// Parses an integer argument or throws UsageError naming what was wrong.
long long parseInt(const std::string& text, const std::string& what, long long min, long long max);

// A slave ID argument, the same rule for every command: 0..255, where 0 is
// the broadcast address. A command that needs an answer passes
// broadcast=false and ID 0 is refused before anything is sent (nothing
// answers a broadcast); one that only sends (write, txrx) may take it.
uint8_t parseSlaveId(const std::string& text, const std::string& command, bool broadcast);

// A list of slave IDs, "1,2,5" with ranges "7-9" or "7:9" (mbpoll's way),
// each by parseSlaveId's rule; an ID given twice is refused.
std::vector<uint8_t> parseSlaveIds(const std::string& text, const std::string& command,
                                   bool broadcast);

// The option names ("--desc") a command accepts: those its usage line and
// help text mention. Any other option is refused before the command runs.
std::vector<std::string> optionsOf(const Command& c);

// The description file imported into the store, as the program imports its
// kalvodef.ini; with acceptPlain a file without a [general] section is taken
// as it is. False, with a message, for a file it cannot read or refuses.
bool loadDescription(Context& ctx, const std::string& path, TFixedFormatMemIniFile& store,
                     bool acceptPlain = false);

} // namespace kalvo::cli
