/*
 * Brings landmarks of other frames into a target frame, either as new observations on free
 * keypoints or by merging two landmarks that meet on one keypoint. Point candidates are first
 * collected in a request with their world positions; the fusion then projects each into the
 * target, picks a keypoint by geometry and descriptor, and adds or merges. The table of what the
 * target observes is built once and updated after each addition, so the order of the candidates
 * matters. Lines are handed to the map line matcher, per camera record or for the whole frame.
 */
#include "slam/matching/LandmarkFusion.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "features/matching/HammingDistance.h"
#include "slam/backend/MapPointHelpers.h"
#include "slam/matching/LandmarkMerging.h"
#include "slam/matching/LineProjectionMatching.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kMonocularKind = 1;
constexpr int32_t kStereoKind = 2;
constexpr int32_t kThirdKind = 3;
// These are 256 bits, so a Hamming distance lies between 0 and 256.
constexpr size_t kDescriptorBytes = 32;

// Compares the squared pixel error, scaled by the weight of the keypoint's pyramid level, with a
// limit chosen by camera kind. Coarse levels tolerate more: an error of 3 pixels at level scale
// 1.2 counts as 9 / 1.44 = 6.25.
bool passesReprojectionGate(const SparseConfig& config, const Frame& target, size_t k,
                            const KeyPoint& keypoint, float u, float v, float rightU, double depth,
                            float weight)
{
    const float du = u - keypoint.x;
    const float dv = v - keypoint.y;
    const float e = du * du + dv * dv;
    switch (target.cameraKind) {
    case kMonocularKind: {
        if (weight * e > kFusionMonoGate)
            return false;
        // The difference is signed, so against a positive limit only a landmark nearer than the
        // measured depth is refused. Depth 2 against a measured 4 gives 0.5 - 0.25 = 0.25, while
        // the reverse gives -0.25. A NaN measurement skips the test.
        if (config.fusionDepthCheck) {
            const double measured = target.detectedKeypoints.depths.at(k);
            if (!std::isnan(measured) && 1.0 / depth - 1.0 / measured > kFusionInverseDepthGate)
                return false;
        }
        return true;
    }
    case kStereoKind: {
        const KeyPoint& partner = target.detectedKeypoints.secondaryKeypoints.at(k);
        // A positive size marks a keypoint that has a partner in the second image. The partner
        // adds its horizontal error only.
        if (partner.size > 0.0f) {
            const float dr = rightU - partner.x;
            return (dr * dr + e) * weight <= kFusionStereoGate;
        }
        return e <= kFusionMonoGate;
    }
    case kThirdKind:
        return weight * e <= kFusionMonoGate;
    // Other camera kinds have no geometric limit here, so the descriptor alone decides among the
    // keypoints in the search area.
    default:
        return true;
    }
}

// One weight per pyramid level, 1 / scale², indexed by a keypoint's octave. Scale 1.2 gives about
// 0.694.
std::vector<float> inverseLevelVariancesOf(const Frame& target)
{
    std::vector<float> w;
    w.reserve(target.levelScales.size());
    for (double s : target.levelScales)
        w.push_back(float(1.0 / (s * s)));
    return w;
}

} // namespace

// The world position is computed now, so later changes of the holder's pose do not reach the
// request. The request keeps a plain pointer and no share of the holding frame, so the landmark
// must stay alive until the fusion has run.
bool addFusionCandidate(const World& world, const FeatureRef& landmark,
                        PointFusionRequest& request)
{
    const std::shared_ptr<Frame> holder = world.findFrame(landmark.frame);
    PointFeature* point = holder ? holder->pointFeature(landmark) : nullptr;
    if (!point)
        return false;
    const BVVector3<double> x = holder->pose * search_access::toBV(point->position());
    request.candidates.push_back({point, search_access::toArray(x)});
    request.landmarks.insert(landmark);
    return true;
}

