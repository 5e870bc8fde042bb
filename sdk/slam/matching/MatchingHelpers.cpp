/*
 * Builds the paired candidate lists of a point search, thins the resulting claims by orientation
 * or by cost, and compares the appearance on both sides of line segments. The rotation filter
 * looks up source keypoints through the query index of a claim, so the gathered keypoint list must
 * keep its order between the two steps. Nothing is remembered between calls: lists borrowed from
 * the World's pools live in the caller's record, and the other results go to the caller's vectors
 * or return values.
 */
#include "slam/matching/MatchingHelpers.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// The filter's bins: 30 degrees wide, the three longest kept.
constexpr int32_t kFilterBins = 30;
// A full turn divided by this width gives 12, so computed bin numbers run from 0 to 11.
constexpr float kFilterBinWidth = 30.0f;
constexpr float kFullTurn = 360.0f;
constexpr size_t kKeptBins = 3;

// Both sides of a difference must be read with the same switch value, or angles of two different
// kinds would be subtracted.
float orientationOf(const KeyPoint& k, bool useSecondOrientation)
{
    return useSecondOrientation ? k.relativeAngle : k.angle;
}

// Δᵀ M Δ for a row-major 3 × 3 matrix.
float weightedSquare(const float delta[3], const float matrix[9])
{
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            sum += delta[i] * matrix[i * 3 + j] * delta[j];
    return sum;
}

float squaredNorm(const float delta[3])
{
    return delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
}

} // namespace

void gatherObservedPointCandidates(const SparseConfig& config, World& world,
                                   const std::vector<KeyPoint>& keypoints, int32_t camera,
                                   const std::vector<FeatureMatch>& matches,
                                   PointSearchCandidates& candidates)
{
    if (!world.scratchPools)
        throw std::logic_error("gatherObservedPointCandidates: the World has no scratch pools");
    PoolRegistry& registry = *world.scratchPools;
    // The new lists replace the old ones before any match is read, so a throw further down leaves
    // the candidates partly filled, with the former radius and switches.
    candidates.keypoints = registry.acquire<std::vector<CandidateKeypoint>>().share();
    candidates.landmarks = registry.acquire<std::vector<CandidateLandmark>>().share();
    candidates.keypoints->reserve(matches.size());
    candidates.landmarks->reserve(matches.size());
    for (const FeatureMatch& match : matches) {
        std::shared_ptr<Frame> frame = world.findFrame(match.feature.frame);
        if (!frame)
            continue;
        // The slot is a bare pointer into the frame. Storing the frame's shared pointer in the
        // same entry keeps that frame alive for as long as the entry exists.
        PointFeature* point = frame->pointFeature(match.feature);
        if (!point || match.cameraIndex != camera)
            continue;
        // Going through uint32_t turns a negative index into a huge one: -1 becomes 4294967295,
        // which at() rejects. Matches skipped above never have their index tested.
        const KeyPoint& keypoint = keypoints.at(size_t(uint32_t(match.keypointIndex)));
        // Both lists grow in the same pass, after the last skip, so entry i of one always belongs
        // to entry i of the other.
        candidates.keypoints->push_back({keypoint, std::move(frame), point});
        candidates.landmarks->push_back({uint32_t(match.provisional), 0u, match.feature});
    }
    candidates.radius = float(config.referenceSearchRadius);
    candidates.rotationCheck = config.rotationConsistencyCheck;
    candidates.useSecondOrientation = config.useSecondOrientation;
}

void filterByRotationConsistency(bool useSecondOrientation, const std::vector<KeyPoint>& target,
                                 const ClaimedKeypointMap& table,
                                 const std::vector<CandidateKeypoint>& sources,
                                 std::vector<KeypointPairMatch>& out)
{
    std::array<std::vector<KeypointPairMatch>, kFilterBins> lists;
    for (const auto& entry : table) {
        const KeypointPairMatch& m = entry.second;
        const float a = orientationOf(sources.at(size_t(m.query)).keypoint, useSecondOrientation);
        const float b = orientationOf(target.at(size_t(m.index)), useSecondOrientation);
        // fmod keeps the sign of the difference: orientations 10 and 350 give -340, which the next
        // steps turn into 20 and bin 0, while 350 and 10 give 340 and bin 11.
        float r = std::fmod(a - b, kFullTurn);
        // A NaN must go before the cast below, since converting it to an integer is undefined.
        if (!std::isfinite(r))
            continue;
        if (r < 0.0f)
            r = float(double(r) + double(kFullTurn));
        // A tiny negative difference rounds up to a full turn: that is bin 0.
        const int32_t bin = int32_t(r / kFilterBinWidth) % int32_t(kFullTurn / kFilterBinWidth);
        lists[size_t(bin)].push_back(m);
    }
    std::array<int32_t, kFilterBins> order;
    std::iota(order.begin(), order.end(), 0);
    // Only bin numbers are sorted, not the lists. Stability on the ascending start order is what
    // puts the lower bin first among equal lengths.
    std::stable_sort(order.begin(), order.end(), [&lists](int32_t x, int32_t y) {
        return lists[size_t(x)].size() > lists[size_t(y)].size();
    });
    out.clear();
    // With fewer than three filled bins the remaining picks are empty lists and add nothing.
    for (size_t i = 0; i < kKeptBins; ++i) {
        const std::vector<KeypointPairMatch>& list = lists[size_t(order[i])];
        out.insert(out.end(), list.begin(), list.end());
    }
}

void keepCheapestCandidates(std::vector<KeypointPairMatch>& candidates, size_t n)
{
    // This early return skips the sort too, so callers can't count on increasing cost when n
    // reaches the size. With n = 0 every entry is erased.
    if (n >= candidates.size())
        return;
    const auto cut = candidates.begin() + std::ptrdiff_t(n);
    std::partial_sort(candidates.begin(), cut, candidates.end(),
                      [](const KeypointPairMatch& x, const KeypointPairMatch& y) {
                          return x.cost < y.cost;
                      });
    candidates.erase(cut, candidates.end());
}

SegmentSideProfile sideProfileOf(const LineFeature& line)
{
    static_assert(sizeof(SegmentSideProfile) == sizeof(LineDescriptor),
                  "a line keeps its side profile as its descriptor block");
    SegmentSideProfile profile;
    // Copying the bytes avoids reading the descriptor through a pointer of another type, which
    // alignment and aliasing rules could forbid.
    std::memcpy(&profile, line.descriptor.data(), sizeof(profile));
    return profile;
}

std::pair<float, float> sideProfileDistances(const ImageLineSegment& segment,
                                             const SegmentSideProfile& landmark,
                                             bool useSideWeights)
{
    if (!segment.sideData) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan};
    }
    const SegmentSideProfile& own = *segment.sideData;
    float first[3];
    float second[3];
    for (int i = 0; i < 3; ++i) {
        // The sign of the difference has no effect, as both distance forms are quadratic in it:
        // (3, 4, 0) and its negative both give 5 unweighted.
        first[i] = landmark.firstMean[i] - own.firstMean[i];
        second[i] = landmark.secondMean[i] - own.secondMean[i];
    }
    if (useSideWeights)
        return {std::sqrt(weightedSquare(first, own.firstMatrix)),
                std::sqrt(weightedSquare(second, own.secondMatrix))};
    return {std::sqrt(squaredNorm(first)), std::sqrt(squaredNorm(second))};
}

} // namespace slam
} // namespace bv
