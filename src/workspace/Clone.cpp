#include "workspace/Clone.h"

#include "common/StringListTypes.h"
#include "common/TextFormat.h"
#include "model/SettingsFile.h"
#include "workspace/InspectorDevice.h"

#include <exception>

namespace kalvo {

bool ClonedAction(TFrameAction action) {
    return action == faDownload || action == faStore || action == faScriptGo ||
           action == faScriptStop;
}

std::string CloneKey(const std::string& name) {
    return FoldText(name);
}

TCloneChange SettingChange(uint8_t origin, const std::string& tableId,
                           const TModbusMasterRegister& reg) {
    TCloneChange change;
    change.origin = origin;
    change.tableId = tableId;
    change.name = reg.Name();
    // The display text may be rounded (53.456 shown as 53.5): the copy
    // must get the value itself.
    change.text = SettingsValueText(reg);
    return change;
}

std::string ApplyCloneSetting(const std::vector<TInspectorRow>& settings,
                              const TCloneChange& change, bool& found) {
    found = false;
    std::string refused;
    for (const TInspectorRow& row : settings) {
        if (!row.reg || !SameText(row.reg->Name(), change.name)) continue;
        found = true;
        try {
            // A register with AutoUpdate queues its write: the polling
            // thread sends it, the main thread never waits.
            row.reg->SetAsString(change.text);
        } catch (const std::exception& e) {
            refused = row.reg->Caption() + ": \"" + change.text + "\" refused: " + e.what();
        }
    }
    return refused;
}

} // namespace kalvo
