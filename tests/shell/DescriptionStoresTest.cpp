/*
 * Tests TDescriptionStores, which keeps a primary device-description store (a dev_file INI or a
 * section of the key store) and a merged view built by layering supplemental files over it. Each
 * test builds a Fixture with its own temporary folder and key store, writes INI text to files, and
 * constructs the stores from a config. It then calls rebuild, reload, import or working-folder
 * import and checks both the returned TMergeResult and what readers see through Access(). Further
 * tests check that a failed import changes nothing, that a held Access() blocks a rebuild, and how
 * unusable supplemental files are classified and reported.
 */
#include "shell/DescriptionStores.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"
#include "shell/CmdIni.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kalvo;

namespace {

// Primary description at revision 7; section 200 carries autodetect=0, which the first test
// expects to disappear once a supplemental file replaces that section.
constexpr const char* kPrimary = "[general]\nfile_content_revision=7\n"
                                 "[100]\nname=Rectifier\nu_out=1;2;3\n"
                                 "[200]\nname=Meter\nautodetect=0\n";

// Header that AcceptsDefinitionFile needs: the working-folder test rejects files that lack
// file_type or that name program_versions=0.1.*.*.
constexpr const char* kAccepted = "[general]\nfile_type=kalvo definition file\n"
                                  "program_versions=*.*.*.*\n";

// Each test gets a fresh temporary folder and a key store kept in a "settings" file inside it, so
// no stored revision or definitions carry over between tests or loop cases.
struct Fixture {
    test::TempDir dir;
    // Shared so that the config, TVostraRegistry and the TAdvReg readers all work on the same
    // store instance.
    std::shared_ptr<TKeyStore> store = std::make_shared<TKeyStore>(dir.file("settings"));

    // Writes atomically and returns the full path; EXPECT_TRUE records a failed write but lets the
    // test go on.
    std::string Write(const std::string& name, const std::string& text) {
        EXPECT_TRUE(WriteFileAtomic(dir.file(name), text));
        return dir.file(name);
    }
    // Base config with only the key store and working folder; tests add DevFile, supplemental
    // files or mirroring on top.
    TDescriptionStoresConfig Config() {
        TDescriptionStoresConfig c;
        c.Store = store;
        c.WorkingDirectory = dir.path();
        return c;
    }
};

} // namespace

TEST(DescriptionStores, MergesSupplementalFilesOverThePrimaryStore) {
    Fixture f;
    auto config = f.Config();
    config.DevFile = f.Write("primary.ini", kPrimary);
    // merge=1 in [general] makes this file add keys to existing sections instead of replacing
    // them; keys starting with '#' are not copied.
    config.SupDevFile = f.Write("option.ini", "[general]\nmerge=1\n[100]\nextra=1\n#note=x\n");
    config.CmdDevFile = f.Write("cmd_sup.ini", "[300]\nname=Added\nautodetect=0\n");
    // Supplemental list in the registry is ';'-separated; gone.ini is never written, and the
    // rebuild still succeeds.
    TVostraRegistry(f.store).WriteString(settings::SupplementalFilesList,
                                         f.Write("listed.ini", "[200]\nname=Replaced\n") + ";" +
                                             f.dir.file("gone.ini"));
    TDescriptionStores stores(config);
    ASSERT_EQ(stores.SupplementalFiles().size(), 2u);

    auto result = stores.RebuildMergedDeviceData();
    EXPECT_EQ(result.Revision, 7);
    EXPECT_TRUE(result.Imported);
    // The {IMPORT} prefix appears because supplemental data was merged; without any, the status
    // has no prefix (see the next test).
    EXPECT_EQ(result.StatusText(), "{IMPORT} Device descr. rev.: 7");
    // Only 300 ends up with autodetect=0: listed.ini replaced section 200 whole, dropping its
    // autodetect=0.
    EXPECT_EQ(result.NonAutoDevices, std::vector<std::string>{"300"});
    EXPECT_EQ(stores.NonAutoDevices(), result.NonAutoDevices);

    // The access object is kept for all reads below, so merged and primary data come from one
    // consistent state.
    auto access = stores.Access();
    auto& merged = access.MergedDeviceData();
    // merge=1 adds keys; comment keys stay out.
    EXPECT_EQ(merged.ReadString("100", "name", ""), "Rectifier");
    EXPECT_EQ(merged.ReadString("100", "extra", ""), "1");
    EXPECT_FALSE(merged.ValueExists("100", "#note"));
    // Without merge a section is replaced as a whole (autodetect=0 went with it).
    EXPECT_EQ(merged.ReadString("200", "name", ""), "Replaced");
    EXPECT_FALSE(merged.ValueExists("200", "autodetect"));
    EXPECT_EQ(merged.ReadString("300", "name", ""), "Added");
    // The primary store is not touched by the merge.
    EXPECT_FALSE(access.DeviceData().SectionExists("300"));
}

