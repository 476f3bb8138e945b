#pragma once
// What a register needs from the device it belongs to: the writes that a
// local change starts, the send queue of a polling device, the configuration
// word used by the register filter, and the tables that limit and scale
// fields may name.
//
// A device owns its register collections. Registers of coils and holding
// registers may run a pulse or delayed-write thread that calls back into the
// device, so an implementation clears its collections at the start of its
// own destructor, while it is still whole.
#include <cstdint>

namespace kalvo {

// Result of a bus operation (0 = ok); the same type the protocol objects use.
using TModException = uint8_t;

class TModbusMasterRegister;
class TModbusMasterCoil;
class TModbusMasterMfgCoil;
class TModbusMasterHoldingRegister;
class TModbusMasterMfgHoldingRegister;
class TModbusMasterHoldingStringRegister;
class TModbusMasterInputRegisters;
class TModbusMasterHoldingRegisters;
class TModbusMasterMfgHoldingRegisters;

// When a write handed to the device goes out: before the next read, or now.
enum class TWriteTiming { Queued, AtOnce };

class IRegisterDevice {
public:
    virtual ~IRegisterDevice() = default;

    // tries 0 means the device's own number of tries.
    virtual TModException WriteSingleCoil(TModbusMasterCoil* coil, int tries = 0) = 0;
    virtual TModException WriteSingleRegister(TModbusMasterHoldingRegister* reg, int tries = 0) = 0;
    // All addresses from first's to last's, values taken from the registers.
    virtual TModException WriteMultipleRegisters(TModbusMasterHoldingRegister* first,
                                                 TModbusMasterHoldingRegister* last,
                                                 int tries = 0) = 0;
    virtual TModException WriteSingleHoldingStringRegister(TModbusMasterHoldingStringRegister* reg,
                                                           int tries = 0) = 0;
    virtual TModException WriteSingleMfgCoil(TModbusMasterMfgCoil* coil, int tries = 0) = 0;
    virtual TModException WriteSingleMfgRegister(TModbusMasterMfgHoldingRegister* reg,
                                                 int tries = 0) = 0;
    virtual TModException WriteMultipleMfgRegisters(TModbusMasterMfgHoldingRegister* first,
                                                    TModbusMasterMfgHoldingRegister* last,
                                                    int tries = 0) = 0;

    // A polling device writes queued registers before its next read.
    virtual bool IsPolling() const { return false; }
    // Hands the write of a register's new value to the device, which then
    // carries it out on a thread of its own with the value the register holds
    // now; false when the device does not take it and the caller writes
    // itself. A polling device takes queued writes always and writes at once
    // when asked from the main thread, which never waits on the bus. The
    // second word of a 32-bit pair stands for both words.
    virtual bool QueueWrite(TModbusMasterRegister* /*reg*/, TWriteTiming /*timing*/) {
        return false;
    }
    // The same for a pulse of a coil (on, ms milliseconds, off).
    virtual bool QueuePulse(TModbusMasterCoil* /*coil*/, uint32_t /*ms*/) { return false; }
    // A register of the device changed, by a read or locally; any thread.
    virtual void RegisterChanged(TModbusMasterRegister* /*reg*/) {}

    // The configuration word of a definition-driven device, -1 for others.
    virtual int32_t RegisterFilterConfig() const { return -1; }

    // Tables searched, in this order, for registers named by limit and scale
    // fields; a device without such a table answers none.
    virtual TModbusMasterInputRegisters* InputRegisters() { return nullptr; }
    virtual TModbusMasterHoldingRegisters* HoldingRegisters() { return nullptr; }
    virtual TModbusMasterMfgHoldingRegisters* MfgHoldingRegisters() { return nullptr; }
};

} // namespace kalvo
