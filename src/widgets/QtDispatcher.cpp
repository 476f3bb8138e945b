/*
 * Runs worker tasks as queued calls on the dispatcher's thread and blocks invoking workers on a
 * condition variable until their task has run or shutdown releases them. The shared TState
 * outlives the object, so a worker still waiting after destruction sees ShutDown instead of freed
 * memory. A GUI-thread waitFor nests short event loops in FWaits, and each served call or wake
 * quits the innermost one so its condition is checked again at once.
 */
#include "widgets/QtDispatcher.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace kalvo::ui {

// Shared with the queued calls, which may outlive the dispatcher object.
struct TQtDispatcher::TState {
    std::mutex Lock;
    std::condition_variable Changed; // invokers and off-thread waiters
    // Once set, ShutDown is never cleared: later post and invoke calls are dropped, and waiting
    // invokers return false.
    bool ShutDown = false;
    // Counts wake calls. An off-thread waitFor ends its pause when the count moves past the value
    // it saw.
    unsigned Wakes = 0;
};

namespace {
// A waitFor re-checks its condition at least this often.
constexpr int kRecheckMs = 5;
} // namespace

TQtDispatcher::TQtDispatcher(QObject* parent)
    : QObject(parent), FState(std::make_shared<TState>()) {}

TQtDispatcher::~TQtDispatcher() {
    shutdown();
}

void TQtDispatcher::shutdown() {
    std::lock_guard g(FState->Lock);
    FState->ShutDown = true;
    FState->Changed.notify_all();
}

bool TQtDispatcher::IsMainThread() const {
    return QThread::currentThread() == thread();
}

void TQtDispatcher::post(TDispatchTask fn) {
    {
        std::lock_guard g(FState->Lock);
        // Only the flag is checked under the lock. A call queued just before shutdown may still
        // run if the object lives.
        if (FState->ShutDown) return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            RunGuarded(fn);
            quitInnermostWait();
        },
        Qt::QueuedConnection);
}

bool TQtDispatcher::invoke(TDispatchTask fn) {
    if (IsMainThread()) {
        RunGuarded(fn);
        return true;
    }
    struct TCall {
        bool Finished = false;
        bool Ran = false;
    };
    auto call = std::make_shared<TCall>();
    // The lambda and this thread each hold the state, so it stays valid even if the dispatcher is
    // destroyed while the call waits.
    auto state = FState;
    {
        std::lock_guard g(state->Lock);
        if (state->ShutDown) return false;
    }
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn), call, state] {
            RunGuarded(fn);
            {
                std::lock_guard g(state->Lock);
                call->Ran = true;
                call->Finished = true;
            }
            state->Changed.notify_all();
            quitInnermostWait();
        },
        Qt::QueuedConnection);
    std::unique_lock l(state->Lock);
    // Returns when the task has finished or when shutdown drops it. A task dropped by destruction
    // leaves Ran false.
    state->Changed.wait(l, [&] { return call->Finished || state->ShutDown; });
    return call->Ran;
}

void TQtDispatcher::waitFor(const std::function<bool()>& done) {
    if (!IsMainThread()) {
        auto state = FState;
        while (!done()) {
            std::unique_lock l(state->Lock);
            const unsigned seen = state->Wakes;
            // Waits at most kRecheckMs (5 ms), so a condition that changes without a wake is still
            // seen within that time.
            state->Changed.wait_for(l, std::chrono::milliseconds(kRecheckMs),
                                    [&] { return state->Wakes != seen || state->ShutDown; });
        }
        return;
    }
    while (!done()) {
        // Runs every event (paint, input, queued calls) until a served call,
        // a wake or the re-check timer ends this round.
        QEventLoop loop;
        QTimer::singleShot(kRecheckMs, &loop, &QEventLoop::quit);
        // The loop is registered so that quitInnermostWait ends this round and not an outer
        // waitFor's.
        FWaits.push_back(&loop);
        loop.exec();
        FWaits.pop_back();
    }
}

void TQtDispatcher::wake() {
    {
        std::lock_guard g(FState->Lock);
        ++FState->Wakes;
    }
    FState->Changed.notify_all();
    QMetaObject::invokeMethod(
        this, [this] { quitInnermostWait(); }, Qt::QueuedConnection);
}

void TQtDispatcher::quitInnermostWait() {
    // Only the innermost loop is quit. Outer waits resume after the inner waitFor returns.
    if (!FWaits.empty()) FWaits.back()->quit();
}

} // namespace kalvo::ui
