// The scalar kernel of dense depth alignment: every live sample on its own, with an optional
// bilinear reference lookup and, for lenses with a small radial distortion, the reference
// distortion applied to the projection. Sums in doubles, sample by sample.

#include "tracking/dense/alignment/DenseAlignerLevel.h"

#include "frames/camera/CameraModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Marks rejected samples in residuals, and results that could not be computed.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Applies the reference's k1, k2 radial distortion to a projected position.
void distortRadially(const KV::Intrinsics& in, float& u, float& v)
{
    // Works on normalised coordinates and scales both by the same factor. With a = 0.5, b = 0, k1
    // = 0.1 and k2 = 0, r2 is 0.25 and s is 1.025, so a becomes 0.5125.
    const float a = (u - in.cx) / in.fx;
    const float b = (v - in.cy) / in.fy;
    const float r2 = a * a + b * b;
    const float s = 1.0f + in.k1 * r2 + in.k2 * r2 * r2;
    u = s * a * in.fx + in.cx;
    v = s * b * in.fy + in.cy;
}

// One sample's residual: writes the warped point w = B·T·x, p = T·x, the normal and the
// residual; false when rejected.
bool sampleResidual(const DenseAligner::Level& L, const DepthSample& s, bool interpolate,
                    bool distortReference, float w[3], float p[3], float n[3], float& residual)
{
    using Level = DenseAligner::Level;
    float u, v;
    L.pixelOf(s, u, v);
    const float z = s.depth * Level::kMillimetresToMetres;
    // Negated so that a NaN depth is rejected as well.
    if (!(z <= L.maxDepth && z >= L.minDepth))
        return false;
    const float x[3] = {((u - L.liveCx) / L.liveFx) * z, ((v - L.liveCy) / L.liveFy) * z, z};
    for (int r = 0; r < 3; ++r) {
        p[r] = L.T[r] * x[0] + L.T[3 + r] * x[1] + L.T[6 + r] * x[2] + L.T[9 + r];
        w[r] = L.BT[r] * x[0] + L.BT[3 + r] * x[1] + L.BT[6 + r] * x[2] + L.BT[9 + r];
    }
    if (!(w[2] >= Level::kMinWarpedDepth))
        return false;
    float uP = L.refFx * (w[0] / w[2]) + L.refCx;
    float vP = L.refFy * (w[1] / w[2]) + L.refCy;
    // Distortion comes before the range test, because the distorted position is the one used to
    // index the images.
    if (distortReference)
        distortRadially(L.refIntrinsics, uP, vP);
    if (!(uP >= 0.0f && uP < float(L.refWidth - 1) && vP >= 0.0f && vP < float(L.refHeight - 1)))
        return false;
    const float q = L.K1 / (w[2] * Level::kMetresToMillimetres - L.z0) - L.K2;
    if (!interpolate)
        return dense_kernels::lookUpNearest(L, z, w, uP, vP, q, n, residual);
    // Even when interpolating, the gate uses the depth of the single containing pixel; a blend
    // across an edge would give a depth that lies on neither surface.
    const float d = L.refDepth->row(int32_t(vP))[int32_t(uP)] * Level::kMillimetresToMetres;
    if (!(isValidDepthValue(d) && std::abs(d - w[2]) <= L.gate(z)))
        return false;
    float qr;
    sampleShiftAndNormal(*L.refShift, *L.refNormals, uP, vP, qr, n);
    if (std::isnan(n[2]) || std::isnan(qr))
        return false;
    // The shift and normal were sampled at the projection itself, so there is no offset from a
    // pixel centre and the in-plane terms of the nearest lookup drop out.
    residual = (q - qr) * n[2];
    return true;
}

} // namespace

