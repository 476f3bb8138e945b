/*
 * Simulates slave devices on a bus for tests. SimDevice answers one request PDU from its own
 * tables and identification objects, and SimBus routes requests by unit id, applies configured
 * faults and renumbers devices. SimBus::handle holds the bus lock while the addressed device, or
 * every device for unit 0, answers; it then moves devices that asked for a new id and walks the
 * fault list, whose counters change on each request that reaches a device. Framing faults are
 * handed back in the Answer for the transport, while reply faults alter the Answer here. Any delay
 * a fault asks for is slept after the lock is released.
 */
#include "sim/SimDevice.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kalvo::sim {

// A fresh device: holding register i reads i, input register i reads 1000 + i, and every third
// discrete input (0, 3, 6, ...) is set.
SimDevice::SimDevice(uint8_t id) : id_(id) {
    coils.resize(0, 4000);
    discreteInputs.resize(0, 4000);
    holding.resize(0, 1000);
    inputRegisters.resize(0, 1000);
    for (uint32_t i = 0; i < holding.size; ++i) holding.values[i] = static_cast<uint16_t>(i);
    for (uint32_t i = 0; i < inputRegisters.size; ++i)
        inputRegisters.values[i] = static_cast<uint16_t>(1000 + i);
    for (uint32_t i = 0; i < discreteInputs.size; ++i) discreteInputs.values[i] = (i % 3) == 0;
    // Objects 0 to 2 also make up the Report Slave ID text.
    identification = {{0x00, "Kalvo Simulations"},
                      {0x01, "SIM-1"},
                      {0x02, "1.0"},
                      {0x03, "http://localhost/"},
                      {0x04, "Simulated device"},
                      {0x05, "SIM"},
                      {0x06, "kalvo-sim"}};
}

Pdu SimDevice::handle(const Pdu& rq, bool broadcast) {
    // A longer request is no frame a device could have received.
    if (rq.empty() || rq.size() > kMaxPdu || service.silent()) return {};
    const uint8_t fc = rq[0];
    // An extension gets the first look at every request. When it answers, the built-in handling is
    // skipped, though a broadcast still returns nothing.
    if (std::optional<Pdu> own = extension ? extension->handle(*this, rq) : std::nullopt)
        return broadcast ? Pdu{} : std::move(*own);
    Pdu reply;
    switch (fc) {
    case 1:
        reply = readBits(rq, coils);
        break;
    case 2:
        reply = readBits(rq, discreteInputs);
        break;
    case 3:
        reply = readWords(rq, holding);
        break;
    case 4:
        reply = readWords(rq, inputRegisters);
        break;
    case 5:
        reply = writeSingleCoil(rq);
        break;
    case 6:
        reply = writeSingleRegister(rq);
        break;
    case 8:
        reply = diagnostics(rq);
        break;
    case 15:
        reply = writeMultipleCoils(rq);
        break;
    case 16:
        reply = writeMultipleRegisters(rq);
        break;
    case 17: {
        // Report Slave ID: the ID, running, and the product as its
        // identification objects name it.
        if (rq.size() != 1) {
            reply = exception(fc, 3);
            break;
        }
        // Whichever of objects 0, 1 and 2 exist are joined with single spaces; missing ones leave
        // no gap.
        std::string text;
        for (uint8_t object : {0x00, 0x01, 0x02})
            if (auto it = identification.find(object); it != identification.end())
                text += (text.empty() ? "" : " ") + it->second;
        // The text is capped at 240 characters so the byte count, 2 + length for the id, the
        // running byte and the text, still fits in one byte.
        text.resize(std::min<size_t>(text.size(), 240));
        reply = {fc, static_cast<uint8_t>(2 + text.size()), id_, 0xFF};
        reply.insert(reply.end(), text.begin(), text.end());
        break;
    }
    case 43:
        reply = encapsulated(rq);
        break;
    case 65:
    case 66:
    case 100:
    case 101:
    case 102:
    case 103:
    case 104:
    case 108:
    case 109:
        // These functions are answered by the device's service object.
        reply = service.handle(*this, rq);
        break;
    default:
        reply = exception(fc, 1);
    }
    // A broadcast runs the full handling so its writes take effect, but the reply is thrown away.
    if (broadcast) return {};
    return reply;
}

