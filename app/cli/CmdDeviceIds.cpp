// add-by-sn ID SERIAL gives the device with that serial number the slave ID
// ID; move-id ID NEW moves the device at ID to NEW. Both do what the window's
// actions do (the new ID must be silent first, and the device is locked again
// on every way out), so production lines can script them.
#include "Cli.h"

#include "link/ModbusTypes.h"
#include "engine/AdvModbusMasterDevice.h"
#include "shell/DeviceManagement.h"

#include <ostream>

namespace kalvo::cli {
namespace {

int report(Context& ctx, const TIdChangeResult& r) {
    ctx.err << "kalvo-cli: " << IdChangeMessage(r);
    if (r.Result != meOk)
        ctx.err << " (" << static_cast<int>(r.Result) << " " << ModExceptionToStr(r.Result) << ")";
    ctx.err << "\n";
    return 1;
}

int addBySn(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"add-by-sn takes ID SERIAL"};
    const auto id = static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 1, 247));
    const auto serial = ParseSerialNumber(ctx.args[1]);
    if (!serial) throw UsageError{"Invalid serialnumber: " + ctx.args[1]};
    const TIdChangeResult r = AddBySerialOnBus(ctx.connect(), id, *serial);
    if (r.Outcome != TIdChange::Done) return report(ctx, r);
    ctx.out << "device " << *serial << " is ID " << static_cast<int>(id) << "\n";
    return 0;
}

int moveId(Context& ctx) {
    if (ctx.args.size() != 2) throw UsageError{"move-id takes ID NEW"};
    const auto id = static_cast<uint8_t>(parseInt(ctx.args[0], "ID", 1, 247));
    const auto to = static_cast<uint8_t>(parseInt(ctx.args[1], "NEW", 1, 247));
    if (to == id) throw UsageError{"move-id: NEW is the device's ID already"};
    TAdvModbusMasterDevice dev(ctx.connect(), id, "move-id");
    const TIdChangeResult r = MoveIdOnBus(dev, to);
    if (r.Outcome != TIdChange::Done) return report(ctx, r);
    ctx.out << "moved: " << static_cast<int>(id) << " -> " << static_cast<int>(to) << "\n";
    return 0;
}

Registrar r1{{"add-by-sn", "add-by-sn ID SERIAL", true, &addBySn, true,
              "Gives the device with serial number SERIAL (decimal, or $hex) the slave ID\n"
              "1..247, which must be silent first."}};
Registrar r2{{"move-id", "move-id ID NEW", true, &moveId, true,
              "Moves the device at slave ID to NEW (1..247), which must be silent first; the\n"
              "device is locked again on every way out."}};

} // namespace
} // namespace kalvo::cli
