/*
 * Parses MAC address lines from text and keeps TMACObject entries in a vector of owning pointers
 * under a recursive mutex. Each list method holds the lock for its whole body. Loading parses
 * every line before it touches the list, so an error leaves the list unchanged.
 */
#include "model/MacList.h"

#include <algorithm>

namespace kalvo {

uint64_t ParseMACLine(const std::string& text, int line) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string digits =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    auto refuse = [&](const char* why) {
        return EMACListError(line, "line " + std::to_string(line) + ": '" + digits + "' " + why);
    };
    if (digits.empty()) throw refuse("is empty");
    // 16 hexadecimal digits are the most a uint64_t can hold.
    if (digits.size() > 16) throw refuse("has more than 16 hexadecimal digits");
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            throw refuse("is not a hexadecimal MAC address");
        // Each digit shifts in 4 bits, so "0a1b2c3d4e5f" gives 0x0A1B2C3D4E5F.
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

void TMACList::Add(std::unique_ptr<TMACObject> devobj) {
    if (!devobj) return;
    std::lock_guard g(FMACListLock);
    FMACObjectList.push_back(std::move(devobj));
}

void TMACList::Remove(const TMACObject* devobj) {
    std::lock_guard g(FMACListLock);
    std::erase_if(FMACObjectList, [&](const auto& o) { return o.get() == devobj; });
}

void TMACList::LoadFromStringList(const std::vector<std::string>& macaddrlist) {
    std::vector<std::unique_ptr<TMACObject>> loaded;
    for (size_t i = 0; i < macaddrlist.size(); ++i) {
        // Blank lines are skipped but still counted, so the line number in an error is the line in
        // the file.
        if (macaddrlist[i].find_first_not_of(" \t\r\n") == std::string::npos) continue;
        loaded.push_back(
            std::make_unique<TMACObject>(ParseMACLine(macaddrlist[i], static_cast<int>(i + 1))));
    }
    // Parsing happens before the lock is taken, so the lock covers only the appends.
    std::lock_guard g(FMACListLock);
    for (auto& o : loaded) FMACObjectList.push_back(std::move(o));
}

void TMACList::WritetoTMACList(std::unique_ptr<TMACObject> obj, int index) {
    std::lock_guard g(FMACListLock);
    if (index < 0 || static_cast<size_t>(index) >= FMACObjectList.size())
        throw std::out_of_range("MAC list index " + std::to_string(index) + " out of range");
    auto& slot = FMACObjectList[static_cast<size_t>(index)];
    // Assigning the pointer the slot already owns would free it; releasing the incoming owner
    // leaves a single owner.
    if (slot.get() == obj.get()) {
        (void)obj.release(); // the list owns it already
        return;
    }
    slot = std::move(obj);
}

TMACObject* TMACList::ReadFromTMACList(int index) {
    std::lock_guard g(FMACListLock);
    if (index < 0 || static_cast<size_t>(index) >= FMACObjectList.size())
        throw std::out_of_range("MAC list index " + std::to_string(index) + " out of range");
    return FMACObjectList[static_cast<size_t>(index)].get();
}

int TMACList::Count() const {
    std::lock_guard g(FMACListLock);
    return static_cast<int>(FMACObjectList.size());
}

void TMACList::Clear() {
    std::lock_guard g(FMACListLock);
    FMACObjectList.clear();
}

} // namespace kalvo
