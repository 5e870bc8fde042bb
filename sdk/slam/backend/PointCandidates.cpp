/*
 * Turns pairs of keyframe views into scored-by-geometry point candidates, with one set of
 * templates serving both whole frames and per-camera records. Small accessor overloads hide where
 * each kind of view keeps its camera index, frame id and poses, and the exported functions near
 * the end only pick the view type. For a pair, control runs from the baseline test through the
 * keypoint masks and the configured matcher to the loop that places and tests each match. The code
 * keeps no state between calls: stereo rigs, masks and matches are rebuilt for each pair, and
 * results leave only by being appended to the caller's vector.
 */
#include "slam/backend/PointCandidates.h"

#include "slam/backend/TwoViewTriangulation.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// The triangulation methods of the configuration.
constexpr int32_t kPcLinearTriangulation = 0;
// A method value that is neither of these two finds no point, so each match that needs two-ray
// triangulation is dropped; points from stereo depth do not depend on the method.
constexpr int32_t kPcMidpointTriangulation = 2;
// The matcher strategies of the configuration's search mode.
constexpr int32_t kPcExhaustiveSearch = 0;
constexpr int32_t kPcGridSearch = 1;
// This mode also decides whether triangulationMatchParams takes the neighbour count from the
// configuration.
constexpr int32_t kPcIndexSearch = 2;
// The least centre distance relative to the depth model's first value or the median depth.
constexpr double kPcMinBaselineShare = 0.01;
// Scale consistency: the two views' distance ratio may differ from their level-scale ratio by at
// most this many level steps.
constexpr double kPcScaleRatioSlack = 1.5;

// Where the two kinds of view keep what the candidates read.
int32_t pcCameraIndex(const Frame&) { return Frame::kFrameCamera; }
int32_t pcCameraIndex(const Frame::ImageData& view) { return view.cameraIndex; }
const FrameId& pcFrameId(const Frame& view) { return view.id; }
const FrameId& pcFrameId(const Frame::ImageData& view) { return view.frameId; }
const Pose3d& pcWorldFromCamera(const Frame& view) { return view.pose; }
const Pose3d& pcWorldFromCamera(const Frame::ImageData& view) { return view.cameraPose; }
// The stored inverse is read, not computed, so a view's two poses must agree: rays and centres
// come from one, depth and reprojection tests from the other.
const Pose3d& pcCameraFromWorld(const Frame& view) { return view.inversePose; }
const Pose3d& pcCameraFromWorld(const Frame::ImageData& view) { return view.inverseCameraPose; }
// The first value of the view's depth model: the sparse records keep none, so the kind-1 bound
// is never set and passes.
double pcDepthModelScale(const Frame&) { return kNaN; }
double pcDepthModelScale(const Frame::ImageData&) { return kNaN; }

// Elements 9 to 11 of a pose are its translation. That is the camera centre only for a
// world-from-camera pose, so an inverse pose must not be passed here.
Vector3 pcCentre(const Pose3d& worldFromCameraPose)
{
    return {worldFromCameraPose.m[9], worldFromCameraPose.m[10], worldFromCameraPose.m[11]};
}

