/*
 * Tests the free functions behind the shell settings: reading defaults, a write and read
 * round-trip, range checks, version migration, window placement and font choice. Each test builds
 * a Store, which holds a key store in a temporary folder and a registry over it. Placement and
 * font functions take plain values and need no store.
 */
#include "shell/StartupSettings.h"
#include "support/TestSupport.h"

#include "common/RegistryLayout.h"

#include <gtest/gtest.h>

using namespace kalvo;

namespace {

// The registry wraps the same key store, so tests can write through one and read raw values
// through the other.
struct Store {
    test::TempDir dir;
    std::shared_ptr<TKeyStore> keys = std::make_shared<TKeyStore>(dir.file("settings"));
    TVostraRegistry registry{keys};
};

} // namespace

TEST(ShellSettings, AFreshStoreReadsTheDefaults) {
    Store s;
    auto read = ReadShellSettings(s.registry);
    EXPECT_EQ(read, TShellSettings{});
    EXPECT_EQ(read.Bitrate, b9600);
    EXPECT_EQ(read.Font, "?");
    EXPECT_EQ(read.DefaultDevices, "0");
}

// Every field is set away from its default so the round-trip checks each one.
TEST(ShellSettings, WrittenOnCloseAndReadBack) {
    Store s;
    TShellSettings w;
    w.Bitrate = b57600;
    w.Format = tm7O1;
    w.ConnectionType = ctRS485RTS;
    w.Left = 10, w.Top = 20, w.Width = 800, w.Height = 700, w.State = 2;
    w.Font = "\"Arial\";00;000000FF;-13;00;10;00000003";
    w.AutoHideTopMenu = w.AutoHideDeviceList = w.AutoHideStatusBar = true;
    w.AutoUpdateProgram = w.AutoUpdateDevices = false;
    w.UpdateCaFile = "/etc/company ca.pem";
    w.UseFastStop = true;
    w.FastStopShortcut = 0x6046;
    w.DefaultDevices = "3,7";
    w.FlushLostDevices = true;
    w.ShowSlider = 2;
    w.Retries = 4;
    w.SkipUnusedRegisters = false;
    w.AutoLoadScript = "/x/auto.psc";
    w.AutoExecuteScript = true;
    w.SupplementalFiles = "a.ini;b.ini";
    // The connection settings belong to the connect workflow, not to closing.
    w.TcpHost = "10.0.0.1";
    w.TcpPort = 1502;
    w.UdpHost = "10.0.0.2";

    ASSERT_TRUE(WriteShellSettings(s.registry, w));
    auto read = ReadShellSettings(s.registry);
    TShellSettings expected = w;
    // The TCP and UDP fields are not written here, so their defaults come back: empty hosts and
    // port 502.
    expected.TcpHost = "";
    expected.TcpPort = 502;
    expected.UdpHost = "";
    EXPECT_EQ(read, expected);
    // Numbers as numbers, as the layout keeps them.
    TRegValue value;
    // The raw value is checked to be stored as a number, not as text.
    ASSERT_TRUE(s.keys->ReadValue(settings::kSerialKey, "bitrate", value));
    EXPECT_EQ(value, TRegValue::Number(b57600));
}

// Bitrate 42, format -1 and connection type 3 are each rejected and fall back to the defaults.
TEST(ShellSettings, StoredEnumerationsOutOfRangeGiveTheDefault) {
    Store s;
    s.registry.WriteInteger(settings::SerialBitrate, 42);
    s.registry.WriteInteger(settings::SerialFormat, -1);
    s.registry.WriteInteger(settings::SerialConnectionType, 3);
    auto read = ReadShellSettings(s.registry);
    EXPECT_EQ(read.Bitrate, b9600);
    EXPECT_EQ(read.Format, tm8E1);
    EXPECT_EQ(read.ConnectionType, ctRS232);
}

TEST(ShellSettings, MigrationDeletesTheOldSliderSetting) {
    struct Case {
        const char* stored; // nullptr: no value (reads as 2.2.9)
        bool deleted;
    };
    // Deletion needs a three-part version at or below 2.2.9, and a missing value counts as 2.2.9.
    // Versions with two parts, four parts or letters are left alone.
    const Case cases[] = {{nullptr, true},   {"2.2.9", true},  {"1.0.0", true},
                          {"2.2.10", false}, {"2.3.0", false}, {"3.0.0", false},
                          {"2.2", false},    {"x.y.z", false}, {"2.2.9.1", false}};
    const TVersionInfo running(2, 4, 1, 17);
    for (const auto& c : cases) {
        Store s;
        if (c.stored) s.registry.WriteString(settings::MiscProgramVersion, c.stored);
        s.registry.WriteInteger(settings::DeviceListShowSlider, 2);
        MigrateSettingsVersion(s.registry, running);
        EXPECT_EQ(!s.registry.ValueExists(settings::DeviceListShowSlider), c.deleted)
            << (c.stored ? c.stored : "(none)");
        EXPECT_EQ(s.registry.ReadString(settings::MiscProgramVersion), "2.4.1");
    }
}