// Cheap geometric tests come first and descriptors last. On false the result is left untouched.
bool searchFusionCandidate(const SparseConfig& config, const Frame& target,
                           const FusionCandidate& candidate,
                           const std::vector<float>& inverseLevelVariances,
                           ProjectionScratch& scratch, KeypointPairMatch& result)
{
    const PointFeature& landmark = *candidate.feature;
    const BVVector3<double> x = search_access::toBV(candidate.position);
    const BVVector3<double> xc = target.inversePose * x;
    // Must precede the divisions by depth. Written this way it also rejects NaN.
    if (!(xc.z > 0.0))
        return false;
    const KV::Intrinsics& k = target.primaryIntrinsics;
    const float u = float(double(k.fx) * xc.x / xc.z + double(k.cx));
    const float v = float(double(k.fy) * xc.y / xc.z + double(k.cy));
    if (!target.featureGrid.contains(u, v))
        return false;
    float rightU = 0.0f;
    if (target.cameraKind == kStereoKind) {
        const BVVector3<double> x2 = target.secondaryFromPrimary * xc;
        const KV::Intrinsics& k2 = target.secondaryIntrinsics;
        // Predicted column in the second image, needed by the stereo gate. With fx = 500, cx = 320
        // and a point at x = -0.1, z = 2 in the second camera, it is 295.
        rightU = float(double(k2.fx) * x2.x / x2.z + double(k2.cx));
    }

    const BVVector3<double> centre = target.pose.translation();
    const BVVector3<double> po{x.x - centre.x, x.y - centre.y, x.z - centre.z};
    const double distance = std::sqrt(po.x * po.x + po.y * po.y + po.z * po.z);
    if (distance < kFusionMinDistanceSlack * landmark.valueA ||
        distance > kFusionMaxDistanceSlack * landmark.valueB)
        return false;
    const Vector3& normal = landmark.values;
    // Compares the viewing direction with the landmark's normal without a division. For a unit
    // normal, a cosine limit of 0.5 and a distance of 4, the dot product must be at least 2.
    if (kFusionViewCosine * distance > po.x * normal[0] + po.y * normal[1] + po.z * normal[2])
        return false;

    const int32_t level = target.predictScaleLevel(landmark, distance);
    // The radius grows with the predicted level: a configured 3 at level scale 1.44 searches 4.32
    // pixels. The query below asks for that level and the one beneath it.
    const float radius =
        float(config.fusionSearchRadius) * float(target.levelScales.at(size_t(level)));
    target.featureGrid.featuresInArea(u, v, radius, level - 1, level, scratch.keypoints,
                                      scratch.indices);
    if (scratch.indices.empty())
        return false;

    uint32_t best = kFusionMaxDescriptorDistance;
    uint64_t chosen = KeypointPairMatch::kNone;
    for (size_t i = 0; i < scratch.indices.size(); ++i) {
        const size_t index = size_t(scratch.indices[i]);
        const KeyPoint& keypoint = scratch.keypoints[i];
        const float weight = inverseLevelVariances.at(size_t(keypoint.octave));
        if (!passesReprojectionGate(config, target, index, keypoint, u, v, rightU, xc.z, weight))
            continue;
        const uint32_t h =
            hammingDistance(landmark.descriptor.data(),
                            target.detectedKeypoints.descriptors.at(index).data(), kDescriptorBytes);
        // A distance equal to the limit is still accepted, and among equal distances the last one
        // wins: 40, 35, 35 selects the third.
        if (h <= best) {
            best = h;
            chosen = index;
        }
    }
    if (chosen == KeypointPairMatch::kNone)
        return false;
    result.query = KeypointPairMatch::kNone;
    result.index = chosen;
    result.cost = best;
    return true;
}