double pcDistance(const Vector3& a, const Vector3& b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Vector3 pcApply(const Pose3d& pose, const Vector3& p)
{
    const BVVector3<double> q = pose * BVVector3<double>{p[0], p[1], p[2]};
    return {q.x, q.y, q.z};
}

// The secondary list runs parallel to the primary keypoints, and a size of zero marks a keypoint
// without a partner. A secondary list that is shorter than the primary one counts as having no
// partner past its end.
template <typename View>
bool pcHasStereoPartner(const View& view, size_t keypoint)
{
    const std::vector<KeyPoint>& partners = view.detectedKeypoints.secondaryKeypoints;
    return view.cameraKind == kStereoCameraKind && keypoint < partners.size() &&
           partners[keypoint].size > 0.0f;
}

// Gives the keypoint's position on the plane at depth 1 of the primary camera. With fx = 500 and
// cx = 320, a keypoint at x = 420 becomes (420 - 320) / 500 = 0.2. An index outside the keypoints
// throws through at().
template <typename View>
TwoViewObservation pcNormalised(const View& view, size_t keypoint)
{
    const KeyPoint& k = view.detectedKeypoints.keypoints.at(keypoint);
    const KV::Intrinsics& in = view.primaryIntrinsics;
    return {(double(k.x) - double(in.cx)) / double(in.fx),
            (double(k.y) - double(in.cy)) / double(in.fy)};
}

template <typename View>
StereoRig pcStereoRig(const View& view)
{
    StereoRig rig;
    if (view.cameraKind != kStereoCameraKind)
        return rig;
    // The absolute value makes the baseline independent of which side the second camera sits on.
    rig.baseline = std::abs(view.secondaryFromPrimary.m[9]);
    // Read right to left: world to primary camera, then primary to second camera.
    rig.secondCameraFromWorld = view.secondaryFromPrimary * pcCameraFromWorld(view);
    return rig;
}

// Only the second view's camera kind selects the rule. The comparisons are written as "not less
// than" so that a NaN on either side passes; turning them into "greater or equal" would reject
// those pairs. For a monocular view with a median depth of 5, a distance of 0.04 gives 0.008 and
// fails, while 0.06 gives 0.012 and passes.
template <typename View>
bool pcHasBaseline(const View& first, const View& second, double medianDepth)
{
    const double baseline = pcDistance(pcCentre(pcWorldFromCamera(first)),
                                            pcCentre(pcWorldFromCamera(second)));
    switch (second.cameraKind) {
    case kDepthCameraKind:
        return !(baseline < kPcMinBaselineShare * pcDepthModelScale(second));
    case kStereoCameraKind:
        return !(baseline < std::abs(second.secondaryFromPrimary.m[9]));
    case kMonocularCameraKind:
        return std::isnan(medianDepth) || !(baseline / medianDepth < kPcMinBaselineShare);
    default:
        return true;
    }
}

template <typename View>
KeypointExclusion pcMarkObserved(const View& view, const std::vector<FeatureMatch>& observations)
{
    KeypointExclusion bits(view.detectedKeypoints.keypoints.size(), false);
    const int32_t camera = pcCameraIndex(view);
    for (const FeatureMatch& observation : observations) {
        // Observations of other cameras are skipped before the range check, because their indices
        // refer to another keypoint list.
        if (observation.cameraIndex != camera)
            continue;
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        if (observation.keypointIndex < 0 || size_t(observation.keypointIndex) >= bits.size())
            throw std::out_of_range("observed keypoint index outside the view's keypoints");
        bits[size_t(observation.keypointIndex)] = true;
    }
    return bits;
}

// The rig must have been built from this same view, since its second pose is unset for a view that
// is not stereo. Errors are squared, so the bound is squared as well: at level scale 1.2 the
// single-camera bound is 2.4477 * 1.2 = 2.937 pixels, compared as about 8.63. A NaN error fails
// the gate.
template <typename View>
bool pcPassesGate(const StereoRig& rig, const View& view, size_t keypoint, const Vector3& X)
{
    const KeyPoint& k = view.detectedKeypoints.keypoints.at(keypoint);
    const double s = k.levelScale;
    const TwoViewObservation pixel{k.x, k.y};
    // The choice is made per keypoint, so a stereo view's keypoint without a partner is judged by
    // the first camera alone, with the smaller bound.
    if (pcHasStereoPartner(view, keypoint)) {
        const KeyPoint& partner = view.detectedKeypoints.secondaryKeypoints[keypoint];
        const double e = squaredPixelErrorTwoViews(
            pcCameraFromWorld(view), rig.secondCameraFromWorld, view.primaryIntrinsics,
            view.secondaryIntrinsics, X, pixel, {partner.x, partner.y}, false);
        const double bound = kStereoReprojectionGate * s;
        return e <= bound * bound;
    }
    const double e = squaredPixelError(pcCameraFromWorld(view), view.primaryIntrinsics, X, pixel, false);
    const double bound = kMonoReprojectionGate * s;
    return e <= bound * bound;
}

// Unprojection of a keypoint from its stereo depth into the world.
template <typename View>
Vector3 pcUnproject(const View& view, const TwoViewObservation& n, double depth)
{
    // The observation lies at depth 1, so multiplying by the depth gives camera coordinates: (0.2,
    // 0) at depth 3 becomes (0.6, 0, 3) before the move into the world.
    return pcApply(pcWorldFromCamera(view), {n[0] * depth, n[1] * depth, depth});
}

// Each match goes through the same steps: choose the source of the point, compute it, test depth,
// reprojection and scale, then fill in the candidate. A failed test skips only that match. An
// exception leaves the candidates appended so far in `out`.
template <typename View>
void pcTriangulateMatches(const View& first, const View& second, const Frame& scaleFrame,
                        const std::vector<KeypointPairMatch>& matches, const SparseConfig& config,
                        const int32_t* referenceSelector, std::vector<PointCandidate>& out)
{
    // This return must stay ahead of scales.at(1) below, so that a pair without matches does not
    // throw when the frame has fewer than two levels.
    if (matches.empty())
        return;
    const StereoRig rig1 = stereoRigOf(first);
    const StereoRig rig2 = stereoRigOf(second);
    const Pose3d& wfc1 = pcWorldFromCamera(first);
    const Pose3d& wfc2 = pcWorldFromCamera(second);
    const Pose3d& cfw1 = pcCameraFromWorld(first);
    const Pose3d& cfw2 = pcCameraFromWorld(second);
    const Vector3 c1 = pcCentre(wfc1), c2 = pcCentre(wfc2);
    const std::vector<double>& scales = scaleFrame.levelScales;
    // The product is rounded to float and widened again, which can decide borderline cases. A
    // level step of 1.2 gives a factor of about 1.8.
    const double ratioFactor = float(kPcScaleRatioSlack * scales.at(1));
    const double maxCosine = config.maxTriangulationParallaxCosine();
    const int32_t method = config.triangulationMethod();
    // A null selector, like any value other than 1, makes the first view the reference.
    const bool secondIsReference = referenceSelector && *referenceSelector == kSecondViewReference;

    for (const KeypointPairMatch& match : matches) {
        const size_t p = size_t(match.query), q = size_t(match.index);
        const bool stereo1 = pcHasStereoPartner(first, p);
        const bool stereo2 = pcHasStereoPartner(second, q);
        const TwoViewObservation x1 = pcNormalised(first, p);
        const TwoViewObservation x2 = pcNormalised(second, q);

        const double cosRays = parallaxCosine(wfc1, wfc2, x1, x2);
        // Cosines are compared in place of angles, so a smaller value means a wider angle.
        // Starting one above cosRays keeps a view without stereo depth from ever winning: with no
        // partner on either side, the test below reduces to cosRays > 0.
        double cs1 = cosRays + 1.0, cs2 = cosRays + 1.0;
        // The angle that the stereo pair itself spans at the keypoint's depth. A baseline of 0.1
        // at depth 2 gives 2 * atan(0.025), about 0.05 rad, with cosine 0.99875; two rays are then
        // preferred only when they meet at more than about 2.9 degrees. When both views have a
        // partner, only the first view's angle is computed.
        if (stereo1)
            cs1 = std::cos(2.0 * std::atan2(0.5 * rig1.baseline, first.detectedKeypoints.depths.at(p)));
        else if (stereo2)
            cs2 = std::cos(2.0 * std::atan2(0.5 * rig2.baseline, second.detectedKeypoints.depths.at(q)));

        Vector3 X = kNaNVector3;
        int32_t kind = PointCandidate::kFromTwoRays;
        // Two rays are used when they meet at a wider angle than the stereo pair offers, but below
        // 90 degrees.
        if (cosRays < std::min(cs1, cs2) && cosRays > 0.0) {
            // The parallax limit applies only when neither keypoint has stereo depth. With a limit
            // of 0.9998, for example, rays closer than about 1.1 degrees are dropped.
            if (!stereo1 && !stereo2 && !(cosRays < maxCosine))
                continue;
            bool found = false;
            if (method == kPcLinearTriangulation)
                found = triangulateLinear(cfw1, cfw2, x1, x2, X);
            else if (method == kPcMidpointTriangulation)
                found = triangulateMidpoint(wfc1, wfc2, c1, c2, x1, x2, X);
            if (!found)
                continue;
        } else if (stereo1 && cs1 < cs2) {
            // The stereo pair sees the point at a wider angle than the two views do, so its
            // measured depth replaces the intersection of the rays.
            X = pcUnproject(first, x1, first.detectedKeypoints.depths.at(p));
            kind = PointCandidate::kFromStereoDepth;
        } else if (stereo2 && cs2 < cs1) {
            X = pcUnproject(second, x2, second.detectedKeypoints.depths.at(q));
            kind = PointCandidate::kFromStereoDepth;
        } else {
            // No source qualifies, for instance when neither keypoint has a partner and the rays
            // are 90 degrees or more apart, or when the cosine is NaN.
            continue;
        }

        // Written as "not greater than zero" so that a NaN point is dropped too. This is also
        // where a stereo depth of zero or below is rejected.
        if (!(pcApply(cfw1, X)[2] > 0.0) || !(pcApply(cfw2, X)[2] > 0.0))
            continue;
        if (!passesReprojectionGate(rig1, first, p, X) ||
            !passesReprojectionGate(rig2, second, q, X))
            continue;

        // A point nearer to the first camera looks larger there and should be found at a coarser
        // level, so scale1 / scale2 should be close to dist2 / dist1. With a factor of 1.8 and
        // distances 2 and 4, the distance ratio is 2 and the scale ratio must lie between about
        // 1.11 and 3.6; two keypoints of the same level (ratio 1) are rejected.
        const double dist1 = pcDistance(X, c1), dist2 = pcDistance(X, c2);
        const double ratioDist = dist2 / dist1;
        const double ratioOctave = double(first.detectedKeypoints.keypoints[p].levelScale) /
                                   double(second.detectedKeypoints.keypoints[q].levelScale);
        if (ratioOctave > ratioFactor * ratioDist || ratioDist > ratioFactor * ratioOctave)
            continue;

        PointCandidate c;
        // The selector changes only which view hosts the candidate. Matching, triangulation and
        // the tests above keep the order first, second.
        const View& reference = secondIsReference ? second : first;
        const View& other = secondIsReference ? first : second;
        const size_t refKeypoint = secondIsReference ? q : p;
        const size_t otherKeypoint = secondIsReference ? p : q;
        c.firstFrame = pcFrameId(reference);
        c.secondFrame = pcFrameId(other);
        c.firstCamera = pcCameraIndex(reference);
        c.firstKeypoint = int32_t(refKeypoint);
        c.secondCamera = pcCameraIndex(other);
        c.secondKeypoint = int32_t(otherKeypoint);
        c.worldPoint = X;
        c.cameraPoint = pcApply(pcCameraFromWorld(reference), X);
        // The mean of the two unit vectors from the camera centres to the point. It is not
        // normalised again, so it is shorter than 1 whenever the rays differ, and it is the same
        // for either reference.
        for (int i = 0; i < 3; ++i)
            c.viewingDirection[size_t(i)] =
                0.5 * ((X[size_t(i)] - c1[size_t(i)]) / dist1 + (X[size_t(i)] - c2[size_t(i)]) / dist2);
        // Only the reference keypoint's octave is checked, and only for a match that passed the
        // tests.
        const int32_t octave = reference.detectedKeypoints.keypoints[refKeypoint].octave;
        if (octave < 0 || size_t(octave) >= scales.size())
            throw std::out_of_range("keypoint octave outside the keyframe's level scales");
        // The distance at which the feature would shrink to scale 1; dividing by the coarsest
        // scale gives the near end of the range. With a step of 1.2 and 8 levels, a point at
        // distance 2 seen at octave 2 gets 2 * 1.44 = 2.88 as its maximum and 2.88 / 3.583, about
        // 0.80, as its minimum.
        c.maxDistance = (secondIsReference ? dist2 : dist1) * scales[size_t(octave)];
        c.minDistance = c.maxDistance / scales.back();
        c.kind = kind;
        out.push_back(c);
    }
}

template <typename View>
uint64_t pcCreateCandidates(const SparseConfig& config, const int32_t* referenceSelector,
                          const View& first, const View& second, const Frame& scaleFrame,
                          const std::vector<FeatureMatch>& firstObservations,
                          const std::vector<FeatureMatch>& secondObservations, double medianDepth,
                          std::vector<PointCandidate>& out)
{
    // Tested first, so a pair that is too close costs neither masks nor matching.
    if (!hasTriangulationBaseline(first, second, medianDepth))
        return 0;
    const KeypointExclusion maskA = markObservedKeypoints(first, firstObservations);
    const KeypointExclusion maskB = markObservedKeypoints(second, secondObservations);
    const KeypointMatchParams params = triangulationMatchParams(config);
    std::vector<KeypointPairMatch> matches;
    switch (config.triangulationSearchMode()) {
    case kPcExhaustiveSearch:
        matchEpipolarExhaustive(params, first, second, maskA, maskB, matches);
        break;
    case kPcGridSearch:
        matchEpipolarGrid(params, first, second, maskA, maskB, matches);
        break;
    case kPcIndexSearch:
        matchEpipolarIndexed(params, first, second, maskA, maskB, matches);
        break;
    // The matches stay empty, so the triangulation returns at once and the result is 0.
    default:
        break;
    }
    triangulateMatchedKeypoints(first, second, scaleFrame, matches, config, referenceSelector, out);
    // Counts the matches before the geometric tests, so it can exceed the number of candidates
    // appended.
    return matches.size();
}

} // namespace

