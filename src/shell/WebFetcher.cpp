/*
 * Downloads one https: URL into a string with libcurl, giving each call its own multi handle so
 * that Abort can wake it from another thread. Fetch refuses other addresses and every fetch after
 * Abort, then sets up an easy handle with the https: limit (redirects included), the size cap and
 * both timeouts, and pumps it until the transfer ends or Abort is seen. The multi handle is
 * published in FMulti under FLock only while the pump runs, which is when Abort's wakeup can reach
 * it. The outcome becomes one error text, checked in a fixed order, and the body is kept only on
 * success.
 */
#include "shell/WebFetcher.h"

#include "common/StringListTypes.h"

#include <curl/curl.h>

namespace kalvo {

namespace {

// libcurl's global set-up is not thread-safe: once, before any handle.
void globalInit() {
    // A function-local static is initialised once even when several threads construct fetchers at
    // the same time, so all fetchers share one curl_global_init call; its result is kept only to
    // force that single run.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

struct TBody {
    std::string* Out;
    size_t Max;
    bool TooLarge = false;
};

// Returning fewer bytes than were handed in makes libcurl stop with a write error, and TooLarge
// lets Fetch tell that case apart. Example: with Max at 16 MiB and the body 100 bytes short of it,
// a 200-byte chunk ends the fetch.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<TBody*>(user);
    const size_t n = size * count;
    if (body->Out->size() + n > body->Max) {
        body->TooLarge = true;
        return 0; // ends the transfer with a write error
    }
    body->Out->append(data, n);
    return n;
}

} // namespace

bool FetchableUrl(const std::string& Url, std::string* Why) {
    // Update files steer which devices get which settings: a plain-text
    // download could be changed by anyone on the way.
    if (Url.size() > 8 && SameText(std::string_view(Url).substr(0, 8), "https://")) return true;
    if (Why) *Why = "Only https: addresses are used for updates, not '" + Url + "'";
    return false;
}

TWebFetcher::TWebFetcher(TFetchOptions Options) : FOptions(std::move(Options)) {
    globalInit();
}

TWebFetcher::~TWebFetcher() = default;

void TWebFetcher::Abort() {
    // FAborted is set before the lock is taken, so a fetch that has not yet published its multi
    // handle still stops at the pump's loop test. A poll already waiting is woken at once instead
    // of sitting out its 1000 ms.
    FAborted = true;
    std::lock_guard g(FLock);
    if (FMulti) curl_multi_wakeup(static_cast<CURLM*>(FMulti));
}

TFetchResult TWebFetcher::Fetch(const std::string& Url) {
    TFetchResult result;
    if (!FetchableUrl(Url, &result.Error)) return result;
    if (FAborted) {
        result.Aborted = true;
        result.Error = "aborted";
        return result;
    }
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        result.Error = "no HTTP client";
        return result;
    }
    TBody body{&result.Body, FOptions.MaxBytes};
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, Url.c_str());
    // The first request and every redirect (at most five) are both limited to https:, so a
    // redirect cannot get round FetchableUrl's rule.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // libcurl refuses at once a body whose announced size is already over the cap; writeBody
    // covers bodies whose size is not known in advance.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(FOptions.MaxBytes));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(FOptions.ConnectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(FOptions.TotalTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, FOptions.UserAgent.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Accept: text/html, */*");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Peer and host checks stay at libcurl's defaults (on). An extra CA file
    // replaces the bundle file, so the system's folder is named as well.
    if (!FOptions.ExtraCaFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, FOptions.ExtraCaFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard g(FLock);
        FMulti = multi;
    }
    int running = 1;
    // Each pass lets libcurl move the transfer on, then waits in poll for at most a second, or
    // less on socket activity or Abort's wakeup.
    while (running && !FAborted) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        // FMulti is cleared before the handle is cleaned up, so Abort never wakes a freed handle.
        std::lock_guard g(FLock);
        FMulti = nullptr;
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    int left = 0;
    // Only a DONE message sets finished and the transfer's own result; without one (an abort, or a
    // multi error that broke the loop) code stays CURLE_OK and the branches below report it.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
            finished = true;
        }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.Status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // An abort that came after the transfer had completed still reports the real outcome. The
    // order sets the message: an oversized body reads "larger than 16 MiB" with the default 16u <<
    // 20, not curl's write error.
    if (FAborted && !finished) {
        result.Aborted = true;
        result.Error = "aborted";
    } else if (body.TooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.Error = "larger than " + std::to_string(FOptions.MaxBytes >> 20) + " MiB";
    } else if (!finished || code != CURLE_OK) {
        result.Error = *errorText ? errorText : curl_easy_strerror(code);
    } else if (result.Status < 200 || result.Status > 299) {
        result.Error = "HTTP status " + std::to_string(result.Status);
    } else {
        result.Ok = true;
    }
    // A partial body from a failed or aborted fetch is never handed on.
    if (!result.Ok) result.Body.clear();
    return result;
}

} // namespace kalvo