Pdu SimDevice::readBits(const Pdu& rq, SimTable<uint8_t>& table) {
    if (rq.size() != 5) return exception(rq[0], 3);
    const uint16_t start = word(rq, 1), count = word(rq, 3);
    if (count < 1 || count > 2000) return exception(rq[0], 3);
    if (!table.contains(start, count)) return exception(rq[0], 2);
    Pdu r{rq[0], static_cast<uint8_t>((count + 7) / 8)};
    // The data bytes are zero-filled first, so only set bits need writing.
    r.resize(2 + r[1], 0);
    for (uint16_t i = 0; i < count; ++i)
        if (table.at(start + i)) r[2 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    return r;
}

Pdu SimDevice::readWords(const Pdu& rq, SimTable<uint16_t>& table) {
    if (rq.size() != 5) return exception(rq[0], 3);
    const uint16_t start = word(rq, 1), count = word(rq, 3);
    if (count < 1 || count > 125) return exception(rq[0], 3);
    if (!table.contains(start, count)) return exception(rq[0], 2);
    // Each register is sent as a word after a byte count of 2 * count, so 125 registers give 250.
    Pdu r{rq[0], static_cast<uint8_t>(2 * count)};
    for (uint16_t i = 0; i < count; ++i) putWord(r, table.at(start + i));
    return r;
}

Pdu SimDevice::writeSingleCoil(const Pdu& rq) {
    if (rq.size() != 5) return exception(rq[0], 3);
    const uint16_t address = word(rq, 1), value = word(rq, 3);
    // Only 0xFF00 (on) and 0x0000 (off) are accepted; the reply echoes the request.
    if (value != 0xFF00 && value != 0x0000) return exception(rq[0], 3);
    if (!coils.contains(address, 1)) return exception(rq[0], 2);
    coils.at(address) = value == 0xFF00;
    return rq;
}

Pdu SimDevice::writeSingleRegister(const Pdu& rq) {
    if (rq.size() != 5) return exception(rq[0], 3);
    const uint16_t address = word(rq, 1);
    if (!holding.contains(address, 1)) return exception(rq[0], 2);
    holding.at(address) = word(rq, 3);
    return rq;
}

Pdu SimDevice::writeMultipleCoils(const Pdu& rq) {
    if (rq.size() < 6) return exception(rq[0], 3);
    const uint16_t start = word(rq, 1), count = word(rq, 3);
    const uint8_t bytes = rq[5];
    // The byte count must match the coil count exactly: 10 coils need 2 bytes and a request of 6 +
    // 2 bytes. Bit i%8 of data byte i/8 sets coil start + i.
    if (count < 1 || count > 1968 || bytes != (count + 7) / 8 || rq.size() != 6u + bytes)
        return exception(rq[0], 3);
    if (!coils.contains(start, count)) return exception(rq[0], 2);
    for (uint16_t i = 0; i < count; ++i) coils.at(start + i) = (rq[6 + i / 8] >> (i % 8)) & 1;
    // The reply is the first five request bytes: function, start and count.
    return Pdu(rq.begin(), rq.begin() + 5);
}

Pdu SimDevice::writeMultipleRegisters(const Pdu& rq) {
    if (rq.size() < 6) return exception(rq[0], 3);
    const uint16_t start = word(rq, 1), count = word(rq, 3);
    const uint8_t bytes = rq[5];
    // For example, 3 registers need byte count 6 and a request of 12 bytes in total.
    if (count < 1 || count > 123 || bytes != 2 * count || rq.size() != 6u + bytes)
        return exception(rq[0], 3);
    if (!holding.contains(start, count)) return exception(rq[0], 2);
    for (uint16_t i = 0; i < count; ++i) holding.at(start + i) = word(rq, 6 + 2 * i);
    return Pdu(rq.begin(), rq.begin() + 5);
}

Pdu SimDevice::diagnostics(const Pdu& rq) {
    if (rq.size() < 3) return exception(rq[0], 3);
    if (word(rq, 1) != 0) return exception(rq[0], 1); // only Return Query Data
    // The echo returns the whole request, data included.
    return rq;
}

Pdu SimDevice::encapsulated(const Pdu& rq) {
    if (rq.size() < 2) return exception(rq[0], 3);
    // Only sub-function 14, read identification, is handled.
    if (rq[1] == 14) return readIdentification(rq);
    return exception(rq[0], 1);
}

// Builds the read-identification reply. Header bytes 4, 5 and 6 hold the more-follows flag, the
// next object id and the object count, and each object follows as id, length and text. Code 4
// returns just the one object asked for, while codes 1, 2 and 3 stream objects from the one asked
// for up to 0x02, 0x7F or 0xFF.
Pdu SimDevice::readIdentification(const Pdu& rq) {
    if (rq.size() != 4) return exception(rq[0], 3);
    const uint8_t code = rq[2], objectId = rq[3];
    if (code < 1 || code > 4) return exception(rq[0], 3);
    Pdu r{43, 14, code, 0x83, 0x00, 0x00, 0x00};
    if (code == 4) {
        auto it = identification.find(objectId);
        if (it == identification.end()) return exception(rq[0], 2);
        r[6] = 1;
        r.push_back(it->first);
        r.push_back(static_cast<uint8_t>(it->second.size()));
        r.insert(r.end(), it->second.begin(), it->second.end());
        return r;
    }
    const uint8_t last = code == 1 ? 0x02 : code == 2 ? 0x7F : 0xFF;
    // An object the device lacks, or one outside the category: the stream
    // starts again at object 0, as the identification rules have it.
    uint8_t first = objectId;
    // For example, code 1 starting at object 5 finds 5 above 0x02, so the stream restarts at 0 and
    // returns objects 0, 1 and 2.
    if (!identification.count(first) || first > last) first = 0x00;
    // Objects that do not fit one reply are continued through "more follows".
    for (auto it = identification.lower_bound(first);
         it != identification.end() && it->first <= last; ++it) {
        const size_t need = 2 + it->second.size();
        // When the next object would push the PDU past kMaxPdu, the reply stops there, sets more
        // follows and names that object as the next one.
        if (r.size() + need > kMaxPdu) {
            r[4] = 0xFF;
            r[5] = it->first;
            break;
        }
        r.push_back(it->first);
        r.push_back(static_cast<uint8_t>(it->second.size()));
        r.insert(r.end(), it->second.begin(), it->second.end());
        ++r[6];
    }
    return r;
}

// ---------------------------------------------------------------- faults

std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
    // Parses NAME[=VALUE][@START][*COUNT], cutting parts off from the right: first everything
    // after '*', then after '@', then after '='. "exception=4@3*2" gives remaining 2, skip 2,
    // value 4 and kind Exception. Because '*' is cut first, a '@' written after it is read by stoi
    // only up to the digits, so "delay*2@3" gives remaining 2 and no start.
    static const std::map<std::string, FaultKind> kinds = {
        {"no-reply", FaultKind::NoReply},
        {"bad-crc", FaultKind::BadChecksum},
        {"bad-checksum", FaultKind::BadChecksum},
        {"bad-lrc", FaultKind::BadChecksum},
        {"wrong-address", FaultKind::WrongAddress},
        {"wrong-function", FaultKind::WrongFunction},
        {"truncated", FaultKind::Truncated},
        {"exception", FaultKind::Exception},
        {"delay", FaultKind::Delay},
        {"split", FaultKind::Split},
        {"wrong-tid", FaultKind::WrongTransactionId},
        {"wrong-length", FaultKind::WrongLength},
        {"drop", FaultKind::Drop}};
    Fault f;
    std::string body = text;
    if (auto star = body.find('*'); star != std::string::npos) {
        try {
            f.remaining = std::stoi(body.substr(star + 1));
        } catch (...) {
            if (error) *error = "bad repeat count in fault: " + text;
            return std::nullopt;
        }
        body.resize(star);
    }
    // "@N": from the Nth request on, so a test can fail one request in the
    // middle of a command.
    if (auto at = body.find('@'); at != std::string::npos) {
        try {
            // skip is the number of requests to let pass: "@1" gives 0, the first request, while
            // "@0" or a non-number gives -1 and an error.
            f.skip = std::stoi(body.substr(at + 1)) - 1;
        } catch (...) {
            f.skip = -1;
        }
        if (f.skip < 0) {
            if (error) *error = "bad start (1 or more) in fault: " + text;
            return std::nullopt;
        }
        body.resize(at);
    }
    std::string name = body;
    if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        try {
            f.value = std::stoi(body.substr(eq + 1));
        } catch (...) {
            if (error) *error = "bad value in fault: " + text;
            return std::nullopt;
        }
    }
    auto it = kinds.find(name);
    if (it == kinds.end()) {
        if (error) *error = "unknown fault: " + name;
        return std::nullopt;
    }
    f.kind = it->second;
    // A split with no value, or with 0, gets 50.
    if (f.kind == FaultKind::Split && f.value == 0) f.value = 50;
    return f;
}

