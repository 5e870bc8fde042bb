// The four-lane kernels of dense depth alignment: warp the live samples of one pyramid level
// into the reference, reject the unusable ones, pack the accepted ones to the front of the
// scratch arrays, and sum the 6×6 normal equations in four float lanes that are added at the end
// as lane 0 + lane 1 + lane 2 + lane 3. Each step has an SSE2 realisation and a plain one that
// runs the same lanes in the same order (the reference of the SSE2 code).
//
// Residual of a sample in (column, row, shift) space, with (u', v') its projection into the
// reference, (cu, cv) the pixel it falls in, n the reference normal there and qr the reference
// shift: r = (u' − cu − ½) n_u + (v' − cv − ½) n_v + (q − qr) n_q. Its gradient with respect to
// the warped point (x', y', z') is (n_u fx / z', n_v fy / z', n_q K3·0.001 / z'² − n_u fx x' / z'²
// − n_v fy y' / z'²); with gT = R_Bᵀ grad and p = T·x the Jacobian of the twist applied after T
// is J = (p × gT, gT). Each accepted sample adds w J Jᵀ to H and w r J to g.

#include "tracking/dense/alignment/DenseAlignerLevel.h"

#include "base/geometry/PoseHelpers.h"
#include "frames/camera/CameraModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Returned by robustScale and used as the sigma of unscaled kinds; robustWeight reads a NaN scale
// as weight one.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kLanes = 4;
// 21 distinct entries of the symmetric H (upper triangle, row by row), then the six of g.
constexpr int kHEntries = 21;
// The 21 comes from 6 + 5 + 4 + 3 + 2 + 1 upper-triangle entries; g follows at index kHEntries, so
// the accumulators hold 27 sums. Both accumulation paths and unpackSums rely on this layout.
constexpr int kSums = kHEntries + 6;

int32_t roundDownToLanes(int32_t count)
{
    // A count of 10 gives 8. Up to three trailing entries are left out, because the kernels work
    // in whole groups of four and have no remainder loop.
    return count - count % kLanes;
}

void clearSystem(float H[36], float g[6])
{
    // The entry points clear before the level set-up, so a failed set-up leaves the caller a zero
    // system and not stale values.
    std::fill(H, H + 36, 0.0f);
    std::fill(g, g + 6, 0.0f);
}

// H and g from the reduced sums; the lower triangle mirrors the upper one.
void unpackSums(const float sums[kSums], float H[36], float g[6])
{
    int e = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = i; j < 6; ++j) {
            // The index e walks the triangle in the order the accumulators filled it: row 0 takes
            // sums 0 to 5, row 1 starts at 6 with H(1,1), and the last one, 20, is H(5,5).
            H[i * 6 + j] = sums[e];
            H[j * 6 + i] = sums[e];
            ++e;
        }
    for (int i = 0; i < 6; ++i)
        g[i] = sums[kHEntries + i];
}

#if defined(__SSE2__)
// loadFourVectors steps through an array of vectors as plain floats. Padding in the struct would
// shift each coordinate after the first vector into the wrong register.
static_assert(sizeof(AlignerVector3) == 3 * sizeof(float), "scratch vectors are packed floats");

// Four consecutive (x, y, z) vectors as one register per coordinate: three loads of
// (x0 y0 z0 x1), (y1 z1 x2 y2), (z2 x3 y3 z3) and five shuffles.
inline void loadFourVectors(const AlignerVector3* v, __m128& x, __m128& y, __m128& z)
{
    // Exactly twelve floats are read from here, so four whole vectors must exist at v. No
    // alignment is needed, since the loads are unaligned.
    const float* f = &v->x;
    const __m128 a = _mm_loadu_ps(f);
    const __m128 b = _mm_loadu_ps(f + 4);
    const __m128 c = _mm_loadu_ps(f + 8);
    const __m128 b2c1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // b2 b2 c1 c1
    x = _mm_shuffle_ps(a, b2c1, _MM_SHUFFLE(2, 0, 3, 0));                // a0 a3 b2 c1
    const __m128 a1b0b3 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 0, 1, 1)); // a1 a1 b0 b3
    const __m128 b3c2 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));   // b3 b3 c2 c2
    y = _mm_shuffle_ps(a1b0b3, b3c2, _MM_SHUFFLE(2, 0, 2, 0));           // a1 b0 b3 c2
    const __m128 a2b1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));   // a2 a2 b1 b1
    z = _mm_shuffle_ps(a2b1, c, _MM_SHUFFLE(3, 0, 2, 0));                // a2 b1 c0 c3
}
#endif

