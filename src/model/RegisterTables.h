#pragma once
// The eight register tables of a device. The numbers are the ones the wire
// carries (the table field of the supported-registers and register-formatter
// requests), the ones GetRegistersByType takes and the ones kept in settings,
// so they never change.
namespace kalvo {

enum TRegisterTable : int {
    rtInputDiscretes = 0,
    rtCoils = 1,
    rtInputRegisters = 2,
    rtHoldingRegisters = 3,
    rtInputStrings = 4,
    rtHoldingStrings = 5,
    rtMfgCoils = 6,
    rtMfgHoldingRegisters = 7,
};

// Every table, in wire order.
inline constexpr TRegisterTable kAllTables[] = {
    rtInputDiscretes, rtCoils,          rtInputRegisters, rtHoldingRegisters,
    rtInputStrings,   rtHoldingStrings, rtMfgCoils,       rtMfgHoldingRegisters,
};
inline constexpr int kTableCount = 8;

} // namespace kalvo
