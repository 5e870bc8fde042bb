#pragma once

// The four two-view triangulations of the plane-height matcher's height variance, as thin
// callers of the sparse back end's primitives: a sample pixel in one camera and its match in
// another (pixels, undistorted first when the camera has distortion), world-from-camera poses.

#include "base/geometry/Pose3.h"
#include "reloc/planes/PlaneHeightGeometry.h"
#include "slam/backend/TwoViewTriangulation.h"

#include <KV/Intrinsics.h>

#include <random>
#include <vector>

namespace bv {
namespace planes {

enum HeightTriangulation : int32_t {
    kTriangulateLinear = 0,       // direct linear transform of the two projections
    kTriangulateRayMidpoint = 1,  // midpoint of the closest points of the unit rays
    kTriangulateRayLeastSquares = 2, // least-squares intersection of the unit rays
    kTriangulateNormalised = 3,   // midpoint of the rays through the normalised image points
};

// The world point, or NaN components when the method fails or is unknown.
TwoViewPoint triangulateHeightPair(int32_t method, const Pose3d& worldFromCamera1,
                                   const KV::Intrinsics& intrinsics1, PixelPoint pixel1,
                                   const Pose3d& worldFromCamera2, const KV::Intrinsics& intrinsics2,
                                   PixelPoint pixel2);

// The Monte-Carlo height of a match: trials and the standard deviation (metres) of the noise
// on each camera centre coordinate.
constexpr int32_t kHeightTrials = 20;
constexpr double kCentreNoise = 0.005;

// Appends the world heights (y) of kHeightTrials linear triangulations of pixelA in camera A and
// pixelB in camera B (pinhole pixels, not undistorted), each with both camera centres moved by
// normal draws of kCentreNoise from generator (z, y, x of A, then z, y, x of B); a trial whose
// point is degenerate or has a NaN coordinate adds nothing.
void collectJitteredHeights(std::mt19937& generator, const Pose3f& poseA, const KV::Intrinsics& inA,
                            PixelPoint pixelA, const Pose3f& poseB, const KV::Intrinsics& inB,
                            PixelPoint pixelB, std::vector<double>& heights);

struct HeightEstimate {
    float mean;
    float variance;
};
// Mean and sample variance (divisor n − 1); NaN and NaN for fewer than two values.
HeightEstimate meanAndSampleVariance(const std::vector<double>& values);

} // namespace planes
} // namespace bv