template <typename Vector>
void ensureSize(std::vector<Vector>& values, size_t size)
{
    // Grows but never shrinks, so the size of a scratch array says nothing about how many entries
    // are current. Entries past the accepted count may come from an earlier call.
    if (values.size() < size)
        values.resize(size);
}

} // namespace

namespace dense_kernels {

// Back-projects one live pixel with its depth in metres, then applies T to get p and B·T to get w.
// The outputs have meaning only when it returns true; p and w may already be written when a later
// test fails.
bool warpLane(const DenseAligner::Level& L, float u, float v, float z, float p[3], float w[3],
              float& uProjected, float& vProjected, float& q)
{
    // The negated form also rejects a NaN depth, for which both comparisons are false. Writing it
    // as z > max || z < min would let NaN through.
    if (!(z <= L.maxDepth && z >= L.minDepth))
        return false;
    const float x0 = ((u - L.liveCx) / L.liveFx) * z;
    const float x1 = ((v - L.liveCy) / L.liveFy) * z;
    const float x2 = z;
    // The transforms hold three rotation columns followed by the translation, so row r is read at
    // r, 3 + r, 6 + r and 9 + r.
    for (int r = 0; r < 3; ++r) {
        p[r] = L.T[r] * x0 + L.T[3 + r] * x1 + L.T[6 + r] * x2 + L.T[9 + r];
        w[r] = L.BT[r] * x0 + L.BT[3 + r] * x1 + L.BT[6 + r] * x2 + L.BT[9 + r];
    }
    // This must come before the division by w[2]: it removes points at or behind the camera plane,
    // which would otherwise project to meaningless or infinite positions.
    if (!(w[2] >= DenseAligner::Level::kMinWarpedDepth))
        return false;
    uProjected = L.refFx * (w[0] / w[2]) + L.refCx;
    vProjected = L.refFy * (w[1] / w[2]) + L.refCy;
    // The upper limit is one less than the size. With a width of 640 a column must be below 639,
    // so the truncated pixel is at most 638 and its right neighbour still exists. NaN projections
    // fail here too.
    if (!(uProjected >= 0.0f && uProjected < float(L.refWidth - 1) && vProjected >= 0.0f &&
          vProjected < float(L.refHeight - 1)))
        return false;
    // The warped depth is turned into a shift with the live frame's constants, so it can be
    // subtracted from the reference shift. The constants work in millimetres, hence the conversion
    // of w[2].
    q = L.K1 / (w[2] * DenseAligner::Level::kMetresToMillimetres - L.z0) - L.K2;
    return true;
}

// Reads the reference at the pixel containing the projection. It does no bounds check of its own,
// so the projection must already have passed the range test of warpLane or its SSE2 counterpart.
bool lookUpNearest(const DenseAligner::Level& L, float z, const float w[3], float uProjected,
                   float vProjected, float q, float normal[3], float& residual)
{
    // Truncation equals rounding down here, because negative positions were rejected earlier.
    const int32_t cu = int32_t(uProjected);
    const int32_t cv = int32_t(vProjected);
    const float d = L.refDepth->row(cv)[cu] * DenseAligner::Level::kMillimetresToMetres;
    // The gate is evaluated at the live depth z before warping, while the compared difference is
    // between the reference depth and the warped depth w[2]. It drops pairs that lie on different
    // surfaces.
    if (!(isValidDepthValue(d) && std::abs(d - w[2]) <= L.gate(z)))
        return false;
    const float* n = L.refNormals->at(cu, cv);
    const float qr = L.refShift->row(cv)[cu];
    // The first component stands for the whole normal in this test. A NaN that got through would
    // spread into each sum it is added to.
    if (std::isnan(n[0]) || std::isnan(qr))
        return false;
    normal[0] = n[0];
    normal[1] = n[1];
    normal[2] = n[2];
    // The offsets are measured from the pixel centre: a column of 10.7 falls in pixel 10 and
    // contributes 0.2 · n[0].
    residual = (uProjected - (float(cu) + 0.5f)) * n[0] + (vProjected - (float(cv) + 0.5f)) * n[1] +
               (q - qr) * n[2];
    return true;
}

// Needs w[2] to be positive, which the minimum-depth test of the warp provides. The SSE2 loop in
// accumulatePacked repeats this arithmetic in the same order, so a change here must be made there
// as well.
void jacobian(const DenseAligner::Level& L, const float w[3], const float p[3], const float n[3],
              float J[6])
{
    const float invZ = 1.0f / w[2];
    const float invZ2 = invZ * invZ;
    const float nuf = n[0] * L.refFx;
    const float nvf = n[1] * L.refFy;
    const float k3 = L.K3 * DenseAligner::Level::kMillimetresToMetres;
    const float grad[3] = {nuf * invZ, nvf * invZ,
                           n[2] * k3 * invZ2 - nuf * w[0] * invZ2 - nvf * w[1] * invZ2};
    float gT[3];
    // In direct mode B is the identity, so rotating the gradient back would change nothing and is
    // skipped.
    if (L.direct) {
        gT[0] = grad[0];
        gT[1] = grad[1];
        gT[2] = grad[2];
    } else {
        // RB is stored by columns, so reading three consecutive entries from 3 * i gives column i
        // of the rotation, which is row i of its transpose.
        for (int i = 0; i < 3; ++i)
            gT[i] = L.RB[3 * i] * grad[0] + L.RB[3 * i + 1] * grad[1] + L.RB[3 * i + 2] * grad[2];
    }
    // The first three entries are the cross product p × gT, the rotational part; the translational
    // part is gT itself.
    J[0] = p[1] * gT[2] - p[2] * gT[1];
    J[1] = p[2] * gT[0] - p[0] * gT[2];
    J[2] = p[0] * gT[1] - p[1] * gT[0];
    J[3] = gT[0];
    J[4] = gT[1];
    J[5] = gT[2];
}

} // namespace dense_kernels

