/*
 * Carries out the web update steps: importing a definitions file from disk, fetching device
 * descriptions and importing them after a question, and reading a program control file and
 * comparing its version with the running one. Fetching and parsing happen on the caller's thread.
 * For the descriptions, the question and the import are handed to the main thread through the
 * dispatcher. The program check only returns an offer, which the caller turns into text with
 * ProgramOfferText.
 */
#include "shell/WebUpdate.h"

#include "common/TextFormat.h"

#include <charconv>
#include <tuple>

namespace kalvo {

namespace {

constexpr const char* kCaption = "Kalvo";

std::tuple<int, int, int, int> numbers(const TVersionInfo& v) {
    return {v.MajorVersion, v.MinorVersion, v.ReleaseVersion, v.BuildNumber};
}

// "a.b.c.d" (missing parts 0); none for anything else.
std::optional<TVersionInfo> parseVersion(std::string_view text) {
    uint16_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
        if (ec != std::errc()) return std::nullopt;
        text.remove_prefix(size_t(end - text.data()));
        if (text.empty()) break;
        if (text.front() != '.' || i == 3) return std::nullopt;
        text.remove_prefix(1);
    }
    return TVersionInfo(parts[0], parts[1], parts[2], parts[3]);
}

} // namespace

bool ImportDefinitionsFromFile(TDescriptionStores& Stores, const std::string& Path,
                               IUserInterface& Ui, TMergeResult* Result) {
    std::unique_ptr<TAdvIni> file = LoadDescriptionFile(Path);
    // A file that cannot be loaded and a file the stores do not accept get the same message, and
    // nothing is imported.
    if (!file || !Stores.AcceptsDefinitionFile(*file)) {
        Ui.Message(TMessageKind::Error, kCaption, "Invalid file");
        return false;
    }
    const TMergeResult merged = Stores.ImportDefinitions(*file);
    if (Result) *Result = merged;
    return true;
}

bool FetchDefinitionUpdates(std::stop_token Stop, TDefinitionUpdateContext& C) {
    // The callback lives until this function returns, so a stop during any fetch aborts it; after
    // that the fetcher stays aborted, and every later fetch on it fails at once.
    std::stop_callback abort(Stop, [&C] { C.Fetcher.Abort(); });
    auto log = [&C](const std::string& text) {
        if (C.Log) C.Log(text);
    };
    for (const auto& url : C.Urls) {
        if (Stop.stop_requested()) return false;
        const TFetchResult got = C.Fetcher.Fetch(url);
        if (!got.Ok) {
            log("Device description update from " + url + ": " + got.Error);
            continue;
        }
        TAdvIni file;
        try {
            file.SetText(got.Body);
        } catch (const std::exception& e) {
            log("Device description update from " + url + ": " + e.what());
            continue;
        }
        // The first file that parses ends the search: if it is not for this program or not newer,
        // later URLs are not tried.
        if (!C.Stores.AcceptsDefinitionFile(file) || !C.Stores.IsNewerDefinitionRevision(file))
            return false;
        bool imported = false;
        // The question and the import belong to the main thread; a stop
        // while it waits there drops the question unasked.
        C.Dispatcher.invoke([&] {
            if (Stop.stop_requested()) return;
            if (C.Ui.Confirm(kCaption, "New device descriptions available, download?") !=
                TConfirmAnswer::Yes)
                return;
            const TMergeResult merged = C.Stores.ImportDefinitions(file);
            imported = true;
            if (C.Imported) C.Imported(merged);
        });
        return imported;
    }
    return false;
}

std::optional<TProgramOffer> ParseProgramControlFile(const std::string& Text) {
    TAdvIni file;
    try {
        file.SetText(Text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto version = parseVersion(file.ReadString("kalvo", "version", ""));
    if (!version) return std::nullopt;
    TProgramOffer offer{*version, file.ReadString("kalvo", "page", "")};
    // The page is opened in the user's browser: only a secure web address.
    if (!FetchableUrl(offer.Page)) offer.Page.clear();
    return offer;
}

std::optional<TProgramOffer>
CheckProgramUpdate(TWebFetcher& Fetcher, const std::vector<std::string>& Urls,
                   const TVersionInfo& Running,
                   const std::function<void(const std::string&)>& Log) {
    for (const auto& url : Urls) {
        const TFetchResult got = Fetcher.Fetch(url);
        if (!got.Ok) {
            if (Log) Log("Program update check at " + url + ": " + got.Error);
            // An aborted fetch ends the check; any other failure, or a body that is not a control
            // file, moves on to the next URL.
            if (got.Aborted) return std::nullopt;
            continue;
        }
        auto offer = ParseProgramControlFile(got.Body);
        if (!offer) {
            if (Log) Log("Program update check at " + url + ": not a control file");
            continue;
        }
        // The first control file decides: a version equal to or older than Running gives none
        // without trying later URLs.
        if (numbers(offer->Version) > numbers(Running)) return offer;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string ProgramOfferText(const TProgramOffer& Offer) {
    std::string text = "Version " + Offer.Version.asString() + " is available.";
    if (!Offer.Page.empty()) text += "\nDownload it from " + Offer.Page;
    return text;
}

} // namespace kalvo
