#pragma once
// A master device whose register set comes from the description store or
// from the device itself, with the maker's extra tables (string registers,
// manufacturer coils and registers), extended identification, register
// discovery, event log, clock, non-volatile store and access lock.
#include "common/IniFilesExt.h"
#include "common/TextFormat.h"
#include "engine/DeviceAuth.h"
#include "model/DeviceDescription.h"

#include <string>
#include <vector>

namespace kalvo {

struct TIdentificationExtended {
    std::string ModbusRegisterTableId; // 0x80
    std::string SoftwareBuildNumber;   // 0x81
    std::string SoftwareBuildDateTime; // 0x82
    std::string CompiledModules;       // 0x83
    std::string Compatibility;         // 0x84
};

struct TLoggedMessage {
    int32_t MessageNr = 0;  // event code, -128..127
    uint32_t Timestamp = 0; // seconds since the device powered up
};
using TLoggedMessages = std::vector<TLoggedMessage>;

// idir_map: discrete inputs carried as bits of input registers.
struct TModbusMasterInputDiscreteMap {
    uint16_t IdOffset = 0, IrOffset = 0, IdCount = 0;
    bool valid = false;
};
// "IdOffset;IrOffset;IdCount" (offsets hexadecimal); valid false for anything else.
TModbusMasterInputDiscreteMap ParseInputDiscreteMap(std::string_view text);

class TAdvModbusMasterDevice : public TAuthModbusMasterDevice {
public:
    TAdvModbusMasterDevice(tModbusMasterProtocol* AProtocol, uint8_t AAddress,
                           std::string AName = "");
    ~TAdvModbusMasterDevice() override;

    // ---- register set
    // Loads every table from one device-type section; filterStore (may be
    // null) switches single registers off.
    void ReadFromIniFile(TCustomIniFile& store, const std::string& section,
                         TCustomIniFile* filterStore);
    void WriteToInifile(TCustomIniFile& store, const std::string& section) const;
    // Kinds 0..7: 0 discrete inputs, 1 coils, 2 input registers, 3 holding,
    // 4 input strings, 5 holding strings, 6 manufacturer coils, 7 manufacturer holding.
    TModbusMasterRegisters* GetRegistersByType(int kind) override;
    TModException GetSupportedRegisters(int kind, std::vector<uint16_t>& addresses, int ATries = 0);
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
    // Lock; a device that answers the unlock with 1 has no lock, so the
    // command runs and the lock is skipped.
    template <class F> TModException Unlocked(int ATries, F&& command) {
        const TModException u = Unlock(ATries);
        if (u != meOk && u != meIllegalFunction) return u;
        const TModException r = command();
        if (u == meOk) {
            const TModException l = Lock(ATries);
            if (r == meOk) return l;
        }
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
    bool AllManufSettingsHMAC = false;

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
};

} // namespace kalvo
