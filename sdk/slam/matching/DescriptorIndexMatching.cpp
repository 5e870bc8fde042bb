/*
 * Pairs the keypoints of two sets by their nearest binary descriptors, each keypoint being used at
 * most once. One matcher indexes the first set itself and queries it with the second; the other
 * queries the index stored in the second set with the first, so that index must have been built
 * beforehand. Both get two neighbours per query from the same search helper as flat lists, apply
 * the same pre-test and mark the rows already given away. The stored-index matcher can also let
 * its candidates vote in a rotation histogram, whose strongest bins then decide which matches
 * stay.
 */
#include "slam/matching/DescriptorIndexMatching.h"

#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "slam/records/SparseConfig.h"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace bv {
namespace slam {

namespace {

// The descriptor-index epipolar matching method of the configuration.
constexpr int32_t kDescriptorIndexMethod = 2;
// Each query keeps its nearest and second-nearest neighbours.
constexpr int32_t kNeighbours = 2;
// Buckets a query visits at most.
constexpr int32_t kSearchChecks = 32;
// Bins kept at most, and the share of the strongest count a weaker bin must reach.
constexpr int kKeptBins = 3;
constexpr float kWeakBinShare = 0.1f;
// The single-precision 1/30 the orientation difference is scaled by.
constexpr float kInverseBinWidth = 0.033333335f;
constexpr float kFullTurn = 360.0f;
// Start value of the best and second distances, larger than any real one. Inside this namespace it
// hides bv::kNoDistance, the filler of the search output, which therefore has to be written with
// its qualifier.
constexpr uint32_t kNoDistance = std::numeric_limits<uint32_t>::max();

// The search parameters of every query (the index reads only "sorted"); made once.
const ParamMap& twoNearestSearchParams()
{
    // Sorted results are requested because the matchers read the first slot of a query as its
    // nearest neighbour and the second as the runner-up.
    static const ParamMap params = makeLshSearchParams(kSearchChecks, 0.0f, true);
    return params;
}

// Searches every descriptor of `queries` in `index`: the two nearest rows of each query row and
// their distances, kNoRow where none.
void searchTwoNearest(const LshIndex& index, const KeypointSet& queries,
                      std::vector<int32_t>& foundRows, std::vector<int32_t>& foundDistances,
                      ThreadPool* pool = nullptr)
{
    const size_t count = queries.descriptors.size();
    // Filled beforehand so that a query with fewer than two neighbours leaves its other slots
    // marked as none. The slots of query i are 2·i and 2·i + 1.
    foundRows.assign(count * kNeighbours, kNoRow);
    foundDistances.assign(count * kNeighbours, bv::kNoDistance);
    // front() needs at least one descriptor; both matchers make sure of that with consistentSet
    // before they search.
    const DescriptorMatrix matrix(queries.descriptors.front().data(), count, sizeof(Descriptor));
    IndexMatrix rows(foundRows.data(), count, kNeighbours);
    IndexMatrix distances(foundDistances.data(), count, kNeighbours);
    index.knnSearch(matrix, rows, distances, kNeighbours, twoNearestSearchParams(), pool);
}

bool sameLshParams(const LshParams& x, const LshParams& y)
{
    return x.tableNumber == y.tableNumber && x.keySize == y.keySize &&
           x.multiProbeLevel == y.multiProbeLevel;
}

bool consistentSet(const KeypointSet& set)
{
    return !set.keypoints.empty() && set.descriptors.size() == set.keypoints.size();
}

// The pre-test of both matchers: a nearest neighbour within the limit whose ratio to the second
// is not above the limit (skipped without a second).
bool passesPreTest(const IndexMatchParams& params, int32_t j1, int32_t d1, int32_t j2, int32_t d2)
{
    if (j1 == kNoRow || d1 > params.maxDistance)
        return false;
    // Example with ratio 0.8: distances 30 and 40 give 0.75 and pass, 35 and 40 give 0.875 and
    // fail. Two neighbours at distance 0 give NaN, which is not above the ratio, so they pass.
    return j2 == kNoRow || !(float(d1) / float(d2) > params.ratio);
}

float orientationOf(const KeyPoint& k, bool useSecondOrientation)
{
    return useSecondOrientation ? k.relativeAngle : k.angle;
}

} // namespace

void buildMissingDescriptorIndexes(const SparseConfig& config, std::shared_ptr<Frame> frame)
{
    if (config.epipolarMatchMethod != kDescriptorIndexMethod || !frame)
        return;
    const auto build = [&config](KeypointSet& set) {
        set.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                 config.lshMultiProbeLevel, config.lshUseBitset);
    };
    if (frame->cameras.empty()) {
        // Only a missing index is built; one that is already stored stays, even if the keypoints
        // have changed since.
        if (!frame->detectedKeypoints.descriptorIndex)
            build(frame->detectedKeypoints);
        return;
    }
    for (FrameImageData& record : frame->cameras) {
        KeypointSet& set = record.detectedKeypoints;
        if (!set.keypoints.empty() && !set.descriptorIndex)
            build(set);
    }
}

