#pragma once
// A bus of in-process simulated slaves for the polling tests.
#include "link/ModbusMasterProtocol.h"
#include "sim/SimDevice.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kalvo {

// One write as it went out on the wire.
struct WireWrite {
    uint8_t function = 0;
    uint16_t address = 0;
    std::vector<uint16_t> words; // function 5: 0xFF00 or 0
    friend bool operator==(const WireWrite&, const WireWrite&) = default;
};

// A bus of simulated slaves behind a protocol object. Thread-safe: every
// polling thread talks to it. "Pulling the cable" makes every slave silent.
class SimBusProtocol : public tModbusMasterProtocol {
public:
    SimBusProtocol() : tModbusMasterProtocol("simbus") {}
    bool Open() override { return true; }
    void Close() override {}

    sim::SimDevice& add(uint8_t id, const std::string& tableId = "") {
        std::lock_guard g(lock);
        auto& d = slaves.try_emplace(id, id).first->second;
        if (!tableId.empty()) d.identification[0x80] = tableId;
        return d;
    }
    std::atomic<bool> silent{false};
    std::atomic<int> delayMs{0};
    // Writes (functions 5, 6, 16) are answered with this exception while
    // refuseWrites is above 0 (each refusal counts one down; -1 for ever).
    std::atomic<int> refuseWrites{0};
    std::atomic<uint8_t> refusal{6};
    // Every request is answered with this exception while it is not 0.
    std::atomic<uint8_t> refuseAll{0};
    // Each read of holding registers takes this long (a read in flight).
    std::atomic<int> holdingReadMs{0};
    std::vector<WireWrite> writes(uint8_t id) {
        std::lock_guard g(lock);
        return wire[id];
    }
    // Function codes each slave was sent, in order.
    std::vector<uint8_t> functions(uint8_t id) {
        std::lock_guard g(lock);
        return sent[id];
    }
    void clearLog() {
        std::lock_guard g(lock);
        sent.clear();
        wire.clear();
    }
    // A test's own device side: a reply to take before the slave's, or
    // nullopt to leave the request to the slave. Set before polling starts;
    // runs under the bus's lock.
    std::function<std::optional<sim::Pdu>(uint8_t id, const sim::Pdu& rq)> answer;
    template <class F> auto withSlave(uint8_t id, F&& f) {
        std::lock_guard g(lock);
        return f(slaves.at(id));
    }

protected:
    bool GetConnected() override { return true; }
    int SendReceive(int FrameLength, bool ExpectReply) override {
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        if (FBuf[1] == 3 && holdingReadMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(holdingReadMs.load()));
        std::lock_guard g(lock);
        const uint8_t id = FBuf[0];
        const uint8_t fc = FBuf[1];
        sent[id].push_back(fc);
        if (fc == 5 || fc == 6 || fc == 16) {
            WireWrite w{fc, static_cast<uint16_t>(FBuf[2] << 8 | FBuf[3]), {}};
            const int n = fc == 16 ? (FBuf[4] << 8 | FBuf[5]) : 1;
            const int at = fc == 16 ? 7 : 4;
            for (int i = 0; i < n; ++i)
                w.words.push_back(
                    static_cast<uint16_t>(FBuf[at + 2 * i] << 8 | FBuf[at + 2 * i + 1]));
            wire[id].push_back(std::move(w));
        }
        if (silent || !ExpectReply) return 0;
        auto it = slaves.find(id);
        if (it == slaves.end()) return 0;
        sim::Pdu rq(FBuf.begin() + 1, FBuf.begin() + FrameLength);
        sim::Pdu reply;
        if (auto own = answer ? answer(id, rq) : std::nullopt)
            reply = std::move(*own);
        else if (rq[0] == 66) // event log: no entries
            reply = {66, 0x00, 0x84, 0, 0, 0};
        else if (rq[0] == 70) // store the settings: done
            reply = {70};
        else if (refuseAll != 0)
            reply = {static_cast<uint8_t>(fc | 0x80), refuseAll.load()};
        else if ((fc == 5 || fc == 6 || fc == 16) && refuseWrites != 0) {
            if (refuseWrites > 0) --refuseWrites;
            reply = {static_cast<uint8_t>(fc | 0x80), refusal.load()};
        } else
            reply = it->second.handle(rq, false);
        if (reply.empty()) return 0;
        FBuf[0] = id;
        std::copy(reply.begin(), reply.end(), FBuf.begin() + 1);
        return static_cast<int>(reply.size() + 1);
    }

private:
    std::mutex lock;
    std::map<uint8_t, sim::SimDevice> slaves;
    std::map<uint8_t, std::vector<uint8_t>> sent;
    std::map<uint8_t, std::vector<WireWrite>> wire;
};

} // namespace kalvo
