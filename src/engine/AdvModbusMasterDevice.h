#pragma once
// A master device whose register set comes from the description store or
// from the device itself, with the maker's extra tables (string registers,
// manufacturer coils and registers), extended identification, register
// discovery, event log, clock, non-volatile store and access lock.
#include "common/IniFilesExt.h"
#include "common/TextFormat.h"
#include "engine/DeviceAuth.h"
#include "model/DeviceDescription.h"
#include "model/MacList.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

class TEncapsulationServer;

struct TLoggedMessage {
    int32_t MessageNr = 0;  // event code, -128..127
    uint32_t Timestamp = 0; // seconds since the device powered up
};
using TLoggedMessages = std::vector<TLoggedMessage>;

// ---- service transactions: types (ServiceTransactions.cpp)

// A set flag selects the signed form of that manufacturer function.
enum TManufFunction : int {
    mfgFuncSetScales = 0,
    mfgFuncSetSN = 1,
    mfgFuncSetFlags = 2,
    mfgSetRefCal = 3,
    mfg_FuncSetExtBrd = 5,
    mfgFuncGetScales = 6,
    mfgFuncGetSN = 7,
    mfgFuncGetFlags = 8,
    mfgGetRefCal = 9,
    mfgFuncGetExtBrd = 10,
    mfgFuncSetConfigReg = 11,
    mfgFuncGetConfigReg = 12,
    mfgFuncRestMfgSettings = 13,
};
using TManufFunctions = uint16_t; // bit n for TManufFunction n
constexpr TManufFunctions ManufFlag(TManufFunction f) {
    return static_cast<TManufFunctions>(1u << f);
}
// A collection's limit of registers per request when the description sets none.
constexpr int64_t kDefaultRegisterTransLim = 255;
// Every setting function and the restore of manufacturer settings.
constexpr TManufFunctions kAllManufSettingsHMAC = 0x283F;

// AllManufSettingsHMAC: true sets exactly the flags of kAllManufSettingsHMAC,
// false clears every flag; reads back what was last assigned.
class TManufHmacSwitch {
public:
    explicit TManufHmacSwitch(std::atomic<TManufFunctions>& flags) : FFlags(flags) {}
    TManufHmacSwitch(const TManufHmacSwitch&) = delete;
    TManufHmacSwitch& operator=(bool on) {
        FOn = on;
        FFlags = on ? kAllManufSettingsHMAC : TManufFunctions{0};
        return *this;
    }
    operator bool() const { return FOn; }

private:
    std::atomic<TManufFunctions>& FFlags;
    std::atomic<bool> FOn{false};
};

struct TMemBoundary {
    uint32_t FromAddress = 0;
    uint32_t ToAddress = 0;
};
using TAMemBoundary = std::vector<TMemBoundary>;

using Tmacaddress = std::array<uint8_t, 8>;
// Sixteen hexadecimal characters -> eight bytes, a pair per byte; false for
// anything else (the address is then left alone).
bool StrToDec(std::string_view text, Tmacaddress& mac);

// The system information reply: eight one-byte values, then four words.
struct TSysInfo {
    std::array<uint8_t, 8> Bytes{};
    std::array<uint16_t, 4> Words{};
};

// ---- end of service transaction types

