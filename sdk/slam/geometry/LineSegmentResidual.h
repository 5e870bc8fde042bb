#pragma once

#include "slam/geometry/Se3Pose.h"

#include <KV/Intrinsics.h>

// The reprojection residual of one observed 2-D line segment against a 3-D line segment (two
// endpoints): the signed pixel distances of the observed endpoints from the infinite image line
// through the two projected 3-D endpoints. Written once over the scalar type and compiled for
// double and for ceres::Jet<double, N> with N = 2, 6, 7 and 13 (explicit instantiations in
// LineSegmentResidual.cpp; other scalar types do not link). The pose of the residual is either of
// the same scalar type or a constant double pose, which spares the derivative arithmetic of a
// fixed camera.

namespace bv {

// Residual of an endpoint pair that lies wholly behind the camera (every residual, with zero
// derivatives in the Jet forms).
constexpr double kLineBehindCameraResidual = 1000.0;
// Added to the squared length of the projected direction before its square root, so that two
// endpoints projecting onto one pixel give a zero line instead of a division by zero.
constexpr double kLineNormalGuard = 1e-10;
// Residual counts of the two modes.
constexpr int kLineEndpointResiduals = 2;
constexpr int kLineSampledResiduals = 5;
// Bound on the halvings of the front repair. Halving a finite segment moves its far endpoint's
// depth from any finite value to a positive one in fewer than 2100 steps (the double exponent
// range); an endpoint at an infinite or NaN depth never gets there and counts as behind.
constexpr int kMaxFrontRepairHalvings = 2200;

// Residuals of a segment already in camera coordinates (pc, qc; the third coordinate is the
// depth), without any front test: pinhole projection with fx, fy, cx, cy of the intrinsics
// (widened from float; distortion ignored), the image line a·u + b·v + c = 0 through both
// projections with (a, b) = (dv, −du)/√(du² + dv² + 1e-10), and
// - two residuals (sampleMode false): a·o + b·v + c at o1 and at o2;
// - five residuals (sampleMode true): the same at o1 + k·s, k = 0..4, where the quarter step
//   s = (o2 − o1)·0.25 is rounded to float per component and k·s is formed in float.
// o1 and o2 are pixel positions (u, v). The endpoint order fixes the sign: P is compared in the
// orientation of o1 to o2.
template <typename T>
void projectedLineResiduals(const T* pc, const T* qc, const KV::Intrinsics& intrinsics,
                            const double* o1, const double* o2, T* residuals, bool sampleMode);

// The residuals of the segment P, Q (3 values each, in the frame the pose maps from) seen by a
// camera with the given pose (camera from that frame, Se3Pose::transformPoint) and intrinsics,
// against the observed endpoints o1 and o2 (pixels). With frontClamp, an endpoint at a depth
// ≤ 0 is first moved halfway towards the other endpoint until it lies in front of the camera
// (comparisons on the value part only; the image line stays that of the whole 3-D line), and
// a segment with both endpoints behind (or one that cannot be repaired: infinite or NaN depth)
// gets residuals of 1000; the result is then false in sampleMode and true otherwise. Without
// frontClamp no depth test is made. Returns true in every other case.
template <typename T, typename PoseScalar>
bool lineSegmentResidual(const T* p, const T* q, const Se3Pose<PoseScalar>& pose,
                         const KV::Intrinsics& intrinsics, const double* o1, const double* o2,
                         T* residuals, bool sampleMode, bool frontClamp);

} // namespace bv