// Gathers what the kernels need for one level. L keeps raw pointers into both frames, so they must
// outlive it and their level vectors must not be reallocated meanwhile. Returns false, before
// writing to L, when either frame lacks the level.
bool DenseAligner::setUpLevel(const DenseTrackingFrame& live, const DenseTrackingFrame& reference,
                              int32_t level, const Pose3f& T, const Pose3f& B, bool direct,
                              bool undistort, Level& L) const
{
    if (level < 0 || size_t(level) >= live.levelSamples.size() ||
        size_t(level) >= live.depthLevels.size() || size_t(level) >= reference.depthLevels.size() ||
        size_t(level) >= reference.shiftLevels.size() ||
        size_t(level) >= reference.normalLevels.size())
        return false;
    const std::vector<DepthSample>& samples = live.levelSamples[size_t(level)];
    const DepthImage& liveDepth = live.depthLevels[size_t(level)];
    const KV::Intrinsics& in = liveDepth.metadata.intrinsics;
    L.samples = samples.data();
    L.sampleCount = int32_t(samples.size());
    L.liveFx = in.fx;
    L.liveFy = in.fy;
    L.liveCx = in.cx;
    L.liveCy = in.cy;
    L.undistorted = nullptr;
    L.map.reset();
    if (undistort && in.isValid()) {
        L.map = UndistortionMapCache::instance().mapFor(in, false);
        // The table is indexed by pixel, so it is taken only when its size matches the level
        // exactly: two floats per pixel, or 24 entries for a 4×3 image. On a mismatch the samples
        // keep the plain pixel path.
        if (L.map && !L.map->noDistortion && L.map->intrinsics.width == liveDepth.width &&
            L.map->intrinsics.height == liveDepth.height &&
            L.map->undistortedPositions.size() ==
                size_t(liveDepth.width) * size_t(liveDepth.height) * 2) {
            // This pointer refers to storage owned by the map, which L.map holds for as long as
            // the level is in use.
            L.undistorted = L.map->undistortedPositions.data();
            L.liveWidth = liveDepth.width;
        }
    }

    std::copy(T.m, T.m + 12, L.T);
    // Composing once lets each sample be warped by a single transform. T is kept separately
    // because the Jacobian needs the point before B.
    const Pose3f BT = B * T;
    std::copy(BT.m, BT.m + 12, L.BT);
    // Only the copy used for rotating gradients is orthonormalised, so that its transpose really
    // is its inverse. BT is built from B as it was passed.
    Pose3f rotationB = B;
    orthonormalizeRotation3fInPlace(rotationB.m);
    std::copy(rotationB.m, rotationB.m + 9, L.RB);
    L.direct = direct;

    const DepthImage& refShift = reference.shiftLevels[size_t(level)];
    const DepthImage& refDepth = reference.depthLevels[size_t(level)];
    const NormalImage& refNormals = reference.normalLevels[size_t(level)];
    L.refDepth = &refDepth;
    L.refShift = &refShift;
    L.refNormals = &refNormals;
    // The smallest common size lets one range test cover the depth, shift and normal lookups, even
    // if the three images differ.
    L.refWidth = std::min({refShift.width, refDepth.width, refNormals.width});
    L.refHeight = std::min({refShift.height, refDepth.height, refNormals.height});
    L.refIntrinsics = refDepth.metadata.intrinsics;
    L.refFx = L.refIntrinsics.fx;
    L.refFy = L.refIntrinsics.fy;
    L.refCx = L.refIntrinsics.cx;
    L.refCy = L.refIntrinsics.cy;

    // The shift constants come from the live frame; the reference contributes its ready-made shift
    // image.
    L.K1 = float(live.shiftScale);
    L.K2 = float(live.shiftOffset);
    L.z0 = float(live.depthOffset);
    L.K3 = live.shiftSlope;
    L.minDepth = minDepth;
    L.maxDepth = maxDepth;
    L.noiseQuadratic = noiseQuadratic;
    L.noiseLinear = noiseLinear;
    L.noiseConstant = noiseConstant;
    return true;
}

