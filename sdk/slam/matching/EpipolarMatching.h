#pragma once

// Keypoint correspondences between two posed camera images for the triangulation of new map
// points. A candidate keypoint of the second image must lie inside a band around the epipolar
// line of the query keypoint (the line of F = fundamental matrix of the two poses) and, unless
// one of the two has a second-camera partner, away from the epipole; among the candidates of a
// query the binary descriptor decides with a distance limit and a ratio test. Three strategies
// differ only in where the candidates come from: every keypoint of the second image, the
// keypoint grid along the epipolar line, or the k nearest descriptors of the second image's
// descriptor index. Each exists for two whole frames (their frame-level camera) and for two
// camera records, with the same behaviour. No lock; both images are read only. A large
// exhaustive (with reuse) or grid search splits its queries over the global queue's workers
// when the process may use several CPUs, with the matches, and their order, of the search on
// the caller; the indexed strategy may hand its descriptor search to a pool passed in.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <vector>

namespace bv {

class ThreadPool;

namespace slam {

// How keypoints of two images are paired by descriptor (also the stereo descriptor matcher's
// parameters: angleLimit, octaveLimit and wideBand are read only there, neighbourCount only by
// the indexed strategy).
struct KeypointMatchParams {
    float bandFactor = 1.0f;     // band half-width per unit of the keypoint's scale value, pixels
    uint32_t distanceLimit = 50; // largest accepted Hamming distance
    int32_t neighbourCount = 2;  // k of the indexed strategy
    float ratio = 0.8f;          // accepted only when best / second best is below this
    bool checkRotation = false;  // keep only the matches of the dominant orientation changes
    bool useSecondOrientation = false; // the rotation filter compares the second orientations
    bool allowReuse = true;      // false: a keypoint of the second image serves one query only
    double angleLimit = 15.0;    // degrees (stereo matching)
    int32_t octaveLimit = 1;     // (stereo matching)
    bool wideBand = false;       // band five times wider (stereo matching)
};

// A set bit excludes the keypoint of that index; an empty set excludes nothing. A keypoint index
// past a non-empty set throws std::out_of_range.
using KeypointExclusion = std::vector<bool>;

// The three strategies. `a` is the query image, `b` the candidate image; every image needs its
// pose (world from camera), intrinsics, keypoints and one 32-byte descriptor per keypoint. The
// output is cleared first and receives (index in a, index in b, Hamming distance) in query order
// (or, with checkRotation, grouped by the chosen rotation bins). Result: the output is not empty.
//
// Every keypoint of b, in index order; the band is s_j × bandFactor (candidate's scale value).
bool matchEpipolarExhaustive(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                             const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                             std::vector<KeypointPairMatch>& matches);
bool matchEpipolarExhaustive(const KeypointMatchParams& params, const Frame::ImageData& a,
                             const Frame::ImageData& b, const KeypointExclusion& excludedA,
                             const KeypointExclusion& excludedB,
                             std::vector<KeypointPairMatch>& matches);
// b's keypoint grid along the epipolar line; the band is s_i × bandFactor (query's scale value).
bool matchEpipolarGrid(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                       const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                       std::vector<KeypointPairMatch>& matches);
bool matchEpipolarGrid(const KeypointMatchParams& params, const Frame::ImageData& a,
                       const Frame::ImageData& b, const KeypointExclusion& excludedA,
                       const KeypointExclusion& excludedB, std::vector<KeypointPairMatch>& matches);
// The neighbourCount nearest descriptors in b's descriptor index (b.detectedKeypoints must carry
// one: std::invalid_argument otherwise), after a pre-test of the nearest (within distanceLimit
// and, with a second neighbour, nearest / second ≤ ratio); the band is s_j × bandFactor.
bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                          const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches);
bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame::ImageData& a,
                          const Frame::ImageData& b, const KeypointExclusion& excludedA,
                          const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches);
// The same, with the descriptor search split over the pool's workers (see
// LshIndex::knnSearch): the matches, and their order, are those of the forms above whatever the
// number of workers; a null pool, a pool of one worker or one allowed CPU searches on the caller.
bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame& a, const Frame& b,
                          const KeypointExclusion& excludedA, const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches, ThreadPool* pool);
bool matchEpipolarIndexed(const KeypointMatchParams& params, const Frame::ImageData& a,
                          const Frame::ImageData& b, const KeypointExclusion& excludedA,
                          const KeypointExclusion& excludedB,
                          std::vector<KeypointPairMatch>& matches, ThreadPool* pool);

} // namespace slam
} // namespace bv
