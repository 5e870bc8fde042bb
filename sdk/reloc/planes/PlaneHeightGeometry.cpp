/*
 * Does the arithmetic behind height matching on horizontal planes. Poses and intrinsics become
 * homographies or rays that meet the plane y = h, and heights become histogram bins whose smoothed
 * maxima are the peaks that candidate heights are tested against. The functions share no state, so
 * the caller keeps the order: smooth the bins, search them for peaks, then hand peak heights, not
 * bin indexes, to the inlier test. The drawing helpers turn values and histograms into colours and
 * bars.
 */
#include "reloc/planes/PlaneHeightGeometry.h"

#include "base/geometry/PoseHelpers.h"
#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameTiming.h"
#include "slam/geometry/PlaneGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace bv {
namespace planes {

namespace {

// Steps of the colour ramp: six segments of 255.
constexpr float kRampSteps = 1530.0f;
constexpr int32_t kRampLast = 1535;
// Width in pixels of a histogram bar chart.
constexpr int32_t kBarChartWidth = 400;
constexpr uint8_t kBarGrey = 160;
constexpr int32_t kRgbaBytes = 4;
constexpr double kRadiansToDegrees = 57.29577951308232;
// Smoothing of the height histograms over five bins.
constexpr float kSmoothing[5] = {0.25f, 0.5f, 1.0f, 0.5f, 0.25f};

// Stored column by column, so cx and cy sit at indexes 6 and 7. Distortion coefficients are not
// carried over.
Matrix3Columns cameraMatrix(const KV::Intrinsics& in)
{
    return {in.fx, 0.0f, 0.0f, 0.0f, in.fy, 0.0f, in.cx, in.cy, 1.0f};
}

PoseColumns columnsOf(const Pose3f& pose)
{
    PoseColumns out;
    std::copy(pose.m, pose.m + 12, out.begin());
    return out;
}

} // namespace

// The inverse is taken once here because relativeMotion and hasMovedBeyond expect it ready-made;
// changing cameraPose afterwards would leave inversePose stale.
FrameData::FrameData(const CameraImage& source, const Pose3f& pose)
    : image(source), cameraPose(pose), inversePose(pose.inversed())
{
}

int32_t heightBinCount(float lowest, float highest, float binWidth)
{
    const float count = std::ceil((highest - lowest) / binWidth);
    // The negated test also catches NaN, and a zero bin width over a real range gives infinity,
    // which the second test rejects. Both must come before the cast, which is undefined for values
    // an int32_t cannot hold.
    if (!(count >= 0.0f) || count >= float(std::numeric_limits<int32_t>::max()))
        return 0;
    return int32_t(count);
}

HeightHistogram::HeightHistogram(int64_t key_, float lowest_, float highest_, float binWidth_)
    : key(key_), lowest(lowest_), highest(highest_), binWidth(binWidth_),
      bins(size_t(heightBinCount(lowest_, highest_, binWidth_)), 0.0f)
{
}

int32_t HeightHistogram::binOf(float h) const
{
    if (!(h >= lowest && h < highest))
        return -1;
    const float bin = (h - lowest) / binWidth;
    // Rounding in the division can lift a height just under highest to the bin count itself, so
    // the range test above is not enough. With lowest −1, highest 1 and width 0.25 there are 8
    // bins, and h = 0.3 gives 1.3 / 0.25 = 5.2, bin 5.
    if (!(bin < float(bins.size())))
        return -1;
    return int32_t(bin);
}

// A camera point X has world height row1 · X + camera height, where row1 is the second row of the
// rotation. Setting that equal to h and moving it all to one side gives the four plane
// coefficients. A camera at y = 0 over a floor at 1.5 gets d = 1.5.
PlaneHomography homographyAtHeight(const Pose3f& toPose, const KV::Intrinsics& toIntrinsics,
                                   const Pose3f& fromPose, const KV::Intrinsics& fromIntrinsics,
                                   float h)
{
    // The plane y = h in from's camera: the world's y axis seen from the camera, negated.
    const std::array<float, 4> plane = {-fromPose.r(1, 0), -fromPose.r(1, 1), -fromPose.r(1, 2),
                                        h - fromPose.m[10]};
    PlaneHomography out;
    planeInducedHomography(out, columnsOf(fromPose), columnsOf(toPose), cameraMatrix(fromIntrinsics),
                           cameraMatrix(toIntrinsics), plane);
    return out;
}

// H is stored by columns, so one row of the product reads entries three apart.
PixelPoint mapPixel(const PlaneHomography& H, PixelPoint p)
{
    const float x = H[0] * p[0] + H[3] * p[1] + H[6];
    const float y = H[1] * p[0] + H[4] * p[1] + H[7];
    const float w = H[2] * p[0] + H[5] * p[1] + H[8];
    return {x / w, y / w};
}

PlaneHomography FramePair::homographyAtHeight(float h) const
{
    // The namespace qualifier is needed because the member function hides the free function of the
    // same name. Here first is the target and second the source.
    return planes::homographyAtHeight(first.cameraPose, first.image.metadata.intrinsics,
                                      second.cameraPose, second.image.metadata.intrinsics, h);
}

WorldPoint pixelRayDirection(const Pose3f& pose, const KV::Intrinsics& in, PixelPoint pixel)
{
    float x = pixel[0], y = pixel[1];
    if (!in.k1k2k3p1p2AreZero())
        ::Intrinsics::undistortPixel(in, pixel[0], pixel[1], x, y);
    // The camera-space z is fixed at 1, so a multiple s of the resulting direction is a depth
    // along the optical axis, not a distance along the ray.
    const float ray[3] = {(x - in.cx) / in.fx, (y - in.cy) / in.fy, 1.0f};
    BVMatrix3<float> rotation = pose.rotation();
    orthonormalizeRotation3f(rotation);
    WorldPoint d;
    for (int r = 0; r < 3; ++r)
        d[size_t(r)] = rotation(r, 0) * ray[0] + rotation(r, 1) * ray[1] + rotation(r, 2) * ray[2];
    return d;
}

WorldPoint unprojectPixelAtHeight(const Pose3f& pose, const KV::Intrinsics& in, PixelPoint pixel,
                                  float h)
{
    const WorldPoint d = pixelRayDirection(pose, in, pixel);
    // Solves camera height + s · d[1] = h. From a camera at y = 0, h = 1.5 and d[1] = 0.5 give s =
    // 3. A ray that points away from the plane gives a negative s, and the point returned then
    // lies behind the camera.
    const float s = (h - pose.m[10]) / d[1];
    return {pose.m[9] + s * d[0], pose.m[10] + s * d[1], pose.m[11] + s * d[2]};
}

WorldPoint unprojectPixelAtHeight(const FrameData& frame, PixelPoint pixel, float h)
{
    return unprojectPixelAtHeight(frame.cameraPose, frame.image.metadata.intrinsics, pixel, h);
}

double midExposureSeconds(const ImageMetadata& metadata)
{
    const ColorFrameTiming timing = computeColorFrameTiming(metadata);
    return timing.kind != 0 ? timing.midExposure : metadata.timestamp;
}

void relativeMotion(const Pose3f& inversePose, const Pose3f& other, float& distance, float& degrees)
{
    const Pose3f relative = inversePose * other;
    distance = std::sqrt(relative.m[9] * relative.m[9] + relative.m[10] * relative.m[10] +
                         relative.m[11] * relative.m[11]);
    BVMatrix3<float> rotation = relative.rotation();
    orthonormalizeRotation3f(rotation);
    // The trace of a rotation is 1 + 2 cos(angle), so a quarter turn has trace 1, c = 0 and 90
    // degrees. The clamp below is needed because rounding can push c just past 1, where acos gives
    // NaN.
    const double c = (double(rotation(0, 0)) + rotation(1, 1) + rotation(2, 2) - 1.0) * 0.5;
    degrees = float(std::acos(std::max(-1.0, std::min(1.0, c))) * kRadiansToDegrees);
    // With a NaN c the min and max above return 1, which would read as no rotation at all, so the
    // NaN is put back.
    if (std::isnan(c))
        degrees = std::numeric_limits<float>::quiet_NaN();
}

bool hasMovedBeyond(const Pose3f& inversePose, const Pose3f& other, float maxDistance, float maxDegrees)
{
    float distance = 0, degrees = 0;
    relativeMotion(inversePose, other, distance, degrees);
    // Comparisons with NaN are false, so an undefined angle leaves the decision to the distance
    // alone, and the reverse.
    return distance > maxDistance || std::fabs(degrees) > maxDegrees;
}

bool isUsableGreyImage(const CameraImage& image)
{
    return image.width > 0 && image.height > 0 && image.holdsRows(image.width);
}

std::vector<float> smoothHeightBins(const std::vector<float>& bins)
{
    const int32_t n = int32_t(bins.size());
    std::vector<float> smoothed(bins.size(), 0.0f);
    // Each bin spreads its weight over its neighbours: a lone 4 becomes 1, 2, 4, 2, 1. The kernel
    // sums to 2.5 and is not normalised, so a weight threshold applied to the result must be
    // chosen on that scale.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = -2; k <= 2; ++k)
            if (i + k >= 0 && i + k < n)
                smoothed[size_t(i + k)] += kSmoothing[k + 2] * bins[size_t(i)];
    return smoothed;
}

// Takes the bins by value because chosen ones are overwritten. For {0, 3, 1, 2, 0} with two peaks
// allowed and minWeight 1 it returns bins 1 and 3; with minWeight 2.5 it stops after bin 1. Two
// equal neighbouring bins are never peaks, as both comparisons are strict.
std::vector<int32_t> findLocalMaximumPeaks(std::vector<float> s, int32_t maxPeaks, float minWeight)
{
    std::vector<int32_t> peaks;
    const int32_t n = int32_t(s.size());
    for (int32_t round = 0; round < maxPeaks; ++round) {
        int32_t best = -1;
        for (int32_t j = 1; j + 1 < n; ++j)
            if (s[size_t(j)] > s[size_t(j - 1)] && s[size_t(j)] > s[size_t(j + 1)] &&
                (best < 0 || s[size_t(j)] > s[size_t(best)]))
                best = j;
        if (best < 0 || minWeight > s[size_t(best)])
            break;
        peaks.push_back(best);
        s[size_t(best)] = std::numeric_limits<float>::quiet_NaN();
    }
    return peaks;
}

std::array<int32_t, 2> firstInlierCandidate(const std::vector<float>& candidates,
                                            const std::vector<float>& peaks, float maxDistance)
{
    // Candidate order outranks closeness. With candidates {1.20, 0.80}, peaks {0.81, 1.17} and a
    // limit of 0.05, the result is {0, 1}, although 0.80 lies nearer to its peak. A NaN candidate
    // finds no nearest peak and is passed over.
    for (size_t c = 0; c < candidates.size(); ++c) {
        int32_t nearest = -1;
        float distance = std::numeric_limits<float>::max();
        for (size_t p = 0; p < peaks.size(); ++p) {
            const float d = std::fabs(peaks[p] - candidates[c]);
            if (d < distance) {
                distance = d;
                nearest = int32_t(p);
            }
        }
        if (nearest >= 0 && distance <= maxDistance)
            return {int32_t(c), nearest};
    }
    return {-1, -1};
}

std::shared_ptr<CameraImage> makeSharedRgbaImage()
{
    return std::make_shared<CameraImage>();
}

RampColor rampColor(float value, float low, float high)
{
    int32_t s = 0;
    const float scaled = (value - low) * kRampSteps / (high - low);
    // The ramp may run downwards (low > high), so which side counts as past the end depends on its
    // direction.
    const bool beyond = low < high ? value > high : value < high;
    if (std::isnan(value))
        s = 0;
    else if (beyond)
        s = int32_t(kRampSteps);
    else if (scaled > 0.0f)
        s = int32_t(std::min(scaled, kRampSteps));
    if (s > kRampLast)
        return {0, 0, 0};
    const uint8_t q = uint8_t(s & 0xFF);
    // The high byte of s picks the segment and the low byte the position in it. Halfway along, s =
    // 765 gives segment 2 and q = 253, so {2, 255, 0}, almost pure green.
    switch (s / 256) {
    case 0:
        return {255, uint8_t(255 - q), uint8_t(255 - q)};
    case 1:
        return {255, q, 0};
    case 2:
        return {uint8_t(255 - q), 255, 0};
    case 3:
        return {0, 255, q};
    case 4:
        return {0, uint8_t(255 - q), 255};
    default:
        return {0, 0, uint8_t(255 - q)};
    }
}

void drawHistogramBars(CameraImage& image, const HeightHistogram& histogram, float maxValue)
{
    const int32_t rows = int32_t(histogram.bins.size());
    // The buffer is reallocated only when its shape differs, so repeated charts of one histogram
    // size reuse it; the loops below overwrite each pixel.
    if (image.width != kBarChartWidth || image.height != rows ||
        image.stride != int64_t(kBarChartWidth) * kRgbaBytes)
        image.allocate(kBarChartWidth, rows, kRgbaBytes);
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = image.pixels.data() + int64_t(y) * image.stride;
        const float value = histogram.bins[size_t(y)];
        int32_t length = kBarChartWidth;
        // A NaN value fails this test and keeps the full width. Otherwise a value of 2.5 against a
        // maximum of 10 gives 100 of the 400 pixels, and negative values give none.
        if (value < maxValue) {
            const float bar = value / maxValue * float(kBarChartWidth);
            length = bar > 0.0f ? int32_t(std::min(bar, float(kBarChartWidth))) : 0;
        }
        for (int32_t x = 0; x < kBarChartWidth; ++x) {
            const uint8_t grey = x < length ? kBarGrey : 0;
            row[kRgbaBytes * x] = grey;
            row[kRgbaBytes * x + 1] = grey;
            row[kRgbaBytes * x + 2] = grey;
            row[kRgbaBytes * x + 3] = 255;
        }
    }
}

} // namespace planes
} // namespace bv