// Returns the number of accepted samples without rounding. Entry k of points, framePoints, normals
// and residuals describes the same sample, and samples keep their input order. Callers round the
// count before summing.
int32_t DenseAligner::packAcceptedSamples(const Level& L)
{
    const int32_t n = roundDownToLanes(L.sampleCount);
    // Sized for the case that each sample is accepted, so keep can write without checking bounds.
    ensureSize(points, size_t(L.sampleCount));
    ensureSize(framePoints, size_t(L.sampleCount));
    ensureSize(normals, size_t(L.sampleCount));
    if (residuals.size() < size_t(L.sampleCount))
        residuals.resize(size_t(L.sampleCount));
    int32_t accepted = 0;
    // Both paths share this last step, so the image lookups and the residual are computed by the
    // same scalar code. The SSE2 part covers the warp and its tests.
    auto keep = [&](float z, const float p[3], const float w[3], float uP, float vP, float q) {
        float normal[3], r;
        if (!dense_kernels::lookUpNearest(L, z, w, uP, vP, q, normal, r))
            return;
        // The slot is taken only after the lookup succeeds, which keeps the arrays free of gaps:
        // if samples 0 and 3 pass, they land in slots 0 and 1.
        const size_t k = size_t(accepted++);
        points[k] = {w[0], w[1], w[2]};
        framePoints[k] = {p[0], p[1], p[2]};
        normals[k] = {normal[0], normal[1], normal[2]};
        residuals[k] = r;
    };

#if defined(__SSE2__)
    if (lanePath == LaneKernelPath::Sse2) {
        const __m128 scale = _mm_set1_ps(Level::kMillimetresToMetres);
        const __m128 minZ = _mm_set1_ps(L.minDepth), maxZ = _mm_set1_ps(L.maxDepth);
        const __m128 cx = _mm_set1_ps(L.liveCx), cy = _mm_set1_ps(L.liveCy);
        const __m128 fx = _mm_set1_ps(L.liveFx), fy = _mm_set1_ps(L.liveFy);
        __m128 t[12], bt[12];
        for (int i = 0; i < 12; ++i) {
            t[i] = _mm_set1_ps(L.T[i]);
            bt[i] = _mm_set1_ps(L.BT[i]);
        }
        const __m128 minWarped = _mm_set1_ps(Level::kMinWarpedDepth);
        const __m128 rfx = _mm_set1_ps(L.refFx), rfy = _mm_set1_ps(L.refFy);
        const __m128 rcx = _mm_set1_ps(L.refCx), rcy = _mm_set1_ps(L.refCy);
        const __m128 zero = _mm_setzero_ps();
        const __m128 uLimit = _mm_set1_ps(float(L.refWidth - 1));
        const __m128 vLimit = _mm_set1_ps(float(L.refHeight - 1));
        const __m128 k1 = _mm_set1_ps(L.K1), k2 = _mm_set1_ps(L.K2), z0 = _mm_set1_ps(L.z0);
        const __m128 toMm = _mm_set1_ps(Level::kMetresToMillimetres);
        alignas(16) float u[4], v[4], depth[4];
        alignas(16) float out[12][4];
        for (int32_t i = 0; i < n; i += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                const DepthSample& s = L.samples[i + l];
                L.pixelOf(s, u[l], v[l]);
                depth[l] = s.depth;
            }
            const __m128 z = _mm_mul_ps(_mm_load_ps(depth), scale);
            // Ordered comparisons are false for NaN, so a NaN depth clears its lane just as the
            // negated test in warpLane rejects it.
            __m128 mask = _mm_and_ps(_mm_cmple_ps(z, maxZ), _mm_cmpge_ps(z, minZ));
            const __m128 x0 = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(_mm_load_ps(u), cx), fx), z);
            const __m128 x1 = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(_mm_load_ps(v), cy), fy), z);
            __m128 p[3], w[3];
            for (int r = 0; r < 3; ++r) {
                // The additions are grouped as the plain expression evaluates them. Regrouping
                // could round differently and make the two paths disagree.
                p[r] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(t[r], x0), _mm_mul_ps(t[3 + r], x1)),
                                             _mm_mul_ps(t[6 + r], z)),
                                  t[9 + r]);
                w[r] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(bt[r], x0), _mm_mul_ps(bt[3 + r], x1)),
                                             _mm_mul_ps(bt[6 + r], z)),
                                  bt[9 + r]);
            }
            // The divisions below still run for lanes that fail this test. Whatever they produce
            // is discarded, since a cleared mask bit is never set again.
            mask = _mm_and_ps(mask, _mm_cmpge_ps(w[2], minWarped));
            const __m128 uP = _mm_add_ps(_mm_mul_ps(rfx, _mm_div_ps(w[0], w[2])), rcx);
            const __m128 vP = _mm_add_ps(_mm_mul_ps(rfy, _mm_div_ps(w[1], w[2])), rcy);
            mask = _mm_and_ps(mask, _mm_and_ps(_mm_cmpge_ps(uP, zero), _mm_cmplt_ps(uP, uLimit)));
            mask = _mm_and_ps(mask, _mm_and_ps(_mm_cmpge_ps(vP, zero), _mm_cmplt_ps(vP, vLimit)));
            // One bit per lane, with lane 0 lowest: a value of 5 means lanes 0 and 2 survived. A
            // group with no survivor skips the shift division and the stores.
            const int bits = _mm_movemask_ps(mask);
            if (bits == 0)
                continue;
            const __m128 q = _mm_sub_ps(_mm_div_ps(k1, _mm_sub_ps(_mm_mul_ps(w[2], toMm), z0)), k2);
            // Rows of out are quantities and columns are lanes, so the loop below picks one sample
            // by reading down a column.
            for (int r = 0; r < 3; ++r) {
                _mm_store_ps(out[r], p[r]);
                _mm_store_ps(out[3 + r], w[r]);
            }
            _mm_store_ps(out[6], uP);
            _mm_store_ps(out[7], vP);
            _mm_store_ps(out[8], q);
            _mm_store_ps(out[9], z);
            // Lanes are visited in ascending order, which gives the same packing order as the
            // plain loop.
            for (int l = 0; l < kLanes; ++l) {
                if (!(bits & (1 << l)))
                    continue;
                const float pl[3] = {out[0][l], out[1][l], out[2][l]};
                const float wl[3] = {out[3][l], out[4][l], out[5][l]};
                keep(out[9][l], pl, wl, out[6][l], out[7][l], out[8][l]);
            }
        }
        return accepted;
    }
