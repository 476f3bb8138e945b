// Arbitrary text as a saved series: whatever the section says, the series
// stays within its points, its interval stays at least 1, its axis finite,
// and it goes on logging without writing past its array.
#include "common/IniFilesExt.h"
#include "workspace/LogData.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kalvo::TFixedFormatMemIniFile ini;
    ini.SetText(std::string("[Log1]\n") + std::string(reinterpret_cast<const char*>(data), size));
    kalvo::TLogData log;
    log.Load(ini, "Log1");
    const auto sound = [&] {
        return log.LastPos() >= 0 && log.LastPos() <= log.Size() && log.Divisor() >= 1 &&
               std::isfinite(log.AxisMin()) && std::isfinite(log.AxisMax()) && log.MaxX() >= 0;
    };
    if (!sound()) std::abort();
    for (int k = 0; k < 2 * (log.Size() + 1); ++k) {
        log.Add(k % 7 == 3 ? kalvo::kNoSample : k * 0.5);
        if (!sound()) std::abort();
    }
    // What it saves loads to the same points.
    kalvo::TFixedFormatMemIniFile again;
    log.Save(again, "Log1");
    kalvo::TLogData back;
    back.Load(again, "Log1");
    if (back.LastPos() != log.LastPos() || back.Divisor() != log.Divisor()) std::abort();
    return 0;
}
