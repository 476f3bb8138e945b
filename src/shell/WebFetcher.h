#pragma once
// Downloads one file over HTTPS into memory (libcurl). Made for the update
// checks: the server's certificate and host name are always checked against
// the system's certificate store (plus an optional extra CA file for a
// company's own update server), only https: addresses are fetched, a body is
// at most 16 MiB, connecting may take 10 s and the whole download 60 s.
//
// Fetch blocks its caller, so it runs on a worker. Abort may be called from
// any thread: a fetch in flight returns within a few milliseconds, so
// closing the window never waits for a slow server.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace kalvo {

struct TFetchOptions {
    // A PEM file of further certificate authorities; empty: the system's only.
    std::string ExtraCaFile;
    size_t MaxBytes = 16u << 20;
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds TotalTimeout{60000};
    std::string UserAgent = "Kalvo";
};

struct TFetchResult {
    bool Ok = false;
    std::string Body;
    std::string Error; // why it failed, for the log and the user
    long Status = 0;   // HTTP status, 0 when none came
    bool Aborted = false;
};

// Whether a URL may be fetched at all (an https: address); the message says
// why not.
bool FetchableUrl(const std::string& Url, std::string* Why = nullptr);

class TWebFetcher {
public:
    explicit TWebFetcher(TFetchOptions Options = {});
    ~TWebFetcher();
    TWebFetcher(const TWebFetcher&) = delete;
    TWebFetcher& operator=(const TWebFetcher&) = delete;

    // One GET; a status other than 2xx is an error. After Abort every fetch
    // fails at once.
    TFetchResult Fetch(const std::string& Url);
    void Abort();
    bool Aborted() const { return FAborted; }

private:
    TFetchOptions FOptions;
    std::atomic<bool> FAborted{false};
    std::mutex FLock; // FMulti while a fetch runs
    void* FMulti = nullptr;
};

} // namespace kalvo
