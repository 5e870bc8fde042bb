/*
 * Turns a point image and a gravity vector into a floor plane. Configuration fixes the kernel and
 * the histogram sizes, so it has to succeed before an estimate; both constructors run it. An
 * estimate then works in stages that hand data on through member buffers: per-pixel heights, cell
 * statistics and a histogram weighted by points, then the smoothed histogram, its farthest
 * significant peak, and a mean over the pixels near that peak. A last test on how many pixels lie
 * beyond the floor decides whether the plane is written.
 */
#include "base/geometry/FloorHeightEstimator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;

bool validPoint(const float* q)
{
    return !std::isnan(q[0]) && !std::isnan(q[1]) && !std::isnan(q[2]);
}

} // namespace

FloorHeightEstimator::FloorHeightEstimator() { configure(FloorHeightSettings()); }

FloorHeightEstimator::FloorHeightEstimator(const FloorHeightSettings& settings)
{
    configure(settings);
}

void FloorHeightEstimator::configure(const FloorHeightSettings& settings)
{
    // The negated comparisons also reject NaN, which a plain "<= 0" would let through. The check
    // comes before any member changes, so a throw leaves the previous configuration intact.
    if (!(settings.cellSize > 0) || !(settings.binCount > 0) || !(settings.binWidth > 0.0f) ||
        !(settings.kernelSigma > 0.0f) || !(settings.rowStep > 0))
        throw std::invalid_argument(
            "floor height estimator: cell size, bin count, bin width, kernel sigma and row step "
            "must be positive");
    m_settings = settings;
    const double sigma = settings.kernelSigma;
    std::vector<float> halfKernel;
    // With the default sigma of 1.2 the weights are about 0.332, 0.235, 0.083 and 0.015; the next,
    // 0.001, is below the cut-off, so K = 3 and the kernel has 7 entries. They are not rescaled
    // after the cut and sum to about 0.997.
    for (int32_t c = 0;; ++c) {
        const float w = float(std::exp(-double(c) * c / (2.0 * sigma * sigma)) / (sigma * kSqrtTwoPi));
        if (w < kKernelCutoff)
            break;
        halfKernel.push_back(w);
    }
    // A wide kernel (σ above about 40 bins) has even w_0 below the cut-off: keep w_0 alone (K = 0)
    // rather than an empty kernel.
    if (halfKernel.empty())
        halfKernel.push_back(float(1.0 / (sigma * kSqrtTwoPi)));
    m_kernelHalfWidth = int32_t(halfKernel.size()) - 1;
    const int32_t K = m_kernelHalfWidth;
    m_kernel.assign(size_t(2 * K + 1), 0.0f);
    for (int32_t c = -K; c <= K; ++c)
        m_kernel[size_t(c + K)] = halfKernel[size_t(std::abs(c))];
    m_histogram.assign(size_t(settings.binCount), 0.0f);
    m_smoothed.assign(size_t(settings.binCount), 0.0f);
}

bool FloorHeightEstimator::measureCells(const float* points, int32_t width, int32_t height,
                                        const float u[3])
{
    const int32_t cell = m_settings.cellSize;
    // Rounds up, so a partial cell at the right or bottom edge is kept: a width of 650 with
    // 20-pixel cells gives 33 cells, the last 10 pixels wide.
    m_cellsAcross = (width + cell - 1) / cell;
    m_cellsDown = (height + cell - 1) / cell;
    m_heightImage.resize(size_t(width) * size_t(height));
    // Cells with too few points keep this NaN, which later makes them fail the inlier pass's
    // distance test.
    m_cellStats.assign(size_t(m_cellsAcross) * size_t(m_cellsDown) * 2, NAN);
    std::fill(m_histogram.begin(), m_histogram.end(), 0.0f);
    bool anyValid = false;
    for (int32_t cyIndex = 0; cyIndex < m_cellsDown; ++cyIndex)
        for (int32_t cxIndex = 0; cxIndex < m_cellsAcross; ++cxIndex) {
            const int32_t x0 = cxIndex * cell, y0 = cyIndex * cell;
            const int32_t x1 = std::min(x0 + cell, width), y1 = std::min(y0 + cell, height);
            int32_t n = 0;
            double sumH = 0, sumZ = 0;
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = x0; x < x1; ++x) {
                    const size_t index = size_t(y) * size_t(width) + size_t(x);
                    const float* q = points + index * 3;
                    if (!validPoint(q)) {
                        m_heightImage[index] = NAN;
                        continue;
                    }
                    const float h = u[0] * q[0] + u[1] * q[1] + u[2] * q[2];
                    m_heightImage[index] = h;
                    ++n;
                    sumH += h;
                    sumZ += q[2];
                }
            anyValid = anyValid || n > 0;
            if (n < kMinCellPoints)
                continue;
            const float mean = float(sumH / n);
            const float meanDepth = float(sumZ / n);
            // A second pass, because the deviations need the finished mean. The spread is the
            // sample variance of the absolute deviations from that mean.
            double sumD = 0, sumD2 = 0;
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = x0; x < x1; ++x) {
                    const float h = m_heightImage[size_t(y) * size_t(width) + size_t(x)];
                    if (std::isnan(h))
                        continue;
                    const double d = std::fabs(double(h) - mean);
                    sumD += d;
                    sumD2 += d * d;
                }
            const float spread = float((sumD2 - sumD * sumD / n) / (n - 1));
            const float depthRatio = meanDepth / kFlatnessReferenceDepth;
            // The tolerance grows with the square of depth: by default 1e-5 at 1.2 m and 4e-5 at
            // 2.4 m.
            const float threshold = m_settings.varianceFactor * depthRatio * depthRatio;
            if (spread > 0.0f && threshold > spread) {
                // A mean height of 1.43 m votes in bin 143 at the default width. The range is
                // tested while the value is still a float, since converting a negative or too
                // large one to an index is undefined; surfaces on the far side of the camera from
                // gravity drop out here.
                const float b = std::nearbyint(mean / m_settings.binWidth);
                if (b >= 0.0f && b < float(m_settings.binCount))
                    m_histogram[size_t(b)] += float(n);
            }
            // Stored for cells that failed the flatness test too, so the inlier pass can still
            // draw points from them.
            float* stats = &m_cellStats[(size_t(cyIndex) * size_t(m_cellsAcross) + size_t(cxIndex)) * 2];
            stats[0] = spread;
            stats[1] = -mean;
        }
    return anyValid;
}

