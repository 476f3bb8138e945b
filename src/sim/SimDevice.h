#pragma once
// The simulated slave: register tables, identification objects and the
// function codes a master sends, answered from the device's side. Framing and
// transports live in SimServer; this file knows only protocol data units.
#include "sim/SimAuth.h"
#include "sim/SimService.h"

#include "sim/SimPdu.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalvo::sim {

class SimDevice;
struct SimTypeSection;

// One table of bits or words; only addresses inside [first, first + size) exist.
template <class T> struct SimTable {
    uint32_t first = 0;
    uint32_t size = 0;
    std::vector<T> values;
    void resize(uint32_t start, uint32_t count) {
        first = start;
        size = count;
        values.assign(count, T{});
    }
    bool contains(uint32_t address, uint32_t count) const {
        return count > 0 && address >= first && address + count <= first + size;
    }
    T& at(uint32_t address) { return values[address - first]; }
};

// What a device type adds to the plain slave (see SimRectifier): it sees every
// request first and answers it, or leaves it (nullopt) to the standard
// handling; tick moves its process model on.
class SimExtension {
public:
    virtual ~SimExtension() = default;
    virtual std::optional<Pdu> handle(SimDevice& device, const Pdu& request) = 0;
    virtual void tick(SimDevice& /*device*/, double /*seconds*/) {}
    // What the type keeps itself and the service functions (SimService) need:
    // its description keys, its manufacturer tables and its access lock
    // (nullopt: the type has none of its own).
    virtual const SimTypeSection* typeSection() const { return nullptr; }
    virtual SimTable<uint8_t>* manufacturerCoils() { return nullptr; }
    virtual SimTable<uint16_t>* manufacturerHolding() { return nullptr; }
};

class SimDevice {
public:
    explicit SimDevice(uint8_t id);

    uint8_t id() const { return id_; }
    // A new slave id takes effect through SimBus, after the reply has gone out.
    void setId(uint8_t id) { id_ = id; }
    // Answers one request. No value for a broadcast (nothing is sent back)
    // nor while the device restarts.
    Pdu handle(const Pdu& request, bool broadcast);

    SimTable<uint8_t> coils, discreteInputs;
    SimTable<uint16_t> holding, inputRegisters;
    // Identification objects by object id (0x00 vendor name ...).
    std::map<uint8_t, std::string> identification;
    uint32_t serialNumber = 1234567;
    // Users, session and signed requests of functions 100, 101, 103 and 109.
    SimAuth auth;
    // Service functions (65, 66, 100 to 104, 108, 109) and their per-device state.
    SimService service;
    // The device type's own functions and process model, if it has one.
    std::shared_ptr<SimExtension> extension;

private:
    Pdu exception(uint8_t function, uint8_t code) const {
        return {static_cast<uint8_t>(function | 0x80), code};
    }
    Pdu readBits(const Pdu& rq, SimTable<uint8_t>& table);
    Pdu readWords(const Pdu& rq, SimTable<uint16_t>& table);
    Pdu writeSingleCoil(const Pdu& rq);
    Pdu writeSingleRegister(const Pdu& rq);
    Pdu writeMultipleCoils(const Pdu& rq);
    Pdu writeMultipleRegisters(const Pdu& rq);
    Pdu diagnostics(const Pdu& rq);
    Pdu encapsulated(const Pdu& rq);
    Pdu readIdentification(const Pdu& rq);

    uint8_t id_;
};

// What a reply should suffer before it goes out.
enum class FaultKind {
    None,
    NoReply,
    BadChecksum,
    WrongAddress,
    WrongFunction,
    Truncated,
    Exception,
    Delay,
    // TCP only
    Split,
    WrongTransactionId,
    WrongLength,
    Drop,
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int value = 0;      // exception code, delay or pause in ms
    int remaining = -1; // how many more requests it applies to; -1 for ever
    int skip = 0;       // requests answered normally before it starts
};

// Parses "no-reply", "exception=2", "delay=300", "split=50", "no-reply*3",
// "exception=2@3*1" (the third request only)...
std::optional<Fault> ParseFault(const std::string& text, std::string* error);

// The bus: every device on one line or server, and the faults to inject.
class SimBus {
public:
    SimDevice& add(uint8_t id);
    // A copy of device under its id, its tables as they are (no default fill).
    SimDevice& add(const SimDevice& device);
    SimDevice* find(uint8_t id);
    void addFault(const Fault& f);

    struct Answer {
        bool reply = false; // false: stay silent
        uint8_t address = 0;
        Pdu pdu;
        std::vector<Fault> faults; // faults the transport applies (checksum, split...)
    };
    // Unit 0 is the broadcast address: executed by every device, never answered.
    Answer handle(uint8_t unit, const Pdu& request);
    // Moves every device's process model on, between requests.
    void tick(double seconds);

private:
    void moveToNewIds(uint8_t unit); // 0: every device
    std::mutex lock_;                // TCP connections are served on threads of their own
    std::map<uint8_t, SimDevice> devices_;
    std::vector<Fault> faults_;
};

} // namespace kalvo::sim
