/*
 * Keeps the process-wide error handler and main dispatcher, and implements TEventLoopDispatcher as
 * a locked queue of shared Call records that is served by the thread which built it. post and
 * invoke append under FLock and signal FWake; serveOne takes one call, runs it with the lock
 * released, then marks it finished and signals FFinished for blocking callers. run, runUntil and
 * processPending all drive serveOne, while shutdown empties the queue and marks its calls finished
 * so that invokers stop waiting.
 */
#include "common/Dispatcher.h"

#include <atomic>
#include <stdexcept>

namespace kalvo {

namespace {
std::mutex gHandlerLock;
TApplicationErrorHandler gHandler;
std::atomic<IDispatcher*> gMainDispatcher{nullptr};

// Long waits are cut into slices so that a condition changed without a wake
// (a flag set by a signal handler, say) is still seen soon.
constexpr auto kSlice = std::chrono::milliseconds(20);
} // namespace

void SetApplicationErrorHandler(TApplicationErrorHandler handler) {
    std::lock_guard g(gHandlerLock);
    gHandler = std::move(handler);
}

// The handler is copied under the lock and called outside it, so it may itself call
// SetApplicationErrorHandler without deadlock.
void HandleApplicationError(std::exception_ptr error) {
    TApplicationErrorHandler handler;
    {
        std::lock_guard g(gHandlerLock);
        handler = gHandler;
    }
    if (!handler) return;
    try {
        handler(error);
    } catch (...) {
        // The handler is the last stop; nothing may escape it into the loop.
    }
}

// Rethrowing is the only way to reach the exception inside an exception_ptr; a null pointer falls
// through to the generic text.
std::string ExceptionText(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

IDispatcher* MainDispatcher() {
    return gMainDispatcher.load();
}

void SetMainDispatcher(IDispatcher* dispatcher) {
    gMainDispatcher.store(dispatcher);
}

// ---------------------------------------------------------------- event loop

struct TEventLoopDispatcher::Call {
    TDispatchTask fn;
    // Only invoke sets blocking, and only those calls have a caller waiting on FFinished.
    bool blocking = false;
    bool finished = false; // guarded by FLock
    // ran tells a released invoker whether fn really ran; shutdown sets finished but leaves ran
    // false.
    bool ran = false;
};

TEventLoopDispatcher::TEventLoopDispatcher() : FMainThread(std::this_thread::get_id()) {}

TEventLoopDispatcher::~TEventLoopDispatcher() {
    shutdown();
}

bool TEventLoopDispatcher::IsMainThread() const {
    return std::this_thread::get_id() == FMainThread;
}

void TEventLoopDispatcher::post(TDispatchTask fn) {
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    std::lock_guard g(FLock);
    // After shutdown a post is dropped without notice, and fn is destroyed along with call.
    if (FShutDown) return;
    FQueue.push_back(std::move(call));
    FWake.notify_all();
}

bool TEventLoopDispatcher::invoke(TDispatchTask fn) {
    // On the main thread fn runs at once, because queuing it would make this thread wait for
    // itself.
    if (IsMainThread()) {
        RunGuarded(fn);
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    call->blocking = true;
    std::unique_lock l(FLock);
    if (FShutDown) return false;
    FQueue.push_back(call);
    FWake.notify_all();
    // The wait ends when serveOne or shutdown sets finished; call is shared, so the record
    // outlives its removal from the queue.
    FFinished.wait(l, [&] { return call->finished; });
    return call->ran;
}

void TEventLoopDispatcher::wake() {
    std::lock_guard g(FLock);
    // A counter rather than a flag lets each waiter compare against the value it saw, so every
    // wake made after that point is noticed.
    ++FWakeCount;
    FWake.notify_all();
}

bool TEventLoopDispatcher::serveOne(std::unique_lock<std::mutex>& lock,
                                    std::chrono::steady_clock::time_point deadline) {
    if (FQueue.empty()) {
        const unsigned seen = FWakeCount;
        // FQuit also ends the wait, so quit interrupts run at once instead of after the slice.
        FWake.wait_until(lock, deadline,
                         [&] { return !FQueue.empty() || FWakeCount != seen || FQuit; });
        if (FQueue.empty()) return false;
    }
    std::shared_ptr<Call> call = std::move(FQueue.front());
    FQueue.pop_front();
    // The lock is released while fn runs so that other threads can post, and so that fn itself may
    // post or wake without deadlocking.
    lock.unlock();
    RunGuarded(call->fn);
    call->fn = nullptr; // captured objects go on the main thread
    lock.lock();
    call->ran = true;
    call->finished = true;
    if (call->blocking) FFinished.notify_all();
    return true;
}

bool TEventLoopDispatcher::runUntil(const std::function<bool()>& done,
                                    std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // Adding milliseconds::max to start would overflow the clock, so any limit reaching past the
    // clock's last point counts as endless.
    const bool endless = limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock::time_point::max() - start);
    const auto deadline = endless ? clock::time_point::max() : start + limit;
    for (;;) {
        if (done()) return true;
        const auto now = clock::now();
        if (now >= deadline) return false;
        if (!IsMainThread()) {
            // Nothing to serve here: only the main thread runs the calls.
            std::unique_lock l(FLock);
            const unsigned seen = FWakeCount;
            FWake.wait_until(l, std::min(deadline, now + std::chrono::milliseconds(5)),
                             [&] { return FWakeCount != seen; });
            continue;
        }
        std::unique_lock l(FLock);
        // Waiting at most kSlice at a time makes done() get checked again every 20 ms, even when
        // nothing wakes the loop.
        serveOne(l, deadline - now > kSlice ? now + kSlice : deadline);
    }
}

void TEventLoopDispatcher::waitFor(const std::function<bool()>& done) {
    runUntil(done);
}

void TEventLoopDispatcher::run() {
    if (!IsMainThread()) throw std::logic_error("TEventLoopDispatcher::run off the main thread");
    for (;;) {
        std::unique_lock l(FLock);
        if (FQuit) {
            // FQuit is reset so that a later run serves calls again instead of returning at once.
            FQuit = false;
            return;
        }
        serveOne(l, std::chrono::steady_clock::now() + kSlice);
    }
}

void TEventLoopDispatcher::quit() {
    std::lock_guard g(FLock);
    FQuit = true;
    FWake.notify_all();
}

std::size_t TEventLoopDispatcher::processPending() {
    if (!IsMainThread()) return 0;
    std::size_t n;
    {
        std::lock_guard g(FLock);
        // Only the calls queued now are counted; calls they post wait for a later round, so this
        // method cannot loop forever.
        n = FQueue.size();
    }
    std::size_t ran = 0;
    for (; ran < n; ++ran) {
        std::unique_lock l(FLock);
        if (FQueue.empty()) break;
        serveOne(l, std::chrono::steady_clock::now());
    }
    return ran;
}

void TEventLoopDispatcher::shutdown() {
    std::deque<std::shared_ptr<Call>> dropped;
    {
        std::lock_guard g(FLock);
        FShutDown = true;
        dropped.swap(FQueue);
        // Marking the dropped calls finished releases their invokers, who then see ran still false
        // and return false.
        for (auto& c : dropped) c->finished = true;
        FFinished.notify_all();
        FWake.notify_all();
    }
    // Captured objects of dropped calls are destroyed outside the lock.
}

} // namespace kalvo
