// The TSDF mapper's block update: projection of block and voxel centres into the depth image,
// depth sampling, truncation and the two voxel update rules.
//
// Plain rule, for a voxel at camera depth z seen through a pixel of measured depth d
// (s = d − z, truncation τ):
//   only voxels with s > −τ change; the scaled distance is q = 32767 s / τ, limited to L = 32767
//   (with a depth noise coefficient: q = 32767 g s and L = 32767 g τ, g = 1 / largest scaled
//   truncation); the observation weight o falls linearly from 64 at s = −0.05τ to 1 at s = −τ
//   (1 near depth edges); the increment is t = ⌊(0.15 / d)² o⌋ (at least 1) or ⌊64 π⌋ with a pixel
//   weight π; the voxel keeps the rounded weighted mean (a w + t min(L, q)) / (w + t) with its weight
//   capped at 16384, or, with accumulateSums, the plain sums; the free-space count moves by ±16.
// Normal rule: the increment exp(−|m| d π) cos θ 327.67 (m = min(τ, s), θ between the pixel normal
// and the viewing ray; grazing views below cos θ = 0.1 change nothing) weighs the mean of
// 32767 m / τ, with the weight capped at 32767; the free-space count moves by ±1.

#include "mapping/TsdfMapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kIncrementDepth = 0.15f;        // metres at which a full observation weighs 64
constexpr int32_t kFullObservation = 64;        // observation weight on and in front of the surface
constexpr int32_t kObservationSlope = 63;       // fall of the weight behind the surface
constexpr float kBehindSurfaceShare = 0.05f;    // share of τ behind the surface at full weight
constexpr int32_t kFreeSpaceStep = 16;          // free-space count change of the plain rule
constexpr int32_t kNormalFreeSpaceStep = 1;     // and of the normal rule
constexpr float kMinViewCosine = 0.1f;          // grazing views below this are not integrated
constexpr float kNormalIncrementScale = 0.01f;  // share of 32767 of a head-on, zero-distance sample
constexpr float kPixelWeightScale = 64.0f;      // pixel weight 1 is a full observation
constexpr float kNoDepthMarker = -1.0f;         // depth value of pixels without a measurement

// floor(x) as an integer without the library call (the conversion truncates; a whole double is
// exact); x is finite and well inside the 64-bit range.
inline int64_t floorToInt64(double x)
{
    const int64_t i = int64_t(x);
    return double(i) > x ? i - 1 : i;
}

} // namespace

template <typename Voxel>
float TsdfMapper<Voxel>::truncationFor(float depth, const Block& block) const
{
    if (std::isnan(options.depthNoiseCoefficient))
        return block.coarseOnly ? coarseTruncation : truncationDistance;
    const float a = options.truncationVoxels * options.voxelSize * (block.coarseOnly ? 4.0f : 1.0f);
    const float b = options.depthNoiseCoefficient * depth * std::sqrt(depth);
    return std::min(std::max(a, b), maxTruncation);
}

template <typename Voxel>
bool TsdfMapper<Voxel>::rejectsDepth(float closestDepth, float depth) const
{
    if (!std::isnan(tsdf.maxDepthRatio) && depth > closestDepth * tsdf.maxDepthRatio)
        return true;
    return !std::isnan(options.maxDepth) && depth > options.maxDepth;
}

