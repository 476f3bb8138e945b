#pragma once
// The bus side of the device service commands: plain sequences of requests
// on one definition-driven device, run on a worker by the frame's service
// controller and directly by kalvo-cli. Nothing here asks the user or waits
// for the main thread; every value travels as an argument, never through the
// device's shared fields that its polling thread also writes.
#include "engine/AdvModbusMasterDevice.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kalvo {

// Tries of the unlock and of each lock around a protected change.
constexpr int kBracketTries = 2;
// Appended to a command's outcome when the closing lock failed twice.
extern const char* const kMayStillBeUnlocked;

struct TBracketResult {
    TModException result = meOk; // the command's
    TModException unlock = meOk;
    bool lockFailed = false; // the lock failed, also when sent again
};

// Sends Lock, and once more when it failed; true when one was taken.
bool LockWithRetry(TAdvModbusMasterDevice& device);

// Unlock, the command, Lock. A device that answers the unlock with 1 has no
// lock, so none is sent; after any other answer the lock goes out on every
// path, since an unlock whose reply was lost may still have taken effect.
template <class F> TBracketResult RunUnlocked(TAdvModbusMasterDevice& device, F&& command) {
    TBracketResult r;
    r.unlock = device.Unlock(kBracketTries);
    r.result = command();
    if (r.unlock != meIllegalFunction) r.lockFailed = !LockWithRetry(device);
    return r;
}

// "text" or "text; the device may still be unlocked".
std::string WithLockNote(const std::string& text, bool lockFailed);

// A 32-bit unsigned input (serial number, scale): decimal digits, or
// hexadecimal after "0x"; nothing and a reason for a sign, other
// characters or a value above 4294967295 (never cut to its low bits).
std::optional<uint32_t> ParseUnsigned32(const std::string& text, std::string* why = nullptr);

// ---- EEPROM sweep

// The description's "sweep" list as EEPROM addresses (decimal, "0x" or
// "$" hexadecimal). Every entry is checked before anything is written: an
// entry that is not a number or lies above 0xFFFF (it would wrap to
// another cell) refuses the whole list, with the entry named in why.
std::optional<std::vector<uint16_t>> ParseSweepAddresses(const std::string& list,
                                                         std::string* why = nullptr);

struct TSweepTiming {
    int settleMs = 2000;               // after the erase, before the reset
    int echoPauseMs = 250;             // between echoes while the device restarts
    int echoLimitMs = 15000;           // the device must answer by then
    std::function<void(int ms)> sleep; // how to wait (a plain sleep when empty)
};

// Erases the device's EEPROM to its factory state: the serial number is
// read first; the device restores its manufacturer settings, or, when it
// does not know that request (1), every listed address is written 0xFF; it
// is reset and echo-polled until it answers; then the serial number read
// before (only then) is written back inside an unlock/lock bracket and read
// back. One line per step, in order.
struct TSweepReport {
    std::vector<std::string> lines;
    bool ok = true;
    std::optional<uint32_t> serialNumber; // read back at the end
};
TSweepReport SweepEeprom(TAdvModbusMasterDevice& device, const std::vector<uint16_t>& addresses,
                         const TSweepTiming& timing = {});

// ---- communication parameters

enum TComItem : unsigned {
    csiBitrate = 1u << 0,
    csiFormat = 1u << 1,
    csiId = 1u << 2,
    csiGroupId = 1u << 3,
};

// The four values as the device keeps them (bit rate and format as list
// positions; a position outside the lists is kept as read).
struct TComValues {
    uint16_t bitrate = 0, format = 0, id = 0, groupId = 0;
    friend bool operator==(const TComValues&, const TComValues&) = default;
};

struct TComRead {
    TComValues values;
    // Each read's result: 1 hides the setting, 3 shows it but never writes it.
    TModException bitrate = meOk, format = meOk, id = meOk, groupId = meOk;
    TBracketResult bracket;
    unsigned Shown() const;    // TComItem flags
    unsigned Writable() const; // TComItem flags
};
TComRead ReadComParams(TAdvModbusMasterDevice& device);

// "8E1" ... for a format position, "1200" ... for a bit rate position,
// "unknown (N)" for a position outside the lists.
std::string ComBitrateText(uint16_t index);
std::string ComFormatText(uint16_t index);
// The short frame-format texts, in list order.
const std::vector<std::string>& ComFormatTexts();
const std::vector<std::string>& ComBitrateTexts();
// An ID the device may take: 1..247; a group ID 0..247.
bool ValidComId(uint16_t id);
bool ValidComGroupId(uint16_t id);

struct TComWriteResult {
    unsigned written = 0; // TComItem flags sent
    unsigned failed = 0;  // TComItem flags whose set request did not answer 0
    bool lockFailed = false;
    bool refused = false; // an invalid ID: nothing was sent
    std::string Summary() const;
};
// Writes what changed and may be written: group ID, bit rate and format
// to the old ID, the slave ID last; after an ID change the closing lock
// goes to the new ID, so no request goes to an address the device has left.
TComWriteResult WriteComParams(TAdvModbusMasterDevice& device, const TComRead& read,
                               const TComValues& wanted);

// ---- MAC list

struct TMacAssignment {
    std::string mac;
    uint8_t id = 0;
    TModException idResult = meOk, groupResult = meOk;
};
struct TMacListPlan {
    std::vector<std::string> macs;   // validated, in file order
    std::vector<std::string> errors; // one per refused line or ID
};
// The file's lines (at most 16) as MAC addresses (sixteen hexadecimal
// characters each); a bad line is refused and named. Entry i would get
// slave ID 2 + i: an ID in usedIds (a listed device has it) refuses the
// entry.
TMacListPlan PlanMacList(const std::vector<std::string>& lines, const std::set<uint8_t>& usedIds);
// Assigns IDs 2 + i and group ID 1 over the encapsulation channel, then
// sends the list to the device; each assignment's result is reported.
struct TMacListResult {
    std::vector<TMacAssignment> assignments;
    TModException sendResult = meOk;
    std::vector<std::string> Lines() const;
};
TMacListResult AssignMacList(TAdvModbusMasterDevice& device, const std::vector<std::string>& macs);

} // namespace kalvo
