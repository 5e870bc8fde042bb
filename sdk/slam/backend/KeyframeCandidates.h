#pragma once

// The back end's side of a live frame that may become a keyframe: it is prepared as a candidate,
// its missing descriptors are completed and its id registered. Also the keyframe candidate makers
// the insertion stage asks which slot becomes the next keyframe: one for each keyframe-selection
// policy (tracking/dense/policies), chosen by the policy's name, and the maker of listed times.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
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
// The keypoints a frame offers as a keyframe candidate: its own, or those of all its camera
// records.
size_t candidateKeypointCount(const Frame& frame);
// Offers a tracked live frame to the keyframe road: a frame Initial or Tracking with a pose after
// tracking, not yet in a started map, with more keypoints than minKeypointsForCandidate, while
// mapping is enabled, gets its missing descriptors and is registered as a keyframe candidate; the
// keyframe decision takes that as its request and the insertion stage's candidate maker decides
// whether a keyframe is made. True when the frame was registered.
bool offerTrackedFrameAsKeyframeCandidate(const SparseConfig& config, World& world);
// Registers a prepared candidate with the back end: the live frame of that id is marked a
// keyframe candidate (keyframe state 1) unless it already holds a later state or sits in the map.
// Nothing when the id is not the live frame's.
void registerKeyframeCandidate(const SparseConfig& config, World& world, const FrameId& id);

// The slot to insert for a frame a keyframe policy chose: the live, previous or a window slot
// holding it, else a new slot holding the frame alone. Null for an empty handle.
std::shared_ptr<LiveFrameSlot> slotOfPolicyFrame(World& world, const PolicyFrameHandle& frame);
// The candidate the policy chooses over a policy view of the World; none while mapping is off.
std::shared_ptr<LiveFrameSlot> keyframeCandidateByPolicy(const SparseConfig& config, World* world,
                                                         const KeyframePolicy& policy);
// The default candidate maker: the configuration's keyframe policy (keyframePolicy, or the
// timestamp policy once keyframe times are listed).
std::shared_ptr<LiveFrameSlot> configuredKeyframeCandidate(const SparseConfig& config,
                                                           World* world);
// None while mapping is off; with an empty map the live slot; else the live slot only when the
// live frame's timestamp lies within 0.01 s of one of the listed keyframe times
// (policySettings.forcedKeyframeTimestamps).
std::shared_ptr<LiveFrameSlot> keyframeCandidateAtListedTimes(const SparseConfig& config,
                                                              World* world);

struct NamedKeyframeCandidateMaker {
    const char* name; // the keyframe policy word of the tracker configuration
    std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)> maker;
};
// The seven candidate makers, in the order of the tracker configuration's keyframe policy words:
// never, ratio, default (criteria), interval, window, timestamp (keyframeCandidateAtListedTimes),
// firstMatch (the first candidate of the configured member policies).
const std::array<NamedKeyframeCandidateMaker, 7>& keyframeCandidateMakers();
// The maker of that name; OptionInvalidValueException naming the option key for another name.
std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)>
keyframeCandidateMakerByName(const std::string& name, const std::string& key);
// The maker the option parsing binds: keyframeCandidateAtListedTimes once keyframe times are
// listed, else the maker of that name.
std::function<std::shared_ptr<LiveFrameSlot>(const SparseConfig&, World*)>
boundKeyframeCandidateMaker(const std::string& name, const SparsePolicySettings& settings,
                            const std::string& key);

} // namespace slam
} // namespace bv
