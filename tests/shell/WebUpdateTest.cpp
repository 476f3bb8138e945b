/*
 * Tests HTTPS fetching and the program and definition update checks against a local Python HTTPS
 * server whose certificate is signed by an authority made once per suite. SetUpTestSuite creates
 * the authority, the server certificate and the served directory. Each fixture test then starts
 * its own server and reads its port. Fetch tests cover trust, scheme, the size cap and abort.
 * Update tests compare served files against kRunning. TUpdateRig wires a TUpdateController to the
 * server with its own stores, dispatcher, scripted UI and hooks, and Settle pumps the dispatcher
 * until the enable managers report no check running.
 */
#include "shell/WebUpdate.h"
#include "shell/ScriptedUserInterface.h"
#include "shell/UpdateController.h"
#include "support/TestSupport.h"

#include "common/AtomicFile.h"
#include "common/RegistryLayout.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace kalvo;

namespace {

// A certificate authority and a certificate for 127.0.0.1 and localhost
// signed by it, made for this run, and a local HTTPS server using them.
class HttpsServerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. If openssl or python3 is missing, dir stays null, no
    // certificates are made, and SetUp skips every test of this fixture.
    static void SetUpTestSuite() {
        if (!test::haveProgram("openssl") || !test::haveProgram("python3")) return;
        dir = new test::TempDir;
        // Puts "openssl" in front of the arguments. A nonzero exit records a failure with the
        // tool's output, but setup goes on to the next step.
        auto ssl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            const auto r = test::run(args);
            EXPECT_EQ(r.exitCode, 0) << r.out;
        };
        // A self-signed authority marked CA:TRUE with keyCertSign, so it may sign the server
        // certificate below. It is valid for two days, which is enough for one run.
        ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Kalvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-keyout", dir->file("ca.key"), "-out",
             dir->file("ca.pem")});
        // Without -x509 this writes a signing request rather than a certificate. The request is
        // signed by the authority in the next steps.
        ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
             dir->file("server.key"), "-out", dir->file("server.csr")});
        WriteFileAtomic(dir->file("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        // Signs the request with the authority. -CAcreateserial lets openssl create the serial
        // file, which does not exist on the first signing.
        ssl({"x509", "-req", "-in", dir->file("server.csr"), "-CA", dir->file("ca.pem"), "-CAkey",
             dir->file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", dir->file("ext.cnf"),
             "-out", dir->file("server.pem")});
        // This is the directory the server is given and that Serve writes into.
        MakeDirectories(dir->file("www"), 0755);
    }
    // Setting dir back to null after the delete keeps the static from pointing at a freed
    // directory.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Each test gets a fresh server process. waitFor watches its output for "port " for up to
    // 10000 ms and yields the text after it, which becomes the port in base.
    void SetUp() override {
        if (!dir) GTEST_SKIP() << "needs openssl and python3";
        server = std::make_unique<test::Process>(std::vector<std::string>{
            "python3", std::string(KALVO_SOURCE_DIR) + "/tests/shell/https_test_server.py",
            dir->file("server.pem"), dir->file("server.key"), dir->file("www")});
        auto port = server->waitFor("port ", 10000);
        ASSERT_TRUE(port) << "the test server did not start";
        base = "https://127.0.0.1:" + *port;
    }

    // Writes www/name, which the server serves as /name. A later Serve of the same name replaces
    // the text, so each loop case serves its own content.
    static void Serve(const std::string& name, const std::string& text) {
        ASSERT_TRUE(WriteFileAtomic(dir->file("www/" + name), text));
    }
    // Trusts the run's authority through ExtraCaFile. A default TFetchOptions leaves it out, and
    // that is how the untrusted cases fail.
    static TFetchOptions WithCa() {
        TFetchOptions o;
        o.ExtraCaFile = dir->file("ca.pem");
        return o;
    }

    static test::TempDir* dir;
    std::unique_ptr<test::Process> server;
    std::string base;
};
test::TempDir* HttpsServerTest::dir = nullptr;

const TVersionInfo kRunning(2, 2, 9, 512);

// Builds a definition file with the given program_versions and revision. Its section 100 names
// "From the web", so reading that name back shows whether an import happened.
std::string Definitions(const char* versions, int revision) {
    return std::string("[general]\nfile_type=kalvo definition file\nprogram_versions=") + versions +
           "\nfile_content_revision=" + std::to_string(revision) + "\n[100]\nname=From the web\n";
}

} // namespace