// Keeps a sorted top three by insertion. Counts {2, 5, 5, 1} end as values 5, 5, 2 and bins 1, 2,
// 0: the strict comparison places a later equal count below the earlier one, and the zero start
// values shut out empty bins.
void strongestRotationBins(const int32_t* counts, int32_t n, std::vector<int32_t>& bins)
{
    int32_t values[kKeptBins] = {0, 0, 0};
    int32_t indices[kKeptBins] = {-1, -1, -1};
    for (int32_t bin = 0; bin < n; ++bin) {
        const int32_t c = counts[bin];
        for (int rank = 0; rank < kKeptBins; ++rank) {
            if (c <= values[rank])
                continue;
            for (int lower = kKeptBins - 1; lower > rank; --lower) {
                values[lower] = values[lower - 1];
                indices[lower] = indices[lower - 1];
            }
            values[rank] = c;
            indices[rank] = bin;
            break;
        }
    }
    const float m1 = float(values[0]);
    // With counts 50, 4 and 3 the tenth is 5, above the second, so both weaker bins go. With 50, 8
    // and 3 only the third goes. The third is never above the second, so it needs no test of its
    // own in the first case.
    if (kWeakBinShare * m1 > float(values[1])) {
        indices[1] = -1;
        indices[2] = -1;
    } else if (kWeakBinShare * m1 > float(values[2])) {
        indices[2] = -1;
    }
    bins.clear();
    for (int32_t index : indices)
        if (index != -1)
            bins.push_back(index);
}

int32_t rotationHistogramBin(const KeyPoint& u, const KeyPoint& v, bool useSecondOrientation)
{
    float d = orientationOf(u, useSecondOrientation) - orientationOf(v, useSecondOrientation);
    // lround gives no specified result for NaN or infinity, so these must leave before it.
    if (!std::isfinite(d))
        return -1;
    // One turn is added at most once. Orientations 20 and 50 differ by −30, which becomes 330 and
    // lands in bin 11.
    if (d < 0.0f)
        d += kFullTurn;
    const long bin = std::lround(d * kInverseBinWidth);
    if (bin < 0 || bin >= kRotationHistogramBins)
        return bin == kRotationHistogramBins ? 0 : -1;
    return int32_t(bin);
}

// Defined here because the header only forward-declares LshIndex, and the unique_ptr needs the
// complete type to destroy it.
LshMatchScratch::LshMatchScratch() = default;
LshMatchScratch::~LshMatchScratch() = default;

void LshMatchScratch::clear()
{
    rows.clear();
    distances.clear();
    taken.clear();
}

bool matchKeypointSetsThroughLsh(const LshParams& lsh, const IndexMatchParams& params,
                                 const KeypointSet& a, const KeypointSet& b,
                                 std::vector<KeypointPairMatch>& out)
{
    LshMatchScratch scratch;
    return matchKeypointSetsThroughLsh(lsh, params, a, b, out, scratch);
}

bool matchKeypointSetsThroughLsh(const LshParams& lsh, const IndexMatchParams& params,
                                 const KeypointSet& a, const KeypointSet& b,
                                 std::vector<KeypointPairMatch>& out, LshMatchScratch& scratch)
{
    // Negative parameters must be stopped here: the casts to uint32_t below would turn −1 into
    // 4294967295.
    if (!consistentSet(a) || !consistentSet(b) || lsh.tableNumber < 0 || lsh.keySize < 0 ||
        lsh.multiProbeLevel < 0)
        return false;
    try {
        const DescriptorMatrix rows(a.descriptors.front().data(), a.descriptors.size(),
                                    sizeof(Descriptor));
        if (scratch.index && sameLshParams(scratch.indexParams, lsh)) {
            scratch.index->rebuild(rows);
        } else {
            // The old index goes first and indexParams is written last, so if the construction or
            // the build throws, the scratch holds no index and the next call starts afresh.
            scratch.index.reset();
            auto index = std::make_unique<LshIndex>(
                rows, makeLshIndexParams(uint32_t(lsh.tableNumber), uint32_t(lsh.keySize),
                                         uint32_t(lsh.multiProbeLevel), true));
            index->build();
            scratch.index = std::move(index);
            scratch.indexParams = lsh;
        }
        searchTwoNearest(*scratch.index, b, scratch.rows, scratch.distances);
    } catch (const std::exception&) {
        return false; // parameters the index refuses
    }

    // Cleared only once the search has succeeded, which keeps the output untouched on the false
    // returns above.
    out.clear();
    std::vector<bool>& taken = scratch.taken;
    taken.assign(a.keypoints.size(), false);
    for (size_t i = 0; i < b.keypoints.size(); ++i) {
        const int32_t j1 = scratch.rows[i * kNeighbours];
        const int32_t d1 = scratch.distances[i * kNeighbours];
        const int32_t j2 = scratch.rows[i * kNeighbours + 1];
        const int32_t d2 = scratch.distances[i * kNeighbours + 1];
        // passesPreTest has to come first, since it rejects kNoRow before j1 is used as a
        // subscript. There is no fallback to j2: if keypoints 0 and 1 of B both have row 5 as
        // nearest, 0 gets it and 1 stays unmatched.
        if (!passesPreTest(params, j1, d1, j2, d2) || taken[size_t(j1)])
            continue;
        taken[size_t(j1)] = true;
        out.push_back({uint64_t(j1), uint64_t(i), uint64_t(d1)});
    }
    return true;
}

