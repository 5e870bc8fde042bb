/*
 * Computes with pinhole intrinsics: focal lengths and centre in pixels plus distortion terms. The
 * radial code turns a pixel into normalised coordinates, (x - cx) / fx, applies or undoes a factor
 * there and turns back to pixels. Because the terms act on normalised values, rescaling an image
 * changes the focal lengths and centre but leaves the terms alone. undistortedIntrinsics uses the
 * same inverse to find a distortion-free camera, and the projection matrix leaves distortion out.
 */
#include "frames/camera/CameraModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kUndistortIterations = 10;
constexpr float kWideAngleDegrees = 77.0f;
// The image width in which distortion amounts are given.
constexpr float kReferenceWidth = 640.0f;
constexpr double kDegreesPerRadian = 57.29577951308232;

} // namespace

CameraModel::CameraModel()
{
    fx = fy = cx = cy = std::numeric_limits<float>::quiet_NaN();
    std::fill(distortion, distortion + kDistortionTerms, std::numeric_limits<float>::quiet_NaN());
}

CameraModel CameraModel::fromIntrinsics(const KV::Intrinsics& in)
{
    CameraModel model;
    model.width = in.width;
    model.height = in.height;
    model.fx = in.fx;
    model.fy = in.fy;
    model.cx = in.cx;
    model.cy = in.cy;
    // k3 comes last, after p1 and p2, so indices 0 and 1 are k1 and k2 but index 2 is p1.
    const float terms[kDistortionTerms] = {in.k1, in.k2, in.p1, in.p2, in.k3};
    std::copy(terms, terms + kDistortionTerms, model.distortion);
    return model;
}