class TAdvModbusMasterDevice : public TAuthModbusMasterDevice {
public:
    TAdvModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                           std::string AName = "");
    ~TAdvModbusMasterDevice() override;

    // ---- register set
    // Loads every table from one device-type section; filterStore (may be
    // null) switches single registers off. Also reads the section's
    // "manufacturer" key (ReadManufacturerKey).
    void ReadFromIniFile(TCustomIniFile& store, const std::string& section,
                         TCustomIniFile* filterStore);
    // AllManufSettingsHMAC from the section's "manufacturer" key: set when it
    // says "hmac" (any case), cleared otherwise. For callers that use a
    // description without loading its registers.
    void ReadManufacturerKey(const TCustomIniFile& store, const std::string& section);
    void WriteToInifile(TCustomIniFile& store, const std::string& section) const;
    // Every TRegisterTable.
    TModbusMasterRegisters* GetRegistersByType(int kind) override;
    TModException GetSupportedRegisters(int kind, std::vector<uint16_t>& addresses, int ATries = 0);
    // kindFlags: bit n asks for TRegisterTable n.
    TModException AutoGenerateUsedRegisters(int ATries, uint8_t kindFlags);
    TModException GetRegisterFormatter(int kind, uint16_t index, std::string& text, int ATries = 0);
    TModException AutoGenerateFormatInfo(int ATries = 0);
    // Resolves the links of holding, manufacturer holding and input registers.
    void ProcessAllLinks();

    // ---- identification
    virtual TModException GetIdentificationExtended(int ATries = 0);
    const TIdentificationExtended& IdentificationExtended() const {
        return FIdentificationExtended;
    }

    // ---- string registers (functions 67, 68, 69)
    virtual TModException ReadSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                          int ATries = 0);
    virtual TModException ReadSingleInputStringRegister(TModbusMasterInputStringRegister* reg,
                                                        int ATries = 0);
    TModException WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                   int ATries = 0) override;
    virtual TModException ReadHoldingStringRegisters(int ATries = 0);
    virtual TModException ReadHoldingStringRegisters(TModbusRegister* AFirst,
                                                     TModbusRegister* ALast, int ATries = 0);
    virtual TModException WriteMultipleHoldingStringRegisters(int ATries = 0);
    virtual TModException WriteMultipleHoldingStringRegisters(TModbusRegister* AFirst,
                                                              TModbusRegister* ALast,
                                                              int ATries = 0);
    virtual TModException ReadInputStringRegisters(int ATries = 0);
    virtual TModException ReadInputStringRegisters(TModbusRegister* AFirst, TModbusRegister* ALast,
                                                   int ATries = 0);

    // ---- manufacturer tables (function 103)
    virtual TModException ReadMfgCoils(int ATries = 0);
    virtual TModException ReadMfgCoils(TModbusRegister* AFirst, TModbusRegister* ALast,
                                       int ATries = 0);
    virtual TModException ReadMfgHoldingRegisters(int ATries = 0);
    virtual TModException ReadMfgHoldingRegisters(TModbusRegister* AFirst, TModbusRegister* ALast,
                                                  int ATries = 0);

    // ---- housekeeping
    virtual TModException StoreEeprom(int ATries = 0);
    virtual TModException RestoreEeprom(int ATries = 0);
    TModException GetDateTime(TDateTime& value, int ATries = 0);
    TModException SetDateTime(int ATries, TDateTime value);
    TModException GetLoggedMessages(TLoggedMessages& messages, uint32_t& uptime, int ATries = 0);
    TModException ClearLoggedMessages(int ATries = 0);
    TModException Lock(int ATries = 0);
    TModException Unlock(int ATries = 0);
    // Runs a command that changes protected settings between Unlock and
    // Lock and returns the command's result. A device that answers the
    // unlock with 1 has no lock, so the lock is skipped; after any other
    // answer it is sent, since an unlock whose reply was lost may still have
    // taken effect, and a device must not be left open. Its result is not
    // the command's business.
    template <class F> TModException Unlocked(int ATries, F&& command) {
        const TModException u = Unlock(ATries);
        const TModException r = command();
        if (u != meIllegalFunction) Lock(ATries);
        return r;
    }

    // ---- state
    TModbusMasterInputStringRegisters& InputStringRegisters() { return *FInputStringRegisters; }
    TModbusMasterHoldingStringRegisters& HoldingStringRegisters() {
        return *FHoldingStringRegisters;
    }
    TModbusMasterMfgCoils& MfgCoils() { return *FMfgCoils; }
    const TModbusMasterInputDiscreteMap& InputDiscreteMap() const { return FInputDiscreteMap; }
    int32_t RegisterFilterConfig() const override { return Config; }

    uint32_t SerialNumber = 0;
    uint16_t Config = 0;
    uint16_t ExtensionBoard = 0;
    // Which service functions use their signed form; AllManufSettingsHMAC sets them all.
    std::atomic<TManufFunctions> ManufFunctions{0};
    TManufHmacSwitch AllManufSettingsHMAC{ManufFunctions};

private:
    TEncapsulationServer* FEncapsulationTCPServer = nullptr;

