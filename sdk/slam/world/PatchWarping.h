#pragma once

// Warping of a reference patch into a live camera and its alignment there: every patch sample is
// back-projected at the point's depth in the reference camera, moved into the live camera and
// projected with the live camera's model; the aligner then finds the offset that matches the
// reference samples in the live image.

#include "slam/records/PatchAlignment.h"

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <cstdint>

namespace bv {
namespace slam {

// Pixel (x, y) of the ideal pinhole camera distorted by the camera's model: the full model when
// any of k3, p1, p2 is non-zero, otherwise the radial factor 1 + k1·r² + k2·r⁴ on the normalised
// coordinates; unchanged for a camera without distortion.
void distortForPatch(const KV::Intrinsics& camera, float& x, float& y);

// The point at `depth` in the camera behind pixel (x, y): undistorted first when the camera is
// distorted, then X = (x - cx)/fx·depth, Y = (y - cy)/fy·depth, Z = depth.
BVVector3<double> backProjectForPatch(const KV::Intrinsics& camera, float x, float y,
                                      double depth);
// The pixel of a camera point: the pinhole projection, distorted by distortForPatch.
PatchOffset projectForPatch(const KV::Intrinsics& camera, const BVVector3<double>& point);

// Fills level.warpedOffsets with one offset per patch sample (rows -h..h outer, columns -h..h
// inner): the reference sample at level 0, ((column + reference x / s)·s, (row + reference y /
// s)·s), undistorted when the reference camera is distorted, back-projected at depth, moved by
// liveFromReference, projected and distorted with the live camera, divided by s, minus the
// predicted position / s. Sets both positions of the level record in level units. s is the
// candidate's level scale. A negative half size is an invalid_argument error.
void warpPatchOffsets(int32_t halfSize, const PatchCandidate& candidate,
                      const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                      const Pose3d& liveFromReference, double depth,
                      const KV::Intrinsics& liveIntrinsics, PatchLevelRecord& level);

// Warps the candidate's patch (warpPatchOffsets), resets result with the initial offset (level
// units), aligns it in liveImage (the image of the candidate's level) and, when the alignment
// converged, moves the level record's live position by the found offset. Both positions of the
// level record are level-0 pixels again on return; an unconverged alignment leaves the live
// position at the prediction. Returns result.
PatchAlignmentResult& alignPatch(PatchAlignmentResult& result, int32_t halfSize,
                                 const PatchCandidate& candidate,
                                 const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                                 PatchOffset initialOffset, const Pose3d& liveFromReference,
                                 double depth, const CameraImage& liveImage,
                                 const KV::Intrinsics& liveIntrinsics,
                                 const PatchAlignerSettings& settings, PatchLevelRecord& level);

} // namespace slam
} // namespace bv
