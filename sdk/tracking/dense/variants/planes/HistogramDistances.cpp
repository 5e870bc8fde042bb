/*
 * Compares histograms by one of four measures, and holds the time conversions and the fusion step
 * used beside them. histogramDistanceOfKind turns a kind number into a function pointer, so a
 * caller can choose once and then call it repeatedly. Smaller means more alike in all four; the
 * two L1 sums grow with the histogram length, while the cosine and correlation distances are
 * normalised to roughly 0 to 2.
 */
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Norm products below this leave the normalised distances undefined.
constexpr float kMinimumNorm = 1e-8f;
constexpr double kMillisecondsPerSecond = 1000.0;

// Needs n above zero; the callers handle empty input before they come here.
float meanOf(const float* values, size_t n)
{
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i)
        sum += values[i];
    return sum / float(n);
}

} // namespace

float histogramDistanceL1(const std::vector<float>& a, const float* b)
{
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::fabs(a[i] - b[i]);
    return sum;
}

float histogramDistanceCenteredL1(const std::vector<float>& a, const float* b)
{
    if (a.empty())
        return 0.0f;
    const float meanA = meanOf(a.data(), a.size()), meanB = meanOf(b, a.size());
    float sum = 0.0f;
    // A constant offset between the histograms cancels: (1, 2, 3) against (11, 12, 13) gives 0,
    // where the plain L1 distance gives 30.
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::fabs((a[i] - meanA) - (b[i] - meanB));
    return sum;
}

float histogramDistanceCosine(const std::vector<float>& a, const float* b)
{
    float dot = 0.0f, normA = 0.0f, normB = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    const float root = std::sqrt(normA * normB);
    // Written as a negated comparison so that a NaN root is refused too, as is the zero root of
    // empty input.
    if (!(root >= kMinimumNorm))
        return kNaN;
    // A common scale drops out: (1, 2) against (2, 4) has dot 10 and root 10, hence distance 0.
    return 1.0f - dot / root;
}

float histogramDistanceCorrelation(const std::vector<float>& a, const float* b)
{
    if (a.empty())
        return kNaN;
    const float meanA = meanOf(a.data(), a.size()), meanB = meanOf(b, a.size());
    float cross = 0.0f, varianceA = 0.0f, varianceB = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        const float da = a[i] - meanA, db = b[i] - meanB;
        cross += da * db;
        varianceA += da * da;
        varianceB += db * db;
    }
    const float root = std::sqrt(varianceB * varianceA);
    if (!(root >= kMinimumNorm))
        return kNaN;
    // Both offset and positive scale drop out: (1, 2, 3) against (12, 14, 16) has cross 4 and root
    // 4, hence distance 0.
    return 1.0f - cross / root;
}

HistogramDistance histogramDistanceOfKind(int32_t kind)
{
    switch (kind) {
    case kHistogramL1:
        return histogramDistanceL1;
    case kHistogramCenteredL1:
        return histogramDistanceCenteredL1;
    case kHistogramCosine:
        return histogramDistanceCosine;
    case kHistogramCorrelation:
        return histogramDistanceCorrelation;
    default:
        return nullptr;
    }
}

double millisecondsToSeconds(int64_t milliseconds)
{
    return double(milliseconds) / kMillisecondsPerSecond;
}

int64_t frameTimeMilliseconds(const ColorFrameData& frame)
{
    return frameTimeMilliseconds(frame.metadata);
}

int64_t frameTimeMilliseconds(const ImageMetadata& metadata)
{
    const ColorFrameTiming timing = computeColorFrameTiming(metadata);
    const double seconds = timing.kind != 0 ? timing.midExposure : metadata.timestamp;
    const double milliseconds = std::trunc(seconds * kMillisecondsPerSecond);
    // A frame without a usable time has none to give: 0 rather than an undefined conversion.
    if (!std::isfinite(milliseconds) ||
        std::fabs(milliseconds) >= double(std::numeric_limits<int64_t>::max()))
        return 0;
    // The limit tested above becomes 2^63 as a double, one more than the type can hold, so
    // equality must be refused as well.
    return int64_t(milliseconds);
}

void fuseScalarEstimate(float& x, float& p, float z, float r)
{
    // The sum is taken first and x is updated before p, because both results need the old
    // variance. With x = 1, p = 0.04, z = 2 and r = 0.01, x moves to 1.8 and p shrinks to 0.008.
    // The two variances must not add up to zero.
    const float sum = p + r;
    x = (r * x + p * z) / sum;
    p = p * r / sum;
}
