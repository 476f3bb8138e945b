// Arbitrary INI text: loading must not crash or hang, and the text a store
// gives back must load to the same store.
#include "common/IniFilesExt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kalvo::TAdvIni ini;
    ini.SetText(text);
    const std::string normal = ini.GetText();

    kalvo::TFixedFormatMemIniFile again;
    again.SetText(normal);
    if (again.GetText() != normal) std::abort();

    // The list form must agree with the one-text form.
    kalvo::TFixedFormatMemIniFile fromList;
    fromList.SetStrings(ini.GetStrings());
    if (fromList.GetText() != normal) std::abort();

    for (const auto& section : ini.ReadSections()) {
        if (!ini.SectionExists(section)) std::abort();
        for (const auto& [key, value] : ini.ReadSectionPairs(section)) {
            if (!ini.ValueExists(section, key)) std::abort();
            (void)ini.ReadInteger(section, key, 0);
            (void)ini.ReadFloat(section, key, 0);
            (void)ini.ReadDateTime(section, key, 0);
            (void)ini.ReadTime(section, key, 0);
        }
        ini.WriteString(section, "k", "v");
        ini.DeleteKey(section, "k");
    }
    auto sections = ini.ReadSections();
    for (const auto& section : sections) ini.EraseSection(section);
    if (!ini.ReadSections().empty()) std::abort();
    return 0;
}
