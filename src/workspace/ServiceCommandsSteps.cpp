/*
 * Implements the bus steps of the service commands as plain functions over one
 * TAdvModbusMasterDevice, each returning a value or a report instead of asking the user or
 * waiting. Protected changes go through RunUnlocked or, for the communication parameters, an
 * unlock and LockWithRetry written out in place, so that the closing lock can follow a changed
 * slave ID. Text input is checked by Trim and Digits before any request is sent, and outcomes
 * become report lines through Result and WithLockNote. ReadComParams produces the TComRead that
 * WriteComParams compares against.
 */
#include "workspace/ServiceCommandsSteps.h"

#include "common/StringListTypes.h"
#include "link/ModbusTypes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace kalvo {

const char* const kMayStillBeUnlocked = "the device may still be unlocked";

bool LockWithRetry(TAdvModbusMasterDevice& device) {
    // The || short-circuits, so the second Lock is sent only when the first did not answer meOk;
    // false means both attempts failed.
    return device.Lock(kBracketTries) == meOk || device.Lock(kBracketTries) == meOk;
}

std::string WithLockNote(const std::string& text, bool lockFailed) {
    // For example, with lockFailed set, "Writing ok" becomes "Writing ok; the device may still be
    // unlocked".
    return lockFailed ? text + "; " + kMayStillBeUnlocked : text;
}

namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // An empty or all-blank string has no first non-blank character and yields "".
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Digits of one base only, as a 64-bit value; nothing past 2^64.
std::optional<uint64_t> Digits(const std::string& digits, int base) {
    // An empty digit string, as from "0x" or "$" alone, is refused rather than read as 0.
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (unsigned char c : digits) {
        int d;
        // In base 10 only decimal digits pass; a letter such as 'A' or 'a' is accepted only in
        // base 16.
        if (std::isdigit(c))
            d = c - '0';
        else if (base == 16 && std::isxdigit(c))
            d = std::tolower(c) - 'a' + 10;
        else
            return std::nullopt;
        // Checks before multiplying that v * base + d stays within 64 bits; an overflowing input
        // returns UINT64_MAX, which each caller's range check then refuses.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return UINT64_MAX; // far above any limit here
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

void Sleep(const TSweepTiming& t, int ms) {
    // Uses the timing's own sleep when one is set, otherwise blocks this thread.
    if (t.sleep)
        t.sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Result(TModException r) {
    // Any result other than meOk reads "failed (" plus ModExceptionToStr's text and ")".
    return r == meOk ? "ok" : "failed (" + ModExceptionToStr(r) + ")";
}

} // namespace

std::optional<uint32_t> ParseUnsigned32(const std::string& input, std::string* why) {
    const std::string text = Trim(input);
    auto fail = [&](const std::string& reason) -> std::optional<uint32_t> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // A leading minus gets its own reason, so "-5" reports a sign instead of "not a number".
    if (!text.empty() && text[0] == '-') return fail("cannot be negative: " + text);
    // "0x" needs at least one digit after it; "0x" alone falls to the decimal path, where 'x'
    // fails. Example: " 0x1F " trims to "0x1F", and Digits("1F", 16) gives 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto v = Digits(hex ? text.substr(2) : text, hex ? 16 : 10);
    if (!v) return fail("not a number: " + text);
    // "4294967296" parses to a 64-bit value one above the limit and is refused here instead of
    // wrapping to 0.
    if (*v > 0xFFFFFFFFull) return fail(text + " is above 4294967295");
    return static_cast<uint32_t>(*v);
}

// ---------------------------------------------------------------- EEPROM sweep

std::optional<std::vector<uint16_t>> ParseSweepAddresses(const std::string& list,
                                                         std::string* why) {
    // Blank entries are skipped, so "1;;2" yields two addresses, and an empty list yields an empty
    // vector, not nullopt.
    TSemicolonSeperatedList entries(list);
    std::vector<uint16_t> out;
    for (std::size_t i = 0; i < entries.Count(); ++i) {
        const std::string text = Trim(entries[i]);
        if (text.empty()) continue;
        std::optional<uint64_t> v;
        // "0x10" and "$10" both give 16; "10" gives 10.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            v = Digits(text.substr(2), 16);
        else if (text[0] == '$')
            v = Digits(text.substr(1), 16);
        else
            v = Digits(text, 10);
        // One bad entry returns nullopt for the whole list, so no partial address set is produced.
        if (!v || *v > 0xFFFF) {
            if (why)
                *why = "EEPROM address \"" + text + "\" is " +
                       (v ? "above 0xFFFF" : "not a number") + "; nothing was erased";
            return std::nullopt;
        }
        out.push_back(static_cast<uint16_t>(*v));
    }
    return out;
}

TSweepReport SweepEeprom(TAdvModbusMasterDevice& device, const std::vector<uint16_t>& addresses,
                         const TSweepTiming& timing) {
    TSweepReport report;
    // Each step adds one line; a step reported with ok false clears report.ok, and later successes
    // do not set it back.
    auto line = [&](const std::string& text, bool ok = true) {
        report.lines.push_back(text);
        if (!ok) report.ok = false;
    };
    uint32_t serial = 0;
    // The serial number is read before anything is erased; a failed read is reported and rules out
    // the write-back below.
    const TModException read = device.GetSerialNumber(serial, 0);
    line(read == meOk ? "Serial number read: " + std::to_string(serial)
                      : "Reading the serial number " + Result(read) + "; it is not restored",
         read == meOk);

    const TBracketResult erase = RunUnlocked(device, [&] {
        const TModException restore = device.RestoreManufacturerSettings(kBracketTries);
        // Any answer other than meIllegalFunction, success or failure, means the device handles
        // the restore itself, so the cell-by-cell erase is skipped.
        if (restore != meIllegalFunction) {
            line("Restoring manufacturer settings " + Result(restore), restore == meOk);
            return restore;
        }
        // The device has no restore of its own: its cells are erased one by one.
        int failed = 0;
        // Every address is written 0xFF even after a failure, and the line counts the failures. An
        // empty address list reports "Erasing 0 EEPROM cells ok".
        for (uint16_t a : addresses)
            if (device.WriteEeprom(a, uint16_t{0xFF}, kBracketTries) != meOk) ++failed;
        line("Erasing " + std::to_string(addresses.size()) + " EEPROM cells " +
                 (failed ? "failed at " + std::to_string(failed) + " of them" : "ok"),
             failed == 0);
        return failed ? meSlaveDeviceFailure : meOk;
    });
    if (erase.lockFailed) line(std::string("Locking failed: ") + kMayStillBeUnlocked, false);

    // The settle wait and the reset run even when the erase failed.
    Sleep(timing, timing.settleMs);
    const TModException reset = device.ResetRectifier(kBracketTries);
    line("Resetting the device " + Result(reset), reset == meOk);
    // The device is back when it echoes again.
    bool back = false;
    // With the default timing (250 ms pauses, 15000 ms limit) at most 61 echoes go out, at waited
    // = 0, 250, …, 15000, with a sleep after each one that fails.
    for (int waited = 0; waited <= timing.echoLimitMs; waited += timing.echoPauseMs) {
        if (device.ReturnQueryData(2, 1) == meOk) {
            back = true;
            break;
        }
        Sleep(timing, timing.echoPauseMs);
    }
    line(back ? "The device answers again" : "The device did not answer after the reset", back);
    // Without an answer the serial number is neither restored nor read back.
    if (!back) return report;

    // Written back only when the first read succeeded, inside its own unlock/lock bracket.
    if (read == meOk) {
        const TBracketResult set =
            RunUnlocked(device, [&] { return device.SetSerialNumber(serial, 0); });
        line(WithLockNote("Restoring the serial number " + Result(set.result), set.lockFailed),
             set.result == meOk && !set.lockFailed);
    }
    uint32_t now = 0;
    const TModException back2 = device.GetSerialNumber(now, kBracketTries);
    if (back2 == meOk) {
        report.serialNumber = now;
        // Counts as ok when the value matches the one read before, or when there was no earlier
        // value to compare with.
        line("Serial number now: " + std::to_string(now), read != meOk || now == serial);
    } else {
        line("Reading the serial number back " + Result(back2), false);
    }
    return report;
}

// ---------------------------------------------------------------- communication parameters

unsigned TComRead::Shown() const {
    // Only meIllegalFunction hides a setting; any other read result leaves it shown.
    unsigned s = 0;
    if (bitrate != meIllegalFunction) s |= csiBitrate;
    if (format != meIllegalFunction) s |= csiFormat;
    if (id != meIllegalFunction) s |= csiId;
    if (groupId != meIllegalFunction) s |= csiGroupId;
    return s;
}

unsigned TComRead::Writable() const {
    unsigned s = 0;
    // Only a read answered meOk makes a setting writable, so a setting that is shown but whose
    // read failed is never written.
    if (bitrate == meOk) s |= csiBitrate;
    if (format == meOk) s |= csiFormat;
    if (id == meOk) s |= csiId;
    if (groupId == meOk) s |= csiGroupId;
    return s;
}

TComRead ReadComParams(TAdvModbusMasterDevice& device) {
    TComRead r;
    // The lambda always returns meOk, so bracket.result says nothing about the reads; each read
    // keeps its own result field.
    r.bracket = RunUnlocked(device, [&] {
        r.groupId = device.GetGId(r.values.groupId);
        r.id = device.GetId(r.values.id);
        r.bitrate = device.GetBaudrate(r.values.bitrate);
        r.format = device.GetMode(r.values.format);
        return meOk;
    });
    return r;
}

const std::vector<std::string>& ComFormatTexts() {
    // Built once, on the first call; C++ runs a function-local static's initialization only once,
    // even with concurrent callers.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int i = 0; i < kTransModeCount; ++i)
            t.push_back(TransModeToShortStr(static_cast<TTransMode>(i)));
        return t;
    }();
    return texts;
}

const std::vector<std::string>& ComBitrateTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        for (int i = 0; i < kBaudCount; ++i)
            t.push_back(std::to_string(BaudToInt(static_cast<TBaud>(i))));
        return t;
    }();
    return texts;
}

