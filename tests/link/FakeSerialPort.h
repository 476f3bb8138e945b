#pragma once
// A serial port that records what the transport asks of it and answers each
// written frame through a callback: for what a pseudo-terminal cannot show
// (parity, 7 bits, modem lines) and for exact reply bytes and their timing.
// Reads keep the port's time-outs as a driver does: they return when the
// bytes asked for arrived, after ReadInterval ms of silence between two
// bytes, or when the read's total time is up.
#include "link/ModbusMasterProtocol.h"
#include "link/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kalvo::test {

class FakeSerialPort : public ISerialPort {
public:
    enum class Lines { Both, DtrOnly, RtsOnly };
    struct LineEvent {
        uint64_t atMs;
        TDtrControl dtr;
        TRtsControl rts;
        Lines which = Lines::Both;
    };
    struct WriteEvent {
        uint64_t atMs;
        std::vector<uint8_t> bytes;
        TDtrControl dtrDuring;
    };
    // Part of a reply: its bytes arrive afterMs after the previous burst has
    // arrived (the first: after the write).
    struct Burst {
        uint32_t afterMs;
        std::vector<uint8_t> bytes;
    };

    // Given the bytes written, the bytes the line answers with at once (may be empty).
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> responder;
    // Or the same in timed bursts, as a USB adapter or a slow slave delivers them.
    std::function<std::vector<Burst>(const std::vector<uint8_t>&)> burstResponder;

    void Open() override {
        if (OnBeforeOpen) OnBeforeOpen();
        {
            std::lock_guard g(m_);
            open_ = true;
        }
        if (OnAfterOpen) OnAfterOpen();
    }
    void Close() override {
        if (OnBeforeClose) OnBeforeClose();
        {
            std::lock_guard g(m_);
            open_ = false;
            closedAtMs = TickMs();
        }
        cv_.notify_all();
        if (OnAfterClose) OnAfterClose();
    }
    bool Connected() override {
        std::lock_guard g(m_);
        return open_;
    }
    void ApplySettings() override { ++applied; }
    size_t Read(uint8_t* buf, size_t count) override {
        using Clock = std::chrono::steady_clock;
        std::unique_lock g(m_);
        const auto start = Clock::now();
        const auto total =
            std::chrono::milliseconds(static_cast<uint64_t>(Timeouts.ReadTotalMultiplier) * count +
                                      Timeouts.ReadTotalConstant);
        const auto interval = std::chrono::milliseconds(Timeouts.ReadInterval);
        size_t n = 0;
        Clock::time_point lastByte{};
        while (n < count && open_) {
            const auto now = Clock::now();
            while (n < count && !pending_.empty() && pending_.front().at <= now) {
                lastByte = pending_.front().at;
                buf[n++] = pending_.front().byte;
                pending_.pop_front();
            }
            if (n == count) break;
            auto until = Clock::time_point::max();
            if (total.count()) until = start + total;
            if (n && interval.count()) until = std::min(until, lastByte + interval);
            if (until == Clock::time_point::max() && !total.count() && !interval.count()) break;
            if (now >= until) break;
            if (!pending_.empty()) until = std::min(until, pending_.front().at);
            cv_.wait_until(g, until);
        }
        return n;
    }
    size_t Write(const uint8_t* buf, size_t count) override {
        std::vector<uint8_t> bytes(buf, buf + count);
        {
            std::lock_guard g(m_);
            writes.push_back({TickMs(), bytes, Dtr});
        }
        std::vector<Burst> bursts;
        if (burstResponder)
            bursts = burstResponder(bytes);
        else if (responder)
            bursts.push_back({0, responder(bytes)});
        std::lock_guard g(m_);
        auto at = std::chrono::steady_clock::now();
        for (auto& b : bursts) {
            at += std::chrono::milliseconds(b.afterMs);
            for (uint8_t x : b.bytes) pending_.push_back({at, x});
        }
        cv_.notify_all();
        return count;
    }
    size_t InputCount() override {
        std::lock_guard g(m_);
        const auto now = std::chrono::steady_clock::now();
        return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                                 [&](const Pending& p) { return p.at <= now; }));
    }
    bool WaitInput(uint32_t ms) override {
        std::unique_lock g(m_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (!pending_.empty() && pending_.front().at <= now) return true;
            if (!open_ || now >= until) return false;
            auto next = until;
            if (!pending_.empty()) next = std::min(next, pending_.front().at);
            cv_.wait_until(g, next);
        }
    }
    void PurgeInput() override {
        std::lock_guard g(m_);
        const auto now = std::chrono::steady_clock::now();
        while (!pending_.empty() && pending_.front().at <= now) pending_.pop_front();
    }
    void FlushOutput() override {}
    void SetModemLines(TDtrControl dtr, TRtsControl rts) override {
        std::lock_guard g(m_);
        Dtr = dtr;
        Rts = rts;
        lines.push_back({TickMs(), dtr, rts, Lines::Both});
    }
    void SetDtr(TDtrControl dtr) override {
        std::lock_guard g(m_);
        Dtr = dtr;
        lines.push_back({TickMs(), dtr, Rts, Lines::DtrOnly});
    }
    void SetRts(TRtsControl rts) override {
        std::lock_guard g(m_);
        Rts = rts;
        lines.push_back({TickMs(), Dtr, rts, Lines::RtsOnly});
    }
    TRtsControl RtsLevel() override {
        std::lock_guard g(m_);
        return Rts;
    }
    std::vector<LineEvent> lineEvents() {
        std::lock_guard g(m_);
        return lines;
    }
    // Bytes still to arrive or not yet read.
    size_t Unread() {
        std::lock_guard g(m_);
        return pending_.size();
    }

    std::vector<WriteEvent> writes;
    std::vector<LineEvent> lines;
    int applied = 0;
    uint64_t closedAtMs = 0;

private:
    struct Pending {
        std::chrono::steady_clock::time_point at;
        uint8_t byte;
    };
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    std::deque<Pending> pending_;
};

} // namespace kalvo::test
