/*
 * Holds the list of commands that each file's static Registrar adds to, and the argument helpers
 * the commands share. These cover whole-number parsing with range checks, single slave IDs and ID
 * lists, the text for a Modbus result, the option names a command accepts, and loading a device
 * description. Each parse failure throws UsageError with a message that names the value. main
 * turns an uncaught UsageError into exit status 2.
 */
#include "Cli.h"

#include "common/AtomicFile.h"
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"
#include "model/DeviceDescription.h"

#include <ostream>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kalvo::cli {

namespace {
// A function-local static, so Registrar objects in other files, constructed during static
// initialisation in any order, all reach a list that exists on first use.
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}
} // namespace

Registrar::Registrar(const Command& c) {
    registry().push_back(c);
}

const std::vector<Command>& commands() {
    return registry();
}

// The reject reason is appended only for meBadReply, and only when it is neither null nor empty.
std::string resultText(TModException r, const char* rejectReason) {
    std::string text = std::to_string(static_cast<int>(r)) + " " + ModExceptionToStr(r);
    if (r == meBadReply && rejectReason && *rejectReason)
        text += std::string(" (") + rejectReason + ")";
    return text;
}

int failed(std::ostream& err, const std::string& prefix, TModException r,
           const char* rejectReason) {
    err << prefix << resultText(r, rejectReason) << "\n";
    return 1;
}

// Only a "0x" or "0X" prefix with at least one character after it switches to base 16. "0x" alone
// stays base 10 and fails as not a number. errno catches values out of the long long range, and
// *end catches trailing text. For example, "0x1F" with 0..255 gives 31, while "300" fails as
// outside 0..255.
long long parseInt(const std::string& text, const std::string& what, long long min, long long max) {
    if (text.empty()) throw UsageError{what + ": empty value"};
    errno = 0;
    char* end = nullptr;
    int base = 10;
    const char* p = text.c_str();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
    long long v = std::strtoll(p, &end, base);
    if (errno != 0 || *end != '\0') throw UsageError{what + ": not a number: " + text};
    if (v < min || v > max)
        throw UsageError{what + ": " + text + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max)};
    return v;
}

uint8_t parseSlaveId(const std::string& text, const std::string& command, bool broadcast) {
    // The range check to 0..255 comes before the cast, so the cast cannot wrap. 0 passes only when
    // the command allows broadcast.
    const auto id = static_cast<uint8_t>(parseInt(text, "ID", 0, 255));
    if (id == 0 && !broadcast)
        throw UsageError{"ID 0 is the broadcast address: no device answers " + command +
                         " (IDs 1..255)"};
    return id;
}

std::vector<uint8_t> parseSlaveIds(const std::string& text, const std::string& command,
                                   bool broadcast) {
    // Comma-separated items, each a single ID or a range written with '-' or ':'. For example,
    // "1-3,7" gives 1, 2, 3, 7 in that order. An empty item, such as one after a trailing comma,
    // fails as an empty value.
    std::vector<uint8_t> ids;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma - start);
        const size_t dash = part.find_first_of("-:");
        const uint8_t first = parseSlaveId(part.substr(0, dash), command, broadcast);
        const uint8_t last = dash == std::string::npos
                                 ? first
                                 : parseSlaveId(part.substr(dash + 1), command, broadcast);
        if (last < first) throw UsageError{"ID: the range " + part + " runs backwards"};
        // The counter is an int, so a range ending at 255 ends the loop instead of wrapping a
        // uint8_t. An ID repeated anywhere in the list, even inside two overlapping ranges,
        // throws.
        for (int id = first; id <= last; ++id) {
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
                throw UsageError{"ID: " + std::to_string(id) + " is given twice"};
            ids.push_back(static_cast<uint8_t>(id));
        }
        if (comma == std::string::npos) return ids;
        start = comma + 1;
    }
}

// Collects every "--" followed by letters, digits or dashes in the usage and help texts, so a
// command accepts exactly the options it mentions. Each name is kept once, and a bare "--" is
// skipped.
std::vector<std::string> optionsOf(const Command& c) {
    std::vector<std::string> names;
    const std::string text = std::string(c.usage) + " " + c.help;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            ++end;
        if (end > at + 2) {
            std::string name = text.substr(at, end - at);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        // The next find starts at at + 2, which is end, so scanning resumes just after the name.
        at = end - 2;
    }
    return names;
}

// With acceptPlain, a file without the general description section is taken as it stands. Any
// other file must pass ImportDescriptionFile for this program's version.
bool loadDescription(Context& ctx, const std::string& path, TFixedFormatMemIniFile& store,
                     bool acceptPlain) {
    std::string data, error;
    bool missing = false;
    if (!ReadFileBytes(path, data, &error, &missing)) {
        ctx.err << "kalvo-cli: " << path << ": " << (missing ? "no such file" : error) << "\n";
        return false;
    }
    TFixedFormatMemIniFile file;
    file.SetText(data);
    if (acceptPlain && !file.SectionExists(kDescriptionGeneral)) {
        store.SetText(data);
        return true;
    }
    if (!ImportDescriptionFile(file, store, TVersionInfo())) {
        ctx.err << "kalvo-cli: " << path << ": Invalid file (not a description for this version)\n";
        return false;
    }
    return true;
}

} // namespace kalvo::cli