// A window moves sideways only when both horizontal edges miss every monitor, and it then spans
// the primary monitor's width. Its top may not rise above the highest monitor it overlaps. With no
// primary monitor, only the top rule applies.
TEST(WindowPlacement, FitToMonitors) {
    const std::vector<TMonitor> one = {{{0, 0, 1920, 1080}, true}};
    // A second monitor left of the primary and 200 pixels higher.
    const std::vector<TMonitor> two = {{{0, 0, 1920, 1080}, true},
                                       {{-1280, -200, 1280, 1024}, false}};
    struct Case {
        const char* name;
        TRect window;
        std::vector<TMonitor> monitors;
        TRect expected;
    };
    const Case cases[] = {
        {"on the monitor", {100, 100, 800, 600}, one, {100, 100, 800, 600}},
        {"both edges off to the right", {3000, 100, 800, 600}, one, {0, 100, 1920, 600}},
        {"both edges below", {100, 2000, 800, 600}, one, {100, 0, 800, 1080}},
        {"one edge on is enough", {1500, 100, 800, 600}, one, {1500, 100, 800, 600}},
        {"top above the screen", {100, -50, 800, 600}, one, {100, 0, 800, 600}},
        {"a higher left monitor allows its top",
         {-1000, -150, 800, 600},
         two,
         {-1000, -150, 800, 600}},
        {"but not above it", {-1000, -300, 800, 600}, two, {-1000, -200, 800, 600}},
        {"no primary: only the top rule",
         {3000, -5, 800, 600},
         {{{0, 0, 100, 100}, false}},
         {3000, 0, 800, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FitToMonitors(c.window, c.monitors), c.expected) << c.name;
}

// An empty TShellSettings gives left and top -1 and at least 600 for width and height. A larger
// stored height of 900 is kept.
TEST(WindowPlacement, RestoredSizeIsAtLeast600) {
    TShellSettings s;
    EXPECT_EQ(RestoredWindowRect(s), (TRect{-1, -1, 600, 600}));
    s.Width = 100;
    s.Height = 900;
    EXPECT_EQ(RestoredWindowRect(s), (TRect{-1, -1, 600, 900}));
}

// For 1280 x 900, four fifths is 1024 x 720, centred at (128, 90). With work area top 40 and
// height 1040, 832 high is centred at 40 + 104 = 144. For 1024 x 768, four fifths is below 1000 x
// 700, so 1000 x 700 is placed at (12, 34). An empty work area uses the whole monitor.
TEST(WindowPlacement, AFirstStartTakesFourFifthsOfTheWorkAreaCentred) {
    TShellSettings first; // nothing stored
    struct Case {
        const char* name;
        TMonitor primary;
        TRect expected;
    };
    const Case cases[] = {
        {"1280 x 900", {{0, 0, 1280, 900}, true, {}}, {128, 90, 1024, 720}},
        {"a panel takes the top",
         {{0, 0, 1920, 1080}, true, {0, 40, 1920, 1040}},
         {192, 144, 1536, 832}},
        {"small screens keep 1000 x 700 where they can",
         {{0, 0, 1024, 768}, true, {}},
         {12, 34, 1000, 700}},
        {"and fill what they have below it", {{0, 0, 800, 600}, true, {}}, {0, 0, 800, 600}},
        {"primary right of another", {{1920, 0, 1280, 900}, true, {}}, {2048, 90, 1024, 720}},
    };
    for (const auto& c : cases) {
        // A non-primary monitor comes first, so the function has to pick the primary and not
        // simply the first entry.
        const std::vector<TMonitor> monitors = {{{-1280, 0, 1280, 1024}, false, {}}, c.primary};
        EXPECT_EQ(StartWindowRect(first, monitors), c.expected) << c.name;
    }
    // A stored size keeps the stored placement.
    TShellSettings stored;
    stored.Left = 10;
    stored.Top = 20;
    stored.Width = 700;
    stored.Height = 650;
    // Once a size is stored, the stored rectangle is used unchanged.
    EXPECT_EQ(StartWindowRect(stored, {{{0, 0, 1280, 900}, true, {}}}), (TRect{10, 20, 700, 650}));
}

// "?" keeps the built-in record while Tahoma is installed. When Tahoma is missing, both desktop
// flags are set, and the encoded default behaves the same way. A missing Arial takes the desktop
// family but keeps its own size of 10. A malformed string gives the default record.
TEST(WindowFont, MissingFamiliesMapToTheDesktopFont) {
    auto only = [](std::string family) {
        return [family](const std::string& f) { return f == family; };
    };
    auto builtIn = ChooseWindowFont("?", only("Tahoma"));
    EXPECT_EQ(builtIn.Font, TFontRecord{});
    EXPECT_FALSE(builtIn.DesktopFamily || builtIn.DesktopSize);

    auto noTahoma = ChooseWindowFont("?", only("DejaVu Sans"));
    EXPECT_TRUE(noTahoma.DesktopFamily);
    EXPECT_TRUE(noTahoma.DesktopSize);
    // The default as written back on close is the same choice.
    auto written = ChooseWindowFont(EncodeFontString(TFontRecord{}), only("DejaVu Sans"));
    EXPECT_TRUE(written.DesktopFamily && written.DesktopSize);

    auto arial = ChooseWindowFont("Arial;00;000000FF;-13;00;10;00000003", only("DejaVu Sans"));
    EXPECT_EQ(arial.Font.Name, "Arial");
    EXPECT_EQ(arial.Font.Size, 10);
    EXPECT_EQ(arial.Font.Style, uint32_t(fsBold | fsItalic));
    EXPECT_TRUE(arial.DesktopFamily);
    EXPECT_FALSE(arial.DesktopSize); // the user's size is kept

    auto malformed = ChooseWindowFont("Arial;zz", only("Tahoma"));
    EXPECT_EQ(malformed.Font, TFontRecord{});
}
