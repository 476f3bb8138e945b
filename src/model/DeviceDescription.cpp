/*
 * Reads and writes the device description store. It checks a description file's type and
 * program-version list against the running version, copies its sections into the store with each
 * section's "import" chain resolved into it, and overlays supplemental files on what is stored. It
 * also parses the small value forms that keys use: integers in decimal or hexadecimal, booleans as
 * integers, stage names and semicolon stage sets, and the idir_map triple.
 * DescriptionSectionWarnings loads a section's register lines into a throwaway offline device, so
 * the reasons it reports are the ones a real load would hit.
 */
#include "model/DeviceDescription.h"

#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "model/OfflineRegisterDevice.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>

namespace kalvo {

namespace {
// Indexed by TThreadDevAction, so the entries must follow the enum order; the last one names
// tmdInvalid, which is why there are kThreadDevActionCount entries.
const char* const kStageNames[kThreadDevActionCount] = {"GetId",
                                                        "GetConfig",
                                                        "GetSupReg",
                                                        "GetRegDisc",
                                                        "GetSn",
                                                        "GetInputRegs",
                                                        "GetInputDiscretes",
                                                        "GetHoldingRegs",
                                                        "GetCoils",
                                                        "GetInputStringRegs",
                                                        "GetHoldingStringRegs",
                                                        "GetErrorLog",
                                                        "GetMfgCoils",
                                                        "GetMfgHoldingRegs",
                                                        "Invalid"};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return SameText(a, b);
}
std::string_view trim(std::string_view s) {
    return TrimText(s);
}
} // namespace

const char* ThreadDevActionName(TThreadDevAction action) {
    // Negative and too-large values give "Invalid" instead of reading outside the table.
    return action >= 0 && action < kThreadDevActionCount ? kStageNames[action] : "Invalid";
}

TThreadDevAction ThreadDevActionFromName(std::string_view name) {
    name = trim(name);
    // The loop stops before tmdInvalid, so the text "Invalid" is never matched as a name, yet it
    // still ends as tmdInvalid through the final return.
    for (int i = 0; i < tmdInvalid; ++i)
        if (equalsNoCase(name, kStageNames[i])) return static_cast<TThreadDevAction>(i);
    return tmdInvalid;
}

TThreadDevActions ParseStageList(std::string_view list) {
    TSemicolonSeperatedList items(list);
    TThreadDevActions set = 0;
    // Each name sets the bit of its stage, and repeated names set the same bit again; an unknown
    // name sets bit 14, the tmdInvalid bit, so "GetId;Bogus" gives 0x4001.
    for (const auto& item : items.Items()) set |= 1u << ThreadDevActionFromName(item);
    return set;
}

TThreadDevActions ReadStages(const TCustomIniFile& store, std::string_view section,
                             std::string_view key, std::string_view fallbackKey) {
    // The first key wins as soon as it exists, even with an empty value; the fallback is read only
    // when the first key is absent, and with neither key the set is empty.
    if (store.ValueExists(section, key)) return ParseStageList(store.ReadString(section, key, ""));
    if (store.ValueExists(section, fallbackKey))
        return ParseStageList(store.ReadString(section, fallbackKey, ""));
    return 0;
}

