#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <string>
#include <string_view>

namespace kalvo {

// Reads the whole file as bytes. False with errno-style text in error when it
// cannot be read; a missing file sets missing (and returns false).
bool ReadFileBytes(const std::string& path, std::string& data, std::string* error = nullptr,
                   bool* missing = nullptr);

// Replaces the file's content so that a reader (or a crash at any moment)
// sees either the old or the new content, never a mixture: the data goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over
// the target; then the folder is flushed too. An existing file keeps its
// permission bits. On failure the target is untouched, no temporary file is
// left behind and error says why.
bool WriteFileAtomic(const std::string& path, std::string_view data, std::string* error = nullptr);

// The folder part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Creates the folder and its missing parents (mode for new ones).
bool MakeDirectories(const std::string& path, unsigned mode, std::string* error = nullptr);

} // namespace kalvo
