/*
 * Projects the landmarks observed by reference keyframes into the live frame and records, per
 * keypoint, which landmark it sees. The entry point prepares the values fixed for the call, walks
 * the observation graph and passes each landmark not yet examined to a per-landmark search, which
 * applies geometric gates first and compares descriptors last. The association table is both input
 * and output: an established entry withholds its keypoint from later landmarks, so the order of
 * the references affects the result. Visible counters grow on the map's own landmarks, although
 * the World is taken as const.
 */
#include "slam/matching/ReferenceProjection.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "base/geometry/PoseHelpers.h"
#include "features/matching/HammingDistance.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr double kReferenceMinViewCosine = 0.5;
constexpr double kReferenceMinDistanceSlack = 0.8;
constexpr double kReferenceMaxDistanceSlack = 1.2;
constexpr float kReferenceWideRadius = 7.5f;   // camera kinds 1 and 2, pixels
constexpr float kReferenceNarrowRadius = 2.5f; // other kinds, pixels
constexpr float kReferenceObliqueFactor = 1.6f;
constexpr double kReferenceFrontalCosine = 0.998;
// The largest distance two 32-byte descriptors can have (32 × 8 bits), used as the start value; it
// exceeds the acceptance limit, so a search without candidates fails by itself.
constexpr uint32_t kReferenceNoDistance = 256;
constexpr uint32_t kReferenceMaxDistance = 100;
constexpr float kReferenceRatio = 0.8f;
constexpr int32_t kReferenceStereoKind = 2;
constexpr size_t kReferenceDescriptorBytes = 32;

// True when any identifying word of the observing frame or the landmark still has its unset value.
bool hasAllOnesWord(const FeatureMatch& m)
{
    constexpr int32_t kAllOnes32 = -1;
    const FeatureRef& f = m.feature;
    return m.frameId.w0 == FrameId::kUnsetWord || m.frameId.w1 == FrameId::kUnsetWord ||
           f.frame.w0 == FrameId::kUnsetWord || f.frame.w1 == FrameId::kUnsetWord ||
           f.camera == kAllOnes32 || f.detection == kAllOnes32 || f.slot == FeatureRef::kUnsetSlot;
}

// What stays fixed over one call.
struct ReferenceSetup {
    // Held by reference, so the setup must not outlive the call that builds it.
    const SparseConfig& config;
    const Frame& live;
    Pose3d liveFromWorld;
    BVMatrix3<double> correctionRotation;
    BVVector3<double> correctionTranslation;
    double scale;
    float baselineFocal; // |baseline| × fx, stereo pairs only
    float baseRadius;
};

// The matrix is stored by columns: elements 0, 3 and 6 form the first row.
BVVector3<double> rotate(const BVMatrix3<double>& r, const BVVector3<double>& p)
{
    return {r.m[0] * p.x + r.m[3] * p.y + r.m[6] * p.z, r.m[1] * p.x + r.m[4] * p.y + r.m[7] * p.z,
            r.m[2] * p.x + r.m[5] * p.y + r.m[8] * p.z};
}

