/*
 * Posts one delivery to the dispatcher for each listed device ID other than the change's origin.
 * Each delivery checks that the relay still exists and looks its frame up again before applying
 * the change. Failures go to the Log callback, when it is set, and to the origin's frame.
 */
#include "shell/CloneRelay.h"

#include "common/Dispatcher.h"

namespace kalvo {

TCloneRelay::TCloneRelay(IDispatcher& dispatcher, std::function<std::vector<uint8_t>()> ids,
                         std::function<IDeviceListFrame*(uint8_t)> frameOf)
    : FDispatcher(dispatcher), FIds(std::move(ids)), FFrameOf(std::move(frameOf)) {}

TCloneRelay::~TCloneRelay() = default;

void TCloneRelay::Relay(const TCloneChange& change) {
    for (uint8_t id : FIds()) {
        if (id == change.origin) continue;
        // The weak pointer to FAlive expires when the relay is destroyed, so a delivery still
        // queued then returns without touching this.
        FDispatcher.post([this, id, change, alive = std::weak_ptr<int>(FAlive)] {
            if (alive.expired()) return;
            if (IDeviceListFrame* frame = FFrameOf(id)) frame->ApplyClone(change);
        });
    }
}

void TCloneRelay::Failed(uint8_t origin, const std::string& text) {
    if (Log) Log("clone: " + text);
    if (IDeviceListFrame* frame = FFrameOf(origin)) frame->CloneFailed(text);
}

} // namespace kalvo
