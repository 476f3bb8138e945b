#pragma once
// Ethernet MAC addresses with the slave and group address assigned to each,
// as a device workspace reads them from a text file and assigns addresses by
// MAC. The list's lock guards it against the user interface and device
// operations running on other threads; it is re-entrant, so a caller holding
// it (MACObjectListLock) may still call the list's own methods.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvo {

class TMACObject {
public:
    TMACObject() = default;
    explicit TMACObject(uint64_t mac, uint8_t id = 0, uint8_t groupId = 0)
        : FMACAddress(mac), FMBID(id), FMBGID(groupId) {}

    // The 48-bit MAC sits in the low bits.
    uint64_t MACAddress() const { return FMACAddress; }
    void SetMACAddress(uint64_t v) { FMACAddress = v; }
    uint8_t MBId() const { return FMBID; }
    void SetMBId(uint8_t v) { FMBID = v; }
    uint8_t MBGId() const { return FMBGID; }
    void SetMBGId(uint8_t v) { FMBGID = v; }

private:
    uint64_t FMACAddress = 0;
    uint8_t FMBID = 0;
    uint8_t FMBGID = 0;
};

// A line of a MAC list that is not a hexadecimal number of at most 64 bits;
// the message names the line (counted from 1) and its text.
class EMACListError : public std::runtime_error {
public:
    EMACListError(int line, const std::string& message)
        : std::runtime_error(message), FLine(line) {}
    int Line() const { return FLine; }

private:
    int FLine;
};

// One line as a MAC address: hexadecimal digits without separators (spaces
// and a carriage return around them are ignored). Throws EMACListError.
uint64_t ParseMACLine(const std::string& text, int line);

class TMACList {
public:
    TMACList() { FMACObjectList.reserve(16); }
    TMACList(const TMACList&) = delete;
    TMACList& operator=(const TMACList&) = delete;

    void Add(std::unique_ptr<TMACObject> devobj);
    // Removes and frees devobj; an object not in the list is left alone.
    void Remove(const TMACObject* devobj);
    // Appends one object per line with both addresses 0. Blank lines are
    // skipped. Every line is checked before anything is appended, so a bad
    // line (EMACListError) leaves the list as it was.
    void LoadFromStringList(const std::vector<std::string>& macaddrlist);
    // Stores obj at index, freeing the object that was there unless it is
    // the same one. An index outside the list throws std::out_of_range.
    void WritetoTMACList(std::unique_ptr<TMACObject> obj, int index);
    // The object at index (owned by the list); std::out_of_range outside it.
    TMACObject* ReadFromTMACList(int index);
    int Count() const;
    void Clear();

    void MACObjectListLock() { FMACListLock.lock(); }
    void MACObjectListUnLock() { FMACListLock.unlock(); }

private:
    std::vector<std::unique_ptr<TMACObject>> FMACObjectList; // under FMACListLock
    mutable std::recursive_mutex FMACListLock;
};

} // namespace kalvo