bool FloorHeightEstimator::findPeak(int32_t width, int32_t height, float& peakHeight) const
{
    const int32_t bins = m_settings.binCount;
    const float threshold = float(width) * float(height) * m_settings.peakFraction;
    float previous = 0.0f;
    int32_t peak = -1;
    // Walks from the greatest height down and stops at the first drop, taking the bin just before
    // it. The bin after the drop must itself exceed the threshold, 3072 for a 640 by 480 image by
    // default: 5000 in bin 144 followed by 4000 in bin 143 gives peak 144.
    for (int32_t i = bins - 1; i >= 0; --i) {
        const float value = m_smoothed[size_t(i)];
        if (previous > value && value > threshold) {
            peak = i + 1;
            break;
        }
        previous = value;
    }
    // Without a drop only bin 0 remains as a candidate. Smoothing leaves it at zero whenever K is
    // at least 1, so this then ends as no peak.
    if (peak < 0) {
        peak = 0;
        previous = m_smoothed[0];
    }
    if (previous == 0.0f)
        return false;
    peakHeight = float(peak) * m_settings.binWidth;
    return true;
}

void FloorHeightEstimator::estimate(float plane[4], int32_t& count, const float* points,
                                    int32_t width, int32_t height, const float gravity[3])
{
    // Set first, so that every early return reports no floor.
    std::fill(plane, plane + 4, NAN);
    count = 0;
    if (!points || width <= 0 || height <= 0 || !gravity)
        return;
    const float norm =
        std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    if (!(norm > 0.0f) || !std::isfinite(norm))
        return;
    const float u[3] = {gravity[0] / norm, gravity[1] / norm, gravity[2] / norm};
    if (!measureCells(points, width, height, u))
        return;

    const int32_t K = m_kernelHalfWidth;
    const int32_t bins = m_settings.binCount;
    std::fill(m_smoothed.begin(), m_smoothed.end(), 0.0f);
    // Only bins with a full kernel around them are computed; the first and last K stay zero.
    for (int32_t i = 0; i + 2 * K < bins; ++i) {
        float sum = 0.0f;
        for (int32_t j = 0; j <= 2 * K; ++j)
            sum += m_histogram[size_t(i + j)] * m_kernel[size_t(j)];
        m_smoothed[size_t(K + i)] = sum;
    }
    float peakHeight = 0.0f;
    if (!findPeak(width, height, peakHeight))
        return;

    // Inliers among the cells near the peak, every rowStep-th row of cells and of pixels.
    const int32_t cell = m_settings.cellSize;
    const int32_t step = m_settings.rowStep;
    int32_t inliers = 0;
    double inlierSum = 0;
    for (int32_t cyIndex = 0; cyIndex < m_cellsDown; cyIndex += step)
        for (int32_t cxIndex = 0; cxIndex < m_cellsAcross; ++cxIndex) {
            const float mean =
                -m_cellStats[(size_t(cyIndex) * size_t(m_cellsAcross) + size_t(cxIndex)) * 2 + 1];
            // Written negated so that a cell with a NaN mean is skipped.
            if (!(std::fabs(peakHeight - mean) <= m_settings.cellTolerance))
                continue;
            const int32_t x0 = cxIndex * cell, y0 = cyIndex * cell;
            const int32_t x1 = std::min(x0 + cell, width), y1 = std::min(y0 + cell, height);
            for (int32_t y = y0; y < y1; y += step)
                for (int32_t x = x0; x < x1; ++x) {
                    const float h = m_heightImage[size_t(y) * size_t(width) + size_t(x)];
                    if (!std::isnan(h) && std::fabs(h - peakHeight) < m_settings.inlierTolerance) {
                        ++inliers;
                        inlierSum += h;
                    }
                }
        }
    count = inliers;
    if (inliers == 0)
        return;
    const float floorHeight = float(inlierSum / inliers);

    // Below-floor test on a checkerboard of pixels.
    int64_t checked = 0, below = 0;
    // Invalid pixels count as checked but never as below, because a comparison with NaN is false.
    // The tolerance follows depth: 0.24 m at 3 m by default.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = y % 2; x < width; x += 2) {
            ++checked;
            const size_t index = size_t(y) * size_t(width) + size_t(x);
            const float h = m_heightImage[index];
            const float z = points[index * 3 + 2];
            if (h - floorHeight > m_settings.belowFloorFactor * z)
                ++below;
        }
    if (float(below) / float(checked) > kMaxBelowFloorFraction)
        return;

    // Scales the count back up for the skipped cell rows and pixel rows: with a step of 2, 500
    // inliers are reported as 2000.
    count = step * step * inliers;
    plane[0] = gravity[0];
    plane[1] = gravity[1];
    plane[2] = gravity[2];
    plane[3] = -floorHeight;
}

} // namespace bv
