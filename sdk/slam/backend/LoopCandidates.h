#pragma once

// The loop search of the loop-detection stage: each method builds a list A of older and a list B
// of newer keyframes; the pair verification matches the descriptors of a pair (a, b), aligns the
// map points of the matched keypoints robustly and turns each pair that holds into a loop
// constraint on the World's pending list. Method 2 starts from the loop hints instead, pairs of
// times the World should compare. The frames of the lists are the start frames of the World's
// IMU intervals (the current chain: that of World::sessionId); a frame's time is its mid-exposure
// time. On the World's queue; the per-call caches are local.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"
#include "slam/records/LoopConstraint.h"

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class Frame;
class World;

// The unit optical axis of a world-from-camera pose: the third column of its rotation made
// orthonormal; NaN for a pose holding a NaN.
std::array<double, 3> opticalAxis(const Pose3d& worldFromCamera);

// Method 1: the frames of the current chain's first loopOldestKeyframeCount intervals (A, oldest
// first) against those of its last loopNewestKeyframeCount (B, newest first; never the first
// interval's).
void loopCandidatesOldestNewest(const SparseConfig& config, World& world);
// Method 2: the frames at the boundaries of the loop hints' two times, for the hints whose later
// time is not past the last keyframe's; a hint that yields a constraint leaves the list (with
// every hint of the same times) and its frames lose their culling protection.
void loopCandidatesFromHints(const SparseConfig& config, World& world);
// Method 3: the newest keyframe and loopRecentFrameCount − 1 more of the current chain (B)
// against every interval frame looking within loopViewAngle degrees of one of them (A).
void loopCandidatesByViewDirection(const SparseConfig& config, World& world);
// Methods 4 (testOnce false, filter true) and 5 (testOnce true, filter false): the heading
// sweep's anchors (A, with sweepViewAngleFilter also the frames looking like B) against the
// current chain's sweepRecentKeyframeCount newest interval frames (B); nothing without anchors.
void loopCandidatesFromSweep(const SparseConfig& config, World& world, bool testOnce, bool filter);

// Verifies every pair (a of A, b of B) in order: with testOnce a pair is verified at most once
// over the World's life; unless loopKeepSearching, an older frame's remaining pairs are left once
// the call has found a constraint. A pair is skipped when b is a, a frame is absent, a is not
// older than b, fewer than loopMinVisiblePoints landmarks of one are visible in the other, the
// two share observations, fewer than loopMinMatches descriptor matches result, or the alignment
// of the matched map points has not more than loopMinRansacInliers inliers (loopMinFitInliers on
// the reprojection-fit path). With filter the call's constraints go through the consistency
// filter. The result is appended to the pending list.
void verifyLoopCandidates(const SparseConfig& config, World& world, const std::vector<FrameId>& a,
                          const std::vector<FrameId>& b, bool testOnce, bool filter);

// Whether a point landmark (held by a keyframe of the map) lies in front of the frame and
// projects strictly inside its image (the frame-level intrinsics).
bool isPointVisibleInFrame(const World& world, const FeatureRef& landmark, const Frame& frame);

// A rigid (or, withScale, similarity) transform carrying points of A onto the points of B by
// RANSAC (1000 hypotheses at most, inliers within 0.1 map units, done at 100 inliers): written
// column-major into transform (the identity when no hypothesis was formed), the inliers' matches
// into inliers; returns the inlier count.
int64_t estimateLoopTransform(const SparseConfig& config, bool withScale,
                              const std::vector<std::array<float, 3>>& pointsA,
                              const std::vector<std::array<float, 3>>& pointsB,
                              std::array<float, 16>& transform, std::vector<KeypointMatch>& inliers,
                              const std::vector<KeypointMatch>& kept);

// The constraint of a transform that carries A's points onto B's (column-major): its relative
// similarity is the transform's inverse, from B's coordinates into A's.
LoopConstraint loopConstraintFromTransform(const FrameId& a, double timeA, const FrameId& b,
                                           double timeB, const std::array<float, 16>& transform);

} // namespace slam
} // namespace bv
