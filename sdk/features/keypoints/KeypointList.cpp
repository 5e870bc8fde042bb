/*
 * Thins and orders keypoint lists in place, by position or by response. The two position filters
 * use a stable removal, so an order set earlier survives them. The strength cut selects and
 * partitions instead, which shuffles the list, so a caller wanting strongest first sorts after it.
 */
#include "features/keypoints/KeypointList.h"

#include "base/Exception.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>

namespace bv {

void filterKeypointsByMask(std::vector<KeyPoint>& keypoints, const CameraImage& mask)
{
    // The product is taken in 64 bits so large dimensions cannot wrap to 0. Testing it before the
    // buffer lets an empty mask without pixels pass instead of throwing.
    if (int64_t(mask.width) * int64_t(mask.height) == 0)
        return;
    if (mask.width < 0 || mask.height < 0 || !mask.pixels.data() || mask.stride < mask.width ||
        !mask.holdsRows(mask.width))
        throwNamedException("filterKeypointsByMask", "the mask's buffer does not hold its rows");
    if (mask.preReadCallback)
        mask.preReadCallback();
    const uint8_t* bytes = mask.pixels.data();
    const auto masked = [&](const KeyPoint& k) {
        // For example x = 2.6 gives 3.1 and reads column 3, x = −0.7 gives −0.2 and reads column
        // 0, and x = −1.5 gives −1.0 and is dropped.
        const float column = k.x + 0.5f, row = k.y + 0.5f;
        // Truncation toward zero keeps (-1, 0) on column and row 0; NaN fails both tests.
        if (!(column > -1.0f && column < float(mask.width) && row > -1.0f &&
              row < float(mask.height)))
            return true;
        return bytes[int64_t(row) * mask.stride + int64_t(column)] == 0;
    };
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(), masked), keypoints.end());
}

void filterKeypointsByBorder(std::vector<KeyPoint>& keypoints, int32_t width, int32_t height,
                             int32_t border)
{
    if (border <= 0)
        return;
    if (height <= 2 * border || width <= 2 * border) {
        keypoints.clear();
        return;
    }
    const auto outside = [&](const KeyPoint& k) {
        // NaN positions fail every comparison and are dropped.
        if (!(k.x >= float(border) && k.x < float(width - border) && k.y >= float(border) &&
              k.y < float(height - border)))
            return true;
        // The float test already makes these conversions well defined. The integer test repeats
        // the bounds exactly, because a bound above 2^24 may round when converted to float.
        const int32_t x = int32_t(k.x);
        const int32_t y = int32_t(k.y);
        return x < border || x >= width - border || y < border || y >= height - border;
    };
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(), outside), keypoints.end());
}

void retainBestKeypoints(std::vector<KeyPoint>& keypoints, int32_t n)
{
    if (n < 0 || keypoints.size() <= size_t(n))
        return;
    if (n == 0) {
        keypoints.clear();
        return;
    }
    const auto stronger = [](const KeyPoint& a, const KeyPoint& b) {
        return a.response > b.response;
    };
    // Position n − 1 then holds the n-th strongest response, the one ties are judged against.
    std::nth_element(keypoints.begin(), keypoints.begin() + (n - 1), keypoints.end(), stronger);
    const float threshold = keypoints[size_t(n) - 1].response;
    // Everything from position n on is no stronger than the threshold, so >= picks out just the
    // ties. Responses 9, 7, 7, 7, 3 with n = 2 give threshold 7 and keep four keypoints.
    const auto tiedEnd =
        std::partition(keypoints.begin() + n, keypoints.end(),
                       [threshold](const KeyPoint& k) { return k.response >= threshold; });
    keypoints.erase(tiedEnd, keypoints.end());
}

void sortKeypointsByResponse(std::vector<KeyPoint>& keypoints)
{
    std::sort(keypoints.begin(), keypoints.end(),
              [](const KeyPoint& a, const KeyPoint& b) { return a.response > b.response; });
}

} // namespace bv
