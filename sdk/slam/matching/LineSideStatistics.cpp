/*
 * Steps along each segment one pixel at a time, gathers grey values from a thin strip on either
 * side, and reduces each strip to a mean and an inverse variance kept in the segment's side
 * profile. The image and segment lengths are checked first, and only then does the sampling loop
 * start replacing profiles. Two sample buffers, one per side, are reused from segment to segment.
 */
#include "slam/matching/LineSideStatistics.h"

#include "slam/matching/ImageSampling.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int kSideChannels = 3;

// A NaN coordinate fails these comparisons and so counts as outside. In an image 640 wide, x may
// reach just below 639.
bool insideSampledArea(const CameraImage& image, float x, float y)
{
    return x >= 0.0f && y >= 0.0f && x < float(image.width - 1) && y < float(image.height - 1);
}

} // namespace

void summariseSideSamples(const std::vector<float>& samples, float mean[3], float information[9])
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t k = samples.size();
    double sum = 0.0;
    for (const float v : samples)
        sum += v;
    const double average = k == 0 ? nan : sum / double(k);
    double squares = 0.0;
    for (const float v : samples)
        squares += (double(v) - average) * (double(v) - average);
    // Samples 10, 12, 14 have mean 12 and squares summing to 8, so the variance is 4; the inverse
    // determinant 1/64 times the cofactor 16 then puts 0.25 on the diagonal.
    const double variance = k < 2 ? nan : squares / double(k - 1);

    // diag(v, v, v)⁻¹ as the adjugate over the determinant: the cofactors are v² on the diagonal
    // and 0 elsewhere, the determinant v³. A zero variance makes every entry 0 × ∞ = NaN.
    const double inverseDeterminant = 1.0 / (variance * variance * variance);
    const double diagonalCofactor = variance * variance;
    for (int r = 0; r < kSideChannels; ++r) {
        mean[r] = float(average);
        for (int c = 0; c < kSideChannels; ++c)
            information[r * kSideChannels + c] =
                float((r == c ? diagonalCofactor : 0.0) * inverseDeterminant);
    }
}

void computeLineSideStatistics(const CameraImage& image, std::vector<ImageLineSegment>& segments)
{
    if (image.width < 0 || image.height < 0 || !image.holdsRows(image.width))
        throw std::invalid_argument("line side statistics need an 8-bit grey image whose rows "
                                    "fit its pixel buffer");
    // The isinf test also catches negative infinity, which the upper bound alone would let
    // through.
    for (const ImageLineSegment& segment : segments)
        if (std::isinf(segment.length) || segment.length > kMaxSideSampledLength)
            throw std::invalid_argument("a line segment is too long to sample its sides");

    const int32_t stripWidth = image.width > kWideStripImageWidth ? kWideStripWidth
                                                                  : kNarrowStripWidth;
    std::vector<float> first;
    std::vector<float> second;
    for (ImageLineSegment& segment : segments) {
        segment.sideData = std::make_unique<SegmentSideProfile>();
        first.clear();
        second.clear();
        const float x0 = segment.start.x;
        const float y0 = segment.start.y;
        const float dx = segment.direction.x;
        const float dy = segment.direction.y;
        // The integer counter is converted afresh at each step, so no rounding error builds up; a
        // length of 2.5 gives steps 0, 1 and 2.
        for (int64_t step = 0; float(step) < segment.length; ++step) {
            const float c = float(step);
            const float px = x0 + c * dx;
            const float py = y0 + c * dy;
            for (int32_t i = 1; i <= stripWidth; ++i) {
                const float offset = float(i);
                const float lx = px + offset * dy;
                const float ly = py - offset * dx;
                // Each side is tested on its own, so near the border one strip can hold fewer
                // samples than the other.
                if (insideSampledArea(image, lx, ly))
                    first.push_back(sampleBilinearClamped(image, lx, ly));
                const float rx = px - offset * dy;
                const float ry = py + offset * dx;
                if (insideSampledArea(image, rx, ry))
                    second.push_back(sampleBilinearClamped(image, rx, ry));
            }
        }
        SegmentSideProfile& profile = *segment.sideData;
        summariseSideSamples(first, profile.firstMean, profile.firstMatrix);
        summariseSideSamples(second, profile.secondMean, profile.secondMatrix);
    }
}

} // namespace slam
} // namespace bv
