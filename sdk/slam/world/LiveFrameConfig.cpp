// The configuration copies a World stage uses for the live frame: camera set-up (front-end mode)
// 1 needs a usable frame of the map and falls back to another set-up without one.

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

// Whether the World's reference keyframe is in the map with a tracking status other than 0.
bool referenceKeyframeIsUsable(const slam::World& world)
{
    const std::shared_ptr<slam::Frame> reference =
        world.map.findFrameShared(world.referenceKeyframeId);
    return reference && reference->trackingStatus != 0;
}

// The copy of config whose mode 1 falls back when the map frame it needs is not usable.
SparseConfig withModeFallback(const SparseConfig& config, bool mapFrameUsable)
{
    SparseConfig copy(config);
    if (config.frontEndMode != kModeWithMapKeyframes || mapFrameUsable)
        return copy;
    if (config.frontEndFallbackMode() == kFallbackToSecondMode)
        copy.frontEndMode = kSecondMode;
    else if (config.frontEndFallbackMode() == kFallbackBySwitch)
        copy.frontEndMode = config.frontEndFallbackSwitch() ? kSecondMode : kPlainMode;
    return copy;
}

} // namespace

SparseConfig SparseConfig::adjustedForLiveFrame(const slam::World& world) const
{
    return withModeFallback(*this, liveFrameIsMapKeyframe(world));
}

SparseConfig SparseConfig::resolveForWorld(const slam::World& world) const
{
    return withModeFallback(*this, referenceKeyframeIsUsable(world));
}

} // namespace bv
