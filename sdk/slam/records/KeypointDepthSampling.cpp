/*
 * Looks up a depth in metres for camera-image positions. The frame and record overloads pass their
 * intrinsics and lists to the two list samplers, which build the pixel mapping once, have the
 * millimetre image prepared, and then map, sample and scale each position. NaN stands for "no
 * depth" at every stage, so an unusable image, a position outside it and an invalid pixel all end
 * the same way. setDepthStates later reads such a list to mark the matches that have a depth.
 */
#include "slam/records/KeypointDepthSampling.h"

#include "frames/depth/DepthFrameData.h"
#include "frames/images/DepthImage.h"
#include "slam/records/Frame.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr double kMetresPerMillimetre = 0.001;
constexpr double kNoDepth = std::numeric_limits<double>::quiet_NaN();

// Does no bounds check: x and y must already lie inside the image. The stride is in bytes, so the
// row is found on the byte pointer before the cast to float, and the 64-bit product keeps large
// images from overflowing.
float pixelAt(const DepthImage& image, int32_t x, int32_t y)
{
    const uint8_t* row = image.pixels.data() + int64_t(y) * image.stride;
    return reinterpret_cast<const float*>(row)[x];
}

int32_t clampIndex(int32_t i, int32_t size)
{
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

// Pixel i has its centre at i + 0.5, hence the shift by half a pixel. At u = 2.0, xs is 1.5, so
// pixels 1 and 2 weigh 0.5 each; at u = 2.5 pixel 2 has all the weight.
double bilinear(const DepthImage& image, double u, double v, bool skipInvalid)
{
    const double xs = u - 0.5;
    const double ys = v - 0.5;
    // Floor, not truncation, because xs is negative in the outer half of the first pixel: u = 0.2
    // gives xs = -0.3, i = -1 and a = 0.7. Both columns then clamp to 0 and the border value is
    // returned unblended.
    const double fi = std::floor(xs);
    const double fj = std::floor(ys);
    const double a = xs - fi;
    const double b = ys - fj;
    const int32_t i = int32_t(fi);
    const int32_t j = int32_t(fj);
    const int32_t columns[2] = {clampIndex(i, image.width), clampIndex(i + 1, image.width)};
    const int32_t rows[2] = {clampIndex(j, image.height), clampIndex(j + 1, image.height)};
    const double weights[2][2] = {{(1 - a) * (1 - b), a * (1 - b)}, {(1 - a) * b, a * b}};
    double sum = 0.0;
    double weightSum = 0.0;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const double value = pixelAt(image, columns[c], rows[r]);
            if (skipInvalid && std::isnan(value))
                continue;
            sum += weights[r][c] * value;
            weightSum += weights[r][c];
        }
    }
    // Without skipping, one NaN neighbour makes the whole sum NaN, even at weight 0, since 0 · NaN
    // is NaN.
    if (!skipInvalid)
        return sum;
    // Dividing by the weight actually used keeps skipped neighbours from pulling the depth towards
    // zero. The sum of weights is 0 when all four are NaN, or when the valid ones have no weight,
    // as at the exact centre of a NaN pixel.
    return weightSum > 0.0 ? sum / weightSum : kNoDepth;
}

// The millimetre image of the depth frame, converted when still empty; null when none.
const DepthImage* millimetreImage(DepthFrameData& depth)
{
    depth.prepareMillimeters();
    const DepthImage& image = depth.millimeterImage;
    // Rejects an image whose buffer can't hold every row of 4-byte floats, which pixelAt relies
    // on. The sign tests come first, so the stride is positive by the time it is cast to unsigned.
    if (image.width <= 0 || image.height <= 0 || image.stride < int64_t(image.width) * 4 ||
        image.pixels.size() < uint64_t(image.stride) * uint64_t(image.height))
        return nullptr;
    return &image;
}

double depthAt(const DepthImage* image, const ImageToDepthMapping& m, int32_t mode, double x,
               double y)
{
    if (!image)
        return kNoDepth;
    return sampleDepthMillimetres(*image, x * m.scaleX + m.offsetX, y * m.scaleY + m.offsetY,
                                  mode) *
           kMetresPerMillimetre;
}

} // namespace

ImageToDepthMapping imageToDepthMapping(const KV::Intrinsics& image, const KV::Intrinsics& depth)
{
    ImageToDepthMapping m;
    m.scaleX = double(depth.fx) / image.fx;
    m.scaleY = double(depth.fy) / image.fy;
    m.offsetX = double(depth.cx) - m.scaleX * image.cx;
    m.offsetY = double(depth.cy) - m.scaleY * image.cy;
    return m;
}