namespace Intrinsics {

BVMatrix3<float> toCameraMatrix3f(const KV::Intrinsics& in)
{
    return BVMatrix3<float>{{in.fx, 0, 0, 0, in.fy, 0, in.cx, in.cy, 1}};
}

KV::Matrix4 toCameraMatrix4f(const KV::Intrinsics& in)
{
    return KV::Matrix4({in.fx, 0, 0, 0, 0, in.fy, 0, 0, in.cx, in.cy, 1, 0, 0, 0, 0, 1});
}

float horizontalFieldOfViewDegrees(const KV::Intrinsics& in)
{
    float lx, ly, rx, ry;
    undistortPixel(in, 0.0f, in.height * 0.5f, lx, ly);
    undistortPixel(in, float(in.width), in.height * 0.5f, rx, ry);
    // Each side gets its own angle, so a centre off the middle is handled. Width 640, cx 320 and
    // fx 320 without distortion give 45 + 45 = 90 degrees.
    const double angle = std::atan((rx - in.cx) / in.fx) - std::atan((lx - in.cx) / in.fx);
    return float(angle * (180.0 / M_PI));
}

bool isWideAngle(const KV::Intrinsics& in)
{
    return horizontalFieldOfViewDegrees(in) > kWideAngleDegrees;
}

bool hasNegligibleDistortion(const KV::Intrinsics& in, float pixels)
{
    const float xn = (0.0f - in.cx) / in.fx;
    const float r2 = xn * xn;
    const float radial = 1 + in.k1 * r2 + in.k2 * r2 * r2;
    // Where the radial terms put the image's left edge; without distortion this is 0, up to
    // rounding. At width 1280 a shift of 2 pixels is 2/1280 = 1/640, just within pixels = 1.
    const float column = xn * radial * in.fx + in.cx;
    // NaN in any input fails the comparison and so counts as not negligible.
    return in.width > 0 && std::abs(column / float(in.width)) <= pixels / kReferenceWidth;
}

float setHorizontalFieldOfView(KV::Intrinsics& in, float degrees)
{
    in.k1 = in.k2 = in.p1 = in.p2 = in.k3 = 0;
    // Taken before fx is overwritten, to keep fy / fx. Width 640 and 90 degrees give fx = 320 /
    // tan(45°) = 320.
    const float ratio = in.fy / in.fx;
    in.fx = float((in.width * 0.5) / std::tan(degrees * 0.5 / kDegreesPerRadian));
    in.fy = in.fx * ratio;
    return in.fy;
}

KV::Intrinsics scaledToSize(int32_t width, int32_t height, const KV::Intrinsics& source)
{
    KV::Intrinsics r = source;
    const float sx = float(width) / float(source.width);
    const float sy = float(height) / float(source.height);
    r.width = width;
    r.height = height;
    r.fx *= sx;
    r.cx *= sx;
    r.fy *= sy;
    r.cy *= sy;
    return r;
}

KV::Intrinsics scaledToSizeUniformFocal(int32_t width, int32_t height,
                                        const KV::Intrinsics& source, bool takeLarger)
{
    KV::Intrinsics r = source;
    const float sx = float(width) / float(source.width);
    const float sy = float(height) / float(source.height);
    // From 640x480 to 1280x720, sx is 2 and sy 1.5: both focal lengths take 2 or both take 1.5,
    // while cx and cy still follow their own axes.
    const float s = takeLarger ? std::max(sx, sy) : std::min(sx, sy);
    r.width = width;
    r.height = height;
    r.fx *= s;
    r.fy *= s;
    r.cx *= sx;
    r.cy *= sy;
    return r;
}

KV::Intrinsics fromScaledCalibration(const KV::Intrinsics& calibration, int32_t width,
                                     int32_t height)
{
    KV::Intrinsics r = calibration;
    const float s = float(width) / float(calibration.width);
    r.width = width;
    r.height = height;
    r.fx *= s;
    r.fy *= s;
    r.cx *= s;
    // The width sets the scale, and the height difference is split evenly between top and bottom.
    // A 640x480 calibration with cy 240 used at 1280x720 scales to 960 rows, so cy = (720 - 960) /
    // 2 + 480 = 360.
    r.cy = (float(height) - float(calibration.height) * s) * 0.5f + s * calibration.cy;
    return r;
}

bool exceedsLeftEdgeDistortion(const KV::Intrinsics& in, float x)
{
    const float xn = (0.0f - in.cx) / in.fx;
    const float r2 = xn * xn;
    const float radial = 1 + in.k1 * r2 + in.k2 * r2 * r2;
    const float column = xn * radial * in.fx + in.cx;
    const float a = x / 640.0f;
    const float b = column / float(in.width);
    // Squaring drops the signs, so only magnitudes count; equality and NaN both give false.
    return a * a > b * b;
}

void undistortPixel(const KV::Intrinsics& in, float x, float y, float& outX, float& outY)
{
    outX = x;
    outY = y;
    KV::Intrinsics::undistortPixel(outX, outY, in);
}

void distortPixel(const KV::Intrinsics& in, float x, float y, float& outX, float& outY)
{
    outX = x;
    outY = y;
    KV::Intrinsics::distortPixel(outX, outY, in);
}

namespace {

template <bool kSecondOrder>
void undistortRadial(float x, float y, float fx, float fy, float cx, float cy, const float* k,
                     float& outX, float& outY, int iterations)
{
    const float xd = (x - cx) / fx;
    const float yd = (y - cy) / fy;
    float u = xd;
    float v = yd;
    // Fixed-point search: the factor is evaluated at the current estimate but divides the original
    // distorted point. With xd 0.5, yd 0 and only k[0] = 0.1, u goes 0.5, 0.4878, 0.4884. Zero
    // iterations return the input, up to rounding.
    for (int i = 0; i < iterations; ++i) {
        const float r2 = u * u + v * v;
        const float radial = kSecondOrder ? 1 + k[0] * r2 + k[1] * r2 * r2 : 1 + k[0] * r2;
        u = xd / radial;
        v = yd / radial;
    }
    outX = u * fx + cx;
    outY = v * fy + cy;
}

} // namespace

void undistortPixelRadial1(float x, float y, float fx, float fy, float cx, float cy,
                           const float* coefficients, float& outX, float& outY, int iterations)
{
    undistortRadial<false>(x, y, fx, fy, cx, cy, coefficients, outX, outY, iterations);
}

void undistortPixelRadial2(float x, float y, float fx, float fy, float cx, float cy,
                           const float* coefficients, float& outX, float& outY, int iterations)
{
    undistortRadial<true>(x, y, fx, fy, cx, cy, coefficients, outX, outY, iterations);
}

float maxUndistortedCornerRadiusSquared(int32_t width, int32_t height, float fx, float fy,
                                        float cx, float cy, float k1, float k2)
{
    const float corners[4][2] = {{0.5f, 0.5f},
                                 {0.5f, height - 0.5f},
                                 {width - 0.5f, 0.5f},
                                 {width - 0.5f, height - 0.5f}};
    const float k[2] = {k1, k2};
    float largest = 0;
    for (const auto& c : corners) {
        float u, v;
        undistortPixelRadial2(c[0], c[1], fx, fy, cx, cy, k, u, v, kUndistortIterations);
        const float xn = (u - cx) / fx;
        const float yn = (v - cy) / fy;
        // std::max keeps largest when the new value is NaN, so such a corner is ignored.
        largest = std::max(largest, xn * xn + yn * yn);
    }
    return largest;
}

namespace {
constexpr float kFocalReductionStep = 0.99f;
// 0.99^1000 is far below any usable focal length: the search ends there.
constexpr int kMaxFocalReductions = 1000;
constexpr int kCornerCount = 4;
} // namespace

// Shrinks both focal lengths by a common factor until the undistorted corners land inside the
// image; the centre stays and the focal lengths are never enlarged. out is written last, so it may
// be the same object as camera, and stays untouched for an invalid camera.
bool undistortedIntrinsics(KV::Intrinsics& out, const KV::Intrinsics& camera)
{
    if (!camera.isValid())
        return false;
    // The camera's four pixel-centre corners with the k1, k2 distortion removed, normalised.
    const float k[2] = {camera.k1, camera.k2};
    const float xs[2] = {0.5f, camera.width - 0.5f};
    const float ys[2] = {0.5f, camera.height - 0.5f};
    float corners[kCornerCount][2];
    int n = 0;
    for (float x : xs)
        for (float y : ys) {
            float u, v;
            undistortPixelRadial2(x, y, camera.fx, camera.fy, camera.cx, camera.cy, k, u, v,
                                  kUndistortIterations);
            corners[n][0] = (u - camera.cx) / camera.fx;
            corners[n][1] = (v - camera.cy) / camera.fy;
            ++n;
        }
    const auto borderFits = [&](float fx, float fy) {
        for (const auto& c : corners) {
            const float px = c[0] * fx + camera.cx;
            const float py = c[1] * fy + camera.cy;
            // Negating the whole condition makes a NaN corner count as not fitting.
            if (!(px >= 0.0f && px <= camera.width && py >= 0.0f && py <= camera.height))
                return false;
        }
        return true;
    };
    float scale = 1.0f;
    // For a corner at normalised x 1.05 with fx 320, cx 320 and width 640, the unscaled column is
    // 656. Four reductions give 642.8, still outside; the fifth gives 639.5, which fits
    // horizontally.
    for (int step = 0; step < kMaxFocalReductions; ++step) {
        if (borderFits(camera.fx * scale, camera.fy * scale))
            break;
        scale *= kFocalReductionStep;
    }
    KV::Intrinsics result = camera;
    result.setZeroDistortion();
    result.fx = camera.fx * scale;
    result.fy = camera.fy * scale;
    out = result;
    return true;
}

} // namespace Intrinsics

