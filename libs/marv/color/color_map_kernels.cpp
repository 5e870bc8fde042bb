/*
 * Computes the weights, derivatives and masks used to refine camera poses and blend colours,
 * keeping nothing between calls. For a pose step, poseJacobianRow gives the derivatives,
 * robustScale and huberWeight limit the pull of outliers, and poseStepAccepted decides whether the
 * solved twist goes on to twistExponential. For visibility, trustedDepthMask marks usable depth
 * and visibilityWeight reads that mask once the caller has blurred it. windowedDistanceTransform
 * and faceModeFactor turn the distance from a mask's cleared pixels into a weight.
 */
#include "color_map_kernels.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace marv {

namespace {

constexpr float kHuberFactor = 1.345f;
// Makes the median absolute deviation of normally distributed values match their standard
// deviation.
constexpr double kMadToSigma = 1.4826;
constexpr float kScaleSubsample = 4000.f;
constexpr double kMinDeterminant = 1e-5;
constexpr float kMinDepth = 1e-5f;
constexpr float kDepthJump = 0.04f;      // relative to the first pixel's depth
constexpr float kDepthTolerance = 0.01f; // metres

} // namespace

Eigen::Matrix4d twistExponential(const Eigen::Matrix<double, 6, 1>& twist)
{
    const Eigen::Vector3d w = twist.head<3>();
    const Eigen::Vector3d u = twist.tail<3>();
    Eigen::Matrix3d W;
    W << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
    const Eigen::Matrix3d W2 = W * W;
    const double theta2 = w.squaredNorm();
    const double theta = std::sqrt(theta2);
    double a, b, c; // sin t / t, (1 - cos t) / t^2, (t - sin t) / t^3
    // The closed forms lose their digits near 0: at t = 1e-8, 1 - cos t is exactly 0 in double, so
    // b would be 0 instead of 0.5, and t = 0 would divide by zero.
    if (theta < 1e-4) {
        a = 1 - theta2 / 6;
        b = 0.5 - theta2 / 24;
        c = 1.0 / 6 - theta2 / 120;
    } else {
        a = std::sin(theta) / theta;
        b = (1 - std::cos(theta)) / theta2;
        c = (theta - std::sin(theta)) / (theta2 * theta);
    }
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() + a * W + b * W2;
    m.topRightCorner<3, 1>() = (Eigen::Matrix3d::Identity() + b * W + c * W2) * u;
    return m;
}

float robustScale(const std::vector<float>& residuals, const std::vector<int>& slots)
{
    if (slots.empty())
        return 0.f;
    // The chance of keeping a residual: 8000 slots give 0.5, while 2000 give 2, which keeps them
    // all.
    const float p = kScaleSubsample / float(slots.size());
    cv::RNG rng;
    std::vector<float> taken;
    taken.reserve(std::min<size_t>(slots.size(), size_t(kScaleSubsample) * 2));
    for (int slot : slots) {
        const double draw = rng;
        if (p > draw)
            taken.push_back(residuals[size_t(slot)]);
    }
    if (taken.empty())
        return 0.f;
    std::sort(taken.begin(), taken.end());
    // For an even count this is the upper of the two middle values, such as index 2 of 4.
    const float median = taken[taken.size() / 2];
    for (float& value : taken)
        value = std::abs(value - median);
    std::sort(taken.begin(), taken.end());
    return float(double(taken[taken.size() / 2]) * kMadToSigma);
}

float huberWeight(float residual, float sigma)
{
    // With sigma 2 the bound is 2.69, so a residual of 5.38 weighs 0.5. With sigma 0 a residual of
    // exactly 0 still weighs 1 and all other numbers weigh 0.
    const float kappa = float(double(kHuberFactor) * double(sigma));
    const float magnitude = std::abs(residual);
    return magnitude > kappa ? kappa / magnitude : 1.f;
}

std::array<float, 6> poseJacobianRow(float x, float y, float z, float gx, float gy, float fx, float fy)
{
    const float g = gx * fx / z;
    const float h = gy * fy / z;
    const float l = (-x * g - y * h) / z;
    // The last three entries are the gradient by camera-space position, the first three the cross
    // product of the point with it, matching the twist's rotation-first order. The point (0, 0, 2)
    // with gx = 1, gy = 0 and fx = 500 gives (0, 500, 0, 250, 0, 0).
    return {y * l - z * h, z * g - x * l, x * h - y * g, g, h, l};
}

bool poseStepAccepted(double determinant)
{
    // Positive infinity passes here, so the caller has to check separately that its system and
    // step are finite.
    return !std::isnan(determinant) && determinant >= kMinDeterminant;
}

float faceModeFactor(float distance)
{
    // Both branches give 20 at distance 9, so the weight has no jump; distance 0 gives 0.2 and 4
    // gives 5.
    if (distance <= 9.f) {
        const float f = (distance + 1.f) / 10.f;
        return f * f * 20.f;
    }
    return 20.f;
}

