#include "slam/frontend/LiveFrameCreation.h"

#include "slam/records/FrameLease.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <stdexcept>

namespace bv {
namespace slam {

void createLiveFrame(const SparseConfig& config, World* world)
{
    if (!world)
        throw std::invalid_argument("createLiveFrame: no World");
    auto slot = std::make_shared<LiveFrameSlot>();
    // A recycled frame from the World's pool when it has one, reset when the World lets go.
    slot->frame = world->scratchPools ? acquireLeasedFrame(*world->scratchPools) : makeSharedFrame();
    slot->frame->id = FrameId{world->sessionId, world->nextFrameIndex};
    slot->frameState = config.trackingStateInit;
    ++world->nextFrameIndex;
    world->previousFrameSlot = std::move(world->liveFrameSlot);
    world->liveFrameSlot = std::move(slot);
}

} // namespace slam
} // namespace bv