KeypointMatchParams triangulationMatchParams(const SparseConfig& config)
{
    KeypointMatchParams params;
    params.bandFactor = float(config.epipolarSigmaFactor());
    params.distanceLimit = uint32_t(config.triangulationMaxDescriptorDistance());
    // The other search modes keep the default of KeypointMatchParams.
    params.neighbourCount = config.triangulationSearchMode() == kPcIndexSearch
                                ? config.triangulationIndexNeighbours()
                                : KeypointMatchParams().neighbourCount;
    params.ratio = config.triangulationMaxDistanceRatio();
    params.checkRotation = false;
    params.useSecondOrientation = false;
    params.allowReuse = false; // a second-view keypoint serves the first query that takes it
    params.angleLimit = 15.0;
    params.octaveLimit = 1;
    params.wideBand = false;
    return params;
}

// The templates above call these exported overloads rather than each other, so overload resolution
// on the view type leads back to the matching template instance. A change to a template therefore
// affects both kinds of view.
StereoRig stereoRigOf(const Frame& view) { return pcStereoRig(view); }
StereoRig stereoRigOf(const Frame::ImageData& view) { return pcStereoRig(view); }

bool hasTriangulationBaseline(const Frame& first, const Frame& second, double medianDepth)
{
    return pcHasBaseline(first, second, medianDepth);
}
bool hasTriangulationBaseline(const Frame::ImageData& first, const Frame::ImageData& second,
                              double medianDepth)
{
    return pcHasBaseline(first, second, medianDepth);
}

