/*
 * Judges whether the live frame should become a keyframe, seen through one camera or as a whole.
 * keyframeCriterion first runs the exits that need no counting: no live frame, a refused status, a
 * lost reference keyframe, and closeness to the latest keyframe. It then fills a
 * KeyframeCriterionRecord from the point or line matches and works out which time, frame-gap and
 * observation triggers have fired. The record's own tests deliver the verdict, which counts only
 * together with a trigger. An overdue bias timeout is the exception and skips that verdict.
 * Everything is read from a const context, so a call leaves no state behind for the next camera.
 */
#include "tracking/dense/policies/KeyframeCriterion.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// The proximity gate refuses a frame closer than this to the latest keyframe (metres) ...
constexpr double kProximityDistance = 0.075;
// ... and turned by less than this (degrees).
constexpr double kProximityAngleDeg = 5.0;
// Observation-count mode that relaxes the well-observed test while the map is almost empty.
constexpr int32_t kLenientObservationMode = 2;
// Below this many keyframes the map counts as small.
constexpr int32_t kSmallMapKeyframes = 2;
constexpr double kRadiansToDegrees = 180.0 / M_PI;

// Zero, negative, NaN and infinite depths all fail, and the limit itself is excluded: with
// maxDepth 5, a depth of 4.9 passes and 5.0 does not.
bool validDepth(float depth, double maxDepth)
{
    return std::isfinite(depth) && depth > 0.0f && depth < maxDepth;
}

int32_t countAtLeast(const std::vector<int32_t>& counts, int32_t minimum)
{
    return static_cast<int32_t>(
        std::count_if(counts.begin(), counts.end(), [minimum](int32_t n) { return n >= minimum; }));
}

// Tracking passes unconditionally. Recovering passes through either of two settings, the second of
// which also needs the context's recovery flag. Every other status refuses the frame, even when
// the reference keyframe is gone, because this gate runs before that check.
bool passesStatusGate(const SparsePolicyContext& context)
{
    const SparsePolicySettings& s = context.settings();
    switch (context.status()) {
    case SparsePolicyContext::kStatusTracking:
        return true;
    case SparsePolicyContext::kStatusRecovering:
        return s.criterionInRecoveryStatus ||
               (context.recoveryFlag() && s.criterionWithRecoveryFlag);
    default:
        return false;
    }
}

// True when the live frame lies within the proximity gate of the latest keyframe.
bool tooCloseToLatest(const SparsePolicyContext& context, const PolicyFrame& live)
{
    const PolicyFrame* latest = context.latestKeyframe();
    // A latest keyframe that can no longer be looked up by its id does not hold back new ones.
    if (!latest || !context.findKeyframe(latest->id))
        return false;
    const Pose3d relative = latest->inversePose * live.pose;
    const BVVector3<double> t = relative.translation();
    const double distance = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
    // Both limits must hold for a refusal: a frame 0.05 m away but turned by 6 degrees is not too
    // close.
    return distance < kProximityDistance && rotationAngleDegrees(relative) < kProximityAngleDeg;
}

} // namespace

bool KeyframeCriterionRecord::mainTest() const
{
    // The map size is checked before the camera kind, so a depth camera in a map of fewer than two
    // keyframes still uses the small-map factor.
    const float a = keyframeCount < kSmallMapKeyframes ? section.factorSmallMap
                    : depthCamera                      ? section.factorDepth
                                                       : section.factorLarge;
    const float c =
        matches > section.matchSplit ? section.ratioAboveSplit : section.ratioBelowSplit;
    if (matches <= section.minMatches) {
        // The larger of minMatches and twice the floor must be exceeded. With minMatches 15 and a
        // floor of 20, the gate opens from 41 features on; with the point floor of -1, minMatches
        // decides, so from 16 on.
        const bool gateOpen = countGate && std::max(section.minMatches, 2 * floor) < featureCount;
        if (!gateOpen)
            return false;
    }
    if (c > ratio)
        return true;
    // The frame qualifies when the scaled well-observed count exceeds the matches: 100 well
    // observed at a factor of 0.9 give 90, so 80 matches qualify and 90 do not. The floor stands
    // in for a smaller well-observed count.
    return static_cast<float>(std::max(wellObserved, floor)) * a > static_cast<float>(matches);
}

