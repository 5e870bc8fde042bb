#pragma once

// Projection of camera-frame points to pixels with optional lens distortion, and the
// total-least-squares line through 2-D points: the small single-precision helpers that the
// sparse SLAM's matching, mapping and relocalisation share.

#include "base/geometry/BVVector.h"

#include <KV/Intrinsics.h>

#include <vector>

namespace bv {

// A pixel position in single precision.
struct PixelPoint {
    float x;
    float y;
};

// The 2-D line a·x + b·y + c = 0 with a unit normal (a² + b² = 1).
struct Line2f {
    float a;
    float b;
    float c;
};

// The pinhole pixel moved through the lens model: the radial factor 1 + k1·r² + k2·r⁴ of the
// normalised coordinates (u − cx)/fx, (v − cy)/fy when k3, p1 and p2 are exactly 0 (NaN counts
// as non-zero), KV::Intrinsics::distortPixel otherwise. Float arithmetic.
PixelPoint distortPinholePixel(PixelPoint pixel, const KV::Intrinsics& intrinsics);

// The pixel of the camera-frame point (metres, z the depth) in float arithmetic:
// u = fx·X/Z + cx, v = fy·Y/Z + cy, then, with applyDistortion, distortPinholePixel. No depth
// test: the caller guarantees Z > 0.
PixelPoint projectPointDistorted(const BVVector3<float>& point, const KV::Intrinsics& intrinsics,
                                 bool applyDistortion);

// The line through the points that minimises the sum of squared perpendicular distances: the
// normal is the eigenvector of the smallest eigenvalue of the points' 2x2 scatter matrix about
// their mean (mean and scatter summed in double), c = −(a·mx + b·my). The normal's sign is the
// eigen solver's. Fewer than two points do not fix a line: one point gives an arbitrary line
// through it, an empty list NaN coefficients.
Line2f fitLine2d(const std::vector<PixelPoint>& points);

// The weighted total-least-squares line: weighted centroid m, normal = eigenvector of the
// smallest eigenvalue of the weighted scatter about m (doubles), c = −(a·mx + b·my). NaN
// coefficients when the weights do not sum to a positive value. weights[i] belongs to points[i].
Line2f fitLine2dWeighted(const std::vector<PixelPoint>& points, const std::vector<double>& weights);

// The line through the points by iteratively reweighted total least squares with Tukey's
// biweight of scale k (pixels; k = 0 takes 4.685·sqrt(1.4826·MAD) of each pass's residuals, the
// medians being the element n/2 after partial sorting): the weights start at 1; each of the
// `iterations` passes fits the weighted line (fitLine2dWeighted) and then sets each weight to
// (1 − (r/k)²)² for a residual |r| ≤ k, 0 beyond; a threshold of exactly 0 (collinear points)
// keeps weight 1 for the points at most as far from the line as the median one, 0 for others. The line of the last fit; NaN
// coefficients when no point carries weight (an empty list, or every point beyond k of the
// previous fit). At least one pass is made.
Line2f fitLine2dRobust(const std::vector<PixelPoint>& points, float k, int iterations);

} // namespace bv
