#pragma once
// A simulated device of one type of the description file: its register tables
// come from the type's definition lines, and it answers the maker's functions
// a definition-driven master sends (extended identification, string
// registers, register discovery, event log, clock, non-volatile store, access
// lock, manufacturer tables). A small process model, wired by the
// simulator's own '|' keys, moves the readings:
//
//   |init_NAME=VALUE            initial value (scaled units, list text, on/off, text)
//   |follow_NAME=SRC;TAU[;GAIN[;OFFSET[;NOISE[;GATE]]]]
//                               NAME lags behind OFFSET + GAIN*SRC (TAU seconds),
//                               OFFSET alone while the coil or input GATE is off,
//                               with +-NOISE added to each reading
//   |limit_NAME=SRC             NAME never exceeds SRC
//   |integrate_NAME=SRC;PER     NAME grows by SRC*seconds/PER
//   |alarm_INPUT=SRC;OP;LIMIT;CODE
//                               discrete INPUT is on while SRC OP LIMIT (OP one of
//                               > >= < <=); event CODE is logged when it comes on,
//                               -CODE when it goes
//   |calibrate=VOLTAGE;CURRENT  the readings the calibration trim scales
//                               (function 66; irVoltage;irCurrent unless set):
//                               a followed reading shows its value times the
//                               device's trim factor
//   |event_power_up=CODE        logged when the device starts
//   |lock=0                     the device has no access lock (function 100 refused)
//   |log_per_reply=N, |log_capacity=N, |serial=N, |ident_XX=TEXT (object 0xXX)
//
// SRC and LIMIT are numbers, register names or products of names (A*B). Texts may
// use {id} and {serial}.
#include "sim/SimDescription.h"
#include "sim/SimDevice.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kalvo::sim {

class SimRectifier : public SimExtension {
public:
    struct Options {
        std::string storeDir; // non-volatile memory kept in a file there, when set
    };
    struct LogEntry {
        uint32_t timestamp = 0; // seconds since power-up
        int8_t code = 0;
    };

    // Builds the type's tables into the device, loads its non-volatile memory
    // and attaches itself. Problems with the store file go to warnings.
    static std::shared_ptr<SimRectifier> Attach(SimDevice& device, const SimTypeSection& type,
                                                const Options& options,
                                                std::vector<std::string>* warnings = nullptr);

    std::optional<Pdu> handle(SimDevice& device, const Pdu& request) override;
    void tick(SimDevice& device, double seconds) override;
    const SimTypeSection* typeSection() const override { return &type_; }
    SimTable<uint8_t>* manufacturerCoils() override { return &mfgCoils_; }
    SimTable<uint16_t>* manufacturerHolding() override { return &mfgHolding_; }

    // For tests and diagnostics (the bus lock is the caller's business).
    const std::string& typeId() const { return type_.id; }
    std::optional<double> value(SimDevice& device, const std::string& name) const;
    std::optional<std::string> text(const std::string& name) const;
    const std::deque<LogEntry>& log() const { return log_; }
    // An entry stamped `timestamp` seconds of running time (kalvo-sim --event).
    void logEvent(int code, uint32_t timestamp);
    std::string storeFile() const;
    // The device's clock runs this far off the computer's (kalvo-sim --clock-offset).
    void setClockOffsetMs(int64_t ms) { clockOffsetMs_ = ms; }
    // Puts back what requests and time change (strings, manufacturer tables,
    // model state, log, clock, non-volatile memory) from a device of the same
    // type, leaving the parsed type alone: far cheaper than a copy.
    void restoreState(const SimRectifier& from);

    // Register tables by kind number: 0 discrete inputs, 1 coils, 2 input
    // registers, 3 holding, 4 input strings, 5 holding strings, 6
    // manufacturer coils, 7 manufacturer holding.
    static constexpr int kTables = 8;