bool KeyframeCriterionRecord::depthCameraTest() const
{
    const float a =
        keyframeCount < kSmallMapKeyframes ? section.factorSmallMap : section.factorDepthCriterion;
    return matches > section.minMatches &&
           static_cast<float>(std::max(tracked, floor)) * a > static_cast<float>(matches);
}

double rotationAngleDegrees(const Pose3d& pose)
{
    BVMatrix3<double> rotation = pose.rotation();
    // Accumulated rounding can leave the matrix slightly off a rotation, so it is orthonormalised
    // before the quaternion is taken.
    orthonormalizeRotation3d(rotation);
    const BVVector4<double> q = quaternionFromRotationMatrix3d(rotation);
    const double vectorNorm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // atan2 stays accurate for small angles and needs no clamping of its input, unlike an arc
    // cosine of q.w. For a 5 degree turn the norm is about 0.0436 and q.w about 0.9990, which
    // gives back 5.
    return 2.0 * std::atan2(vectorNorm, q.w) * kRadiansToDegrees;
}

bool keyframeCriterion(const SparsePolicyContext& context, int32_t cameraIndex)
{
    const PolicyFrame* live = context.liveFrame();
    if (!live || !passesStatusGate(context))
        return false;
    const SparsePolicySettings& s = context.settings();

    const bool hasCamera =
        cameraIndex >= 0 && cameraIndex < static_cast<int32_t>(live->cameras.size());
    const PolicyCamera* camera = hasCamera ? &live->cameras[cameraIndex] : nullptr;
    const int32_t observationCamera = hasCamera ? cameraIndex : -1;
    // The setting can make this true while camera is null, which is why the depth branches below
    // still test camera before reading its counts.
    const bool depthCamera =
        (camera && camera->kind == PolicyCamera::kDepthCameraKind) || s.everyCameraIsDepthCamera;
    const int32_t featureMode = context.featureMode();
    const bool usePoints = featureMode == SparsePolicyContext::kFeaturePoints ||
                           featureMode == SparsePolicyContext::kFeatureBoth;
    const bool useLines = featureMode == SparsePolicyContext::kFeatureLines;

    // A lost reference keyframe asks for a new one at once. This has to precede the proximity
    // gate, which could otherwise refuse the frame.
    if (!context.findKeyframe(context.referenceKeyframeId()))
        return true;
    const int32_t k = context.keyframeCount();

    if (s.proximityGate && k >= kSmallMapKeyframes && tooCloseToLatest(context, *live))
        return false;

    // Observations needed for a feature to count as well observed. Two is the default; three
    // applies once both the covisible count and the map exceed two keyframes. With 5 covisible but
    // 2 in the map the minimum is 2, so it stays at two.
    int32_t minObservations = 2;
    if (s.observationCountMode == kLenientObservationMode && k < kSmallMapKeyframes)
        minObservations = 1;
    else if (std::min(context.covisibleKeyframeCount(), k) > 2)
        minObservations = 3;

    KeyframeCriterionRecord record;
    record.section = usePoints ? s.pointSection : s.lineSection;
    record.keyframeCount = k;
    record.depthCamera = depthCamera;
    record.countGate = s.countGate;

    // Points: tracked and well-observed observations in this camera, the depth share.
    float depthShare = 1.0f;
    if (usePoints) {
        const std::vector<int32_t> counts = context.pointObservationCounts(observationCamera);
        record.tracked = static_cast<int32_t>(counts.size());
        record.wellObserved = countAtLeast(counts, minObservations);
        const std::vector<PolicyPointMatch>& matches = context.pointMatches();
        const int32_t kept = static_cast<int32_t>(std::count_if(
            matches.begin(), matches.end(), [](const PolicyPointMatch& m) { return !m.rejected; }));
        // A depth camera counts the whole match list, rejected entries included, and leaves
        // depthShare at 1. Otherwise only kept matches count, and the share is the part of the
        // keypoints with valid depth that is matched: 60 of 200 give 0.3.
        if (depthCamera) {
            record.matches = static_cast<int32_t>(matches.size());
            record.featureCount = camera ? camera->detectedKeypoints
                                         : static_cast<int32_t>(live->keypoints.size());
        } else {
            int32_t withDepth = 0;
            int32_t matchedWithDepth = 0;
            if (camera) {
                const std::vector<float>& depths = camera->keypointDepths;
                for (float depth : depths)
                    withDepth += validDepth(depth, s.maxFeatureDepth) ? 1 : 0;
                for (const PolicyPointMatch& m : matches) {
                    // The index refers to the depth array, so matches outside it are left out
                    // instead of being read.
                    const bool inside = m.keypointIndex >= 0 &&
                                        m.keypointIndex < static_cast<int32_t>(depths.size());
                    if (!m.rejected && inside &&
                        validDepth(depths[m.keypointIndex], s.maxFeatureDepth))
                        ++matchedWithDepth;
                }
            }
            // Without any keypoint depth the share is 0: nothing of the frame is anchored.
            depthShare = withDepth > 0 ? static_cast<float>(matchedWithDepth) /
                                             static_cast<float>(withDepth)
                                       : 0.0f;
            record.matches = kept;
            record.featureCount = withDepth;
        }
        record.ratio = depthShare;
    }

    // Lines (feature mode 2 only).
    int32_t lineWellObserved = 0;
    if (useLines) {
        const std::vector<int32_t> counts = context.lineObservationCounts(observationCamera);
        lineWellObserved = countAtLeast(counts, minObservations);
        if (!usePoints) {
            record.tracked = static_cast<int32_t>(counts.size());
            record.wellObserved = lineWellObserved;
        }
        // A line ratio of 1 means that mainTest's ratio branch fires only for a threshold above 1;
        // normally the well-observed count decides.
        record.matches = context.lineMatchCount();
        record.ratio = 1.0f;
        record.featureCount = depthCamera && camera ? camera->detectedLineSegments : 0;
        record.floor = s.lineFloor;
    }

    // Time since the latest keyframe, within one mapping run.
    const PolicyFrame* latest = context.latestKeyframe();
    // NaN marks an unknown elapsed time: no latest keyframe, or one from another run. The timeouts
    // below treat it as elapsed.
    const double dt = latest && latest->id.run == live->id.run
                          ? live->midExposureTime - latest->midExposureTime
                          : SparsePolicySettings::kNaN;
    const double interval = depthCamera ? s.depthKeyframeInterval : s.colourKeyframeInterval;
    const bool timeout = std::isnan(dt) || dt >= interval;
    // NaN has the opposite meaning for the limit, where it switches this timeout off.
    const auto biasTimeout = [&](double limit) {
        return !std::isnan(limit) && context.estimatedBiasUnset() &&
               (std::isnan(dt) || dt >= limit);
    };
    const bool biasTimeout1 = biasTimeout(s.biasUnsetKeyframeInterval1);
    const bool biasTimeout2 =
        biasTimeout(s.biasUnsetKeyframeInterval2) && context.inertialLevel() > 1;

    const int64_t latestIndex = latest ? static_cast<int64_t>(latest->id.index) : 0;
    // The sum is formed in 64 bits. A busy background task blocks only this trigger; the timeout
    // can still fire.
    const bool gap =
        static_cast<int64_t>(live->id.index) >= latestIndex + s.minFramesBetweenKeyframes &&
        (!context.backgroundTaskBusy() || s.ignoreBackgroundTask);

    const bool pointCriterion =
        usePoints && !depthCamera &&
        (static_cast<float>(record.wellObserved) * s.pointSection.wellObservedFactor >
             static_cast<float>(record.matches) ||
         depthShare < s.pointSection.shareLimit);
    const bool lineCriterion =
        useLines && !depthCamera &&
        (static_cast<float>(lineWellObserved) * s.lineSection.wellObservedFactor >
             static_cast<float>(context.lineMatchCount()) ||
         1.0f < s.lineSection.shareLimit);

    bool criterion;
    // The depth test looks at neither the ratio nor the count gate, so too few matches always
    // refuse the frame here.
    if (depthCamera && s.depthCameraCriterion) {
        record.countGate = false;
        criterion = record.depthCameraTest();
    } else {
        criterion = record.mainTest();
    }

    // Returns without consulting the criterion, yet still after the status and proximity gates, so
    // a frame too close to the latest keyframe stays refused.
    if (biasTimeout1 || biasTimeout2)
        return true;
    return (timeout || gap || pointCriterion || lineCriterion) && criterion;
}

} // namespace bv
