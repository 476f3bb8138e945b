#pragma once
// The program's command line: the option decoder, the options it knows as
// one plain value (TStartupOptions), and the field parsers of the options
// that carry more than one value. No window and no store is touched here.
//
// Thread: main thread (the decoder is built once at start and then only read,
// so other threads may read a finished decoder too).
#include "link/ModbusTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvo {

// How a serial connection is opened for a few devices with special line needs.
enum TSpecialDevice : int { sdNone, sdST7538Q, sdQuarn };

// name=value entries decoded from the program arguments. An argument that
// begins with the option character is an option (its name lower-cased, the
// character removed); the argument after it is its value unless it is an
// option itself. An option given alone reads as name=name, i.e. a flag; a
// repeated option keeps its last value; a value with no option before it is
// ignored; an empty value argument removes the entry.
class tParamDecode {
public:
    // Decodes args (the program's arguments without the program name).
    explicit tParamDecode(char OptionChar = '-', std::vector<std::string> Args = {});
    tParamDecode(char OptionChar, int argc, const char* const* argv);

    void Decode(const std::vector<std::string>& Args);

    bool ValueExists(std::string_view Name) const;
    std::string ReadString(std::string_view Name, std::string_view Default) const;
    // Decimal; the default when absent or not a number.
    int32_t ReadInteger(std::string_view Name, int32_t Default) const;
    // With the decimal separator given ('.' in the first form).
    double ReadFloat(std::string_view Name, double Default) const;
    double ReadFloat(std::string_view Name, double Default, char DecimalSeparator) const;
    // True only when the option was given without a value.
    bool ReadFlag(std::string_view Name) const;

    char OptionChar() const { return FOptionChar; }
    // The arguments as given, for the "Command line:" text.
    const std::vector<std::string>& Arguments() const { return FArguments; }
    // The entries in order of first appearance (names lower-case).
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return FEntries; }

private:
    int Find(std::string_view Name) const;
    void SetValue(const std::string& Name, const std::string& Value);

    char FOptionChar;
    std::vector<std::string> FArguments;
    std::vector<std::pair<std::string, std::string>> FEntries;
};

// Every option of the program as one value. A path or URL option is set when
// the option was given at all (an option given last without a value names a
// file called like the option, as the decoder reads it).
struct TStartupOptions {
    std::optional<std::string> LogFile;       // log_file
    std::optional<std::string> DevFile;       // dev_file
    std::optional<std::string> SupDevFile;    // sup_dev_file
    std::optional<std::string> DevUpdateFile; // dev_update_file
    std::optional<std::string> DevUpdateUrl;  // dev_update_url
    std::optional<std::string> ProgUpdateUrl; // prog_update_url
    std::optional<std::string> ProgUpdateLog; // prog_update_log
    std::optional<std::string> AddDev;        // add_dev, as given
    std::optional<std::string> OpenComport;   // open_comport, as given
    std::optional<std::string> OpenTcp;       // open_TCP, as given
    std::optional<std::string> OpenUdp;       // open_UDP, as given
    bool DevMirrorFile = false;               // dev_mirror_file
    bool NoUpdateDev = false;                 // no_update_dev
    bool NoUpdateProgram = false;             // no_update_program
    bool NoWeb = false;                       // no_web
    bool DebugInfo = false;                   // debug_info
    bool NoSplash = false;                    // no_splash
    bool Devel = false;                       // devel
    bool Scan = false;                        // scan
    TSpecialDevice SpecialDevice = sdNone;    // special_dev
    // "Command line:" followed by the arguments joined with single spaces.
    std::string CommandLineText;

    static TStartupOptions FromParams(const tParamDecode& Params);
};

// Slave IDs from a comma-separated text (add_dev, the default device list).
// A field that is not a number counts as 0 and is skipped, as 0 is; a number
// outside 1..255 is refused (never folded into the byte range) and a message
// for the log is added to Refused.
std::vector<uint8_t> ParseDeviceIds(std::string_view Text, std::vector<std::string>* Refused);

// open_comport: "port;format;type;bitrate", e.g. "/dev/ttyUSB0;8E1;RS485_Auto;19200"
// ("_" stands for a space in the type). Nothing unless there are exactly four
// fields and the port is one of Present. The format and type texts fall back
// as their lookups do (8E1, RS485 Auto); a bit rate that is unknown or not a
// number gives 19200.
struct TSerialOpenOption {
    std::string Port;
    TTransMode Format = tm8E1;
    TConnectionType Type = ctRS485Auto;
    TBaud Bitrate = b19200;
};
std::optional<TSerialOpenOption> ParseOpenComportOption(std::string_view Text,
                                                        const std::vector<std::string>& Present);

// open_TCP / open_UDP: "host;port"; nothing unless there are exactly two
// fields; a port that is not a number gives 0.
struct TIpOpenOption {
    std::string Host;
    int Port = 0;
};
std::optional<TIpOpenOption> ParseOpenIpOption(std::string_view Text);

// A bit rate text of the command file or an option: unknown rates and text
// that is not a number give 19200 instead of an error.
TBaud BitrateTextToBaud(std::string_view Text);

} // namespace kalvo
