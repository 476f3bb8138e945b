// Arbitrary description store text: every section loaded into every register
// table, links resolved, values shown, blocks planned and written back.
#include "common/IniFilesExt.h"
#include "model/DeviceDescription.h"
#include "model/OfflineRegisterDevice.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kalvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    TAdvIni store;
    store.SetText(text);
    // A second store made from the same text serves as the filter, and only the holding table is
    // given it.
    TAdvIni filter;
    filter.SetText(text);
    for (const std::string& section : store.ReadSections()) {
        (void)DescriptionSectionWarnings(store, section);
        // The first input byte is the slave id; -1 is passed only for empty input, which yields no
        // sections.
        TOfflineRegisterDevice dev(size > 0 ? data[0] : -1);
        dev.Holding.Add(store, section, "hr_", &filter);
        dev.Input.Add(store, section, "ir_");
        dev.Coils.Add(store, section, "co_");
        dev.InputDiscretes.Add(store, section, "di_");
        dev.MfgHolding.Add(store, section, "mhr_");
        dev.HoldingStrings.Add(store, section, "hsr_");
        dev.ProcessLinks();
        // The transfer limit is read from the fuzzed section itself, defaulting to 255.
        dev.Holding.SetRegisterTransLim(store.ReadInteger(section, "register_max_trans", 255));
        TAdvIni out;
        for (TModbusMasterRegisters* t : dev.Tables()) {
            (void)t->ReadBlocks(true);
            (void)t->ReadBlocks(false);
            (void)t->WriteBlocks();
            t->WriteValuesToIniFile(out, "values");
            t->WriteFormatterStringsToIniFile(out, "defs", "x_");
            // Values are read back from the source section after being written to out, so each
            // table takes text it did not produce.
            t->ReadValuesFromIniFile(store, section, '\0');
        }
        dev.Holding.RemoveByGroup("a b");
    }
    return 0;
}