public:
protected:
    TModException ReadStringRegister(uint8_t FunctionCode, TModbusMasterStringRegister* reg,
                                     int ATries);
    TModException StringRange(TModbusMasterRegisters& c, TModbusRegister* AFirst,
                              TModbusRegister* ALast, bool write, int ATries);
    TModException StringTable(TModbusMasterRegisters& c, bool write, int ATries);
    TModException ReadMfgRange(TModbusRegister* AFirst, TModbusRegister* ALast, bool bits,
                               int ATries);
    TModException ReadMfgTable(TModbusMasterRegisters& c, bool bits, int ATries);
    void ApplyInputDiscreteMap();

    TIdentificationExtended FIdentificationExtended;
    std::unique_ptr<TModbusMasterInputStringRegisters> FInputStringRegisters;
    std::unique_ptr<TModbusMasterHoldingStringRegisters> FHoldingStringRegisters;
    std::unique_ptr<TModbusMasterMfgCoils> FMfgCoils;
    TModbusMasterInputDiscreteMap FInputDiscreteMap;

    // ==== service transactions (ServiceTransactions.cpp) ====
    // Every operation returns the result code, takes tries (0 = the
    // device's), holds the device lock throughout and, when it needs a reply,
    // answers 1 without traffic on the broadcast device. Arguments out of
    // range and requests that would not fit the frame give 3 without traffic.
