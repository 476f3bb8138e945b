// Wait, RunTime, TTimer and Version as the runner and the workspace bind them.
#include "script/StdObjects.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kalvo::script {
namespace {

using namespace std::chrono;

// Wait and RunTime share one RunClock, so TillRuntimeSec and RunTime both count from the same
// start.
struct StdObjects : ::testing::Test {
    Engine e;
    std::shared_ptr<test::Captured> out = test::addConsole(e);
    std::shared_ptr<RunClock> clock = std::make_shared<RunClock>();
    StdObjects() {
        addWaitObject(e, clock);
        addRunTime(e, clock);
        addTimerClass(e);
        addVersionObject(e, 2, 1, 3, 70000);
    }
    // Runs main and returns how long it took in ms.
    double timed(const std::string& src) {
        e.setSource(src);
        // The clock is restarted just before the run, so run time counts from this script's start
        // and not from the fixture's construction.
        clock->restart();
        auto t0 = steady_clock::now();
        EXPECT_EQ(e.run(), RunResult::Ok) << e.error().message;
        return duration<double, std::milli>(steady_clock::now() - t0).count();
    }
};

TEST_F(StdObjects, WaitsLastAboutTheirTime) {
    double ms = timed("procedure main; begin Wait.Ms(50); end;");
    EXPECT_GE(ms, 50.0);
    EXPECT_LT(ms, 1000.0);
    // The negative and zero waits must add almost nothing, so the total stays close to 0.2 s.
    ms = timed("procedure main; begin Wait.Sec(0.2); Wait.Ms(-5); Wait.Hour(0); end;");
    EXPECT_GE(ms, 200.0);
    EXPECT_LT(ms, 1500.0);
}

// TillRuntimeSec counts from the script's start, not from the call.
TEST_F(StdObjects, TillRuntimeCountsFromTheStart) {
    double ms = timed("procedure main; begin Wait.Ms(150); Wait.TillRuntimeSec(0.3); end;");
    EXPECT_GE(ms, 300.0);
    EXPECT_LT(ms, 1500.0);
    // By the time of the call, 200 ms have passed, beyond the 0.1 s target, so TillRuntimeSec must
    // return at once.
    ms = timed("procedure main; begin Wait.Ms(200); Wait.TillRuntimeSec(0.1); end;");
    EXPECT_GE(ms, 200.0);
    EXPECT_LT(ms, 1000.0);
}

// start runs main off this thread and reports the result through the callback.
TEST_F(StdObjects, HaltEndsALongWait) {
    e.setSource("procedure main; begin Wait.Min(10); end;");
    std::promise<RunResult> done;
    ASSERT_TRUE(e.start("main", [&](RunResult r) { done.set_value(r); }));
    // The pause lets the script get inside the ten-minute wait before halt is called.
    std::this_thread::sleep_for(milliseconds(300));
    auto t0 = steady_clock::now();
    e.halt();
    auto f = done.get_future();
    // The two-second bound shows that halt cut the wait short and did not wait it out.
    ASSERT_EQ(f.wait_for(seconds(2)), std::future_status::ready);
    EXPECT_EQ(f.get(), RunResult::Halted);
    std::printf("halt latency (Wait.Min): %.3f ms\n",
                duration<double, std::milli>(steady_clock::now() - t0).count());
    // join lets the run's thread finish before the fixture is destroyed.
    e.join();
}

TEST_F(StdObjects, TimerRunTimeAndVersion) {
    timed(R"(procedure main;
var t: TTimer; before: Double;
begin
  t := TTimer.Create;
  Wait.Ms(120);
  before := t.Time;
  t.Reset;
  if (before >= 0.12) and (t.Time < before) and (RunTime >= 0.12) then Console.Write('timed ');
  Console.Write(Format('%d.%d.%d.%d', [Version.Major, Version.Minor, Version.Release, Version.Build]));
end;)");
    EXPECT_EQ(out->out, "timed 2.1.3.4464"); // 70000 keeps its low 16 bits
}

} // namespace
} // namespace kalvo::script