bool matchFramesThroughDescriptorIndex(const IndexMatchParams& params, const KeypointSet& a,
                                       const KeypointSet& b, std::vector<KeypointPairMatch>& out)
{
    return matchFramesThroughDescriptorIndex(params, a, b, out, nullptr);
}

bool matchFramesThroughDescriptorIndex(const IndexMatchParams& params, const KeypointSet& a,
                                       const KeypointSet& b, std::vector<KeypointPairMatch>& out,
                                       ThreadPool* pool)
{
    // Only A needs matching descriptors, as they are the queries; B's are reached through its
    // index alone.
    if (!consistentSet(a) || b.keypoints.empty() || !b.descriptorIndex)
        return false;
    const LshIndex& index = *b.descriptorIndex;
    const size_t indexed = b.keypoints.size();
    std::vector<int32_t> foundRows, foundDistances;
    try {
        searchTwoNearest(index, a, foundRows, foundDistances, pool);
    } catch (const std::exception&) {
        return false; // an index whose rows are not 32-byte descriptors
    }

    RotationHistogram histogram{};
    out.clear();
    std::vector<bool> taken(indexed, false);
    for (size_t u = 0; u < a.keypoints.size(); ++u) {
        const int32_t* rows = &foundRows[u * kNeighbours];
        const int32_t* distances = &foundDistances[u * kNeighbours];
        // Judges the two neighbours as found, before looking at which are taken, so an ambiguous
        // query is dropped even if one of its rows is already gone.
        if (!passesPreTest(params, rows[0], distances[0], rows[1], distances[1]))
            continue;
        uint64_t best = KeypointPairMatch::kNone;
        uint32_t bestDistance = kNoDistance;
        uint64_t second = KeypointPairMatch::kNone;
        uint32_t secondDistance = kNoDistance;
        for (int n = 0; n < kNeighbours; ++n) {
            // A row beyond B's keypoints (an index older than the set) counts as not found.
            if (rows[n] == kNoRow || size_t(rows[n]) >= indexed || taken[size_t(rows[n])])
                continue;
            const uint32_t d = uint32_t(distances[n]);
            if (d < bestDistance) {
                second = best;
                secondDistance = bestDistance;
                best = uint64_t(rows[n]);
                bestDistance = d;
                // The vote is cast as soon as a best row is set, ahead of the distance and ratio
                // checks below, so the histogram also counts candidates that those checks drop.
                if (params.rotationCheck) {
                    const int32_t bin = rotationHistogramBin(a.keypoints[u], b.keypoints[best],
                                                             params.useSecondOrientation);
                    if (bin >= 0)
                        ++histogram[size_t(bin)];
                }
            } else if (d < secondDistance) {
                second = uint64_t(rows[n]);
                secondDistance = d;
            }
        }
        // The limit is tested again because the pre-test saw the first neighbour only. With
        // maxDistance 50 and neighbours at 20 and 60, a taken first row leaves 60 as best, which
        // is rejected here.
        if (best == KeypointPairMatch::kNone || bestDistance > uint32_t(params.maxDistance))
            continue;
        // A fallback match has no second and skips this test. The comparison is strict: a quotient
        // equal to ratio is dropped, as is the NaN of two zero distances.
        if (second != KeypointPairMatch::kNone &&
            !(params.ratio > float(bestDistance) / float(secondDistance)))
            continue;
        out.push_back({uint64_t(u), best, bestDistance});
        // Marked only on acceptance, so a rejected query leaves its row free for later ones.
        taken[best] = true;
    }

    if (params.rotationCheck) {
        std::array<std::vector<KeypointPairMatch>, kRotationHistogramBins> lists;
        // The matches are sorted into bins before out is cleared and refilled, strongest bin first
        // and in query order within a bin. A pair without a finite orientation difference has no
        // bin and drops out.
        for (const KeypointPairMatch& m : out) {
            const int32_t bin = rotationHistogramBin(a.keypoints[m.query], b.keypoints[m.index],
                                                     params.useSecondOrientation);
            if (bin >= 0)
                lists[size_t(bin)].push_back(m);
        }
        std::vector<int32_t> bins;
        strongestRotationBins(histogram.data(), kRotationHistogramBins, bins);
        out.clear();
        for (int32_t bin : bins)
            out.insert(out.end(), lists[size_t(bin)].begin(), lists[size_t(bin)].end());
    }
    // False here comes with an emptied output, unlike the early returns.
    return !out.empty();
}

} // namespace slam
} // namespace bv
