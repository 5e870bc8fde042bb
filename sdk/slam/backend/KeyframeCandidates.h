#pragma once

// The back end's side of a live frame that may become a keyframe: it is prepared as a candidate,
// its missing descriptors are completed and its id registered. The keyframe road fills the
// preparation and the registration; until then they leave the World as it is.

#include <memory>

namespace bv {

struct SparseConfig;

namespace slam {

struct FrameId;
struct KeypointSet;
struct LiveFrameSlot;
class World;

// Builds the set's descriptor index when it has descriptors but no index.
void indexMissingDescriptors(const SparseConfig& config, KeypointSet& set);
// The descriptor indexes the slot's frame and each of its camera records still lack.
void computeMissingDescriptors(const SparseConfig& config, World& world,
                               const std::shared_ptr<LiveFrameSlot>& slot);
// Completes the slot's frame as a keyframe candidate: the keyframe job's background step
// (runKeyframeJobStep) run at once.
void prepareKeyframeCandidate(const SparseConfig& config, World& world,
                              const std::shared_ptr<LiveFrameSlot>& slot);
// Registers a prepared candidate's id with the back end (the keyframe road's; nothing yet).
void registerKeyframeCandidate(const SparseConfig& config, World& world, const FrameId& id);

} // namespace slam
} // namespace bv
