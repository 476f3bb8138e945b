/*
 * Answers the simulator's service requests, working on the device's SimServiceState. handle
 * answers nonce requests itself, checks and strips any signature, then passes the body to one
 * handler per function code. Each handler checks the sub-function, the exact length, the device
 * type's description keys and the lock, then reads or changes the state and echoes or builds a
 * reply. New id, baud rate and mode are only held as pending until afterReply applies them. Flash
 * writes are staged, a copy marks a restart, and the next lock request turns the staged bytes into
 * the program and silences the device for restartMs.
 */
#include "sim/SimService.h"

#include "common/TextFormat.h"
#include "link/Checksum.h"
#include "link/ModbusTypes.h"
#include "model/DeviceDescription.h"
#include "model/ServiceConstants.h"
#include "sim/SimDescription.h"
#include "sim/SimDevice.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace kalvo::sim {

namespace {

// Sub-function of the access function that fetches a nonce; handle serves it before any signature
// handling.
constexpr uint16_t kSubNonce = 0x0006;
// Number of EEPROM cells of kEepromCellBytes each; addresses in requests count cells, not bytes.
constexpr size_t kEepromCells = 2048;
// Upper bound on the count of one manufacturer register write, the same limit Modbus puts on
// writing multiple registers.
constexpr uint32_t kMaxMfgRegisterWrite = 123;

// The reply that starts like the request: function code and sub-function.
Pdu head(const Pdu& rq) {
    // Precondition: rq holds at least three bytes; every caller checks the size before calling it.
    return {rq[0], rq[1], rq[2]};
}

// The device type's description, when it has one.
const SimTypeSection* typeOf(const SimDevice& d) {
    // Null when the device has no extension or the extension has no type section.
    return d.extension ? d.extension->typeSection() : nullptr;
}
// A boolean service key of the description; a device without one has every service.
bool typeEnables(const SimDevice& d, const char* key) {
    const SimTypeSection* t = typeOf(d);
    // Without a description every key counts as enabled; with one, the key enables only when its
    // value parses to a nonzero integer.
    return !t || ParseDescriptionInteger(t->value(key), 0) != 0;
}
// A list key: the service exists when the list is not empty.
bool typeLists(const SimDevice& d, const char* key) {
    const SimTypeSection* t = typeOf(d);
    return !t || !t->value(key).empty();
}
// A text key of the description compared without case; false without a description.
bool typeSays(const SimDevice& d, const char* key, std::string_view value) {
    const SimTypeSection* t = typeOf(d);
    if (!t) return false;
    // The key's value is folded before comparing, so callers must pass value already in folded
    // form, as the lowercase literals here are.
    return FoldText(t->value(key)) == value;
}
// A type whose manufacturer key says hmac refuses the unsigned forms of manufacturer setters,
// config set and the unsigned restore of manufacturer settings.
bool typeWantsHmac(const SimDevice& d) {
    return typeSays(d, "manufacturer", "hmac");
}
} // namespace

// The generator feeds the user-level challenges; the EEPROM starts with every byte 0xFF, as erased
// memory reads.
SimService::SimService() : rng_(std::random_device{}()) {
    state.eeprom.assign(kEepromCells * kEepromCellBytes, 0xFF);
}

bool SimService::locked() const {
    // A device without a lock is never locked, whatever the locked flag holds.
    return state.hasLock && state.locked;
}

std::optional<uint8_t> SimService::afterReply() {
    // Pending baud and mode become current only here, so the reply to the request that set them is
    // built under the old settings; the pending id is handed back for the caller to apply.
    if (state.pendingBaud) state.baudIndex = *state.pendingBaud;
    if (state.pendingMode) state.modeIndex = *state.pendingMode;
    state.pendingBaud.reset();
    state.pendingMode.reset();
    std::optional<uint8_t> id = state.pendingId;
    state.pendingId.reset();
    return id;
}

