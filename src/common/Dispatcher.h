#pragma once
// Calls into the main thread. Worker threads hand the main thread work either
// fire-and-forget (post) or blocking until it has run (invoke). The main
// thread must keep serving such calls while it waits for a worker, or a worker
// blocked in invoke and a main thread joining it would wait for each other:
// waitFor does that waiting.
//
// The interface knows no GUI toolkit; the command-line client and the tests
// use TEventLoopDispatcher, a window system implements it on its own loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kalvo {

using TDispatchTask = std::function<void()>;

class IDispatcher {
public:
    virtual ~IDispatcher() = default;

    // True on the thread that serves the calls.
    virtual bool IsMainThread() const = 0;
    // Queues fn for the main thread and returns at once.
    virtual void post(TDispatchTask fn) = 0;
    // Runs fn on the main thread: directly when called there, otherwise
    // queued, and the caller blocks until it has run. An exception thrown by
    // fn goes to the application error handler, never to the caller. Returns
    // false when fn could not run because the dispatcher has shut down.
    virtual bool invoke(TDispatchTask fn) = 0;
    // Returns once done() is true. On the main thread the queued calls are
    // served meanwhile. done() is checked after every call served, after
    // wake(), and at least every few milliseconds.
    virtual void waitFor(const std::function<bool()>& done) = 0;
    // Makes a waiting waitFor check its condition now.
    virtual void wake() = 0;
};

// Receives exceptions that escape calls run on the main thread. Without a
// handler they are dropped (the caller's thread never sees them).
using TApplicationErrorHandler = std::function<void(std::exception_ptr)>;
void SetApplicationErrorHandler(TApplicationErrorHandler handler);
void HandleApplicationError(std::exception_ptr error);
// Runs fn; whatever it throws goes to the application error handler.
template <class F> void RunGuarded(F&& fn) {
    try {
        fn();
    } catch (...) {
        HandleApplicationError(std::current_exception());
    }
}
// The text of an exception for an error message ("unknown exception" for
// anything that is not a std::exception).
std::string ExceptionText(std::exception_ptr error);

// The program's main dispatcher, or none; set once by the program entry.
IDispatcher* MainDispatcher();
void SetMainDispatcher(IDispatcher* dispatcher);

// A plain event loop: the thread that creates it is the main thread.
class TEventLoopDispatcher : public IDispatcher {
public:
    TEventLoopDispatcher();
    // Shuts down: calls still queued are dropped and blocked invokers released.
    ~TEventLoopDispatcher() override;
    TEventLoopDispatcher(const TEventLoopDispatcher&) = delete;
    TEventLoopDispatcher& operator=(const TEventLoopDispatcher&) = delete;

    bool IsMainThread() const override;
    void post(TDispatchTask fn) override;
    bool invoke(TDispatchTask fn) override;
    void waitFor(const std::function<bool()>& done) override;
    void wake() override;

    // Serves calls until quit (main thread only).
    void run();
    // Serves calls until done() or the time is up; answers done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    // Ends run; callable from any thread.
    void quit();
    // Serves the calls queued now without waiting; answers how many ran.
    std::size_t processPending();
    // Drops queued calls, releases blocked invokers; later calls do not run.
    void shutdown();

private:
    struct Call;
    // Serves one call if there is one, else waits until the deadline or a
    // wake; the lock is held on entry and on return.
    bool serveOne(std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline);

    const std::thread::id FMainThread;
    std::mutex FLock;
    std::condition_variable FWake;     // the main thread waits here
    std::condition_variable FFinished; // invokers wait here
    std::deque<std::shared_ptr<Call>> FQueue;
    unsigned FWakeCount = 0;
    bool FQuit = false;
    bool FShutDown = false;
};

} // namespace kalvo
