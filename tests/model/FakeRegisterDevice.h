/*
 * Stands in for a bus device in the model tests: each write request a register makes becomes a
 * RecordedWrite appended to a list, and nothing goes to a bus. Every register table is constructed
 * with this device as owner, so registers call back into it to write or to queue. Record appends
 * under FLock and wakes WaitForWrites, so a test can wait for writes made on a register's own
 * thread and then read them with Writes. The test sets Polling and Config to choose whether
 * QueueWrite takes writes and which filter configuration the tables see.
 */
#pragma once
// A device that records the writes its registers ask for, with one
// collection per register table.
#include "model/ModbusRegisterCollections.h"
#include "model/RegisterDevice.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kalvo::test {

// One write as a test compares it: address is the first address of a multiple write, and only
// string writes fill text.
struct RecordedWrite {
    std::string op; // "coil", "single", "multiple", "string", "mfgcoil", "mfgsingle", "mfgmultiple"
    uint16_t address = 0;
    std::vector<uint16_t> words; // values, coils as 0/1
    std::string text;
    // Defaulted equality lets EXPECT_EQ compare whole lists of writes.
    friend bool operator==(const RecordedWrite&, const RecordedWrite&) = default;
};

// Prints a write in gtest failure messages, e.g. single@1[125,] for the word 125 written at
// address 1.
inline std::ostream& operator<<(std::ostream& os, const RecordedWrite& w) {
    os << w.op << "@" << w.address << "[";
    for (auto v : w.words) os << v << ",";
    return os << "]" << w.text;
}

class FakeRegisterDevice : public IRegisterDevice {
public:
    FakeRegisterDevice()
        : Coils(this), InputDiscretes(this), Holding(this), Input(this), MfgCoils(this),
          MfgHolding(this), HoldingStrings(this), InputStrings(this) {}
    ~FakeRegisterDevice() override {
        // Registers with threads call back: clear while the device is whole.
        Coils.Clear();
        MfgCoils.Clear();
        Holding.Clear();
        MfgHolding.Clear();
        HoldingStrings.Clear();
        Input.Clear();
        InputDiscretes.Clear();
        InputStrings.Clear();
    }

    TModException WriteSingleCoil(TModbusMasterCoil* coil, int) override {
        return Record({"coil", coil->Address(), {coil->RawWord()}, {}});
    }
    TModException WriteSingleRegister(TModbusMasterHoldingRegister* reg, int) override {
        return Record({"single", reg->Address(), {reg->RawWord()}, {}});
    }
    TModException WriteMultipleRegisters(TModbusMasterHoldingRegister* first,
                                         TModbusMasterHoldingRegister* last, int) override {
        // The words are read back from the table, so they are the values the registers hold at the
        // moment of the call.
        return Record(Range("multiple", Holding, first->Address(), last->Address()));
    }
    TModException WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                   int) override {
        return Record({"string", reg->Address(), {}, reg->Value()});
    }
    TModException WriteSingleMfgCoil(TModbusMasterMfgCoil* coil, int) override {
        return Record({"mfgcoil", coil->Address(), {coil->RawWord()}, {}});
    }
    TModException WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister* reg, int) override {
        return Record({"mfgsingle", reg->Address(), {reg->RawWord()}, {}});
    }
    TModException WriteMultipleMfgRegisters(TModbusMasterMfgHoldingRegister* first,
                                            TModbusMasterMfgHoldingRegister* last, int) override {
        return Record(Range("mfgmultiple", MfgHolding, first->Address(), last->Address()));
    }

    bool IsPolling() const override { return Polling; }
    // Takes queued writes when it plays a polling device; writes at once
    // are left to the register, as from a thread that may wait on the bus.
    bool QueueWrite(TModbusMasterRegister* reg, TWriteTiming timing) override {
        // Returning false leaves the register to write by itself; only a queued write on a polling
        // device is taken, and only its address is kept.
        if (!Polling || timing != TWriteTiming::Queued) return false;
        std::lock_guard lock(FLock);
        Queue.push_back(reg->Address());
        return true;
    }
    int32_t RegisterFilterConfig() const override { return Config; }
    TModbusMasterInputRegisters* InputRegisters() override { return &Input; }
    TModbusMasterHoldingRegisters* HoldingRegisters() override { return &Holding; }
    TModbusMasterMfgHoldingRegisters* MfgHoldingRegisters() override { return &MfgHolding; }

    std::vector<RecordedWrite> Writes() const {
        std::lock_guard lock(FLock);
        // Returns a copy taken under the lock, so a test can inspect it while another thread still
        // records.
        return FWrites;
    }
    void ClearWrites() {
        std::lock_guard lock(FLock);
        FWrites.clear();
        Queue.clear();
    }
    // Waits until at least n writes were recorded.
    bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(FLock);
        // The predicate is checked under the lock after every wake, so a spurious wake does not
        // end the wait; false means the timeout passed with fewer than n writes.
        return FChanged.wait_for(lock, timeout, [&] { return FWrites.size() >= n; });
    }

    bool Polling = false;
    int32_t Config = -1;
    // Addresses of the queued registers in arrival order; ClearWrites empties it along with the
    // writes.
    std::vector<uint16_t> Queue;

    TModbusMasterCoils Coils;
    TModbusMasterInputDiscretes InputDiscretes;
    TModbusMasterHoldingRegisters Holding;
    TModbusMasterInputRegisters Input;
    TModbusMasterMfgCoils MfgCoils;
    TModbusMasterMfgHoldingRegisters MfgHolding;
    TModbusMasterHoldingStringRegisters HoldingStrings;
    TModbusMasterInputStringRegisters InputStrings;

private:
    static RecordedWrite Range(const char* op, const TModbusRegisters& table, uint16_t first,
                               uint16_t last) {
        RecordedWrite w{op, first, {}, {}};
        // The counter has 32 bits so a range ending at 0xFFFF stops: after 0xFFFF it becomes
        // 0x10000, which is past last, where a 16-bit counter would wrap to 0 and go on.
        for (uint32_t a = first; a <= last; ++a) {
            TModbusRegister* r = table.FindByAddress(static_cast<uint16_t>(a));
            // An address with no register in the table is recorded as 0.
            w.words.push_back(r ? r->RawWord() : 0);
        }
        return w;
    }
    TModException Record(RecordedWrite w) {
        {
            std::lock_guard lock(FLock);
            FWrites.push_back(std::move(w));
        }
        // Notified after the lock is released, so a woken waiter can take the lock at once.
        FChanged.notify_all();
        // Every recorded write returns 0.
        return 0;
    }

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<RecordedWrite> FWrites;
};

} // namespace kalvo::test
