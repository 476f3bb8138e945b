#pragma once
// Host objects that do not depend on a device or a window, shared by the
// headless runner and the device workspace: Wait, RunTime, TTimer, Version.
#include "script/Engine.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace kalvo::script {

// When the running script started; Wait's TillRuntime... and RunTime count
// from here. Restart it when the script starts.
class RunClock {
public:
    RunClock() { restart(); }
    void restart() { startNs_ = now(); }
    std::chrono::steady_clock::time_point start() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(startNs_.load()));
    }
    double seconds() const { return static_cast<double>(now() - startNs_.load()) / 1e9; }

private:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<int64_t> startNs_{0};
};

// Wait.Ms/Sec/Min/Hour(Time) and Wait.TillRuntimeSec/Min/Hour(Time). A wait
// sleeps in rounds that grow with the time already waited, up to 100 ms,
// and ends within one round when the script is halted.
void addWaitObject(Engine& e, std::shared_ptr<RunClock> clock);

// RunTime: seconds since the script started, as a float.
void addRunTime(Engine& e, std::shared_ptr<RunClock> clock);

// TTimer.Create; Time (seconds since Create or Reset, read only); Reset.
void addTimerClass(Engine& e);

// Version.Major/Minor/Release/Build (read only).
void addVersionObject(Engine& e, unsigned major, unsigned minor, unsigned release, unsigned build);

} // namespace kalvo::script
