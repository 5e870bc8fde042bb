/*
 * Discards doubtful depth pixels in place, in three independent ways. filterDepthByVisibility is
 * purely geometric and counts the other cameras that have a pixel's point in their image,
 * filterDepthSpeckles drops small isolated regions, and crossCheckDepth sends pixels to
 * neighbouring views and back using those views' depth. The first marks a removed pixel with 0 in
 * 16-bit millimetres, the other two with NaN in float millimetres. Projection works in metres, so
 * depths are scaled first.
 */
#include "inference/depth/DepthFilters.h"

#include "base/Exception.h"
#include "frames/images/DepthImage.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>

namespace bv {
namespace inference {

namespace {

constexpr float kFilterMetresPerMillimetre = 0.001f;
// Pixel centres of the cross-check sit just inside the pixel, as the network's sampling does.
constexpr float kCrossCheckPixelOffset = 0.499f;
// Largest distance (pixels) between a pixel and its round trip through a neighbour.
constexpr float kMaxRoundTripPixels = 1.0f;
// Largest relative depth difference of a confirmation.
constexpr float kMaxRelativeDepthDifference = 0.01f;

// The camera point of pixel (column x, row y) at depth d (metres).
BVVector3<float> backProject(float x, float y, float d, float fx, float fy, float cx, float cy)
{
    // Pinhole model without distortion: with fx 500 and cx 320, column 420 at 2 m gives x = 100 /
    // 500 * 2 = 0.4 m.
    return {(x - cx) / fx * d, (y - cy) / fy * d, d};
}

} // namespace

void filterDepthByVisibility(const std::vector<Pose3f>& poses, const KV::Intrinsics& k,
                             cv::Mat& depth, int32_t minViewVisibility)
{
    if (minViewVisibility < 2 || depth.empty())
        return;
    if (depth.type() != CV_16UC1)
        throwNamedException("Multi-view depth", "the depth to filter is not 16-bit millimetres");
    // The reference view counts as one, so a minimum of 3 asks for 2 others. When poses holds
    // fewer others than that, every pixel is cleared.
    const int32_t needed = minViewVisibility - 1;
    // Reference camera to view l.
    std::vector<Pose3f> toView;
    for (size_t l = 1; l < poses.size(); ++l)
        toView.push_back(poses[l].inversed() * poses[0]);
    const float width = float(depth.cols), height = float(depth.rows);
    for (int i = 0; i < depth.rows; ++i) {
        uint16_t* row = depth.ptr<uint16_t>(i);
        for (int j = 0; j < depth.cols; ++j) {
            const float d = float(row[j]) * kFilterMetresPerMillimetre;
            const BVVector3<float> p = {(float(j) - k.cx) * d / k.fx, (float(i) - k.cy) * d / k.fy, d};
            int32_t seen = 0;
            for (size_t l = 0; l < toView.size() && seen < needed; ++l) {
                const BVVector3<float> q = toView[l] * p;
                if (!(q.z > 0))
                    continue;
                const float x = q.x / q.z * k.fx + k.cx, y = q.y / q.z * k.fy + k.cy;
                if (x >= 0 && y >= 0 && x < width && y < height)
                    ++seen;
            }
            if (seen < needed)
                row[j] = 0;
        }
    }
}

void filterDepthSpeckles(DepthImage& millimetres, int32_t maxSpeckleSize, float maxDifferenceMillimetres)
{
    if (maxSpeckleSize == 0 || millimetres.width <= 0 || millimetres.height <= 0)
        return;
    // The matrix wraps the image's own pixels, with the stride as its row step in bytes, so what
    // OpenCV writes to it lands in millimetres.
    cv::Mat image(millimetres.height, millimetres.width, CV_32FC1, millimetres.pixels.data(),
                  size_t(millimetres.stride));
    // NaN has no defined 16-bit integer value, so missing depth must become 0 before the
    // conversion; 0 is also what filterSpeckles writes into the regions it removes.
    cv::patchNaNs(image, 0.0);
    cv::Mat depth16;
    image.convertTo(depth16, CV_16SC1);
    cv::filterSpeckles(depth16, 0.0, maxSpeckleSize, double(maxDifferenceMillimetres));
    // Size and type already match, so convertTo reuses the wrapped buffer instead of allocating
    // another. Pixels that survive come back rounded to whole millimetres and limited to 32767.
    depth16.convertTo(image, CV_32FC1);
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (int32_t y = 0; y < millimetres.height; ++y) {
        float* row = millimetres.row(y);
        for (int32_t x = 0; x < millimetres.width; ++x)
            if (row[x] == 0.0f)
                row[x] = none;
    }
}

void crossCheckDepth(DepthImage& reference, const Pose3f& referencePose,
                     const std::vector<CrossCheckView>& neighbours)
{
    const int32_t width = reference.width, height = reference.height;
    if (width <= 0 || height <= 0)
        return;
    const KV::Intrinsics& k = reference.metadata.recordedIntrinsics;
    const float fx = k.fx, fy = k.fy, cx = k.cx, cy = k.cy;
    const float none = std::numeric_limits<float>::quiet_NaN();
    // Counts the neighbours that confirmed each pixel. A rejection instead writes NaN straight
    // into the reference, and that pixel stays removed even if an earlier neighbour confirmed it.
    std::vector<int32_t> confirmations(size_t(width) * size_t(height), 0);
    // For one neighbour a pixel is confirmed, rejected, or left undecided, for instance when it
    // falls outside the neighbour's image or meets missing depth there. Undecided pixels are left
    // for other neighbours to settle.
    for (const CrossCheckView& view : neighbours) {
        const DepthImage* other = view.depth;
        if (!other || other->width != width || other->height != height)
            continue;
        const Pose3f toOther = view.pose.inversed() * referencePose;
        const Pose3f back = referencePose.inversed() * view.pose;
        for (int32_t i = 0; i < height; ++i) {
            float* row = reference.row(i);
            for (int32_t j = 0; j < width; ++j) {
                const float v = row[j];
                if (!(v > 0))
                    continue;
                const float px = float(j) + kCrossCheckPixelOffset, py = float(i) + kCrossCheckPixelOffset;
                const BVVector3<float> y =
                    toOther * backProject(px, py, v * kFilterMetresPerMillimetre, fx, fy, cx, cy);
                if (!(y.z > 0))
                    continue;
                const float uc = y.x / y.z * fx + cx, ur = y.y / y.z * fy + cy;
                if (!(uc >= 0 && ur >= 0 && uc < float(width) && ur < float(height)))
                    continue;
                const int32_t c = int32_t(uc), r = int32_t(ur);
                const float w = other->row(r)[c];
                if (!(w > 0))
                    continue;
                // The return trip uses the neighbour's own depth w, so a depth that disagrees can
                // shift the landing point away from (px, py).
                const BVVector3<float> z = back * backProject(float(c) + kCrossCheckPixelOffset,
                                                              float(r) + kCrossCheckPixelOffset,
                                                              w * kFilterMetresPerMillimetre, fx, fy, cx, cy);
                if (!(z.z > 0)) {
                    row[j] = none;
                    continue;
                }
                const float xb = z.x / z.z * fx + cx, yb = z.y / z.z * fy + cy;
                if (!(std::hypot(px - xb, py - yb) <= kMaxRoundTripPixels)) {
                    row[j] = none;
                    continue;
                }
                // A landing point within one pixel can still lie outside: from px = 639.499 to xb
                // = 640.2 is 0.701 pixels, but an image 640 wide has no column 640.
                if (!(xb >= 0 && yb >= 0 && xb < float(width) && yb < float(height)))
                    continue;
                // This reads the reference as edited so far; landing on a pixel already removed
                // neither confirms nor rejects.
                const float s = reference.row(int32_t(yb))[int32_t(xb)];
                if (!(s > 0))
                    continue;
                if ((s - v) / v > kMaxRelativeDepthDifference)
                    row[j] = none;
                else
                    ++confirmations[size_t(i) * size_t(width) + size_t(j)];
            }
        }
    }
    // Without a single usable neighbour no pixel has a confirmation, and the whole image becomes
    // NaN.
    for (int32_t i = 0; i < height; ++i) {
        float* row = reference.row(i);
        for (int32_t j = 0; j < width; ++j)
            if (confirmations[size_t(i) * size_t(width) + size_t(j)] < 1)
                row[j] = none;
    }
}

} // namespace inference
} // namespace bv
