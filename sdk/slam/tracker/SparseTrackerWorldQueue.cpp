/*
 * Forwards the tracker's World work to the free functions of the slam namespace, so writing and
 * read-only tasks go through the same call with the same priority and name.
 */
#include "slam/tracker/SparseTracker.h"

#include "slam/world/WorldQueue.h"

namespace bv {

void SparseTracker::runOnWorldQueue(const SparseConfig& config, slam::World* world,
                                    int32_t priority, const std::string& name,
                                    const slam::WorldTask& task)
{
    slam::runOnWorldQueue(config, world, priority, name, task);
}

void SparseTracker::runOnWorldQueueReadOnly(const SparseConfig& config, slam::World* world,
                                            int32_t priority, const std::string& name,
                                            const ReadOnlyWorldTask& task)
{
    // The lambda only adapts the signature: a read-only task still takes its turn as an ordinary
    // World task.
    slam::runOnWorldQueue(config, world, priority, name,
                          [&task](const SparseConfig& c, slam::World* w) { task(c, w); });
}

void SparseTracker::waitForWorldQueue(const SparseConfig& config, slam::World* world)
{
    slam::waitForWorldQueue(config, world);
}

} // namespace bv
