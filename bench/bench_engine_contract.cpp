// The main thread next to busy polling devices: 8 devices on one TCP bus
// polled every 25 ms, one of which never answers, while the main thread edits
// settings of the healthy ones. Reports the longest time the main thread was
// not there to serve its event loop (a heartbeat posted every millisecond),
// the time from an edit to its request on the wire, and the share of the
// time the absent device held the line, with its identification back-off
// and without it.
#include "engine/ThreadedModbusMasterDevice.h"
#include "link/IpModbusMasterProtocol.h"
#include "sim/SimServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace kalvo {
namespace {

using Clock = std::chrono::steady_clock;

// Notes when a write of a register reaches the wire.
// and how long the absent device's requests hold the line.
class TimedTcp : public tTcpIpModbusMasterProtocol {
public:
    std::mutex lock;
    std::map<std::pair<uint8_t, uint16_t>, Clock::time_point> sentAt; // (id, value)
    std::atomic<int64_t> absentNs{0};
    static constexpr uint8_t kAbsent = 8;

protected:
    int SendReceive(int FrameLength, bool ExpectReply) override {
        const uint8_t unit = FBuf[6];
        if (FBuf[7] == 6) {
            std::lock_guard g(lock);
            sentAt[{unit, static_cast<uint16_t>(FBuf[10] << 8 | FBuf[11])}] = Clock::now();
        }
        const auto start = Clock::now();
        const int r = tTcpIpModbusMasterProtocol::SendReceive(FrameLength, ExpectReply);
        if (unit == kAbsent) absentNs += (Clock::now() - start).count();
        return r;
    }
};

const char* kDescription = "[BENCH]\n"
                           "init_stages=GetId;GetSupReg\n"
                           "run_stages=GetInputRegs;GetHoldingRegs\n"
                           "ir_0000=;3;\"Output voltage\";u_out\n"
                           "ir_0001=;3;\"Output current\";i_out\n"
                           "hr_0010=;3;\"Set voltage\";u_set\n";

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_EditsNextToPollingDevices(benchmark::State& state) {
    sim::SimBus bus;
    for (uint8_t id = 1; id <= 7; ++id) bus.add(id).identification[0x80] = "BENCH";
    sim::SimIpServer server(bus, false);
    const int port = server.Bind("127.0.0.1", 0);
    std::atomic<bool> stopServer{false};
    std::thread serverThread([&] { server.Run(stopServer); });

    TEventLoopDispatcher loop;
    SetMainDispatcher(&loop);
    TimedTcp protocol;
    protocol.SetAddress("127.0.0.1");
    protocol.SetPort(static_cast<uint16_t>(port));
    protocol.Open();
    TFixedFormatMemIniFile store;
    store.SetText(kDescription);
    std::vector<std::unique_ptr<TAdvThreadedModbusMasterDevice>> devices;
    // Device 8 is not on the bus: it never answers (range(0) 1 without its
    // back-off, 2 with it).
    const uint8_t count = state.range(0) ? 8 : 7;
    const bool backoff = state.range(0) == 2;
    for (uint8_t id = 1; id <= count; ++id) {
        auto d = std::make_unique<TAdvThreadedModbusMasterDevice>(&protocol, id, "bench");
        d->SetIniFile(&store);
        d->SetMonitorSleep(25);
        if (id == TimedTcp::kAbsent && !backoff) d->SetIdentifyBackoff({0, 0, 0});
        d->start();
        devices.push_back(std::move(d));
    }
    loop.runUntil(
        [&] {
            return std::all_of(devices.begin(), devices.begin() + 7,
                               [](auto& d) { return d->CurrentState() == tdsMonitoring; });
        },
        std::chrono::seconds(20));
    // Measured once the back-off has grown to its longest pause: how the bus
    // runs for as long as a device stays away.
    if (backoff) {
        const int longest = devices.back()->IdentifyBackoff().longestMs;
        loop.runUntil([&] { return devices.back()->BackoffMs() >= longest; },
                      std::chrono::seconds(60));
    }
    protocol.absentNs = 0;
    const auto measured = Clock::now();

    // The heartbeat: a call posted every millisecond; the longest wait of
    // one for the main thread is the longest stall.
    std::atomic<bool> stopBeat{false};
    std::atomic<int64_t> worstNs{0};
    std::thread beat([&] {
        while (!stopBeat) {
            const auto posted = Clock::now();
            loop.post([&worstNs, posted] {
                const int64_t ns = (Clock::now() - posted).count();
                int64_t seen = worstNs.load();
                while (ns > seen && !worstNs.compare_exchange_weak(seen, ns)) {
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<double> editToWireMs;
    std::map<std::pair<uint8_t, uint16_t>, Clock::time_point> editedAt;
    uint16_t value = 1000;
    // Long enough for several of the absent device's longest pauses.
    const int rounds = state.range(0) ? 400 : 40;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (uint8_t id = 1; id <= count; ++id) {
                auto* reg = dynamic_cast<TModbusMasterHoldingRegister*>(
                    devices[id - 1]->HoldingRegisters()->FindByAddress(0x10));
                ++value;
                if (!reg) continue; // the silent device never loads its set
                reg->SetAutoUpdate(true);
                reg->SetQueued(true);
                editedAt[{id, value}] = Clock::now();
                reg->SetValue(value);
            }
            loop.runUntil([] { return false; }, std::chrono::milliseconds(60));
        }
        loop.runUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    {
        std::lock_guard g(protocol.lock);
        for (const auto& [key, at] : editedAt) {
            auto it = protocol.sentAt.find(key);
            if (it == protocol.sentAt.end()) continue; // replaced by a newer edit in the queue
            editToWireMs.push_back(
                std::chrono::duration<double, std::milli>(it->second - at).count());
        }
    }
    const double window = std::chrono::duration<double, std::nano>(Clock::now() - measured).count();
    const double absentShare = static_cast<double>(protocol.absentNs.load()) / window;
    stopBeat = true;
    beat.join();
    for (auto& d : devices) d->Stop(false);
    for (auto& d : devices) d->Stop(true);
    loop.processPending();
    devices.clear();
    protocol.Close();
    stopServer = true;
    serverThread.join();
    SetMainDispatcher(nullptr);

    state.counters["stall_max_ms"] = static_cast<double>(worstNs.load()) / 1e6;
    state.counters["edit_to_wire_p50_ms"] = Percentile(editToWireMs, 0.5);
    state.counters["edit_to_wire_p99_ms"] = Percentile(editToWireMs, 0.99);
    state.counters["edits_on_wire"] = static_cast<double>(editToWireMs.size());
    state.counters["absent_line_share"] = absentShare;
}
BENCHMARK(BM_EditsNextToPollingDevices)
    ->ArgName("silent_device")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kalvo
