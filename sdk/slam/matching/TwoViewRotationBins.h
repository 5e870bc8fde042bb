#pragma once

// Internal to the two-view matchers (epipolar and window matching): the orientation-change
// histogram of matched keypoint pairs and the choice of its dominant bins, by which matches
// whose rotation disagrees with the bulk are dropped.

#include "features/keypoints/KeyPoint.h"
#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/matching/MatchingScratch.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bv {
namespace slam {
namespace two_view {

constexpr int32_t kRotationBinCount = 30;
// 1 / 30 degrees in single precision: the bins are 30 degrees wide and centred on multiples of
// 30, so differences in [0, 360) use bins 0 to 12.
constexpr float kBinsPerDegree = 0.033333335f;

using RotationHistogram = std::array<int32_t, kRotationBinCount>;

// The bin of the orientation change from keypoint `a` to keypoint `b` (their first orientation
// values, or the second ones): the difference made non-negative by adding 360, divided by 30 and
// rounded half away from zero; 30 becomes 0. NaN orientations give bin 0.
inline int32_t rotationBin(const KeyPoint& a, const KeyPoint& b, bool useSecondOrientation)
{
    float d = useSecondOrientation ? a.relativeAngle - b.relativeAngle : a.angle - b.angle;
    if (d < 0.0f)
        d += 360.0f;
    const float scaled = d * kBinsPerDegree;
    if (!(scaled >= 0.0f && scaled < float(kRotationBinCount)))
        return 0;
    const int32_t bin = int32_t(std::lround(scaled));
    return bin >= kRotationBinCount ? 0 : bin;
}

// Up to three bins of the histogram with the largest counts, strongest first; the weaker ranks
// are dropped below a tenth of the strongest (the descriptor-index matchers' rule).
inline void dominantRotationBins(const RotationHistogram& histogram, std::vector<int32_t>& bins)
{
    strongestRotationBins(histogram.data(), kRotationBinCount, bins);
}

} // namespace two_view
} // namespace slam
} // namespace bv