#endif
    for (int32_t i = 0; i < n; ++i) {
        const DepthSample& s = L.samples[i];
        float u, v, p[3], w[3], uP, vP, q;
        L.pixelOf(s, u, v);
        const float z = s.depth * Level::kMillimetresToMetres;
        if (dense_kernels::warpLane(L, u, v, z, p, w, uP, vP, q))
            keep(z, p, w, uP, vP, q);
    }
    return accepted;
}

// Sums the packed samples into H and g, overwriting both. It relies on the arrays left by
// packAcceptedSamples for the same L. A null weights pointer means weight one; otherwise it must
// hold at least count rounded down to four.
void DenseAligner::accumulatePacked(const Level& L, int32_t count, const float* weights,
                                    float H[36], float g[6])
{
    const int32_t n = roundDownToLanes(count);
    // With B as the identity, p and w are the same point, so the direct mode reads the warped
    // points for both.
    const std::vector<AlignerVector3>& pointsBeforeB = L.direct ? points : framePoints;
    float sums[kSums];
#if defined(__SSE2__)
    if (lanePath == LaneKernelPath::Sse2) {
        __m128 acc[kSums];
        for (__m128& a : acc)
            a = _mm_setzero_ps();
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 rfx = _mm_set1_ps(L.refFx), rfy = _mm_set1_ps(L.refFy);
        const __m128 k3 = _mm_set1_ps(L.K3 * Level::kMillimetresToMetres);
        __m128 rb[9];
        for (int i = 0; i < 9; ++i)
            rb[i] = _mm_set1_ps(L.RB[i]);
        // Since n is a multiple of four and no larger than the packed count, each load stays
        // within the current entries.
        for (int32_t i = 0; i < n; i += kLanes) {
            __m128 wx, wy, wz, px, py, pz, nu, nv, nq;
            loadFourVectors(&points[size_t(i)], wx, wy, wz);
            loadFourVectors(&pointsBeforeB[size_t(i)], px, py, pz);
            loadFourVectors(&normals[size_t(i)], nu, nv, nq);
            const __m128 r = _mm_loadu_ps(&residuals[size_t(i)]);
            const __m128 weight = weights ? _mm_loadu_ps(weights + i) : one;

            const __m128 invZ = _mm_div_ps(one, wz);
            const __m128 invZ2 = _mm_mul_ps(invZ, invZ);
            const __m128 nuf = _mm_mul_ps(nu, rfx);
            const __m128 nvf = _mm_mul_ps(nv, rfy);
            __m128 grad[3];
            grad[0] = _mm_mul_ps(nuf, invZ);
            grad[1] = _mm_mul_ps(nvf, invZ);
            // The subtractions follow the order used in jacobian, which keeps the rounding of the
            // two realisations alike.
            grad[2] = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(_mm_mul_ps(nq, k3), invZ2),
                                            _mm_mul_ps(_mm_mul_ps(nuf, wx), invZ2)),
                                 _mm_mul_ps(_mm_mul_ps(nvf, wy), invZ2));
            __m128 gT[3];
            if (L.direct) {
                gT[0] = grad[0];
                gT[1] = grad[1];
                gT[2] = grad[2];
            } else {
                for (int c = 0; c < 3; ++c)
                    gT[c] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(rb[3 * c], grad[0]),
                                                  _mm_mul_ps(rb[3 * c + 1], grad[1])),
                                       _mm_mul_ps(rb[3 * c + 2], grad[2]));
            }
            __m128 J[6];
            J[0] = _mm_sub_ps(_mm_mul_ps(py, gT[2]), _mm_mul_ps(pz, gT[1]));
            J[1] = _mm_sub_ps(_mm_mul_ps(pz, gT[0]), _mm_mul_ps(px, gT[2]));
            J[2] = _mm_sub_ps(_mm_mul_ps(px, gT[1]), _mm_mul_ps(py, gT[0]));
            J[3] = gT[0];
            J[4] = gT[1];
            J[5] = gT[2];
            int e = 0;
            // The counter e runs on across rows and is not reset, so it matches the layout
            // unpackSums expects; row a = 1 begins at e = 6.
            for (int a = 0; a < 6; ++a) {
                const __m128 wJ = _mm_mul_ps(weight, J[a]);
                for (int b = a; b < 6; ++b, ++e)
                    acc[e] = _mm_add_ps(acc[e], _mm_mul_ps(wJ, J[b]));
            }
            const __m128 wr = _mm_mul_ps(weight, r);
            for (int a = 0; a < 6; ++a)
                acc[kHEntries + a] = _mm_add_ps(acc[kHEntries + a], _mm_mul_ps(wr, J[a]));
        }
        for (int e = 0; e < kSums; ++e) {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, acc[e]);
            // Lanes are added from left to right, as in the plain path. A pairwise horizontal add
            // could give a different last digit.
            sums[e] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        }
        unpackSums(sums, H, g);
        return;
    }
