/*
 * Runs program and device-description update checks on worker threads and delivers their results
 * on the main thread. Start is the shared engine: each worker runs its work off the main thread
 * and posts its completion through the dispatcher, where the busy flag in the enable managers is
 * cleared and the result reported. One stop source and the FAlive token cut off pending
 * completions when the controller goes away, and the destructor waits for every worker. The fetch
 * options are shared with workers, hence the lock around them.
 */
#include "shell/UpdateController.h"

#include <algorithm>

namespace kalvo {

namespace {
constexpr const char* kCaption = "Check for Updates on Web";
constexpr const char* kNothing = "No update found";
} // namespace

TUpdateController::TUpdateController(IDispatcher& Dispatcher, IUserInterface& Ui,
                                     TMainEnableManagers& Managers, TDescriptionStores& Stores,
                                     TUpdateConfig Config, TUpdateHooks Hooks)
    : FDispatcher(Dispatcher), FUi(Ui), FManagers(Managers), FStores(Stores),
      FConfig(std::move(Config)), FHooks(std::move(Hooks)) {}

TUpdateController::~TUpdateController() {
    // Stop aborts running fetches through their stop callbacks, and resetting FAlive makes every
    // completion still queued return without touching the controller.
    Stop();
    FAlive.reset();
    // Aborted fetches end within milliseconds; a worker blocked in a call to
    // the main thread is served meanwhile (and finds the stop there).
    auto finished = [this] {
        return std::all_of(FWorkers.begin(), FWorkers.end(),
                           [](const TWorker& w) { return w.Done->load(); });
    };
    // On the main thread the dispatcher keeps serving posted work while waiting, so a worker
    // blocked on the main thread can still finish; on any other thread the wait polls every 2 ms.
    if (FDispatcher.IsMainThread())
        FDispatcher.waitFor(finished);
    else
        while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto& w : FWorkers)
        if (w.Thread.joinable()) w.Thread.join();
}

void TUpdateController::SetExtraCaFile(const std::string& Path) {
    // The lock guards FConfig.Fetch, which worker threads copy through FetchOptions.
    std::lock_guard lock(FLock);
    FConfig.Fetch.ExtraCaFile = Path;
}

std::string TUpdateController::ExtraCaFile() const {
    std::lock_guard lock(FLock);
    return FConfig.Fetch.ExtraCaFile;
}

// Returns a copy, so a worker keeps the options it started with even if the CA file changes
// meanwhile.
TFetchOptions TUpdateController::FetchOptions() const {
    std::lock_guard lock(FLock);
    return FConfig.Fetch;
}

void TUpdateController::Log(const std::string& Text) const {
    if (FHooks.Log) FHooks.Log(Text);
}

void TUpdateController::Stop() {
    FStop.request_stop();
}

int TUpdateController::Running() const {
    return int(std::count_if(FWorkers.begin(), FWorkers.end(),
                             [](const TWorker& w) { return !w.Done->load(); }));
}

// Done is a worker's last step, so the join here waits at most for its thread to return.
void TUpdateController::Reap() {
    std::erase_if(FWorkers, [](TWorker& w) {
        if (!w.Done->load()) return false;
        w.Thread.join();
        return true;
    });
}

template <class Result>
void TUpdateController::Start(std::function<Result()> Work, std::function<void(Result)> Finished) {
    // Finished workers are joined here, so the list does not grow from one check to the next.
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<bool> alive = FAlive;
    FWorkers.push_back(
        {std::thread([this, done, alive, stop = FStop.get_token(), work = std::move(Work),
                      finished = std::move(Finished)] {
             std::optional<Result> result;
             try {
                 // An exception goes to HandleApplicationError on the main thread and leaves
                 // result empty, so finished receives Result{}: an empty offer or false.
                 result = work();
             } catch (...) {
                 FDispatcher.post([e = std::current_exception()] { HandleApplicationError(e); });
             }
             FDispatcher.post([this, alive, stop, finished, result = std::move(result)] {
                 // A closing window hears nothing more.
                 if (alive.expired() || stop.stop_requested()) return;
                 Reap();
                 finished(result.value_or(Result{}));
             });
             // Done is set only after the completion is posted, so once the destructor sees every
             // worker done, every completion is already queued; wake lets a waiting waitFor check
             // again.
             done->store(true);
             FDispatcher.wake();
         }),
         done});
}

