/*
 * Projects camera-frame points to pixels, applies lens distortion, and fits 2-D lines by total
 * least squares. The plain and the weighted fit both take the mean and the scatter matrix about
 * it, then use the eigenvector of the smallest eigenvalue as the normal. The robust fit alternates
 * the weighted fit with new Tukey weights, derived from the distances to the previous line.
 * Nothing is kept between calls.
 */
#include "slam/geometry/CameraProjection.h"

#include "slam/geometry/SymmetricEigen2.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace bv {

PixelPoint distortPinholePixel(PixelPoint pixel, const KV::Intrinsics& intrinsics)
{
    const KV::Intrinsics& k = intrinsics;
    if (k.k3p1p2AreZero()) {
        // The lens model works on normalised coordinates, so the pinhole step is undone first and
        // redone after scaling. With fx = 100, k1 = 0.1, k2 = 0 and a pixel 100 right of cx on the
        // row cy, x = 1, r2 = 1 and the factor is 1.1: the result lies 110 right of cx.
        const float x = (pixel.x - k.cx) / k.fx;
        const float y = (pixel.y - k.cy) / k.fy;
        const float r2 = x * x + y * y;
        const float factor = 1.0f + k.k1 * r2 + k.k2 * r2 * r2;
        return {factor * x * k.fx + k.cx, factor * y * k.fy + k.cy};
    }
    // The pixel was passed by value, so the caller's own pixel stays as it was.
    KV::Intrinsics::distortPixel(pixel.x, pixel.y, k);
    return pixel;
}

PixelPoint projectPointDistorted(const BVVector3<float>& point, const KV::Intrinsics& intrinsics,
                                 bool applyDistortion)
{
    const KV::Intrinsics& k = intrinsics;
    const PixelPoint pinhole{k.fx * point.x / point.z + k.cx, k.fy * point.y / point.z + k.cy};
    return applyDistortion ? distortPinholePixel(pinhole, k) : pinhole;
}

Line2f fitLine2d(const std::vector<PixelPoint>& points)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    if (points.empty())
        return {kNaN, kNaN, kNaN};

    double sumX = 0.0;
    double sumY = 0.0;
    for (const PixelPoint& p : points) {
        sumX += p.x;
        sumY += p.y;
    }
    const double count = static_cast<double>(points.size());
    // The means are narrowed to float before the deviations are formed; only the sums run in
    // double. The weighted fit stays in double until its result, so the two can differ in the last
    // digits even with equal weights.
    const float meanX = static_cast<float>(sumX / count);
    const float meanY = static_cast<float>(sumY / count);

    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    for (const PixelPoint& p : points) {
        const float dx = p.x - meanX;
        const float dy = p.y - meanY;
        sxx += double(dx) * dx;
        sxy += double(dx) * dy;
        syy += double(dy) * dy;
    }
    Eigen::Matrix2f scatter;
    scatter << float(sxx), float(sxy), float(sxy), float(syy);
    // The eigenvector of the smallest eigenvalue is the line's normal.
    const Eigen::Vector2f normal = lowestEigenvector2x2(scatter);
    // This c puts the mean on the line. For (0, 1) and (2, 1) the mean is (1, 1) and only sxx = 2
    // is non-zero, so the normal is (0, ±1) and c = ∓1.
    return {normal.x(), normal.y(), -(normal.x() * meanX + normal.y() * meanY)};
}

namespace {

// Tukey's constant and the factor that turns a median absolute deviation into a scale.
constexpr double kTukeyConstant = 4.685;
constexpr double kMadToSigma = 1.4826;

// The element at n/2 after partial sorting (the upper median).
double upperMedian(std::vector<double> values)
{
    // The vector must not be empty, since the element at n/2 is dereferenced. Four values give
    // index 2, the third smallest. The parameter is a copy because nth_element reorders it.
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The threshold of the adaptive biweight, 4.685·sqrt(1.4826·MAD) of the residuals, and their
// median.
double adaptiveThreshold(const std::vector<double>& residuals, double& median)
{
    // Residuals -1, 0, 1 have median 0 and deviations 1, 0, 1, whose upper median is 1, so the
    // threshold is 4.685·√1.4826, about 5.70.
    median = upperMedian(residuals);
    std::vector<double> deviations(residuals.size());
    for (size_t i = 0; i < residuals.size(); ++i)
        deviations[i] = std::abs(residuals[i] - median);
    return kTukeyConstant * std::sqrt(kMadToSigma * upperMedian(std::move(deviations)));
}

} // namespace

Line2f fitLine2dWeighted(const std::vector<PixelPoint>& points, const std::vector<double>& weights)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    double sumW = 0.0;
    double sumX = 0.0;
    double sumY = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        sumW += weights[i];
        sumX += weights[i] * points[i].x;
        sumY += weights[i] * points[i].y;
    }
    // Written as a negation so that a NaN sum is caught too, before the divisions below.
    if (!(sumW > 0.0))
        return {kNaN, kNaN, kNaN};
    const double meanX = sumX / sumW;
    const double meanY = sumY / sumW;
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        const double dx = points[i].x - meanX;
        const double dy = points[i].y - meanY;
        sxx += weights[i] * dx * dx;
        sxy += weights[i] * dx * dy;
        syy += weights[i] * dy * dy;
    }
    Eigen::Matrix2d scatter;
    scatter << sxx, sxy, sxy, syy;
    const Eigen::Vector2d normal = lowestEigenvector2x2(scatter);
    return {float(normal.x()), float(normal.y()), float(-(normal.x() * meanX + normal.y() * meanY))};
}

Line2f fitLine2dRobust(const std::vector<PixelPoint>& points, float k, int iterations)
{
    std::vector<double> weights(points.size(), 1.0);
    std::vector<double> residuals(points.size());
    // The first fit has all weights at 1 and counts as the first pass, so iterations = 3 means
    // three fits with two reweightings between them, and 1 or less returns this unweighted line.
    Line2f line = fitLine2dWeighted(points, weights);
    for (int pass = 1; pass < iterations; ++pass) {
        // Residuals are taken for all points, including those with weight 0, so a point dropped in
        // one pass can come back in a later one.
        for (size_t i = 0; i < points.size(); ++i)
            residuals[i] = double(line.a) * points[i].x + double(line.b) * points[i].y +
                           double(line.c);
        double median = 0.0;
        // An empty list must not reach the median; its threshold is then 0, but the loop below has
        // no points to weigh.
        const double threshold = (k == 0.0f && !points.empty())
                                     ? adaptiveThreshold(residuals, median)
                                     : double(k);
        for (size_t i = 0; i < points.size(); ++i) {
            const double r = std::abs(residuals[i]);
            if (threshold == 0.0) {
                // Perfect data (no spread of the residuals): the points on the fitted line, as
                // close to it as the median one, keep their full weight.
                weights[i] = r <= std::abs(median) ? 1.0 : 0.0;
                continue;
            }
            const double u = r / threshold;
            // With a threshold of 2, a residual of 1 gives u = 0.5 and weight 0.75² = 0.5625. A
            // NaN residual fails the comparison and gets weight 0, so once the line is NaN it
            // stays NaN.
            weights[i] = u <= 1.0 ? (1.0 - u * u) * (1.0 - u * u) : 0.0;
        }
        line = fitLine2dWeighted(points, weights);
    }
    return line;
}

} // namespace bv
