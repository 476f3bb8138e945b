#pragma once
// A protocol object over an in-process simulated bus (broadcast and ID
// changes as kalvo-sim does them), with every request logged as it went out
// on the wire. Thread-safe: the scan thread and workers use it.
#include "link/ModbusMasterProtocol.h"
#include "sim/SimDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kalvo::test {

struct WireRequest {
    uint8_t unit = 0;
    std::vector<uint8_t> pdu; // function code first
};

class SimBusLine : public tModbusMasterProtocol {
public:
    SimBusLine() : tModbusMasterProtocol("simbusline") {}
    bool Open() override { return true; }
    void Close() override {}

    sim::SimDevice& add(uint8_t id, uint32_t serial = 1234567) {
        std::lock_guard g(lock_);
        auto& d = bus_.add(id);
        d.serialNumber = serial;
        return d;
    }
    // Runs f on the device now at id (nullptr when none is).
    template <class F> auto withDevice(uint8_t id, F&& f) {
        std::lock_guard g(lock_);
        return f(bus_.find(id));
    }
    void addFault(const sim::Fault& f) {
        std::lock_guard g(lock_);
        bus_.addFault(f);
    }
    // IDs whose echo comes back with its data changed.
    void corruptEcho(uint8_t id) {
        std::lock_guard g(lock_);
        corrupt_.insert(id);
    }
    // Every request to id is answered with this exception code.
    void answerWithException(uint8_t id, uint8_t code) {
        std::lock_guard g(lock_);
        exceptions_[id] = code;
    }
    // How long each request takes on the line.
    std::atomic<int> delayMs{0};
    std::vector<WireRequest> log() {
        std::lock_guard g(lock_);
        return log_;
    }
    void clearLog() {
        std::lock_guard g(lock_);
        log_.clear();
    }

protected:
    bool GetConnected() override { return true; }
    int SendReceive(int FrameLength, bool ExpectReply) override {
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        std::lock_guard g(lock_);
        const uint8_t unit = FBuf[0];
        sim::Pdu rq(FBuf.begin() + 1, FBuf.begin() + FrameLength);
        log_.push_back({unit, rq});
        sim::SimBus::Answer a = bus_.handle(unit, rq);
        if (!ExpectReply || !a.reply || a.pdu.empty()) return 0;
        if (a.pdu[0] == 8 && a.pdu.size() >= 3 && corrupt_.count(unit)) a.pdu.back() ^= 0x5A;
        if (auto e = exceptions_.find(unit); e != exceptions_.end())
            a.pdu = {static_cast<uint8_t>(rq[0] | 0x80), e->second};
        FBuf[0] = a.address;
        std::copy(a.pdu.begin(), a.pdu.end(), FBuf.begin() + 1);
        return static_cast<int>(a.pdu.size() + 1);
    }

private:
    std::mutex lock_;
    sim::SimBus bus_;
    std::set<uint8_t> corrupt_;
    std::map<uint8_t, uint8_t> exceptions_;
    std::vector<WireRequest> log_;
};

} // namespace kalvo::test
