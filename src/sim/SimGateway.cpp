/*
 * Wraps whatever extension the device already has. A function-108 request with kind
 * kEncapsulationKind and flags 0 is unwrapped and run on a private SimBus of plain slaves, and
 * that bus's answer is wrapped back into the reply. Every other request, and also tick and the
 * table queries, passes to the wrapped extension.
 */
#include "sim/SimGateway.h"

#include "model/ServiceConstants.h"

namespace kalvo::sim {

namespace {
constexpr uint8_t kTargetNoResponse = 0x0B;
}

std::shared_ptr<SimGateway> SimGateway::Attach(SimDevice& device, const std::vector<int>& behind) {
    auto g = std::shared_ptr<SimGateway>(new SimGateway());
    g->inner_ = device.extension;
    for (int id : behind) g->behind_->add(static_cast<uint8_t>(id));
    device.extension = g;
    return g;
}

std::optional<Pdu> SimGateway::handle(SimDevice& device, const Pdu& rq) {
    // Function, kind, flags, then the tunnelled unit and function code at least.
    const bool tunnelled = rq.size() >= 7 && rq[0] == kFuncEncapsulation &&
                           word(rq, 1) == kEncapsulationKind && word(rq, 3) == 0;
    // With no wrapped extension, nullopt leaves the request to the plain slave.
    if (!tunnelled) return inner_ ? inner_->handle(device, rq) : std::nullopt;
    const uint8_t unit = rq[5];
    const Pdu inner(rq.begin() + 6, rq.end());
    // A nested 108 gets exception 3 and is not tunnelled again.
    if (inner[0] == kFuncEncapsulation) return exception(rq[0], 3);
    SimBus::Answer a = behind_->handle(unit, inner);
    // A silent bus gives 0x0B, and so does unit 0 (a broadcast).
    if (!a.reply) return exception(rq[0], kTargetNoResponse);
    // The reply echoes bytes 0 to 4 of the request, then the answering address and the inner
    // reply.
    Pdu r(rq.begin(), rq.begin() + 5);
    r.push_back(a.address);
    r.insert(r.end(), a.pdu.begin(), a.pdu.end());
    return r;
}

void SimGateway::tick(SimDevice& device, double seconds) {
    if (inner_) inner_->tick(device, seconds);
    behind_->tick(seconds);
}

const SimTypeSection* SimGateway::typeSection() const {
    return inner_ ? inner_->typeSection() : nullptr;
}
SimTable<uint8_t>* SimGateway::manufacturerCoils() {
    return inner_ ? inner_->manufacturerCoils() : nullptr;
}
SimTable<uint16_t>* SimGateway::manufacturerHolding() {
    return inner_ ? inner_->manufacturerHolding() : nullptr;
}

} // namespace kalvo::sim
