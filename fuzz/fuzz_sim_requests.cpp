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

// One bus built once. Before every input each device an earlier input
// reached is put back to its prototype: its tables are assigned in place (no
// allocation) and its model takes the prototype's state, not its parsed type,
// so a request never depends on an earlier input's state. A device that took
// a new slave id has left its place on the bus; only then is the bus built
// again.
class Bus {
public:
    // The reset is the harness's own work, not code under test: kept out of
    // the coverage, whose every edge costs each input its bookkeeping.
    __attribute__((no_sanitize("coverage"))) SimBus& fresh() {
        if (!bus_ || !inPlace()) build();
        for (size_t i = 0; i < live_.size(); ++i) {
            if (!reached_[i]) continue;
            SimDevice& d = *live_[i];
            const std::shared_ptr<SimExtension> ext = std::move(d.extension);
            d = proto().devices[i];
            d.extension = ext;
            if (models_[i]) models_[i]->restoreState(*proto().models[i]);
            reached_[i] = false;
        }
        return *bus_;
    }
    // A request to unit (0: every device) will change state.
    void reach(uint8_t unit) {
        for (size_t i = 0; i < live_.size(); ++i)
            if (unit == 0 || unit == i + 1) reached_[i] = true;
    }
    SimDevice* device(uint8_t unit) {
        return unit >= 1 && unit <= live_.size() ? live_[unit - 1] : nullptr;
    }

private:
    static const Prototype& proto() {
        static const Prototype p;
        return p;
    }
    bool inPlace() const {
        for (size_t i = 0; i < live_.size(); ++i)
            if (live_[i]->id() != proto().devices[i].id()) return false;
        return true;
    }
    void build() {
        bus_ = std::make_unique<SimBus>();
        live_.clear();
        models_.clear();
        for (size_t i = 0; i < proto().devices.size(); ++i) {
            SimDevice& d = bus_->add(proto().devices[i]);
            live_.push_back(&d);
            models_.push_back(proto().models[i] ? std::make_shared<SimRectifier>(*proto().models[i])
                                                : nullptr);
            d.extension = models_.back();
        }
        reached_.assign(live_.size(), false);
    }
    std::unique_ptr<SimBus> bus_;
    std::vector<SimDevice*> live_;
    std::vector<std::shared_ptr<SimRectifier>> models_;
    std::vector<bool> reached_;
};

} // namespace

// Requests are taken from the input in turn: a unit byte, a length byte,
// then that many PDU bytes. A unit byte with its high bit set lets a tenth
// of a second pass on the addressed device's process model after the request
// (every device's after a broadcast).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Bus b;
    SimBus& bus = b.fresh();
    while (size >= 2) {
        // Units 0 (broadcast) to the last device.
        const uint8_t unit = static_cast<uint8_t>((data[0] & 0x7F) % (exampleTypes().size() + 2));
        const bool tick = data[0] & 0x80;
        size_t n = std::min<size_t>(data[1], size - 2);
        Pdu pdu(data + 2, data + 2 + n);
        data += 2 + n;
        size -= 2 + n;
        b.reach(unit);
        SimBus::Answer a = bus.handle(unit, pdu);
        if (a.reply && a.pdu.size() > 253) std::abort();
        if (!tick) continue;
        if (unit == 0)
            bus.tick(0.1);
        else if (SimDevice* d = b.device(unit); d && d->extension)
            d->extension->tick(*d, 0.1);
    }
    return 0;
}
