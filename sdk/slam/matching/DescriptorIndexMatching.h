#pragma once

// Matching of two keypoint sets by binary descriptor alone, through the hashing descriptor index
// (LshIndex): either over a temporary index built on the first set, or over the stored index of
// the second set with an optional rotation-consistency filter. Also the rule that keeps the
// strongest bins of a rotation histogram, shared by the matchers of this folder, and the
// building of the stored indexes a frame lacks. They run on the World's queue and take no lock.

#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class LshIndex;
class ThreadPool;
struct SparseConfig;

namespace slam {

// How an index matcher accepts a pair. The temporary-index matcher reads the first two only.
struct IndexMatchParams {
    int32_t maxDistance = 50; // largest accepted Hamming distance
    float ratio = 0.8f;       // largest accepted best-to-second distance ratio
    bool rotationCheck = false;
    // The rotation bins compare the keypoints' second orientation values (KeyPoint::relativeAngle)
    // instead of their orientation (KeyPoint::angle).
    bool useSecondOrientation = false;
};

// The hashing parameters of a temporary index (which always uses the bitset storage).
struct LshParams {
    int32_t tableNumber = 12;
    int32_t keySize = 20;
    int32_t multiProbeLevel = 0;
};

// The rotation histogram: 30 bins of 30 degrees over the orientation difference of a pair.
constexpr int32_t kRotationHistogramBins = 30;
using RotationHistogram = std::array<int32_t, kRotationHistogramBins>;

// When the epipolar matching goes through the descriptor index (configuration's
// epipolarMatchMethod 2), gives the keypoint sets of the frame that have no stored index one,
// with the configuration's LSH parameters: the frame's own set when it has no camera records
// (even an empty one), otherwise each record's set that holds keypoints, in record order.
void buildMissingDescriptorIndexes(const SparseConfig& config, std::shared_ptr<Frame> frame);

// Matches B's keypoints to A's through a temporary index over A's descriptors: for every
// keypoint i of B, in order, its nearest row j of A is taken when within maxDistance, when the
// nearest-to-second ratio is not above `ratio` and when j is not taken yet (so a keypoint of A
// goes to the first keypoint of B claiming it). The output is cleared and gets (j, i, distance).
// False, output untouched, when either set has no keypoints, when a set's descriptors do not
// match its keypoints in number, or when the parameters give no index; true otherwise.
bool matchKeypointSetsThroughLsh(const LshParams& lsh, const IndexMatchParams& params,
                                 const KeypointSet& a, const KeypointSet& b,
                                 std::vector<KeypointPairMatch>& out);

// What the temporary-index matcher keeps between calls: the index (rebuilt over each call's
// rows, its room kept) with the parameters it was made with, and the neighbour and taken lists.
// A matcher that runs every frame borrows one from the World's scratch pools, so that warm calls
// allocate nothing. Emptying it keeps the index and the room of the lists.
struct LshMatchScratch {
    std::unique_ptr<LshIndex> index;
    LshParams indexParams;
    std::vector<int32_t> rows;      // two neighbour rows per query
    std::vector<int32_t> distances; // their distances
    std::vector<bool> taken;        // rows of A already given to a query

    LshMatchScratch();
    ~LshMatchScratch();
    LshMatchScratch(const LshMatchScratch&) = delete;
    LshMatchScratch& operator=(const LshMatchScratch&) = delete;
    void clear();
};

// The same matching with the scratch's index and lists; the results are those of the form
// above.
bool matchKeypointSetsThroughLsh(const LshParams& lsh, const IndexMatchParams& params,
                                 const KeypointSet& a, const KeypointSet& b,
                                 std::vector<KeypointPairMatch>& out, LshMatchScratch& scratch);

// Matches A's keypoints (the queries) to B's through B's stored index, one-to-one: a query's
// neighbours already taken are passed over, so it may fall back to its second neighbour. With
// rotationCheck only the matches in the strongest bins of the orientation-difference histogram
// remain, grouped bin by bin. The output is cleared and gets (u in A, v in B, distance). True
// when at least one match remains. False, output untouched, when either set has no keypoints,
// when B has no stored index or when A's descriptors do not match its keypoints in number.
bool matchFramesThroughDescriptorIndex(const IndexMatchParams& params, const KeypointSet& a,
                                       const KeypointSet& b, std::vector<KeypointPairMatch>& out);
// The same, with the search of A's descriptors split over the pool's workers (see
// LshIndex::knnSearch); the matches and their order do not depend on the number of workers.
bool matchFramesThroughDescriptorIndex(const IndexMatchParams& params, const KeypointSet& a,
                                       const KeypointSet& b, std::vector<KeypointPairMatch>& out,
                                       ThreadPool* pool);

// The up to three largest counts of `counts` (the first n), in decreasing order, the lower bin
// first among equal counts, bins with count 0 never: the second and third are dropped when a
// tenth of the first exceeds the second, the third alone when a tenth of the first exceeds it.
// The output is cleared and receives the bin numbers.
void strongestRotationBins(const int32_t* counts, int32_t n, std::vector<int32_t>& bins);

// The histogram bin of a pair (query keypoint u, matched keypoint v): the orientation difference
// u − v brought into [0, 360) and divided by 30, rounded to the nearest bin (so 0 to 12, 30
// folding to 0). -1 when an orientation is not finite.
int32_t rotationHistogramBin(const KeyPoint& u, const KeyPoint& v, bool useSecondOrientation);

} // namespace slam
} // namespace bv
