#pragma once

// The TSDF volume of the GPU fusion: voxel encoding, integration of one distance image and ray
// casting, written once for the CUDA kernels and the host. Each kernel thread runs one of the
// per-column or per-pixel functions below.
//
// Volume coordinates are metres from the corner of voxel (0, 0, 0); voxel (x, y, z) is centred at
// ((x, y, z) + 0.5) · voxel size and stored at index x + dims.x · (y + dims.y · z). A voxel is 32
// bits: the truncated signed distance in [-1, 1] as a half float in the low 16 bits, the
// accumulated weight as a half float in the high 16 bits. A cleared voxel is all zero (distance 0,
// weight 0, never observed).

#include <marv/reconstruct/kinfu-cuda/cuda/device_views.h>
#include <marv/reconstruct/kinfu-cuda/cuda/half_float.h>

namespace kfusion {
namespace device {

// Depth at which one observation adds the full weight increment, metres.
constexpr float kFullWeightDepth = 0.4f;

KF_HD_INLINE uint32_t packVoxel(float tsdf, float weight)
{
    return uint32_t(floatToHalf(tsdf)) | (uint32_t(floatToHalf(weight)) << 16);
}
KF_HD_INLINE float voxelTsdf(uint32_t voxel) { return halfToFloat(uint16_t(voxel & 0xFFFFu)); }
KF_HD_INLINE float voxelWeight(uint32_t voxel) { return halfToFloat(uint16_t(voxel >> 16)); }

// Weight one observation at distance `dist` (metres along the ray, > 0) adds: 1 on a depth border,
// else 1 + int((maxIncrement - 1) · 0.4 / dist), at most maxIncrement. A surface seen from 0.4 m or
// closer adds the full increment, one seen from 2 m about a fifth of it.
KF_HD_INLINE int observationWeight(float dist, bool onDepthBorder, int maxIncrement)
{
    if (onDepthBorder)
        return 1;
    const float extra = float(maxIncrement - 1) * kFullWeightDepth / dist;
    if (extra >= float(maxIncrement - 1))
        return maxIncrement;
    return 1 + int(extra);
}

// Weighted running mean of one voxel: tsdf' = (tsdf0 · w0 + tsdf · w) / (w0 + w) and
// weight' = min(w0 + w, maxWeight).
KF_HD_INLINE uint32_t fuseVoxel(uint32_t voxel, float tsdf, int weight, int maxWeight)
{
    const float oldTsdf = voxelTsdf(voxel);
    const float oldWeight = voxelWeight(voxel);
    const float sum = oldWeight + float(weight);
    const float newTsdf = (oldTsdf * oldWeight + tsdf * float(weight)) / sum;
    const float newWeight = sum < float(maxWeight) ? sum : float(maxWeight);
    return packVoxel(newTsdf, newWeight);
}

// The device form of the volume, passed by value to every kernel.
struct TsdfVolume
{
    uint32_t* data;
    Vec3i dims;
    Vec3f voxel_size;  // metres
    float trunc_dist;  // metres
    int max_weight;
    int weight_scale;  // largest weight one observation adds

    KF_HOST_DEVICE size_t index(int x, int y, int z) const
    {
        return size_t(x) + size_t(dims.x) * (size_t(y) + size_t(dims.y) * size_t(z));
    }
    KF_HOST_DEVICE uint32_t* voxel(int x, int y, int z) const { return data + index(x, y, z); }
};

// Thread (x, y) of the clear kernel: empties the column of voxels at (x, y).
KF_HD_INLINE void clearColumn(const TsdfVolume& volume, int x, int y)
{
    if (x >= volume.dims.x || y >= volume.dims.y)
        return;
    for (int z = 0; z < volume.dims.z; ++z)
        *volume.voxel(x, y, z) = 0u;
}

// Fusion of one distance image (half floats, metres from the camera centre along each pixel's
// ray, 0 = no measurement) seen from the camera `vol2cam` maps volume coordinates into.
struct TsdfIntegrator
{
    Aff3f vol2cam;
    PinholeProjector proj;
    Vec2i dists_size;     // columns, rows
    float tranc_dist_inv; // 1 / truncation distance

