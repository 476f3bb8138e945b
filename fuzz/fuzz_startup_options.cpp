// Arbitrary program arguments (the input split at line breaks) and the same
// bytes as a command file: decoding must not crash, every decoded name must be
// one lower-case entry with a value, and no slave ID outside 1..255 may pass.
#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "shell/CmdIni.h"
#include "shell/ParamDecode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kalvo;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> args;
    // The loop runs while start <= size, so a trailing newline adds one last empty argument and
    // empty input gives one empty argument: "a\n" gives "a" and "".
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    tParamDecode params('-', args);
    const auto& entries = params.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [name, value] = entries[i];
        // Each decoded name must be non-empty and already case-folded, and each value non-empty.
        if (name.empty() || value.empty() || FoldText(name) != name) std::abort();
        // No two entries may have names that match when case is ignored.
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (SameText(entries[j].first, name)) std::abort();
        // A flag reads as set exactly when its stored value equals its own name.
        if (params.ReadFlag(name) != (value == name)) std::abort();
        (void)params.ReadInteger(name, 0);
        (void)params.ReadFloat(name, 0, ',');
    }

    auto options = TStartupOptions::FromParams(params);
    std::vector<std::string> refused;
    // Without an AddDev option the whole raw text is parsed as an ID list, and refused entries are
    // collected rather than passed.
    for (uint8_t id : ParseDeviceIds(options.AddDev.value_or(std::string(text)), &refused))
        if (id == 0) std::abort();
    const std::vector<std::string> ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
    if (auto serial = ParseOpenComportOption(text, ports)) {
        // A decoded port must be one of the two ports offered.
        if (serial->Port != ports[0] && serial->Port != ports[1]) std::abort();
        if (serial->Bitrate < b1200 || serial->Bitrate > b115200) std::abort();
    }
    (void)ParseOpenIpOption(text);

    TAdvIni ini;
    ini.SetText(text);
    // The same bytes are read again as a command file, whose device IDs and bitrate must fall in
    // range.
    auto command = ReadCommandFile(ini);
    for (const auto& device : command.Devices)
        if (device.Id < 1 || device.Id > 255) std::abort();
    if (command.Bitrate && (*command.Bitrate < b1200 || *command.Bitrate > b115200)) std::abort();
    return 0;
}
