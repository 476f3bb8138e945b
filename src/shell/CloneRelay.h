#pragma once
// Carries a frame's copied change (workspace/Clone) to the other frames of
// the device list. Each frame gets it as a call of its own, posted to the
// main thread: the frame that made the change returns at once, and each
// frame turns the change into work of its own device (a queued write, an
// action), so no frame waits for another's bus and one that fails does
// not hold up the rest. A copy that a device could not take is told to the
// frame the change came from and written to the program log.
//
// Main thread only.
#include "workspace/FrameHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalvo {

class IDispatcher;

class TCloneRelay {
public:
    // ids: the IDs listed now; frameOf: an ID's live frame now, or nullptr.
    TCloneRelay(IDispatcher& dispatcher, std::function<std::vector<uint8_t>()> ids,
                std::function<IDeviceListFrame*(uint8_t)> frameOf);
    // Deliveries not run yet are dropped.
    ~TCloneRelay();
    TCloneRelay(const TCloneRelay&) = delete;
    TCloneRelay& operator=(const TCloneRelay&) = delete;

    // To every listed frame but the change's origin, each looked up again
    // when its turn comes (entries may go meanwhile).
    void Relay(const TCloneChange& change);
    // A copy that did not reach a device: told to the origin's frame.
    void Failed(uint8_t origin, const std::string& text);

    // One line into the program log.
    std::function<void(const std::string&)> Log;

private:
    IDispatcher& FDispatcher;
    std::function<std::vector<uint8_t>()> FIds;
    std::function<IDeviceListFrame*(uint8_t)> FFrameOf;
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

} // namespace kalvo
