/*
 * Tests the start-up controller against a fake window host and the scripted user interface,
 * driving FormCreate, FormActivate, FormCloseQuery, FormClose and FormDestroy in the order a
 * window would call them. Each test builds its own Fixture, so every case gets a fresh temporary
 * settings folder, command file and log. The host records each call as a line of text, and tests
 * compare those lines by prefix or exact match. Workers that fetch definition updates reach the
 * main thread through the fixture's event-loop dispatcher, so those tests pump it until a
 * condition holds. Log checks read the log file back with the time stamps cut off.
 */
#include "shell/StartupController.h"
#include "shell/InstanceLock.h"
#include "shell/ScriptedUserInterface.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>

using namespace kalvo;

namespace {

// Records what start-up asks of the window, in order.
class TFakeHost : public IMainWindowHost {
public:
    // One text per host call, in call order; Only and Called search it, and tests clear it to look
    // at a single phase.
    std::vector<std::string> calls;
    // Ids accepted by AddDeviceEntry, in order; a repeated id is refused and not added again.
    std::vector<int> list;
    // Captions are stored before the duplicate check, so a refused entry can still set one.
    std::map<int, std::string> captions;
    std::map<int, std::string> panels;
    TStartupConditions conditions;
    std::vector<std::string> comPorts;
    // HasProtocol returns this; every Open call sets it.
    bool protocol = false;
    bool programCheckEnabled = true, deviceCheckEnabled = true;
    bool deviceUpdateRunning = false;
    // Returned by BusyDeviceCount, so the close-query tests can set how many devices are busy.
    int busy = 0;
    // Returned by WindowRect until SetWindowRect runs or a test assigns it before FormClose.
    TRect rect{5, 6, 700, 800};
    int state = 0;
    // Tahoma is absent, so the default font choice falls back to the desktop font.
    std::vector<std::string> installedFonts = {"DejaVu Sans"};
    TWindowFontChoice font;

    void SetCaption(const std::string& c) override { calls.push_back("caption " + c); }
    void ClearStatusPanels() override { calls.push_back("clear panels"); }
    void SetStatusPanel(int i, const std::string& t) override {
        panels[i] = t;
        calls.push_back("panel " + std::to_string(i));
    }
    void CreateEnableManagers() override { calls.push_back("enable managers"); }
    void SetNonAutoDevices(const std::vector<std::string>&) override {
        calls.push_back("non-auto devices");
    }
    void ApplyStartupConditions(const TStartupConditions& c) override {
        conditions = c;
        calls.push_back("conditions");
    }
    // The call and the caption are recorded before the duplicate check, so "add 7" can appear
    // twice in calls while list holds 7 only once.
    bool AddDeviceEntry(const TDeviceEntryRequest& r) override {
        calls.push_back("add " + std::to_string(r.Id));
        if (r.Caption) captions[r.Id] = *r.Caption;
        if (std::find(list.begin(), list.end(), r.Id) != list.end()) return false;
        list.push_back(r.Id);
        return true;
    }
    void RefreshDefaultMarks() override { calls.push_back("default marks"); }
    bool FontFamilyInstalled(const std::string& family) override {
        return std::find(installedFonts.begin(), installedFonts.end(), family) !=
               installedFonts.end();
    }
    void ApplyFont(const TWindowFontChoice& f) override {
        font = f;
        calls.push_back("font");
    }
    // A single primary 1920 x 1080 monitor; the restored-window test depends on this size.
    std::vector<TMonitor> Monitors() override { return {{{0, 0, 1920, 1080}, true}}; }
    void SetWindowRect(const TRect& r) override {
        rect = r;
        calls.push_back("rect");
    }
    void SetWindowState(int s) override { calls.push_back("state " + std::to_string(s)); }
    bool HasProtocol() override { return protocol; }
    std::vector<std::string> ComPorts() override { return comPorts; }
    // Sets protocol whether or not the port exists, so the test can see that a failed serial open
    // still ends the search for a connection.
    void OpenSerial(const std::string& port, TTransMode, TConnectionType, TBaud, bool) override {
        protocol = true; // even a failed open leaves a protocol object
        calls.push_back("open serial " + port);
    }
    void OpenTcp(const std::string& h, int p, bool persistent) override {
        protocol = true;
        calls.push_back("open tcp " + h + ":" + std::to_string(p) + (persistent ? " keep" : ""));
    }
    void OpenUdp(const std::string& h, int p) override {
        protocol = true;
        calls.push_back("open udp " + h + ":" + std::to_string(p));
    }
    void RestoreConnectAction() override { calls.push_back("restore connect action"); }
    bool ProgramUpdateCheckEnabled() override { return programCheckEnabled; }
    void StartProgramUpdateCheck() override { calls.push_back("program update check"); }
    bool DeviceUpdateCheckEnabled() override { return deviceCheckEnabled; }
    void SetDeviceUpdateRunning(bool r) override {
        deviceUpdateRunning = r;
        calls.push_back(r ? "device check running" : "device check done");
    }
    void ExecuteConnectSerial() override { calls.push_back("connect serial"); }
    void ShowSplash() override { calls.push_back("splash"); }
    int BusyDeviceCount() override { return busy; }
    void Disconnect() override { calls.push_back("disconnect"); }
    TRect WindowRect() override { return rect; }
    int WindowState() override { return state; }

