/*
 * Finds the keypoint of a target image that best fits one map landmark. The landmark goes from its
 * keyframe's coordinates to the world and on to the target camera, passing view angle, distance
 * and depth tests on the way; the grid then yields keypoints around its pixel, and these are
 * ranked by descriptor distance. Whole frames and single camera records share the same templates,
 * with thin overloads on top. The choosing step can also be called alone with candidates gathered
 * elsewhere, either with the ratio test or by plain nearest descriptor. The found keypoint is
 * returned through the match argument, which stays untouched on failure.
 */
#include "slam/matching/PointProjectionSearch.h"

#include "features/matching/HammingDistance.h"
#include "slam/matching/SearchRecordAccess.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// A landmark seen closer than this share of its minimum distance (or farther than the other
// share of its maximum) is outside its detectable range.
constexpr double kProjectionMinDistanceSlack = 0.8;
// With a stored minimum of 2 and maximum of 10, distances from 1.6 to 12 are accepted.
constexpr double kProjectionMaxDistanceSlack = 1.2;
// These 32 bytes are 256 bits, so a distance lies between 0 and 256 and can never equal the "no
// distance" value.
constexpr size_t kProjectionDescriptorBytes = 32;

// The best and second-best descriptor distances seen so far, with level and keypoint index.
struct DescriptorRanking {
    // As the largest value, it lets the first offer win without a special case. That offer also
    // shifts the empty best entry into second place, so the second index still reads as unset
    // after one candidate.
    static constexpr uint32_t kNoDistance = std::numeric_limits<uint32_t>::max();
    static constexpr uint64_t kNoIndex = ~uint64_t(0);

    uint32_t bestDistance = kNoDistance;
    int32_t bestLevel = -1;
    uint64_t bestIndex = kNoIndex;
    uint32_t secondDistance = kNoDistance;
    int32_t secondLevel = -1;
    uint64_t secondIndex = kNoIndex;

    // Offers 40, 30, 30 end with the first 30 as best and the other 30 as second: a tie with the
    // best does not replace it but does become the runner-up, so the ratio test sees the
    // ambiguity. Among equal distances the earlier candidate therefore wins, and the result
    // depends on the order of the list.
    void offer(uint32_t distance, int32_t level, uint64_t index)
    {
        if (distance < bestDistance) {
            secondDistance = bestDistance;
            secondLevel = bestLevel;
            secondIndex = bestIndex;
            bestDistance = distance;
            bestLevel = level;
            bestIndex = index;
        } else if (distance < secondDistance) {
            secondDistance = distance;
            secondLevel = level;
            secondIndex = index;
        }
    }
};

// Ranks the candidates by descriptor distance, passing over those whose second-camera partner
// lies farther than its scale × radius from the point's second-camera projection.
template <typename Target>
DescriptorRanking rankProjectionCandidates(float radius, const Target& target,
                                           const PointFeature& landmark, const Vector3& cameraPoint,
                                           const std::vector<KeyPoint>& candidates,
                                           const std::vector<uint64_t>& indices)
{
    // Stays unused when the point does not project into the second camera; the partner test is
    // then skipped for all candidates.
    PixelPoint second{};
    const bool inSecond = target.projectToSecondCamera(cameraPoint, second);
    const KeypointSet& set = target.detectedKeypoints;
    DescriptorRanking ranking;
    for (size_t i = 0; i < indices.size(); ++i) {
        // Two index spaces meet here: i runs over the grid's result, while k addresses the
        // target's full keypoint arrays. Candidates and indices must have been filled together.
        const uint64_t k = indices[i];
        if (inSecond) {
            const KeyPoint& partner = set.secondaryKeypoints.at(k);
            // A partner without a positive size counts as absent, and the candidate is then judged
            // by its descriptor alone.
            if (partner.size > 0.0f) {
                const float dx = second.x - partner.x;
                const float dy = second.y - partner.y;
                const float reach = partner.levelScale * radius;
                // Squares are compared to spare a root. With scale 2 and radius 5 the reach is 10:
                // an offset of (6, 8) gives 100 and stays, (8, 8) gives 128 and is passed over.
                if (double(reach * reach) < double(dx * dx + dy * dy))
                    continue;
            }
        }
        const uint32_t d = hammingDistance(landmark.descriptor.data(), set.descriptors.at(k).data(),
                                           kProjectionDescriptorBytes);
        ranking.offer(d, candidates.at(i).octave, k);
    }
    return ranking;
}