void binomialBlur5(const ImageGrid& in, ImageGrid& out)
{
    const int w = in.width(), h = in.height();
    out.resizeFloat(w, h);
    if (w <= 0 || h <= 0)
        return;
    const float taps[5] = {1, 4, 6, 4, 1};
    std::vector<float> line;
    for (int y = 0; y < h; ++y) {
        // The row gets two repeated pixels at each end, so pixel x sits at line[x + 2] and the
        // five taps stay centred without bounds checks.
        line.assign(size_t(w) + 4, 0.f);
        for (int x = 0; x < w + 4; ++x)
            line[size_t(x)] = in.floatAt(std::min(std::max(x - 2, 0), w - 1), y);
        for (int x = 0; x < w; ++x) {
            float sum = 0;
            for (int t = 0; t < 5; ++t)
                sum += taps[t] * line[size_t(x + t)];
            // Still 16 times too large; the column pass divides out both passes' gain at once, 16
            // * 16 = 256.
            out.floatAt(x, y) = sum;
        }
    }
    for (int x = 0; x < w; ++x) {
        // This pass reads and writes the same grid, so the column is copied before its pixels are
        // overwritten.
        line.assign(size_t(h) + 4, 0.f);
        for (int y = 0; y < h + 4; ++y)
            line[size_t(y)] = out.floatAt(x, std::min(std::max(y - 2, 0), h - 1));
        for (int y = 0; y < h; ++y) {
            float sum = 0;
            for (int t = 0; t < 5; ++t)
                sum += taps[t] * line[size_t(y + t)];
            out.floatAt(x, y) = sum * (1.f / 256.f);
        }
    }
}

void windowedDistanceTransform(ImageGrid& out, const ImageGrid& in, unsigned char value, int window)
{
    const int w = in.width(), h = in.height(), r = window / 2;
    const float far = std::numeric_limits<float>::max();
    out.resizeFloat(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.floatAt(x, y) = in.byteAt(x, y) == value ? 0.f : far;
    // Offers (x, y) the distance known at (qx, qy) plus the straight line between them. Neighbours
    // outside the grid or not reached yet offer nothing.
    const auto relax = [&](int x, int y, int qx, int qy) {
        if (qx < 0 || qy < 0 || qx >= w || qy >= h || !(out.floatAt(qx, qy) < far))
            return;
        const float d = out.floatAt(qx, qy) + std::sqrt(float((qx - x) * (qx - x) + (qy - y) * (qy - y)));
        out.floatAt(x, y) = std::min(out.floatAt(x, y), d);
    };
    // Going down and right, this pass looks only at pixels it has already settled, above and to
    // the left.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (out.floatAt(x, y) == 0.f)
                continue;
            for (int qy = y - r; qy < y; ++qy)
                for (int qx = x - r; qx <= x + r; ++qx)
                    relax(x, y, qx, qy);
            for (int qx = x - r; qx < x; ++qx)
                relax(x, y, qx, y);
        }
    // The reverse pass brings in distances from below and from the right: in a single row with its
    // only seed at x = 4, pixel 3 is still unreached until now.
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            if (out.floatAt(x, y) == 0.f)
                continue;
            for (int qy = y + r; qy > y; --qy)
                for (int qx = x + r; qx >= x - r; --qx)
                    relax(x, y, qx, qy);
            for (int qx = x + r; qx > x; --qx)
                relax(x, y, qx, y);
        }
}

void trustedDepthMask(const ImageGrid& depth, int erosionPasses, ImageGrid& mask)
{
    const int w = depth.width(), h = depth.height();
    mask.resize(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = depth.floatAt(x, y);
            mask.byteAt(x, y) = (std::isnan(d) || d >= double(kMinDepth)) ? 255 : 0;
        }
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const float d = depth.floatAt(x, y);
            // Looking only right and downwards compares a pair of adjacent pixels once instead of
            // twice.
            const int neighbours[4][2] = {{x + 1, y}, {x + 1, y + 1}, {x, y + 1}, {x - 1, y + 1}};
            for (const auto& q : neighbours) {
                if (q[0] < 0)
                    continue;
                // At depth 2 the limit is 0.08, so a neighbour at 2.1 clears both pixels. At depth
                // 0 the limit is 0, so a hole also clears the surface pixels compared with it. NaN
                // fails the comparison and clears nothing.
                if (std::abs(d - depth.floatAt(q[0], q[1])) > kDepthJump * d) {
                    mask.byteAt(x, y) = 0;
                    mask.byteAt(q[0], q[1]) = 0;
                }
            }
        }
    ImageGrid before;
    for (int pass = 0; pass < erosionPasses; ++pass) {
        // Each pass reads a copy, or a pixel cleared moments ago would clear the next one and the
        // erosion would run across the whole row.
        before = mask;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                    mask.byteAt(x, y) = 0;
                    continue;
                }
                mask.byteAt(x, y) = before.byteAt(x, y) & before.byteAt(x - 1, y) & before.byteAt(x + 1, y)
                                    & before.byteAt(x, y - 1) & before.byteAt(x, y + 1);
            }
    }
}

float visibilityWeight(const ImageGrid& depth, const ImageGrid& blurredMask, float u, float v, float z)
{
    const int px = int(u), py = int(v);
    // The cast cuts towards zero, so u = -0.5 counts as pixel 0 and is kept. The negated test also
    // turns NaN away.
    if (!(u > -1.f && v > -1.f) || px < 0 || py < 0 || px >= depth.width() || py >= depth.height())
        return 0.f;
    // Negated so that a NaN depth counts as hidden.
    if (!(std::abs(z - depth.floatAt(px, py)) <= kDepthTolerance))
        return 0.f;
    return blurredMask.byteBilinearAt(u, v) / 255.f;
}

} // namespace marv