#endif
    // The second index imitates the register lanes: with eight samples, lane 0 sums samples 0 and
    // 4, lane 1 samples 1 and 5. One running total would round differently from the SSE2 code.
    float acc[kSums][kLanes] = {};
    for (int32_t i = 0; i < n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const size_t k = size_t(i + l);
            const float w[3] = {points[k].x, points[k].y, points[k].z};
            const float p[3] = {pointsBeforeB[k].x, pointsBeforeB[k].y, pointsBeforeB[k].z};
            const float nn[3] = {normals[k].x, normals[k].y, normals[k].z};
            const float weight = weights ? weights[k] : 1.0f;
            float J[6];
            dense_kernels::jacobian(L, w, p, nn, J);
            int e = 0;
            for (int a = 0; a < 6; ++a) {
                const float wJ = weight * J[a];
                for (int b = a; b < 6; ++b, ++e)
                    acc[e][l] += wJ * J[b];
            }
            const float wr = weight * residuals[k];
            for (int a = 0; a < 6; ++a)
                acc[kHEntries + a][l] += wr * J[a];
        }
    for (int e = 0; e < kSums; ++e)
        sums[e] = acc[e][0] + acc[e][1] + acc[e][2] + acc[e][3];
    unpackSums(sums, H, g);
}

namespace dense_kernels {

// The weight lies between 0 and 2 and falls as t grows. If noiseScale · K3 is 1,000,000, a point
// at 1 m has t = 1 and weight 1, while one at 2 m has t = 0.25 and weight about 1.88. A NaN scale
// switches the weighting off.
float shiftNoiseWeight(float noiseScale, float K3, float warpedDepth)
{
    if (std::isnan(noiseScale))
        return 1.0f;
    const float mm = warpedDepth * DenseAligner::Level::kMetresToMillimetres;
    const float t = noiseScale * K3 / (mm * mm);
    return 2.0f / (t * t + 1.0f);
}

} // namespace dense_kernels

