/*
 * Decides which file paths a script may read or write, and reads or writes them. A name is
 * accepted unchanged when the user picked it; otherwise it must be relative and free of '..'
 * parts, and it is placed under the script's folder. One mutex guards the folder and the picked
 * set, so they can change while scripts run.
 */
#include "script/FilePolicy.h"

#include "common/AtomicFile.h"
#include "script/Value.h"

namespace kalvo::script {

namespace {

[[noreturn]] void refuse(const std::string& message) {
    throw Error(message, "EInOutError");
}

// Splits on '/' and looks for a part that is exactly "..". So "a/../b" climbs out, while "a..b"
// and "..x" do not.
bool climbsOut(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

FilePolicy::FilePolicy(std::string folder) : folder_(std::move(folder)) {}

void FilePolicy::setFolder(std::string folder) {
    std::lock_guard<std::mutex> lk(mutex_);
    folder_ = std::move(folder);
}

std::string FilePolicy::folder() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return folder_;
}

void FilePolicy::allowPicked(const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    picked_.insert(path);
}

std::string FilePolicy::resolve(const std::string& name) const {
    if (name.empty()) refuse("No file name given");
    if (name.find('\0') != std::string::npos) refuse("Invalid file name");
    std::lock_guard<std::mutex> lk(mutex_);
    // Picked paths are returned before the absolute and '..' checks, so the user's own choice is
    // never refused.
    if (picked_.count(name)) return name;
    if (name[0] == '/')
        refuse("Access to '" + name +
               "' refused: a script may use an absolute path only when the user picked it");
    if (climbsOut(name))
        refuse("Access to '" + name + "' refused: '..' leaves the script's folder");
    // An empty folder or "." leaves the name relative to the working directory; otherwise exactly
    // one '/' joins folder and name.
    if (folder_.empty() || folder_ == ".") return name;
    return folder_ + (folder_.back() == '/' ? "" : "/") + name;
}

std::string FilePolicy::load(const std::string& name) const {
    const std::string path = resolve(name);
    std::string data, why;
    // Reading is capped at kMaxLoadBytes, and any failure is reported as EInOutError with the
    // reason.
    if (!ReadRegularFile(path, kMaxLoadBytes, data, &why))
        refuse("Cannot open file '" + name + "': " + why);
    return data;
}

void FilePolicy::save(const std::string& name, std::string_view data) const {
    const std::string path = resolve(name);
    std::string why;
    if (!WriteFileAtomic(path, data, &why)) refuse("Cannot save file '" + name + "': " + why);
}

} // namespace kalvo::script