SimDevice& SimBus::add(uint8_t id) {
    std::lock_guard g(lock_);
    // try_emplace leaves an existing device alone, so adding an id already on the bus returns the
    // device that is already there.
    return devices_.try_emplace(id, id).first->second;
}

SimDevice& SimBus::add(const SimDevice& device) {
    std::lock_guard g(lock_);
    // Copies the device in under its own id unless that id is taken, in which case the existing
    // device is returned.
    return devices_.try_emplace(device.id(), device).first->second;
}

SimDevice* SimBus::find(uint8_t id) {
    std::lock_guard g(lock_);
    auto it = devices_.find(id);
    // nullptr when no device has the id.
    return it == devices_.end() ? nullptr : &it->second;
}

void SimBus::tick(double seconds) {
    std::lock_guard g(lock_);
    // Only devices with an extension are advanced.
    for (auto& [id, dev] : devices_)
        if (dev.extension) dev.extension->tick(dev, seconds);
}

// A device given a new slave id answers under it from the next request on;
// an id another device already has is not taken. Only the devices a request
// reached can have one: the addressed one, or all after a broadcast.
void SimBus::moveToNewIds(uint8_t unit) {
    // Moves are gathered before any node moves, so the loop never walks a map it is changing. They
    // apply in ascending old id against the bus as it stands by then: if device 1 wants id 3 and
    // device 3 wants id 4 after one broadcast, 1 stays put because 3 is still taken, and only 3
    // moves to 4.
    std::vector<std::pair<uint8_t, uint8_t>> moves;
    for (auto& [id, dev] : devices_)
        if (unit == 0 || id == unit)
            if (auto to = dev.service.afterReply(); to && *to != id) moves.emplace_back(id, *to);
    for (auto [from, to] : moves) {
        if (devices_.count(to)) continue;
        // Extracting the node and reinserting it under the new key keeps the same device object,
        // and setId updates the id it reports.
        auto node = devices_.extract(from);
        node.key() = to;
        node.mapped().setId(to);
        devices_.insert(std::move(node));
    }
}