namespace bv {

KV::Matrix4 glProjectionMatrixFromIntrinsics(const KV::Intrinsics& in, float n, float f)
{
    const float w = float(in.width);
    const float h = float(in.height);
    KV::Matrix4 ortho, camera, flip;
    auto set = [](KV::Matrix4& m, const float rows[16]) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m.atRowCol(r, c) = rows[4 * r + c];
    };
    const float o[16] = {float(2.0 / w), 0, 0, -1, 0, float(2.0 / h), 0, -1,
                         0, 0, -2 / (f - n), -(f + n) / (f - n), 0, 0, 0, 1};
    // cy - h instead of -cy measures rows from the bottom, so the image's top edge ends up at +1.
    const float k[16] = {in.fx, 0, -in.cx, 0, 0, in.fy, in.cy - h, 0,
                         0, 0, n + f, n * f, 0, 0, -1, 0};
    const float d[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    set(ortho, o);
    set(camera, k);
    set(flip, d);
    // Applied from the right: flip takes a point with y down and z forward, camera makes w equal
    // to that z, and ortho maps pixels to the range -1 to 1. Depth becomes (n + f - 2nf / z) / (f
    // - n), which is -1 at z = n and 1 at z = f, so n and f must differ.
    return ortho * camera * flip;
}

} // namespace bv