int64_t fusePointsIntoFrame(const SparseConfig& config, World& world, PointFusionRequest& request,
                            uint64_t& addedCount, uint64_t& fusedCount)
{
    if (!request.target)
        throw std::invalid_argument("fusePointsIntoFrame: the request has no target frame");
    if (!world.scratchPools)
        throw std::logic_error("fusePointsIntoFrame: the World has no scratch pools");
    Frame& target = *request.target;
    const std::vector<float> weights = inverseLevelVariancesOf(target);
    PoolRegistry& pools = *world.scratchPools;
    PooledHandle<ProjectionScratch> scratch = pools.acquire<ProjectionScratch>();
    PooledVector<FeatureMatch> table = pools.acquire<std::vector<FeatureMatch>>();
    PooledHandle<FeatureRefSet> observed = pools.acquire<FeatureRefSet>();

    // What the target observes now, by keypoint and by landmark.
    const size_t keypointCount = target.detectedKeypoints.keypoints.size();
    // Resets every entry, because the pooled vector may come with the size and content of an
    // earlier use.
    table->assign(keypointCount, unsetFeatureMatch());
    ObservationIndex& index = world.observationIndex;
    const ObservationGraph& graph = *index.pointGraph;
    if (graph.frameObservationCount(target.id) > 0) {
        for (const auto& entry : index.pointFrameObservations(target.id)) {
            const FeatureMatch& o = entry.second;
            // Recorded even when the keypoint index is out of range, so such a landmark is not
            // added to this frame a second time.
            observed->insert(o.feature);
            if (o.keypointIndex >= 0 && size_t(o.keypointIndex) < keypointCount)
                (*table)[size_t(o.keypointIndex)] = o;
        }
    }

    const MapPointSettings settings = MapPointSettings::fromConfig(config);
    int64_t total = 0;
    // The merged landmarks leave the recent point list together, after the loop (which neither
    // reads nor extends it): one walk over a list that holds every landmark of a long recording.
    LandmarkDrops merged(world);
    for (FusionCandidate& candidate : request.candidates) {
        if (!candidate.feature)
            continue;
        // A copy, because it is still needed after a merge in which this landmark does not
        // survive.
        const FeatureRef ref = candidate.feature->ref;
        if (observed->count(ref) != 0)
            continue;
        KeypointPairMatch found;
        if (!searchFusionCandidate(config, target, candidate, weights, *scratch, found))
            continue;
        const size_t k = size_t(found.index);
        FeatureMatch& entry = table->at(k);

        if (holdsMatch(entry)) {
            // Keypoint k already observes landmark M.
            if (request.landmarks.count(entry.feature) != 0)
                continue;
            PointFeature* existing = world.map.findPointFeature(entry.feature);
            bool candidateSurvives = true;
            if (existing && existing != candidate.feature) {
                // The landmark with fewer observations is merged into the other, and a tie keeps
                // the candidate. With 3 against 5 the candidate goes; with 5 against 5 the
                // existing one does.
                if (graph.landmarkObservationCount(ref) <
                    graph.landmarkObservationCount(existing->ref)) {
                    mergePointLandmark(config, *candidate.feature, *existing, entry, world,
                                       &merged);
                    candidateSurvives = false;
                } else {
                    mergePointLandmark(config, *existing, *candidate.feature, entry, world,
                                       &merged);
                }
            }
            // A merged candidate is removed from the set and its pointer cleared, so neither later
            // iterations nor another call with the same request touch it.
            if (!candidateSurvives) {
                request.landmarks.erase(ref);
                candidate.feature = nullptr;
            }
            observed->insert(entry.feature);
            ++fusedCount;
            ++total;
            continue;
        }

        FeatureMatch o;
        o.frameId = target.id;
        o.feature = ref;
        o.cameraIndex = Frame::kFrameCamera;
        o.keypointIndex = int32_t(k);
        o.provisional = 0;
        o.outlier = 0;
        o.matchTag = 2;
        o.depthState = target.pointDepthState(k);
        // Occupies the keypoint at once, so a later candidate choosing it takes the branch above
        // and does not add a second observation there.
        entry = o;
        index.addPointObservation(o);
        observed->insert(ref);
        // Must follow the registration, so that the World's index already holds the new
        // observation when the landmark is refreshed.
        refreshMapPoint(settings, world, ref);
        ++addedCount;
        ++total;
    }
    return total;
}

// Without camera records the frame itself is the target. Otherwise each usable record gets the
// full candidate list and the results are summed, so 4 and 3 return 7. Records with an unset frame
// id, invalid intrinsics or no segments are skipped.
int64_t fuseLinesIntoFrame(const SparseConfig& config, World& world,
                           const std::vector<FeatureMatch>& candidates, const Frame& target,
                           uint64_t& addedCount, uint64_t& fusedCount)
{
    if (target.cameras.empty())
        return int64_t(
            matchMapLinesIntoImage(config, world, candidates, target, addedCount, fusedCount));
    int64_t total = 0;
    for (const Frame::ImageData& record : target.cameras) {
        if (record.frameId.w0 == FrameId::kUnsetWord || record.frameId.w1 == FrameId::kUnsetWord ||
            !record.primaryIntrinsics.isValid() || record.lineSegments.empty())
            continue;
        total += int64_t(
            matchMapLinesIntoImage(config, world, candidates, record, addedCount, fusedCount));
    }
    return total;
}

} // namespace slam
} // namespace bv
