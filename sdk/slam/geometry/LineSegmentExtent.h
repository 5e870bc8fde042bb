#pragma once

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <vector>

// Fitting a line landmark's extent to what its views observed, and two small numeric routines
// of the line solvers.

namespace bv {

// Depth of the near plane at which the extent check clips a refitted segment (metres).
constexpr float kExtentNearPlane = 0.1f;
// A view rejects the refitted segment when its observed segment is longer than this many times
// the segment's projection.
constexpr double kExtentMaxObservedRatio = 1.1;

// Slides P and Q along their line to the outermost points that the views' viewing rays reach,
// then checks the result against every view. Per view i: firstObserved[i] and secondObserved[i]
// are the observed segment's ends in pixels (as detected, with lens distortion), intrinsics[i]
// its camera, cameraFromLandmark[i] (R, t) maps landmark coordinates into that camera.
// 1. Scan: each observed end (undistorted when the camera has distortion) gives the viewing ray
//    from the camera centre −Rᵀ·t along R̂ᵀ·(xn, yn, 1) (R̂ the nearest rotation); where the ray
//    is not parallel to the line and its closest point lies in front of the camera, the line
//    parameter τ of the closest line point P + τ·(Q − P) widens [tMin, tMax].
// 2. Without such a τ, or with tMin = tMax: false, P and Q unchanged.
// 3. P ← P + tMin·d and Q ← P + tMax·d (both from the old P; the direction is kept).
// 4. Check: in each view where the refitted segment is not wholly behind the camera, clip it at
//    the near plane, project it with the lens model (the inline radial k1, k2 model when k3, p1
//    and p2 are zero) and return false when the observed length exceeds 1.1 times the projected
//    length (compared in double). P and Q then already hold the refitted endpoints.
// Single precision throughout. The number of views is the number of poses; a shorter list of
// observations or intrinsics throws std::out_of_range.
bool updateLineSegmentExtent(Eigen::Vector3f& p, Eigen::Vector3f& q,
                             const std::vector<Eigen::Vector2f>& firstObserved,
                             const std::vector<Eigen::Vector2f>& secondObserved,
                             const std::vector<KV::Intrinsics>& intrinsics,
                             const std::vector<Pose3f>& cameraFromLandmark);

// The camera-frame point at `depth` of pixel (u, v): ((u − cx)·depth/fx, (v − cy)·depth/fy,
// depth). The pixel is rounded to float first and, with `undistort` and a camera with
// distortion, undistorted; the arithmetic is in double from the float values.
Eigen::Vector3d backProjectPixel(double u, double v, const KV::Intrinsics& intrinsics,
                                 double depth, bool undistort);

// The unbiased sample variance Σ(x − mean)²/(n − 1); NaN for fewer than two values.
double sampleVariance(const std::vector<double>& values);

} // namespace bv