    // Exact match of the whole call text, not a prefix.
    bool Called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The calls whose text starts with one of the prefixes, in order.
    std::vector<std::string> Only(std::initializer_list<const char*> prefixes) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            for (const char* p : prefixes)
                if (c.rfind(p, 0) == 0) {
                    out.push_back(c);
                    break;
                }
        return out;
    }
};

// Gives each test its own temporary folder. The key store, command file, definition files and log
// all live in that folder.
struct Fixture {
    test::TempDir dir;
    // The folder name "settings" is also used as the lock folder in the second-instance test.
    std::shared_ptr<TKeyStore> store = std::make_shared<TKeyStore>(dir.file("settings"));
    TFakeHost host;
    test::TScriptedUserInterface ui;
    TEventLoopDispatcher dispatcher;

    // Any confirmation that a test has not scripted fails that test, so each test declares every
    // question it expects.
    Fixture() { ui.ConfirmsScriptedOnly = true; }

    // Returns the full path so it can be passed straight into command-line arguments.
    std::string Write(const std::string& name, const std::string& text) {
        EXPECT_TRUE(WriteFileAtomic(dir.file(name), text));
        return dir.file(name);
    }
    TStartupEnvironment Env(std::vector<std::string> args) {
        TStartupEnvironment env;
        env.Arguments = std::move(args);
        // Both the program directory and the working directory point at the temporary folder, so a
        // file written with Write is found by either lookup.
        env.ProgramDirectory = dir.path() + "/";
        env.WorkingDirectory = dir.path();
        env.Store = store;
        // Version 2.4.1 build 17 gives the caption "Kalvo v2.4.1 [build :17]", matches the
        // "2.4.*.*" pattern in the definition files, and is written back as "2.4.1" by migration.
        env.Version = TVersionInfo(2, 4, 1, 17);
        env.Dispatcher = &dispatcher;
        return env;
    }
    // Splits the log at newlines and cuts the first 24 characters, the time stamp, from each line.
    // Tests can then compare message text exactly.
    std::vector<std::string> LogLines() {
        std::string data;
        ReadFileBytes(dir.file("kalvo.log"), data);
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; start < data.size(); start = end + 1) {
            end = data.find('\n', start);
            lines.push_back(data.substr(start + 24, end - start - 24)); // without the time stamp
        }
        return lines;
    }
};

} // namespace