    struct Reg {
        int table = 0;
        uint16_t address = 0;
        std::string line; // as served to register discovery
        int kind = 3;
        std::string name;
        std::string min, max, mul, div; // fields 5..8
        size_t listCount = 0;
        bool eeprom = false, manufacturer = false, falseAfterWrite = false;
        bool pairLow = false; // the second word of a 32-bit value
    };

private:
    // A number, a register's value, or the product of several ("u_out*i_out").
    struct Source {
        bool isNumber = true;
        double number = 0;
        std::vector<std::string> names;
    };
    struct Follow {
        std::string target;
        Source source;
        double tau = 1, gain = 1, offset = 0, noise = 0;
        std::string gate;
        double state = 0;
    };
    struct Limit {
        std::string target;
        Source upper;
    };
    struct Integrate {
        std::string target;
        Source source;
        double per = 1;
        double total = 0;
    };
    struct Alarm {
        std::string input;
        Source value;
        std::string op;
        Source limit;
        int code = 0;
        bool active = false;
    };

    SimRectifier() = default;
    void build(SimDevice& device, std::vector<std::string>& warnings);
    void addLine(int table, uint16_t address, const std::string& line);
    void buildModel(SimDevice& device, std::vector<std::string>& warnings);
    void applyInit(SimDevice& device, const std::string& name, const std::string& text);

    const Reg* find(const std::string& name) const;
    const Reg* at(int table, uint16_t address) const;
    SimTable<uint8_t>* bits(SimDevice& d, int table);
    SimTable<uint16_t>* words(SimDevice& d, int table);
    std::map<uint16_t, std::string>* strings(int table);
    uint16_t rawWord(SimDevice& d, int table, uint16_t address);
    int64_t field(SimDevice& d, const std::string& text, bool& set) const;
    double get(SimDevice& d, const Reg& r) const;
    void set(SimDevice& d, const Reg& r, double v);
    double source(SimDevice& d, const Source& s) const;
    Source parseSource(const std::string& text) const;
    std::string expand(const std::string& text) const;

    Pdu maker66(const Pdu& rq);
    Pdu readString(const Pdu& rq, int table);
    Pdu writeString(SimDevice& d, const Pdu& rq);
    std::optional<Pdu> checkWrite(SimDevice& d, const Pdu& rq);
    Pdu eeprom(SimDevice& d, const Pdu& rq);

    void addEvent(int code);
    uint32_t uptime() const;
    void updateCarriers(SimDevice& d);

    // Non-volatile memory: key (e.g. hr_0010) -> raw word or hex text.
    std::map<std::string, std::string> captureNv(SimDevice& d);
    void applyNv(SimDevice& d, const std::map<std::string, std::string>& nv);
    bool loadStore(SimDevice& d, std::string& error);
    bool saveStore(std::string& error);

    SimTypeSection type_;
    Options options_;
    uint8_t id_ = 0;
    uint32_t serial_ = 0;
    std::map<uint16_t, Reg> regs_[kTables];
    std::map<std::string, std::pair<int, uint16_t>> byName_; // lower-case names
    SimTable<uint8_t> mfgCoils_;
    SimTable<uint16_t> mfgHolding_;
    std::map<uint16_t, std::string> inputStrings_, holdingStrings_;
    struct {
        bool valid = false;
        uint16_t idOffset = 0, irOffset = 0, idCount = 0;
    } map_;

    std::string calibrated_[2]; // folded names: voltage, current
    std::vector<Follow> follows_;
    std::vector<Limit> limits_;
    std::vector<Integrate> integrates_;
    std::vector<Alarm> alarms_;
    std::mt19937 rng_;

    std::deque<LogEntry> log_;
    size_t logCapacity_ = 200;
    size_t logPerReply_ = 16;
    std::chrono::steady_clock::time_point powerUp_ = std::chrono::steady_clock::now();
    int64_t clockOffsetMs_ = 0;
    std::map<std::string, std::string> nv_;
};

// Everything one simulator process serves from a description: one device
// type per group of slave ids.
struct SimTypeAssignment {
    std::string type;
    std::vector<int> ids;
};

} // namespace kalvo::sim