TEST_F(HttpsServerTest, TheServerMustProveItselfWithATrustedCertificate) {
    Serve("import.ini", "[general]\nfile_type=kalvo definition file\n");
    struct {
        const char* What;
        bool Ca;
        std::string Url;
        bool Ok;
    } const cases[] = {
        {"unknown authority", false, base + "/import.ini", false},
        {"its authority given", true, base + "/import.ini", true},
        {"name in the certificate", true,
         "https://localhost:" + base.substr(base.rfind(':') + 1) + "/import.ini", true},
        {"missing file", true, base + "/none.ini", false},
    };
    // A new fetcher is made per case, so the trust setting of one case cannot carry over to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TWebFetcher fetcher(c.Ca ? WithCa() : TFetchOptions{});
        const auto r = fetcher.Fetch(c.Url);
        EXPECT_EQ(r.Ok, c.Ok) << r.Error;
        // The body is empty exactly when the fetch fails. The missing-file case shows that a
        // trusted server answering with no file is still not Ok.
        EXPECT_EQ(r.Body.empty(), !c.Ok);
        if (!c.Ok) {
            EXPECT_FALSE(r.Error.empty());
        }
    }
}

// Each address that is not plain https is refused, including an uppercase HTTP scheme and the
// malformed "https:/x". The error text must mention https.
TEST(WebFetcher, OnlyHttpsAddressesAreFetched) {
    for (const char* url : {"http://127.0.0.1:1/import.ini", "HTTP://example.invalid/x",
                            "ftp://example.invalid/x", "file:///etc/passwd", "https:/x"}) {
        SCOPED_TRACE(url);
        TWebFetcher fetcher;
        const auto r = fetcher.Fetch(url);
        EXPECT_FALSE(r.Ok);
        EXPECT_NE(r.Error.find("https"), std::string::npos) << r.Error;
    }
}

TEST_F(HttpsServerTest, ABodyAboveTheCapIsRefused) {
    // 16 << 20 is 16,777,216 bytes, which is 16 MiB. One more byte puts the body just over the cap
    // that the error names.
    Serve("large.ini", std::string((16u << 20) + 1, 'x')); // with a length
    for (const char* path : {"/large.ini", "/big"}) {      // and without one
        SCOPED_TRACE(path);
        TWebFetcher fetcher(WithCa());
        const auto r = fetcher.Fetch(base + path);
        EXPECT_FALSE(r.Ok);
        EXPECT_TRUE(r.Body.empty());
        EXPECT_NE(r.Error.find("16 MiB"), std::string::npos) << r.Error;
    }
}

// The fetch runs on another thread. The test waits for the server's "slow started" line so that
// Abort hits a download already in progress.
TEST_F(HttpsServerTest, AbortEndsADownloadFromASlowServerAtOnce) {
    TWebFetcher fetcher(WithCa());
    auto fetched = std::async(std::launch::async, [&] { return fetcher.Fetch(base + "/slow"); });
    ASSERT_TRUE(server->waitFor("slow started", 10000));
    const auto asked = std::chrono::steady_clock::now();
    // The test then requires the pending fetch to finish within 2 seconds and to report Aborted
    // rather than a plain failure.
    fetcher.Abort();
    // Closing the window must not wait for the server's minute.
    ASSERT_EQ(fetched.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const auto r = fetched.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Aborted);
    // And a later fetch does not start.
    EXPECT_TRUE(fetcher.Fetch(base + "/slow").Aborted);
}

