/*
 * Lends pooled scratch containers to the matching searches and defines what an empty match slot
 * looks like. A search borrows its set before it starts, and the shared pointers give the
 * containers back once released. Code that fills or tests per-keypoint slots relies on the empty
 * value and its test agreeing with each other.
 */
#include "slam/matching/MatchingScratch.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Borrows a T from the registry as a shared pointer that empties it and returns it to its pool
// when its last copy goes.
template <typename T>
std::shared_ptr<T> borrowSharedScratch(PoolRegistry& registry)
{
    PooledHandle<T> handle = registry.acquire<T>();
    return handle.share();
}

} // namespace

void acquireScratchSets(const SparseConfig& /*config*/, World& world, ScratchSets& sets)
{
    // Tested before any member is replaced, so this throw leaves the caller's set unchanged.
    if (!world.scratchPools)
        throw std::logic_error("acquireScratchSets: the World has no scratch pools");
    PoolRegistry& registry = *world.scratchPools;
    // The new container is acquired before the assignment lets go of the old one, so refilling a
    // set in use briefly needs two of each kind.
    sets.matches = borrowSharedScratch<std::vector<KeypointPairMatch>>(registry);
    sets.claims = borrowSharedScratch<ClaimedKeypointMap>(registry);
    sets.projection = borrowSharedScratch<ProjectionScratch>(registry);
}

FeatureMatch unsetFeatureMatch()
{
    FeatureMatch slot;
    slot.frameId = FrameId{};
    slot.feature = FeatureRef{};
    slot.feature.camera = FeatureRef::kUnsetIndex;
    slot.feature.detection = FeatureRef::kUnsetIndex;
    slot.feature.slot = FeatureRef::kUnsetSlot;
    slot.cameraIndex = FeatureMatch::kUnsetIndex;
    slot.keypointIndex = FeatureMatch::kUnsetIndex;
    slot.provisional = 0;
    slot.outlier = 0;
    slot.matchTag = 0;
    slot.depthState = FeatureMatch::kNoDepth;
    return slot;
}

bool holdsMatch(const FeatureMatch& slot)
{
    // An empty slot has the largest int32, not -1, in its camera and detection, so it is
    // recognised by its frame words and landmark slot.
    constexpr int32_t kAllOnes32 = -1;
    const FeatureRef& f = slot.feature;
    return slot.frameId.w0 != FrameId::kUnsetWord && slot.frameId.w1 != FrameId::kUnsetWord &&
           f.frame.w0 != FrameId::kUnsetWord && f.frame.w1 != FrameId::kUnsetWord &&
           f.camera != kAllOnes32 && f.detection != kAllOnes32 && f.slot != FeatureRef::kUnsetSlot;
}

} // namespace slam
} // namespace bv