// Accepts the best candidate only if it is close enough in itself and clearly better than a rival
// on the same pyramid level.
template <typename Target>
bool chooseByRatio(const PointSearchParams& params, float radius, const Target& target,
                   const PointFeature& landmark, const Vector3& cameraPoint,
                   const std::vector<KeyPoint>& candidates, const std::vector<uint64_t>& indices,
                   KeypointPairMatch& match)
{
    if (indices.empty())
        return false;
    const DescriptorRanking r =
        rankProjectionCandidates(radius, target, landmark, cameraPoint, candidates, indices);
    // The index is still unset when the second-camera test passed over every candidate. A distance
    // equal to the limit is accepted.
    if (r.bestIndex == DescriptorRanking::kNoIndex || r.bestDistance > params.maxDescriptorDistance)
        return false;
    // A runner-up from another level does not count as a rival, as neighbouring levels can show
    // the same image point. With ratio 0.8, distances 30 and 35 on one level fail since 30 exceeds
    // 28; 30 and 40 pass since 32 is the bound.
    if (r.secondIndex != DescriptorRanking::kNoIndex && r.secondLevel == r.bestLevel &&
        float(r.bestDistance) > params.ratio * float(r.secondDistance))
        return false;
    // The first member, the query index, is always 0, because this search knows only one landmark;
    // a caller that handles several must tell them apart itself.
    match = {0, r.bestIndex, r.bestDistance};
    return true;
}

// Same ranking and distance limit as the ratio variant, but a close runner-up does not reject the
// best. The radius here serves the second-camera test alone.
template <typename Target>
bool chooseNearestByDescriptor(const NearestCandidateParams& params, const Target& target,
                               const PointFeature& landmark, const Vector3& cameraPoint,
                               const std::vector<KeyPoint>& candidates,
                               const std::vector<uint64_t>& indices, KeypointPairMatch& match)
{
    if (indices.empty())
        return false;
    const DescriptorRanking r = rankProjectionCandidates(
        params.secondCameraRadius, target, landmark, cameraPoint, candidates, indices);
    if (r.bestIndex == DescriptorRanking::kNoIndex || r.bestDistance > params.maxDescriptorDistance)
        return false;
    match = {0, r.bestIndex, r.bestDistance};
    return true;
}

template <typename Target>
bool searchLandmarkByProjection(const PointSearchParams& params, const Frame& keyframe,
                                PointFeature& landmark, const Target& target, const Frame& frame,
                                ProjectionScratch& scratch, KeypointPairMatch& match,
                                bool countVisible)
{
    // The landmark's position is stored relative to its keyframe, so a changed keyframe pose moves
    // the landmark with it.
    const BVVector3<double> x = keyframe.pose * search_access::toBV(landmark.position());
    const BVVector3<double> c = search_access::cameraCentre(target);
    const double vx = x.x - c.x;
    const double vy = x.y - c.y;
    const double vz = x.z - c.z;
    const double distance = std::sqrt(vx * vx + vy * vy + vz * vz);
    // Used without rotation or normalisation, so it has to be a unit vector in world axes for the
    // quotient below to be a cosine.
    const Vector3& n = landmark.values;
    const double viewCosine = (vx * n[0] + vy * n[1] + vz * n[2]) / distance;
    // Written as a negated comparison so that NaN is rejected too: a landmark exactly at the
    // camera centre has distance 0 and yields 0 / 0.
    if (!(viewCosine >= params.minViewCosine))
        return false;
    if (params.checkDistanceRange && (distance < kProjectionMinDistanceSlack * landmark.valueA ||
                                      distance > kProjectionMaxDistanceSlack * landmark.valueB))
        return false;
    // Landmarks seen at a slant get their search window scaled by the oblique factor; a cosine
    // exactly at the threshold still counts as oblique.
    const float factor = viewCosine > kFrontalViewCosine ? 1.0f : params.obliqueRadiusFactor;

    const BVVector3<double> y = search_access::cameraFromWorld(target) * x;
    // Must come before the projection, which divides by this depth. The negated form also turns
    // away NaN.
    if (!(y.z > 0.0))
        return false;
    const KV::Intrinsics& k = target.primaryIntrinsics;
    // Plain pinhole projection: with fx 500, cx 320 and a point at x 0.2, z 2, the pixel column is
    // 370. The image border is not tested here.
    const PixelPoint pixel{static_cast<float>(double(k.fx) * y.x / y.z + double(k.cx)),
                           static_cast<float>(double(k.fy) * y.y / y.z + double(k.cy))};
    // Counted once the view tests are passed and before any keypoint is looked up, so a landmark
    // that finds no match still counts as projected. Moving this below the grid query would change
    // what the counter means.
    if (countVisible)
        ++landmark.projectedCount;

    // The level and the level count both come from the frame argument, because the target may be a
    // single camera record.
    const int32_t level = frame.predictScaleLevel(landmark, distance);
    const float radius =
        (params.useFirstRadius ? params.firstRadius : params.secondRadius) * factor;
    const int32_t levelCount = static_cast<int32_t>(frame.levelScales.size());
    // The search covers the predicted level and the one below it: with 8 levels, a prediction of 3
    // searches 2 to 3, and 0 searches level 0 alone. The clamps keep the range inside the pyramid
    // at its two ends.
    const int32_t minLevel = std::max(level - 1, 0);
    const int32_t maxLevel = std::min(level, levelCount - 1);
    target.featureGrid.featuresInArea(pixel.x, pixel.y, radius, minLevel, maxLevel,
                                      scratch.keypoints, scratch.indices);
    if (scratch.indices.empty())
        return false;
    // The radius passed on already includes the oblique factor, so the second-camera test widens
    // along with the window. The type of the target selects the overload.
    return chooseProjectionCandidate(params, radius, target, landmark, search_access::toArray(y),
                                     pixel, scratch.keypoints, scratch.indices, match);
}

} // namespace