// Warps, packs, optionally weights, then sums. The returned count is already rounded, so it is the
// number of samples that entered the sums; 0 comes with a zero system.
int32_t DenseAligner::accumulateNormalEquations(const DenseTrackingFrame& live,
                                                const DenseTrackingFrame& reference, int32_t level,
                                                const Pose3f& T, const Pose3f& B, float H[36],
                                                float g[6], bool undistort, float noiseScale)
{
    clearSystem(H, g);
    Level L;
    if (!setUpLevel(live, reference, level, T, B, false, undistort, L))
        return 0;
    const int32_t accepted = roundDownToLanes(packAcceptedSamples(L));
    const float* weights = nullptr;
    if (!std::isnan(noiseScale)) {
        m_weights.resize(size_t(accepted));
        // Weights use the warped depth, not the live one, and follow the packed order, so they can
        // only be built after packing.
        for (int32_t i = 0; i < accepted; ++i)
            m_weights[size_t(i)] = dense_kernels::shiftNoiseWeight(noiseScale, L.K3, points[size_t(i)].z);
        weights = m_weights.data();
    }
    accumulatePacked(L, accepted, weights, H, g);
    return accepted;
}

// T is the complete warp here. Passing the identity for B together with the direct flag makes the
// kernel skip the gradient rotation and use the warped points as p.
int32_t DenseAligner::accumulateNormalEquationsDirect(const DenseTrackingFrame& live,
                                                      const DenseTrackingFrame& reference,
                                                      int32_t level, const Pose3f& T, float H[36],
                                                      float g[6], bool undistort, float noiseScale)
{
    clearSystem(H, g);
    Level L;
    if (!setUpLevel(live, reference, level, T, Pose3f::identity(), true, undistort, L))
        return 0;
    const int32_t accepted = roundDownToLanes(packAcceptedSamples(L));
    const float* weights = nullptr;
    if (!std::isnan(noiseScale)) {
        m_weights.resize(size_t(accepted));
        for (int32_t i = 0; i < accepted; ++i)
            m_weights[size_t(i)] = dense_kernels::shiftNoiseWeight(noiseScale, L.K3, points[size_t(i)].z);
        weights = m_weights.data();
    }
    accumulatePacked(L, accepted, weights, H, g);
    return accepted;
}

