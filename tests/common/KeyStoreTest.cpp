/*
 * Checks TKeyStore, a tree of backslash-separated keys holding string and 32-bit number values,
 * all kept in one text file, registry.txt, inside a folder. An open store sees values written by
 * other processes. Writes replace the file whole under registry.lock, can be grouped into batches
 * with BeginUpdate and EndUpdate or a TUpdate scope, and set an unreadable file aside as
 * registry.txt.corrupt. Forked child processes exercise concurrent writers and writers killed
 * mid-write. TVostraRegistry and TAdvReg share one TKeyStore: the first reads typed settings
 * through TIniFileValueID with the defaults of the settings layout, and the second shows the
 * subkeys of one key as INI sections.
 */
#include "common/KeyStore.h"
#include "common/AdvReg.h"
#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"
#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kalvo;

namespace {

// The result of ReadFileBytes is ignored, so a file that cannot be read compares as an empty
// string.
std::string ReadAll(const std::string& path) {
    std::string s;
    ReadFileBytes(path, s);
    return s;
}

// Runs f in a child process; the child's exit code is f's result.
pid_t Spawn(const std::function<int()>& f) {
    // The forked child runs f and leaves through _exit, so the child's copy of the test framework
    // never runs its exit handlers. An exception thrown by f turns into exit code 1.
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = f();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ls -A also shows hidden files, so leftover temporary files are visible in the listing.
std::string Listing(const std::string& dir) {
    return test::run({"ls", "-A", dir}).out;
}

} // namespace

TEST(KeyStore, ValuesRoundTripThroughTheFile) {
    test::TempDir dir;
    // The explicit length of 13 keeps every byte. The text mixes a backslash, a quote, control
    // bytes, a high byte and the characters % [ ] =, all of which the file format must handle.
    const std::string odd = std::string("a\\b\"c\x01\n\x7f\xe9%[]=", 13);
    {
        TKeyStore store(dir.path());
        // The leading backslash is dropped, and the file gets a header line for each ancestor key
        // as well as for the key itself.
        EXPECT_TRUE(store.WriteString("\\SOFTWARE\\VOSTRA\\Kalvo v2.x.x\\Serial", "comport",
                                      "/dev/ttyUSB0"));
        EXPECT_TRUE(store.WriteNumber("SOFTWARE\\VOSTRA\\Kalvo v2.x.x\\Serial", "bitrate", 3));
        // Numbers are unsigned 32-bit, so -5 is stored as the dword fffffffb.
        EXPECT_TRUE(store.WriteNumber("a", "neg", uint32_t(-5)));
        EXPECT_TRUE(store.WriteString(std::string("a\\k[e]y%\x02"), odd, odd));
        EXPECT_TRUE(store.CreateKey("a\\empty"));
    }
    // Inside quoted names and values, backslash and quote are escaped with a backslash and control
    // bytes become upper-case \xNN, while the high byte and %[]= stay raw. In a key header, [, ],
    // % and control bytes are percent-encoded instead.
    EXPECT_EQ(ReadAll(dir.file("registry.txt")),
              "; kalvo key store 1\n"
              "[SOFTWARE]\n"
              "[SOFTWARE\\VOSTRA]\n"
              "[SOFTWARE\\VOSTRA\\Kalvo v2.x.x]\n"
              "[SOFTWARE\\VOSTRA\\Kalvo v2.x.x\\Serial]\n"
              "\"comport\"=\"/dev/ttyUSB0\"\n"
              "\"bitrate\"=dword:00000003\n"
              "[a]\n"
              "\"neg\"=dword:fffffffb\n"
              "[a\\k%5Be%5Dy%25%02]\n"
              "\"a\\\\b\\\"c\\x01\\x0A\\x7F\xe9%[]=\"=\"a\\\\b\\\"c\\x01\\x0A\\x7F\xe9%[]=\"\n"
              "[a\\empty]\n");

    TKeyStore again(dir.path());
    EXPECT_EQ(again.ParseErrors(), 0);
    TRegValue v;
    // Doubled, leading and trailing backslashes and a different letter case all resolve to the key
    // written above.
    ASSERT_TRUE(again.ReadValue("\\\\software\\vostra\\KALVO V2.X.X\\serial\\", "COMPORT", v));
    EXPECT_EQ(v, TRegValue::String("/dev/ttyUSB0"));
    ASSERT_TRUE(again.ReadValue(std::string("A\\K[E]Y%\x02"), odd, v));
    EXPECT_EQ(v, TRegValue::String(odd));
    ASSERT_TRUE(again.ReadValue("a", "neg", v));
    EXPECT_EQ(v, TRegValue::Number(uint32_t(-5)));
    EXPECT_TRUE(again.KeyExists("a\\EMPTY"));
    // Key "a" has two direct subkeys, the one with the odd name and "empty"; its value "neg" is
    // not counted.
    EXPECT_EQ(again.SubKeys("a").size(), 2u);
}

TEST(KeyStore, DeletesReportWhatWasThere) {
    test::TempDir dir;
    TKeyStore store(dir.path());
    store.WriteString("x\\y\\z", "v", "1");
    store.WriteString("x\\y", "w", "2");
    // Each delete reports whether something was actually removed: a missing key or a missing value
    // gives false.
    EXPECT_FALSE(store.DeleteValue("x\\nokey", "v"));
    EXPECT_FALSE(store.DeleteValue("x\\y", "novalue"));
    EXPECT_TRUE(store.DeleteValue("X\\Y", "W"));
    EXPECT_FALSE(store.ValueExists("x\\y", "w"));
    // An empty path and a bare backslash both name the root, which cannot be deleted.
    EXPECT_FALSE(store.DeleteKey(""));
    EXPECT_FALSE(store.DeleteKey("\\"));
    EXPECT_FALSE(store.DeleteKey("x\\none"));
    // Deleting x\Y removes its subkey z as well, but not its parent x.
    EXPECT_TRUE(store.DeleteKey("x\\Y"));
    EXPECT_FALSE(store.KeyExists("x\\y\\z"));
    EXPECT_TRUE(store.KeyExists("x"));
}

// Another process's write is seen at once by an open store: nothing is cached.
TEST(KeyStore, SeesWritesOfOtherProcesses) {
    test::TempDir dir;
    TKeyStore store(dir.path());
    EXPECT_FALSE(store.ValueExists("k", "v"));
    // The child opens its own store on the same folder, and its write must be visible to the store
    // already open here.
    pid_t pid = Spawn([&] { return TKeyStore(dir.path()).WriteString("k", "v", "other") ? 0 : 1; });
    ASSERT_EQ(WaitExit(pid), 0);
    TRegValue v;
    ASSERT_TRUE(store.ReadValue("k", "v", v));
    EXPECT_EQ(v.Str, "other");
    // And a write from here keeps the other process's value.
    EXPECT_TRUE(store.WriteString("k", "mine", "1"));
    TKeyStore fresh(dir.path());
    EXPECT_TRUE(fresh.ValueExists("k", "v"));
    EXPECT_TRUE(fresh.ValueExists("k", "mine"));
}

// Two processes add values and increment one counter read and written in a
// batch; with the lock and the re-read under it no update is lost.
TEST(KeyStore, ConcurrentWritersLoseNothing) {
    test::TempDir dir;
    constexpr int kRounds = 60;
    // Each writer adds kRounds values named after its tag, then increments the shared counter
    // inside a batch, so the read and the write of the counter happen under one lock.
    auto writer = [&](char tag) {
        return [&, tag] {
            TKeyStore store(dir.path());
            for (int i = 0; i < kRounds; ++i) {
                if (!store.WriteString("k", std::string(1, tag) + std::to_string(i), "x")) return 2;
                store.BeginUpdate();
                TRegValue c;
                uint32_t n = store.ReadValue("k", "count", c) ? c.Num : 0;
                store.WriteNumber("k", "count", n + 1);
                if (!store.EndUpdate()) return 3;
            }
            return 0;
        };
    };
    pid_t a = Spawn(writer('a'));
    pid_t b = Spawn(writer('b'));
    EXPECT_EQ(WaitExit(a), 0);
    EXPECT_EQ(WaitExit(b), 0);
    TKeyStore store(dir.path());
    TRegValue c;
    ASSERT_TRUE(store.ReadValue("k", "count", c));
    // Two writers of 60 rounds each must give a counter of 120 and 121 values: 120 tagged values
    // plus "count".
    EXPECT_EQ(c.Num, uint32_t(2 * kRounds));
    EXPECT_EQ(store.ValueNames("k").size(), std::size_t(2 * kRounds + 1));
    EXPECT_EQ(store.ParseErrors(), 0);
}

// A writer killed at random moments never leaves a torn file: every batch is
// seen whole or not at all, and its leftover temporary file is cleared by the
// next writer.
TEST(KeyStore, SurvivesWriterKilledMidWrite) {
    test::TempDir dir;
    // A fixed seed makes the kill delays, between 20 and 99 ms, the same on every run.
    std::mt19937 rng(12345);
    uint32_t lastSeen = 0;
    int tornWrites = 0; // rounds killed while a temporary file was being written
    for (int round = 0; round < 12; ++round) {
        // The child runs until it is killed. Each pass is one TUpdate batch that writes the
        // counter and 400 values whose text is derived from that counter.
        pid_t pid = Spawn([&] {
            TKeyStore store(dir.path());
            TRegValue c;
            uint32_t n = store.ReadValue("k", "counter", c) ? c.Num : 0;
            for (;;) {
                ++n;
                TKeyStore::TUpdate update(store);
                store.WriteNumber("k", "counter", n);
                for (int i = 0; i < 400; ++i)
                    store.WriteString("k\\block", "v" + std::to_string(i),
                                      std::string(100, char('a' + n % 26)) + std::to_string(n));
            }
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        ::kill(pid, SIGKILL);
        WaitExit(pid);
        // A leftover ".tmp." file shows that the kill hit while a replacement file was being
        // written.
        if (Listing(dir.path()).find(".tmp.") != std::string::npos) ++tornWrites;

        TKeyStore store(dir.path());
        ASSERT_EQ(store.ParseErrors(), 0) << "round " << round;
        TRegValue c;
        if (!store.ReadValue("k", "counter", c)) continue; // killed before the first write
        // The stored counter never goes backwards between rounds.
        EXPECT_GE(c.Num, lastSeen);
        lastSeen = c.Num;
        // For example, a counter of 27 means 'b' (27 % 26 is 1) repeated 100 times followed by
        // "27". Every block value must match it, which proves the whole batch was stored.
        const std::string expected =
            std::string(100, char('a' + c.Num % 26)) + std::to_string(c.Num);
        auto values = store.Values("k\\block");
        ASSERT_EQ(values.size(), 400u);
        for (const auto& [name, value] : values) ASSERT_EQ(value.Str, expected) << name;
    }
    EXPECT_GT(lastSeen, 0u);
    RecordProperty("killed_mid_write", tornWrites);
    TKeyStore store(dir.path());
    ASSERT_TRUE(store.WriteString("k", "after", "1"));
    // The write after the last kill must have removed any leftover temporary file, leaving only
    // the lock and the data file.
    EXPECT_EQ(Listing(dir.path()), "registry.lock\nregistry.txt\n");
}

TEST(KeyStore, UnreadableLinesAreKeptAsideBeforeTheFileIsReplaced) {
    test::TempDir dir;
    // Four lines cannot be read: a value before any key, a quoted value with no closing quote, a
    // dword of nine hex digits, which is more than 32 bits, and a bare word.
    const std::string bad = "; kalvo key store 1\n"
                            "\"orphan\"=\"value before any key\"\n"
                            "[k]\n"
                            "\"good\"=\"1\"\n"
                            "\"broken\"=\"no end\n"
                            "\"num\"=dword:123456789\n"
                            "garbage\n";
    ASSERT_TRUE(WriteFileAtomic(dir.file("registry.txt"), bad));
    TKeyStore store(dir.path());
    EXPECT_EQ(store.ParseErrors(), 4);
    TRegValue v;
    EXPECT_TRUE(store.ReadValue("k", "good", v));
    // Before the first write replaces the file, the original bytes are copied to
    // registry.txt.corrupt, and the error count goes back to zero.
    EXPECT_TRUE(store.WriteString("k", "new", "2"));
    EXPECT_EQ(ReadAll(dir.file("registry.txt.corrupt")), bad);
    EXPECT_EQ(store.ParseErrors(), 0);
}

TEST(KeyStore, WritesThatCannotBeStoredFailAndChangeNothing) {
    test::TempDir dir;
    // The store's folder would have to be inside a plain file.
    ASSERT_TRUE(WriteFileAtomic(dir.file("plain"), "x"));
    // The store's folder cannot be created under a plain file, so the write fails, sets LastError
    // and stores nothing.
    TKeyStore blocked(dir.file("plain/kalvo"));
    EXPECT_FALSE(blocked.WriteString("k", "v", "1"));
    EXPECT_FALSE(blocked.LastError().empty());
    EXPECT_FALSE(blocked.ValueExists("k", "v"));

    // A store file that cannot be read is never replaced by a near-empty tree.
    test::TempDir dir2;
    ASSERT_EQ(::mkdir(dir2.file("registry.txt").c_str(), 0700), 0);
    TKeyStore unreadable(dir2.path());
    // A registry.txt that is a folder cannot be read, so both a single write and a batched
    // EndUpdate refuse to write instead of replacing it.
    EXPECT_FALSE(unreadable.WriteString("k", "v", "1"));
    unreadable.BeginUpdate();
    unreadable.WriteString("k", "v", "1");
    EXPECT_FALSE(unreadable.EndUpdate());
    EXPECT_FALSE(unreadable.ValueExists("k", "v"));
}

TEST(KeyStore, DefaultFolderFollowsXdg) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = oldXdg ? oldXdg : "";
    const char* home = std::getenv("HOME");
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    // An absolute XDG_CONFIG_HOME is used as the base, with "kalvo" appended.
    EXPECT_EQ(TKeyStore::DefaultDirectory(), "/tmp/xdg-test/kalvo");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1); // not absolute: ignored
    // A relative value is ignored, just like an unset variable, and the path falls back on
    // HOME/.config/kalvo.
    EXPECT_EQ(TKeyStore::DefaultDirectory(), std::string(home) + "/.config/kalvo");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(TKeyStore::DefaultDirectory(), std::string(home) + "/.config/kalvo");
    // The variable is restored only if it was set before; otherwise it stays unset as the last
    // step left it.
    if (oldXdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// ---------------------------------------------------------------------------
// The stores on top

TEST(VostraRegistry, EmptyStoreGivesEveryDefaultOfTheLayout) {
    test::TempDir dir;
    // An empty folder means no registry file, so every read returns the default from the settings
    // layout.
    TVostraRegistry reg(std::make_shared<TKeyStore>(dir.path()));
    using namespace settings;
    struct Str {
        const TIniFileValueID& id;
        const char* expected;
    };
    const Str strings[] = {
        {SerialComPort, ""},
        {TcpHost, ""},
        {UdpHost, ""},
        {WindowFont, "?"},
        {MiscProgramVersion, "2.2.9"},
        {DeviceListDefaultDevices, "0"},
        {ScriptAutoLoadScript, ""},
        {SupplementalFilesList, ""},
    };
    for (const auto& c : strings) EXPECT_EQ(reg.ReadString(c.id), c.expected) << c.id.Ident;
    struct Int {
        const TIniFileValueID& id;
        int32_t expected;
    };
    const Int ints[] = {
        {SerialBitrate, 3},
        {SerialFormat, 0},
        {SerialConnectionType, 0},
        {TcpPort, 502},
        {UdpPort, 502},
        {WindowLeft, -1},
        {WindowTop, -1},
        {WindowWidth, -1},
        {WindowHeight, -1},
        {WindowState, -1},
        {MiscDefaultConnectAction, 0},
        {MiscFastStopShortcut, 0x4053},
        {DeviceListShowSlider, 0},
        {DeviceListRetries, 0},
    };
    for (const auto& c : ints) EXPECT_EQ(reg.ReadInteger(c.id), c.expected) << c.id.Ident;
    struct Bool {
        const TIniFileValueID& id;
        bool expected;
    };
    const Bool bools[] = {
        {TcpReuse, false},
        {WindowAutoHideTopMenu, false},
        {WindowAutoHideDeviceList, false},
        {WindowAutoHideStatusBar, false},
        {UpdatesAutoUpdateProgram, true},
        {UpdatesAutoUpdateDevices, true},
        {MiscUseFastStop, false},
        {DeviceListFlushLostDevices, false},
        {DeviceListSkipUnusedRegisters, true},
        {ScriptAutoExecuteScript, false},
    };
    for (const auto& c : bools) EXPECT_EQ(reg.ReadBool(c.id), c.expected) << c.id.Ident;
    // AliasIdent turns the number into eight lower-case hex digits, so 0x00ABCDEF becomes
    // "00abcdef"; with nothing stored, the read gives empty text.
    EXPECT_EQ(reg.ReadString(AliasIdent(0x00ABCDEF)), "");
    EXPECT_EQ(AliasIdent(0x00ABCDEF).Ident, "00abcdef");
    // Reading creates nothing.
    EXPECT_FALSE(reg.KeyExists(SerialBitrate));
    // After all these reads the folder is still empty: not even the lock or the data file has been
    // created.
    EXPECT_EQ(Listing(dir.path()), "");
}

TEST(VostraRegistry, TypedValuesAndTheirStoredKinds) {
    test::TempDir dir;
    auto store = std::make_shared<TKeyStore>(dir.path());
    TVostraRegistry reg(store);
    using namespace settings;
    // Integers and bools are stored as numbers, with true as 1, while the float is stored as the
    // text "0.5".
    EXPECT_TRUE(reg.WriteInteger(SerialBitrate, 5));
    EXPECT_TRUE(reg.WriteBool(TcpReuse, true));
    EXPECT_TRUE(reg.WriteString(TcpHost, "10.0.0.7"));
    EXPECT_TRUE(reg.WriteFloat(TIniFileValueID::Float(kMiscKey, "ratio", 0), 0.5));
    TRegValue v;
    ASSERT_TRUE(store->ReadValue(kSerialKey, "bitrate", v));
    EXPECT_EQ(v, TRegValue::Number(5));
    ASSERT_TRUE(store->ReadValue(kTcpKey, "reuse", v));
    EXPECT_EQ(v, TRegValue::Number(1));
    ASSERT_TRUE(store->ReadValue(kMiscKey, "ratio", v));
    EXPECT_EQ(v, TRegValue::String("0.5"));
    EXPECT_EQ(reg.ReadInteger(SerialBitrate), 5);
    EXPECT_TRUE(reg.ReadBool(TcpReuse));
    EXPECT_EQ(reg.ReadString(TcpHost), "10.0.0.7");
    EXPECT_EQ(reg.ReadFloat(TIniFileValueID::Float(kMiscKey, "ratio", 0)), 0.5);
    // A number read as text, and text that is no number read as a number.
    EXPECT_EQ(reg.ReadString(SerialBitrate), "5");
    // Text that is no number falls back on the identifier's integer default: 0 through TcpHost's
    // identifier and 502 through TcpPort's, although both read the same stored "host" value.
    EXPECT_EQ(reg.ReadInteger(TcpHost.WithIdent("host")), 0);
    EXPECT_EQ(reg.ReadInteger(TcpPort.WithIdent("host")), 502);

    EXPECT_TRUE(reg.DeleteValue(TcpHost));
    EXPECT_FALSE(reg.DeleteValue(TcpHost));
    EXPECT_FALSE(reg.DeleteValue(TIniFileValueID::Str("\\No\\Such\\Key", "x")));
    // Deleting the Serial key removes bitrate with it, so the read returns the layout default 3
    // again.
    EXPECT_TRUE(reg.DeleteKey(TIniFileValueID::Str(kProgramKey, "Serial")));
    EXPECT_EQ(reg.ReadInteger(SerialBitrate), 3);
}

TEST(VostraRegistry, WritesAreSkippedWhenTheKeyCannotBeCreated) {
    test::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.file("plain"), "x"));
    TVostraRegistry reg(std::make_shared<TKeyStore>(dir.file("plain/kalvo")));
    // The key cannot be created, so the write reports failure and the read still gives the default
    // 3.
    EXPECT_FALSE(reg.WriteInteger(settings::SerialBitrate, 7));
    EXPECT_EQ(reg.ReadInteger(settings::SerialBitrate), 3);
}

TEST(VostraRegistry, FontEntriesApplyWhatIsPresent) {
    test::TempDir dir;
    TVostraRegistry reg(std::make_shared<TKeyStore>(dir.path()));
    const auto id = TIniFileValueID::Str("\\fonts", "f");
    TFontRecord font;
    font.Name = "Courier New";
    font.Color = 0x0000FF;
    font.Style = fsBold | fsUnderline;
    font.Size = 10;
    ASSERT_TRUE(reg.WriteFont(id, font));
    // The font is stored as Name=Value pairs in name order, separated by semicolons. The pair
    // holding a space is quoted, the colour is given by name, and Style 5 is bold (1) plus
    // underline (4). Charset and Height keep the record's defaults.
    EXPECT_EQ(reg.ReadString(id),
              "Charset=1;Color=clRed;Height=-11;\"Name=Courier New\";Pitch=0;Size=10;Style=5");
    TFontRecord back;
    reg.ReadFont(id, back);
    EXPECT_EQ(back, font);

    // Unknown names such as Bogus are ignored, and fields that are absent keep the record's
    // values, so the name stays Tahoma.
    reg.WriteString(id, "Size=12;Color=$00123456;Bogus=1");
    TFontRecord partial;
    reg.ReadFont(id, partial);
    EXPECT_EQ(partial.Size, 12);
    EXPECT_EQ(partial.Color, 0x123456u);
    EXPECT_EQ(partial.Name, "Tahoma");
}

TEST(AdvReg, KeySeenAsSectionsAndKeys) {
    test::TempDir dir;
    auto store = std::make_shared<TKeyStore>(dir.path());
    TAdvReg defs(settings::kDefinitionsKey, store);
    // Each section becomes a subkey under kDefinitionsKey, including the empty one, and GetText
    // closes each section with a blank line.
    defs.SetText("[general]\nfile_content_revision=4\n[0x1234]\nhr_0010=H;3;;\n[empty]\n");
    EXPECT_TRUE(store->KeyExists(settings::kDefinitionsKey + "\\0x1234"));
    EXPECT_TRUE(defs.SectionExists("EMPTY"));
    EXPECT_EQ(defs.ReadInteger("general", "file_content_revision", -1), 4);
    EXPECT_EQ(defs.GetText(),
              "[general]\nfile_content_revision=4\n\n[0x1234]\nhr_0010=H;3;;\n\n[empty]\n\n");

    // Loading a text form drops the sections (subkeys) it lacks.
    defs.SetStrings({"[0x1234]", "hr_0010=RW;3;;"});
    EXPECT_EQ(defs.ReadSections(), std::vector<std::string>{"0x1234"});
    EXPECT_FALSE(store->KeyExists(settings::kDefinitionsKey + "\\general"));

    // Integers: new values are numbers, values holding text keep text.
    defs.WriteInteger("0x1234", "n", 7);
    defs.WriteInteger("0x1234", "hr_0010", 9);
    TRegValue v;
    store->ReadValue(settings::kDefinitionsKey + "\\0x1234", "n", v);
    EXPECT_EQ(v, TRegValue::Number(7));
    store->ReadValue(settings::kDefinitionsKey + "\\0x1234", "hr_0010", v);
    EXPECT_EQ(v, TRegValue::String("9"));
    EXPECT_EQ(defs.ReadString("0x1234", "n", ""), "7");

    // A section name that is no key is neither read nor written, and never
    // reaches the key itself.
    defs.WriteString("", "k", "v");
    defs.WriteString("\\", "k", "v");
    defs.EraseSection("");
    EXPECT_FALSE(defs.ValueExists("", "k"));
    EXPECT_TRUE(defs.SectionExists("0x1234"));
    defs.UpdateFile(); // nothing to do
}

TEST(AdvReg, AssignFromMemoryAndBackIsOneWrite) {
    test::TempDir dir;
    auto store = std::make_shared<TKeyStore>(dir.path());
    TAdvIni mem;
    std::string text;
    for (int s = 0; s < 50; ++s) {
        text += "[type" + std::to_string(s) + "]\n";
        for (int k = 0; k < 100; ++k) text += "hr_" + std::to_string(k) + "=H;3;;x\n";
    }
    mem.SetText(text);
    TAdvReg reg(settings::kDefinitionsKey, store);
    // The 50 sections of 100 keys are copied into the registry key and then back into memory,
    // which must give back exactly the same text.
    reg.Assign(mem);
    TAdvIni copy;
    copy.Assign(reg);
    EXPECT_EQ(copy.GetText(), mem.GetText());
    // The disk holds it too, through another store object.
    TAdvReg other(settings::kDefinitionsKey, std::make_shared<TKeyStore>(dir.path()));
    EXPECT_EQ(other.GetText(), mem.GetText());
}
