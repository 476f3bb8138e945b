/*
 * Registers the script objects that need no device: the Wait object, whose methods all sleep
 * through waitUntil; the RunTime routine; the TTimer class; and the Version object. Wait's
 * TillRuntime methods and RunTime share the RunClock passed in, so restarting that clock moves
 * both. Each sleep goes through CallContext::wait, which returns false when the script is halted.
 */
#include "script/StdObjects.h"

#include <algorithm>
#include <cmath>

namespace kalvo::script {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `time` units have passed since `from`; false when halted.
bool waitUntil(CallContext& c, Clock::time_point from, double unitMs, double time) {
    // A NaN time would never compare as reached, so the loop would never end; it returns at once
    // instead.
    if (std::isnan(time)) return true;
    while (true) {
        double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
        // Dividing by unitMs compares in the caller's unit. A time that has already passed returns
        // before any sleep.
        if (elapsedMs / unitMs >= time) return true;
        // Rounds grow with the time waited (at most 100 ms) but do not sleep
        // far past the target.
        double leftMs = time * unitMs - elapsedMs;
        // Example for Wait.Sec(2): at the start the round is 1 ms (the clamp's floor). After 50 ms
        // the round is 50 ms, and from 100 ms on it is 100 ms. With 30 ms left (1970 ms elapsed),
        // min(1970, 31) gives 31 ms, so the last round barely overshoots.
        double round = std::clamp(std::min(elapsedMs, leftMs + 1), 1.0, 100.0);
        if (!c.wait(std::chrono::milliseconds(std::llround(round)))) return false;
    }
}

struct TimerObject final : HostObject {
    using HostObject::HostObject;
    // Set when the object is created, so Time counts from Create until Reset moves it.
    Clock::time_point start = Clock::now();
};

} // namespace

void addWaitObject(Engine& e, std::shared_ptr<RunClock> clock) {
    HostClass& cls = e.defineClass("TScriptWait");
    struct Unit {
        const char* name;
        double ms;
        bool sinceStart;
    };
    const Unit units[] = {
        {"Ms", 1, false},
        {"Sec", 1e3, false},
        {"Min", 60e3, false},
        {"Hour", 3600e3, false},
        {"TillRuntimeSec", 1e3, true},
        {"TillRuntimeMin", 60e3, true},
        {"TillRuntimeHour", 3600e3, true},
    };
    for (const Unit& u : units) {
        // The lambda copies the Unit and the shared clock pointer, so it does not depend on the
        // local units array.
        cls.method(u.name, 1, 1, [u, clock](CallContext& c) {
            // For the TillRuntime units, the argument is a total run time, not a delay. Example:
            // TillRuntimeSec(10) called 4 s into the run sleeps about 6 s, and returns at once
            // after 10 s.
            Clock::time_point from = u.sinceStart ? clock->start() : Clock::now();
            waitUntil(c, from, u.ms, c.arg(0).toDouble());
            return Value();
        });
    }
    e.addObject("Wait", std::make_shared<HostObject>(&cls));
}

void addRunTime(Engine& e, std::shared_ptr<RunClock> clock) {
    e.addRoutine("RunTime", 0, 0, [clock](CallContext&) { return Value::real(clock->seconds()); });
}

void addTimerClass(Engine& e) {
    HostClass& cls = e.defineClass("TTimer");
    cls.constructor(
        0, 0, [&cls](CallContext&) { return Value::object(std::make_shared<TimerObject>(&cls)); });
    cls.property("Time", [](CallContext& c) {
        auto& t = c.selfAs<TimerObject>();
        return Value::real(std::chrono::duration<double>(Clock::now() - t.start).count());
    });
    cls.method("Reset", 0, 0, [](CallContext& c) {
        c.selfAs<TimerObject>().start = Clock::now();
        return Value();
    });
}

void addVersionObject(Engine& e, unsigned major, unsigned minor, unsigned release, unsigned build) {
    HostClass& cls = e.defineClass("TScriptVersion");
    const std::pair<const char*, unsigned> parts[] = {
        {"Major", major}, {"Minor", minor}, {"Release", release}, {"Build", build}};
    for (auto& [name, v] : parts) {
        // Each part keeps only its low 16 bits; for example, 70000 becomes 4464.
        int64_t value = v & 0xFFFF;
        // The value is captured by copy, so each property returns a fixed number.
        cls.property(name, [value](CallContext&) { return Value::integer(value); });
    }
    e.addObject("Version", std::make_shared<HostObject>(&cls));
}

} // namespace kalvo::script
