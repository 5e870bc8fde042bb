#pragma once

// Internal to the two-view matchers (epipolar and window matching): the orientation-change
// histogram of matched keypoint pairs and the choice of its dominant bins, by which matches
// whose rotation disagrees with the bulk are dropped.

#include "features/keypoints/KeyPoint.h"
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
// A rank below this share of the strongest bin's count is dropped.
constexpr float kWeakBinShare = 0.1f;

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

// Up to three bins of the histogram with the largest counts, strongest first (a count displaces
// a rank only when strictly larger, so the lower of equal bins ranks first; empty bins are never
// chosen); the second and third are dropped when below a tenth of the first, else the third
// alone when it is.
inline void dominantRotationBins(const RotationHistogram& histogram, std::vector<int32_t>& bins)
{
    int32_t value[3] = {0, 0, 0};
    int32_t bin[3] = {-1, -1, -1};
    for (int32_t i = 0; i < kRotationBinCount; ++i) {
        const int32_t c = histogram[size_t(i)];
        if (c > value[0]) {
            value[2] = value[1], bin[2] = bin[1];
            value[1] = value[0], bin[1] = bin[0];
            value[0] = c, bin[0] = i;
        } else if (c > value[1]) {
            value[2] = value[1], bin[2] = bin[1];
            value[1] = c, bin[1] = i;
        } else if (c > value[2]) {
            value[2] = c, bin[2] = i;
        }
    }
    const float first = kWeakBinShare * float(value[0]);
    if (first > float(value[1]))
        bin[1] = bin[2] = -1;
    else if (first > float(value[2]))
        bin[2] = -1;
    bins.clear();
    for (int32_t b : bin)
        if (b >= 0)
            bins.push_back(b);
}

} // namespace two_view
} // namespace slam
} // namespace bv