// The command line adds 3 and 7 and rejects x and 300. The stored default list "9,3" then adds
// only 9. After that, the command file's sections [5] and [7] are offered; 7 is refused by the
// host and [abc] never reaches AddDeviceEntry.
TEST(StartupController, CreateRunsItsStepsInOrder) {
    Fixture f;
    f.Write("cmd.ini", "[general]\nlocked=1\n[communication]\nbitrate=38400\nmode=RS485 Auto\n"
                       "[5]\ncaption=Rectifier A\n[7]\n[abc]\ncaption=x\n");
    TVostraRegistry(f.store).WriteString(settings::DeviceListDefaultDevices, "9,3");
    TStartupController c(f.host, f.ui,
                         f.Env({"-log_file", f.dir.file("kalvo.log"), "-add_dev", "3,7,x,300",
                                "-debug_info", "-no_update_dev"}));
    c.FormCreate();

    // Filtering by prefix leaves out calls such as the font and rect ones, so this checks only the
    // order of these start-up steps.
    EXPECT_EQ(f.host.Only({"caption", "clear", "enable", "panel 4", "non-auto", "add", "default",
                           "panel 5", "conditions"}),
              (std::vector<std::string>{"caption Kalvo v2.4.1 [build :17]", "clear panels",
                                        "enable managers", "panel 4", "non-auto devices", "add 3",
                                        "add 7", "add 9", "default marks", "add 5", "add 7",
                                        "panel 5", "conditions"}));
    // 300 is refused, not taken as 44; 3 of the default list is in already.
    EXPECT_EQ(f.host.list, (std::vector<int>{3, 7, 9, 5}));
    EXPECT_EQ(f.host.captions[5], "Rectifier A");
    auto& ids = c.AvailableIds();
    EXPECT_EQ(ids.size(), 251u);
    // 300 minus 256 is 44, so 44 appearing once shows that 300 did not wrap into the range. Id 5
    // was taken by the command file, so it is missing from the list.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 44), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), 0);

    EXPECT_TRUE(f.host.conditions.Locked);
    EXPECT_TRUE(f.host.conditions.ShowDebugInfo);
    EXPECT_TRUE(f.host.conditions.NoCheckDevParam);
    EXPECT_FALSE(f.host.conditions.DevFileForced);
    // No definition file was loaded, so the revision shows as -1.
    EXPECT_EQ(f.host.panels[4], "Device descr. rev.: -1");
    EXPECT_EQ(f.host.panels[5].rfind("Command line: -log_file", 0), 0u);
    EXPECT_EQ(c.Settings().Bitrate, b38400); // the command file replaces it
    EXPECT_EQ(c.Settings().ConnectionType, ctRS485Auto);

    // Flush first so the file holds every line before it is read.
    c.ProgramLog().Flush(); // written by the log's own thread
    auto log = f.LogLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "========== program start ==========");
    // The second log line reports the rejected id 300.
    EXPECT_NE(log[1].find("300"), std::string::npos);
}

// A stored version of 2.2.5 is old enough for migration to delete the slider setting. That setting
// then reads as 0, and the stored version becomes the running 2.4.1.
TEST(StartupController, CreateMigratesTheSettingsVersion) {
    Fixture f;
    TVostraRegistry reg(f.store);
    reg.WriteString(settings::MiscProgramVersion, "2.2.5");
    reg.WriteInteger(settings::DeviceListShowSlider, 2);
    TStartupController c(f.host, f.ui, f.Env({}));
    c.FormCreate();
    EXPECT_EQ(c.Settings().ShowSlider, 0);
    EXPECT_FALSE(reg.ValueExists(settings::DeviceListShowSlider));
    EXPECT_EQ(reg.ReadString(settings::MiscProgramVersion), "2.4.1");
}

// Runs the same update file once with Yes and once with No. Only Yes merges section 100 and shows
// the file's revision 5 in panel 4, and neither path shows a message.
TEST(StartupController, DevUpdateFileIsImportedOnlyWhenConfirmed) {
    for (auto answer : {TConfirmAnswer::Yes, TConfirmAnswer::No}) {
        Fixture f;
        const std::string update =
            f.Write("update.ini", "[general]\nfile_type=kalvo definition file\n"
                                  "program_versions=2.4.*.*\nfile_content_revision=5\n"
                                  "[100]\nname=From update\nautodetect=0\n");
        f.ui.ConfirmAnswers = {{answer, {}}};
        TStartupController c(f.host, f.ui, f.Env({"-dev_update_file", update}));
        c.FormCreate();
        ASSERT_EQ(f.ui.Confirms, std::vector<std::string>{"New device definitions found, update?"});
        EXPECT_TRUE(f.ui.Messages.empty());
        const bool yes = answer == TConfirmAnswer::Yes;
        EXPECT_EQ(c.DescriptionStores().Access().MergedDeviceData().SectionExists("100"), yes);
        EXPECT_EQ(f.host.panels[4], yes ? "Device descr. rev.: 5" : "Device descr. rev.: -1");
    }
}