template <typename Voxel>
void TsdfMapper<Voxel>::updateVoxel(Voxel& voxel, float d, float z, float tau, bool masked,
                                    float pixelWeight) const
{
    const float s = d - z;
    if (!(s > -tau))
        return;
    float limit, q;
    if (std::isnan(options.depthNoiseCoefficient)) {
        limit = float(kScaledTruncation);
        q = s * float(kScaledTruncation) * (1.0f / tau);
    } else {
        limit = inverseNoiseTruncation * float(kScaledTruncation) * tau;
        q = inverseNoiseTruncation * float(kScaledTruncation) * s;
    }
    int32_t observation = kFullObservation;
    if (masked)
        observation = 1;
    else if (s < -kBehindSurfaceShare * tau)
        observation = int32_t((1.0f - (-s - kBehindSurfaceShare * tau) / tau) * float(kObservationSlope)) + 1;
    int64_t t;
    if (std::isnan(pixelWeight)) {
        const float ratio = kIncrementDepth / d;
        const int64_t u = int64_t(ratio * ratio * float(observation));
        t = u < 2 ? 1 : u;
    } else {
        t = int64_t(pixelWeight * kPixelWeightScale);
    }
    const float value = float(t) * std::min(limit, q);
    const int64_t a = voxel.x;
    const int64_t w = voxel.y;
    int64_t newA = a, newW = w;
    if (tsdf.accumulateSums) {
        newA = int64_t(float(a) + value);
        newW = w + t;
    } else if (w + t > 0) {
        newA = floorToInt64((double(a) * double(w) + double(value)) / double(w + t) + 0.5);
        newW = std::min<int64_t>(w + t, kMaxMeanWeight);
    }
    const int64_t f = voxel.z + (s > tau ? kFreeSpaceStep : -kFreeSpaceStep);
    voxel.x = saturated<Component>(newA);
    voxel.y = saturated<Component>(newW);
    voxel.z = saturated<Component>(f);
}

template <typename Voxel>
void TsdfMapper<Voxel>::updateVoxelWithNormal(Voxel& voxel, float d, float z, float tau, float pixelWeight,
                                              const BVVector3<float>& n, const BVVector3<float>& c) const
{
    if (std::isnan(d) || d == kNoDepthMarker)
        return;
    const float s = d - z;
    if (s < -tau)
        return;
    const float m = std::min(tau, s);
    const int64_t q = std::min<int64_t>(int64_t(m * float(kScaledTruncation) * (1.0f / tau)), kScaledTruncation);
    const int64_t f = voxel.z + (s > tau ? kNormalFreeSpaceStep : -kNormalFreeSpaceStep);
    const float length = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    const float cosine = -(n.x * c.x + n.y * c.y + n.z * c.z) / length;
    // A NaN normal or a voxel at the camera centre gives no angle: nothing is stored either.
    if (!(cosine >= kMinViewCosine))
        return;
    const float increment =
        std::exp(-std::fabs(m) * d * pixelWeight) * cosine * float(kScaledTruncation) * kNormalIncrementScale;
    const int64_t t = std::isnan(increment) ? 0 : int64_t(increment);
    int64_t a = voxel.x, w = voxel.y;
    if (t > 0) {
        if (w < 1) {
            a = q;
            w = t;
        } else {
            a = (q * t + a * w) / (w + t);
            w = std::min<int64_t>(w + t, kMaxNormalWeight);
        }
    }
    voxel.x = saturated<Component>(a);
    voxel.y = saturated<Component>(w);
    voxel.z = saturated<Component>(f);
}

// The bilinear depth at a pixel position (pixel centres at +0.5); NaN samples do not count.
float sampleDepthBilinear(const float* image, int32_t width, int32_t height, float column, float row)
{
    const float x = column - 0.5f;
    const float y = row - 0.5f;
    const int32_t x0 = std::clamp(int32_t(x), 0, width - 1);
    const int32_t y0 = std::clamp(int32_t(y), 0, height - 1);
    const bool right = x0 + 1 < width;
    const bool down = y0 + 1 < height;
    const float* top = image + size_t(y0) * size_t(width);
    const float a = top[x0];
    const float b = right ? top[x0 + 1] : a;
    const float c = down ? top[width + x0] : a;
    const float d = right && down ? top[width + x0 + 1] : a;
    // The fractions stay within the cell, so positions on the outer half-pixels take the nearest
    // sample instead of extrapolating.
    const float fx = std::clamp(x - float(x0), 0.0f, 1.0f);
    const float fy = std::clamp(y - float(y0), 0.0f, 1.0f);
    const float samples[4] = {a, b, c, d};
    const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float sum = 0.0f, total = 0.0f;
    for (int i = 0; i < 4; ++i)
        if (!std::isnan(samples[i])) {
            sum += weights[i] * samples[i];
            total += weights[i];
        }
    return total > 0.0f ? sum / total : kNaN;
}