// Searches one landmark; true when it wrote an association.
bool projectReferenceLandmark(const ReferenceSetup& s, const FeatureRef& ref, const Frame& holder,
                              PointFeature& point, ProjectionScratch& scratch,
                              std::vector<LiveAssociation>& table)
{
    // The stored position is relative to the keyframe that holds the landmark, so that keyframe's
    // pose takes it to the world. Scaling and rotation come before the translation, which is
    // therefore not scaled.
    const BVVector3<double> xw = holder.pose * search_access::toBV(point.position());
    const BVVector3<double> r =
        rotate(s.correctionRotation, {s.scale * xw.x, s.scale * xw.y, s.scale * xw.z});
    const BVVector3<double> xc{r.x + s.correctionTranslation.x, r.y + s.correctionTranslation.y,
                               r.z + s.correctionTranslation.z};
    const BVVector3<double> xl = s.liveFromWorld * xc;
    // Must precede the projection: dividing by a negative depth would mirror a point behind the
    // camera onto a plausible pixel.
    if (xl.z < 0.0)
        return false;
    const KV::Intrinsics& k = s.live.primaryIntrinsics;
    const double u = double(k.fx) * xl.x / xl.z + double(k.cx);
    const double v = double(k.fy) * xl.y / xl.z + double(k.cy);
    if (!s.live.featureGrid.contains(float(u), float(v)))
        return false;

    // The viewing ray runs from the live camera's centre to the corrected point, both in world
    // coordinates, so its length is the viewing distance.
    const BVVector3<double> position = s.live.pose.translation();
    const BVVector3<double> po{xc.x - position.x, xc.y - position.y, xc.z - position.z};
    const double n = std::sqrt(po.x * po.x + po.y * po.y + po.z * po.z);
    // With valueA 2 and valueB 10, distances from 1.6 to 12 pass.
    if (s.config.projectionDistanceCheck && (n < kReferenceMinDistanceSlack * point.valueA ||
                                             n > kReferenceMaxDistanceSlack * point.valueB))
        return false;
    // A direction is only rotated; the correction's scale and translation do not apply to it.
    const BVVector3<double> normal =
        rotate(s.correctionRotation, {point.values[0], point.values[1], point.values[2]});
    const double cosine = (po.x * normal.x + po.y * normal.y + po.z * normal.z) / n;
    if (cosine < kReferenceMinViewCosine)
        return false;
    // Counted once the gates are passed and before the keypoint search, so a landmark that finds
    // no match still counts as visible.
    ++point.projectedCount;

    const int32_t level = s.live.predictScaleLevel(point, n);
    const float factor = cosine > kReferenceFrontalCosine ? 1.0f : kReferenceObliqueFactor;
    // For example, base 7.5, an oblique view and a level scale of 1.2 give 7.5 × 1.6 × 1.2 = 14.4
    // pixels.
    const float radius = s.baseRadius * factor * float(s.live.levelScales.at(size_t(level)));
    s.live.featureGrid.featuresInArea(float(u), float(v), radius, level - 1, level,
                                      scratch.keypoints, scratch.indices);
    if (scratch.indices.empty())
        return false;

    const KeypointSet& set = s.live.detectedKeypoints;
    const bool stereo = s.live.cameraKind == kReferenceStereoKind;
    uint32_t best = kReferenceNoDistance;
    uint32_t second = kReferenceNoDistance;
    int32_t bestLevel = -1;
    int32_t secondLevel = -1;
    int64_t bestIndex = -1;
    for (size_t i = 0; i < scratch.indices.size(); ++i) {
        const uint64_t kp = scratch.indices[i];
        // A keypoint taken by an earlier landmark, or by an earlier call on the same table, is not
        // contested, even by a closer descriptor.
        if (table.at(kp).isEstablished())
            continue;
        if (stereo) {
            // A partner of size zero or less skips this check. Otherwise its x must lie near u
            // minus baseline × fx / depth: with u 400, baselineFocal 40 and depth 2, the expected
            // x is 380.
            const KeyPoint& partner = set.secondaryKeypoints.at(kp);
            if (partner.size > 0.0f &&
                std::abs((float(u) - s.baselineFocal / float(xl.z)) - partner.x) > radius)
                continue;
        }
        const uint32_t h = hammingDistance(point.descriptor.data(), set.descriptors.at(kp).data(),
                                           kReferenceDescriptorBytes);
        const int32_t octave = scratch.keypoints[i].octave;
        // The old best becomes the runner-up, together with its level. Distances 60, 40, 50 end
        // with best 40 and second 50. Ties keep the earlier candidate as best.
        if (h < best) {
            second = best;
            secondLevel = bestLevel;
            best = h;
            bestLevel = octave;
            bestIndex = static_cast<int64_t>(kp);
        } else if (h < second) {
            second = h;
            secondLevel = octave;
        }
    }
    // On the same level, 45 against 50 fails because 45 exceeds 40; on different levels it passes.
    // The distance limit also guarantees that bestIndex is set before it is used below.
    if (best > kReferenceMaxDistance ||
        (bestLevel == secondLevel && float(best) > kReferenceRatio * float(second)))
        return false;

    LiveAssociation& entry = table.at(size_t(bestIndex));
    entry.keypointIndex = bestIndex;
    entry.distance = best;
    // Starting from a fresh record leaves nothing of an earlier, unestablished match in the entry.
    entry.match = FeatureMatch{};
    entry.match.frameId = s.live.id;
    entry.match.feature = ref;
    entry.match.cameraIndex = Frame::kFrameCamera;
    entry.match.keypointIndex = static_cast<int32_t>(bestIndex);
    entry.match.provisional = 0;
    entry.match.outlier = 0;
    entry.match.matchTag = 0;
    entry.match.depthState = s.live.pointDepthState(size_t(bestIndex));
    return true;
}

} // namespace

bool LiveAssociation::isEstablished() const
{
    return keypointIndex >= 0 && !hasAllOnesWord(match) && match.provisional == 0;
}

ProjectionSearchCounts projectKeyframePointsIntoLiveFrame(const SparseConfig& config,
                                                          const World& world,
                                                          std::vector<FrameId> referenceIds,
                                                          Frame& live, const Pose3d& correction,
                                                          double scale, FeatureRefSet& examined,
                                                          std::vector<LiveAssociation>& table)
{
    constexpr int32_t kMonocular = 1;
    BVMatrix3<double> rotation = correction.rotation();
    // The correction's rotation part may not be exactly orthonormal; uncorrected, it would distort
    // lengths and viewing cosines.
    orthonormalizeRotation3d(rotation);
    const bool stereo = live.cameraKind == kReferenceStereoKind;
    // The inverse pose and the correction are computed once here and shared by all landmarks.
    // Element 9 is the x translation between the two cameras, and its absolute value makes the
    // baseline independent of direction.
    const ReferenceSetup setup{
        config,
        live,
        live.pose.inversed(),
        rotation,
        correction.translation(),
        scale,
        stereo ? float(std::abs(live.secondaryFromPrimary.m[9])) * live.primaryIntrinsics.fx : 0.0f,
        (live.cameraKind == kMonocular || stereo) ? kReferenceWideRadius : kReferenceNarrowRadius};

    if (!world.scratchPools)
        throw std::logic_error(
            "projectKeyframePointsIntoLiveFrame: the World has no scratch pools");
    PooledHandle<ProjectionScratch> scratch = world.scratchPools->acquire<ProjectionScratch>();
    ProjectionSearchCounts counts;
    for (const FrameId& id : referenceIds) {
        const auto& frames = world.observationIndex.pointGraph->frames();
        const auto observations = frames.find(id);
        if (observations == frames.end())
            continue;
        for (const auto& entry : observations->second) {
            const FeatureRef& ref = entry.second.feature;
            // Marked before the lookup below, so a landmark that the map no longer holds is not
            // tried again by later calls sharing this set.
            if (!examined.insert(ref).second)
                continue;
            ++counts.examined;
            // Holding the shared pointer keeps the keyframe alive while `point` is in use.
            const std::shared_ptr<Frame> holder = world.findFrame(ref.frame);
            PointFeature* point = holder ? holder->pointFeature(ref) : nullptr;
            if (!point)
                continue;
            if (projectReferenceLandmark(setup, ref, *holder, *point, *scratch, table))
                ++counts.written;
        }
    }
    referenceIds.clear();
    return counts;
}

} // namespace slam
} // namespace bv
