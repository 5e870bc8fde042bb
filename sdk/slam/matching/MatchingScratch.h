#pragma once

// The scratch records of the sparse SLAM's matching routines and how they are borrowed: every
// search takes its candidate lists, per-keypoint arrays and grid-query buffers from the World's
// pool registry and gives them back emptied with their capacity kept, so that warm searches do
// not touch the heap. Also the value of a match slot that holds no match.

#include "base/pools/PooledHashContainers.h"
#include "features/keypoints/KeyPoint.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/KeypointPairMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// What a keypoint-grid query returns: copies of the keypoints found and their indices in the
// image's keypoint arrays. A new one has room for kReserved of each.
struct ProjectionScratch {
    static constexpr size_t kReserved = 100;

    std::vector<KeyPoint> keypoints;
    std::vector<uint64_t> indices;

    ProjectionScratch()
    {
        keypoints.reserve(kReserved);
        indices.reserve(kReserved);
    }
    // Both lists to size 0, capacity kept.
    void clear()
    {
        keypoints.clear();
        indices.clear();
    }
};

// A point landmark the local-map search will project: its slot (null when it no longer
// resolves), the frame holding it, and the `provisional` value its match takes over.
struct LocalMapCandidate {
    PointFeature* feature = nullptr;
    std::shared_ptr<Frame> keyframe;
    int32_t provisional = 0;
};

// Keypoints (or segments) claimed during one search, by index.
using ClaimedKeypointMap = PooledHashMap<uint64_t, KeypointPairMatch>;
// Landmarks already taken or examined.
using FeatureRefSet = PooledHashSet<FeatureRef, FeatureRefHash>;

// Three pooled containers handed from one search to the next. Each member returns emptied to
// its pool when its last copy goes.
struct ScratchSets {
    std::shared_ptr<std::vector<KeypointPairMatch>> matches;
    std::shared_ptr<ClaimedKeypointMap> claims;
    std::shared_ptr<ProjectionScratch> projection;
};

// Fills the three members from the World's pool registry (matches, claims, then projection),
// releasing what they held before. std::logic_error when the World has no pool registry.
void acquireScratchSets(const SparseConfig& config, World& world, ScratchSets& sets);

// The match slot that holds no match: observing and landmark frame ids all ones, the landmark's
// camera and detection and the record's camera and keypoint index the largest int32, the
// landmark's slot all ones, the four status words 0.
FeatureMatch unsetFeatureMatch();
// Whether a slot holds a match: none of the observing frame's words, the landmark's frame words,
// camera, detection and slot is all ones.
bool holdsMatch(const FeatureMatch& slot);

// Bit k of a keypoint bit set (bit k % 32 of word k / 32); bits beyond the set read as clear.
inline bool testKeypointBit(const std::vector<uint32_t>& bits, size_t k)
{
    const size_t word = k / 32;
    return word < bits.size() && ((bits[word] >> (k % 32)) & 1u) != 0;
}
// Sets bit k, growing the set when it is too short.
inline void setKeypointBit(std::vector<uint32_t>& bits, size_t k)
{
    const size_t word = k / 32;
    if (word >= bits.size())
        bits.resize(word + 1, 0u);
    bits[word] |= 1u << (k % 32);
}

} // namespace slam
} // namespace bv
