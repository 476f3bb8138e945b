#pragma once
// The window's update checks without the window: Check for Updates on Web
// for the program and for the device descriptions, the program check in the
// background at start, and Update Now once that check found a version.
//
// Every fetch runs on a worker of this controller; answers, questions and
// the import come back through the dispatcher, and the actions' conditions
// (running, found, busy) change on the main thread only. Nothing waits on
// the main thread: a menu check ends with its posted completion.
//
// Stop (the window is closing) aborts every fetch in flight at once and
// drops what has not been told yet; the destructor then joins workers that
// are already ending.
//
// Thread: main thread, except RunDefinitionCheck (any worker).
#include "common/Dispatcher.h"
#include "common/ProgramVersion.h"
#include "common/UserInterface.h"
#include "shell/DescriptionStores.h"
#include "shell/MainEnable.h"
#include "shell/WebFetcher.h"
#include "shell/WebUpdate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kalvo {

struct TUpdateConfig {
    std::vector<std::string> ProgramUrls; // tried in order
    std::vector<std::string> DeviceUrls;
    TVersionInfo Running;
    // Each fetch's limits; ExtraCaFile is replaced by SetExtraCaFile.
    TFetchOptions Fetch;
};

struct TUpdateHooks {
    // A failed fetch or what a check found, for the program log; any thread.
    std::function<void(const std::string&)> Log;
    // Main thread, after a definitions file was imported.
    std::function<void(const TMergeResult&)> Imported;
    // Main thread: opens the download page in the user's browser.
    std::function<void(const std::string&)> OpenPage;
};

class TUpdateController {
public:
    TUpdateController(IDispatcher& Dispatcher, IUserInterface& Ui, TMainEnableManagers& Managers,
                      TDescriptionStores& Stores, TUpdateConfig Config, TUpdateHooks Hooks = {});
    ~TUpdateController();
    TUpdateController(const TUpdateController&) = delete;
    TUpdateController& operator=(const TUpdateController&) = delete;

    // A PEM file of further certificate authorities (a company's own update
    // server) for every later fetch; empty: the system's store only.
    void SetExtraCaFile(const std::string& Path);
    std::string ExtraCaFile() const;

    // Check for Updates on Web (program): tells the version offered, or
    // "No update found".
    void CheckProgramExecute();
    // The background check at start: a version found makes Update Now
    // available and blocks further program checks; nothing is asked.
    void StartBackgroundProgramCheck();
    // Update Now: tells the version found and offers its download page.
    void UpdateNowExecute();
    // Check for Updates on Web (device descriptions): a newer file for this
    // program is offered and imported on Yes; otherwise "No update found".
    void CheckDevicesExecute();
    // The definitions check at start: asks only when a newer file is found.
    void StartBackgroundDeviceCheck();

    // One definitions check, blocking its caller (a worker): fetch, and on a
    // newer file the question and the import through the dispatcher. Ends
    // soon after Stop or the given stop. True when imported.
    bool RunDefinitionCheck(std::stop_token Stop, TDescriptionStores& Stores);

    // Aborts every fetch at once; completions not run yet are dropped.
    // Returns without waiting.
    void Stop();
    // Workers not finished yet.
    int Running() const;

private:
    struct TWorker {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    // Runs Work on a worker, then Finished on the main thread (unless
    // stopped or gone by then).
    template <class Result>
    void Start(std::function<Result()> Work, std::function<void(Result)> Finished);
    void Reap();
    // A program check on a worker; Told gets the offer on the main thread.
    void StartProgramCheck(std::function<void(std::optional<TProgramOffer>)> Told);
    TFetchOptions FetchOptions() const;
    void TellOffer(const TProgramOffer& Offer);
    void Log(const std::string& Text) const;

    IDispatcher& FDispatcher;
    IUserInterface& FUi;
    TMainEnableManagers& FManagers;
    TDescriptionStores& FStores;
    TUpdateConfig FConfig;
    TUpdateHooks FHooks;
    mutable std::mutex FLock; // FConfig.Fetch.ExtraCaFile
    std::stop_source FStop;
    std::vector<TWorker> FWorkers;
    std::optional<TProgramOffer> FFound; // by the background check
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

} // namespace kalvo
