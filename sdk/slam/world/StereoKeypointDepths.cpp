/*
 * Turns the matched keypoint pairs of a stereo source into depths in the first camera, for whole
 * frames and single camera records alike. Both are wrapped in the same small view, so one loop
 * serves them: it triangulates each partnered keypoint, stores the depth if it lies in the
 * configured range and otherwise marks the partner as invalid. The depth list must have been sized
 * before that loop runs, which the whole-frame functions do themselves. For undistorted stereo
 * records, matching comes first, and depths then come from triangulation or from a reference mesh.
 */
#include "slam/world/StereoKeypointDepths.h"

#include "slam/backend/TwoViewTriangulation.h"
#include "slam/matching/StereoKeypointMatching.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kStereoPairKind = 2;
constexpr int32_t kNoOctave = -1;
constexpr int32_t kNoIndex = -1; // all ones

// A view made of references into a Frame or FrameImageData, which must outlive it. Only the
// keypoint set is writable; results go straight into the source.
struct StereoSource {
    KeypointSet& keypoints;
    const KV::Intrinsics& first;
    const KV::Intrinsics& second;
    const Pose3d& secondFromFirst;
};

// The keypoint's second-camera entry marked as unmatched for good.
void invalidate(KeyPoint& k)
{
    // A NaN size is neither 0 nor above 0: triangulateRange tries the pair again, while the
    // consistency monitor leaves it out.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    k.x = k.y = k.size = k.angle = k.relativeAngle = k.response = nan;
    k.levelScale = nan;
    k.octave = kNoOctave;
    k.auxId = kNoIndex;
    k.outputIndex = kNoIndex;
}

TwoViewObservation normalised(const KV::Intrinsics& k, const KeyPoint& p)
{
    // Pixel to the plane at depth 1: x = 420 with cx = 320 and fx = 500 gives 0.2. Lens distortion
    // is not considered.
    return {(double(p.x) - k.cx) / k.fx, (double(p.y) - k.cy) / k.fy};
}

// The camera-1 point of the pair by the configured method; false when it fails.
bool triangulatePair(const SparseConfig& config, const StereoSource& s, const KeyPoint& a,
                     const KeyPoint& b, TwoViewPoint& point)
{
    const double cosMax = config.matchingValue7;
    const double threshold = config.option1208;
    switch (config.option1028) {
    case kTriangulatePixels:
        return triangulatePixelPair(s.first, Pose3d::identity(), {double(a.x), double(a.y)},
                                    s.second, s.secondFromFirst, {double(b.x), double(b.y)},
                                    cosMax, threshold, point);
    case kTriangulateNormalised:
    case kTriangulateNormalisedMidpoint:
        // Unlike the pixel variant, this call takes the second camera's pose in the first camera's
        // frame, hence the inverse. Dividing by fx brings the threshold to the scale of normalised
        // coordinates: 2 becomes 0.004 at fx = 500.
        return triangulateTwoViews(Pose3d::identity(), s.secondFromFirst.inversed(),
                                   normalised(s.first, a), normalised(s.second, b), cosMax,
                                   threshold / s.first.fx, threshold / s.second.fx, point,
                                   config.option1028 == kTriangulateNormalisedMidpoint);
    // Any other method value fails every pair, so triangulateRange invalidates all partners it
    // visits.
    default:
        return false;
    }
}

void triangulateRange(const SparseConfig& config, const StereoSource& s, size_t first, size_t last)
{
    std::vector<KeyPoint>& keypoints = s.keypoints.keypoints;
    std::vector<KeyPoint>& partners = s.keypoints.secondaryKeypoints;
    std::vector<double>& depths = s.keypoints.depths;
    // Clamps to the shortest list, so depths that were not sized beforehand silently shorten the
    // work.
    last = std::min({last, keypoints.size(), partners.size(), depths.size()});
    for (size_t i = first; i < last; ++i) {
        if (partners[i].size == 0.0f) // no partner; a NaN size counts as matched
            continue;
        // An invalidated partner (NaN position) is tried again and must fail again: the solvers
        // are not asked about positions that are not numbers.
        const bool finite = std::isfinite(keypoints[i].x) && std::isfinite(keypoints[i].y) &&
                            std::isfinite(partners[i].x) && std::isfinite(partners[i].y);
        TwoViewPoint point{};
        // Both limits are inclusive, and a NaN depth fails the comparisons. On failure depths[i]
        // keeps its previous value; only the partner is marked.
        if (finite && triangulatePair(config, s, keypoints[i], partners[i], point) &&
            point[2] >= config.matchingValue8 && point[2] <= config.matchingValue9)
            depths[i] = point[2];
        else
            invalidate(partners[i]);
    }
}

StereoSource sourceOf(Frame& frame)
{
    return {frame.detectedKeypoints, frame.primaryIntrinsics, frame.secondaryIntrinsics,
            frame.secondaryFromPrimary};
}

StereoSource sourceOf(FrameImageData& record)
{
    return {record.detectedKeypoints, record.primaryIntrinsics, record.secondaryIntrinsics,
            record.secondaryFromPrimary};
}

void resizeDepths(KeypointSet& set)
{
    // Only added entries become NaN; depths already present survive.
    set.depths.resize(set.keypoints.size(), std::numeric_limits<double>::quiet_NaN());
}

} // namespace

void triangulateStereoKeypoints(const SparseConfig& config, Frame& frame, size_t first,
                                size_t last)
{
    triangulateRange(config, sourceOf(frame), first, last);
}

void triangulateStereoKeypoints(const SparseConfig& config, FrameImageData& record, size_t first,
                                size_t last)
{
    triangulateRange(config, sourceOf(record), first, last);
}

void triangulateStereoFrame(const SparseConfig& config, Frame& frame)
{
    // Has to come first: with an empty depth list the range would be clamped to nothing.
    resizeDepths(frame.detectedKeypoints);
    triangulateStereoKeypoints(config, frame, 0, frame.detectedKeypoints.keypoints.size());
}

void triangulateStereoFrame(const SparseConfig& config, FrameImageData& record)
{
    resizeDepths(record.detectedKeypoints);
    triangulateStereoKeypoints(config, record, 0, record.detectedKeypoints.keypoints.size());
}

bool matchStereoIfRectified(const SparseConfig& config, World& world, FrameImageData& record,
                            ThreadPool* pool)
{
    const KV::Intrinsics& raw = record.primaryMetadata.intrinsics;
    // Refuses before touching the record unless it is a stereo pair with valid, distortion-free
    // raw intrinsics.
    if (!raw.isValid() || !raw.k1k2k3p1p2AreZero() || record.cameraKind != kStereoPairKind)
        return false;
    matchStereoKeypoints(config, record, pool);
    if (config.depthFromReferenceMesh)
        depthsFromReferenceMesh(config, world, record);
    else
        triangulateStereoFrame(config, record);
    // Reports that matching was run, not that any depth was found.
    return true;
}

} // namespace slam
} // namespace bv
