#include "shell/DescriptionStores.h"

#include "common/RegistryLayout.h"
#include "model/DeviceDescription.h"

#include <cstdio>
#include <sys/stat.h>

namespace kalvo {

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(const std::string& dir, const char* name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Groups the writes of an import into one change of a key-store primary.
class TUpdateScope {
public:
    explicit TUpdateScope(TAdvIniReg& Store) : FStore(Store) { FStore.BeginUpdate(); }
    ~TUpdateScope() { FStore.EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TAdvIniReg& FStore;
};

} // namespace

std::string TMergeResult::StatusText() const {
    char text[64];
    std::snprintf(text, sizeof text, "Device descr. rev.: %d", Revision);
    return Imported ? std::string("{IMPORT} ") + text : std::string(text);
}

TDescriptionStores::TDescriptionStores(TDescriptionStoresConfig Config)
    : FConfig(std::move(Config)) {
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
    SetSupplementalFilesText(registry.ReadString(settings::SupplementalFilesList));
}

TDescriptionStores::~TDescriptionStores() = default;

TMergeResult TDescriptionStores::RebuildMergedDeviceData() {
    std::lock_guard lock(FDeviceDataLock);
    return RebuildLocked();
}

TMergeResult TDescriptionStores::RebuildLocked() {
    std::vector<std::string> files = FSupplementalFiles;
    if (fileExists(FConfig.SupDevFile)) files.push_back(FConfig.SupDevFile);
    if (fileExists(FConfig.CmdDevFile)) files.push_back(FConfig.CmdDevFile);

    TMergeResult result;
    FMergedDeviceData->Assign(*FDeviceData);
    for (const auto& name : files) {
        if (!fileExists(name)) continue;
        std::unique_ptr<TAdvIni> file;
        try {
            file = std::make_unique<TAdvIni>(name);
        } catch (const EIniFileError&) {
            continue; // unreadable: skipped like a missing one
        }
        MergeSupplementalFile(*file, *FMergedDeviceData);
        for (const auto& section : file->ReadSections())
            if (!SameText(section, kDescriptionGeneral)) {
                result.Imported = true;
                break;
            }
    }
    result.Revision =
        int(ReadDescriptionInteger(*FDeviceData, kDescriptionGeneral, "file_content_revision", -1));
    for (const auto& section : FMergedDeviceData->ReadSections())
        if (!ReadDescriptionBool(*FMergedDeviceData, section, "autodetect", true))
            result.NonAutoDevices.push_back(section);
    FNonAutoDevices = result.NonAutoDevices;
    return result;
}

TMergeResult TDescriptionStores::ReloadDeviceData() {
    std::lock_guard lock(FDeviceDataLock);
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
    if (!FDeviceData->ValueExists(kDescriptionGeneral, "file_content_revision")) return true;
    return ReadDescriptionInteger(*FDeviceData, kDescriptionGeneral, "file_content_revision", -1) <
           ReadDescriptionInteger(File, kDescriptionGeneral, "file_content_revision", -1);
}

TMergeResult TDescriptionStores::ImportDefinitions(const TCustomIniFile& File) {
    TMergeResult result;
    {
        std::lock_guard lock(FDeviceDataLock);
        try {
            {
                TUpdateScope batch(*FDeviceData);
                ImportDescriptionSections(File, *FDeviceData);
            }
            FDeviceData->UpdateFile();
        } catch (...) {
            RebuildLocked();
            throw;
        }
        result = RebuildLocked();
    }
    if (FConfig.DevMirrorFile) WriteMirrorFile();
    return result;
}

bool TDescriptionStores::WriteMirrorFile() {
    if (!PrimaryIsRegistry()) return false;
    TAdvIni mirror;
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

bool TDescriptionStores::ImportWorkingDirectoryDefinitions() {
    if (!PrimaryIsRegistry()) return false;
    std::string path = joinPath(FConfig.WorkingDirectory, "kalvodef.ini");
    if (!fileExists(path) && !FConfig.ExamplesDirectory.empty())
        path = joinPath(FConfig.ExamplesDirectory, "kalvodef.ini");
    if (!fileExists(path)) return false;
    std::unique_ptr<TAdvIni> file;
    try {
        file = std::make_unique<TAdvIni>(path);
    } catch (const EIniFileError&) {
        return false;
    }
    if (!IsNewerDefinitionRevision(*file)) return false;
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
    for (auto& item : SplitDelimited(Text, ';'))
        if (!item.empty()) files.push_back(std::move(item));
    SetSupplementalFiles(std::move(files));
}

} // namespace kalvo
