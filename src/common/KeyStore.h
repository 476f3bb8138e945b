#pragma once
// The program's settings tree: keys holding subkeys and typed values (text,
// or 32-bit numbers for integers and booleans), the way the settings are laid
// out by key paths such as "\SOFTWARE\VOSTRA\Kalvo v2.x.x\Serial".
//
// The whole tree lives in one text file, by default
// $XDG_CONFIG_HOME/kalvo/registry.txt (~/.config/kalvo/registry.txt when the
// variable is unset). Every change is written at once and atomically (temp
// file, fsync, rename), so a crash or a kill leaves either the old or the new
// file. Writers take an exclusive lock on registry.lock beside it and re-read
// the file under the lock before they change it, so several running copies of
// the program never lose each other's writes. Readers see the file as it is
// on disk at the time of the call (a changed file is re-read; an unchanged one
// is not parsed again).
//
// File form (8-bit text; "\n" line ends):
//
//   ; kalvo key store 1
//   [SOFTWARE\VOSTRA\Kalvo v2.x.x\Serial]
//   "comport"="/dev/ttyUSB0"
//   "bitrate"=dword:00000003
//
// One "[path]" line per key (empty keys included), its values below it. Key
// names are written with "%HH" for the bytes 0..31, 127, "%", "[" and "]";
// value names and text values stand between double quotes with "\\", "\""
// and "\xHH" (control bytes) escaped; bytes from 128 up are written as they
// are. Names compare without regard to ASCII case and keep the case they were
// created with. Lines that cannot be read are skipped; before such a file is
// replaced, its content is kept as registry.txt.corrupt.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvo {

struct TRegValue {
    enum TKind : uint8_t { rvString, rvNumber };
    TKind Kind = rvString;
    std::string Str;
    uint32_t Num = 0;

    static TRegValue String(std::string_view s) { return {rvString, std::string(s), 0}; }
    static TRegValue Number(uint32_t n) { return {rvNumber, {}, n}; }
    bool operator==(const TRegValue& o) const {
        return Kind == o.Kind && (Kind == rvString ? Str == o.Str : Num == o.Num);
    }
};

using TRegValues = std::vector<std::pair<std::string, TRegValue>>;

class TKeyStore {
public:
    // The store kept in the given folder (created with mode 0700 on the first write).
    explicit TKeyStore(std::string Directory);
    ~TKeyStore();
    TKeyStore(const TKeyStore&) = delete;
    TKeyStore& operator=(const TKeyStore&) = delete;

    // $XDG_CONFIG_HOME/kalvo, or $HOME/.config/kalvo when the variable is
    // unset, empty or not an absolute path.
    static std::string DefaultDirectory();
    // The process-wide store in the default folder (created on first use).
    static std::shared_ptr<TKeyStore> CurrentUser();

    const std::string& FileName() const { return FFileName; }
    const std::string& LockFileName() const { return FLockName; }
    // Why the last failed operation failed.
    std::string LastError() const;
    // Lines of the file last read that could not be understood.
    int ParseErrors() const;

    // Paths are key names joined with "\"; empty parts are ignored, so
    // "\SOFTWARE\X" and "SOFTWARE\X" are the same key. The empty path is the root.
    bool KeyExists(std::string_view Path) const;
    bool ValueExists(std::string_view Path, std::string_view Name) const;
    bool ReadValue(std::string_view Path, std::string_view Name, TRegValue& Value) const;
    std::vector<std::string> SubKeys(std::string_view Path) const;
    std::vector<std::string> ValueNames(std::string_view Path) const;
    TRegValues Values(std::string_view Path) const;

    // Changes return false when nothing could be written (LastError says why).
    bool CreateKey(std::string_view Path);
    // Creates the key (and its parents) as needed.
    bool WriteValue(std::string_view Path, std::string_view Name, const TRegValue& Value);
    bool WriteString(std::string_view Path, std::string_view Name, std::string_view Value) {
        return WriteValue(Path, Name, TRegValue::String(Value));
    }
    bool WriteNumber(std::string_view Path, std::string_view Name, uint32_t Value) {
        return WriteValue(Path, Name, TRegValue::Number(Value));
    }
    // False when the key or the value does not exist.
    bool DeleteValue(std::string_view Path, std::string_view Name);
    // Deletes the key with everything below it; false when it does not exist.
    // The root cannot be deleted.
    bool DeleteKey(std::string_view Path);

    // Holds the lock from BeginUpdate to the matching EndUpdate and writes the
    // file once at the end, so many changes cost one write. Nests. Other
    // threads of this process wait meanwhile; call both on the same thread.
    void BeginUpdate();
    bool EndUpdate();

    class TUpdate {
    public:
        explicit TUpdate(TKeyStore& Store) : FStore(Store) { FStore.BeginUpdate(); }
        ~TUpdate() { FStore.EndUpdate(); }
        TUpdate(const TUpdate&) = delete;
        TUpdate& operator=(const TUpdate&) = delete;

    private:
        TKeyStore& FStore;
    };

    struct TNode;

private:
    struct TIdentity {
        bool Valid = false;
        bool Missing = false;
        uint64_t Dev = 0, Ino = 0, Size = 0;
        int64_t MtimeSec = 0, MtimeNsec = 0;
        bool operator==(const TIdentity&) const = default;
    };

    // Brings the tree up to date with the file (no-op when unchanged).
    void Refresh() const;
    TIdentity StatFile() const;
    bool Lock();
    void Unlock();
    bool Flush();
    // Runs a change under the lock on a fresh tree and writes the result.
    template <class F> bool Modify(F change);

    std::string FDirectory, FFileName, FLockName;
    mutable std::recursive_mutex FMutex;
    mutable std::unique_ptr<TNode> FRoot;
    mutable TIdentity FIdentity;
    mutable int FParseErrors = 0;
    mutable bool FReadFailed = false;
    mutable std::string FLastError;
    int FLockFd = -1;
    int FUpdateDepth = 0;
    bool FDirty = false;
    bool FBatchFailed = false;
};

// Splits a key path into its names (empty parts dropped).
std::vector<std::string_view> SplitKeyPath(std::string_view Path);

} // namespace kalvo
