/*
 * Predicts the shift value that a pixel reports at a given depth, and corrects a measured value by
 * inverting that prediction. The constructor derives k0 and k1 of the curve depth = k0 / (shift +
 * k1) + offset, in millimetres. expectedShift undistorts the pixel, carries its ray at depth z to
 * the reference plane as the projector sees it, distorts the result and scales the column
 * difference. correctShift calls it in a loop. Both write the cache, so threads sharing one object
 * need a lock around them.
 */
#include "frames/depth/ProjectorShiftModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// |k2| at or below this counts as no second-order term.
constexpr float kNegligibleK2 = 1.1920929e-7f; // 2^-23
constexpr int kUndistortIterations = 5;
constexpr int kMaxCorrectionSteps = 10;
constexpr float kCorrectionStop = 0.1f;
// The model image's rows start 32 rows below the grid's (its sensor crop).
constexpr float kRowOffset = 32.0f;

} // namespace

// Works in place, so both coordinates are normalised before either is overwritten. With fx = 500
// and k1 = 0.1, a point 250 pixels right of the centre has xn = 0.5 and f = 1.025, and moves to
// 256.25.
void distortRadial1(float& x, float& y, const KV::Intrinsics& in)
{
    const float xn = (x - in.cx) / in.fx;
    const float yn = (y - in.cy) / in.fy;
    const float f = 1 + in.k1 * (xn * xn + yn * yn);
    x = f * xn * in.fx + in.cx;
    y = f * yn * in.fy + in.cy;
}

void distortRadial2(float& x, float& y, const KV::Intrinsics& in)
{
    const float xn = (x - in.cx) / in.fx;
    const float yn = (y - in.cy) / in.fy;
    const float r2 = xn * xn + yn * yn;
    const float f = 1 + in.k1 * r2 + in.k2 * r2 * r2;
    x = f * xn * in.fx + in.cx;
    y = f * yn * in.fy + in.cy;
}

ProjectorShiftModel::ProjectorShiftModel(const KV::Intrinsics& in, const ShiftModel& model,
                                         int32_t pixelSizeFactor, float depthOffset)
    : m_depthOffset(depthOffset), m_emitterDistance(model.cmosAndEmitterDistance),
      m_referenceDistance(model.referencePlaneDistance), m_pixelSizeFactor(pixelSizeFactor),
      m_intrinsics(in), m_width(in.width), m_height(in.height)
{
    // K⁻¹ of (fx, fy, cx, cy), column-major.
    const float inv[9] = {1 / in.fx, 0, 0, 0, 1 / in.fy, 0, -in.cx / in.fx, -in.cy / in.fy, 1};
    std::copy(inv, inv + 9, m_inverseK);
    const float b = float(double(model.cmosAndEmitterDistance) * 0.01);
    m_referencePlane = float(double(model.referencePlaneDistance) * 0.01);
    m_translation[0] = -b;
    m_translation[1] = 0;
    m_translation[2] = -0.0f;

    // Two neighbouring columns are cast onto the reference plane; their distance is 100·d₀/fx
    // centimetres. For d₀ = 1.2 m and fx = 1200 that is 0.1.
    const float u1 = (in.cx + 1) * m_inverseK[0] + m_inverseK[6];
    const float u0 = in.cx * m_inverseK[0] + m_inverseK[6];
    m_planePixelSize = 100 * (m_referencePlane * u1 - m_referencePlane * u0);

    const double J = model.cmosAndEmitterDistance;
    const double I = model.referencePlaneDistance;
    const double a = pixelSizeFactor;
    const double Q = double(float(pixelSizeFactor) * m_planePixelSize);
    // With J = 7.5, I = 120, factor 1 and Q = 0.1, k0 is -360000 and k1 is -1101.5. Shift 801.5
    // then gives 1200 mm, the reference plane itself.
    m_k0 = J * -8 * I * 4 * 10 / (8 * Q);
    m_k1 = (Q * -8 * (800 / a) - J * 8 * 4 - Q * 3 * 4) / (8 * Q);
    m_inverseFactor = float((I * 10 * J) / (Q * 0.25));
    m_cache.assign(size_t(kModelWidth) * kModelHeight * 2, kNaN);
}

