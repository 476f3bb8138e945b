#pragma once
// The maker's service functions as the device answers them: communication
// parameters (65), trim (66), access levels (100), EEPROM, memory and
// calibration matrix (101), system (102), manufacturer settings plain and
// signed (103), flash (104), encapsulation (108) and the configuration word
// (109), with the state each device keeps for them.
//
// A device that is locked refuses protected changes with exception 4; a
// device type whose description lacks a service answers exception 1 for it,
// and one described with manufacturer=hmac takes manufacturer settings only
// in their signed form.
#include "sim/SimAuth.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace kalvo::sim {

class SimDevice;

using SimMac = std::array<uint8_t, 8>;

struct SimServiceState {
    // 65: line parameters are indexes into the baud-rate and frame-format
    // lists; a new id, baud or format takes effect after the reply (afterReply).
    uint16_t groupId = 0;
    uint16_t baudIndex = 4; // 19200
    uint16_t modeIndex = 0; // 8E1 RTU
    SimMac mac{};
    std::vector<SimMac> macList;
    std::optional<uint8_t> pendingId;
    std::optional<uint16_t> pendingBaud, pendingMode;
    // 66: the last trim commands (voltage, current) and where each
    // measurement's trim stands, in steps from the centre: 1 one step down,
    // 2 one step up, 5 back to the centre, 6 kept as stored; other commands
    // change nothing. A step moves the measurement by kTrimStepPerMille.
    uint16_t trimA = 0, trimB = 0;
    static constexpr int kTrimRange = 100;
    static constexpr double kTrimStepPerMille = 1.0;
    std::array<int, 2> trim{0, 0}, storedTrim{0, 0};
    int trimStores = 0;
    // The factor a trimmed measurement (0 voltage, 1 current) is read with.
    double trimFactor(int quantity) const {
        return 1.0 + trim[static_cast<size_t>(quantity)] * kTrimStepPerMille / 1000.0;
    }
    // 100 (the lock here serves a device whose type has no lock of its own)
    bool hasLock = true;
    bool locked = true;
    uint32_t userLevels = 0x0000000F;
    uint8_t userLevel = 0;
    std::optional<uint32_t> challenge;
    // 101: EEPROM of word cells (bytes, erased 0xFF), byte and word memory,
    // calibration matrix as in use and as stored.
    std::vector<uint8_t> eeprom;
    std::map<uint32_t, uint8_t> memory;
    std::map<uint32_t, uint16_t> memory2;
    std::map<uint32_t, uint16_t> matrix, storedMatrix;
    // 102
    std::array<uint8_t, 8> sysBytes{1, 2, 0, 0, 3, 0, 0, 0};
    std::array<uint16_t, 4> sysWords{0x0100, 0, 0, 0};
    uint16_t peakResets = 0;
    uint16_t resets = 0;
    // 103, with the factory values a restore of manufacturer settings brings back
    uint32_t scaleU = 10000, scaleI = 10000;
    uint16_t flags = 0;
    int8_t refCal[2] = {0, 0};
    uint16_t extensionBoard = 0;
    uint16_t config = 0;
    struct Factory {
        uint32_t scaleU = 10000, scaleI = 10000;
        uint16_t flags = 0;
        int8_t refCal[2] = {0, 0};
        uint16_t extensionBoard = 0;
        uint16_t config = 0;
    } factory;
    // Manufacturer tables of a device whose type has none (addresses from 0).
    std::vector<uint8_t> mfgCoils = std::vector<uint8_t>(64, 0);
    std::vector<uint16_t> mfgHolding = std::vector<uint16_t>(64, 0);
    // 104: the boot loader. Its memory boundaries are relocation records
    // (FromAddress, ToAddress) in image addresses: where the image reaches a
    // FromAddress it goes on at ToAddress, and ToAddress 0 ends the area. The
    // master sends blocks at compacted indexes (0 = the first programmable
    // byte); they are staged, and a copy programs them (by image address).
    // The lock after a copy restarts the device: it does not answer for
    // restartMs and then reports a new version text.
    uint16_t flashAlgorithm = 1;
    std::vector<std::pair<uint32_t, uint32_t>> boundaries{{0x00000000, 0x08004000},
                                                          {0x08020000, 0x00000000}};
    std::map<uint32_t, uint8_t> staging; // by compacted index
    uint32_t copied = 0;
    std::map<uint32_t, uint8_t> programmed; // by image address
    int restartMs = 1500;
    bool restartPending = false;
    std::chrono::steady_clock::time_point silentUntil{};
    int restarts = 0;
    // A fault: the blockFailAt-th block write from now (1 = the next) is
    // answered with status blockFailStatus and not staged; 0 = none.
    int blockFailAt = 0;
    uint16_t blockFailStatus = 0;
};

class SimService {
public:
    SimService();

    SimServiceState state;

    // One request of a service function (the nonce included, which goes to SimAuth).
    Pdu handle(SimDevice& device, const Pdu& request);
    // Applies a new baud rate or frame format; returns a new slave id for
    // the bus to move the device to.
    std::optional<uint8_t> afterReply();

    // Refuses protected changes now: the device has a lock and it is closed.
    bool locked() const;
    // Restarting after a programmed image: the device answers nothing.
    bool silent() const;
    // The image address of a compacted flash index, by the boundary records;
    // nothing past the programmable area.
    std::optional<uint32_t> imageAddress(uint32_t index) const;
    // Bytes the programmable area holds (the compacted length of all of it).
    uint64_t flashCapacity() const;

private:
    Pdu comm(SimDevice& d, const Pdu& rq);
    Pdu trim(SimDevice& d, const Pdu& rq);
    Pdu access(SimDevice& d, const Pdu& rq);
    Pdu memory(SimDevice& d, const Pdu& rq, bool isSigned);
    Pdu system(SimDevice& d, const Pdu& rq);
    Pdu manufacturer(SimDevice& d, const Pdu& rq, bool isSigned);
    Pdu manufacturerTables(SimDevice& d, const Pdu& rq, uint16_t sub);
    Pdu flash(SimDevice& d, const Pdu& rq);
    Pdu encapsulation(SimDevice& d, const Pdu& rq);
    Pdu config(SimDevice& d, const Pdu& rq, bool isSigned);
    void restoreManufacturerSettings();
    void restartWithProgrammedImage(SimDevice& d);

    std::mt19937 rng_;
};

} // namespace kalvo::sim
