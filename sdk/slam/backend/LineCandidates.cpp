/*
 * Turns a pair of views into 3-D line candidates, with one set of templates serving both whole
 * frames and single camera records. createCandidates drives the work: a baseline check, one mask
 * per view, matching in both directions, then triangulation into a fresh list that is appended to
 * the caller's. triangulatePairs needs the forward and backward matches to come from the same two
 * views in opposite order, since each list indexes into the other. The public overloads only pick
 * the view type, and nothing is kept between calls.
 */
#include "slam/backend/LineCandidates.h"

#include "slam/backend/LineReprojectionCost.h"
#include "slam/backend/PointCandidates.h"
#include "slam/matching/SearchRecordAccess.h"

#include "base/geometry/PoseHelpers.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

using search_access::cameraFromWorld;
using search_access::cameraIndex;
using search_access::frameId;
using search_access::worldFromCamera;

// Observations of other cameras are skipped before the range check, because their keypoint index
// counts within another camera's segments. With 5 segments, an observation of this camera with
// index 2 sets bit 2, while index 5 or -1 throws.
template <typename View>
std::vector<bool> markObserved(const View& view, const std::vector<FeatureMatch>& observations)
{
    std::vector<bool> bits(view.lineSegments.size(), false);
    const int32_t camera = cameraIndex(view);
    for (const FeatureMatch& observation : observations) {
        if (observation.cameraIndex != camera)
            continue;
        // Must precede the write: vector<bool> indexing is unchecked, and a negative index cast to
        // size_t would become a huge one.
        if (observation.keypointIndex < 0 || size_t(observation.keypointIndex) >= bits.size())
            throw std::out_of_range("observed segment index outside the view's line segments");
        bits[size_t(observation.keypointIndex)] = true;
    }
    return bits;
}

// The world direction of the viewing ray through a pixel of the reference view: R·(x̂, ŷ, 1)
// with the normalised pixel and the orthonormalised world-from-camera rotation R.
Vector3 rayDirection(const BVMatrix3<double>& rotation, const KV::Intrinsics& k,
                     const ImageLineSegment::Point& pixel)
{
    // The third component stays 1 and the vector is not normalised, so scaling it by d gives a
    // point at camera depth d, not at distance d along the ray. With fx 500, cx 320 and pixel x
    // 420, n[0] is 0.2; at depth 2 the point lies 0.4 to the side and 2 in front.
    const double n[3] = {(double(pixel.x) - double(k.cx)) / double(k.fx),
                         (double(pixel.y) - double(k.cy)) / double(k.fy), 1.0};
    Vector3 d{};
    for (int r = 0; r < 3; ++r)
        d[size_t(r)] = rotation(r, 0) * n[0] + rotation(r, 1) * n[1] + rotation(r, 2) * n[2];
    return d;
}

// Expects the unnormalised direction from rayDirection; a unit vector would turn the grid depths
// into distances from the camera centre.
Vector3 along(const Vector3& origin, double depth, const Vector3& direction)
{
    return {origin[0] + depth * direction[0], origin[1] + depth * direction[1],
            origin[2] + depth * direction[2]};
}

// Tells whether the grid search found anything: its best endpoints start as NaN and stay so until
// a grid point wins.
bool allFinite(const Vector3& a, const Vector3& b)
{
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(a[size_t(i)]) || !std::isfinite(b[size_t(i)]))
            return false;
    return true;
}

// Runs an exhaustive search per mutual pair: 25 by 25 depths make 625 endpoint pairs, each scored
// in both views.
template <typename View>
void triangulatePairs(const View& first, const View& second, const std::vector<LineMatch>& forward,
                      const std::vector<LineMatch>& backward, const int32_t* referenceSelector,
                      std::vector<LineCandidate>& out)
{
    out.clear();
    out.reserve(forward.size());
    // A null selector, like a value other than kSecondViewReference, leaves the first view as the
    // reference.
    const bool secondIsReference = referenceSelector && *referenceSelector == kSecondViewReference;
    for (size_t i = 0; i < forward.size(); ++i) {
        const int32_t j = forward[i].match;
        if (j < 0)
            continue;
        if (size_t(j) >= backward.size())
            throw std::out_of_range("line match names a segment outside the backward matches");
        // If forward[3] names 7, the pair survives only when backward[7] names 3.
        if (backward[size_t(j)].match != int32_t(i))
            continue; // not mutual
        const ImageLineSegment& firstSegment = first.lineSegments.at(i);
        const ImageLineSegment& secondSegment = second.lineSegments.at(size_t(j));

        const View& reference = secondIsReference ? second : first;
        const View& other = secondIsReference ? first : second;
        const ImageLineSegment& segment = secondIsReference ? secondSegment : firstSegment;
        // Perpendicular unit columns keep the grid values true camera depths; scale or shear in
        // the rotation would stretch the depths and bend the rays.
        BVMatrix3<double> rotation = worldFromCamera(reference).rotation();
        orthonormalizeRotation3d(rotation);
        const KV::Intrinsics& k = reference.primaryIntrinsics;
        const Vector3 dA = rayDirection(rotation, k, segment.start);
        const Vector3 dB = rayDirection(rotation, k, segment.end);
        const Vector3 centre = search_access::toArray(worldFromCamera(reference).translation());

        // Starting at the ceiling makes the strict comparison below the acceptance test as well.
        // Four endpoint distances of 3 pixels sum to 36 and can win; four of 4 pixels sum to 64
        // and cannot.
        double bestCost = kLineCandidateMaxCost;
        Vector3 bestA = kNaNVector3;
        Vector3 bestB = kNaNVector3;
        for (double a = kLineDepthFirst; a <= kLineDepthLimit; a += kLineDepthStep) {
            const Vector3 pointA = along(centre, a, dA);
            for (double b = kLineDepthFirst; b <= kLineDepthLimit; b += kLineDepthStep) {
                const Vector3 pointB = along(centre, b, dB);
                // The rays pass through the reference segment's own endpoints, so the reference
                // view's term is close to zero and the other view decides between depths. A failed
                // projection in either view adds 1000, which alone puts the grid point above the
                // ceiling.
                const double cost = lineReprojectionCost(pointA, pointB, second, secondSegment) +
                                    lineReprojectionCost(pointA, pointB, first, firstSegment);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestA = pointA;
                    bestB = pointB;
                }
            }
        }
        // Still NaN when no grid point came in under the ceiling; the pair then yields no
        // candidate.
        if (!allFinite(bestA, bestB))
            continue;

        LineCandidate candidate;
        // "First" now means the reference view, so the segment indices swap along with the frames.
        // For i = 3 and j = 7 with the second view as reference, firstSegment is 7 and
        // secondSegment is 3.
        candidate.firstFrame = frameId(reference);
        candidate.secondFrame = frameId(other);
        candidate.firstCamera = cameraIndex(reference);
        candidate.firstSegment = secondIsReference ? j : int32_t(i);
        candidate.secondCamera = cameraIndex(other);
        candidate.secondSegment = secondIsReference ? int32_t(i) : j;
        candidate.worldStart = bestA;
        candidate.worldEnd = bestB;
        const Pose3d& referenceFromWorld = cameraFromWorld(reference);
        candidate.cameraStart =
            search_access::toArray(referenceFromWorld * search_access::toBV(bestA));
        candidate.cameraEnd =
            search_access::toArray(referenceFromWorld * search_access::toBV(bestB));
        out.push_back(candidate);
    }
}

