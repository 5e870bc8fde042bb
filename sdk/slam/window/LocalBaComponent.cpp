/*
 * Turns a configuration and a request mode into the ordered component list of one bundle
 * adjustment run. The composition step picks creation numbers, and the factory maps each number to
 * a class and takes an object from that class's pool. Every handle carries a deleter that cleans
 * the object and gives it back, so the list itself holds the loan. No state is kept here besides a
 * constant lookup table.
 */
#include "slam/window/LocalBaComponent.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"

#include "slam/records/SparseConfig.h"

#include "base/pools/ObjectPool.h"

#include <map>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// A pooled object of T behind a handle that resets it before it goes back to the pool.
template <typename T>
std::shared_ptr<LocalBaComponent> takeFromPool(PoolRegistry& pools)
{
    std::shared_ptr<T> pooled = pools.poolFor<T>()->acquire();
    if (!pooled)
        return nullptr;
    T* component = pooled.get();
    // The deleter's copy of the pool handle keeps the object on loan while any owner remains. It
    // is dropped explicitly because a surviving weak_ptr would otherwise keep the deleter, and
    // with it the loan, alive. The reset must come first, while the object is still held.
    return std::shared_ptr<LocalBaComponent>(component,
                                             [pooled](LocalBaComponent* released) mutable {
                                                 released->reset();
                                                 pooled.reset();
                                             });
}

// The point kind of each sensor mode.
const std::map<int32_t, int32_t>& pointCreationBySensorMode()
{
    // Sensor modes and creation numbers are different scales: mode 0 gives creation 1, and mode 1
    // gives creation 0.
    static const std::map<int32_t, int32_t> table = {
        {0, static_cast<int32_t>(LocalBaCreation::DepthPoint)},
        {1, static_cast<int32_t>(LocalBaCreation::Point)},
        {2, static_cast<int32_t>(LocalBaCreation::StereoPoint)},
        {3, static_cast<int32_t>(LocalBaCreation::StereoPoint)},
    };
    return table;
}

} // namespace

std::shared_ptr<LocalBaComponent> createLocalBaComponent(int32_t creation, PoolRegistry& pools)
{
    // The enum has a fixed underlying type, so casting an unlisted number is well defined; it
    // matches no case and reaches the null return.
    switch (static_cast<LocalBaCreation>(creation)) {
    case LocalBaCreation::Point:
        return takeFromPool<LocalBaPointComponent>(pools);
    case LocalBaCreation::DepthPoint:
        return takeFromPool<LocalBaDepthPointComponent>(pools);
    case LocalBaCreation::Pose:
        return takeFromPool<LocalBaPoseComponent>(pools);
    case LocalBaCreation::Inertial:
        return takeFromPool<LocalBaInertialComponent>(pools);
    case LocalBaCreation::Line:
        return takeFromPool<LocalBaLineComponent>(pools);
    case LocalBaCreation::StereoPoint:
        return takeFromPool<LocalBaStereoPointComponent>(pools);
    case LocalBaCreation::RelativePose:
        return takeFromPool<LocalBaRelativePoseComponent>(pools);
    }
    return nullptr;
}

std::vector<int32_t> composeLocalBaCreations(const SparseConfig& config, int32_t requestMode)
{
    std::vector<int32_t> creations = {static_cast<int32_t>(LocalBaCreation::Pose)};
    if (requestMode == kLocalBaPoseGraph) {
        creations.push_back(static_cast<int32_t>(LocalBaCreation::RelativePose));
        return creations;
    }
    if (config.inertialWindow > 0)
        creations.push_back(static_cast<int32_t>(LocalBaCreation::Inertial));
    const auto& points = pointCreationBySensorMode();
    const auto point = points.find(config.sensorMode);
    if (point == points.end())
        throw std::out_of_range("invalid map<K, T> key");
    creations.push_back(point->second);
    // With sensor mode 0, an inertial window and line landmarks, a local run yields 2, 3, 1, 4; a
    // global run with lines switched off yields 2, 3, 1.
    if (config.lineLandmarks && !(requestMode == kLocalBaGlobal && config.lineLandmarksGlobalOff))
        creations.push_back(static_cast<int32_t>(LocalBaCreation::Line));
    return creations;
}

LocalBaComponentList createLocalBaComponents(const SparseConfig& config, int32_t requestMode,
                                             PoolRegistry& pools)
{
    const std::vector<int32_t> creations = composeLocalBaCreations(config, requestMode);
    LocalBaComponentList components;
    components.reserve(creations.size());
    for (const int32_t creation : creations)
        components.push_back(createLocalBaComponent(creation, pools));
    return components;
}

std::shared_ptr<LocalBaPoseComponent> findPoseComponent(const LocalBaComponentList& components)
{
    // Entries can be null when a pool hands out nothing, hence the test before kind(). The
    // returned pointer shares ownership, so it also delays the component's return to its pool.
    for (const auto& component : components)
        if (component && component->kind() == kLocalBaPoseKind)
            return std::dynamic_pointer_cast<LocalBaPoseComponent>(component);
    return nullptr;
}

} // namespace slam
} // namespace bv
