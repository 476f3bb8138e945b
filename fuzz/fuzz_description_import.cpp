// Arbitrary description files, as users load them: the file checked and
// imported into a store (its "import" sections resolved), a supplemental file
// merged over it, then every section's stages and settings read back.
// Nothing may crash, hang (import cycles) or grow without bound.
#include "common/IniFilesExt.h"
#include "model/DeviceDescription.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kalvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Accepted by the version check unless the input says otherwise; the
    // part after the first NUL is the supplemental file.
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string_view main = all.substr(0, cut);
    const std::string_view extra = cut == std::string_view::npos ? "" : all.substr(cut + 1);

    TFixedFormatMemIniFile file;
    file.SetText(std::string("[general]\nfile_type=kalvo definition file\nprogram_versions=*\n") +
                 std::string(main));
    TFixedFormatMemIniFile store;
    ImportDescriptionFile(file, store, TVersionInfo());
    TFixedFormatMemIniFile supplemental;
    supplemental.SetText(std::string(extra));
    MergeSupplementalFile(supplemental, store);

    for (const std::string& section : store.ReadSections()) {
        ReadStages(store, section, "init_stages", "init_actions");
        ReadStages(store, section, "run_stages", "run_actions");
        ReadDescriptionBool(store, section, "autodetect", true);
        ReadDescriptionInteger(store, section, "turnaround", 0);
        for (const std::string& key : store.ReadSection(section))
            ParseDescriptionInteger(store.ReadString(section, key, ""), 0);
    }
    return 0;
}
