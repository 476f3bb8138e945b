#pragma once
// What a device says of itself through device identification: the basic and
// regular objects of function 43/14 and the maker's extended ones.
#include <string>

namespace kalvo {

struct TIdentificationBasic {
    std::string VendorName, ProductCode, MajorMinorRevision;
};
struct TIdentificationRegular {
    std::string VendorUrl, ProductName, ModelName, UserApplicationName;
};
struct TIdentificationExtended {
    std::string ModbusRegisterTableId; // 0x80
    std::string SoftwareBuildNumber;   // 0x81
    std::string SoftwareBuildDateTime; // 0x82
    std::string CompiledModules;       // 0x83
    std::string Compatibility;         // 0x84
};

} // namespace kalvo
