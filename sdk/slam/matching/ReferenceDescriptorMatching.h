#pragma once

// Matching of a frame's keypoints (its frame-level camera, or one camera record) to the point
// landmarks that a short list of reference keyframe cameras observe, by binary descriptor alone
// and without a pose: the landmarks' descriptors become a keypoint set, the target's keypoints
// are matched against it through a temporary hashing index, and the closest matches (up to the
// configuration's maxIndexMatches) are appended as FeatureMatch records. Runs on the World's
// queue and takes no lock.

#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/records/Frame.h"
#include "slam/world/WorldRecords.h"

#include <cstdint>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// One reference: a keyframe and the camera whose observations count (the World's search hint).
using ReferenceCamera = SearchHint;

// A landmark of the references, with the `provisional` value of the first observation found.
struct DistinctLandmark {
    uint64_t provisional = 0;
    FeatureRef landmark;
};

// The hashing parameters of the landmark index.
constexpr LshParams kReferenceLandmarkLsh{12, 20, 0};

// Gathers the distinct landmarks the references observe (a landmark whose point feature is gone
// is left out), matches the target's keypoints against their descriptors and appends one record
// per kept match to `out` (existing entries stay). Nothing happens for an empty reference list.
void matchReferencePointsByDescriptor(const SparseConfig& config, const World& world,
                                      const IndexMatchParams& params,
                                      const std::vector<ReferenceCamera>& references,
                                      const Frame& target, std::vector<FeatureMatch>& out);
void matchReferencePointsByDescriptor(const SparseConfig& config, const World& world,
                                      const IndexMatchParams& params,
                                      const std::vector<ReferenceCamera>& references,
                                      const Frame::ImageData& target,
                                      std::vector<FeatureMatch>& out);

// Appends, for each (landmark row, keypoint, distance) of `matches`, the record of the target's
// keypoint observing that row's landmark: the target's frame and camera, `provisional` from the
// landmark entry, outlier and tag 0, the keypoint's depth state. A row outside `landmarks`
// throws std::out_of_range.
void appendDescriptorMatches(const std::vector<KeypointPairMatch>& matches,
                             const std::vector<DistinctLandmark>& landmarks, const Frame& target,
                             std::vector<FeatureMatch>& out);
void appendDescriptorMatches(const std::vector<KeypointPairMatch>& matches,
                             const std::vector<DistinctLandmark>& landmarks,
                             const Frame::ImageData& target, std::vector<FeatureMatch>& out);

} // namespace slam
} // namespace bv