double sampleDepthMillimetres(const DepthImage& image, double u, double v, int32_t mode)
{
    // Written as a negated conjunction so that NaN coordinates, which fail every comparison, are
    // turned away before the conversions to integer. The strict upper bounds also keep the floor
    // of u and v within the image, so the nearest-pixel mode needs no clamping.
    if (!(u >= 0.0 && v >= 0.0 && u < double(image.width) && v < double(image.height)))
        return kNoDepth;
    switch (mode) {
    case kDepthBilinear:
        return bilinear(image, u, v, false);
    case kDepthNearestPixel:
        return pixelAt(image, int32_t(std::floor(u)), int32_t(std::floor(v)));
    case kDepthBilinearValid:
        return bilinear(image, u, v, true);
    default:
        return kNoDepth;
    }
}

void sampleDepthsAtKeypoints(const KV::Intrinsics& image, DepthFrameData& depth, int32_t mode,
                             const std::vector<KeyPoint>& keypoints, std::vector<double>& depths)
{
    const ImageToDepthMapping mapping = imageToDepthMapping(image, depth.metadata.intrinsics);
    // Done before the early return, so values of an earlier call never survive; with no keypoints
    // the millimetre conversion is then spared.
    depths.assign(keypoints.size(), kNoDepth);
    if (keypoints.empty())
        return;
    const DepthImage* millimetres = millimetreImage(depth);
    for (size_t i = 0; i < keypoints.size(); ++i)
        depths[i] = depthAt(millimetres, mapping, mode, keypoints[i].x, keypoints[i].y);
}

void sampleDepthsAtSegmentEnds(const KV::Intrinsics& image, DepthFrameData& depth, int32_t mode,
                               const std::vector<LineSegment2D>& segments,
                               std::vector<DepthPair>& depths)
{
    const ImageToDepthMapping mapping = imageToDepthMapping(image, depth.metadata.intrinsics);
    depths.assign(segments.size(), DepthPair{});
    if (segments.empty())
        return;
    const DepthImage* millimetres = millimetreImage(depth);
    for (size_t i = 0; i < segments.size(); ++i) {
        const LineSegment2D& s = segments[i];
        depths[i].start = depthAt(millimetres, mapping, mode, s.start.x, s.start.y);
        depths[i].end = depthAt(millimetres, mapping, mode, s.end.x, s.end.y);
    }
}

void sampleKeypointDepths(int32_t mode, Frame& frame)
{
    // Without a depth frame the list is left as it was, not filled with NaN, so it may still hold
    // earlier depths or differ in length from the keypoints.
    if (frame.depthFrame)
        sampleDepthsAtKeypoints(frame.primaryMetadata.intrinsics, *frame.depthFrame, mode,
                                frame.detectedKeypoints.keypoints, frame.detectedKeypoints.depths);
}

void sampleKeypointDepths(int32_t mode, FrameImageData& record)
{
    if (record.depthFrame)
        sampleDepthsAtKeypoints(record.primaryMetadata.intrinsics, *record.depthFrame, mode,
                                record.detectedKeypoints.keypoints,
                                record.detectedKeypoints.depths);
}

void sampleLineEndpointDepths(int32_t mode, Frame& frame)
{
    if (frame.depthFrame)
        sampleDepthsAtSegmentEnds(frame.primaryMetadata.intrinsics, *frame.depthFrame, mode,
                                  frame.lineSegments, frame.lineSegmentDepths);
}

void sampleLineEndpointDepths(int32_t mode, FrameImageData& record)
{
    if (record.depthFrame)
        sampleDepthsAtSegmentEnds(record.primaryMetadata.intrinsics, *record.depthFrame, mode,
                                  record.lineSegments, record.lineSegmentDepths);
}

void setDepthStates(FeatureMatch* begin, FeatureMatch* end, const std::vector<double>& depths,
                    int32_t state)
{
    for (FeatureMatch* match = begin; match != end; ++match) {
        // A location of 0x0000000500000007 refers to keypoint 5. Matches whose keypoint has no
        // depth keep their state, and when an index is out of range the matches before it have
        // already been changed.
        const uint64_t keypoint = match->location() >> 32;
        if (keypoint >= depths.size())
            throw std::out_of_range("invalid vector<T> subscript");
        if (!std::isnan(depths[keypoint]))
            match->depthState = state;
    }
}

} // namespace slam
} // namespace bv
