#include "engine/ExtThread.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kalvo {

namespace {
constexpr int kNiceStep = 4;
} // namespace

TExtThread::TExtThread(bool CreateSuspended, IDispatcher* dispatcher) : FDispatcher(dispatcher) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    FBaseNice = errno == 0 ? nice : 0;
    // Without privilege a thread may lower its priority but not raise it back
    // (RLIMIT_NICE is 0 by default): such a thread would stay lowered for
    // good, so it keeps its priority and balancing keeps only its sleeps.
    rlimit limit{};
    FMayRaise = geteuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 &&
                                   20 - static_cast<long long>(limit.rlim_cur) <= FBaseNice);
    if (!CreateSuspended) Resume();
}

TExtThread::~TExtThread() {
    Terminate();
    {
        std::lock_guard g(FLock);
        if (!FStarted) FFinished = true;
    }
    WaitFor();
}

void TExtThread::SetExeProc(TExtThreadProc proc) {
    std::lock_guard g(FLock);
    if (FProcSet || FStarted) return;
    FExeProc = std::move(proc);
    FProcSet = true;
}

void TExtThread::Resume() {
    std::lock_guard g(FLock);
    if (FStarted) return;
    FStarted = true;
    FThread = std::thread([this] { Body(); });
}

namespace {
thread_local TExtThread* tCurrent = nullptr;
}

TExtThread* TExtThread::Current() {
    return tCurrent;
}

void TExtThread::Body() {
    tCurrent = this;
    FThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    TExtThreadProc proc;
    {
        std::lock_guard g(FLock);
        proc = FExeProc;
    }
    if (proc) RunGuarded([&] { proc(this); });
    FFinished = true;
    if (FDispatcher) FDispatcher->wake();
}

namespace {
void FutexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}
} // namespace

void TExtThread::Terminate() {
    FWord.fetch_or(kTerminatedBit);
    FutexWakeAll(FWord);
}

void TExtThread::Revive() {
    FWord.fetch_and(~kTerminatedBit);
}

void TExtThread::Wake() {
    FWord.fetch_add(2);
    FutexWakeAll(FWord);
}

void TExtThread::WaitFor() {
    {
        std::lock_guard g(FLock);
        if (!FStarted) return;
    }
    if (FDispatcher && FDispatcher->IsMainThread())
        FDispatcher->waitFor([this] { return FFinished.load(); });
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TExtThread::Synchronize(const std::function<void()>& method) {
    if (Terminated()) return;
    if (FDispatcher) {
        // Checked again on the main thread: a stop requested while the call
        // waited in the queue cancels it.
        FDispatcher->invoke([this, &method] {
            if (!Terminated()) method();
        });
        return;
    }
    RunGuarded(method);
}

bool TExtThread::Sleep(int ms) {
    return Wait(ms, true);
}

bool TExtThread::Pause(int ms) {
    return Wait(ms, false);
}

bool TExtThread::Wait(int ms, bool wakeable) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    // A wake is compared with the last word this thread saw, not with the word
    // at the start of this sleep: one that came during the step before it
    // would otherwise be lost and the edit behind it wait a whole pause.
    uint32_t word = FWord.load();
    for (;;) {
        if (word & kTerminatedBit) break;
        if (wakeable && (word | kTerminatedBit) != (FSeen | kTerminatedBit)) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
        // Returns at once when the word has changed already.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FWord), FUTEX_WAIT_PRIVATE, word, &ts,
                nullptr, 0);
        word = FWord.load();
    }
    if (wakeable) FSeen = word;
    return !Terminated();
}

void TExtThread::SetPriority(TThreadPriority priority) {
    if (!FMayRaise || FPriority.load() == priority || FRefused.load() == priority) return;
    const pid_t tid = FThreadId.load();
    if (tid == 0) return;
    const int nice = FBaseNice + (priority == tpLower    ? kNiceStep
                                  : priority == tpHigher ? -kNiceStep
                                                         : 0);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0)
        FPriority = priority;
    else
        FRefused = priority; // not asked of the system again every step
}

} // namespace kalvo
