#pragma once
// A simulated gateway: a device with a network of its own behind it. A
// Modbus TCP frame tunnelled to it with function 108 (flags 0) runs against
// the devices of that network, and their answer comes back in the 108 reply;
// a unit nobody answers for gets exception 0x0B (target failed to respond).
// Everything else goes to the device's own type, or to the plain slave.
#include "sim/SimDevice.h"

#include <memory>
#include <vector>

namespace kalvo::sim {

class SimGateway : public SimExtension {
public:
    // Puts the gateway in front of the device's current extension (if any)
    // with plain simulated slaves of these ids behind it.
    static std::shared_ptr<SimGateway> Attach(SimDevice& device, const std::vector<int>& behind);

    // The network behind the gateway (its own lock; faults may be added).
    SimBus& behind() { return *behind_; }

    std::optional<Pdu> handle(SimDevice& device, const Pdu& request) override;
    void tick(SimDevice& device, double seconds) override;
    const SimTypeSection* typeSection() const override;
    SimTable<uint8_t>* manufacturerCoils() override;
    SimTable<uint16_t>* manufacturerHolding() override;

private:
    std::shared_ptr<SimExtension> inner_;
    std::unique_ptr<SimBus> behind_ = std::make_unique<SimBus>();
};

} // namespace kalvo::sim