void TUpdateController::StartProgramCheck(std::function<void(std::optional<TProgramOffer>)> Told) {
    // A second check while one runs, or one after a stop, is ignored; the running flag is cleared
    // only in the completion.
    if (FStop.stop_requested() || FManagers.CheckProgramUpdate.ThreadedUpdateRunning()) return;
    FManagers.CheckProgramUpdate.SetThreadedUpdateRunning(true);
    Start<std::optional<TProgramOffer>>(
        [this, options = FetchOptions(), stop = FStop.get_token()] {
            TWebFetcher fetcher(options);
            // A stop request aborts the fetcher, ending the check early.
            std::stop_callback abort(stop, [&fetcher] { fetcher.Abort(); });
            return CheckProgramUpdate(fetcher, FConfig.ProgramUrls, FConfig.Running,
                                      [this](const std::string& t) { Log(t); });
        },
        [this, told = std::move(Told)](std::optional<TProgramOffer> offer) {
            FManagers.CheckProgramUpdate.SetThreadedUpdateRunning(false);
            told(std::move(offer));
        });
}

void TUpdateController::CheckProgramExecute() {
    StartProgramCheck([this](std::optional<TProgramOffer> offer) {
        if (offer)
            TellOffer(*offer);
        else
            FUi.Message(TMessageKind::Information, kCaption, kNothing);
    });
}

void TUpdateController::StartBackgroundProgramCheck() {
    StartProgramCheck([this](std::optional<TProgramOffer> offer) {
        if (!offer) return;
        Log("Program update: version " + offer->Version.asString() + " offered");
        // No pop-up in the middle of the user's work: Update Now appears.
        FFound = std::move(offer);
        FManagers.CheckProgramUpdate.SetUpdateFound(true);
        FManagers.UpdateNow.SetAvailable(true);
    });
}

void TUpdateController::UpdateNowExecute() {
    if (!FFound) return;
    FManagers.UpdateNow.SetAvailable(false);
    // The offer stays in FFound; only the Update Now action is hidden.
    const TProgramOffer offer = *FFound;
    TellOffer(offer);
}

void TUpdateController::TellOffer(const TProgramOffer& Offer) {
    const std::string text = ProgramOfferText(Offer);
    // The package manager installs it: the user is only shown where to get it.
    if (Offer.Page.empty() || !FHooks.OpenPage) {
        FUi.Message(TMessageKind::Information, kCaption, text);
        return;
    }
    if (FUi.Confirm(kCaption, text + "\n\nOpen the download page?") == TConfirmAnswer::Yes)
        FHooks.OpenPage(Offer.Page);
}

void TUpdateController::CheckDevicesExecute() {
    if (FStop.stop_requested() || FManagers.CheckDevUpdate.Busy()) return;
    FManagers.CheckDevUpdate.SetBusy(true);
    // An empty stop token means only the window's stop can end this check; a false result, which a
    // thrown check also gives, shows the no-update message.
    Start<bool>([this] { return RunDefinitionCheck({}, FStores); },
                [this](bool imported) {
                    FManagers.CheckDevUpdate.SetBusy(false);
                    if (!imported) FUi.Message(TMessageKind::Information, kCaption, kNothing);
                });
}

void TUpdateController::StartBackgroundDeviceCheck() {
    if (FStop.stop_requested() || FManagers.CheckDevUpdate.Busy()) return;
    FManagers.CheckDevUpdate.SetBusy(true);
    Start<bool>([this] { return RunDefinitionCheck({}, FStores); },
                [this](bool) { FManagers.CheckDevUpdate.SetBusy(false); });
}

// Both tokens feed one stop source; a stop_callback registered on a token already stopped runs at
// once, so a check started after a stop ends immediately.
bool TUpdateController::RunDefinitionCheck(std::stop_token Stop, TDescriptionStores& Stores) {
    // Either stop ends it: the caller's and the window's close.
    std::stop_source stop;
    std::stop_callback caller(Stop, [&stop] { stop.request_stop(); });
    std::stop_callback closing(FStop.get_token(), [&stop] { stop.request_stop(); });
    TWebFetcher fetcher(FetchOptions());
    std::weak_ptr<bool> alive = FAlive;
    TDefinitionUpdateContext context{Stores,
                                     fetcher,
                                     FConfig.DeviceUrls,
                                     FDispatcher,
                                     FUi,
                                     [this](const std::string& t) { Log(t); },
                                     [this, alive](const TMergeResult& merged) {
                                         if (!alive.expired() && FHooks.Imported)
                                             FHooks.Imported(merged);
                                     }};
    return FetchDefinitionUpdates(stop.get_token(), context);
}

} // namespace kalvo