std::string ComBitrateText(uint16_t index) {
    // A position past the list end is shown with its number, such as "unknown (12)", instead of
    // indexing past the end.
    return index < kBaudCount ? ComBitrateTexts()[index]
                              : "unknown (" + std::to_string(index) + ")";
}

std::string ComFormatText(uint16_t index) {
    return index < kTransModeCount ? ComFormatTexts()[index]
                                   : "unknown (" + std::to_string(index) + ")";
}

bool ValidComId(uint16_t id) {
    // The slave ID excludes 0, while ValidComGroupId allows it.
    return id >= 1 && id <= 247;
}

bool ValidComGroupId(uint16_t id) {
    return id <= 247;
}

std::string TComWriteResult::Summary() const {
    // A refusal comes first; otherwise written == 0 means nothing differed, and failed == 0 means
    // every request that was sent answered meOk.
    if (refused) return "Invalid slave or group ID: nothing written";
    const std::string text = !written  ? "Communication settings not changed"
                             : !failed ? "Communication settings written"
                                       : "Writing communication settings failed";
    return WithLockNote(text, lockFailed);
}

TComWriteResult WriteComParams(TAdvModbusMasterDevice& device, const TComRead& read,
                               const TComValues& wanted) {
    TComWriteResult out;
    const unsigned writable = read.Writable();
    // An item counts only when its read was meOk and the wanted value differs, so an unchanged or
    // unreadable item sends no request.
    auto changed = [&](TComItem item, uint16_t was, uint16_t now) {
        return (writable & item) && was != now;
    };
    const bool group = changed(csiGroupId, read.values.groupId, wanted.groupId);
    const bool id = changed(csiId, read.values.id, wanted.id);
    // The IDs are checked before the unlock, so a refused change sends nothing to the device.
    if ((id && !ValidComId(wanted.id)) || (group && !ValidComGroupId(wanted.groupId))) {
        out.refused = true;
        return out;
    }
    const TModException unlock = device.Unlock(kBracketTries);
    auto set = [&](TComItem item, TModException r) {
        out.written |= item;
        if (r != meOk) out.failed |= item;
    };
    // The link settings go to the address the device still has.
    if (group) set(csiGroupId, device.SetGId(wanted.groupId));
    if (changed(csiBitrate, read.values.bitrate, wanted.bitrate))
        set(csiBitrate, device.SetBaudrate(wanted.bitrate));
    if (changed(csiFormat, read.values.format, wanted.format))
        set(csiFormat, device.SetMode(wanted.format));
    bool moved = false;
    if (id) {
        set(csiId, device.SetId(wanted.id));
        // The device counts as moved only when SetId answered meOk; otherwise the lock still goes
        // to the old ID.
        moved = !(out.failed & csiId);
    }
    // A device that answers the unlock with meIllegalFunction has no lock, so no lock is sent on
    // either path.
    if (unlock != meIllegalFunction) {
        if (moved) {
            // A temporary device on the same protocol, with the original's number of tries,
            // addresses the new ID, where the device now answers.
            TAdvModbusMasterDevice there(device.Protocol(), static_cast<uint8_t>(wanted.id),
                                         "moved");
            there.SetTries(device.tries());
            out.lockFailed = !LockWithRetry(there);
        } else {
            out.lockFailed = !LockWithRetry(device);
        }
    }
    return out;
}