void SimBus::addFault(const Fault& f) {
    std::lock_guard g(lock_);
    // Faults are applied in the order they were added.
    faults_.push_back(f);
}

SimBus::Answer SimBus::handle(uint8_t unit, const Pdu& request) {
    std::unique_lock g(lock_);
    Answer a;
    // A broadcast gets no answer: every device handles it with broadcast set and id moves follow,
    // but faults are neither applied nor counted down.
    if (unit == 0) {
        for (auto& [id, dev] : devices_) dev.handle(request, true);
        moveToNewIds(0);
        return a;
    }
    auto it = devices_.find(unit);
    // An unknown unit or an empty request returns the default-built Answer.
    if (it == devices_.end() || request.empty()) return a;
    a.reply = true;
    a.address = unit;
    a.pdu = it->second.handle(request, false);
    a.reply = !a.pdu.empty(); // a device that is restarting answers nothing
    moveToNewIds(unit);
    int delay = 0;
    // Every active fault applies to this one reply in list order, so effects combine: a NoReply
    // and an Exception together still give no reply, and two delays of 100 add up to 200 ms.
    for (auto& f : faults_) {
        // A remaining count of 0 marks a spent fault; a negative count is never counted down, so
        // that fault stays active.
        if (f.remaining == 0) continue;
        // skip counts down only on requests that reach a device, so "@3" lets two such requests
        // through first.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.remaining > 0) --f.remaining;
        switch (f.kind) {
        case FaultKind::NoReply:
            a.reply = false;
            break;
        case FaultKind::WrongAddress:
            // Answers as the next address up, so unit 255 wraps to 0.
            a.address = static_cast<uint8_t>(unit + 1);
            break;
        case FaultKind::WrongFunction:
            // Flips the lowest bit of the function code, so 3 becomes 2.
            a.pdu[0] = static_cast<uint8_t>(a.pdu[0] ^ 0x01);
            break;
        case FaultKind::Exception:
            // Replaces the reply with an exception on the request's function, using the fault's
            // value as the code: "exception=4" on function 3 gives 0x83, 4.
            a.pdu = {static_cast<uint8_t>(request[0] | 0x80), static_cast<uint8_t>(f.value)};
            break;
        case FaultKind::Delay:
            delay += f.value;
            break;
        default:
            a.faults.push_back(f); // framing faults: the transport applies them
        }
    }
    // The lock is released before sleeping, so other threads can reach the bus while this reply is
    // held back.
    g.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return a;
}

} // namespace kalvo::sim
