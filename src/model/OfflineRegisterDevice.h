/*
 * A device with no bus behind it: it owns one master collection for each of the eight tables, and
 * each collection is built with this device as its owner. Callers fill the public collections
 * directly and then call ProcessLinks. Every write override returns kPortClosed, and the queue
 * methods keep their base answers. The destructor empties the tables in its own body.
 */
#pragma once
// A device without a bus: it holds one collection per register table, and
// every write answers "port closed". Used where register sets are built and
// converted without a connection (description checks, tools, benchmarks).
#include "model/ModbusRegisterCollections.h"
#include "model/RegisterDevice.h"

namespace kalvo {

class TOfflineRegisterDevice : public IRegisterDevice {
public:
    // This is the only answer any write gives. It is nonzero, and 0 means ok, so every write a
    // register starts here fails.
    static constexpr TModException kPortClosed = 254;

    // The default of -1 is the value RegisterFilterConfig gives for a device that is not
    // definition-driven.
    explicit TOfflineRegisterDevice(int32_t config = -1)
        : Coils(this), InputDiscretes(this), Holding(this), Input(this), MfgCoils(this),
          MfgHolding(this), HoldingStrings(this), InputStrings(this), FConfig(config) {}
    // Clearing here, while every member is still alive, lets a pulse or delayed-write thread that
    // calls back into the device finish against a whole object.
    ~TOfflineRegisterDevice() override { ClearAll(); }

    // Empties every table, dependants first.
    void ClearAll() {
        for (TModbusRegisters* t : Tables()) t->Clear();
    }
    // The pointers point into this object's members, so they are valid only as long as the device
    // lives. ClearAll depends on this order.
    std::vector<TModbusMasterRegisters*> Tables() {
        return {&InputDiscretes, &Coils,      &MfgCoils, &HoldingStrings,
                &InputStrings,   &MfgHolding, &Holding,  &Input};
    }
    // Resolves the limit, scale and pair links of every register.
    void ProcessLinks() {
        // Call this once the tables are filled: limit and scale fields name registers that are
        // looked up through InputRegisters, HoldingRegisters and MfgHoldingRegisters.
        for (TModbusRegisters* t : Tables())
            for (std::size_t i = 0; i < t->Count(); ++i) t->Item(i)->Definition().ProcessLinks();
    }

    // Each write overload ignores the register and the tries count.
    TModException WriteSingleCoil(TModbusMasterCoil*, int) override { return kPortClosed; }
    TModException WriteSingleRegister(TModbusMasterHoldingRegister*, int) override {
        return kPortClosed;
    }
    TModException WriteMultipleRegisters(TModbusMasterHoldingRegister*,
                                         TModbusMasterHoldingRegister*, int) override {
        return kPortClosed;
    }
    TModException WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister*,
                                                   int) override {
        return kPortClosed;
    }
    TModException WriteSingleMfgCoil(TModbusMasterMfgCoil*, int) override { return kPortClosed; }
    TModException WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister*, int) override {
        return kPortClosed;
    }
    TModException WriteMultipleMfgRegisters(TModbusMasterMfgHoldingRegister*,
                                            TModbusMasterMfgHoldingRegister*, int) override {
        return kPortClosed;
    }

    int32_t RegisterFilterConfig() const override { return FConfig; }
    // Only these three tables are offered for limit and scale lookups; the other five are never
    // searched.
    TModbusMasterInputRegisters* InputRegisters() override { return &Input; }
    TModbusMasterHoldingRegisters* HoldingRegisters() override { return &Holding; }
    TModbusMasterMfgHoldingRegisters* MfgHoldingRegisters() override { return &MfgHolding; }

    TModbusMasterCoils Coils;
    TModbusMasterInputDiscretes InputDiscretes;
    TModbusMasterHoldingRegisters Holding;
    TModbusMasterInputRegisters Input;
    TModbusMasterMfgCoils MfgCoils;
    TModbusMasterMfgHoldingRegisters MfgHolding;
    TModbusMasterHoldingStringRegisters HoldingStrings;
    TModbusMasterInputStringRegisters InputStrings;

private:
    int32_t FConfig;
};

} // namespace kalvo