// The landmark is not const because its projected counter may grow. The scratch buffers are
// overwritten by the grid query, so one set can't serve two searches at the same time.
bool searchPointByProjection(const PointSearchParams& params, const Frame& keyframe,
                             PointFeature& landmark, const Frame& target, const Frame& frame,
                             ProjectionScratch& scratch, KeypointPairMatch& match,
                             bool countVisible)
{
    return searchLandmarkByProjection(params, keyframe, landmark, target, frame, scratch, match,
                                      countVisible);
}

bool searchPointByProjection(const PointSearchParams& params, const Frame& keyframe,
                             PointFeature& landmark, const Frame::ImageData& target,
                             const Frame& frame, ProjectionScratch& scratch,
                             KeypointPairMatch& match, bool countVisible)
{
    return searchLandmarkByProjection(params, keyframe, landmark, target, frame, scratch, match,
                                      countVisible);
}

// The camera point must be in the target camera's coordinates, not the world's, since it is
// projected into the second camera as it stands.
bool chooseProjectionCandidate(const PointSearchParams& params, float radius, const Frame& target,
                               const PointFeature& landmark, const Vector3& cameraPoint,
                               PixelPoint /*pixel*/, const std::vector<KeyPoint>& candidates,
                               const std::vector<uint64_t>& indices, KeypointPairMatch& match)
{
    return chooseByRatio(params, radius, target, landmark, cameraPoint, candidates, indices, match);
}

bool chooseProjectionCandidate(const PointSearchParams& params, float radius,
                               const Frame::ImageData& target, const PointFeature& landmark,
                               const Vector3& cameraPoint, PixelPoint /*pixel*/,
                               const std::vector<KeyPoint>& candidates,
                               const std::vector<uint64_t>& indices, KeypointPairMatch& match)
{
    return chooseByRatio(params, radius, target, landmark, cameraPoint, candidates, indices, match);
}

// Runs no view, distance or depth test and leaves the landmark's counters alone; whoever gathered
// the candidates answers for those.
bool chooseNearestCandidate(const NearestCandidateParams& params, const Frame& target,
                            const PointFeature& landmark, const Vector3& cameraPoint,
                            const std::vector<KeyPoint>& candidates,
                            const std::vector<uint64_t>& indices, KeypointPairMatch& match)
{
    return chooseNearestByDescriptor(params, target, landmark, cameraPoint, candidates, indices,
                                     match);
}

bool chooseNearestCandidate(const NearestCandidateParams& params, const Frame::ImageData& target,
                            const PointFeature& landmark, const Vector3& cameraPoint,
                            const std::vector<KeyPoint>& candidates,
                            const std::vector<uint64_t>& indices, KeypointPairMatch& match)
{
    return chooseNearestByDescriptor(params, target, landmark, cameraPoint, candidates, indices,
                                     match);
}

} // namespace slam
} // namespace bv
