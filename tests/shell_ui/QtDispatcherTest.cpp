// The dispatcher on Qt's event loop: calls from workers run on the GUI
// thread, invoke blocks its caller until run, and a GUI thread that waits for
// a worker keeps serving it.
#include "widgets/QtDispatcher.h"
#include "UiTestSupport.h"

#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kalvo::ui {
namespace {

TEST(QtDispatcherTest, WorkersReachTheGuiThreadOnly) {
    test::App();
    TQtDispatcher d;
    EXPECT_TRUE(d.IsMainThread());
    std::atomic<bool> posted{false}, invoked{false};
    std::thread::id postedOn, invokedOn;
    bool invokeResult = false;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        EXPECT_FALSE(d.IsMainThread());
        d.post([&] {
            postedOn = std::this_thread::get_id();
            posted = true;
        });
        // Blocks until the GUI thread ran it: the GUI thread below only waits.
        invokeResult = d.invoke([&] {
            invokedOn = std::this_thread::get_id();
            invoked = true;
        });
        EXPECT_TRUE(invoked) << "invoke returned before the call ran";
        workerDone = true;
        d.wake();
    });
    // A GUI thread waiting for its worker keeps serving it (no deadlock).
    d.waitFor([&] { return workerDone.load(); });
    worker.join();
    EXPECT_TRUE(posted && invoked && invokeResult);
    EXPECT_EQ(postedOn, std::this_thread::get_id());
    EXPECT_EQ(invokedOn, std::this_thread::get_id());
}

TEST(QtDispatcherTest, WaitForKeepsTimersAndPaintingAlive) {
    test::App();
    TQtDispatcher d;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    d.waitFor([&] { return ticks >= 3; });
    EXPECT_GE(ticks, 3);
}

TEST(QtDispatcherTest, InvokeOnTheGuiThreadRunsAtOnceAndErrorsGoToTheHandler) {
    test::App();
    TQtDispatcher d;
    std::string seen;
    SetApplicationErrorHandler([&](std::exception_ptr e) { seen = ExceptionText(e); });
    bool ran = false;
    EXPECT_TRUE(d.invoke([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(d.invoke([] { throw std::runtime_error("boom"); }));
    EXPECT_EQ(seen, "boom");
    SetApplicationErrorHandler(nullptr);
}

TEST(QtDispatcherTest, ShutdownReleasesABlockedInvoker) {
    test::App();
    auto d = std::make_unique<TQtDispatcher>();
    std::atomic<int> result{-1};
    std::thread worker([&] { result = d->invoke([] {}) ? 1 : 0; });
    // The call is queued but never served: shutting down must free the worker.
    while (result == -1) {
        d->shutdown();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    EXPECT_EQ(result, 0);
    d.reset();
    QApplication::processEvents(); // the dropped call must not run on a dead object
}

} // namespace
} // namespace kalvo::ui
