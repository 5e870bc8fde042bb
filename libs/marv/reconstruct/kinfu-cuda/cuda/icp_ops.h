#pragma once

// Projective point-to-plane ICP: the correspondence of one pixel, its row of the linearised
// system and the 27 sums the GPU reduction accumulates, shared by the CUDA kernels and the host.
//
// A current point p (moved by the motion estimated so far into the previous camera frame) is
// paired with the previous point q and normal n found by projecting p into the previous maps.
// Moving p by a small rotation ω and translation τ changes the point-to-plane residual to
// n·(p + ω×p + τ - q) = (p×n)·ω + n·τ - n·(q - p), so each pair adds the row
// J = (p×n, n) with right-hand side n·(q - p) to the normal equations (ΣJᵀJ) x = ΣJᵀ·n·(q - p),
// whose solution x = (ω, τ) is the next motion increment.

#include <marv/reconstruct/kinfu-cuda/cuda/device_views.h>

namespace kfusion {
namespace cuda {
class DeviceBuffer2D;
}

namespace device {

// Number of distinct sums of the 6x7 augmented matrix [A | b]: its upper triangle row by row,
// each row followed by its right-hand-side entry.
constexpr int kIcpSums = 27;
// Threads of one correspondence block (32 x 8 pixels) and of one final-reduction block.
constexpr int kIcpBlockX = 32;
constexpr int kIcpBlockY = 8;
constexpr int kIcpReduceThreads = 256;
// Partial sums of a 640 x 480 image in 32 x 8 blocks.
constexpr int kIcpDefaultPartialCount = 1200;

// Parameters of one ICP reduction (one pyramid level, one iteration), filled by the host.
struct ComputeIcpHelper
{
    float min_cosine;    // cosine of the largest normal angle of a pair
    float dist2_thres;   // square of the largest point distance of a pair, m²
    Aff3f aff;           // motion so far: current camera frame to previous camera frame
    float rows, cols;    // size of the level
    Vec2f f, c, finv;    // focal lengths, principal point and inverse focal lengths of the level
    cuda::PtrStep<uint16_t> dcurr; // current depth, millimetres (depth form only)
    cuda::PtrStep<Vec4f> ncurr;    // current normals
    cuda::PtrStep<Vec4f> vcurr;    // current points (point form only)

    // Sizes the reduction buffer for `partialCount` partial sums (a negative count means a 640 x 480
    // image, at least 27): re-created with 28 rows of that many floats when it has fewer rows or
    // columns, otherwise left as it is.
    static void allocateBuffer(cuda::DeviceBuffer2D& buffer, int partialCount = -1);

    // Current point of pixel (x, y), from the point map or, in the depth form, from the depth.
    KF_HOST_DEVICE Vec3f currentPoint(int x, int y, bool fromDepth) const
    {
        if (fromDepth) {
            const uint16_t d = dcurr(y, x);
            if (d == 0)
                return makeVec3(quietNaN(), quietNaN(), quietNaN());
            const float z = float(d) * 0.001f;
            return makeVec3(z * (float(x) - c.x) * finv.x, z * (float(y) - c.y) * finv.y, z);
        }
        return xyz(vcurr(y, x));
    }

    // Row (p×n, n, n·(q - p)) of pixel (x, y) when it finds a previous point within the distance
    // and angle limits; false (no contribution) otherwise. `prevPoints` gives the previous surface
    // as points; with `prevDepth` set instead (depth form) the point is rebuilt from the depth.
    KF_HOST_DEVICE bool correspondenceRow(int x, int y, const cuda::PtrStepSz<Vec4f>& prevPoints,
                                          const cuda::PtrStepSz<uint16_t>& prevDepth,
                                          const cuda::PtrStepSz<Vec4f>& prevNormals, bool depthForm,
                                          float row[7]) const
    {
        if (float(x) >= cols || float(y) >= rows)
            return false;
        const Vec4f nc = ncurr(y, x);
        if (isNaN(nc.x))
            return false;
        const Vec3f pc = currentPoint(x, y, depthForm);
        if (isNaN(pc.x))
            return false;
        const Vec3f p = aff * pc;
        const Vec3f ncr = aff.R * xyz(nc);
        if (!(p.z > 0.0f))
            return false;
        const int u = roundToInt(f.x * p.x / p.z + c.x);
        const int v = roundToInt(f.y * p.y / p.z + c.y);
        if (!prevNormals.contains(v, u))
            return false;
        const Vec4f n4 = prevNormals(v, u);
        if (isNaN(n4.x))
            return false;
        Vec3f q;
        if (depthForm) {
            const uint16_t d = prevDepth.at(v, u);
            if (d == 0)
                return false;
            const float z = float(d) * 0.001f;
            q = makeVec3(z * (float(u) - c.x) * finv.x, z * (float(v) - c.y) * finv.y, z);
        } else {
            const Vec4f q4 = prevPoints.at(v, u);
            if (isNaN(q4.x))
                return false;
            q = xyz(q4);
        }
        const Vec3f n = xyz(n4);
        const Vec3f diff = q - p;
        if (dot(diff, diff) > dist2_thres || dot(n, ncr) < min_cosine)
            return false;
        const Vec3f pxn = cross(p, n);
        row[0] = pxn.x;
        row[1] = pxn.y;
        row[2] = pxn.z;
        row[3] = n.x;
        row[4] = n.y;
        row[5] = n.z;
        row[6] = dot(n, diff);
        return true;
    }
};

// The previous surface one reduction aligns against: points and normals, or (depth form) depth
// and normals.
struct IcpPreviousFrame
{
    cuda::PtrStepSz<Vec4f> points;
    cuda::PtrStepSz<uint16_t> depth;
    cuda::PtrStepSz<Vec4f> normals;
    bool depthForm = false;
};

// Index into the 27 sums of the product row[i]·row[j], 0 <= i <= 5, i <= j <= 6.
KF_HD_INLINE int icpSumIndex(int i, int j)
{
    // Rows 0..i-1 hold 7, 6, ... values: 7·i - i·(i - 1) / 2 before row i.
    return 7 * i - i * (i - 1) / 2 + (j - i);
}

// Adds the 27 products of one row to `sums`.
KF_HD_INLINE void accumulateIcpRow(const float row[7], float sums[kIcpSums])
{
    int k = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = i; j < 7; ++j)
            sums[k++] += row[i] * row[j];
}

// Spreads the 27 sums into the symmetric 6x6 matrix A (row-major, both triangles) and b.
KF_HD_INLINE void unpackIcpSums(const float sums[kIcpSums], float A[36], float b[6])
{
    int k = 0;
    for (int i = 0; i < 6; ++i) {
        for (int j = i; j < 7; ++j) {
            const float value = sums[k++];
            if (j == 6) {
                b[i] = value;
            } else {
                A[i * 6 + j] = value;
                A[j * 6 + i] = value;
            }
        }
    }
}

} // namespace device
} // namespace kfusion