KeypointExclusion markObservedKeypoints(const Frame& view,
                                        const std::vector<FeatureMatch>& observations)
{
    return pcMarkObserved(view, observations);
}
KeypointExclusion markObservedKeypoints(const Frame::ImageData& view,
                                        const std::vector<FeatureMatch>& observations)
{
    return pcMarkObserved(view, observations);
}

bool passesReprojectionGate(const StereoRig& rig, const Frame& view, size_t keypoint,
                            const Vector3& worldPoint)
{
    return pcPassesGate(rig, view, keypoint, worldPoint);
}
bool passesReprojectionGate(const StereoRig& rig, const Frame::ImageData& view, size_t keypoint,
                            const Vector3& worldPoint)
{
    return pcPassesGate(rig, view, keypoint, worldPoint);
}

void triangulateMatchedKeypoints(const Frame& first, const Frame& second, const Frame& scaleFrame,
                                 const std::vector<KeypointPairMatch>& matches,
                                 const SparseConfig& config, const int32_t* referenceSelector,
                                 std::vector<PointCandidate>& out)
{
    pcTriangulateMatches(first, second, scaleFrame, matches, config, referenceSelector, out);
}
// The level scales come from a whole frame here too, not from the camera records.
void triangulateMatchedKeypoints(const Frame::ImageData& first, const Frame::ImageData& second,
                                 const Frame& scaleFrame,
                                 const std::vector<KeypointPairMatch>& matches,
                                 const SparseConfig& config, const int32_t* referenceSelector,
                                 std::vector<PointCandidate>& out)
{
    pcTriangulateMatches(first, second, scaleFrame, matches, config, referenceSelector, out);
}

// Both views must be of the same kind, as there is no overload that pairs a frame with a camera
// record. The candidates are appended, so one vector can gather the results of several neighbours.
uint64_t createPointCandidates(const SparseConfig& config, const int32_t* referenceSelector,
                               const Frame& first, const Frame& second, const Frame& scaleFrame,
                               const std::vector<FeatureMatch>& firstObservations,
                               const std::vector<FeatureMatch>& secondObservations,
                               double medianDepth, std::vector<PointCandidate>& out)
{
    return pcCreateCandidates(config, referenceSelector, first, second, scaleFrame,
                            firstObservations, secondObservations, medianDepth, out);
}
uint64_t createPointCandidates(const SparseConfig& config, const int32_t* referenceSelector,
                               const Frame::ImageData& first, const Frame::ImageData& second,
                               const Frame& scaleFrame,
                               const std::vector<FeatureMatch>& firstObservations,
                               const std::vector<FeatureMatch>& secondObservations,
                               double medianDepth, std::vector<PointCandidate>& out)
{
    return pcCreateCandidates(config, referenceSelector, first, second, scaleFrame,
                            firstObservations, secondObservations, medianDepth, out);
}

} // namespace slam
} // namespace bv