int64_t ParseDescriptionInteger(std::string_view text, int64_t def) {
    text = trim(text);
    // The sign is taken before the hexadecimal marker, so "-$1F" and "-0x1F" both give -31.
    int base = 10;
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (!text.empty() && text[0] == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return def;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Trailing characters and overflow both give def: "12ab" stops at 'a', and a magnitude above
    // the int64_t maximum reports out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return def;
    return negative ? -v : v;
}

bool ReadDescriptionBool(const TCustomIniFile& store, std::string_view section,
                         std::string_view key, bool def) {
    // A missing key reads as empty and so yields def; "0" and "$0" give false, any other number
    // such as "2" or "-1" gives true, and a non-number like "yes" falls back to def.
    return ParseDescriptionInteger(store.ReadString(section, key, ""), def ? 1 : 0) != 0;
}

int64_t ReadDescriptionInteger(const TCustomIniFile& store, std::string_view section,
                               std::string_view key, int64_t def) {
    return ParseDescriptionInteger(store.ReadString(section, key, ""), def);
}

bool DescriptionFileAccepted(const TCustomIniFile& file, const TVersionInfo& v) {
    // The file_type must equal kDescriptionFileType exactly; only then is the version list
    // consulted.
    if (file.ReadString(kDescriptionGeneral, "file_type", "") != kDescriptionFileType) return false;
    TCommaSeperatedList versions(file.ReadString(kDescriptionGeneral, "program_versions", ""));
    char patterns[5][64];
    const int a = v.MajorVersion, b = v.MinorVersion, c = v.ReleaseVersion, d = v.BuildNumber;
    std::snprintf(patterns[0], sizeof patterns[0], "%d.%d.%d.%d", a, b, c, d);
    std::snprintf(patterns[1], sizeof patterns[1], "%d.%d.%d.*", a, b, c);
    std::snprintf(patterns[2], sizeof patterns[2], "%d.%d.*.*", a, b);
    std::snprintf(patterns[3], sizeof patterns[3], "%d.*.*.*", a);
    std::snprintf(patterns[4], sizeof patterns[4], "*.*.*.*");
    for (const auto& entry : versions.Items())
        for (const char* p : patterns)
            if (equalsNoCase(trim(entry), p)) return true;
    // No matching entry, an empty list included, rejects the file.
    return false;
}

bool IsDescriptionCommentKey(std::string_view key) {
    return !key.empty() && (key[0] == '#' || key[0] == '|');
}

namespace {
// Writes the keys of a section and, first, of the sections it imports. A
// section already on the way (an import cycle) is not entered again.
void importInto(const TCustomIniFile& file, std::string_view section, TCustomIniFile& store,
                const std::string& target, std::set<std::string>& visiting) {
    // Names are folded to lower case for the cycle check, so "Base" and "base" count as the same
    // section on the path.
    std::string folded(section);
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Already on the current import path: a cycle, so this branch writes nothing.
    if (!visiting.insert(folded).second) return;
    // Bases are written before the section's own keys and in list order, so a later base overrides
    // an earlier one and the section overrides all of them; blank entries are skipped.
    TSemicolonSeperatedList imports(file.ReadString(section, "import", ""));
    for (const auto& base : imports.Items())
        if (!trim(base).empty()) importInto(file, trim(base), store, target, visiting);
    for (const auto& [key, value] : file.ReadSectionPairs(section)) {
        // The import and no_import keys steer the import and are not copied into the target.
        if (key.empty() || IsDescriptionCommentKey(key) || equalsNoCase(key, "import") ||
            equalsNoCase(key, "no_import"))
            continue;
        store.WriteString(target, key, value);
    }
    // Removed on the way back, so a base reached by two different paths is imported both times
    // instead of being taken for a cycle.
    visiting.erase(folded);
}
} // namespace

bool ImportDescriptionFile(const TCustomIniFile& file, TCustomIniFile& store,
                           const TVersionInfo& version) {
    // The check comes before any write, which is what leaves the store untouched on rejection.
    if (!DescriptionFileAccepted(file, version)) return false;
    ImportDescriptionSections(file, store);
    return true;
}

void ImportDescriptionSections(const TCustomIniFile& file, TCustomIniFile& store) {
    for (const auto& section : file.ReadSections()) {
        if (equalsNoCase(section, kDescriptionGeneral)) continue;
        // A section with no_import set to a nonzero number keeps its stored form, but it can still
        // serve as a base, because importInto reads bases straight from the file.
        if (ReadDescriptionBool(file, section, "no_import", false)) continue;
        // Erased first so that keys dropped from the file's section do not survive from the stored
        // one.
        store.EraseSection(section);
        // Each top-level section starts with an empty import path.
        std::set<std::string> visiting;
        importInto(file, section, store, section, visiting);
    }
    // A file without a revision leaves the stored one as it is.
    if (file.ValueExists(kDescriptionGeneral, "file_content_revision"))
        store.WriteString(kDescriptionGeneral, "file_content_revision",
                          file.ReadString(kDescriptionGeneral, "file_content_revision", ""));
}

void MergeSupplementalFile(const TCustomIniFile& supplemental, TCustomIniFile& merged) {
    // The flag is read once for the whole file; without it each supplemental section replaces the
    // merged one wholesale, with it its keys are written over the existing ones and other keys
    // stay.
    const bool merge = ReadDescriptionBool(supplemental, kDescriptionGeneral, "merge", false);
    for (const auto& section : supplemental.ReadSections()) {
        if (equalsNoCase(section, kDescriptionGeneral)) continue;
        if (!merge) merged.EraseSection(section);
        // Only comment keys are skipped; import and no_import are copied as plain keys.
        for (const auto& [key, value] : supplemental.ReadSectionPairs(section)) {
            if (key.empty() || IsDescriptionCommentKey(key)) continue;
            merged.WriteString(section, key, value);
        }
    }
}

std::string InputDiscreteMapText(uint16_t idOffset, uint16_t irOffset, uint16_t idCount) {
    char text[32];
    // Offsets print as four lowercase hexadecimal digits and the count in decimal, e.g. (0x10,
    // 0x200, 16) gives "0010;0200;16", which ParseInputDiscreteMap reads back to the same values.
    std::snprintf(text, sizeof text, "%04x;%04x;%u", idOffset, irOffset, unsigned{idCount});
    return text;
}

std::vector<std::string> DescriptionSectionWarnings(const TCustomIniFile& store,
                                                    std::string_view section) {
    // The tables load as a device loads them, so that the warnings and the
    // registers follow one rule.
    TOfflineRegisterDevice device;
    // Parallel to prefixes by index: entry t loads the keys that start with prefixes[t] into its
    // table, with the matching register class.
    const std::pair<TModbusMasterRegisters*, TModbusMasterRegisterClass> tables[] = {
        {&device.Coils, TModbusMasterCoils::RegClass()},
        {&device.MfgCoils, TModbusMasterMfgCoils::RegClass()},
        {&device.Holding, TModbusMasterHoldingRegisters::RegClass()},
        {&device.MfgHolding, TModbusMasterMfgHoldingRegisters::RegClass()},
        {&device.InputDiscretes, TModbusMasterInputDiscretes::RegClass()},
        {&device.Input, TModbusMasterInputRegisters::RegClass()},
        {&device.HoldingStrings, TModbusMasterHoldingStringRegisters::RegClass()},
        {&device.InputStrings, TModbusMasterInputStringRegisters::RegClass()},
    };
    const char* const prefixes[] = {"co_", "mfgco_", "hr_", "mfghr_", "id_", "ir_", "hs_", "is_"};
    const TIniPairs lines = store.ReadSectionPairs(std::string(section));
    std::vector<std::string> warnings;
    for (std::size_t t = 0; t < std::size(tables); ++t)
        tables[t].first->AddLines(lines, prefixes[t], tables[t].second, nullptr, &warnings);
    return warnings;
}

TModbusMasterInputDiscreteMap ParseInputDiscreteMap(std::string_view text) {
    TModbusMasterInputDiscreteMap map;
    TSemicolonSeperatedList items(text);
    // Anything but exactly three items leaves valid false and all fields 0.
    if (items.Count() != 3) return map;
    // The "$" makes the offsets parse as hexadecimal without a marker, so "0010" reads as 16,
    // while the count stays decimal.
    const int64_t id = ParseDescriptionInteger("$" + items[0], -1);
    const int64_t ir = ParseDescriptionInteger("$" + items[1], -1);
    const int64_t count = ParseDescriptionInteger(items[2], -1);
    // -1 is the failure value, so a bad item fails the < 0 test; values above 0xFFFF would not fit
    // the uint16_t fields.
    if (id < 0 || id > 0xFFFF || ir < 0 || ir > 0xFFFF || count < 0 || count > 0xFFFF) return map;
    map.IdOffset = static_cast<uint16_t>(id);
    map.IrOffset = static_cast<uint16_t>(ir);
    map.IdCount = static_cast<uint16_t>(count);
    map.valid = true;
    return map;
}

} // namespace kalvo
