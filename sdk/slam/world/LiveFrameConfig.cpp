// The configuration copy a World stage uses for the live frame.

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

namespace bv {

namespace {

constexpr int32_t kModeWithMapKeyframes = 1;
constexpr int32_t kFallbackToSecondMode = 1;
constexpr int32_t kFallbackBySwitch = 0;
constexpr int32_t kSecondMode = 2;
constexpr int32_t kPlainMode = 0;

// Whether the live frame is a keyframe the map holds.
bool liveFrameIsMapKeyframe(const slam::World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return false;
    const slam::Frame& live = *world.liveFrameSlot->frame;
    return live.keyframeStatus != 0 && world.map.findFrameShared(live.id) != nullptr;
}

} // namespace

SparseConfig SparseConfig::adjustedForLiveFrame(const slam::World& world) const
{
    SparseConfig copy(*this);
    if (frontEndMode != kModeWithMapKeyframes || liveFrameIsMapKeyframe(world))
        return copy;
    if (frontEndFallbackMode == kFallbackToSecondMode)
        copy.frontEndMode = kSecondMode;
    else if (frontEndFallbackMode == kFallbackBySwitch)
        copy.frontEndMode = frontEndFallbackSwitch ? kSecondMode : kPlainMode;
    return copy;
}

} // namespace bv
