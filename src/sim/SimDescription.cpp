/*
 * Reads one device type from a description INI file for the simulator. LoadSimType first checks
 * that the file declares the description file type and that the name is a real type. It then
 * flattens the section: collect walks the import list depth-first and copies keys into one map, so
 * a section's own keys override what it imports, and later imports override earlier ones.
 * ListSimTypes applies the same type test to every section.
 */
#include "sim/SimDescription.h"

#include "common/IniFilesExt.h"
#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "model/DeviceDescription.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace kalvo::sim {

namespace {

// Strips spaces and tabs from both ends; a blank string gives an empty one.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Imports first, in list order, then the section's own keys. A section
// already on the way down (an import cycle) is not entered again.
void collect(const TCustomIniFile& file, const std::string& section,
             std::map<std::string, std::string>& keys, std::set<std::string>& visiting) {
    // visiting holds only the sections on the current path and is cleared on the way back. A cycle
    // such as A importing B importing A therefore stops at the second A, while a base reached by
    // two different routes is read twice.
    if (!visiting.insert(FoldText(section)).second) return;
    TSemicolonSeperatedList imports(file.ReadString(section, "import", ""));
    for (const auto& base : imports.Items())
        if (!trimmed(base).empty()) collect(file, trimmed(base), keys, visiting);
    for (const auto& [key, value] : file.ReadSectionPairs(section)) {
        const std::string k = FoldText(key);
        // Keys starting with '#', the import list and the no_import marker never reach the
        // flattened map.
        if (k.empty() || k[0] == '#' || k == "import" || k == "no_import") continue;
        keys[k] = value;
    }
    visiting.erase(FoldText(section));
}
} // namespace

std::string SimTypeSection::value(const std::string& key, const std::string& def) const {
    // Keys are stored folded, so this lookup ignores case.
    auto it = keys.find(FoldText(key));
    return it == keys.end() ? def : it->second;
}

SimTypeSection LoadSimType(const TCustomIniFile& file, const std::string& type) {
    if (file.ReadString(kDescriptionGeneral, "file_type", "") != kDescriptionFileType)
        throw std::runtime_error("not a description file (file_type is not \"" +
                                 std::string(kDescriptionFileType) + "\")");
    // The folded name is compared with the general section's name, so the general section is
    // refused whatever its spelling.
    if (FoldText(type) == kDescriptionGeneral || !file.SectionExists(type))
        throw std::runtime_error("no device type " + type + " in the description");
    if (ReadDescriptionBool(file, type, "no_import", false))
        throw std::runtime_error(type + " is a base section, not a device type");
    SimTypeSection t;
    // The section name as the file spells it: it is what the device reports.
    for (const auto& s : file.ReadSections())
        if (FoldText(s) == FoldText(type)) t.id = s;
    std::set<std::string> visiting;
    collect(file, t.id, t.keys, visiting);
    return t;
}

std::vector<std::string> ListSimTypes(const TCustomIniFile& file) {
    std::vector<std::string> types;
    for (const auto& s : file.ReadSections())
        if (FoldText(s) != kDescriptionGeneral && !ReadDescriptionBool(file, s, "no_import", false))
            types.push_back(s);
    return types;
}

} // namespace kalvo::sim