TEST_F(HttpsServerTest, DefinitionUpdateOffersOnlyANewerFileForThisVersion) {
    struct {
        const char* What;
        std::string File;
        bool Ca;
        bool Asked;
        TConfirmAnswer Answer;
        bool Imported;
    } const cases[] = {
        {"revision 8 for 2.2.*.*", Definitions("2.2.*.*", 8), true, true, TConfirmAnswer::Yes,
         true},
        {"declined", Definitions("2.2.*.*", 8), true, true, TConfirmAnswer::No, false},
        {"same revision 7", Definitions("2.2.*.*", 7), true, false, TConfirmAnswer::Yes, false},
        {"for 2.3.*.* only", Definitions("2.3.*.*", 8), true, false, TConfirmAnswer::Yes, false},
        {"any version", Definitions("1.0.0.0,*.*.*.*", 8), true, true, TConfirmAnswer::Yes, true},
        {"server not trusted", Definitions("2.2.*.*", 8), false, false, TConfirmAnswer::Yes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Serve("import.ini", c.File);
        // Each case gets its own temporary settings and stores, seeded with revision 7 and the
        // name "Stored".
        test::TempDir work;
        TDescriptionStoresConfig config;
        config.Store = std::make_shared<TKeyStore>(work.file("settings"));
        config.WorkingDirectory = work.path();
        config.Version = kRunning;
        TDescriptionStores stores(config);
        stores.Access().DeviceData().SetText(
            "[general]\nfile_content_revision=7\n[100]\nname=Stored\n");

        TEventLoopDispatcher dispatcher;
        test::TScriptedUserInterface ui;
        // There is one scripted answer per case. Its During hook records the thread on which the
        // confirmation ran.
        ui.ConfirmAnswers.push_back({c.Answer, {}});
        TWebFetcher fetcher(c.Ca ? WithCa() : TFetchOptions{});
        std::vector<std::thread::id> askedOn;
        ui.ConfirmAnswers.front().During = [&] { askedOn.push_back(std::this_thread::get_id()); };
        std::vector<std::string> log;
        // The first address fails: the next one is tried.
        TDefinitionUpdateContext context{
            stores,     fetcher, {base + "/missing.ini", base + "/import.ini"},
            dispatcher, ui,      [&](const std::string& t) { log.push_back(t); },
            {}};
        // done is atomic because the worker sets it while the predicate of runUntil reads it on
        // this thread.
        std::atomic<bool> done{false};
        bool imported = false;
        // FetchDefinitionUpdates runs on the worker with the jthread's stop token. askedOn later
        // shows that its question to the user came back to this thread.
        std::jthread worker([&](std::stop_token stop) {
            imported = FetchDefinitionUpdates(stop, context);
            done = true;
        });
        // runUntil pumps this thread's dispatcher until done, for up to 30 seconds. Without the
        // pumping, a question the worker posts here would never be answered.
        ASSERT_TRUE(dispatcher.runUntil([&] { return done.load(); }, std::chrono::seconds(30)));
        // Joining before imported is read makes the worker's plain bool write visible here.
        worker.join();

        EXPECT_EQ(imported, c.Imported);
        EXPECT_EQ(ui.Confirms.size(), c.Asked ? 1u : 0u);
        if (c.Asked) {
            EXPECT_EQ(askedOn, std::vector{std::this_thread::get_id()});
        }
        EXPECT_EQ(stores.Access().DeviceData().ReadString("100", "name", ""),
                  c.Imported ? "From the web" : "Stored");
        // Something is always logged, because the first address, missing.ini, fails before
        // import.ini is tried.
        EXPECT_FALSE(log.empty()); // the missing file at least
    }
}

// A control file whose version is newer than kRunning gives an offer. An http page is dropped from
// the offer, leaving Page empty. Text that is not a control file gives no offer at all.
TEST_F(HttpsServerTest, ProgramUpdateNamesTheVersionAndItsPage) {
    struct {
        const char* What;
        std::string Control;
        bool Offered;
        std::string Page;
    } const cases[] = {
        {"newer build", "[kalvo]\nversion=2.2.9.513\npage=https://example.invalid/dl\n", true,
         "https://example.invalid/dl"},
        {"newer minor, plain-text page dropped",
         "[kalvo]\nversion=2.3.0.1\npage=http://example.invalid/dl\n", true, ""},
        {"the running version", "[kalvo]\nversion=2.2.9.512\n", false, ""},
        {"older", "[kalvo]\nversion=2.1.99.900\n", false, ""},
        {"not a control file", "<html>moved</html>", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Serve("update.inf", c.Control);
        TWebFetcher fetcher(WithCa());
        // The empty last argument passes no further options, and the result is an empty optional
        // when nothing newer is found.
        const auto offer = CheckProgramUpdate(fetcher, {base + "/update.inf"}, kRunning, {});
        ASSERT_EQ(offer.has_value(), c.Offered);
        if (!offer) continue;
        EXPECT_EQ(offer->Page, c.Page);
        EXPECT_NE(ProgramOfferText(*offer).find("available"), std::string::npos);
    }
}

// Import from disk ignores revisions: revision 1 replaces the stored revision 2. The file_type and
// program_versions are still checked, with file_type compared case-sensitively. Each rejection
// shows exactly one "Invalid file" message and leaves "Stored" in place.
TEST(DefinitionImport, AFileFromDiskIsCheckedFirst) {
    struct {
        const char* What;
        std::string Text;
        bool Imported;
    } const cases[] = {
        {"accepted", Definitions("2.2.*.*", 3), true},
        {"an older revision is still taken", Definitions("*.*.*.*", 1), true},
        {"another version", Definitions("2.3.*.*", 9), false},
        {"wrong file type (case)",
         "[general]\nfile_type=Kalvo Definition File\nprogram_versions=*.*.*.*\n[100]\nname=x\n",
         false},
        {"not a description", "just text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        test::TempDir work;
        TDescriptionStoresConfig config;
        config.Store = std::make_shared<TKeyStore>(work.file("settings"));
        config.Version = kRunning;
        TDescriptionStores stores(config);
        stores.Access().DeviceData().SetText(
            "[general]\nfile_content_revision=2\n[100]\nname=Stored\n");
        ASSERT_TRUE(WriteFileAtomic(work.file("new.ini"), c.Text));
        test::TScriptedUserInterface ui;
        EXPECT_EQ(ImportDefinitionsFromFile(stores, work.file("new.ini"), ui), c.Imported);
        EXPECT_EQ(ui.Messages.size(), c.Imported ? 0u : 1u);
        if (!c.Imported) {
            EXPECT_EQ(ui.Messages[0].Text, "Invalid file");
        }
        EXPECT_EQ(stores.Access().DeviceData().ReadString("100", "name", ""),
                  c.Imported ? "From the web" : "Stored");
    }
}

// ---------------------------------------------------------------- the window's actions

namespace {

// The update controller as the window has it, against the test server.
struct TUpdateRig {
    // An empty ca string sets no extra authority, so fetches from the test server are not trusted.
    explicit TUpdateRig(const std::string& programUrl, const std::string& deviceUrl,
                        const std::string& ca) {
        config.Store = std::make_shared<TKeyStore>(work.file("settings"));
        config.WorkingDirectory = work.path();
        config.Version = kRunning;
        // The stores must exist before the controller below, which is given a reference to them.
        stores = std::make_unique<TDescriptionStores>(config);
        stores->Access().DeviceData().SetText(
            "[general]\nfile_content_revision=7\n[100]\nname=Stored\n");
        TUpdateConfig c;
        c.ProgramUrls = {programUrl};
        c.DeviceUrls = {deviceUrl};
        c.Running = kRunning;
        c.Fetch.ExtraCaFile = ca;
        TUpdateHooks hooks;
        // The hooks count imports and collect the pages asked to be opened, so the tests can check
        // both without side effects.
        hooks.Imported = [this](const TMergeResult&) { ++imported; };
        hooks.OpenPage = [this](const std::string& page) { opened.push_back(page); };
        updates = std::make_unique<TUpdateController>(dispatcher, ui, managers, *stores, c, hooks);
    }
    // Until the checks have been told (their conditions cleared).
    bool Settle() {
        return dispatcher.runUntil(
            [&] {
                return !managers.CheckProgramUpdate.ThreadedUpdateRunning() &&
                       !managers.CheckDevUpdate.Busy();
            },
            std::chrono::seconds(30));
    }
    std::vector<std::string> MessageTexts() const {
        std::vector<std::string> out;
        for (const auto& m : ui.Messages) out.push_back(m.Text);
        return out;
    }
    std::string StoredName() { return stores->Access().DeviceData().ReadString("100", "name", ""); }

    test::TempDir work;
    TDescriptionStoresConfig config;
    std::unique_ptr<TDescriptionStores> stores;
    TEventLoopDispatcher dispatcher;
    test::TScriptedUserInterface ui;
    TMainEnableManagers managers;
    int imported = 0;
    std::vector<std::string> opened;
    // Declared last, so it is destroyed first, before the managers, UI, dispatcher and stores it
    // was built with.
    std::unique_ptr<TUpdateController> updates;
};

} // namespace

// Whether a page is opened depends on the Yes or No answer. A version offered without a page is
// only told as a message. An untrusted server reads the same as no newer version: "No update
// found".
TEST_F(HttpsServerTest, CheckForUpdatesTellsTheVersionOfferedOrThatNoneWasFound) {
    struct {
        const char* What;
        std::string Control;
        bool Ca;
        TConfirmAnswer Answer;
        std::vector<std::string> Messages;
        bool Asked; // to open the download page
        std::vector<std::string> Opened;
    } const cases[] = {
        {"newer, with its page, opened",
         "[kalvo]\nversion=2.2.9.513\npage=https://example.invalid/dl\n",
         true,
         TConfirmAnswer::Yes,
         {},
         true,
         {"https://example.invalid/dl"}},
        {"newer, page not wanted",
         "[kalvo]\nversion=2.3.0.1\npage=https://example.invalid/dl\n",
         true,
         TConfirmAnswer::No,
         {},
         true,
         {}},
        {"newer without a page",
         "[kalvo]\nversion=3.0.0.0\n",
         true,
         TConfirmAnswer::Yes,
         {"Version 3.0.0 [build :0] is available."},
         false,
         {}},
        {"the running version",
         "[kalvo]\nversion=2.2.9.512\n",
         true,
         TConfirmAnswer::Yes,
         {"No update found"},
         false,
         {}},
        {"server not trusted",
         "[kalvo]\nversion=2.2.9.513\n",
         false,
         TConfirmAnswer::Yes,
         {"No update found"},
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Serve("update.inf", c.Control);
        TUpdateRig rig(base + "/update.inf", base + "/import.ini", c.Ca ? dir->file("ca.pem") : "");
        rig.ui.ConfirmAnswers.push_back({c.Answer, {}});
        rig.updates->CheckProgramExecute();
        // A second check cannot start while one runs.
        EXPECT_FALSE(rig.managers.CheckProgramUpdate.Enabled());
        ASSERT_TRUE(rig.Settle());
        EXPECT_TRUE(rig.managers.CheckProgramUpdate.Enabled());
        EXPECT_EQ(rig.MessageTexts(), c.Messages);
        EXPECT_EQ(rig.ui.Confirms.size(), c.Asked ? 1u : 0u);
        EXPECT_EQ(rig.opened, c.Opened);
        // A check run from the menu never enables UpdateNow.
        EXPECT_FALSE(rig.managers.UpdateNow.Enabled());
    }
}

// The first check has no authority set and finds nothing. After SetExtraCaFile, the same
// controller's next check trusts the server and finds build 513, so the setting reaches later
// fetches without a rebuild.
TEST_F(HttpsServerTest, TheExtraCaSettingReachesEveryFetch) {
    Serve("update.inf", "[kalvo]\nversion=2.2.9.513\n");
    TUpdateRig rig(base + "/update.inf", base + "/import.ini", "");
    rig.updates->CheckProgramExecute();
    ASSERT_TRUE(rig.Settle());
    rig.updates->SetExtraCaFile(dir->file("ca.pem"));
    rig.updates->CheckProgramExecute();
    ASSERT_TRUE(rig.Settle());
    EXPECT_EQ(
        rig.MessageTexts(),
        (std::vector<std::string>{"No update found", "Version 2.2.9 [build :513] is available."}));
}

// A background check shows no message and asks nothing. When it finds an update it enables
// UpdateNow and leaves CheckProgramUpdate disabled while the offer stands.
TEST_F(HttpsServerTest, TheBackgroundCheckOffersUpdateNowWithoutAsking) {
    struct {
        const char* What;
        std::string Control;
        bool Found;
    } const cases[] = {
        {"newer", "[kalvo]\nversion=2.2.10.1\npage=https://example.invalid/dl\n", true},
        {"the running version", "[kalvo]\nversion=2.2.9.512\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Serve("update.inf", c.Control);
        TUpdateRig rig(base + "/update.inf", base + "/import.ini", dir->file("ca.pem"));
        rig.updates->StartBackgroundProgramCheck();
        ASSERT_TRUE(rig.Settle());
        // Nothing pops up in the middle of the user's work.
        EXPECT_TRUE(rig.ui.Messages.empty());
        EXPECT_TRUE(rig.ui.Confirms.empty());
        EXPECT_EQ(rig.managers.UpdateNow.Enabled(), c.Found);
        EXPECT_EQ(rig.managers.CheckProgramUpdate.Enabled(), !c.Found);
        if (!c.Found) continue;
        rig.ui.ConfirmAnswers.push_back({TConfirmAnswer::Yes, {}});
        // The question is counted right after the call without settling, so UpdateNowExecute asks
        // within the call. After a Yes the page opens and UpdateNow is disabled.
        rig.updates->UpdateNowExecute();
        ASSERT_EQ(rig.ui.Confirms.size(), 1u);
        EXPECT_NE(rig.ui.Confirms[0].find("2.2.10"), std::string::npos) << rig.ui.Confirms[0];
        EXPECT_EQ(rig.opened, std::vector<std::string>{"https://example.invalid/dl"});
        EXPECT_FALSE(rig.managers.UpdateNow.Enabled());
    }
}

// A newer revision is imported only on Yes. From the menu, a decline or an equal revision tells
// "No update found". In the background, an equal revision stays silent.
TEST_F(HttpsServerTest, CheckForDescriptionUpdatesImportsOnYesOnly) {
    struct {
        const char* What;
        std::string File;
        bool Menu;
        TConfirmAnswer Answer;
        bool Asked;
        bool Imported;
        std::vector<std::string> Messages;
    } const cases[] = {
        {"menu, newer, Yes", Definitions("2.2.*.*", 8), true, TConfirmAnswer::Yes, true, true, {}},
        {"menu, declined",
         Definitions("2.2.*.*", 8),
         true,
         TConfirmAnswer::No,
         true,
         false,
         {"No update found"}},
        {"menu, same revision",
         Definitions("2.2.*.*", 7),
         true,
         TConfirmAnswer::Yes,
         false,
         false,
         {"No update found"}},
        {"background, newer, Yes",
         Definitions("2.2.*.*", 8),
         false,
         TConfirmAnswer::Yes,
         true,
         true,
         {}},
        {"background, same revision: silent",
         Definitions("2.2.*.*", 7),
         false,
         TConfirmAnswer::Yes,
         false,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Serve("import.ini", c.File);
        TUpdateRig rig(base + "/update.inf", base + "/import.ini", dir->file("ca.pem"));
        rig.ui.ConfirmAnswers.push_back({c.Answer, {}});
        if (c.Menu)
            rig.updates->CheckDevicesExecute();
        else
            rig.updates->StartBackgroundDeviceCheck();
        // The device check disables its menu item while it runs.
        EXPECT_FALSE(rig.managers.CheckDevUpdate.Enabled());
        ASSERT_TRUE(rig.Settle());
        EXPECT_TRUE(rig.managers.CheckDevUpdate.Enabled());
        EXPECT_EQ(rig.ui.Confirms.size(), c.Asked ? 1u : 0u);
        EXPECT_EQ(rig.imported, c.Imported ? 1 : 0);
        EXPECT_EQ(rig.StoredName(), c.Imported ? "From the web" : "Stored");
        EXPECT_EQ(rig.MessageTexts(), c.Messages);
    }
}

// Both addresses point at /slow, so either kind of check blocks on the server.
TEST_F(HttpsServerTest, ClosingTheWindowAbortsACheckOnASlowServer) {
    for (const char* which : {"program", "descriptions"}) {
        SCOPED_TRACE(which);
        TUpdateRig rig(base + "/slow", base + "/slow", dir->file("ca.pem"));
        // which is a const char*, so the comparison goes through std::string to compare text
        // rather than pointers.
        if (which == std::string("program"))
            rig.updates->CheckProgramExecute();
        else
            rig.updates->CheckDevicesExecute();
        ASSERT_TRUE(server->waitFor("slow started", 10000));
        const auto asked = std::chrono::steady_clock::now();
        // Stop followed by destroying the controller must finish within 2 seconds, even though the
        // server is still sending.
        rig.updates->Stop();
        rig.updates.reset(); // joins its workers
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
        // Runs whatever the workers queued before they were joined, so any message posted after
        // Stop would show up in Messages.
        rig.dispatcher.processPending();
        // A closing window is told nothing more.
        EXPECT_TRUE(rig.ui.Messages.empty());
    }
}
