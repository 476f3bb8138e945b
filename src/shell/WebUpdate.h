#pragma once
// The two update checks over the web, without the window:
// - device descriptions: a definitions file is fetched, checked (file type,
//   program version, newer revision), the user is asked on the main thread
//   and, on Yes, it is imported there;
// - the program: a control file says which version is offered and where to
//   download it. The program never installs or runs anything it downloaded
//   (the package manager installs it); the user is told "version X available"
//   with the download page.
//
// The fetches run on a worker (each call here blocks), every question and
// the import run on the main thread through the dispatcher.
#include "common/Dispatcher.h"
#include "common/IniFilesExt.h"
#include "common/ProgramVersion.h"
#include "common/UserInterface.h"
#include "shell/DescriptionStores.h"
#include "shell/WebFetcher.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kalvo {

// Reads a definitions file from the user's disk with the acceptance check
// and imports it (no revision check): the Import Device Definitions from File
// action. Shows "Invalid file" when it is not for this program or not a
// description file at all. True when imported.
bool ImportDefinitionsFromFile(TDescriptionStores& Stores, const std::string& Path,
                               IUserInterface& Ui, TMergeResult* Result = nullptr);

// Tries the URLs in order; the first that gives a file for this program with
// a newer revision ends the search: the user is asked through the dispatcher
// ("New device descriptions available, download?") and on Yes it is imported
// on the main thread. A URL that cannot be fetched or parsed makes the next
// one be tried. Stop aborts a fetch in flight. True when imported.
struct TDefinitionUpdateContext {
    TDescriptionStores& Stores;
    TWebFetcher& Fetcher;
    std::vector<std::string> Urls;
    IDispatcher& Dispatcher;
    IUserInterface& Ui;
    // Told each URL's failure (for the log); any thread.
    std::function<void(const std::string&)> Log;
    // Main thread, after an import.
    std::function<void(const TMergeResult&)> Imported;
};
bool FetchDefinitionUpdates(std::stop_token Stop, TDefinitionUpdateContext& Context);

// What a program control file offers:
//   [kalvo]
//   version=2.3.0.600
//   page=https://.../download.html
struct TProgramOffer {
    TVersionInfo Version;
    std::string Page;
};
std::optional<TProgramOffer> ParseProgramControlFile(const std::string& Text);
// A newer version than Running offered at one of the URLs (the first that
// answers with a control file), or none.
std::optional<TProgramOffer> CheckProgramUpdate(TWebFetcher& Fetcher,
                                                const std::vector<std::string>& Urls,
                                                const TVersionInfo& Running,
                                                const std::function<void(const std::string&)>& Log);
// "Version 2.3.0 [build :600] is available.\nDownload it from ..."
std::string ProgramOfferText(const TProgramOffer& Offer);

} // namespace kalvo
