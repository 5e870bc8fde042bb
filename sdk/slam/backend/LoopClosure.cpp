#include "slam/backend/LoopClosure.h"

#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/World.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

const char* const kKeyframeOptimizationMetric = "keyframeOptimizationTimes";

namespace {

constexpr double kNoTimeBudget = std::numeric_limits<double>::quiet_NaN();

} // namespace

void keyframeOptimizationStage(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (world.loopClosureState.state != LoopClosureState::kIdle ||
        !config.keyframeOptimizationStageEnabled)
        return;
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframe);
    if (!frame)
        return;
    if (!config.optimizeEveryKeyframe && !world.optimizationRequested)
        return;
    const double maxLead = config.keyframeOptimizationMaxLead;
    // A NaN current time makes the lead NaN, which never passes a set limit.
    if (!std::isnan(maxLead) && !(maxLead > frameTimestamp(*frame) - world.currentFrameTime()))
        return;
    const FrameId reference = config.windowOptimizationEnabled() ? keyframe : FrameId();
    BackgroundTaskSlot* slot = world.taskSlot3.get();
    if (config.windowOptimizationSynchronous()) {
        if (slot) {
            // finish waits for the slot's jobs and runs a parked completion once.
            if (config.deterministicMode())
                slot->finish(config, &world);
            else
                slot->waitForJobs();
        }
    } else if (slot && slot->isBusy()) {
        return; // this keyframe is not optimised
    }
    marginalizeFrameIfEnabled(config, world, kLocalBaLocalWindow, reference, kNoTimeBudget);
    world.optimizationRequested = false;
    if (config.hasFlag(kKeyframeOptimizationMetric) || config.recordOptimizationMetric)
        world.metrics.doubleSeries(kKeyframeOptimizationMetric)
            .push_back(frame->primaryMetadata.timestamp);
}

} // namespace slam
} // namespace bv