// Runs in two passes, since the robust scale needs all accepted residuals before the first weight
// can be set. Unlike the lane kernels it has no groups of four, so no trailing samples are
// dropped.
int32_t DenseAligner::accumulateNormalEquationsScalar(const DenseTrackingFrame& live,
                                                      const DenseTrackingFrame& reference,
                                                      int32_t level, const Pose3f& T,
                                                      const Pose3f& B, float H[36], float g[6],
                                                      bool interpolate, bool undistort,
                                                      int32_t robustKind, float noiseScale)
{
    std::fill(H, H + 36, 0.0f);
    std::fill(g, g + 6, 0.0f);
    residualSum = 0;
    Level L;
    if (!setUpLevel(live, reference, level, T, B, false, undistort, L))
        return 0;
    bool distortReference = false;
    // Only a distortion small enough to count as negligible is modelled here. A larger one ends
    // the call with 0 and the cleared system.
    if (undistort && !L.refIntrinsics.k1k2k3p1p2AreZero()) {
        if (!Intrinsics::hasNegligibleDistortion(L.refIntrinsics, kNegligibleDistortionPixels))
            return 0;
        distortReference = true;
    }

    const size_t n = size_t(L.sampleCount);
    if (points.size() < n)
        points.resize(n);
    if (normals.size() < n)
        normals.resize(n);
    if (residuals.size() < n)
        residuals.resize(n);
    if (m_scalarFramePoints.size() < n)
        m_scalarFramePoints.resize(n);
    m_weights.clear();
    for (size_t i = 0; i < n; ++i) {
        float w[3], p[3], normal[3], r;
        if (!sampleResidual(L, L.samples[i], interpolate, distortReference, w, p, normal, r)) {
            // Samples keep their own index and are not packed, so each rejected slot must be
            // overwritten; otherwise the second pass would pick up a residual from an earlier
            // call.
            residuals[i] = kNaN;
            continue;
        }
        points[i] = {w[0], w[1], w[2]};
        m_scalarFramePoints[i] = {p[0], p[1], p[2]};
        normals[i] = {normal[0], normal[1], normal[2]};
        residuals[i] = r;
        m_weights.push_back(r); // the accepted residuals, for the robust scale
    }
    const int32_t accepted = int32_t(m_weights.size());
    const bool scaled = robustKind == 1 || robustKind == 2;
    const float sigma = scaled ? robustScale(m_weights.data(), m_weights.size(), m_selection) : kNaN;

    // Doubles limit the rounding error that builds up when many products are added one by one; the
    // result is narrowed once at the end.
    double Hd[36] = {};
    double gd[6] = {};
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const float r = residuals[i];
        if (std::isnan(r))
            continue;
        const float w[3] = {points[i].x, points[i].y, points[i].z};
        const float p[3] = {m_scalarFramePoints[i].x, m_scalarFramePoints[i].y,
                            m_scalarFramePoints[i].z};
        const float normal[3] = {normals[i].x, normals[i].y, normals[i].z};
        float J[6];
        dense_kernels::jacobian(L, w, p, normal, J);
        // The noise weight enters as the start weight. Kind 2 returns it up to its threshold, kind
        // 1 ignores it, and other kinds use it directly.
        const float weight = robustWeight(
            robustKind, r, sigma, dense_kernels::shiftNoiseWeight(noiseScale, L.K3, w[2]));
        for (int a = 0; a < 6; ++a) {
            for (int b = a; b < 6; ++b)
                Hd[a * 6 + b] += double(weight) * J[a] * J[b];
            gd[a] += double(weight) * r * J[a];
        }
        sum += std::abs(r);
    }
    for (int a = 0; a < 6; ++a) {
        // Only the upper triangle was summed, so each value is written to its mirrored place too.
        for (int b = a; b < 6; ++b)
            H[a * 6 + b] = H[b * 6 + a] = float(Hd[a * 6 + b]);
        g[a] = float(gd[a]);
    }
    residualSum = float(sum);
    return accepted;
}

// Returns the length of the blended normal before normalisation, or NaN when there is no image or
// the position is not finite.
float sampleShiftAndNormal(const DepthImage& shift, const NormalImage& normals, float u, float v,
                           float& outShift, float outNormal[3])
{
    const int32_t width = std::min(shift.width, normals.width);
    const int32_t height = std::min(shift.height, normals.height);
    if (width <= 0 || height <= 0 || !(std::isfinite(u) && std::isfinite(v))) {
        outShift = kNaN;
        outNormal[0] = outNormal[1] = outNormal[2] = kNaN;
        return kNaN;
    }
    // Pixel centres lie at half positions, hence the shift by 0.5: u = 10.75 gives x0 = 10 and a =
    // 0.25.
    const float fu = std::min(std::max(u - 0.5f, 0.0f), float(width - 1));
    const float fv = std::min(std::max(v - 0.5f, 0.0f), float(height - 1));
    const int32_t x0 = int32_t(fu), y0 = int32_t(fv);
    const int32_t x1 = x0 + 1, y1 = y0 + 1;
    const float a = (u - 0.5f) - float(x0);
    const float b = (v - 0.5f) - float(y0);
    const int32_t xs[4] = {x0, x1, x0, x1};
    const int32_t ys[4] = {y0, y0, y1, y1};
    const float weights[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};

    float blendedShift = 0;
    float blended[3] = {0, 0, 0};
    for (int c = 0; c < 4; ++c) {
        // The lower bounds need no test, because x0 and y0 were clamped to the image.
        const bool inside = xs[c] < width && ys[c] < height;
        const float s = inside ? shift.row(ys[c])[xs[c]] : kNaN;
        // A missing neighbour is replaced by the base pixel, which keeps the total weight at one.
        // If the base pixel itself is NaN, the result is NaN and sampleResidual rejects it.
        blendedShift += weights[c] * (std::isnan(s) ? shift.row(y0)[x0] : s);
        const float* n = inside ? normals.at(xs[c], ys[c]) : nullptr;
        if (!n || std::isnan(n[0]))
            n = normals.at(x0, y0);
        for (int k = 0; k < 3; ++k)
            blended[k] += weights[c] * n[k];
    }
    // Averaging unit normals that disagree shortens them: two perpendicular ones at half weight
    // each give about 0.71. Dividing by the length restores a unit normal.
    const float length =
        std::sqrt(blended[0] * blended[0] + blended[1] * blended[1] + blended[2] * blended[2]);
    outShift = blendedShift;
    for (int k = 0; k < 3; ++k)
        outNormal[k] = blended[k] / length;
    return length;
}