// Each case lists the connection options in order and the single open call expected from them.
TEST(StartupController, ActivateOpensTheFirstOptionThatNamesAConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> ports;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"serial port not present: TCP is next",
         {"-open_comport", "ttyUSB0;8E1;RS232;9600", "-open_TCP", "127.0.0.1;1502", "-open_UDP",
          "h;1"},
         {"/dev/ttyS0"},
         {"open tcp 127.0.0.1:1502"}},
        {"any character device is a port, listed or not (a pseudo-terminal, a by-id link)",
         {"-open_comport", "/dev/null;8E1;RS232;9600", "-open_TCP", "127.0.0.1;1502"},
         {"/dev/ttyS0"},
         {"open serial /dev/null"}},
        {"a serial open that fails still ends the search",
         {"-open_comport", "ttyS0;8E1;RS232;9600", "-open_TCP", "127.0.0.1;1502"},
         {"/dev/ttyS0"},
         {"open serial /dev/ttyS0"}},
        {"wrong field counts are ignored",
         {"-open_TCP", "127.0.0.1", "-open_UDP", "10.0.0.9;47"},
         {},
         {"open udp 10.0.0.9:47"}},
        {"no option: the command file's open asks through the dialog", {}, {}, {"connect serial"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Every case has an open entry in the command file's communication section. Only the case
        // without options reaches it, and there it becomes ExecuteConnectSerial.
        f.Write("cmd.ini", "[communication]\nopen=\n");
        f.host.comPorts = c.ports;
        TStartupController s(f.host, f.ui, f.Env(c.args));
        s.FormCreate();
        s.FormActivate();
        EXPECT_EQ(f.host.Only({"open", "connect serial"}), c.expected) << c.name;
    }
}

// Activates twice but expects each restore step only once. Stored left 3000 with width 100 is
// raised to width 600, and since both edges then lie right of the 1920 monitor, the window is
// stretched to x 0 and width 1920. The unset height becomes 600.
TEST(StartupController, ActivateRestoresTheWindowOnce) {
    Fixture f;
    TVostraRegistry reg(f.store);
    reg.WriteInteger(settings::WindowLeft, 3000);
    reg.WriteInteger(settings::WindowTop, 50);
    reg.WriteInteger(settings::WindowWidth, 100);
    reg.WriteInteger(settings::WindowState, 7);
    TStartupController c(f.host, f.ui, f.Env({"-no_splash"}));
    c.FormCreate();
    c.FormActivate();
    c.FormActivate();
    EXPECT_EQ(f.host.Only({"font", "rect", "state", "restore", "program", "splash"}),
              (std::vector<std::string>{"font", "rect", "state 2", "restore connect action",
                                        "program update check"}));
    EXPECT_EQ(f.host.rect, (TRect{0, 50, 1920, 600}));
    EXPECT_TRUE(f.host.font.DesktopFamily); // no Tahoma here
    EXPECT_TRUE(f.host.font.DesktopSize);
}

