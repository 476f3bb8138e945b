/*
 * Keeps a tree of keys, each holding named string or 32-bit number values, in memory and mirrors
 * it to a text file in a per-user directory. Each query except LastError takes FMutex and calls
 * Refresh, which parses the file again only when its stat identity (device, inode, size,
 * modification time) differs from the one last read. Each change goes through Modify: take the
 * exclusive flock on a separate lock file, refresh, change the tree, write the whole tree
 * atomically, then unlock. BeginUpdate and EndUpdate keep the mutex and the lock across many
 * changes so the file is written once. The file holds a header line, then "[path]" lines with
 * %XX-escaped key names, each followed by quoted name=value lines.
 */
#include "common/KeyStore.h"

#include "common/AtomicFile.h"
#include "common/FoldIndex.h"
#include "common/TextFormat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {

using detail::FoldEqual;
using detail::TFoldIndex;

namespace {

constexpr const char* kFileName = "registry.txt";
constexpr const char* kLockName = "registry.lock";
// Written as the first line of each flushed file; Parse skips it like any other ";" line.
constexpr std::string_view kHeader = "; kalvo key store 1";

// Gives 0 to 15 for a hex digit of either case and -1 otherwise; every caller rejects the input on
// a negative result.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kHex[] = "0123456789ABCDEF";

// High nibble first, upper case: 0x1F appends "1F".
void AppendHexByte(std::string& out, unsigned char c) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Only bytes below 0x20 and DEL count; bytes from 0x80 up pass through as ordinary text.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Escapes the bytes that would break a "[path]" line or make "%" ambiguous, so "a[b" becomes
// "a%5Bb"; ParseKeyName reverses it.
void AppendKeyName(std::string& out, std::string_view name) {
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (IsControl(c) || ch == '%' || ch == '[' || ch == ']') {
            out += '%';
            AppendHexByte(out, c);
        } else {
            out += ch;
        }
    }
}

