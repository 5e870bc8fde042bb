/*
 * Turns a point set into one plane: estimateHeightPlane picks the histogram search or the robust
 * general fit by mode, keeps the estimate in the estimator and then copies it out. The histogram
 * search scans all points once for each bin, so its cost grows with bins times points. Both paths
 * empty the index list first, so a search without a peak returns the zero plane and no indices.
 */
#include "tracking/dense/variants/planes/HeightHistogramPlane.h"

#include <cmath>
#include <stdexcept>

namespace {

constexpr size_t kMinimumPoints = 10;
constexpr int kHeightAxis = 1;

} // namespace

PlaneEquation estimateHeightHistogramPlane(PlaneEquation& plane,
                                           const HeightHistogramParameters& parameters,
                                           const std::vector<PlanePoint>& points,
                                           std::vector<int32_t>* indices)
{
    if (indices)
        indices->clear();
    plane = PlaneEquation();
    if (points.size() < kMinimumPoints)
        return plane;
    const double width = parameters.binWidth;
    // A zero, negative or NaN width would never advance the bin start.
    if (!(width > 0.0))
        return plane;
    // Bins start half a width apart, hence the factor 2: heights from -2 to 2 with width 0.05 need
    // about 160 bins. Truncation turns a maximum less than half a bin below the minimum into zero,
    // and the loop then makes no bin.
    const double reserved =
        std::trunc((double(parameters.maxHeight) - double(parameters.minHeight)) * 2.0 / width);
    if (reserved < 0.0)
        throw std::length_error("height histogram: maximum height below the minimum");

    std::vector<HeightBin> bins;
    bins.reserve(size_t(reserved));
    size_t largest = 0;
    int32_t start = 0;
    // The overlap keeps a narrow cluster whole in one bin even when it straddles the edge of
    // another. With minimum -2 and width 0.05, height -1.96 counts in both [-2, -1.95) and
    // [-1.975, -1.925).
    for (double c = parameters.minHeight; c < parameters.maxHeight; c += width / 2.0, ++start) {
        HeightBin bin;
        bin.start = start;
        bin.lower = c;
        bin.upper = c + width;
        for (size_t i = 0; i < points.size(); ++i) {
            const double h = points[i][kHeightAxis];
            // A NaN height fails both comparisons and lands in no bin.
            if (h >= bin.lower && h < bin.upper)
                bin.points.push_back(int32_t(i));
        }
        largest = std::max(largest, bin.points.size());
        bins.push_back(std::move(bin));
    }

    // Local maxima away from both ends with enough support; the last (highest) one wins.
    const HeightBin* chosen = nullptr;
    // The fullest bin may be an end bin, which cannot be chosen itself but still raises this
    // threshold.
    const double needed = double(largest) * double(parameters.peakFraction);
    // Counts 5, 40, 8, 15, 6 with fraction 0.3 need 12, so bins 1 and 3 pass and bin 3 is kept
    // although bin 1 is fuller. Fewer than three bins give no peak.
    for (size_t k = 1; k + 1 < bins.size(); ++k) {
        const size_t count = bins[k].points.size();
        if (count < 1 || double(count) < needed || count < bins[k - 1].points.size() ||
            count < bins[k + 1].points.size())
            continue;
        if (int64_t(count) < int64_t(parameters.minBinCount))
            continue;
        chosen = &bins[k];
    }
    if (!chosen)
        return plane;
    if (indices)
        *indices = chosen->points;

    if (parameters.refit) {
        std::vector<PlanePoint> peak;
        peak.reserve(chosen->points.size());
        for (int32_t i : chosen->points)
            peak.push_back(points[size_t(i)]);
        // The fitted plane may tilt, unlike the horizontal one below.
        plane = fitPlaneLeastSquares(peak);
    } else {
        double sum = 0.0;
        for (int32_t i : chosen->points)
            sum += double(points[size_t(i)][kHeightAxis]);
        // The plane -y + d = 0 lies at y = d, so the offset is the mean height. A chosen bin holds
        // at least one point, which keeps the divisor above zero.
        plane = PlaneEquation{0.0, -1.0, 0.0, sum / double(chosen->points.size())};
    }
    return plane;
}

PlaneEquation estimateHeightPlane(HeightPlaneEstimator& estimator, PlaneEquation& plane,
                                  const std::vector<PlanePoint>& points, int32_t mode,
                                  std::vector<int32_t>* indices)
{
    PlaneEquation estimate;
    if (mode == kHeightPlaneHistogram) {
        estimateHeightHistogramPlane(estimate, estimator.histogram, points, indices);
    } else {
        if (indices)
            indices->clear();
        const std::vector<PlanePoint> downwards(points.size(), PlanePoint{0.0f, -1.0f, 0.0f});
        estimate = fitPlaneRobust(points, downwards);
    }
    // A failed estimate also replaces the one stored before.
    estimator.plane = estimate;
    plane = estimate;
    return plane;
}