public:
    bool ManufSigned(TManufFunction f) const { return (ManufFunctions & ManufFlag(f)) != 0; }
    void SetManufFunctions(TManufFunctions flags) { ManufFunctions = flags; }

    // -- function 65, communication parameters
    TModException SetId(uint16_t id, int ATries = 0);
    TModException SetBaudrate(uint16_t index, int ATries = 0); // TBaud position
    TModException SetMode(uint16_t index, int ATries = 0);     // TTransMode position
    TModException SetIdSn(uint16_t id, uint32_t serial, int ATries = 0);
    TModException SetGId(uint16_t groupId, int ATries = 0);
    TModException SetGIdSn(uint16_t groupId, uint32_t serial, int ATries = 0);
    TModException SetIdMAC(uint16_t id, const Tmacaddress& mac, int ATries = 0);
    TModException SetGIdMAC(uint16_t groupId, const Tmacaddress& mac, int ATries = 0);
    TModException AssignMBId(uint16_t id, const Tmacaddress& mac, int ATries = 0) {
        return SetIdMAC(id, mac, ATries);
    }
    TModException AssignMBGId(uint16_t groupId, const Tmacaddress& mac, int ATries = 0) {
        return SetGIdMAC(groupId, mac, ATries);
    }
    // The same two assignments through the device's encapsulation (function 108).
    TModException SetIdMACEncap(uint16_t id, const Tmacaddress& mac, int ATries = 0);
    TModException SetGIdMACEncap(uint16_t groupId, const Tmacaddress& mac, int ATries = 0);
    // The first MemDevCount entries of MACAddresses.
    TModException SendMACList(int ATries = 0);
    TModException GetId(uint16_t& id, int ATries = 0);
    TModException GetBaudrate(uint16_t& index, int ATries = 0);
    TModException GetMode(uint16_t& index, int ATries = 0);
    TModException GetGId(uint16_t& groupId, int ATries = 0);

    // -- function 66
    TModException Trim(uint16_t a, uint16_t b, int ATries = 0);

    // -- function 100, access levels
    virtual TModException GetUserLevels(uint32_t& levels, uint8_t& extra, int ATries = 0);
    // The challenge-response exchange for a level.
    virtual TModException SetUserLevel(uint8_t level, int ATries = 0);
    // The same after reading the supported levels (returned in levels): 3
    // without the exchange for a level above 31 or one the device lacks.
    virtual TModException SetUserLevel(uint8_t level, uint32_t& levels, int ATries);
    virtual TModException GetUserLevel(uint8_t& level, int ATries = 0);

    // -- function 101, EEPROM, memory and calibration matrix
    TModException WriteEeprom(uint16_t address, uint16_t value, int ATries = 0);
    TModException WriteEeprom(uint16_t address, const uint8_t* data, size_t count, int ATries = 0);
    TModException WriteMemory(uint32_t address, uint16_t value, int ATries = 0);
    TModException WriteMemory2(uint32_t address, uint16_t value, int ATries = 0);
    TModException ReadEeprom(uint16_t address, uint16_t& value, int ATries = 0);
    TModException ReadEeprom(uint16_t address, uint16_t count, TBytes& data, int ATries = 0);
    TModException ReadMemory(uint32_t address, uint8_t& value, int ATries = 0);
    TModException ReadMemory2(uint32_t address, uint16_t& value, int ATries = 0);
    // Text: up to count (at most 255) bytes, 0xFF read as 0, up to the first 0.
    TModException ReadEepromText(uint16_t address, uint16_t count, std::string& text,
                                 int ATries = 0);
    TModException WriteEepromText(uint16_t address, std::string_view text, int ATries = 0);
    TModException SetMatrixIndex(uint8_t row, uint8_t column, uint8_t group, uint16_t value,
                                 int ATries = 0);
    TModException SetMatrixInverter(uint8_t row, uint8_t column, uint8_t group, bool on,
                                    int ATries = 0);
    TModException GetMatrixIndex(uint8_t row, uint8_t column, uint8_t group, uint16_t& value,
                                 int ATries = 0);
    TModException GetMatrixInverter(uint8_t row, uint8_t column, uint8_t group, bool& on,
                                    int ATries = 0);
    TModException StoreMatrix(int ATries = 0);
    TModException RestoreMatrix(int ATries = 0);
    TModException RestoreManufacturerSettings(int ATries = 0);

    // -- function 102, system
    TModException ResetRectifier(int ATries = 0);
    TModException GetSysInfo(TSysInfo& info, int ATries = 0);
    TModException ResetPeaks(int ATries = 0);

    // -- function 103, manufacturer settings (signed by ManufFunctions)
    TModException SetScales(uint32_t u, uint32_t i, int ATries = 0);
    TModException SetSerialNumber(uint32_t value, int ATries);
    TModException SetFlags(uint16_t value, int ATries = 0);
    TModException SetRefCal(int8_t a, int8_t b, int ATries = 0);
    TModException SetExtensionBoard(uint16_t value, int ATries);
    TModException GetScales(uint32_t& u, uint32_t& i, int ATries = 0);
    TModException GetSerialNumber(uint32_t& value, int ATries = 0);
    TModException GetFlags(uint16_t& value, int ATries = 0);
    TModException GetRefCal(int8_t& a, int8_t& b, int ATries = 0);
    TModException GetExtensionBoard(uint16_t& value, int ATries = 0);
    // Wrappers on the device's fields, between Unlock and Lock as Unlocked
    // runs them: the request's result is returned. Note SetSerialNumber(5) is this
    // form with 5 tries; the value forms take their tries explicitly.
    TModException GetSerialNumber(int ATries = 0);
    TModException SetSerialNumber(int ATries = 0);
    TModException GetExtensionBoard(int ATries = 0);
    TModException SetExtensionBoard(int ATries = 0);
    TModException GetConfigRegister(int ATries = 0);
    TModException SetConfigRegister(int ATries = 0);

    // Manufacturer coils and holding registers (signed writes).
    TModException WriteSingleMfgCoil(TModbusMasterMfgCoil* coil, int ATries = 0) override;
    TModException WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister* reg,
                                         int ATries = 0) override;
    TModException WriteMultipleMfgRegisters(TModbusMasterMfgHoldingRegister* first,
                                            TModbusMasterMfgHoldingRegister* last,
                                            int ATries = 0) override;
    virtual TModException WriteMultipleMfgRegisters(int ATries = 0);

    // -- function 104, flash
    TModException GetFlashAlgorithm(uint16_t& algorithm, int ATries = 0);
    TModException GetMemBoundaries(TAMemBoundary& boundaries, int ATries = 0);
    TModException WriteBin(uint32_t address, const uint8_t* data, size_t count, uint16_t& status,
                           int ATries = 0);
    TModException CopyBin(uint32_t count, uint16_t& status, int ATries = 0);

    // -- function 108: the payload (unit, function, data) is in FBuf from
    // offset 4 and FLength is its length + 4; the reply payload is left there.
    // Called under the device lock.
    TModException TxRxEncapsulateNonTCP(uint16_t flags);
    // A tunnelled Modbus TCP request (unit, function, data; 2 to 248 bytes)
    // through function 108; reply receives the device's answer payload.
    // Takes the device lock.
    TModException TxRxEncapsulate(const uint8_t* request, size_t length,
                                  std::vector<uint8_t>& reply);
    // The program's one encapsulation server: setting it binds it to this
    // device. Start listens on port (host "" for all local addresses); Stop,
    // and the destructor, stop it only while this device is its owner.
    void SetEncapsulationTCPServer(TEncapsulationServer* server);
    TEncapsulationServer* EncapsulationTCPServer() const { return FEncapsulationTCPServer; }
    bool EncapsulationServerStart(uint16_t port, const std::string& host = "",
                                  std::string* error = nullptr);
    void EncapsulationServerStop();

    // -- function 109, configuration word
    TModException SetConfigRegister(uint16_t value, int ATries);
    TModException GetConfigRegister(uint16_t& value, int ATries = 0);

    // MAC addresses as sixteen hex characters each, and how many SendMACList sends.
    std::vector<std::string> MACAddresses;
    uint16_t MemDevCount = 0;
    // The MAC addresses the workspace loaded from a file, with the slave and
    // group address it assigned to each.
    TMACList MACList;