Pdu SimService::handle(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // A nonce request is answered straight from the device's auth, before the signature check
    // below.
    if (fc == kFuncAccess && rq.size() >= 3 && word(rq, 1) == kSubNonce) return d.auth.nonce(rq);
    // A signed form is taken only with a good signature, and then without it.
    const bool isSigned = SimAuth::isSigned(rq);
    // A signature that fails verification answers exception 1, as an unknown function would.
    if (isSigned && !d.auth.verify(d.id(), rq)) return exception(fc, 1);
    // The body drops the trailing kSignatureSize bytes, so handlers see the unsigned layout and
    // learn from isSigned which form arrived.
    const Pdu body = isSigned ? Pdu(rq.begin(), rq.end() - SimAuth::kSignatureSize) : rq;
    switch (fc) {
    case kFuncComm:
        return comm(d, body);
    case kFuncClock:
        return trim(d, body);
    case kFuncAccess:
        return access(d, body);
    case kFuncMemory:
        return memory(d, body, isSigned);
    case kFuncSystem:
        return system(d, body);
    case kFuncManufacturer:
        return manufacturer(d, body, isSigned);
    case kFuncFlash:
        return flash(d, body);
    case kFuncEncapsulation:
        return encapsulation(d, body);
    case kFuncConfig:
        return config(d, body, isSigned);
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 65

Pdu SimService::comm(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // Every sub-function needs its two-byte number; a shorter request answers exception 3.
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    // sized(n) holds when exactly n data bytes follow the sub-function, e.g. sized(2) means a
    // 5-byte request.
    auto sized = [&](size_t n) { return rq.size() == 3 + n; };
    auto ack = [&] { return head(rq); };
    auto get = [&](uint16_t v) {
        Pdu r = head(rq);
        putWord(r, v);
        return r;
    };
    // Sub-functions numbered at or below kSubSetGIdSn are refused while the device is locked.
    const bool isProtected = sub <= kSubSetGIdSn;
    if (isProtected && locked()) return exception(fc, kLockedException);
    switch (sub) {
    case kSubSetId:
        if (!sized(2)) return exception(fc, 3);
        // Only 1 to 247 are accepted as a unit id; 0 or 248 answers exception 3.
        if (word(rq, 3) < 1 || word(rq, 3) > 247) return exception(fc, 3);
        // Held as pending: d.id() keeps the old id until afterReply hands it over.
        state.pendingId = static_cast<uint8_t>(word(rq, 3));
        return ack();
    case kSubSetBaudrate:
    case kSubSetMode:
        if (!sized(2)) return exception(fc, 3);
        // The value is an index into the baud or mode table, so it must be below that table's
        // count.
        if (word(rq, 3) >= (sub == kSubSetBaudrate ? kBaudCount : kTransModeCount))
            return exception(fc, 3);
        (sub == kSubSetBaudrate ? state.pendingBaud : state.pendingMode) = word(rq, 3);
        return ack();
    case kSubSetIdSn:
    case kSubSetGIdSn:
        if (!sized(6)) return exception(fc, 3);
        // Meant for the device with that serial number; the others keep quiet.
        if (dword(rq, 5) != d.serialNumber) return exception(fc, 2);
        // A group id takes any 16-bit value, while a unit id must still fall in 1 to 247.
        if (sub == kSubSetGIdSn)
            state.groupId = word(rq, 3);
        else if (word(rq, 3) < 1 || word(rq, 3) > 247)
            return exception(fc, 3);
        else
            state.pendingId = static_cast<uint8_t>(word(rq, 3));
        return ack();
    case kSubSetGId:
        if (!sized(2)) return exception(fc, 3);
        state.groupId = word(rq, 3);
        return ack();
    case kSubSetIdMAC:
    case kSubSetGIdMAC: {
        // Data is a two-byte id at offset 3 followed by the MAC compared from offset 5; a MAC that
        // differs answers exception 2.
        if (!sized(10)) return exception(fc, 3);
        if (!std::equal(state.mac.begin(), state.mac.end(), rq.begin() + 5))
            return exception(fc, 2);
        const uint16_t id = word(rq, 3);
        if (sub == kSubSetGIdMAC)
            state.groupId = id;
        else if (id < 1 || id > 247)
            return exception(fc, 3);
        else
            state.pendingId = static_cast<uint8_t>(id);
        return ack();
    }
    case kSubSendMACList: {
        // The MAC list is only served to types with UDP encapsulation enabled.
        if (!typeEnables(d, "ecapsulation_udp")) return exception(fc, 1);
        if (rq.size() < 5) return exception(fc, 3);
        // Each entry takes 8 bytes after the count word, e.g. n = 2 needs 5 + 16 = 21 bytes.
        const size_t n = word(rq, 3);
        if (rq.size() != 5 + 8 * n) return exception(fc, 3);
        state.macList.assign(n, SimMac{});
        for (size_t i = 0; i < n; ++i)
            std::copy_n(rq.begin() + 5 + static_cast<std::ptrdiff_t>(8 * i), 8,
                        state.macList[i].begin());
        // The list is replaced whole and the request is echoed as the reply.
        return Pdu(rq);
    }
    case kSubGetId:
        // The getters take no data and answer the head with one word.
        return sized(0) ? get(d.id()) : exception(fc, 3);
    case kSubGetBaudrate:
        return sized(0) ? get(state.baudIndex) : exception(fc, 3);
    case kSubGetMode:
        return sized(0) ? get(state.modeIndex) : exception(fc, 3);
    case kSubGetGId:
        return sized(0) ? get(state.groupId) : exception(fc, 3);
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 66 (without a device type)

Pdu SimService::trim(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // A request without the trim sub-function answers exception 1, as if the function did not
    // exist.
    if (rq.size() < 3 || word(rq, 1) != kSubTrim) return exception(fc, 1);
    if (!typeEnables(d, "calibrate")) return exception(fc, 1);
    // Exactly two words follow: one action for each of the two trims.
    if (rq.size() != 7) return exception(fc, 3);
    if (locked()) return exception(fc, kLockedException);
    state.trimA = word(rq, 3);
    state.trimB = word(rq, 5);
    // Action 1 lowers and 2 raises the trim, clamped to ±kTrimRange; 5 zeroes it; 6 stores it and
    // counts the store; any other value leaves it alone. At kTrimRange, action 2 keeps it there.
    for (int q = 0; q < 2; ++q) {
        int& at = state.trim[static_cast<size_t>(q)];
        switch (q == 0 ? state.trimA : state.trimB) {
        case 1:
            at = std::max(at - 1, -SimServiceState::kTrimRange);
            break;
        case 2:
            at = std::min(at + 1, SimServiceState::kTrimRange);
            break;
        case 5:
            at = 0;
            break;
        case 6:
            state.storedTrim[static_cast<size_t>(q)] = at;
            ++state.trimStores;
            break;
        default:
            break;
        }
    }
    // The request is echoed after both actions have run.
    return Pdu(rq);
}

// ---------------------------------------------------------------- 100

Pdu SimService::access(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    switch (sub) {
    case kSubUnlock:
        // A device without a lock answers exception 1 to unlock.
        if (!state.hasLock) return exception(fc, 1);
        // The data must be exactly the access code; a wrong length or byte answers exception 3.
        if (rq.size() != 3 + kUnlockAccessCode.size() ||
            !std::equal(kUnlockAccessCode.begin(), kUnlockAccessCode.end(), rq.begin() + 3))
            return exception(fc, 3);
        state.locked = false;
        return Pdu(rq);
    case kSubLock:
        // A programmed device restarts after answering, lock or no lock.
        if (state.restartPending && rq.size() == 3) restartWithProgrammedImage(d);
        if (!state.hasLock) return exception(fc, 1);
        if (rq.size() != 3) return exception(fc, 3);
        state.locked = true;
        return Pdu(rq);
    case kSubGetUserLevels: {
        if (rq.size() != 3) return exception(fc, 3);
        Pdu r = head(rq);
        // Reply: the four-byte mask of available levels, then the current level byte.
        putDWord(r, state.userLevels);
        r.push_back(state.userLevel);
        return r;
    }
    case kSubUserChallenge: {
        if (rq.size() != 3) return exception(fc, 3);
        // A fresh random challenge replaces any earlier one that went unanswered.
        state.challenge = static_cast<uint32_t>(rng_());
        Pdu r = head(rq);
        putDWord(r, *state.challenge);
        return r;
    }
    case kSubUserResponse: {
        if (rq.size() != 6) return exception(fc, 3);
        // One answer per challenge, right or wrong.
        const std::optional<uint32_t> challenge = state.challenge;
        state.challenge.reset();
        // The level must be 0 to 31 so the shift stays within 32 bits, and its bit must be set in
        // userLevels.
        const uint8_t level = rq[5];
        if (!challenge || level > 31 || (state.userLevels & (1u << level)) == 0)
            return exception(fc, 3);
        // The expected answer is picked from the table by (challenge + level) modulo its size,
        // e.g. challenge 10 and level 3 give index 13 modulo the size.
        if (word(rq, 3) != kUserLevelResponses[(*challenge + level) % kUserLevelResponses.size()])
            return exception(fc, 3);
        // The level changes only on a matching answer; a wrong one leaves the current level.
        state.userLevel = level;
        return Pdu(rq);
    }
    case kSubGetUserLevel: {
        if (rq.size() != 3) return exception(fc, 3);
        Pdu r = head(rq);
        r.push_back(state.userLevel);
        return r;
    }
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 101

void SimService::restoreManufacturerSettings() {
    state.scaleU = state.factory.scaleU;
    state.scaleI = state.factory.scaleI;
    state.flags = state.factory.flags;
    state.refCal[0] = state.factory.refCal[0];
    state.refCal[1] = state.factory.refCal[1];
    state.extensionBoard = state.factory.extensionBoard;
    state.config = state.factory.config;
}

Pdu SimService::memory(SimDevice& d, const Pdu& rq, bool isSigned) {
    const uint8_t fc = rq[0];
    if (isSigned) {
        // The signed restore of manufacturer settings: the byte 0x9A alone.
        if (rq.size() != 2) return exception(fc, 3);
        if (locked()) return exception(fc, kLockedException);
        restoreManufacturerSettings();
        return Pdu(rq);
    }
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    const size_t eepromBytes = state.eeprom.size();
    // Bytes 3 to 6 taken big-endian as one key, e.g. 00 01 01 02 gives 0x00010102.
    auto matrixKey = [&] {
        return static_cast<uint32_t>(rq[3]) << 24 | static_cast<uint32_t>(rq[4]) << 16 |
               static_cast<uint32_t>(rq[5]) << 8 | rq[6];
    };
    const bool isMatrix = sub == kSubSetMatrix || sub == kSubStoreMatrix || sub == kSubGetMatrix ||
                          sub == kSubRestoreMatrix;
    // The matrix sub-functions exist only for types that can calibrate.
    if (isMatrix && !typeEnables(d, "calibrate")) return exception(fc, 1);
    // Sub-functions below 0x80 and the restore are refused while locked; the reads remain open.
    const bool isProtected = sub < 0x0080 || sub == kSubRestoreMfgSettings;
    if (isProtected && locked()) return exception(fc, kLockedException);
    switch (sub) {
    case kSubWriteEeprom: {
        if (rq.size() != 7) return exception(fc, 3);
        // The cell index times the cell size gives the byte offset; cell 2048 lands on the end of
        // the EEPROM and answers exception 2.
        const size_t at = size_t{word(rq, 3)} * kEepromCellBytes;
        if (at + 2 > eepromBytes) return exception(fc, 2);
        state.eeprom[at] = rq[5];
        state.eeprom[at + 1] = rq[6];
        return Pdu(rq);
    }
    case kSubWriteMemory:
    case kSubWriteMemory2:
        if (rq.size() != 9) return exception(fc, 3);
        if (sub == kSubWriteMemory) {
            // The byte memory only takes values up to 0xFF; memory2 keeps whole words. Both are
            // sparse maps keyed by the 32-bit address.
            if (word(rq, 7) > 0xFF) return exception(fc, 3);
            state.memory[dword(rq, 3)] = static_cast<uint8_t>(word(rq, 7));
        } else {
            state.memory2[dword(rq, 3)] = word(rq, 7);
        }
        return Pdu(rq);
    case kSubWriteEepromBytes: {
        if (rq.size() < 8) return exception(fc, 3);
        const size_t count = word(rq, 5);
        // The byte count at offset 7 must equal the count word and the bytes that follow, which
        // also caps it at 255.
        if (rq[7] != count || rq.size() != 8 + count) return exception(fc, 3);
        const size_t at = size_t{word(rq, 3)} * kEepromCellBytes;
        if (at + count > eepromBytes) return exception(fc, 2);
        std::copy(rq.begin() + 8, rq.end(), state.eeprom.begin() + static_cast<std::ptrdiff_t>(at));
        // The reply echoes the sub-function, address and count, without the byte count and the
        // data.
        return Pdu(rq.begin(), rq.begin() + 7);
    }
    case kSubSetMatrix:
        // Byte 5 must be 0 or 1, and with 1 the value must also be 0 or 1.
        if (rq.size() != 9 || rq[5] > 1) return exception(fc, 3);
        if (rq[5] == 1 && word(rq, 7) > 1) return exception(fc, 3);
        state.matrix[matrixKey()] = word(rq, 7);
        return Pdu(rq);
    case kSubStoreMatrix:
        if (rq.size() != 3) return exception(fc, 3);
        // Store and restore copy the whole matrix map.
        state.storedMatrix = state.matrix;
        return Pdu(rq);
    case kSubRestoreMatrix:
        if (rq.size() != 3) return exception(fc, 3);
        state.matrix = state.storedMatrix;
        return Pdu(rq);
    case kSubRestoreMfgSettings:
        // Types with hmac take the restore only in its signed form, handled at the top of this
        // function.
        if (typeWantsHmac(d)) return exception(fc, 1);
        if (rq.size() != 3 + kUnlockAccessCode.size() ||
            !std::equal(kUnlockAccessCode.begin(), kUnlockAccessCode.end(), rq.begin() + 3))
            return exception(fc, 3);
        restoreManufacturerSettings();
        return Pdu(rq);
    case kSubReadEeprom: {
        if (rq.size() != 5) return exception(fc, 3);
        const size_t at = size_t{word(rq, 3)} * kEepromCellBytes;
        if (at + 2 > eepromBytes) return exception(fc, 2);
        // The reply is the request echoed with the cell's two bytes appended.
        Pdu r(rq);
        r.push_back(state.eeprom[at]);
        r.push_back(state.eeprom[at + 1]);
        return r;
    }
    case kSubReadMemory:
    case kSubReadMemory2: {
        if (rq.size() != 7) return exception(fc, 3);
        Pdu r(rq);
        const uint32_t a = dword(rq, 3);
        if (sub == kSubReadMemory) {
            auto it = state.memory.find(a);
            // An address never written reads as 0, in both memories.
            putWord(r, it == state.memory.end() ? 0 : it->second);
        } else {
            auto it = state.memory2.find(a);
            putWord(r, it == state.memory2.end() ? 0 : it->second);
        }
        return r;
    }
    case kSubReadEepromBytes: {
        if (rq.size() != 7) return exception(fc, 3);
        const size_t count = word(rq, 5);
        const size_t at = size_t{word(rq, 3)} * kEepromCellBytes;
        // The count must fit the single length byte of the reply.
        if (count > 255) return exception(fc, 3);
        if (at + count > eepromBytes) return exception(fc, 2);
        Pdu r = head(rq);
        r.push_back(static_cast<uint8_t>(count));
        r.insert(r.end(), state.eeprom.begin() + static_cast<std::ptrdiff_t>(at),
                 state.eeprom.begin() + static_cast<std::ptrdiff_t>(at + count));
        return r;
    }
    case kSubGetMatrix: {
        // The key is read from the request as set matrix writes it, so a value stored by set
        // matrix reads back under the same bytes.
        if (rq.size() != 7 || rq[5] > 1) return exception(fc, 3);
        Pdu r(rq);
        auto it = state.matrix.find(matrixKey());
        putWord(r, it == state.matrix.end() ? 0 : it->second);
        return r;
    }
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 102

Pdu SimService::system(SimDevice& /*d*/, const Pdu& rq) {
    const uint8_t fc = rq[0];
    if (rq.size() < 3) return exception(fc, 3);
    switch (word(rq, 1)) {
    case kSubResetRectifier:
        // A reset needs the access code as its data.
        if (rq.size() != 3 + kUnlockAccessCode.size() ||
            !std::equal(kUnlockAccessCode.begin(), kUnlockAccessCode.end(), rq.begin() + 3))
            return exception(fc, 3);
        // A restart: volatile state starts over.
        ++state.resets;
        // Like a restart: locked is set, the user level drops to 0 and any open challenge is
        // dropped; locked() stays false on a device without a lock.
        state.locked = true;
        state.userLevel = 0;
        state.challenge.reset();
        return Pdu(rq);
    case kSubGetSysInfo: {
        if (rq.size() != 3) return exception(fc, 3);
        Pdu r = head(rq);
        // Reply: the stored system bytes, then four words, of which the third and fourth are the
        // live reset and peak-reset counts.
        r.insert(r.end(), state.sysBytes.begin(), state.sysBytes.end());
        std::array<uint16_t, 4> w = state.sysWords;
        w[2] = state.resets;
        w[3] = state.peakResets;
        for (uint16_t v : w) putWord(r, v);
        return r;
    }
    case kSubResetPeaks: {
        if (rq.size() != 3) return exception(fc, 3);
        // Each peak reset is counted, and that count shows in the system info; the reply carries a
        // zero word.
        ++state.peakResets;
        Pdu r = head(rq);
        putWord(r, 0);
        return r;
    }
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 103

Pdu SimService::manufacturer(SimDevice& d, const Pdu& rq, bool isSigned) {
    const uint8_t fc = rq[0];
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    // Signed forms carry the sub-function shifted by kSubSignedOffset; plain is always the
    // unsigned number.
    const uint16_t plain = isSigned ? static_cast<uint16_t>(sub - kSubSignedOffset) : sub;
    // Number of data bytes after the sub-function.
    const size_t data = rq.size() - 3;
    // The writes of the manufacturer tables exist in their signed form only.
    if (sub == kSubWriteMfgCoil || sub == kSubWriteMfgRegister || sub == kSubWriteMfgRegisters)
        return manufacturerTables(d, rq, sub);
    if (!isSigned && (sub == kSubReadMfgCoils || sub == kSubReadMfgRegisters))
        return manufacturerTables(d, rq, sub);

    // What the type has: the flag and extension-board dialogs need their lists.
    switch (plain & 0x7F) {
    // The switch is on the low seven bits, so a getter, which differs from its setter only above
    // them, passes the same gate.
    case kSubSetScales:
        if (!typeEnables(d, "set_scales")) return exception(fc, 1);
        break;
    case kSubSetSerialNumber:
        // Only setting the serial number is gated; reading it is always available once the
        // function is.
        if (plain < 0x80 && !typeEnables(d, "set_serialnumber")) return exception(fc, 1);
        break;
    case kSubSetFlags:
        if (!typeLists(d, "flags")) return exception(fc, 1);
        break;
    case kSubSetRefCal:
        if (!typeEnables(d, "calibrate")) return exception(fc, 1);
        break;
    case kSubSetExtensionBoard:
        if (!typeLists(d, "extension_board")) return exception(fc, 1);
        break;
    default:
        return exception(fc, 1);
    }

    if (plain < 0x80) {
        if (!isSigned && typeWantsHmac(d)) return exception(fc, 1);
        // Exact data length per setter, indexed by the setter's own sub-function number; setting
        // the scales, for instance, reads two double words.
        static const size_t sizes[] = {8, 4, 2, 2, 0, 2};
        // The length is checked before the lock, so a badly sized setter answers exception 3 even
        // while locked.
        if (data != sizes[plain]) return exception(fc, 3);
        if (locked()) return exception(fc, kLockedException);
        switch (plain) {
        case kSubSetScales:
            state.scaleU = dword(rq, 3);
            state.scaleI = dword(rq, 7);
            break;
        case kSubSetSerialNumber:
            // The serial number lives on the device itself, where the comm sub-functions that
            // address by serial number compare against it.
            d.serialNumber = dword(rq, 3);
            break;
        case kSubSetFlags:
            state.flags = word(rq, 3);
            break;
        case kSubSetRefCal:
            // The two calibration values are signed bytes; the getter sends them back as raw
            // bytes.
            state.refCal[0] = static_cast<int8_t>(rq[3]);
            state.refCal[1] = static_cast<int8_t>(rq[4]);
            break;
        default:
            state.extensionBoard = word(rq, 3);
            break;
        }
        return Pdu(rq);
    }
    // Getters take no data after the sub-function.
    if (data != 0) return exception(fc, 3);
    Pdu r = head(rq);
    switch (plain) {
    case kSubGetScales:
        putDWord(r, state.scaleU);
        putDWord(r, state.scaleI);
        break;
    case kSubGetSerialNumber:
        putDWord(r, d.serialNumber);
        break;
    case kSubGetFlags:
        putWord(r, state.flags);
        break;
    case kSubGetRefCal:
        r.push_back(static_cast<uint8_t>(state.refCal[0]));
        r.push_back(static_cast<uint8_t>(state.refCal[1]));
        break;
    case kSubGetExtensionBoard:
        putWord(r, state.extensionBoard);
        break;
    default:
        return exception(fc, 1);
    }
    return r;
}

// Coils and holding registers of the manufacturer: the type's own tables, or
// a small table of each from address 0 for a device without a type.
Pdu SimService::manufacturerTables(SimDevice& d, const Pdu& rq, uint16_t sub) {
    const uint8_t fc = rq[0];
    SimTable<uint8_t> ownCoils;
    SimTable<uint16_t> ownHolding;
    // A type that has its own manufacturer tables is served from them.
    SimTable<uint8_t>* coils = d.extension ? d.extension->manufacturerCoils() : nullptr;
    SimTable<uint16_t>* holding = d.extension ? d.extension->manufacturerHolding() : nullptr;
    // Otherwise the state's vector is swapped into a local table so both cases share one code
    // path; it is swapped back after run.
    if (!coils) {
        ownCoils.size = static_cast<uint32_t>(state.mfgCoils.size());
        ownCoils.values.swap(state.mfgCoils);
        coils = &ownCoils;
    }
    if (!holding) {
        ownHolding.size = static_cast<uint32_t>(state.mfgHolding.size());
        ownHolding.values.swap(state.mfgHolding);
        holding = &ownHolding;
    }
    auto run = [&]() -> Pdu {
        const bool isRead = sub == kSubReadMfgCoils || sub == kSubReadMfgRegisters;
        // Writes are refused while locked; reads remain open.
        if (!isRead && locked()) return exception(fc, kLockedException);
        switch (sub) {
        case kSubWriteMfgCoil: {
            // The coil value must be FF00 for on or 0000 for off, as in a Modbus single-coil
            // write.
            if (rq.size() != 7 || (rq[5] != 0xFF && rq[5] != 0) || rq[6] != 0)
                return exception(fc, 3);
            const uint16_t a = word(rq, 3);
            // An address outside the table answers exception 2.
            if (!coils->contains(a, 1)) return exception(fc, 2);
            coils->at(a) = rq[5] == 0xFF;
            return Pdu(rq);
        }
        case kSubWriteMfgRegister: {
            if (rq.size() != 7) return exception(fc, 3);
            const uint16_t a = word(rq, 3);
            if (!holding->contains(a, 1)) return exception(fc, 2);
            holding->at(a) = word(rq, 5);
            return Pdu(rq);
        }
        case kSubWriteMfgRegisters: {
            if (rq.size() < 8) return exception(fc, 3);
            const uint16_t start = word(rq, 3), count = word(rq, 5);
            // With count 2, for instance, byte 7 must be 4 and the request 12 bytes long.
            if (count < 1 || count > kMaxMfgRegisterWrite || rq[7] != 2 * count ||
                rq.size() != 8u + 2u * count)
                return exception(fc, 3);
            if (!holding->contains(start, count)) return exception(fc, 2);
            for (uint32_t i = 0; i < count; ++i) holding->at(start + i) = word(rq, 8 + 2 * i);
            // The reply echoes the sub-function, the start and the count.
            return Pdu(rq.begin(), rq.begin() + 7);
        }
        default: {
            // Reads, from the type's tables or the plain device's own.
            if (rq.size() != 7) return exception(fc, 3);
            const bool bits = sub == kSubReadMfgCoils;
            const uint16_t start = word(rq, 3), count = word(rq, 5);
            // A read asks for 1 to 1856 coils or 1 to 125 registers.
            if (count < 1 || count > (bits ? 1856 : 125)) return exception(fc, 3);
            if (bits ? !coils->contains(start, count) : !holding->contains(start, count))
                return exception(fc, 2);
            // For instance, 10 coils pack into 2 bytes and 3 registers take 6.
            const size_t bytes = bits ? (count + 7u) / 8u : 2u * count;
            // Laid out as the typed devices answer: sub-function low byte,
            // byte count, a spare byte, then the bits or words.
            Pdu r{fc, rq[2], static_cast<uint8_t>(bytes), 0};
            if (bits) {
                r.resize(4 + bytes, 0);
                for (uint32_t i = 0; i < count; ++i)
                    if (coils->at(start + i)) r[4 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            } else {
                for (uint32_t i = 0; i < count; ++i) putWord(r, holding->at(start + i));
            }
            return r;
        }
        }
    };
    Pdu reply = run();
    // The vectors go back into the state, carrying any writes made through the local tables.
    if (coils == &ownCoils) state.mfgCoils.swap(ownCoils.values);
    if (holding == &ownHolding) state.mfgHolding.swap(ownHolding.values);
    return reply;
}

// ---------------------------------------------------------------- 104

namespace {
// The programmable area as image ranges [from, to) in device order.
std::vector<std::pair<uint64_t, uint64_t>> flashSegments(const SimServiceState& s) {
    // Each record marks a range kept out of the image; sorted by start, the gaps between records
    // form the programmable area.
    auto records = s.boundaries;
    std::sort(records.begin(), records.end());
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    uint64_t at = 0;
    for (auto [from, to] : records) {
        // A record that starts behind the walk is skipped whole, even when its end reaches
        // further.
        if (from < at) continue; // behind the walk: a record applies once
        if (from > at) segments.emplace_back(at, from);
        // A record ending at 0 closes the area at its start.
        if (to == 0) return segments;
        at = to;
    }
    // After the last record the area runs up to 2^32. Example: records [0x0, 0x1000) and [0x8000,
    // 0x9000) give [0x1000, 0x8000) and [0x9000, 2^32).
    segments.emplace_back(at, uint64_t{1} << 32);
    return segments;
}
} // namespace

bool SimService::silent() const {
    // Silent until restartMs has passed since a programmed restart.
    return std::chrono::steady_clock::now() < state.silentUntil;
}

uint64_t SimService::flashCapacity() const {
    uint64_t n = 0;
    // With no boundary records the capacity is the whole 2^32 bytes.
    for (auto [from, to] : flashSegments(state)) n += to - from;
    return n;
}

std::optional<uint32_t> SimService::imageAddress(uint32_t index) const {
    uint64_t left = index;
    for (auto [from, to] : flashSegments(state)) {
        // Image indexes run through the segments in order; with the example segments, index 0x7000
        // maps to 0x9000.
        if (left < to - from) return static_cast<uint32_t>(from + left);
        left -= to - from;
    }
    return std::nullopt;
}

// After the lock that follows a copy: the copied bytes become the program,
// the device goes quiet while it starts them and then names the new build.
void SimService::restartWithProgrammedImage(SimDevice& d) {
    state.restartPending = false;
    state.programmed.clear();
    std::vector<uint8_t> bytes;
    // Only staged bytes below the copied count that map to an address in the area are programmed,
    // in index order.
    for (auto [index, value] : state.staging)
        if (index < state.copied)
            if (auto at = imageAddress(index)) {
                state.programmed[*at] = value;
                bytes.push_back(value);
            }
    state.staging.clear();
    ++state.restarts;
    char version[32];
    // The new build name is the CRC16 of the programmed bytes in four hex digits.
    std::snprintf(version, sizeof version, "build %04X", Crc16(bytes.data(), bytes.size()));
    d.identification[0x02] = version;
    d.identification[0x81] = version;
    // The device comes back locked and stays silent until the restart time has passed.
    state.locked = true;
    state.silentUntil =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(state.restartMs);
}

Pdu SimService::flash(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    // A type whose firmware_update key does not say modbus refuses the function; a device without
    // a description takes it.
    if (typeOf(d) && !typeSays(d, "firmware_update", "modbus")) return exception(fc, 1);
    if (rq.size() < 3) return exception(fc, 3);
    const uint16_t sub = word(rq, 1);
    Pdu r = head(rq);
    switch (sub) {
    case kSubFlashAlgorithm:
        if (rq.size() != 3) return exception(fc, 3);
        putWord(r, state.flashAlgorithm);
        return r;
    case kSubMemBoundaries:
        if (rq.size() != 3) return exception(fc, 3);
        // The records are reported as stored, unsorted, each as two double words.
        for (auto [from, to] : state.boundaries) {
            putDWord(r, from);
            putDWord(r, to);
        }
        return r;
    case kSubWriteBin: {
        if (rq.size() < 7) return exception(fc, 3);
        if (locked()) return exception(fc, kLockedException);
        const uint32_t at = dword(rq, 3);
        // Data bytes follow the four-byte image index.
        const size_t n = rq.size() - 7;
        // A countdown to an injected failure: with 3, the third write answers blockFailStatus and
        // stages nothing; 0 disables it.
        if (state.blockFailAt > 0 && --state.blockFailAt == 0) {
            putWord(r, state.blockFailStatus);
            return r;
        }
        // Status 1: the block does not fit the programmable area.
        const bool inside = uint64_t{at} + n <= flashCapacity();
        if (inside)
            for (size_t i = 0; i < n; ++i) state.staging[at + static_cast<uint32_t>(i)] = rq[7 + i];
        putWord(r, inside ? 0 : 1);
        return r;
    }
    case kSubCopyBin: {
        if (rq.size() != 7) return exception(fc, 3);
        if (locked()) return exception(fc, kLockedException);
        // Status 2: nothing staged, a count past the area, or staged bytes
        // the count would leave out.
        const uint32_t count = dword(rq, 3);
        // The count must cover every staged byte: with bytes staged up to index 99 the count must
        // be at least 100.
        const bool good = !state.staging.empty() && count <= flashCapacity() &&
                          state.staging.rbegin()->first < count;
        if (good) {
            state.copied = count;
            // The restart itself waits for the next lock request.
            state.restartPending = true;
        }
        putWord(r, good ? 0 : 2);
        return r;
    }
    default:
        return exception(fc, 1);
    }
}

// ---------------------------------------------------------------- 108

Pdu SimService::encapsulation(SimDevice& d, const Pdu& rq) {
    const uint8_t fc = rq[0];
    if (!typeEnables(d, "ecapsulation_udp")) return exception(fc, 1);
    // Layout: kind word at 1, flags word at 3, a unit byte at 5, then the inner function code and
    // data.
    if (rq.size() < 7 || word(rq, 1) != kEncapsulationKind) return exception(fc, 3);
    const uint16_t flags = word(rq, 3);
    const Pdu inner(rq.begin() + 6, rq.end()); // function code and data
    Pdu r(rq.begin(), rq.begin() + 6);         // header and unit
    if (flags == kEncapsulationFlagsMac) {
        // Only the MAC-addressed assignments travel this way.
        if (inner.size() < 3 || inner[0] != kFuncComm ||
            (word(inner, 1) != kSubSetIdMAC && word(inner, 1) != kSubSetGIdMAC))
            return exception(fc, 3);
        // MAC assignments go straight to comm, without handle's signature step.
        Pdu answer = comm(d, inner);
        r.insert(r.end(), answer.begin(), answer.end());
        return r;
    }
    // A plain tunnel needs zero flags and a non-empty inner frame, and cannot nest another
    // encapsulation.
    if (flags != 0 || inner.empty() || inner[0] == kFuncEncapsulation) return exception(fc, 3);
    // A tunnelled frame: this device is the only one behind itself.
    Pdu answer = d.handle(inner, false);
    r.insert(r.end(), answer.begin(), answer.end());
    return r;
}

// ---------------------------------------------------------------- 109

Pdu SimService::config(SimDevice& d, const Pdu& rq, bool isSigned) {
    const uint8_t fc = rq[0];
    // This function carries its sub-function as a single byte at offset 1, not as a word.
    if (rq.size() < 2) return exception(fc, 3);
    if (!typeLists(d, "config")) return exception(fc, 1);
    // Signed forms shift that byte by kSubSignedConfigOffset; plain is the unsigned number.
    const uint8_t plain = isSigned ? static_cast<uint8_t>(rq[1] - kSubSignedConfigOffset) : rq[1];
    if (plain == kSubSetConfig) {
        if (!isSigned && typeWantsHmac(d)) return exception(fc, 1);
        if (rq.size() != 4) return exception(fc, 3);
        if (locked()) return exception(fc, kLockedException);
        // The configuration word follows the sub-function byte, at offset 2.
        state.config = word(rq, 2);
        return Pdu(rq);
    }
    if (plain != kSubGetConfig) return exception(fc, 1);
    if (rq.size() != 2) return exception(fc, 3);
    // Reply: function code, the sub-function byte as received, then the configuration word.
    Pdu r{fc, rq[1]};
    putWord(r, state.config);
    return r;
}

} // namespace kalvo::sim