namespace {

// Camera coordinates and pixel positions of a row of four voxel centres P = (x[i], y, z) of a
// block. The pose's R·P + t is summed as the pose sums it, ((r0 x + r1 y) + r2 z) + t per
// coordinate with r0..r2 the rotation's columns, from the products r0 x (for the four x), r1 y and
// r2 z made once per block and row, so every value is the one the pose and the pinhole projection
// (fx X / Z + cx) give for that voxel alone.
struct VoxelRow {
    float x[4], y[4], z[4];
    float column[4], row[4];
};

inline void projectVoxelRow(const float* rx, const float* ry, const float* rz, const float* by, const float* cz,
                            const float* t, float fx, float fy, float cx, float cy, VoxelRow& out)
{
#if defined(__SSE2__)
    const __m128 x = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(rx), _mm_set1_ps(by[0])), _mm_set1_ps(cz[0])),
                                _mm_set1_ps(t[0]));
    const __m128 y = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(ry), _mm_set1_ps(by[1])), _mm_set1_ps(cz[1])),
                                _mm_set1_ps(t[1]));
    const __m128 z = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(rz), _mm_set1_ps(by[2])), _mm_set1_ps(cz[2])),
                                _mm_set1_ps(t[2]));
    _mm_storeu_ps(out.x, x);
    _mm_storeu_ps(out.y, y);
    _mm_storeu_ps(out.z, z);
    _mm_storeu_ps(out.column, _mm_add_ps(_mm_div_ps(_mm_mul_ps(_mm_set1_ps(fx), x), z), _mm_set1_ps(cx)));
    _mm_storeu_ps(out.row, _mm_add_ps(_mm_div_ps(_mm_mul_ps(_mm_set1_ps(fy), y), z), _mm_set1_ps(cy)));
#else
    for (int i = 0; i < 4; ++i) {
        out.x[i] = rx[i] + by[0] + cz[0] + t[0];
        out.y[i] = ry[i] + by[1] + cz[1] + t[1];
        out.z[i] = rz[i] + by[2] + cz[2] + t[2];
        out.column[i] = fx * out.x[i] / out.z[i] + cx;
        out.row[i] = fy * out.y[i] / out.z[i] + cy;
    }
#endif
}

} // namespace

