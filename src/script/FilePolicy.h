#pragma once
// Where a script may read and write files. A script comes from anywhere (a
// colleague's mail, a download), so it gets the files of its own folder and
// nothing else: relative names resolve in the script's folder; absolute
// paths and names with ".." are refused unless the user picked that very
// path in a file dialog. Saves are atomic; loads take only regular files up
// to FilePolicy::kMaxLoadBytes.
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kalvo::script {

// Thread-safe: the host marks picks on its thread while the script runs.
class FilePolicy {
public:
    static constexpr size_t kMaxLoadBytes = 4u << 20;

    explicit FilePolicy(std::string folder = ".");

    // The script's folder ("." for the working folder).
    void setFolder(std::string folder);
    std::string folder() const;
    // A path the user chose in a file dialog: the script may use it as given.
    void allowPicked(const std::string& path);

    // The path a script's file name stands for; raises Error (EInOutError)
    // when the name is refused.
    std::string resolve(const std::string& name) const;
    // The file's bytes; raises Error (EInOutError) when it is refused, is no
    // regular file, is larger than kMaxLoadBytes or cannot be read.
    std::string load(const std::string& name) const;
    // Replaces the file's content atomically; raises Error (EInOutError).
    void save(const std::string& name, std::string_view data) const;

private:
    mutable std::mutex mutex_;
    std::string folder_;
    std::set<std::string> picked_;
};

} // namespace kalvo::script
