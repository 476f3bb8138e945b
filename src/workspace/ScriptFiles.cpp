/*
 * Loads a script through ReadRegularFile with the size cap and saves one through WriteFileAtomic,
 * turning each failure into a reason string.
 */
#include "workspace/ScriptFiles.h"

#include "common/AtomicFile.h"

namespace kalvo {

bool ReadScriptFile(const std::string& path, std::string& bytes, std::string& why) {
    std::string reason;
    if (ReadRegularFile(path, kMaxScriptFileBytes, bytes, &reason)) return true;
    // The reason is prefixed with the path it concerns.
    why = path + ": " + reason;
    return false;
}

bool SaveScriptFile(const std::string& path, const std::string& bytes, std::string& why) {
    std::string error;
    if (WriteFileAtomic(path, bytes, &error)) return true;
    why = error;
    return false;
}

} // namespace kalvo