// Bytes other than "%" are copied as they are, so unescaped names also read back; a "%" needs two
// hex digits after it, otherwise false.
bool ParseKeyName(std::string_view s, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            name += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        name += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// A tab in s becomes \x09 and a quote becomes \" inside the surrounding quotes; ParseQuoted
// reverses it.
void AppendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (IsControl(c)) {
            out += "\\x";
            AppendHexByte(out, c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Reads a quoted text starting at p (which must be at the opening quote).
bool ParseQuoted(std::string_view s, std::size_t& p, std::string& out) {
    out.clear();
    if (p >= s.size() || s[p] != '"') return false;
    ++p;
    while (p < s.size()) {
        // Copy the run up to the next quote or escape in one go.
        std::size_t q = s.find_first_of("\"\\", p);
        // No closing quote before the end of the line: the text is unterminated.
        if (q == std::string_view::npos) return false;
        out.append(s.substr(p, q - p));
        p = q;
        if (s[p] == '"') {
            ++p;
            return true;
        }
        // A backslash as the last byte has nothing to escape.
        if (++p >= s.size()) return false;
        if (s[p] == '\\' || s[p] == '"') {
            out += s[p];
        } else if (s[p] == 'x' && p + 2 < s.size()) {
            int hi = HexValue(s[p + 1]), lo = HexValue(s[p + 2]);
            if (hi < 0 || lo < 0) return false;
            out += char(hi * 16 + lo);
            p += 2;
        } else {
            return false;
        }
        // Steps past the escaped byte or the last hex digit; on success p ends just after the
        // closing quote, where Parse expects "=".
        ++p;
    }
    return false;
}

// Accepts "dword:" in any case followed by 1 to 8 hex digits, so "dword:ff" gives 255; the digit
// limit keeps n within 32 bits without overflow.
bool ParseNumberValue(std::string_view s, uint32_t& n) {
    constexpr std::string_view kPrefix = "dword:";
    if (s.size() <= kPrefix.size() || s.size() > kPrefix.size() + 8) return false;
    if (!FoldEqual(s.substr(0, kPrefix.size()), kPrefix)) return false;
    n = 0;
    for (char c : s.substr(kPrefix.size())) {
        int d = HexValue(c);
        if (d < 0) return false;
        n = n * 16 + uint32_t(d);
    }
    return true;
}

} // namespace

// Empty parts are dropped, so leading, doubled or trailing backslashes change nothing and an empty
// path gives no parts, meaning the root. The views point into Path, which must outlive them.
std::vector<std::string_view> SplitKeyPath(std::string_view Path) {
    std::vector<std::string_view> parts;
    std::size_t p = 0;
    while (p <= Path.size()) {
        std::size_t q = Path.find('\\', p);
        if (q == std::string_view::npos) q = Path.size();
        if (q > p) parts.push_back(Path.substr(p, q - p));
        p = q + 1;
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Tree

struct TKeyStore::TNode {
    // Only this key's own name; the full path exists only while Serialize walks the tree.
    std::string Name;
    TRegValues Values;
    std::vector<std::unique_ptr<TNode>> Children;
    // Map names to positions in Children and Values, matching without regard to case; each append
    // is reported through Added and each erase through Invalidate, because erasing shifts later
    // positions.
    TFoldIndex ChildIndex, ValueIndex;

    TNode* Child(std::string_view name) const {
        int64_t i = ChildIndex.Find(Children.size(), name, [this](std::size_t i) {
            return std::string_view(Children[i]->Name);
        });
        return i < 0 ? nullptr : Children[std::size_t(i)].get();
    }
    // added is only ever set, never cleared, so one flag passed down a whole path tells whether
    // any level was created.
    TNode& ChildOrAdd(std::string_view name, bool& added) {
        if (TNode* c = Child(name)) return *c;
        Children.push_back(std::make_unique<TNode>());
        Children.back()->Name.assign(name);
        ChildIndex.Added(Children.size(),
                         [this](std::size_t i) { return std::string_view(Children[i]->Name); });
        added = true;
        return *Children.back();
    }
    // -1 when the node has no value of that name.
    int64_t ValuePos(std::string_view name) const {
        return ValueIndex.Find(Values.size(), name,
                               [this](std::size_t i) { return std::string_view(Values[i].first); });
    }
    TRegValue* Value(std::string_view name) {
        int64_t i = ValuePos(name);
        return i < 0 ? nullptr : &Values[std::size_t(i)].second;
    }
    // Does not check for an existing name; callers look it up first so each name occurs once.
    void AddValue(std::string_view name, TRegValue value) {
        Values.emplace_back(std::string(name), std::move(value));
        ValueIndex.Added(Values.size(),
                         [this](std::size_t i) { return std::string_view(Values[i].first); });
    }
    bool RemoveValue(std::string_view name) {
        int64_t i = ValuePos(name);
        if (i < 0) return false;
        Values.erase(Values.begin() + i);
        ValueIndex.Invalidate();
        return true;
    }
    // Erasing the owning pointer drops the whole subtree below that child.
    bool RemoveChild(std::string_view name) {
        for (auto it = Children.begin(); it != Children.end(); ++it)
            if (FoldEqual((*it)->Name, name)) {
                Children.erase(it);
                ChildIndex.Invalidate();
                return true;
            }
        return false;
    }
    // An empty path yields this node itself.
    const TNode* Find(std::string_view path) const {
        const TNode* n = this;
        for (auto part : SplitKeyPath(path))
            if (!(n = n->Child(part))) return nullptr;
        return n;
    }
    TNode& FindOrAdd(std::string_view path, bool& added) {
        TNode* n = this;
        for (auto part : SplitKeyPath(path)) n = &n->ChildOrAdd(part, added);
        return *n;
    }
};

namespace {

using TNode = TKeyStore::TNode;

// Writes this key's header unless it is the root without values, then its values, then each child
// depth first. The path buffer is extended by the escaped child name and cut back afterwards, so
// root child "a" with child "b" gives "[a]" then "[a\b]". Keys without values still get a header,
// so empty keys survive a round trip.
void Serialize(const TNode& node, std::string& path, std::string& out, bool isRoot) {
    if (!isRoot || !node.Values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
    }
    for (const auto& [name, value] : node.Values) {
        AppendQuoted(out, name);
        out += '=';
        if (value.Kind == TRegValue::rvString) {
            AppendQuoted(out, value.Str);
        } else {
            char buf[16];
            // Eight lower-case digits, so 255 is written as "dword:000000ff"; the 16-byte buffer
            // holds the 14 characters and the terminator.
            std::snprintf(buf, sizeof buf, "dword:%.8x", unsigned(value.Num));
            out += buf;
        }
        out += '\n';
    }
    for (const auto& child : node.Children) {
        std::size_t len = path.size();
        if (!isRoot) path += '\\';
        AppendKeyName(path, child->Name);
        Serialize(*child, path, out, false);
        path.resize(len);
    }
}

// Reads the file form; returns the number of lines that could not be read.
int Parse(std::string_view text, TNode& root) {
    int errors = 0;
    TNode* current = nullptr;
    std::string name, str;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t e = text.find('\n', p);
        if (e == std::string_view::npos) e = text.size();
        // Only the whole line is trimmed, so no spaces may stand between the quoted name, "=" and
        // the value.
        std::string_view line = TrimText(text.substr(p, e - p));
        p = e + 1;
        if (line.empty() || line[0] == ';') continue;
        // "[]" selects the root. An undecodable part leaves no current key, so every value line up
        // to the next good header counts as an error instead of landing in the wrong key.
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            current = &root;
            bool added = false;
            for (auto part : SplitKeyPath(line.substr(1, line.size() - 2))) {
                if (!ParseKeyName(part, name) || name.empty()) {
                    current = nullptr;
                    break;
                }
                current = &current->ChildOrAdd(name, added);
            }
            if (!current) ++errors;
            continue;
        }
        std::size_t q = 0;
        // A value line needs a current key and a quoted name directly followed by "=".
        if (!current || !ParseQuoted(line, q, name) || q >= line.size() || line[q] != '=') {
            ++errors;
            continue;
        }
        ++q;
        TRegValue value;
        // A quoted value must end the line; anything not starting with a quote must be a dword
        // number.
        if (q < line.size() && line[q] == '"') {
            if (!ParseQuoted(line, q, str) || q != line.size()) {
                ++errors;
                continue;
            }
            value = TRegValue::String(str);
        } else if (!ParseNumberValue(line.substr(q), value.Num)) {
            ++errors;
            continue;
        } else {
            value.Kind = TRegValue::rvNumber;
        }
        // A name repeated within a key keeps the last value read.
        if (TRegValue* old = current->Value(name))
            *old = std::move(value);
        else
            current->AddValue(name, std::move(value));
    }
    return errors;
}

// Falls back from HOME to the password entry and finally to the current directory.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

} // namespace

// ---------------------------------------------------------------------------
// TKeyStore

TKeyStore::TKeyStore(std::string Directory)
    : FDirectory(std::move(Directory)), FFileName(FDirectory + "/" + kFileName),
      FLockName(FDirectory + "/" + kLockName), FRoot(std::make_unique<TNode>()) {}

// Closing the descriptor also releases a flock still held.
TKeyStore::~TKeyStore() {
    if (FLockFd >= 0) ::close(FLockFd);
}

std::string TKeyStore::DefaultDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kalvo";
    return HomeDirectory() + "/.config/kalvo";
}

// One store per process, created on the first call; the static mutex keeps two first callers from
// creating two.
std::shared_ptr<TKeyStore> TKeyStore::CurrentUser() {
    static std::mutex m;
    static std::shared_ptr<TKeyStore> store;
    std::lock_guard g(m);
    if (!store) store = std::make_shared<TKeyStore>(DefaultDirectory());
    return store;
}

std::string TKeyStore::LastError() const {
    std::lock_guard g(FMutex);
    return FLastError;
}

int TKeyStore::ParseErrors() const {
    std::lock_guard g(FMutex);
    // Refreshes first so the count belongs to the file as it is now.
    Refresh();
    return FParseErrors;
}

// A missing file is a valid identity (an empty store); any other stat failure leaves Valid false
// and errno set for Refresh's message.
TKeyStore::TIdentity TKeyStore::StatFile() const {
    TIdentity id;
    struct stat st {};
    if (::stat(FFileName.c_str(), &st) != 0) {
        id.Valid = errno == ENOENT;
        id.Missing = true;
        return id;
    }
    id.Valid = true;
    id.Dev = st.st_dev;
    id.Ino = st.st_ino;
    id.Size = uint64_t(st.st_size);
    id.MtimeSec = st.st_mtim.tv_sec;
    id.MtimeNsec = st.st_mtim.tv_nsec;
    return id;
}

void TKeyStore::Refresh() const {
    // Inside an update the lock is held and the tree is the newest state.
    if (FUpdateDepth > 0) return;
    TIdentity id = StatFile();
    // Same file as last read: the tree is current.
    if (id.Valid && FIdentity.Valid && id == FIdentity) return;
    // The new tree is built aside. On every failure path the tree becomes empty, FReadFailed stays
    // true and the identity stays invalid, so the next call tries again and Modify refuses to
    // write.
    auto root = std::make_unique<TNode>();
    FParseErrors = 0;
    FIdentity = TIdentity{};
    FReadFailed = true;
    if (!id.Valid) {
        FLastError = "Cannot read \"" + FFileName + "\": " + std::strerror(errno);
        FRoot = std::move(root);
        return;
    }
    // A missing file is not a failure: the store is simply empty.
    if (!id.Missing) {
        // Read and identify through one descriptor: a rename in between
        // cannot pair the old identity with the new content.
        int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            FLastError = "Cannot read \"" + FFileName + "\": " + std::strerror(errno);
            FRoot = std::move(root);
            return;
        }
        std::string data;
        data.reserve(std::size_t(st.st_size));
        char buf[65536];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) != 0) {
            if (r < 0) {
                if (errno == EINTR) continue;
                FLastError = "Cannot read \"" + FFileName + "\": " + std::strerror(errno);
                ::close(fd);
                FRoot = std::move(root);
                return;
            }
            data.append(buf, std::size_t(r));
        }
        ::close(fd);
        FParseErrors = Parse(data, *root);
        // Identity comes from the descriptor that was read, not from the earlier stat.
        id.Dev = st.st_dev;
        id.Ino = st.st_ino;
        id.Size = uint64_t(st.st_size);
        id.MtimeSec = st.st_mtim.tv_sec;
        id.MtimeNsec = st.st_mtim.tv_nsec;
    }
    FRoot = std::move(root);
    FIdentity = id;
    FReadFailed = false;
}