TEST(DescriptionStores, StatusWithoutSupplementalFilesAndWithoutRevision) {
    Fixture f;
    TDescriptionStores stores(f.Config());
    auto result = stores.RebuildMergedDeviceData();
    // Neither a DevFile nor stored definitions, so no revision exists and -1 is reported, without
    // the {IMPORT} prefix.
    EXPECT_EQ(result.StatusText(), "Device descr. rev.: -1");
    EXPECT_TRUE(result.NonAutoDevices.empty());
}

TEST(DescriptionStores, ReloadReadsAChangedDevFile) {
    Fixture f;
    auto config = f.Config();
    config.DevFile = f.Write("primary.ini", kPrimary);
    TDescriptionStores stores(config);
    stores.RebuildMergedDeviceData();
    // The file changes on disk after the first rebuild; ReloadDeviceData must read it again rather
    // than reuse the loaded copy.
    f.Write("primary.ini", "[general]\nfile_content_revision=8\n[100]\nname=New\n");
    auto result = stores.ReloadDeviceData();
    EXPECT_EQ(result.Revision, 8);
    // Empty because the new file has no autodetect=0 section.
    EXPECT_TRUE(result.NonAutoDevices.empty());
    EXPECT_EQ(stores.Access().MergedDeviceData().ReadString("100", "name", ""), "New");
}