template <typename Voxel>
void TsdfMapper<Voxel>::integrateBlockRange(size_t first, size_t end, const KernelInputs& in)
{
    const KV::Intrinsics& k = in.intrinsics;
    const int32_t width = k.width;
    const int32_t height = k.height;
    const bool distort = options.applyLensDistortion && (k.k1 != 0 || k.k2 != 0 || k.p1 != 0 || k.p2 != 0 || k.k3 != 0);
    const bool radialOnly = k.p1 == 0 && k.p2 == 0 && k.k3 == 0;
    const float voxel = options.voxelSize;
    const float* pose = in.worldToCamera.m; // rotation columns, then the translation

    // The lens model on a pinhole pixel position.
    auto applyDistortion = [&](float& column, float& row) {
        if (radialOnly) {
            const float xn = (column - k.cx) / k.fx;
            const float yn = (row - k.cy) / k.fy;
            const float r2 = xn * xn + yn * yn;
            const float f = 1.0f + k.k1 * r2 + k.k2 * r2 * r2;
            column = f * xn * k.fx + k.cx;
            row = f * yn * k.fy + k.cy;
        } else {
            KV::Intrinsics::distortPixel(column, row, k);
        }
    };
    auto inView = [&](float column, float row) {
        return column >= 0.0f && column < float(width) && row >= 0.0f && row < float(height);
    };
    // Camera coordinates of P and its pixel; false when out of view (or behind the camera).
    auto project = [&](const BVVector3<float>& p, BVVector3<float>& camera, float& column, float& row) {
        camera = in.worldToCamera * p;
        if (!(camera.z > 0.0f))
            return false;
        column = k.fx * camera.x / camera.z + k.cx;
        row = k.fy * camera.y / camera.z + k.cy;
        if (distort)
            applyDistortion(column, row);
        return inView(column, row);
    };
    auto sample = [&](float column, float row) {
        if (options.bilinearDepth)
            return sampleDepthBilinear(in.depth, width, height, column, row);
        return in.depth[size_t(int32_t(row)) * size_t(width) + size_t(int32_t(column))];
    };
    // Applies the rule of this frame to the voxel and the same change to its twin.
    auto update = [&](Voxel& target, Voxel* twin, float d, const BVVector3<float>& camera, float tau, size_t pixel,
                      bool coarse) {
        const Voxel before = target;
        if (pixelWeightImage && pixelNormalImage) {
            if (pixelMaskImage && pixelMaskImage[pixel] == 0)
                return;
            const float* n = pixelNormalImage + 3 * pixel;
            updateVoxelWithNormal(target, d, camera.z, tau, pixelWeightImage[pixel], {n[0], n[1], n[2]}, camera);
        } else {
            const float weight = coarse && pixelWeightImage ? pixelWeightImage[pixel] : kNaN;
            updateVoxel(target, d, camera.z, tau, in.discontinuity[pixel] != 0, weight);
        }
        if (twin) {
            twin->x = saturated<Component>(int64_t(twin->x) + int64_t(target.x) - int64_t(before.x));
            twin->y = saturated<Component>(int64_t(twin->y) + int64_t(target.y) - int64_t(before.y));
            twin->z = saturated<Component>(int64_t(twin->z) + int64_t(target.z) - int64_t(before.z));
        }
    };
    const bool bounded[3] = {!unbounded && options.volumeBoundsInVoxels[0] > 0,
                             !unbounded && options.volumeBoundsInVoxels[1] > 0,
                             !unbounded && options.volumeBoundsInVoxels[2] > 0};

    for (size_t position = first; position < end; ++position) {
        Block& block = blocks[position];
        if (block.stamp != in.stamp)
            continue;
        Block* twin = nullptr;
        if (in.second) {
            const auto found = in.second->blockIndex.find(block.index);
            if (found != in.second->blockIndex.end())
                twin = &in.second->blocks[size_t(found->second)];
        }
        BVVector3<float> camera;
        float column, row;
        const BVVector3<float> centre{(float(block.index.x) + 0.5f) * kBlockEdge * voxel,
                                      (float(block.index.y) + 0.5f) * kBlockEdge * voxel,
                                      (float(block.index.z) + 0.5f) * kBlockEdge * voxel};
        if (project(centre, camera, column, row)) {
            const float d = sample(column, row);
            if (!std::isnan(d) && !rejectsDepth(block.closestDepth, d)) {
                const float tau = truncationFor(d, block);
                block.closestDepth = std::min(block.closestDepth, d);
                const size_t pixel = size_t(int32_t(row)) * size_t(width) + size_t(int32_t(column));
                update(block.coarse(), twin ? &twin->coarse() : nullptr, d, camera, tau, pixel, true);
            }
        }
        if (block.coarseOnly)
            continue;
        if (twin && twin->coarseOnly)
            twin->coarseOnly = false;

        // Voxel centres per axis, those beyond a bound left out, and the rotation's products with
        // them: R·P = r0 x + r1 y + r2 z with r0..r2 the rotation's columns.
        const int32_t origin[3] = {kBlockEdge * block.index.x, kBlockEdge * block.index.y,
                                   kBlockEdge * block.index.z};
        float centres[3][kBlockEdge];
        bool kept[3][kBlockEdge];
        for (int axis = 0; axis < 3; ++axis)
            for (int i = 0; i < kBlockEdge; ++i) {
                const int32_t v = origin[axis] + i;
                centres[axis][i] = (float(v) + 0.5f) * voxel;
                kept[axis][i] = !(bounded[axis] && v > boundsInVoxels[size_t(axis)]);
            }
        float rx[3][kBlockEdge];
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < kBlockEdge; ++i)
                rx[r][i] = pose[r] * centres[0][i];
        // First every voxel's camera coordinates and pixel, and the depths under them (loads that
        // do not wait for each other), then the updates in voxel order.
        VoxelRow lanes[kBlockEdge * kBlockEdge];
        int32_t pixels[kFineVoxels];
        float depths[kFineVoxels];
        int32_t seen = 0; // voxels with a pixel
        uint8_t voxelOf[kFineVoxels];
        for (int z = 0; z < kBlockEdge; ++z) {
            if (!kept[2][z])
                continue;
            const float cz[3] = {pose[6] * centres[2][z], pose[7] * centres[2][z], pose[8] * centres[2][z]};
            for (int y = 0; y < kBlockEdge; ++y) {
                if (!kept[1][y])
                    continue;
                const float by[3] = {pose[3] * centres[1][y], pose[4] * centres[1][y], pose[5] * centres[1][y]};
                VoxelRow& lane = lanes[y + kBlockEdge * z];
                projectVoxelRow(rx[0], rx[1], rx[2], by, cz, pose + 9, k.fx, k.fy, k.cx, k.cy, lane);
                for (int x = 0; x < kBlockEdge; ++x) {
                    if (!kept[0][x] || !(lane.z[x] > 0.0f))
                        continue;
                    column = lane.column[x];
                    row = lane.row[x];
                    if (distort) {
                        applyDistortion(column, row);
                        lane.column[x] = column;
                        lane.row[x] = row;
                    }
                    if (!inView(column, row))
                        continue;
                    pixels[seen] = int32_t(row) * width + int32_t(column);
                    voxelOf[seen] = uint8_t(x + kBlockEdge * y + kBlockEdge * kBlockEdge * z);
                    ++seen;
                }
            }
        }
        if (options.bilinearDepth) {
            for (int32_t i = 0; i < seen; ++i) {
                const VoxelRow& lane = lanes[voxelOf[i] / kBlockEdge];
                const int x = voxelOf[i] % kBlockEdge;
                depths[i] = sampleDepthBilinear(in.depth, width, height, lane.column[x], lane.row[x]);
            }
        } else {
            for (int32_t i = 0; i < seen; ++i)
                depths[i] = in.depth[size_t(pixels[i])];
        }
        for (int32_t i = 0; i < seen; ++i) {
            const float d = depths[i];
            if (std::isnan(d) || rejectsDepth(block.closestDepth, d))
                continue;
            const int voxelIndex = voxelOf[i];
            const VoxelRow& lane = lanes[voxelIndex / kBlockEdge];
            const int x = voxelIndex % kBlockEdge;
            const float tau = truncationFor(d, block);
            update(block.voxels[size_t(1 + voxelIndex)], twin ? &twin->voxels[size_t(1 + voxelIndex)] : nullptr, d,
                   {lane.x[x], lane.y[x], lane.z[x]}, tau, size_t(pixels[i]), false);
        }
    }
}

#define KV_TSDF_KERNEL_MEMBERS(V)                                                                               \
    template float TsdfMapper<V>::truncationFor(float, const Block&) const;                                    \
    template bool TsdfMapper<V>::rejectsDepth(float, float) const;                                             \
    template void TsdfMapper<V>::updateVoxel(V&, float, float, float, bool, float) const;                      \
    template void TsdfMapper<V>::updateVoxelWithNormal(V&, float, float, float, float, const BVVector3<float>&, \
                                                       const BVVector3<float>&) const;                          \
    template void TsdfMapper<V>::integrateBlockRange(size_t, size_t, const KernelInputs&);

KV_TSDF_KERNEL_MEMBERS(BVVector3<short>)
KV_TSDF_KERNEL_MEMBERS(BVVector3<int>)

} // namespace bv
