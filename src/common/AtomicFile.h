#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kalvo {

// Reads the whole file as bytes. False with errno-style text in error when it
// cannot be read; a missing file sets missing (and returns false).
bool ReadFileBytes(const std::string& path, std::string& data, std::string* error = nullptr,
                   bool* missing = nullptr);

// Whether path names a regular file (following links).
bool IsRegularFile(const std::string& path);

// Reads a regular file of at most maxBytes. A FIFO or a device is refused
// without blocking, and the size is held also while reading (the file may
// grow). False with the reason in error ("not a regular file", "larger
// than 4 MiB", or the system's text), without the path.
bool ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& data,
                     std::string* error = nullptr);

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
