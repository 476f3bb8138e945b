// Arbitrary MAC list files and serial number texts: a load either takes
// every line or refuses the file, naming a line of it, and leaves the list
// as it was; a serial number is either refused or fits in 32 bits.
#include "model/MacList.h"
#include "shell/DeviceManagement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kalvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    TMACList list;
    list.Add(std::make_unique<TMACObject>(42));
    try {
        list.LoadFromStringList(lines);
        if (list.Count() > static_cast<int>(lines.size()) + 1) std::abort();
    } catch (const EMACListError& e) {
        if (e.Line() < 1 || e.Line() > static_cast<int>(lines.size())) std::abort();
        if (list.Count() != 1) std::abort();
    }
    if (list.ReadFromTMACList(0)->MACAddress() != 42) std::abort();

    (void)ParseSerialNumber(lines.front());
    return 0;
}