// A check runs when the host enables it and either auto-update is on or an update URL is given on
// the command line. The host's flag overrides both. A URL argument leaves one URL instead of two.
TEST(StartupController, ProgramUpdateCheckAtActivation) {
    struct Case {
        bool autoUpdate;
        std::vector<std::string> args;
        bool enabled;
        bool started;
    };
    const Case cases[] = {
        {true, {}, true, true},
        {false, {}, true, false},
        {false, {"-prog_update_url", "http://x/u.inf"}, true, true},
        {true, {}, false, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        TVostraRegistry(f.store).WriteBool(settings::UpdatesAutoUpdateProgram, c.autoUpdate);
        f.host.programCheckEnabled = c.enabled;
        TStartupController s(f.host, f.ui, f.Env(c.args));
        s.FormCreate();
        s.FormActivate();
        EXPECT_EQ(f.host.Called("program update check"), c.started)
            << c.autoUpdate << " " << c.args.size() << " " << c.enabled;
        EXPECT_EQ(s.ProgramUpdateUrls().size(), c.args.empty() ? 2u : 1u);
    }
}

// One question is asked per busy device until the first No, which stops closing. For example, with
// 3 busy and answers Yes then No, 2 questions are asked and the window stays open.
TEST(StartupController, CloseQueryAsksForEveryBusyDevice) {
    struct Case {
        int busy;
        std::deque<TConfirmAnswer> answers;
        bool closes;
        std::size_t asked;
    };
    const Case cases[] = {
        {0, {}, true, 0},
        {2, {TConfirmAnswer::Yes, TConfirmAnswer::Yes}, true, 2},
        {2, {TConfirmAnswer::No}, false, 1},
        {3, {TConfirmAnswer::Yes, TConfirmAnswer::No}, false, 2},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.host.busy = c.busy;
        for (auto answer : c.answers) f.ui.ConfirmAnswers.push_back({answer, {}});
        TStartupController s(f.host, f.ui, f.Env({}));
        s.FormCreate();
        EXPECT_EQ(s.FormCloseQuery(), c.closes) << c.busy;
        EXPECT_EQ(f.ui.Confirms.size(), c.asked) << c.busy;
        for (const auto& q : f.ui.Confirms) EXPECT_EQ(q, "Device busy, close anyway?");
    }
}

// The No case runs first, while the store still holds the default left of -1. If Yes ran first,
// its stored 33 would be read again in the No case.
TEST(StartupController, ASecondInstanceWritesItsSettingsBackOnlyWhenTheUserAgrees) {
    Fixture f;
    const std::string folder = f.dir.file("settings");
    auto first = std::make_unique<TInstanceLock>(folder);
    EXPECT_TRUE(first->Held());
    EXPECT_FALSE(TInstanceLock(folder).Held()) << "another instance holds the folder";
    for (TConfirmAnswer answer : {TConfirmAnswer::No, TConfirmAnswer::Yes}) {
        f.ui.Confirms.clear();
        f.ui.ConfirmAnswers.push_back({answer});
        TStartupEnvironment env = f.Env({});
        env.SettingsInUse = true;
        TStartupController c(f.host, f.ui, std::move(env));
        c.FormCreate();
        ASSERT_EQ(f.ui.Confirms.size(), 1u);
        EXPECT_NE(f.ui.Confirms[0].find("Another Kalvo window"), std::string::npos);
        f.host.rect = {answer == TConfirmAnswer::Yes ? 33 : 44, 22, 1000, 900};
        c.FormClose();
        EXPECT_EQ(ReadShellSettings(TVostraRegistry(f.store)).Left,
                  answer == TConfirmAnswer::Yes ? 33 : -1);
    }
    // The lock goes with its holder.
    first.reset();
    // Once the first holder is released, a new lock on the same folder is held.
    EXPECT_TRUE(TInstanceLock(folder).Held());
}

// Calls are cleared after start-up, so front() is the first thing FormClose does.
TEST(StartupController, CloseDisconnectsFirstAndWritesTheSettings) {
    Fixture f;
    f.Write("cmd.ini", "[communication]\nbitrate=57600\n");
    TStartupController c(f.host, f.ui, f.Env({}));
    c.FormCreate();
    c.FormActivate();
    c.SetDefaultDevices("4,5");
    c.DescriptionStores().SetSupplementalFiles({"/x/a.ini", "/x/b c.ini"});
    f.host.rect = {11, 22, 1000, 900};
    f.host.state = 2;
    f.host.calls.clear();
    c.FormClose();
    ASSERT_FALSE(f.host.calls.empty());
    EXPECT_EQ(f.host.calls.front(), "disconnect");

    auto read = ReadShellSettings(TVostraRegistry(f.store));
    EXPECT_EQ(read.Left, 11);
    EXPECT_EQ(read.Top, 22);
    EXPECT_EQ(read.Width, 1000);
    EXPECT_EQ(read.Height, 900);
    EXPECT_EQ(read.State, 2);
    // The default font record is written even though the host lacks Tahoma.
    EXPECT_EQ(read.Font, "\"Tahoma\";01;FF000008;-11;00;8;00000000");
    EXPECT_EQ(read.DefaultDevices, "4,5");
    EXPECT_EQ(read.Bitrate, b57600);
    // Paths are joined with ';', and the path containing a space is quoted.
    EXPECT_EQ(read.SupplementalFiles, "/x/a.ini;\"/x/b c.ini\"");

    // The next start reads what was written.
    TFakeHost host2;
    // A second host with a fresh call list; the settings come from the same store written above.
    TStartupController next(host2, f.ui, f.Env({}));
    next.FormCreate();
    EXPECT_EQ(next.Settings(), read);
    EXPECT_EQ(host2.list, (std::vector<int>{4, 5}));
    EXPECT_EQ(next.DescriptionStores().SupplementalFiles(),
              (std::vector<std::string>{"/x/a.ini", "/x/b c.ini"}));
}

// The worker first blocks in a main-thread call and then loops until stop is requested.
// FormDestroy must run queued main-thread calls while it waits, or both threads would wait on each
// other.
TEST(StartupController, DestroyServesAWorkerThatCallsTheMainThread) {
    Fixture f;
    std::atomic<bool> ranOnMain{false};
    auto env = f.Env({"-log_file", f.dir.file("kalvo.log")});
    // Blocks in a main-thread call, then runs until asked to stop: a plain join
    // would wait for a main thread that waits for it.
    env.FetchDefinitionUpdates = [&](std::stop_token stop, TDescriptionStores&) {
        f.dispatcher.invoke([&] { ranOnMain = true; });
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    {
        TStartupController c(f.host, f.ui, env);
        c.FormCreate();
        c.FormActivate();
        EXPECT_TRUE(f.host.deviceUpdateRunning);
        EXPECT_TRUE(c.DefinitionUpdateRunning());
        c.FormDestroy();
        EXPECT_TRUE(ranOnMain);
        EXPECT_FALSE(c.DefinitionUpdateRunning());
    }
    auto log = f.LogLines();
    ASSERT_FALSE(log.empty());
    // The close message is the last line written, after the worker is gone.
    EXPECT_EQ(log.back(), "========== program close ==========");
}

// The worker ignores stop, so FormDestroy gives up after the 200 ms timeout and logs it. The
// worker is then released and still uses the stores after the controller is destroyed.
TEST(StartupController, DestroyDoesNotHangOnAWorkerThatIgnoresStop) {
    Fixture f;
    std::atomic<bool> release{false}, finished{false};
    auto env = f.Env({"-log_file", f.dir.file("kalvo.log")});
    env.WorkerStopTimeout = std::chrono::milliseconds(200);
    env.FetchDefinitionUpdates = [&](std::stop_token, TDescriptionStores& stores) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stores.RebuildMergedDeviceData(); // the stores outlive the window
        finished = true;
    };
    {
        TStartupController c(f.host, f.ui, env);
        c.FormCreate();
        c.FormActivate();
        c.FormDestroy();
    }
    auto log = f.LogLines();
    ASSERT_GE(log.size(), 2u);
    // The second-to-last line, since the close message follows it.
    EXPECT_NE(log[log.size() - 2].find("did not stop in time"), std::string::npos);
    release = true;
    // Pumps the dispatcher until the released worker has finished its rebuild.
    f.dispatcher.runUntil([&] { return finished.load(); });
    EXPECT_TRUE(finished);
    // Its completion arrives after the controller is gone and is dropped.
    f.dispatcher.runUntil([] { return false; }, std::chrono::milliseconds(50));
}

// The worker returns at once. Pumping the dispatcher delivers its completion, which clears the
// running state on the main thread before FormDestroy.
TEST(StartupController, AWorkerThatEndsOnItsOwnIsJoinedOnTheMainThread) {
    Fixture f;
    auto env = f.Env({});
    env.FetchDefinitionUpdates = [](std::stop_token, TDescriptionStores&) {};
    TStartupController c(f.host, f.ui, env);
    c.FormCreate();
    c.FormActivate();
    f.dispatcher.runUntil([&] { return !f.host.deviceUpdateRunning; });
    EXPECT_FALSE(f.host.deviceUpdateRunning);
    EXPECT_FALSE(c.DefinitionUpdateRunning());
    EXPECT_EQ(f.host.Only({"device check"}),
              (std::vector<std::string>{"device check running", "device check done"}));
    c.FormDestroy();
}

// Started with -log_file so the logged exception can be read back. RunGuarded must catch the throw
// and not let it escape the test.
TEST(StartupController, ExceptionsReachingTheLoopAreLogged) {
    Fixture f;
    {
        TStartupController c(f.host, f.ui, f.Env({"-log_file", f.dir.file("kalvo.log")}));
        c.FormCreate();
        RunGuarded([] { throw std::runtime_error("disk on fire"); });
        c.FormDestroy();
    }
    auto log = f.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Exception: disk on fire"), log.end());
}

// No FormClose runs, so the values read back prove that ApplyProgramSettings wrote the store
// immediately. The quoted supplemental path reaches the description stores without its quotes.
TEST(StartupController, ProgramSettingsOkWritesTheKeyStoreAtOnce) {
    Fixture f;
    TStartupController c(f.host, f.ui, f.Env({}));
    c.FormCreate();
    TShellSettings edited = c.ProgramSettingsValues();
    edited.Retries = 5;
    edited.FastStopShortcut = 0x4046; // Ctrl+F
    edited.SupplementalFiles = "\"" + f.dir.file("with space.ini") + "\"";
    ASSERT_TRUE(c.ApplyProgramSettings(edited));
    // Read as the next start would after a crash: no FormClose ran.
    const TShellSettings stored = ReadShellSettings(TVostraRegistry(f.store));
    EXPECT_EQ(stored.Retries, 5);
    EXPECT_EQ(stored.FastStopShortcut, 0x4046);
    EXPECT_EQ(stored.SupplementalFiles, edited.SupplementalFiles);
    EXPECT_EQ(c.DescriptionStores().SupplementalFiles(),
              std::vector<std::string>{f.dir.file("with space.ini")});
}

// A definition file left in the working folder raises exactly one question that names it. Section
// 100 is merged only after Yes.
TEST(StartupController, WorkingFolderDescriptionsOnlyWhenTheUserAgrees) {
    for (auto answer : {TConfirmAnswer::Yes, TConfirmAnswer::No}) {
        Fixture f;
        f.Write("kalvodef.ini", "[general]\nfile_type=kalvo definition file\n"
                                "program_versions=2.4.*.*\nfile_content_revision=5\n"
                                "[100]\nname=Left here\n");
        f.ui.ConfirmAnswers = {{answer, {}}};
        TStartupController c(f.host, f.ui, f.Env({}));
        c.FormCreate();
        ASSERT_EQ(f.ui.Confirms.size(), 1u);
        EXPECT_NE(f.ui.Confirms[0].find("kalvodef.ini"), std::string::npos);
        EXPECT_EQ(c.DescriptionStores().Access().MergedDeviceData().SectionExists("100"),
                  answer == TConfirmAnswer::Yes);
    }
}

// Both stored keys, a bare letter and a Ctrl combination, are replaced by the same shortcut 0x4053
// in the conditions given to the host.
TEST(StartupController, AStoredFastStopKeyThatFiresWhileTypingIsNotUsed) {
    for (int stored : {0x53 /* S */, 0x4043 /* Ctrl+C */}) {
        Fixture f;
        TVostraRegistry(f.store).WriteInteger(settings::MiscFastStopShortcut, stored);
        TStartupController c(f.host, f.ui, f.Env({}));
        c.FormCreate();
        EXPECT_EQ(f.host.conditions.FastStopShortcut, 0x4053) << stored;
    }
}
