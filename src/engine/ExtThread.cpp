#include "engine/ExtThread.h"

#include <cerrno>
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

void TExtThread::Body() {
    FThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    TExtThreadProc proc;
    {
        std::lock_guard g(FLock);
        proc = FExeProc;
    }
    try {
        if (proc) proc(this);
    } catch (...) {
        HandleApplicationError(std::current_exception());
    }
    FFinished = true;
    if (FDispatcher) FDispatcher->wake();
}

void TExtThread::Terminate() {
    std::lock_guard g(FLock);
    FTerminated = true;
    FWake.notify_all();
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
    if (FDispatcher) {
        FDispatcher->invoke(method);
        return;
    }
    try {
        method();
    } catch (...) {
        HandleApplicationError(std::current_exception());
    }
}

bool TExtThread::Sleep(int ms) {
    std::unique_lock l(FLock);
    if (ms > 0)
        FWake.wait_for(l, std::chrono::milliseconds(ms), [this] { return FTerminated.load(); });
    return !FTerminated.load();
}

void TExtThread::SetPriority(TThreadPriority priority) {
    if (FPriority.load() == priority) return;
    const pid_t tid = FThreadId.load();
    if (tid == 0) return;
    const int nice = FBaseNice + (priority == tpLower    ? kNiceStep
                                  : priority == tpHigher ? -kNiceStep
                                                         : 0);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) FPriority = priority;
}

} // namespace kalvo
