// The main-thread dispatcher and the worker thread class: blocking calls from
// workers, errors kept away from the caller, and a main thread that keeps
// serving calls while it waits for a worker to finish.
#include "common/Dispatcher.h"
#include "engine/ExtThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kalvo {
namespace {

using namespace std::chrono_literals;

// Collects what reaches the application error handler during one test.
struct ErrorSink {
    std::mutex lock;
    std::vector<std::string> texts;
    ErrorSink() {
        SetApplicationErrorHandler([this](std::exception_ptr e) {
            std::lock_guard g(lock);
            texts.push_back(ExceptionText(e));
        });
    }
    ~ErrorSink() { SetApplicationErrorHandler(nullptr); }
    std::vector<std::string> get() {
        std::lock_guard g(lock);
        return texts;
    }
};

TEST(Dispatcher, InvokeRunsOnTheMainThreadInOrderWithPosts) {
    TEventLoopDispatcher loop;
    const auto main = std::this_thread::get_id();
    std::vector<int> order; // touched only on the main thread
    std::atomic<bool> workerDone{false};
    bool sawOrderFromWorker = false;
    std::thread worker([&] {
        loop.post([&] { order.push_back(1); });
        std::thread::id ranOn;
        EXPECT_TRUE(loop.invoke([&] {
            ranOn = std::this_thread::get_id();
            order.push_back(2);
        }));
        // invoke returned only after the call ran, and the post before it too.
        EXPECT_EQ(ranOn, main);
        sawOrderFromWorker = true;
        workerDone = true;
        loop.wake();
    });
    EXPECT_TRUE(loop.runUntil([&] { return workerDone.load(); }, 5s));
    worker.join();
    EXPECT_TRUE(sawOrderFromWorker);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // On the main thread invoke runs at once, without the loop.
    bool direct = false;
    EXPECT_TRUE(loop.invoke([&] { direct = true; }));
    EXPECT_TRUE(direct);
}

TEST(Dispatcher, ErrorsGoToTheHandlerNotToTheCaller) {
    ErrorSink sink;
    TEventLoopDispatcher loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_NO_THROW(loop.invoke([] { throw std::runtime_error("from a worker call"); }));
        loop.post([] { throw 42; });
        done = true;
        loop.wake();
    });
    loop.runUntil([&] { return done.load(); }, 5s);
    worker.join();
    loop.processPending();
    EXPECT_NO_THROW(loop.invoke([] { throw std::runtime_error("on the main thread"); }));
    EXPECT_EQ(sink.get(), (std::vector<std::string>{"from a worker call", "unknown exception",
                                                    "on the main thread"}));
}

TEST(Dispatcher, ShutdownReleasesABlockedInvoker) {
    auto loop = std::make_unique<TEventLoopDispatcher>();
    std::atomic<int> result{-1};
    bool ran = false;
    std::thread worker([&] { result = loop->invoke([&] { ran = true; }) ? 1 : 0; });
    // Nobody serves the loop; the worker stays blocked until the shutdown.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), -1);
    loop->shutdown();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran);
    bool later = true;
    std::thread([&] { later = loop->invoke([] {}); }).join();
    EXPECT_FALSE(later);
}

TEST(Dispatcher, RunEndsOnQuitFromAnotherThread) {
    TEventLoopDispatcher loop;
    int served = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) loop.invoke([&] { ++served; });
        loop.quit();
    });
    loop.run();
    worker.join();
    EXPECT_EQ(served, 3);
}

TEST(ExtThread, WaitForOnTheMainThreadServesSynchronize) {
    TEventLoopDispatcher loop;
    int calls = 0; // main thread only
    {
        TExtThread t(true, &loop);
        t.SetExeProc([&](TExtThread* self) {
            while (self->Sleep(1)) self->Synchronize([&] { ++calls; });
            // Still synchronising after the stop request: a plain join on the
            // main thread would deadlock here; these calls return unrun.
            for (int i = 0; i < 5; ++i) self->Synchronize([&] { ++calls; });
        });
        t.Resume();
        loop.runUntil([&] { return calls >= 3; }, 5s);
        t.Terminate();
        const int atStop = calls;
        t.WaitFor();
        EXPECT_TRUE(t.Finished());
        // At most the one call that was already running when the stop came.
        EXPECT_LE(calls, atStop + 1);
    }
    EXPECT_GE(calls, 3);
}

TEST(ExtThread, ProcedureOnceSleepCutShortErrorsHandled) {
    ErrorSink sink;
    TEventLoopDispatcher loop;
    std::atomic<int> which{0};
    TExtThread t(true, &loop);
    t.SetExeProc([&](TExtThread* self) {
        which = 1;
        self->Sleep(60000);
        throw std::runtime_error("thread body failed");
    });
    t.SetExeProc([&](TExtThread*) { which = 2; });
    const auto start = std::chrono::steady_clock::now();
    t.Resume();
    loop.runUntil([&] { return which.load() != 0; }, 5s);
    t.Terminate();
    t.WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(which.load(), 1);
    EXPECT_EQ(sink.get(), std::vector<std::string>{"thread body failed"});

    // A thread that never ran can be destroyed at once.
    TExtThread idle(true, &loop);
}

// A wake that comes while the thread is busy between two sleeps (an at-once
// edit during a step) cuts the next sleep short; a pause keeps it for later.
TEST(ExtThread, AWakeDuringTheStepIsKeptForTheNextSleep) {
    std::atomic<bool> inStep{false}, woken{false};
    std::atomic<int64_t> pausedMs{-1}, sleptMs{-1};
    TExtThread t(true, nullptr);
    t.SetExeProc([&](TExtThread* self) {
        self->Sleep(1);
        inStep = true;
        while (!woken) std::this_thread::yield();
        auto start = std::chrono::steady_clock::now();
        self->Pause(50);
        pausedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        start = std::chrono::steady_clock::now();
        self->Sleep(10000);
        sleptMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    });
    t.Resume();
    while (!inStep) std::this_thread::yield();
    t.Wake();
    woken = true;
    t.WaitFor();
    EXPECT_GE(pausedMs.load(), 45);
    EXPECT_LT(sleptMs.load(), 2000);
}

TEST(ExtThread, LoweringPriorityTakesARefusedRaiseIsIgnored) {
    TExtThread t(true, nullptr);
    std::atomic<bool> go{false};
    std::atomic<int> niceLow{-100}, niceAfterRaise{-100};
    std::atomic<int> prioAfterRaise{-1};
    t.SetExeProc([&](TExtThread* self) {
        while (!go) std::this_thread::sleep_for(1ms);
        self->SetPriority(tpLower);
        niceLow = getpriority(PRIO_PROCESS, static_cast<id_t>(self->ThreadId()));
        self->SetPriority(tpHigher);
        niceAfterRaise = getpriority(PRIO_PROCESS, static_cast<id_t>(self->ThreadId()));
        prioAfterRaise = self->Priority();
    });
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    t.Resume();
    go = true;
    t.WaitFor();
    if (base + 4 > 19) GTEST_SKIP() << "process already at the lowest priority";
    EXPECT_EQ(niceLow.load(), base + 4);
    if (geteuid() != 0) {
        // Unprivileged: the raise is refused and the thread keeps its priority.
        EXPECT_EQ(niceAfterRaise.load(), base + 4);
        EXPECT_EQ(prioAfterRaise.load(), tpLower);
    } else {
        EXPECT_EQ(niceAfterRaise.load(), base - 4);
        EXPECT_EQ(prioAfterRaise.load(), tpHigher);
    }
}

} // namespace
} // namespace kalvo
