/*
 * Loads, checks and merges device description files for the main window. A path is judged by stat
 * and by parsing in LoadDescriptionFile, which is used by warnings, rebuilds and imports. The
 * primary store is a key-store key or a dev_file ini. The merged store is rebuilt from a fresh
 * copy of the primary plus each usable supplemental file, under the recursive FDeviceDataLock. An
 * import applies the sections to a scratch ini, swaps it into the primary in one batched change,
 * persists it, rebuilds and may then write a working-folder mirror.
 */
#include "shell/DescriptionStores.h"

#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"
#include "model/DeviceDescription.h"

#include <cstdio>
#include <sys/stat.h>

namespace kalvo {

namespace {

// Joins with exactly one slash: "dir" and "dir/" both give "dir/kalvodef.ini". An empty dir gives
// the bare name, relative to the current folder.
std::string joinPath(const std::string& dir, const char* name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Groups the writes of an import into one change of a key-store primary.
class TUpdateScope {
public:
    // BeginUpdate here and EndUpdate in the destructor stay paired even when Assign throws inside
    // the scope. Copying is deleted so EndUpdate runs once.
    explicit TUpdateScope(TAdvIniReg& Store) : FStore(Store) { FStore.BeginUpdate(); }
    ~TUpdateScope() { FStore.EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TAdvIniReg& FStore;
};

} // namespace

// The trailing empty return covers a State value outside the enumeration, for which no case
// matches.
std::string TDescriptionFileCheck::Text() const {
    switch (State) {
    case TDescriptionFileState::Usable:
        return "description file";
    case TDescriptionFileState::Missing:
        return "missing";
    case TDescriptionFileState::NotRegular:
        return "not a regular file";
    case TDescriptionFileState::TooLarge:
        return "larger than 16 MiB";
    case TDescriptionFileState::Unreadable:
        return "not readable as a description file";
    case TDescriptionFileState::Empty:
        return "holds no device description";
    }
    return {};
}

std::unique_ptr<TAdvIni> LoadDescriptionFile(const std::string& Path,
                                             TDescriptionFileCheck* Check) {
    TDescriptionFileCheck local;
    // With a null Check the reason goes into a local and is dropped, so callers that only want the
    // file pass nothing.
    TDescriptionFileCheck& check = Check ? *Check : local;
    struct stat st {};
    // An empty path and a path stat cannot report on both count as Missing, and no open is tried.
    if (Path.empty() || ::stat(Path.c_str(), &st) != 0) {
        check.State = TDescriptionFileState::Missing;
        return nullptr;
    }
    // A FIFO or a device would block the reader or never end.
    if (!S_ISREG(st.st_mode)) {
        check.State = TDescriptionFileState::NotRegular;
        return nullptr;
    }
    // The size is compared as uintmax_t, so a file of exactly kMaxDescriptionFileSize bytes still
    // passes.
    if (uintmax_t(st.st_size) > kMaxDescriptionFileSize) {
        check.State = TDescriptionFileState::TooLarge;
        return nullptr;
    }
    std::unique_ptr<TAdvIni> file;
    // Only EIniFileError becomes Unreadable; any other exception from the constructor reaches the
    // caller.
    try {
        file = std::make_unique<TAdvIni>(Path);
    } catch (const EIniFileError&) {
        check.State = TDescriptionFileState::Unreadable;
        return nullptr;
    }
    // A file that parses but yields no section is refused as well, so Usable always means at least
    // one section.
    if (file->ReadSections().empty()) {
        check.State = TDescriptionFileState::Empty;
        return nullptr;
    }
    check.State = TDescriptionFileState::Usable;
    return file;
}

TDescriptionFileCheck CheckDescriptionFile(const std::string& Path) {
    TDescriptionFileCheck check;
    // The file is parsed in full and then discarded, so a check costs as much as a load.
    LoadDescriptionFile(Path, &check);
    return check;
}

// For {"a.ini", "b.ini"} with b.ini gone the result is "These files will be skipped:\nb.ini:
// missing". An empty list, or one where every file is usable, gives "".
std::string SkippedFilesWarning(const std::vector<std::string>& Files) {
    std::string text;
    for (const auto& file : Files) {
        const auto check = CheckDescriptionFile(file);
        if (!check.Usable()) text += "\n" + file + ": " + check.Text();
    }
    if (text.empty()) return text;
    return "These files will be skipped:" + text;
}

std::string TMergeResult::StatusText() const {
    char text[64];
    std::snprintf(text, sizeof text, "Device descr. rev.: %d", Revision);
    return Imported ? std::string("{IMPORT} ") + text : std::string(text);
}

TDescriptionStores::TDescriptionStores(TDescriptionStoresConfig Config)
    : FConfig(std::move(Config)) {
    // The default store is set before anything reads FConfig.Store: the registry-backed primary,
    // the enabled-register list and the settings read below all use it.
    if (!FConfig.Store) FConfig.Store = TKeyStore::CurrentUser();
    if (FConfig.DevFile) {
        try {
            FDeviceData = std::make_unique<TAdvIni>(*FConfig.DevFile);
        } catch (const EIniFileError& e) {
            FLoadError = e.what();
            FDeviceData = std::make_unique<TAdvIni>();
        }
    } else
        FDeviceData = std::make_unique<TAdvReg>(settings::kDefinitionsKey, FConfig.Store);
    FEnabledRegistersList =
        std::make_unique<TAdvReg>(settings::kEnabledRegisterListKey, FConfig.Store);
    FMergedDeviceData = std::make_unique<TAdvIni>();
    TVostraRegistry registry(FConfig.Store);
    // The settings hold the list as semicolon-delimited text, and empty items are dropped when it
    // is split.
    SetSupplementalFilesText(registry.ReadString(settings::SupplementalFilesList));
}

TDescriptionStores::~TDescriptionStores() = default;

TMergeResult TDescriptionStores::RebuildMergedDeviceData() {
    std::lock_guard lock(FDeviceDataLock);
    return RebuildLocked();
}

// The caller holds FDeviceDataLock. Files are merged in a fixed order: the settings list, then
// SupDevFile, then CmdDevFile. The merged store is first reset to a copy of the primary, so a file
// removed from the list leaves nothing behind at the next rebuild.
TMergeResult TDescriptionStores::RebuildLocked() {
    std::vector<std::string> files = FSupplementalFiles;
    if (IsRegularFile(FConfig.SupDevFile)) files.push_back(FConfig.SupDevFile);
    if (IsRegularFile(FConfig.CmdDevFile)) files.push_back(FConfig.CmdDevFile);

    TMergeResult result;
    FMergedDeviceData->Assign(*FDeviceData);
    for (const auto& name : files) {
        // Missing, unreadable and oversized files are skipped alike; the
        // settings dialog shows which and why.
        std::unique_ptr<TAdvIni> file = LoadDescriptionFile(name);
        if (!file) continue;
        MergeSupplementalFile(*file, *FMergedDeviceData);
        // A file whose only section is the general one is still merged but does not set Imported.
        for (const auto& section : file->ReadSections())
            if (!SameText(section, kDescriptionGeneral)) {
                result.Imported = true;
                break;
            }
    }
    // The revision comes from the primary store alone, so supplemental files never change it. It
    // is -1 when the key is absent.
    result.Revision =
        int(ReadDescriptionInteger(*FDeviceData, kDescriptionGeneral, "file_content_revision", -1));
    // autodetect defaults to true, so only sections that set it false are listed. The copy in
    // FNonAutoDevices is what NonAutoDevices() returns.
    for (const auto& section : FMergedDeviceData->ReadSections())
        if (!ReadDescriptionBool(*FMergedDeviceData, section, "autodetect", true))
            result.NonAutoDevices.push_back(section);
    FNonAutoDevices = result.NonAutoDevices;
    return result;
}

TMergeResult TDescriptionStores::ReloadDeviceData() {
    std::lock_guard lock(FDeviceDataLock);
    // Only an ini primary is re-read from disk; a key-store primary is just merged again.
    if (auto* ini = dynamic_cast<TAdvIni*>(FDeviceData.get())) {
        try {
            ini->Reload();
        } catch (const EIniFileError&) {
            // An unreadable file keeps what was read before.
        }
    }
    return RebuildLocked();
}

std::vector<std::string> TDescriptionStores::MergedText() {
    std::lock_guard lock(FDeviceDataLock);
    return FMergedDeviceData->GetStrings();
}

std::vector<std::string> TDescriptionStores::NonAutoDevices() const {
    std::lock_guard lock(FDeviceDataLock);
    return FNonAutoDevices;
}

bool TDescriptionStores::AcceptsDefinitionFile(const TCustomIniFile& File) const {
    return DescriptionFileAccepted(File, FConfig.Version);
}

bool TDescriptionStores::IsNewerDefinitionRevision(const TCustomIniFile& File) {
    std::lock_guard lock(FDeviceDataLock);
    // With no revision in the primary, any file counts as newer. Otherwise the comparison is
    // strictly less-than, so an equal revision is not newer. A file without the key reads -1 and
    // cannot exceed a primary holding 5.
    if (!FDeviceData->ValueExists(kDescriptionGeneral, "file_content_revision")) return true;
    return ReadDescriptionInteger(*FDeviceData, kDescriptionGeneral, "file_content_revision", -1) <
           ReadDescriptionInteger(File, kDescriptionGeneral, "file_content_revision", -1);
}

TMergeResult TDescriptionStores::ImportDefinitions(const TCustomIniFile& File) {
    TMergeResult result;
    {
        std::lock_guard lock(FDeviceDataLock);
        // All or nothing: the sections go into a copy first, so an error
        // part-way (an unreadable section, a full disk) leaves the store as
        // it was; the copy replaces the store in one change.
        TAdvIni before;
        // before is the rollback copy, and updated is the only store the import writes into.
        before.Assign(*FDeviceData);
        TAdvIni updated;
        updated.Assign(before);
        ImportDescriptionSections(File, updated);
        try {
            {
                TUpdateScope batch(*FDeviceData);
                FDeviceData->Assign(updated);
            }
            // If persisting throws, the in-memory primary has already been replaced. The handler
            // puts before back in one batch and rebuilds so the merged store matches, then
            // rethrows.
            FDeviceData->UpdateFile();
        } catch (...) {
            {
                TUpdateScope batch(*FDeviceData);
                FDeviceData->Assign(before);
            }
            RebuildLocked();
            throw;
        }
        result = RebuildLocked();
    }
    // The mirror is written after the lock is released and its result is ignored, so a failed
    // mirror write does not fail the import.
    if (FConfig.DevMirrorFile) WriteMirrorFile();
    return result;
}

bool TDescriptionStores::WriteMirrorFile() {
    // With dev_file the primary is itself a file on disk, so no mirror is written.
    if (!PrimaryIsRegistry()) return false;
    TAdvIni mirror;
    // Naming the in-memory ini after the target makes UpdateFile write there. The lock is held
    // only for the copy, not for the disk write.
    mirror.MemIniFile().Rename(joinPath(FConfig.WorkingDirectory, "kalvodef.ini"), false);
    {
        std::lock_guard lock(FDeviceDataLock);
        mirror.Assign(*FDeviceData);
    }
    try {
        mirror.UpdateFile();
    } catch (const EIniFileError&) {
        return false;
    }
    return true;
}

bool TDescriptionStores::ImportWorkingDirectoryDefinitions(
    const std::function<bool(const std::string&)>& Confirm) {
    if (!PrimaryIsRegistry()) return false;
    std::string path = joinPath(FConfig.WorkingDirectory, "kalvodef.ini");
    // Whoever can write to the folder the program starts in can leave a file
    // there: it is taken only when it is meant for this program and the user
    // says so. The installed examples came with the program.
    bool ask = true;
    // The examples file is tried only when the working folder has no regular file, and it is
    // imported without asking. If neither exists, the load reports Missing and the result is
    // false.
    if (!IsRegularFile(path) && !FConfig.ExamplesDirectory.empty()) {
        path = joinPath(FConfig.ExamplesDirectory, "kalvodef.ini");
        ask = false;
    }
    std::unique_ptr<TAdvIni> file = LoadDescriptionFile(path);
    if (!file || !AcceptsDefinitionFile(*file) || !IsNewerDefinitionRevision(*file)) return false;
    // An empty Confirm counts as no, so without a callback a working-folder file is never
    // imported.
    if (ask && !(Confirm && Confirm(path))) return false;
    // Exceptions from the import reach the caller.
    ImportDefinitions(*file);
    return true;
}

std::vector<std::string> TDescriptionStores::SupplementalFiles() const {
    std::lock_guard lock(FDeviceDataLock);
    return FSupplementalFiles;
}

void TDescriptionStores::SetSupplementalFiles(std::vector<std::string> Files) {
    std::lock_guard lock(FDeviceDataLock);
    FSupplementalFiles = std::move(Files);
}

std::string TDescriptionStores::SupplementalFilesText() const {
    return JoinDelimited(SupplementalFiles(), ';');
}

void TDescriptionStores::SetSupplementalFilesText(std::string_view Text) {
    std::vector<std::string> files;
    // Empty items are dropped: "a;;b;" gives {"a", "b"}.
    for (auto& item : SplitDelimited(Text, ';'))
        if (!item.empty()) files.push_back(std::move(item));
    SetSupplementalFiles(std::move(files));
}

} // namespace kalvo
