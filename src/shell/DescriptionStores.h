#pragma once
// The device description stores of the main window: the primary store (the
// key store's definitions key, or the ini file of the dev_file option), the
// merged in-memory store that device workspaces read (primary store plus the
// supplemental files), the enabled-register filter and the list of device
// types that are not detected automatically.
//
// FDeviceDataLock guards the primary and the merged store: the background
// definition update imports from a worker thread. Every reader and writer of
// either store goes through Access() (or a member function here, which takes
// the lock itself). The lock is re-entrant.
//
// Thread: any, except construction and destruction (main thread).
#include "common/AdvReg.h"
#include "common/IniFilesExt.h"
#include "common/KeyStore.h"
#include "common/ProgramVersion.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {

struct TDescriptionStoresConfig {
    std::shared_ptr<TKeyStore> Store;   // the settings tree (registry stand-in)
    std::optional<std::string> DevFile; // dev_file: the primary store is this ini file
    std::string SupDevFile;     // sup_dev_file option, kept only if the file exists at start
    std::string CmdDevFile;     // command file's sup_dev_file, likewise
    bool DevMirrorFile = false; // dev_mirror_file flag
    std::string WorkingDirectory = "."; // where "kalvodef.ini" is looked for and mirrored
    // The installed examples (share/kalvo/examples): their "kalvodef.ini" is
    // taken when the working folder has none, so an installed program starts
    // with the example descriptions. Empty: none.
    std::string ExamplesDirectory;
    TVersionInfo Version;
};

// What a rebuild of the merged store found.
struct TMergeResult {
    int Revision = -1;                       // primary store's [general] file_content_revision
    bool Imported = false;                   // a supplemental file contributed a section
    std::vector<std::string> NonAutoDevices; // merged sections with autodetect false
    // "Device descr. rev.: %d", prefixed with "{IMPORT} " when Imported.
    std::string StatusText() const;
};

// Description files are read whole into memory: larger ones are refused.
constexpr uintmax_t kMaxDescriptionFileSize = 16u << 20;

// Whether a supplemental file can be used, and if not why.
enum class TDescriptionFileState { Usable, Missing, NotRegular, TooLarge, Unreadable, Empty };
struct TDescriptionFileCheck {
    TDescriptionFileState State = TDescriptionFileState::Missing;
    bool Usable() const { return State == TDescriptionFileState::Usable; }
    // "description file", "missing", "not a regular file", ...
    std::string Text() const;
};
// Reads a description file when it is a regular file of at most
// kMaxDescriptionFileSize that parses as INI text with a section; null
// otherwise, with the reason in Check.
std::unique_ptr<TAdvIni> LoadDescriptionFile(const std::string& Path,
                                             TDescriptionFileCheck* Check = nullptr);
TDescriptionFileCheck CheckDescriptionFile(const std::string& Path);
// The warning shown when a list holds files that will be skipped (one line
// each with its reason); empty when every file is usable.
std::string SkippedFilesWarning(const std::vector<std::string>& Files);

class TDescriptionStores {
public:
    // Opens the primary store, the enabled-register list and the supplemental
    // list of the settings. A dev_file that exists but cannot be read gives an
    // empty primary store that is never written back (LoadError says why), so
    // an import cannot overwrite a file that was never read.
    explicit TDescriptionStores(TDescriptionStoresConfig Config);
    ~TDescriptionStores();
    TDescriptionStores(const TDescriptionStores&) = delete;
    TDescriptionStores& operator=(const TDescriptionStores&) = delete;

    // Both stores under FDeviceDataLock for as long as the object lives.
    class TAccess {
    public:
        TAdvIniReg& DeviceData() const { return *FStores->FDeviceData; }
        TAdvIni& MergedDeviceData() const { return *FStores->FMergedDeviceData; }

    private:
        friend class TDescriptionStores;
        explicit TAccess(TDescriptionStores& Stores)
            : FStores(&Stores), FGuard(Stores.FDeviceDataLock) {}
        TDescriptionStores* FStores;
        std::unique_lock<std::recursive_mutex> FGuard;
    };
    TAccess Access() { return TAccess(*this); }

    bool PrimaryIsRegistry() const { return !FConfig.DevFile.has_value(); }
    const std::string& LoadError() const { return FLoadError; }
    const TDescriptionStoresConfig& Config() const { return FConfig; }

    // Rebuilds the merged store from the primary store and the supplemental
    // files that exist (settings list, then the sup_dev_file option, then the
    // command file's), under the lock.
    TMergeResult RebuildMergedDeviceData();
    // Re-reads a dev_file store from disk (unsaved changes are lost), then
    // rebuilds, under the lock.
    TMergeResult ReloadDeviceData();
    // The merged store's text form, for a workspace that keeps its own copy.
    std::vector<std::string> MergedText();
    // Sections of the merged store whose autodetect is false (last rebuild).
    std::vector<std::string> NonAutoDevices() const;

    // file_type and program_versions accept the file for this program.
    bool AcceptsDefinitionFile(const TCustomIniFile& File) const;
    // The primary store has no revision, or a lower one than the file.
    bool IsNewerDefinitionRevision(const TCustomIniFile& File);
    // Imports the file's sections into the primary store (no acceptance
    // check), persists it, rebuilds the merged store and, with
    // dev_mirror_file, writes the mirror file. All or nothing: a failure
    // part-way leaves the primary store as it was (rebuilt, then raised).
    TMergeResult ImportDefinitions(const TCustomIniFile& File);
    // "kalvodef.ini" in the working folder gets the whole primary store; only
    // for the key-store primary without dev_file. False when not written.
    bool WriteMirrorFile();
    // At start: a "kalvodef.ini" in the working folder (or, without one
    // there, in the examples folder) that is accepted for this program and
    // has a newer revision is imported into the key-store primary; the
    // working folder's file only when Confirm (given its path) says yes.
    // True when imported.
    bool
    ImportWorkingDirectoryDefinitions(const std::function<bool(const std::string&)>& Confirm = {});

    TAdvReg& EnabledRegistersList() { return *FEnabledRegistersList; }

    // Supplemental description files (kept in the settings). Under the lock:
    // a rebuild on the worker reads the list.
    std::vector<std::string> SupplementalFiles() const;
    void SetSupplementalFiles(std::vector<std::string> Files);
    // Semicolon-delimited, as stored.
    std::string SupplementalFilesText() const;
    void SetSupplementalFilesText(std::string_view Text);

private:
    TMergeResult RebuildLocked();

    TDescriptionStoresConfig FConfig;
    mutable std::recursive_mutex FDeviceDataLock;
    std::unique_ptr<TAdvIniReg> FDeviceData;    // guarded by FDeviceDataLock
    std::unique_ptr<TAdvIni> FMergedDeviceData; // guarded by FDeviceDataLock
    std::vector<std::string> FNonAutoDevices;   // guarded by FDeviceDataLock
    std::unique_ptr<TAdvReg> FEnabledRegistersList;
    std::vector<std::string> FSupplementalFiles; // guarded by FDeviceDataLock
    std::string FLoadError;
};

} // namespace kalvo
