/*
 * Turns a shift image into unit normals, one per pixel. Both computing methods size the output,
 * fill it with NaN, stop if the source does not have the camera's size, and then pass gradients
 * and the raw value to normalAt. The Sobel path reads the source directly, while the filtered path
 * packs it into a member buffer and runs separableCorrelate once per gradient direction.
 */
#include "tracking/dense/variants/icp/DepthNormalEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Sobel responses are divided by the sum of the smoothing weights times two (1 + 2 + 1) · 2.
constexpr float kSobelScale = 1.0f / 8.0f;

// NaN counts as equal to NaN, so a camera with a NaN parameter still matches itself. A tolerance
// of 0 asks for exact equality.
bool sameValue(float a, float b, float tolerance)
{
    return std::fabs(a - b) <= tolerance || (std::isnan(a) && std::isnan(b));
}

bool sourceFits(const FloatImageView& source, int32_t width, int32_t height)
{
    return !source.empty() && source.width == width && source.height == height;
}

} // namespace

DepthNormalEstimator::DepthNormalEstimator(const KV::Intrinsics& camera, const ShiftModel& model)
    : m_camera(camera), m_shiftModel(model),
      m_model(camera.width, camera.height, camera, model.cmosAndEmitterDistance,
              model.referencePlaneDistance, model.planePixelSize)
{
}

DepthNormalEstimator::~DepthNormalEstimator() = default;

bool DepthNormalEstimator::matches(const KV::Intrinsics& camera, const ShiftModel& model) const
{
    // The tolerance is absolute. Floats near 500 are about 3e-5 apart, so for focal lengths of
    // that size it amounts to exact equality; it gives slack only to values near zero.
    const float t = kCameraTolerance;
    return camera.width == m_camera.width && camera.height == m_camera.height &&
           sameValue(camera.fx, m_camera.fx, t) && sameValue(camera.fy, m_camera.fy, t) &&
           sameValue(camera.cx, m_camera.cx, t) && sameValue(camera.cy, m_camera.cy, t) &&
           sameValue(camera.k1, m_camera.k1, t) && sameValue(camera.k2, m_camera.k2, t) &&
           sameValue(camera.p1, m_camera.p1, t) && sameValue(camera.p2, m_camera.p2, t) &&
           sameValue(camera.k3, m_camera.k3, t) &&
           sameValue(model.cmosAndEmitterDistance, m_shiftModel.cmosAndEmitterDistance, 0.0f) &&
           sameValue(model.referencePlaneDistance, m_shiftModel.referencePlaneDistance, 0.0f) &&
           sameValue(model.planePixelSize, m_shiftModel.planePixelSize, 0.0f);
}

void DepthNormalEstimator::allocateNormals(const FloatImageView&, NormalImage& normals)
{
    const int32_t w = std::max(m_camera.width, 0);
    const int32_t h = std::max(m_camera.height, 0);
    // An image that already has the right size keeps its old contents here, so the computing
    // methods fill it with NaN themselves.
    if (normals.width != w || normals.height != h || normals.values.size() != size_t(w) * size_t(h) * 3) {
        normals.width = w;
        normals.height = h;
        normals.values.assign(size_t(w) * size_t(h) * 3, kNaN);
    }
}

// The pixel centre is x + 0.5, so cx − 0.5 − x is the signed distance from it to the principal
// point. With zero gradients, an offset of 1101.5 and s = 600, c is −501.5 and the normal is (0,
// 0, −1). A zero vector yields NaN.
void DepthNormalEstimator::normalAt(int32_t x, int32_t y, float s, float gx, float gy, float* out) const
{
    const float a = m_camera.fx * gx;
    const float b = m_camera.fy * gy;
    const float c = (m_camera.cx - 0.5f - float(x)) * gx + (m_camera.cy - 0.5f - float(y)) * gy -
                    (m_model.depthOffset - s);
    const float inverseLength = 1.0f / std::sqrt(a * a + b * b + c * c);
    out[0] = a * inverseLength;
    out[1] = b * inverseLength;
    out[2] = c * inverseLength;
}

void DepthNormalEstimator::computeNormals(const FloatImageView& source, NormalImage& normals)
{
    computeNormalsSobel(source, normals);
}

void DepthNormalEstimator::computeNormalsSobel(const FloatImageView& source, NormalImage& normals)
{
    DepthNormalEstimator::allocateNormals(source, normals);
    std::fill(normals.values.begin(), normals.values.end(), kNaN);
    const int32_t w = normals.width;
    const int32_t h = normals.height;
    if (!sourceFits(source, w, h) || w < 3 || h < 3)
        return;
    for (int32_t y = 1; y + 1 < h; ++y) {
        const float* up = source.row(y - 1);
        const float* mid = source.row(y);
        const float* down = source.row(y + 1);
        float* out = normals.at(0, y);
        // A plain loop over the interior columns; each pixel reads its 3 × 3 neighbourhood only,
        // so the compiler is free to run it several pixels at a time.
        for (int32_t x = 1; x + 1 < w; ++x) {
            // On a ramp rising by 1 per column the right side sums to 4 more than the centre's
            // level and the left to 4 less; 8 times 1/8 gives a gradient of 1.
            const float gx = ((up[x + 1] + 2.0f * mid[x + 1] + down[x + 1]) -
                              (up[x - 1] + 2.0f * mid[x - 1] + down[x - 1])) *
                             kSobelScale;
            const float gy = ((down[x - 1] + 2.0f * down[x] + down[x + 1]) -
                              (up[x - 1] + 2.0f * up[x] + up[x + 1])) *
                             kSobelScale;
            // Neither gradient reads the centre pixel, so a NaN there reaches the normal only
            // through s.
            normalAt(x, y, mid[x], gx, gy, out + size_t(x) * 3);
        }
    }
}

void DepthNormalEstimator::computeNormalsFiltered(const FloatImageView& source, NormalImage& normals)
{
    DepthNormalEstimator::allocateNormals(source, normals);
    std::fill(normals.values.begin(), normals.values.end(), kNaN);
    const int32_t w = normals.width;
    const int32_t h = normals.height;
    if (!sourceFits(source, w, h))
        return;
    m_packed.resize(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        std::copy(source.row(y), source.row(y) + w, m_packed.data() + size_t(y) * size_t(w));
    // Away from the border these gradients equal the Sobel ones up to rounding. An image under 3
    // pixels wide or high gets zero gradients, where the Sobel path leaves NaN.
    separableCorrelate(m_packed.data(), w, h, m_model.horizontalDerivative, m_model.verticalSmoothing,
                       m_rowPass, m_columnPass, m_gradientX);
    separableCorrelate(m_packed.data(), w, h, m_model.horizontalSmoothing, m_model.verticalDerivative,
                       m_rowPass, m_columnPass, m_gradientY);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            normalAt(x, y, m_packed[i], m_gradientX[i], m_gradientY[i], normals.at(x, y));
        }
}

} // namespace bv
