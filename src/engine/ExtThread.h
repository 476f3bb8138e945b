#pragma once
// The program's worker thread: runs one procedure, can be asked to stop,
// sleeps in a way a stop request cuts short, and runs methods on the main
// thread through the dispatcher, waiting until they have run.
#include "common/Dispatcher.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace kalvo {

class TExtThread;
using TExtThreadProc = std::function<void(TExtThread* sender)>;

enum TThreadPriority : int { tpLower, tpNormal, tpHigher };

class TExtThread {
public:
    // Without a dispatcher (none given and no main dispatcher set),
    // Synchronize calls the method on the calling thread.
    explicit TExtThread(bool CreateSuspended, IDispatcher* dispatcher = MainDispatcher());
    // Asks the thread to stop and waits for it.
    ~TExtThread();
    TExtThread(const TExtThread&) = delete;
    TExtThread& operator=(const TExtThread&) = delete;

    // The procedure; only the first assignment counts, and only before the
    // thread runs.
    void SetExeProc(TExtThreadProc proc);
    // Starts a thread created suspended; nothing happens otherwise.
    void Resume();

    void Terminate();
    bool Terminated() const { return (FWord.load() & kTerminatedBit) != 0; }
    // Takes back a stop request that the procedure has not acted on yet, so
    // that a thread asked to stop and to start again from one of its own
    // handlers goes on instead of being joined by that handler.
    void Revive();
    // Cuts a running Sleep short without asking the thread to stop.
    void Wake();
    // The TExtThread whose procedure runs on the calling thread; none on
    // other threads.
    static TExtThread* Current();
    // True on the thread itself.
    bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }
    // The procedure has returned (or the thread never ran and was terminated).
    bool Finished() const { return FFinished.load(); }
    // Waits for the procedure to return. On the main thread the dispatcher's
    // calls are served meanwhile, so the thread may still Synchronize.
    void WaitFor();

    // Runs method on the main thread and returns when it has run. Errors it
    // raises go to the application error handler. Once the thread is asked to
    // stop, a call still waiting for the main thread and every later one
    // return without running: whoever waits for this thread to finish can
    // never be waited for by it.
    void Synchronize(const std::function<void()>& method);
    IDispatcher* Dispatcher() const { return FDispatcher; }

    // Sleeps ms milliseconds, or until Terminate or Wake; false when terminated.
    // A Wake that came while the thread was not sleeping counts as well: the
    // sleep after it returns at once.
    bool Sleep(int ms);
    // Sleeps ms milliseconds, cut short only by Terminate; a Wake meanwhile is
    // kept for the next Sleep.
    bool Pause(int ms);

    // Maps onto the nice value of this thread (setpriority on its thread id):
    // lower +4, higher -4 from the process's value. A change the system
    // refuses is ignored and not tried again; a process that could not raise
    // a lowered thread back changes no priority at all.
    void SetPriority(TThreadPriority priority);
    TThreadPriority Priority() const { return FPriority.load(); }
    // The kernel thread id, 0 before the thread runs.
    pid_t ThreadId() const { return FThreadId.load(); }

private:
    void Body();
    bool Wait(int ms, bool wakeable);

    IDispatcher* FDispatcher;
    TExtThreadProc FExeProc;
    bool FProcSet = false;
    std::thread FThread;
    std::mutex FLock; // FStarted, FExeProc
    bool FStarted = false;
    // A futex word: Sleep waits on it directly, one system call per pause
    // (a condition variable costs a mutex hand-over and an extra wake-up).
    // Bit 0 is the stop request; every Wake adds 2, so a sleeper sees it.
    static constexpr uint32_t kTerminatedBit = 1;
    std::atomic<uint32_t> FWord{0};
    // The word as the sleeping thread last saw it: a wake count that differs
    // is a Wake it has not answered yet. The sleeping thread's own.
    uint32_t FSeen = 0;
    std::atomic<bool> FFinished{false};
    std::atomic<TThreadPriority> FPriority{tpNormal};
    std::atomic<pid_t> FThreadId{0};
    int FBaseNice = 0;
    bool FMayRaise = false;
    std::atomic<int> FRefused{-1}; // a priority the system refused
};

} // namespace kalvo