    // Thread (x, y) of the integration kernel: walks the voxel column at (x, y). For a voxel whose
    // centre v (camera frame) projects onto a pixel with distance D: sdf = D - |v|; voxels more
    // than one truncation distance behind the surface are left alone, the others fuse
    // min(1, sdf / truncation) with the pixel's weight (observationWeight, 1 where `border` is set).
    KF_HOST_DEVICE void integrateColumn(const TsdfVolume& volume, const cuda::PtrStepSz<uint16_t>& dists,
                                        const cuda::PtrStepSz<uint8_t>& border, int x, int y) const
    {
        if (x >= volume.dims.x || y >= volume.dims.y)
            return;
        const float vx = (float(x) + 0.5f) * volume.voxel_size.x;
        const float vy = (float(y) + 0.5f) * volume.voxel_size.y;
        // Camera-frame position of voxel (x, y, 0) and its step along z.
        const Vec3f start = vol2cam * makeVec3(vx, vy, 0.5f * volume.voxel_size.z);
        const Vec3f stepZ = makeVec3(vol2cam.R.rows[0].z, vol2cam.R.rows[1].z, vol2cam.R.rows[2].z) *
                            volume.voxel_size.z;
        const float truncDist = volume.trunc_dist;
        for (int z = 0; z < volume.dims.z; ++z) {
            const Vec3f v = start + stepZ * float(z);
            if (!(v.z > 0.0f))
                continue;
            const Vec2f pixel = proj(v);
            const int u = roundToInt(pixel.x);
            const int r = roundToInt(pixel.y);
            if (u < 0 || r < 0 || u >= dists_size.x || r >= dists_size.y)
                continue;
            const float dist = halfToFloat(dists.at(r, u));
            if (!(dist > 0.0f)) // no measurement
                continue;
            const float sdf = dist - norm(v);
            if (sdf < -truncDist)
                continue;
            const float tsdf = fminf(1.0f, sdf * tranc_dist_inv);
            const int weight = observationWeight(dist, border.at(r, u) != 0, volume.weight_scale);
            uint32_t* voxel = volume.voxel(x, y, z);
            *voxel = fuseVoxel(*voxel, tsdf, weight, volume.max_weight);
        }
    }
};

// Ray casting of the volume from a camera.
struct TsdfRaycaster
{
    TsdfVolume volume;
    Aff3f cam2vol;         // camera frame to volume coordinates
    Mat33 vol2cam_R;       // inverse of cam2vol's rotation
    Vec3f volume_size;     // metres, dims · voxel size
    Reprojector reproj;
    float time_step;       // metres between samples along a ray
    Vec3f gradient_delta;  // metres, offset of the central differences per axis
    Vec3f voxel_size_inv;

    // Trilinear sample of the distance field at p (volume coordinates), between the centres of the
    // eight voxels around p. Voxels never observed count as distance 0, which keeps the sign of
    // the observed ones, so a surface next to unobserved space (at silhouettes, at the edge of the
    // view) is still found. NaN outside the grid and where none of the eight was observed.
    KF_HOST_DEVICE float sample(const Vec3f& p) const
    {
        const float gx = p.x * voxel_size_inv.x - 0.5f;
        const float gy = p.y * voxel_size_inv.y - 0.5f;
        const float gz = p.z * voxel_size_inv.z - 0.5f;
        const float fx0 = floorf(gx), fy0 = floorf(gy), fz0 = floorf(gz);
        // The comparison also refuses NaN.
        if (!(fx0 >= 0.0f && fy0 >= 0.0f && fz0 >= 0.0f && fx0 < float(volume.dims.x - 1) &&
              fy0 < float(volume.dims.y - 1) && fz0 < float(volume.dims.z - 1)))
            return quietNaN();
        const int x = int(fx0), y = int(fy0), z = int(fz0);
        const float a = gx - fx0, b = gy - fy0, c = gz - fz0;
        const size_t dy = size_t(volume.dims.x);
        const size_t dz = size_t(volume.dims.x) * size_t(volume.dims.y);
        const uint32_t* v = volume.voxel(x, y, z);
        const uint32_t corners[8] = {v[0], v[1], v[dy], v[dy + 1], v[dz], v[dz + 1], v[dz + dy], v[dz + dy + 1]};
        float t[8];
        bool observed = false;
        for (int i = 0; i < 8; ++i) {
            observed = observed || (corners[i] >> 16) != 0u; // a non-zero weight
            t[i] = voxelTsdf(corners[i]);
        }
        if (!observed)
            return quietNaN();
        const float c00 = t[0] + (t[1] - t[0]) * a;
        const float c10 = t[2] + (t[3] - t[2]) * a;
        const float c01 = t[4] + (t[5] - t[4]) * a;
        const float c11 = t[6] + (t[7] - t[6]) * a;
        const float c0 = c00 + (c10 - c00) * b;
        const float c1 = c01 + (c11 - c01) * b;
        return c0 + (c1 - c0) * c;
    }