// The scale has to be known before any weight, so all residuals are packed first. With 10 accepted
// samples the scale uses all 10, H, g and residualSum cover the first 8, and 10 is returned.
int32_t DenseAligner::accumulateRobustNormalEquations(const DenseTrackingFrame& live,
                                                      const DenseTrackingFrame& reference,
                                                      int32_t level, const Pose3f& T,
                                                      const Pose3f& B, float H[36], float g[6],
                                                      bool undistort, int32_t robustKind)
{
    clearSystem(H, g);
    // Reset before the set-up, so that a failed call does not leave the sum of an earlier one.
    residualSum = 0;
    Level L;
    if (!setUpLevel(live, reference, level, T, B, false, undistort, L))
        return 0;
    const int32_t accepted = packAcceptedSamples(L);
    // Other kinds do not read sigma in robustWeight, so the cost of two selections is spared.
    const bool scaled = robustKind == 1 || robustKind == 2;
    const float sigma =
        scaled ? robustScale(residuals.data(), size_t(accepted), m_selection) : kNaN;
    const int32_t summed = roundDownToLanes(accepted);
    m_weights.resize(size_t(summed));
    for (int32_t i = 0; i < summed; ++i) {
        const float r = residuals[size_t(i)];
        m_weights[size_t(i)] = robustWeight(robustKind, r, sigma, 1.0f);
        residualSum += std::abs(r);
    }
    accumulatePacked(L, summed, m_weights.data(), H, g);
    return accepted;
}

// Kind 1 fades residuals out to zero at its threshold, kind 2 limits the pull of large ones, and
// other kinds return startWeight unchanged. Kind 1 does not use startWeight.
float robustWeight(int32_t robustKind, float residual, float sigma, float startWeight)
{
    const float magnitude = std::abs(residual);
    if (robustKind == 1) {
        const float c = DenseAligner::kBiweightThreshold * sigma;
        if (std::isnan(c))
            return 1.0f;
        // Tested before the division: with c = 0 each nonzero residual leaves here, and the next
        // test catches the exact zeros that would give 0 / 0.
        if (magnitude > c)
            return 0.0f;
        if (c <= 0.0f) // a zero scale: only exact zeros remain, at full weight
            return 1.0f;
        const float ratio = magnitude / c;
        // At half the threshold the ratio is 0.5, f is 0.75 and the weight 0.5625; at the
        // threshold it reaches zero, so there is no jump.
        const float f = 1.0f - ratio * ratio;
        return f * f;
    }
    if (robustKind == 2) {
        const float c = DenseAligner::kHuberThreshold * sigma;
        if (std::isnan(c))
            return 1.0f;
        // A residual of twice the threshold gets weight 0.5. The division happens only for a
        // magnitude above c, so a zero scale with a zero residual does not divide by zero.
        return magnitude > c ? c / magnitude : startWeight;
    }
    return startWeight;
}

// Scaled median of the absolute deviations from the median. For 1, 2, 3, 4, 100 the median is 3,
// the deviations are 2, 1, 0, 1, 97 and their median is 1, so the outlier has no pull. The input
// stays unchanged; scratch is overwritten.
float robustScale(const float* values, size_t count, std::vector<float>& scratch)
{
    // NaN residuals (frames without a shift model) would break the ordering the selection needs:
    // with any of them there is no scale.
    for (size_t i = 0; i < count; ++i)
        if (std::isnan(values[i]))
            return kNaN;
    if (count == 0)
        return kNaN;
    scratch.assign(values, values + count);
    // For an even count this is the upper of the two middle values: four values give index 2.
    const size_t middle = count / 2;
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(middle), scratch.end());
    // Copied out before scratch is refilled with the deviations, which then need a selection of
    // their own.
    const float median = scratch[middle];
    for (size_t i = 0; i < count; ++i)
        scratch[i] = std::abs(values[i] - median);
    std::nth_element(scratch.begin(), scratch.begin() + std::ptrdiff_t(middle), scratch.end());
    return DenseAligner::kMadToSigma * scratch[middle];
}
