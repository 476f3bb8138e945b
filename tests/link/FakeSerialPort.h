#pragma once
// A serial port that records what the transport asks of it and answers each
// written frame through a callback: for what a pseudo-terminal cannot show
// (parity, 7 bits, modem lines) and for exact reply bytes.
#include "link/ModbusMasterProtocol.h"
#include "link/SerialPort.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kalvo::test {

class FakeSerialPort : public ISerialPort {
public:
    struct LineEvent {
        uint64_t atMs;
        TDtrControl dtr;
        TRtsControl rts;
    };
    struct WriteEvent {
        uint64_t atMs;
        std::vector<uint8_t> bytes;
        TDtrControl dtrDuring;
    };

    // Given the bytes written, the bytes the line answers with (may be empty).
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> responder;

    void Open() override {
        if (OnBeforeOpen) OnBeforeOpen();
        open_ = true;
        if (OnAfterOpen) OnAfterOpen();
    }
    void Close() override {
        if (OnBeforeClose) OnBeforeClose();
        open_ = false;
        if (OnAfterClose) OnAfterClose();
    }
    bool Connected() override { return open_; }
    void ApplySettings() override { ++applied; }
    size_t Read(uint8_t* buf, size_t count) override {
        std::lock_guard g(m_);
        size_t n = 0;
        while (n < count && !pending_.empty()) {
            buf[n++] = pending_.front();
            pending_.pop_front();
        }
        return n;
    }
    size_t Write(const uint8_t* buf, size_t count) override {
        std::vector<uint8_t> bytes(buf, buf + count);
        {
            std::lock_guard g(m_);
            writes.push_back({TickMs(), bytes, Dtr});
        }
        if (responder) {
            auto reply = responder(bytes);
            std::lock_guard g(m_);
            pending_.insert(pending_.end(), reply.begin(), reply.end());
        }
        return count;
    }
    size_t InputCount() override {
        std::lock_guard g(m_);
        return pending_.size();
    }
    void PurgeInput() override {
        std::lock_guard g(m_);
        pending_.clear();
    }
    void FlushOutput() override {}
    void SetModemLines(TDtrControl dtr, TRtsControl rts) override {
        std::lock_guard g(m_);
        Dtr = dtr;
        Rts = rts;
        lines.push_back({TickMs(), dtr, rts});
    }
    TRtsControl RtsLevel() override {
        std::lock_guard g(m_);
        return Rts;
    }
    std::vector<LineEvent> lineEvents() {
        std::lock_guard g(m_);
        return lines;
    }

    std::vector<WriteEvent> writes;
    std::vector<LineEvent> lines;
    int applied = 0;

private:
    std::mutex m_;
    bool open_ = false;
    std::deque<uint8_t> pending_;
};

} // namespace kalvo::test