// ---------------------------------------------------------------- MAC list

TMacListPlan PlanMacList(const std::vector<std::string>& lines, const std::set<uint8_t>& usedIds) {
    TMacListPlan plan;
    // Only the first 16 lines are read; later lines are dropped without an error.
    const std::size_t n = std::min<std::size_t>(lines.size(), 16);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text = Trim(lines[i]);
        if (text.empty()) continue;
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        Tmacaddress mac{};
        // A line must have exactly 16 characters and must convert; otherwise it is named by its
        // 1-based line number and skipped.
        if (text.size() != 16 || !StrToDec(text, mac)) {
            plan.errors.push_back(where + "\"" + text +
                                  "\" is not a MAC address of 16 hexadecimal characters");
            continue;
        }
        const auto id = static_cast<uint8_t>(2 + plan.macs.size());
        if (usedIds.count(id)) {
            plan.errors.push_back(where + text + ": slave ID " + std::to_string(id) +
                                  " is already used by a listed device");
            continue;
        }
        plan.macs.push_back(text);
    }
    return plan;
}

std::vector<std::string> TMacListResult::Lines() const {
    std::vector<std::string> out;
    for (const auto& a : assignments)
        out.push_back(a.mac + ": slave ID " + std::to_string(a.id) + " " + Result(a.idResult) +
                      ", group ID 1 " + Result(a.groupResult));
    out.push_back("Sending the MAC list " + Result(sendResult));
    return out;
}

TMacListResult AssignMacList(TAdvModbusMasterDevice& device, const std::vector<std::string>& macs) {
    TMacListResult out;
    // The device's list is rebuilt from scratch on every call.
    device.MACList.Clear();
    for (std::size_t i = 0; i < macs.size(); ++i) {
        Tmacaddress mac{};
        StrToDec(macs[i], mac);
        TMacAssignment a;
        a.mac = macs[i];
        a.id = static_cast<uint8_t>(2 + i);
        // Slave ID 2 + i and group ID 1 are set by separate requests; each is sent whatever the
        // other's result.
        a.idResult = device.SetIdMACEncap(a.id, mac);
        a.groupResult = device.SetGIdMACEncap(1, mac);
        uint64_t value = 0;
        // The bytes are packed big-endian, first byte highest, so bytes 01 02 give 0x0102.
        for (uint8_t b : mac) value = value << 8 | b;
        // A failed assignment is stored with ID 0 or group 0 in its list entry.
        device.MACList.Add(std::make_unique<TMACObject>(value, a.idResult == meOk ? a.id : 0,
                                                        a.groupResult == meOk ? 1 : 0));
        out.assignments.push_back(a);
    }
    // The addresses, the count and MACList are all set before SendMACList, whose result is
    // reported apart from the assignments.
    device.MACAddresses = macs;
    device.MemDevCount = static_cast<uint16_t>(macs.size());
    out.sendResult = device.SendMACList();
    return out;
}

} // namespace kalvo
