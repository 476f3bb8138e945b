// Connect and disconnect against the simulator through the window's
// connection controller, and report the longest time the main thread was
// busy in one piece (a stall the window would show as a frozen frame).
// Goal: under 50 ms, also while a host never answers the connect.
//
// The main thread here is a TEventLoopDispatcher loop; the window runs the
// same controller on Qt's loop, whose own painting is not part of this figure.
#include "common/AdvReg.h"
#include "common/KeyStore.h"
#include "shell/Connection.h"
#include "sim/SimServer.h"
// The scripted user interface of the controller tests (header only).
#include "../tests/shell/ScriptedUserInterface.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kalvo {
namespace {

using Clock = std::chrono::steady_clock;

// Times every call the main thread serves and every controller call made on it.
class TStallMeter : public IDispatcher {
public:
    TEventLoopDispatcher Loop;
    double MaxMs = 0;

    template <class F> void Timed(F&& fn) {
        const auto t0 = Clock::now();
        fn();
        MaxMs =
            std::max(MaxMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    bool IsMainThread() const override { return Loop.IsMainThread(); }
    void post(TDispatchTask fn) override {
        Loop.post([this, fn = std::move(fn)] { Timed(fn); });
    }
    bool invoke(TDispatchTask fn) override {
        return Loop.invoke([this, fn = std::move(fn)] { Timed(fn); });
    }
    void waitFor(const std::function<bool()>& done) override { Loop.waitFor(done); }
    void wake() override { Loop.wake(); }
};

class TNoView : public IConnectionView {
public:
    void SetStatusPanel(int, const std::string&) override {}
    void SetDevicePanelCaption(const std::string&) override {}
    void BindConnectButton(TMainAction) override {}
    bool SelectIP(const std::string&, TSelectIPValues&, bool) override { return false; }
    void Log(const std::string&) override {}
    void ReloadDeviceData() override {}
    std::vector<std::string> ComPorts() override { return {}; }
    void CloseActiveQuestion() override {}
    bool PowerLineSetup(const std::string&) override { return false; }
};

struct TRig {
    std::filesystem::path Dir =
        std::filesystem::temp_directory_path() / ("kalvo-bench-" + std::to_string(getpid()));
    TVostraRegistry Registry{std::make_shared<TKeyStore>(Dir.string())};
    TStallMeter Meter;
    test::TScriptedUserInterface Ui; // answers nothing: no dialog is needed here
    TNoView View;
    TMainEnableManagers Managers;
    TConnectionController C{Meter, Ui, View, Registry, Managers};
    ~TRig() { std::filesystem::remove_all(Dir); }

    // One connect and disconnect; false when the open did not succeed.
    bool Cycle(uint16_t port, std::chrono::milliseconds limit) {
        Meter.Timed([&] { C.OpenTcp("127.0.0.1", port, true); });
        Meter.Loop.runUntil([&] { return !C.Working(); }, limit);
        const bool opened = C.IsOpen();
        Meter.Timed([&] { C.Disconnect(); });
        Meter.Loop.runUntil([&] { return !C.Working() && !C.Protocol(); }, limit);
        return opened;
    }
};

// The simulator in this process, on a loopback port.
struct TSimulator {
    sim::SimBus Bus;
    sim::SimIpServer Server{Bus, false};
    std::atomic<bool> Stop{false};
    std::thread Thread;
    int Port = 0;
    TSimulator() {
        for (uint8_t id = 1; id <= 3; ++id) Bus.add(id);
        Port = Server.Bind("127.0.0.1", 0);
        Thread = std::thread([this] { Server.Run(Stop); });
    }
    ~TSimulator() {
        Stop = true;
        Thread.join();
    }
};

void BM_ConnectDisconnect100(benchmark::State& state) {
    TSimulator sim;
    double worst = 0;
    int failed = 0;
    for (auto _ : state) {
        TRig rig;
        for (int i = 0; i < 100; ++i)
            if (!rig.Cycle(uint16_t(sim.Port), std::chrono::seconds(10))) ++failed;
        worst = std::max(worst, rig.Meter.MaxMs);
    }
    state.counters["max_stall_ms"] = worst;
    state.counters["failed_opens"] = failed;
}
BENCHMARK(BM_ConnectDisconnect100)->Unit(benchmark::kMillisecond)->Iterations(3);

// A host that never completes the connect: a loopback listener whose accept
// queue is full drops every further handshake, so the connect waits out its
// time-out, on the worker.
void BM_UnreachableHost(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    // Fill the accept queue.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double worst = 0;
    int opened = 0;
    for (auto _ : state) {
        TRig rig;
        for (int i = 0; i < 3; ++i)
            if (rig.Cycle(port, std::chrono::seconds(30))) ++opened;
        worst = std::max(worst, rig.Meter.MaxMs);
    }
    for (int s : fillers) close(s);
    close(listener);
    state.counters["max_stall_ms"] = worst;
    state.counters["opened"] = opened;
}
BENCHMARK(BM_UnreachableHost)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace kalvo
