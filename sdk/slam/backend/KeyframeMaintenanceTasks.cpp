/*
 * Adapts the map maintenance functions to the pointer form used by the task list: each wrapper
 * turns its World pointer into a reference through worldOf and passes the other arguments on
 * unchanged, so no map logic or state lives here.
 */
#include "slam/backend/KeyframeMaintenanceTasks.h"

#include "slam/backend/FastMotionRetirement.h"
#include "slam/backend/KeyframeCulling.h"
#include "slam/backend/NeighbourFusion.h"
#include "slam/backend/RecentLandmarkCulling.h"

#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace maintenance_tasks {

// Runs while the arguments of the forwarded call are evaluated, so a null World throws before any
// maintenance starts; the message leads with the task's name, as in "maintainPointTracks: no
// World".
World& worldOf(World* world, const char* task)
{
    if (!world)
        throw std::invalid_argument(std::string(task) + ": no World");
    return *world;
}

} // namespace maintenance_tasks

using maintenance_tasks::worldOf;

void cullKeyframePointFeatures(const SparseConfig& config, World* world, const FrameId& keyframe)
{
    cullRecentPoints(config, worldOf(world, "cullKeyframePointFeatures"), keyframe);
}

void cullKeyframeLineFeatures(const SparseConfig& config, World* world)
{
    cullRecentLines(config, worldOf(world, "cullKeyframeLineFeatures"));
}

void maintainPointTracks(const SparseConfig& config, World* world, const FrameId& keyframe)
{
    fuseWithNeighbourKeyframes(config, worldOf(world, "maintainPointTracks"), keyframe);
}

void maintainLineTracks(const SparseConfig& config, World* world, const FrameId& keyframe)
{
    associateLinesWithNeighbourKeyframes(config, worldOf(world, "maintainLineTracks"), keyframe);
}

void cullRedundantKeyframes(const SparseConfig& config, World* world, const FrameId& keyframe)
{
    // The reference selects the overload taking World&; passing the pointer on would call this
    // same function again without end.
    cullRedundantKeyframes(config, worldOf(world, "cullRedundantKeyframes"), keyframe);
}

void retireOldFrames(const SparseConfig& config, World* world)
{
    retireAgedFastMotionKeyframes(config, worldOf(world, "retireOldFrames"));
}

} // namespace slam
} // namespace bv
