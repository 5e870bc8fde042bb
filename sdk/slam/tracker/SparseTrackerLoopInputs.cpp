// What the sparse tracker hands the World's loop closure from outside: loop constraints found by
// another detector and the on-demand keyframe window optimisation request.

#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerImpl.h"

#include "slam/records/LoopConstraint.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bv {

// Constraints wait under loopInputMutex until moveLoopInputsIntoWorld takes them. Null pointers
// are dropped here, so the World's pending list receives none by this road.
void SparseTracker::addLoopConstraints(std::vector<std::shared_ptr<slam::LoopConstraint>> constraints)
{
    std::lock_guard<std::mutex> lock(m_impl->loopInputMutex);
    for (std::shared_ptr<slam::LoopConstraint>& c : constraints)
        if (c)
            m_impl->queuedLoopConstraints.push_back(std::move(c));
}

// One flag and no counter: several requests made before the next processed frame become a single
// one.
void SparseTracker::requestWindowOptimization() { m_impl->optimizationRequest = true; }

void SparseTracker::expectNamedLoopFrames()
{
    std::lock_guard<std::mutex> lock(m_impl->namedLoopFramesMutex);
    m_impl->loopFramesNamed = true;
}

void SparseTracker::nameLoopFrame(double time)
{
    // NaN equals no time, so it is not stored. newestNamedLoopFrame starts at minus infinity and
    // only rises here: naming 5.0 and then 3.0 lists both and leaves it at 5.0.
    if (std::isnan(time))
        return;
    std::lock_guard<std::mutex> lock(m_impl->namedLoopFramesMutex);
    m_impl->namedLoopFrameTimes.push_back(time);
    m_impl->newestNamedLoopFrame = std::max(m_impl->newestNamedLoopFrame, time);
}

size_t SparseTracker::frameAnchorCount()
{
    // frameAnchors belongs to the World queue, so its size is read in a task there and not on the
    // caller's thread.
    size_t count = 0;
    runOnWorldQueueReadOnly(m_impl->config, m_impl->world.get(), slam::kWorldOperationPriority, "frameAnchorCount",
                            [&](const SparseConfig&, const slam::World*) { count = m_impl->frameAnchors.size(); });
    return count;
}

void SparseTracker::moveLoopInputsIntoWorld(slam::World& world)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->loopInputMutex);
        std::vector<std::shared_ptr<slam::LoopConstraint>>& queued = m_impl->queuedLoopConstraints;
        world.pendingLoopConstraints.insert(world.pendingLoopConstraints.end(),
                                            std::make_move_iterator(queued.begin()),
                                            std::make_move_iterator(queued.end()));
        // Moving out leaves null pointers behind; without the clear they would go into the World
        // at the next call.
        queued.clear();
    }
    // A request that meets one still pending in the World merges with it.
    if (m_impl->optimizationRequest.exchange(false) && !world.optimizationRequested) {
        world.optimizationRequested = true;
        world.oneShotKeyframeRequest = true;
    }
}

// Empties what still waits on the tracker's side, external poses included; constraints already
// moved into a World stay there. The two mutexes are taken one after the other, so neither is held
// while waiting for the other.
void SparseTracker::dropQueuedLoopInputs()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->loopInputMutex);
        m_impl->queuedLoopConstraints.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_impl->externalPoseMutex);
        m_impl->externalPoses.clear();
    }
    m_impl->optimizationRequest = false;
}

} // namespace bv
