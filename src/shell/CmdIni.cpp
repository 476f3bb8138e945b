/*
 * Turns a command file's keys into a TCommandFile, loads that file from disk, and builds paths
 * from the program's own folder. Communication values are kept only when their key has text.
 * Numbered sections become devices or refusal messages. The folder comes from the /proc/self/exe
 * link and ends with a slash, though the path helpers also accept one without it.
 */
#include "shell/CmdIni.h"

#include "common/RegistryLayout.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "shell/ParamDecode.h"

#include <charconv>
#include <climits>
#include <unistd.h>

namespace kalvo {

namespace {

// A section name that is a plain decimal number (no sign, no hex).
bool sectionNumber(std::string_view name, int64_t& value) {
    name = TrimText(name);
    // The 18-digit cap keeps the value inside int64_t, so an overlong number is simply no section
    // number; "007" gives 7, while "+5" and "0x1F" fail the digit test.
    if (name.empty() || name.size() > 18) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    return ec == std::errc() && ptr == name.data() + name.size();
}

} // namespace

TCommandFile ReadCommandFile(const TCustomIniFile& Ini) {
    using namespace settings;
    TCommandFile c;
    c.Locked = Ini.ReadBool(GeneralLocked);
    c.SupDevFile = Ini.ReadString(GeneralSupDevFile);

    if (auto text = Ini.ReadString(CommunicationBitrate); !text.empty())
        c.Bitrate = BitrateTextToBaud(text);
    if (auto text = Ini.ReadString(CommunicationProtocol); !text.empty())
        c.Protocol = ShortStrToTransMode(text);
    if (auto text = Ini.ReadString(CommunicationMode); !text.empty())
        c.Mode = StrToConnectionType(text);
    if (auto text = Ini.ReadString(CommunicationPort); !text.empty()) c.Port = text;
    // Any value other than "force" still means Ask, so a present key with an empty value gives Ask
    // rather than None.
    if (Ini.ValueExists(CommunicationOpen))
        c.Open = SameText(TrimText(Ini.ReadString(CommunicationOpen)), "force")
                     ? TCommandFileOpen::Force
                     : TCommandFileOpen::Ask;

    for (const auto& section : Ini.ReadSections()) {
        int64_t id = 0;
        if (!sectionNumber(section, id)) continue;
        // Zero and numbers above 255 are only logged; [300] yields a message, while [0012] becomes
        // device 12.
        if (id < 1 || id > 255) {
            c.Refused.push_back("command file: section [" + section +
                                "] refused: slave ID outside 1..255");
            continue;
        }
        // Caption and script are read under the section's own text, and each defaults to empty.
        c.Devices.push_back({int(id), Ini.ReadString(section, "caption", ""),
                             Ini.ReadString(section, "script", "")});
    }
    return c;
}

TCommandFile LoadCommandFile(const std::string& FileName) {
    try {
        TAdvIni ini(FileName);
        return ReadCommandFile(ini);
    } catch (const EIniFileError&) {
        // A file that cannot be opened or parsed yields a default TCommandFile: not locked, no
        // devices, Open None.
        return {};
    }
}

std::string ProgramDirectory() {
    char buffer[PATH_MAX];
    // One byte is kept spare because readlink does not terminate the buffer; the string is then
    // built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "./";
    std::string path(buffer, std::size_t(n));
    std::size_t slash = path.rfind('/');
    // "/opt/x/bin/kalvo" gives "/opt/x/bin/"; a path without any slash falls back to "./".
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string CommandFilePath(const std::string& ProgramDir) {
    if (ProgramDir.empty()) return "cmd.ini";
    return ProgramDir.back() == '/' ? ProgramDir + "cmd.ini" : ProgramDir + "/cmd.ini";
}

std::string InstalledExamplesDirectory(const std::string& ProgramDir) {
    if (ProgramDir.empty()) return {};
    const std::string dir = ProgramDir.back() == '/' ? ProgramDir : ProgramDir + "/";
    // "/usr/bin/" gives "/usr/bin/../share/kalvo/examples", which is left unnormalised.
    return dir + "../share/kalvo/examples";
}

} // namespace kalvo
