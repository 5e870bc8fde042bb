#pragma once

// Matching of the line landmarks seen by a list of reference keyframes into the line segments of
// a target (the live frame's first camera record, or a whole frame). Each landmark is visited
// once; each target segment keeps at most one landmark, the one of lowest cost (a later
// landmark takes a segment only at a strictly lower cost). The matcher is the projection of the
// 3-D line (matchLineByProjection) or a vote of intensity profiles (the World's
// LineProfileMatcher). A reference keyframe's observations come from the observation index when
// it is a keyframe of the map with line observations there, else from the line matches of the
// recent frame slot holding it. The matches are appended to the caller's list. On the World's
// queue, without locks.

#include "slam/matching/LineProjectionMatching.h"
#include "slam/matching/MatchingScratch.h"

#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {
namespace slam {

class World;

// The image form: the World's local keyframes into the first camera record of the live frame.
// With a camera index other than 0 nothing is searched and the result is false; without a
// live frame or camera record nothing is searched. Segments whose bit is set in
// usedSegments start at cost 0 and are never taken; every segment taken gets its bit set. The
// handled set is emptied at the end. True when `out` is not empty afterwards (earlier entries
// count). The debug image, when given and holding pixels, gets each taken segment drawn.
bool matchKeyframeLinesIntoImage(const LineMatchParams& params, World& world,
                                 std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                 std::vector<FeatureMatch>& out, int32_t camera,
                                 CameraImage* debugImage);

// The frame form: the reference keyframes into the target frame's own segments (camera index
// Frame::kFrameCamera). The World supplies the map's frame table, the observation index and the
// recent frame slots.
bool matchKeyframeLinesIntoFrame(const LineMatchParams& params, World& world,
                                 const std::vector<FrameId>& referenceFrames, Frame& target,
                                 std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                 std::vector<FeatureMatch>& out, CameraImage* debugImage);

// The vote form: each landmark's reference segment (the segment of its home frame's own list at
// the landmark's detection index, back-projected onto its 3-D line) is voted onto the target's
// segments by the World's LineProfileMatcher (its label image must label the target's segments);
// a vote with cost trunc(100 × average) below maxAverageCost × 100 takes the segment. A landmark
// with no segment good enough counts as visible only. Nothing is voted without a matcher or
// without images.
bool voteKeyframeLinesIntoFrame(float maxAverageCost, World& world,
                                const std::vector<FrameId>& referenceFrames, Frame& target,
                                std::vector<uint32_t>& usedSegments, FeatureRefSet& handled,
                                std::vector<FeatureMatch>& out, CameraImage* debugImage);

// The point of the 3-D line through p1 and p2 (camera coordinates of a frame with intrinsics k)
// that the pixel's viewing ray passes closest to, on the ray: (d.x·s, d.y·s, s) with
// d = ((x − cx)/fx, (y − cy)/fy, 1); NaN when the ray is parallel to the line.
BVVector3<double> backProjectOntoLine(float x, float y, const KV::Intrinsics& k,
                                      const Vector3& p1, const Vector3& p2);

} // namespace slam
} // namespace bv