// Creates the directory (0700) and lock file (0600), then blocks for the exclusive lock, retrying
// after signal interruptions. The lock sits on its own file because the data file is replaced on
// each flush.
bool TKeyStore::Lock() {
    std::string error;
    if (!MakeDirectories(FDirectory, 0700, &error)) {
        FLastError = error;
        return false;
    }
    int fd = ::open(FLockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        FLastError = "Cannot open \"" + FLockName + "\": " + std::strerror(errno);
        return false;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        FLastError = "Cannot lock \"" + FLockName + "\": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    FLockFd = fd;
    return true;
}

void TKeyStore::Unlock() {
    if (FLockFd < 0) return;
    ::flock(FLockFd, LOCK_UN);
    ::close(FLockFd);
    FLockFd = -1;
}

bool TKeyStore::Flush() {
    // FDirty is cleared before writing; a failed write then forces a reread instead of a retry.
    if (!FDirty) return true;
    FDirty = false;
    // Temporary files of a writer that died mid-write (no one else writes
    // while the lock is held).
    const std::string tmpPrefix = std::string(kFileName) + ".tmp.";
    // Leftover temporary files of a writer that died mid-write.
    if (DIR* d = ::opendir(FDirectory.c_str())) {
        while (dirent* ent = ::readdir(d))
            if (std::strncmp(ent->d_name, tmpPrefix.c_str(), tmpPrefix.size()) == 0)
                ::unlink((FDirectory + "/" + ent->d_name).c_str());
        ::closedir(d);
    }
    std::string error;
    // The unreadable lines would be lost by this write, so the old bytes are copied to
    // "registry.txt.corrupt" first.
    if (FParseErrors > 0) {
        // The unreadable lines would be gone after this write: keep the old file.
        std::string old;
        if (ReadFileBytes(FFileName, old)) WriteFileAtomic(FFileName + ".corrupt", old);
    }
    std::string text(kHeader);
    text += '\n';
    std::string path;
    Serialize(*FRoot, path, text, true);
    if (!WriteFileAtomic(FFileName, text, &error)) {
        FLastError = error;
        FIdentity = TIdentity{}; // the tree holds changes the file lacks: read it again
        return false;
    }
    FParseErrors = 0;
    // Recording the identity of what was just written spares the next Refresh a parse of it.
    FIdentity = StatFile();
    return true;
}

// change returns whether it succeeded and sets changed when the tree differs; the result is true
// only if both the change and the write succeed.
template <class F> bool TKeyStore::Modify(F change) {
    std::lock_guard g(FMutex);
    // Inside a batch the lock and refresh were done by BeginUpdate and the write waits for
    // EndUpdate.
    if (FUpdateDepth > 0) {
        // Once a batch has failed to lock or read, every change in it is refused.
        if (FBatchFailed) return false;
        bool changed = false;
        bool ok = change(*FRoot, changed);
        FDirty = FDirty || changed;
        return ok;
    }
    if (!Lock()) return false;
    Refresh();
    if (FReadFailed) {
        // Writing now would replace a file we could not read with an empty tree.
        Unlock();
        return false;
    }
    bool changed = false;
    bool ok = change(*FRoot, changed);
    FDirty = FDirty || changed;
    bool flushed = Flush();
    Unlock();
    return ok && flushed;
}

// FMutex is locked here on every call and stays locked until the matching EndUpdate, so other
// threads wait for the whole batch.
void TKeyStore::BeginUpdate() {
    FMutex.lock();
    if (FUpdateDepth > 0) {
        ++FUpdateDepth;
        return;
    }
    // Lock or read failure marks the batch failed, yet the depth is still set so the EndUpdate
    // calls pair up.
    FBatchFailed = !Lock();
    Refresh();
    FBatchFailed = FBatchFailed || FReadFailed;
    FUpdateDepth = 1;
}

bool TKeyStore::EndUpdate() {
    bool ok = true;
    // Only the outermost EndUpdate writes or discards; a failed batch invalidates the identity so
    // its in-memory changes are replaced by the file on the next Refresh.
    if (FUpdateDepth > 0 && --FUpdateDepth == 0) {
        if (FBatchFailed) {
            ok = false;
            FDirty = false;
            FIdentity = TIdentity{};
        } else {
            ok = Flush();
        }
        Unlock();
        FBatchFailed = false;
    }
    // Balances the mutex lock taken by every BeginUpdate call, nested ones included.
    FMutex.unlock();
    return ok;
}

bool TKeyStore::KeyExists(std::string_view Path) const {
    std::lock_guard g(FMutex);
    Refresh();
    return FRoot->Find(Path) != nullptr;
}

bool TKeyStore::ValueExists(std::string_view Path, std::string_view Name) const {
    TRegValue v;
    return ReadValue(Path, Name, v);
}

bool TKeyStore::ReadValue(std::string_view Path, std::string_view Name, TRegValue& Value) const {
    std::lock_guard g(FMutex);
    Refresh();
    const TNode* n = FRoot->Find(Path);
    if (!n) return false;
    // Value is a non-const member; the value is only read here.
    if (const TRegValue* v = const_cast<TNode*>(n)->Value(Name)) {
        Value = *v;
        return true;
    }
    return false;
}

std::vector<std::string> TKeyStore::SubKeys(std::string_view Path) const {
    std::lock_guard g(FMutex);
    Refresh();
    std::vector<std::string> names;
    if (const TNode* n = FRoot->Find(Path))
        for (const auto& c : n->Children) names.push_back(c->Name);
    return names;
}

std::vector<std::string> TKeyStore::ValueNames(std::string_view Path) const {
    std::lock_guard g(FMutex);
    Refresh();
    std::vector<std::string> names;
    if (const TNode* n = FRoot->Find(Path))
        for (const auto& v : n->Values) names.push_back(v.first);
    return names;
}

TRegValues TKeyStore::Values(std::string_view Path) const {
    std::lock_guard g(FMutex);
    Refresh();
    const TNode* n = FRoot->Find(Path);
    return n ? n->Values : TRegValues{};
}

bool TKeyStore::CreateKey(std::string_view Path) {
    return Modify([&](TNode& root, bool& changed) {
        // changed becomes true only when some level was created, so an existing key causes no
        // write.
        root.FindOrAdd(Path, changed);
        return true;
    });
}

bool TKeyStore::WriteValue(std::string_view Path, std::string_view Name, const TRegValue& Value) {
    return Modify([&](TNode& root, bool& changed) {
        TNode& n = root.FindOrAdd(Path, changed);
        if (TRegValue* v = n.Value(Name)) {
            // An equal value leaves changed false, so Flush writes nothing.
            if (!(*v == Value)) {
                *v = Value;
                changed = true;
            }
        } else {
            n.AddValue(Name, Value);
            changed = true;
        }
        return true;
    });
}

bool TKeyStore::DeleteValue(std::string_view Path, std::string_view Name) {
    return Modify([&](TNode& root, bool& changed) {
        TNode* n = const_cast<TNode*>(root.Find(Path));
        // A missing key or value returns false and leaves the file alone.
        if (!n || !n->RemoveValue(Name)) return false;
        changed = true;
        return true;
    });
}

bool TKeyStore::DeleteKey(std::string_view Path) {
    auto parts = SplitKeyPath(Path);
    // A path of only backslashes also names the root.
    if (parts.empty()) {
        std::lock_guard g(FMutex);
        FLastError = "The root key cannot be deleted";
        return false;
    }
    return Modify([&](TNode& root, bool& changed) {
        TNode* parent = &root;
        // Walks to the parent of the last part; any missing level returns false.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (!(parent = parent->Child(parts[i]))) return false;
        if (!parent->RemoveChild(parts.back())) return false;
        changed = true;
        return true;
    });
}

} // namespace kalvo