void ProjectorShiftModel::undistortedPosition(float e, float f, float& u, float& v) const
{
    const KV::Intrinsics& in = m_intrinsics;
    const float xd = (e - in.cx) / in.fx;
    const float yd = (f - in.cy) / in.fy;
    float x = xd, y = yd;
    const bool secondOrder = std::fabs(in.k2) > kNegligibleK2;
    // Fixed-point inversion that starts from the distorted position and divides it by the factor
    // at the latest estimate.
    for (int i = 0; i < kUndistortIterations; ++i) {
        const float r2 = x * x + y * y;
        const float radial = secondOrder ? 1 + in.k1 * r2 + in.k2 * r2 * r2 : 1 + in.k1 * r2;
        x = xd / radial;
        y = yd / radial;
    }
    u = x * in.fx + in.cx;
    v = y * in.fy + in.cy;
}

float ProjectorShiftModel::expectedShift(float z, int32_t x, int32_t y, bool distortion,
                                         bool& outOfRange)
{
    const float e = x + 0.5f;
    const float f = y + 0.5f;
    float u0 = e, v0 = f;
    if (distortion) {
        if (x >= 0 && y >= 0 && x < kModelWidth && y < kModelHeight) {
            float* entry = m_cache.data() + (size_t(y) * kModelWidth + size_t(x)) * 2;
            // NaN marks a pixel not computed yet; a position that itself comes out as NaN is
            // computed again on each call.
            if (std::isnan(entry[0]) || std::isnan(entry[1]))
                undistortedPosition(e, f, entry[0], entry[1]);
            u0 = entry[0];
            v0 = entry[1];
        } else {
            // Outside the cached image (the grid's last column reaches x = 1280): uncached.
            undistortedPosition(e, f, u0, v0);
        }
    }
    const KV::Intrinsics& in = m_intrinsics;
    const float X = u0 * m_inverseK[0] + m_inverseK[6];
    const float Y = v0 * m_inverseK[4] + m_inverseK[7];
    const float d0 = m_referencePlane;
    const float tx = m_translation[0], ty = m_translation[1], tz = m_translation[2];
    // The offset from the pixel is -fx·b·(1/z - 1/d₀), zero on the reference plane and negative
    // for nearer points. With fx = 1200, b = 0.075, d₀ = 1.2 and z = 0.6 it is -75 pixels.
    float u = in.fx * (((tx + X * z) / z) * d0 - tx) / (d0 - tz) + in.cx;
    float v = in.fy * ((Y * z / z) * d0 - ty) / (d0 - tz) + in.cy;
    if (distortion) {
        const bool secondOrder = std::fabs(in.k2) > kNegligibleK2;
        auto distort = [&](float& a, float& b) {
            if (secondOrder)
                distortRadial2(a, b, in);
            else
                distortRadial1(a, b, in);
        };
        if (u >= 0 && u < float(m_width) && v >= 0 && v < float(m_height)) {
            distort(u, v);
            outOfRange = false;
        } else {
            // The lens polynomial is evaluated at the nearest image edge and the overshoot is
            // added back undistorted, which keeps it from being used far outside the image. NaN
            // also takes this branch.
            const float cu = std::min(std::max(u, 0.0f), float(m_width));
            const float cv = std::min(std::max(v, 0.0f), float(m_height));
            const float du = u - cu, dv = v - cv;
            u = cu;
            v = cv;
            distort(u, v);
            u += du;
            v += dv;
            outOfRange = true;
        }
    }
    // Four shift units a pixel around 800: the offset of -75 above becomes (-75 + 0.375)·4 + 800 =
    // 501.5, which k0 and k1 map back to 600 mm.
    return float((double(u) - double(e) + 0.375) * 4 + 800);
}

float ProjectorShiftModel::correctShift(float s, float x, float y, float scale, bool& outOfRange)
{
    const int32_t px = int32_t(x * scale);
    const int32_t py = int32_t(y * scale + kRowOffset);
    float r = s;
    for (int i = 0; i < kMaxCorrectionSteps; ++i) {
        const float millimetres = float(m_k0 / (double(r) + m_k1) + m_depthOffset);
        const float z = millimetres / 1000;
        const float step = s - expectedShift(z, px, py, true, outOfRange);
        // The remaining error is added before the stop test, so the last step is part of the
        // result. After ten steps the latest estimate is returned even if it has not settled, and
        // outOfRange is that of the last evaluation.
        r += step;
        if (std::fabs(step) < kCorrectionStop)
            break;
    }
    return r;
}
