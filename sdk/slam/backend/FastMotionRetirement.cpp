/*
 * Selects fast-motion keyframes by age against the live frame, then either queues their ids in the
 * World or retires them at once into one batch that is dispatched after the loop.
 */
#include "slam/backend/FastMotionRetirement.h"

#include "slam/backend/TwoViewInitialisation.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

void retireAgedFastMotionKeyframes(const SparseConfig& config, World& world)
{
    if (!config.fastMotionRetirement())
        return;
    const std::shared_ptr<Frame> live = world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
    if (!live)
        return;
    const double liveTime = frameMidExposure(*live);
    // A copy, so filtering leaves the World's own collection as it is.
    std::vector<FrameId> candidates(world.fastMotionKeyframes.begin(),
                                    world.fastMotionKeyframes.end());
    if (config.holdTriangulatedKeyframe) {
        std::vector<FrameId> settled;
        world.collectUnreferencedFrames(settled);
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&settled](const FrameId& id) {
                                            return std::find(settled.begin(), settled.end(), id) ==
                                                   settled.end();
                                        }),
                         candidates.end());
    }
    // NaN means no deferral; any number, even 0, defers.
    const bool deferred = !std::isnan(config.deferredRemovalBudgetMs());
    auto retired = std::make_shared<RetiredFrames>();
    for (const FrameId& id : candidates) {
        // The shared pointer keeps the keyframe alive for the rest of this pass.
        std::shared_ptr<Frame> keyframe = world.map.findFrameShared(id);
        if (!keyframe || keyframe->cullingProtected)
            continue;
        // With the live frame at 12.0 s, a keyframe at 7.0 s stays and one at 6.5 s goes. The
        // negated test also keeps a keyframe when either time is NaN.
        if (!(liveTime - frameMidExposure(*keyframe) > kFastMotionKeyframeLifetime))
            continue;
        if (deferred)
            world.framesToRetire.insert(id);
        else
            retireFrame(config, keyframe, world, *retired);
    }
    dispatchRetiredFrames(config, world, retired);
}

} // namespace slam
} // namespace bv