    // Entry and exit distances of the ray origin + t · dir through the box [0, volume_size];
    // false when the ray misses it or the box lies behind the origin.
    KF_HOST_DEVICE bool clipRay(const Vec3f& origin, const Vec3f& dir, float& tEnter, float& tExit) const
    {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {dir.x, dir.y, dir.z};
        const float size[3] = {volume_size.x, volume_size.y, volume_size.z};
        float lo = 0.0f, hi = 3.4e38f;
        for (int a = 0; a < 3; ++a) {
            if (d[a] == 0.0f) {
                if (o[a] < 0.0f || o[a] > size[a])
                    return false;
                continue;
            }
            float t0 = (0.0f - o[a]) / d[a];
            float t1 = (size[a] - o[a]) / d[a];
            if (t0 > t1) {
                const float s = t0;
                t0 = t1;
                t1 = s;
            }
            lo = fmaxf(lo, t0);
            hi = fminf(hi, t1);
        }
        tEnter = lo;
        tExit = hi;
        return lo < hi;
    }

    // Unit normal of the distance field at p by central differences (towards free space, that is
    // towards the cameras that observed the surface); NaN when a sample is missing.
    KF_HOST_DEVICE Vec3f gradientNormal(const Vec3f& p) const
    {
        const Vec3f dx = makeVec3(gradient_delta.x, 0.0f, 0.0f);
        const Vec3f dy = makeVec3(0.0f, gradient_delta.y, 0.0f);
        const Vec3f dz = makeVec3(0.0f, 0.0f, gradient_delta.z);
        const Vec3f g = makeVec3(sample(p + dx) - sample(p - dx), sample(p + dy) - sample(p - dy),
                                 sample(p + dz) - sample(p - dz));
        return normalized(g);
    }

    // Marches the ray of pixel (x, y) and finds the first crossing of the zero level from positive
    // (free space) to negative. On success writes the surface point and its normal in the camera
    // frame and returns true. A crossing from negative to positive (the back of a surface) ends the
    // march without a hit.
    //
    // The march takes steps of time_step through free space (distance 1). Within the truncation
    // band in front of a surface it slows to half a voxel: the observed band behind a surface is
    // only one truncation distance deep, less the voxel that trilinear sampling needs, and a coarse
    // step could jump over it into unobserved space.
    KF_HOST_DEVICE bool castRay(int x, int y, Vec3f& point, Vec3f& normal) const
    {
        const Vec3f origin = cam2vol.t;
        const Vec3f pixelDir = makeVec3((float(x) - reproj.c.x) * reproj.finv.x,
                                        (float(y) - reproj.c.y) * reproj.finv.y, 1.0f);
        const Vec3f dir = normalized(cam2vol.R * pixelDir);
        float tEnter = 0.0f, tExit = 0.0f;
        if (!clipRay(origin, dir, tEnter, tExit))
            return false;
        const float largestInv = fmaxf(voxel_size_inv.x, fmaxf(voxel_size_inv.y, voxel_size_inv.z));
        const float fineStep = fminf(time_step, 0.5f / largestInv);
        if (!(fineStep > 0.0f))
            return false;
        const int maxSteps = int((tExit - tEnter) / fineStep) + 2;
        float time = tEnter;
        float previous = sample(origin + dir * time);
        for (int i = 0; i < maxSteps && time < tExit; ++i) {
            const bool nearSurface = !isNaN(previous) && previous < 1.0f;
            const float step = nearSurface ? fineStep : time_step;
            const float next = time + step;
            const float current = sample(origin + dir * next);
            if (!isNaN(previous) && !isNaN(current)) {
                if (previous > 0.0f && current < 0.0f) {
                    const float tHit = time - step * previous / (current - previous);
                    const Vec3f hit = origin + dir * tHit;
                    const Vec3f n = gradientNormal(hit);
                    if (isNaN(n.x) || isNaN(n.y) || isNaN(n.z))
                        return false;
                    point = vol2cam_R * (hit - origin);
                    normal = vol2cam_R * n;
                    return true;
                }
                if (previous < 0.0f && current > 0.0f)
                    return false;
            }
            previous = current;
            time = next;
        }
        return false;
    }
};

// Depth in millimetres (0..65535) of a camera-frame point, along the optical axis; 0 for points
// behind the camera or beyond the 16-bit range.
KF_HD_INLINE uint16_t depthMillimetresOf(const Vec3f& point)
{
    const float mm = point.z * 1000.0f;
    if (!(mm > 0.0f) || mm >= 65535.5f)
        return 0;
    return uint16_t(roundToInt(mm));
}

} // namespace device
} // namespace kfusion