TEST(DescriptionStores, RevisionComparison) {
    struct Case {
        const char* stored; // file_content_revision in the primary store, or none
        const char* file;
        bool newer;
    };
    // With no stored revision any file counts as newer, even one without a revision; otherwise the
    // file must be strictly higher (6 over 5 yes, 6 over 6 no), and a file without a revision
    // never beats a stored one.
    const Case cases[] = {
        {nullptr, "[general]\nfile_content_revision=1\n", true},
        {nullptr, "[general]\n", true},
        {"5", "[general]\nfile_content_revision=6\n", true},
        {"6", "[general]\nfile_content_revision=6\n", false},
        {"5", "[general]\n", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        TDescriptionStores stores(f.Config());
        if (c.stored)
            stores.Access().DeviceData().WriteString("general", "file_content_revision", c.stored);
        TAdvIni file;
        file.SetText(c.file);
        EXPECT_EQ(stores.IsNewerDefinitionRevision(file), c.newer) << c.stored << " " << c.file;
    }
}

TEST(DescriptionStores, ImportPersistsRebuildsAndMirrors) {
    Fixture f;
    auto config = f.Config();
    // Makes an import also write kalvodef.ini into the working folder, read back below.
    config.DevMirrorFile = true;
    TDescriptionStores stores(config);
    TAdvIni file;
    // [base] has no_import=1 and [100] has import=base, so 100 inherits unit=V while base itself
    // is never stored.
    file.SetText(std::string(kAccepted) + "file_content_revision=9\n[base]\nno_import=1\nunit=V\n"
                                          "[100]\nimport=base\nname=Imported\n");
    ASSERT_TRUE(stores.AcceptsDefinitionFile(file));
    auto result = stores.ImportDefinitions(file);
    EXPECT_EQ(result.Revision, 9);
    // In the key store, where a second reader sees it.
    TAdvReg reread(settings::kDefinitionsKey, f.store);
    EXPECT_EQ(reread.ReadString("100", "name", ""), "Imported");
    EXPECT_EQ(reread.ReadString("100", "unit", ""), "V");
    EXPECT_FALSE(reread.SectionExists("base"));
    EXPECT_EQ(stores.Access().MergedDeviceData().ReadString("100", "name", ""), "Imported");
    TAdvIni mirror(f.dir.file("kalvodef.ini"));
    EXPECT_EQ(mirror.ReadString("100", "name", ""), "Imported");

    // A file without a revision keeps the stored one.
    TAdvIni plain;
    plain.SetText(std::string(kAccepted) + "[200]\nname=Plain\n");
    // The plain file has no file_content_revision, so the stored 9 is kept.
    EXPECT_EQ(stores.ImportDefinitions(plain).Revision, 9);
}

TEST(DescriptionStores, WorkingDirectoryFileOnlyWhenAcceptedNewerAndConfirmed) {
    struct Case {
        const char* What;
        std::string File;
        const char* Stored; // revision in the store
        bool Answer;        // the user's answer, if asked
        bool Asked, Imported;
    };
    const std::string accepted = std::string(kAccepted) + "file_content_revision=3\n";
    // The callback is only asked when the file is accepted and newer than the stored revision;
    // only a yes imports it.
    const Case cases[] = {
        {"newer and confirmed", accepted + "[100]\nname=Local\n", "2", true, true, true},
        {"declined", accepted + "[100]\nname=Local\n", "2", false, true, false},
        {"not newer", accepted + "[100]\nname=Local\n", "4", true, false, false},
        {"no file type: not for this program",
         "[general]\nfile_content_revision=3\n[100]\nname=Local\n", "2", true, false, false},
        {"for another program version",
         "[general]\nfile_type=kalvo definition file\nprogram_versions=0.1.*.*\n"
         "file_content_revision=3\n[100]\nname=Local\n",
         "2", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Fixture f;
        // kalvodef.ini in the working folder is the file ImportWorkingDirectoryDefinitions looks
        // for, and its path is what the callback receives.
        const std::string path = f.Write("kalvodef.ini", c.File);
        TDescriptionStores stores(f.Config());
        stores.Access().DeviceData().WriteString("general", "file_content_revision", c.Stored);
        std::vector<std::string> asked;
        EXPECT_EQ(stores.ImportWorkingDirectoryDefinitions([&](const std::string& p) {
            asked.push_back(p);
            return c.Answer;
        }),
                  c.Imported);
        EXPECT_EQ(asked, c.Asked ? std::vector<std::string>{path} : std::vector<std::string>{});
        // A declined or rejected file leaves no [100] in the primary store.
        EXPECT_EQ(stores.Access().DeviceData().ReadString("100", "name", ""),
                  c.Imported ? "Local" : "");
    }
    // A dev_file primary never takes it.
    Fixture f;
    f.Write("kalvodef.ini", accepted + "[100]\nname=Local\n");
    auto config = f.Config();
    config.DevFile = f.Write("primary.ini", kPrimary);
    TDescriptionStores stores(config);
    // With a DevFile as primary the working-folder file is refused even though the callback would
    // say yes.
    EXPECT_FALSE(stores.ImportWorkingDirectoryDefinitions([](const std::string&) { return true; }));
}

namespace {
// A definitions file whose reading fails at one section, as a file cut short
// or a disk error would.
class TFailingIni : public TAdvIni {
public:
    // Section name at which both reading overrides throw.
    std::string FailAt;

protected:
    // Both section-reading hooks throw, so the failure hits whichever of them ImportDefinitions
    // uses.
    void DoReadSectionPairs(std::string_view Section, TIniPairs& Pairs) const override {
        if (Section == FailAt) throw EIniFileError("read error in [" + FailAt + "]");
        TAdvIni::DoReadSectionPairs(Section, Pairs);
    }
    void DoReadSection(std::string_view Section, std::vector<std::string>& Keys) const override {
        if (Section == FailAt) throw EIniFileError("read error in [" + FailAt + "]");
        TAdvIni::DoReadSection(Section, Keys);
    }
};
} // namespace

TEST(DescriptionStores, AnImportThatFailsPartWayChangesNothing) {
    // Runs once with the key store as primary and once with a dev_file, since each persists the
    // import differently.
    for (bool devFile : {false, true}) {
        SCOPED_TRACE(devFile ? "dev_file primary" : "key store primary");
        Fixture f;
        auto config = f.Config();
        if (devFile) config.DevFile = f.Write("primary.ini", kPrimary);
        TDescriptionStores stores(config);
        if (!devFile) stores.Access().DeviceData().SetText(kPrimary);
        stores.RebuildMergedDeviceData();
        // Snapshot of the primary text before the import, compared after it fails.
        const auto before = stores.Access().DeviceData().GetStrings();

        TFailingIni file;
        file.SetText(std::string(kAccepted) +
                     "file_content_revision=8\n[100]\nname=New\n[200]\nname=Broken\n");
        // [100] is read before [200] fails, so anything already taken from [100] must be discarded
        // for the checks below to pass.
        file.FailAt = "200";
        EXPECT_THROW(stores.ImportDefinitions(file), EIniFileError);

        // In memory, in the merged view and on disk or in the key store, the revision-7
        // "Rectifier" data must still be in place.
        EXPECT_EQ(stores.Access().DeviceData().GetStrings(), before);
        EXPECT_EQ(stores.Access().MergedDeviceData().ReadString("100", "name", ""), "Rectifier");
        if (devFile) {
            TAdvIni reread(*config.DevFile);
            EXPECT_EQ(reread.ReadString("100", "name", ""), "Rectifier");
        } else {
            TAdvReg reread(settings::kDefinitionsKey, f.store);
            EXPECT_EQ(reread.ReadString("100", "name", ""), "Rectifier");
            EXPECT_EQ(reread.ReadString("general", "file_content_revision", ""), "7");
        }
    }
}

TEST(DescriptionStores, InstalledExamplesAreTakenWhenTheWorkingFolderHasNone) {
    Fixture f;
    // An installed tree: PREFIX/bin holds the program, PREFIX/share/kalvo/examples
    // the example descriptions; the working folder is elsewhere.
    test::TempDir prefix;
    std::filesystem::create_directories(prefix.file("bin"));
    std::filesystem::create_directories(prefix.file("share/kalvo/examples"));
    ASSERT_TRUE(
        WriteFileAtomic(prefix.file("share/kalvo/examples/kalvodef.ini"),
                        std::string(kAccepted) + "file_content_revision=5\n[100]\nname=Example\n"));
    auto config = f.Config();
    // InstalledExamplesDirectory derives the examples folder from the program's bin folder, here
    // PREFIX/share/kalvo/examples.
    config.ExamplesDirectory = InstalledExamplesDirectory(prefix.file("bin/"));
    {
        TDescriptionStores stores(config);
        // Called without a callback, the examples file is imported with no question asked.
        EXPECT_TRUE(stores.ImportWorkingDirectoryDefinitions());
        EXPECT_EQ(stores.Access().DeviceData().ReadString("100", "name", ""), "Example");
        // Taken once: the store now has its revision.
        EXPECT_FALSE(stores.ImportWorkingDirectoryDefinitions());
    }
    // The working folder's own file comes first, even with a lower revision.
    f.store = std::make_shared<TKeyStore>(f.dir.file("settings2"));
    config = f.Config();
    config.ExamplesDirectory = InstalledExamplesDirectory(prefix.file("bin/"));
    f.Write("kalvodef.ini",
            std::string(kAccepted) + "file_content_revision=3\n[100]\nname=Local\n");
    TDescriptionStores stores(config);
    EXPECT_TRUE(stores.ImportWorkingDirectoryDefinitions([](const std::string&) { return true; }));
    EXPECT_EQ(stores.Access().DeviceData().ReadString("100", "name", ""), "Local");
}

TEST(DescriptionStores, AnUnreadableDevFileIsNeverOverwritten) {
    Fixture f;
    auto config = f.Config();
    // DevFile points at a folder, which cannot be loaded as a file; LoadError reports it.
    config.DevFile = f.dir.file("a_folder");
    ASSERT_TRUE(MakeDirectories(*config.DevFile, 0755));
    TDescriptionStores stores(config);
    EXPECT_FALSE(stores.LoadError().empty());
    TAdvIni file;
    file.SetText(std::string(kAccepted) + "[100]\nname=x\n");
    // The import must neither throw nor replace the folder with a file; reading it as bytes still
    // fails.
    EXPECT_NO_THROW(stores.ImportDefinitions(file));
    std::string data;
    EXPECT_FALSE(ReadFileBytes(*config.DevFile, data)); // still the folder it was
}

TEST(DescriptionStores, ReadersAndWritersWaitForTheLock) {
    Fixture f;
    TDescriptionStores stores(f.Config());
    std::future<TMergeResult> rebuild;
    {
        auto access = stores.Access();
        // Written while this scope holds the lock; the rebuild, once it gets the lock, must see
        // 11.
        access.DeviceData().WriteString("general", "file_content_revision", "11");
        rebuild = std::async(std::launch::async, [&] { return stores.RebuildMergedDeviceData(); });
        // The rebuild cannot run while the lock is held here.
        EXPECT_EQ(rebuild.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    }
    EXPECT_EQ(rebuild.get().Revision, 11);
}

TEST(DescriptionStores, SupplementalFilesThatCannotBeUsedAreNamedAndSkipped) {
    Fixture f;
    const std::string good = f.Write("good.ini", "[300]\nname=Supplement\n");
    const std::string empty = f.Write("empty.ini", "; only a comment\n");
    const std::string large = f.dir.file("large.ini");
    std::filesystem::copy_file(good, large);
    // One byte over kMaxDescriptionFileSize, so the size alone makes it TooLarge.
    std::filesystem::resize_file(large, kMaxDescriptionFileSize + 1);
    const std::string fifo = f.dir.file("pipe.ini");
    // A FIFO with no writer would block a reader on open, so it must be classified NotRegular
    // before any read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::string Path;
        TDescriptionFileState State;
    } const cases[] = {
        {good, TDescriptionFileState::Usable},
        {f.dir.file("missing.ini"), TDescriptionFileState::Missing},
        {f.dir.path(), TDescriptionFileState::NotRegular},
        {fifo, TDescriptionFileState::NotRegular}, // would block the reader
        {large, TDescriptionFileState::TooLarge},
        {empty, TDescriptionFileState::Empty},
    };
    std::vector<std::string> all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(CheckDescriptionFile(c.Path).State, c.State);
        all.push_back(c.Path);
    }
    // The warning names every unusable path and leaves out the usable one; with only usable files
    // it is empty.
    const std::string warning = SkippedFilesWarning(all);
    EXPECT_EQ(warning.find(good), std::string::npos);
    for (const auto& c : cases) {
        if (c.State != TDescriptionFileState::Usable) {
            EXPECT_NE(warning.find(c.Path), std::string::npos);
        }
    }
    EXPECT_TRUE(SkippedFilesWarning({good}).empty());

    // The merge takes the usable one and skips the others without hanging.
    TDescriptionStores stores(f.Config());
    // Replaces the supplemental list with all six paths; only good.ini is merged and the rest are
    // skipped without blocking.
    stores.SetSupplementalFiles(all);
    EXPECT_TRUE(stores.RebuildMergedDeviceData().Imported);
    EXPECT_EQ(stores.Access().MergedDeviceData().ReadString("300", "name", ""), "Supplement");
}