template <typename View>
void createCandidates(const int32_t* referenceSelector, const View& first, const View& second,
                      const std::vector<FeatureMatch>& firstObservations,
                      const std::vector<FeatureMatch>& secondObservations, double medianDepth,
                      std::vector<LineCandidate>& out)
{
    // Returning here leaves `out` untouched, and the observation lists are not checked for bad
    // indices.
    if (!hasTriangulationBaseline(first, second, medianDepth))
        return;
    const std::vector<bool> firstUsed = markObservedLines(first, firstObservations);
    const std::vector<bool> secondUsed = markObservedLines(second, secondObservations);
    // Read right to left: first camera to world, then world to second camera.
    const Pose3d secondFromFirst = cameraFromWorld(second) * worldFromCamera(first);
    const Pose3d firstFromSecond = secondFromFirst.inversed();
    const LineMatchSettings settings;
    std::vector<LineMatch> forward;
    std::vector<LineMatch> backward;
    matchLineSegments(forward, first.lineSegments, second.lineSegments,
                      secondFromFirst.toFloat(), first.primaryIntrinsics,
                      second.primaryIntrinsics, settings, firstUsed, secondUsed);
    // The second view is the source here, so pose, intrinsics and masks all change places
    // together; swapping only some of them would match against the wrong camera.
    matchLineSegments(backward, second.lineSegments, first.lineSegments,
                      firstFromSecond.toFloat(), second.primaryIntrinsics,
                      first.primaryIntrinsics, settings, secondUsed, firstUsed);
    // triangulateMatchedLines empties its output, so a separate list is needed to keep the
    // candidates `out` already holds from earlier pairs.
    std::vector<LineCandidate> fresh;
    triangulateMatchedLines(first, second, forward, backward, referenceSelector, fresh);
    out.insert(out.end(), fresh.begin(), fresh.end());
}

} // namespace

std::vector<bool> markObservedLines(const Frame& view,
                                    const std::vector<FeatureMatch>& observations)
{
    return markObserved(view, observations);
}

std::vector<bool> markObservedLines(const Frame::ImageData& view,
                                    const std::vector<FeatureMatch>& observations)
{
    return markObserved(view, observations);
}

void triangulateMatchedLines(const Frame& first, const Frame& second,
                             const std::vector<LineMatch>& forward,
                             const std::vector<LineMatch>& backward,
                             const int32_t* referenceSelector, std::vector<LineCandidate>& out)
{
    triangulatePairs(first, second, forward, backward, referenceSelector, out);
}

// Both views must be of the same kind; no overload mixes a whole frame with a camera record.
void triangulateMatchedLines(const Frame::ImageData& first, const Frame::ImageData& second,
                             const std::vector<LineMatch>& forward,
                             const std::vector<LineMatch>& backward,
                             const int32_t* referenceSelector, std::vector<LineCandidate>& out)
{
    triangulatePairs(first, second, forward, backward, referenceSelector, out);
}

void createLineCandidates(const int32_t* referenceSelector, const Frame& first,
                          const Frame& second, const std::vector<FeatureMatch>& firstObservations,
                          const std::vector<FeatureMatch>& secondObservations, double medianDepth,
                          std::vector<LineCandidate>& out)
{
    createCandidates(referenceSelector, first, second, firstObservations, secondObservations,
                     medianDepth, out);
}

// The masks ignore observations of other cameras, so a frame's whole observation list can be
// passed without filtering it by camera first.
void createLineCandidates(const int32_t* referenceSelector, const Frame::ImageData& first,
                          const Frame::ImageData& second,
                          const std::vector<FeatureMatch>& firstObservations,
                          const std::vector<FeatureMatch>& secondObservations, double medianDepth,
                          std::vector<LineCandidate>& out)
{
    createCandidates(referenceSelector, first, second, firstObservations, secondObservations,
                     medianDepth, out);
}

} // namespace slam
} // namespace bv
