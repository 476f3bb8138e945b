#pragma once
// Script files and the files a script writes. A script is loaded only from a
// regular file of reasonable size (a dropped folder, a device node or a huge
// log picked by mistake would hang the editor) and saved atomically with its
// bytes as they are. Where the files a script names go is the engine's
// file policy (script/FilePolicy).
#include <string>

namespace kalvo {

constexpr std::size_t kMaxScriptFileBytes = 4u << 20;

// The file's bytes; false with the reason for anything but a regular file of
// at most kMaxScriptFileBytes.
bool ReadScriptFile(const std::string& path, std::string& bytes, std::string& why);
// Replaces the file with exactly these bytes, atomically; false with the reason.
bool SaveScriptFile(const std::string& path, const std::string& bytes, std::string& why);

} // namespace kalvo
