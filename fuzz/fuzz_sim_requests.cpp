// Feeds arbitrary requests to the simulated slaves, as a master on the
// network may send them: plain slaves, every example device type (with its
// maker's services, event log, clock and authentication) and broadcasts.
// Nothing may crash, read out of bounds, hang or answer with an oversized PDU.
#include "common/IniFilesExt.h"
#include "sim/SimDescription.h"
#include "sim/SimDevice.h"
#include "sim/SimRectifier.h"

#include <cstdlib>
#include <memory>
#include <vector>

using namespace kalvo;
using namespace kalvo::sim;

namespace {

// The example types, parsed once.
const std::vector<SimTypeSection>& exampleTypes() {
    static const std::vector<SimTypeSection> types = [] {
        TFixedFormatMemIniFile desc(KALVO_EXAMPLE_DESCRIPTION);
        std::vector<SimTypeSection> t;
        for (const std::string& type : ListSimTypes(desc)) t.push_back(LoadSimType(desc, type));
        if (t.empty()) std::abort(); // the example file went missing
        return t;
    }();
    return types;
}

// The devices as they start, built once: attaching a type parses all its
// definition lines, which would cost far more than the requests of one input.
struct Prototype {
    std::vector<SimDevice> devices;
    std::vector<std::shared_ptr<SimRectifier>> models; // per device, null for a plain slave
    Prototype() {
        devices.emplace_back(1);
        devices.back().auth.users = {{2, "secret"}};
        models.push_back(nullptr);
        uint8_t id = 2;
        for (const SimTypeSection& type : exampleTypes()) {
            devices.emplace_back(id++);
            devices.back().auth.users = {{2, "secret"}};
            models.push_back(SimRectifier::Attach(devices.back(), type, {}, nullptr));
        }
    }
};

// A bus of copies of the prototype, each model its own copy too, so a
// request never depends on an earlier input's state.
struct Bus {
    SimBus bus;
    Bus() {
        static const Prototype proto;
        for (size_t i = 0; i < proto.devices.size(); ++i) {
            SimDevice& d = bus.add(proto.devices[i].id());
            d = proto.devices[i];
            if (proto.models[i]) d.extension = std::make_shared<SimRectifier>(*proto.models[i]);
        }
    }
};

} // namespace

// Requests are taken from the input in turn: a unit byte, a length byte,
// then that many PDU bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bus b; // fresh each time: a request must not depend on an earlier input's state
    while (size >= 2) {
        // Units 0 (broadcast) to the last device.
        const uint8_t unit = static_cast<uint8_t>(data[0] % (exampleTypes().size() + 2));
        size_t n = std::min<size_t>(data[1], size - 2);
        Pdu pdu(data + 2, data + 2 + n);
        data += 2 + n;
        size -= 2 + n;
        SimBus::Answer a = b.bus.handle(unit, pdu);
        if (a.reply && a.pdu.size() > 253) std::abort();
        b.bus.tick(0.1);
    }
    return 0;
}
