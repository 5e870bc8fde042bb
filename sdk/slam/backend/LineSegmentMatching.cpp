/*
 * Matches segments between two views by predicting where each source segment would appear in the
 * target. Each usable segment is back-projected at one assumed depth, transformed, projected
 * again, and handed to chooseSegmentForProjection with the target list and its mask. Segments that
 * drop out on the way keep the empty entry written at the start, so the output stays parallel to
 * the source list.
 */
#include "slam/backend/LineSegmentMatching.h"

#include "slam/matching/LineProjectionMatching.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// The size test comes first, so an empty mask can be passed when nothing is masked.
bool isSet(const std::vector<bool>& bits, size_t i) { return i < bits.size() && bits[i]; }

// The pixel of a target-camera point, false when it is not in front of the camera.
bool projectIntoTarget(const BVVector3<float>& p, const KV::Intrinsics& k, PixelPoint& pixel)
{
    if (!(p.z > 0.0f) || !std::isfinite(p.z))
        return false;
    pixel.x = k.fx * p.x / p.z + k.cx;
    pixel.y = k.fy * p.y / p.z + k.cy;
    return std::isfinite(pixel.x) && std::isfinite(pixel.y);
}

// Inverse of the projection above for a given z: with fx 500 and cx 320, pixel x 420 at depth 2
// gives x = 0.4.
BVVector3<float> backProject(const ImageLineSegment::Point& pixel, const KV::Intrinsics& k,
                             float depth)
{
    return {(pixel.x - k.cx) / k.fx * depth, (pixel.y - k.cy) / k.fy * depth, depth};
}

} // namespace

void matchLineSegments(std::vector<LineMatch>& out,
                       const std::vector<ImageLineSegment>& source,
                       const std::vector<ImageLineSegment>& target,
                       const Pose3f& targetFromSource,
                       const KV::Intrinsics& sourceIntrinsics,
                       const KV::Intrinsics& targetIntrinsics,
                       const LineMatchSettings& settings,
                       const std::vector<bool>& sourceUsed,
                       const std::vector<bool>& targetUsed)
{
    LineMatchParams params;
    params.minAbsCosine = settings.minDirectionCosine;
    params.maxLineDistance = settings.maxEndpointDistance;
    params.initialCost = kLineMatchCostCeiling;
    params.useSideWeights = settings.useSideInformation;
    // The two kinds of side distance have different scales, so each has its own bound.
    params.maxSideDistance =
        settings.useSideInformation ? settings.weightedSideBound : settings.euclideanSideBound;

    out.assign(source.size(), LineMatch());
    for (size_t i = 0; i < source.size(); ++i) {
        LineMatch& entry = out[i];
        // Set before the skips below, so an unmatched entry still names its segment.
        entry.source = int32_t(i);
        const ImageLineSegment& segment = source[i];
        // The side data is dereferenced further down, so segments without it must leave here.
        if (isSet(sourceUsed, i) || !segment.hasSideData())
            continue;
        // The true depth is unknown, so the prediction is off by some pixels. With fx 500 and a
        // sideways shift of 0.1, a point assumed at 2 moves 25 pixels, while one really at 4 moves
        // 12.5; maxEndpointDistance has to absorb the difference.
        const float depth = settings.backProjectionDepth;
        PixelPoint a{};
        PixelPoint b{};
        const BVVector3<float> start = backProject(segment.start, sourceIntrinsics, depth);
        const BVVector3<float> end = backProject(segment.end, sourceIntrinsics, depth);
        if (!projectIntoTarget(targetFromSource * start, targetIntrinsics, a) ||
            !projectIntoTarget(targetFromSource * end, targetIntrinsics, b))
            continue;
        if (!(std::hypot(b.x - a.x, b.y - a.y) > 0.0f))
            continue; // no direction to compare with
        const SegmentChoice choice =
            chooseSegmentForProjection(params, a, b, *segment.sideData, target, &targetUsed);
        entry.match = int32_t(choice.best);
        entry.cost = choice.bestCost;
        entry.runnerUp = int32_t(choice.second);
        entry.runnerUpCost = choice.secondCost;
    }
}

} // namespace slam
} // namespace bv