protected:
    using TBuild = std::function<void()>;
    using TCheck = std::function<TModException()>;
    // One plain request: Build fills FBuf/FLength (and is called on every
    // attempt); Echo checks the reply repeats the request, Check looks at a
    // reply; NeedsReply refuses the broadcast device.
    TModException PlainTransact(uint8_t fc, int ATries, bool NeedsReply, const TBuild& Build,
                                bool Echo, const TCheck& Check = nullptr);
    TModException PlainRequest(uint8_t fc, int ATries, bool NeedsReply, const TBytes& request,
                               bool Echo, const TCheck& Check = nullptr);
    // The plain or, when the flag is set, the signed form of a function 103
    // or 109 request; SignedBuild and SignedCheck replace Build and Check.
    TModException ManufTransact(uint8_t fc, TManufFunction flag, int ATries, bool NeedsReply,
                                const TBuild& Build, const TBuild& SignedBuild, bool Echo,
                                const TCheck& Check, const TCheck& SignedCheck,
                                bool EnsureSession = true);
    TModException ManufRead(uint16_t sub, TManufFunction flag, size_t replyLength,
                            const std::function<void()>& take, int ATries,
                            bool EnsureSession = true);
    TModException ManufWrite(uint16_t sub, TManufFunction flag, const TBytes& data, int ATries,
                             bool EnsureSession = true);
    // Unlock, command, Lock, as the wrappers use them; the HMAC session of a
    // signed command is made sure of first, outside the device lock.
    template <class F> TModException UnlockedService(bool Signed, int ATries, F&& command);
    TModException CommSet(uint16_t sub, const TBytes& data, int ATries);
    // values: how many values the reply may carry (0 .. values - 1).
    TModException CommGet(uint16_t sub, uint16_t& value, int ATries, uint32_t values = 0x10000);
    TModException MacAssignment(uint16_t sub, uint16_t id, const Tmacaddress& mac, bool Encap,
                                int ATries);
    TModException ReadMemoryWord(uint16_t sub, uint32_t address, uint16_t& value, int ATries,
                                 uint32_t values = 0x10000);
    TModException GetMatrixWord(uint8_t row, uint8_t column, uint8_t kind, uint8_t group,
                                uint16_t& value, int ATries);
    TModException SubOnly(uint8_t fc, uint16_t sub, int ATries);
    TModException WithAccessCode(uint8_t fc, uint16_t sub, int ATries);
    TModException FlashStatus(uint16_t sub, const TBytes& data, uint16_t& status, int ATries);
    TModException ConfigWrite(uint16_t value, int ATries, bool EnsureSession);
    TModException ConfigRead(uint16_t& value, int ATries, bool EnsureSession);
    TModException WriteMfgRange(TModbusMasterMfgHoldingRegister* first,
                                TModbusMasterMfgHoldingRegister* last, int ATries,
                                bool EnsureSession);
    // ==== end of service transactions ====
};

} // namespace kalvo
