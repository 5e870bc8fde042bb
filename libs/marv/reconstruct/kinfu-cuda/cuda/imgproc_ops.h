#pragma once

// Per-pixel image operations of the GPU fusion pipeline, shared by the CUDA kernels and the host.
// Depth is 16-bit millimetres (0 = no measurement); points and normals are camera-frame vectors
// (x right, y down, z forward) with NaN marking an undefined pixel; distances are half floats in
// metres along each pixel's ray; rendered images hold one 32-bit pixel whose three low bytes,
// lowest first, are blue, green and red.

#include <marv/reconstruct/kinfu-cuda/cuda/device_views.h>
#include <marv/reconstruct/kinfu-cuda/cuda/half_float.h>

namespace kfusion {
namespace device {

// Largest depth of a 16-bit millimetre image, metres.
constexpr float kMaxMillimetreDepth = 65.535f;
// Largest value the bilateral filter writes, millimetres.
constexpr int kMaxFilteredDepth = 32767;
// Radius of the dilation of the depth border mask, pixels.
constexpr int kBorderDilationRadius = 3;
// Half side of the window of the depth pyramid, pixels of the finer level.
constexpr int kPyramidRadius = 2;

// Metres to millimetres, rounded to nearest: floor(depth · 1000 + 0.5). Depths outside
// (0, 65.535] metres, and NaN, have no 16-bit form and give 0 (no measurement).
KF_HD_INLINE uint16_t metresToMillimetres(float depth)
{
    if (!(depth > 0.0f && depth <= kMaxMillimetreDepth))
        return 0;
    return uint16_t(floorf(depth * 1000.0f + 0.5f));
}

// Distance along the ray of pixel (x, y) of a depth of d millimetres, metres:
// d / 1000 · |((x - cx) / fx, (y - cy) / fy, 1)|; 0 where d is 0.
KF_HD_INLINE float rayDistance(uint16_t d, int x, int y, const Reprojector& reproj)
{
    const float xl = (float(x) - reproj.c.x) * reproj.finv.x;
    const float yl = (float(y) - reproj.c.y) * reproj.finv.y;
    return float(d) * 0.001f * sqrtf(xl * xl + yl * yl + 1.0f);
}

// Bilateral filter of pixel (x, y) over a window of `size` pixels starting at (x - size / 2,
// y - size / 2), clipped to the image: weights exp(-spatial² · sigmaSpace2InvHalf -
// range² · sigmaColor2InvHalf), with the range in millimetres; the weighted mean is rounded and
// clamped to 0..32767.
KF_HD_INLINE uint16_t bilateralPixel(const cuda::PtrStepSz<uint16_t>& src, int x, int y, int size,
                                     float sigmaSpace2InvHalf, float sigmaColor2InvHalf)
{
    const int centre = src(y, x);
    const int x0 = x - size / 2 > 0 ? x - size / 2 : 0;
    const int y0 = y - size / 2 > 0 ? y - size / 2 : 0;
    const int x1 = x - size / 2 + size < src.cols ? x - size / 2 + size : src.cols;
    const int y1 = y - size / 2 + size < src.rows ? y - size / 2 + size : src.rows;
    float sum = 0.0f, weights = 0.0f;
    for (int cy = y0; cy < y1; ++cy) {
        const uint16_t* row = src.ptr(cy);
        for (int cx = x0; cx < x1; ++cx) {
            const int value = row[cx];
            const float space2 = float((x - cx) * (x - cx) + (y - cy) * (y - cy));
            const float color2 = float((centre - value) * (centre - value));
            const float weight = expf(-(space2 * sigmaSpace2InvHalf + color2 * sigmaColor2InvHalf));
            sum += float(value) * weight;
            weights += weight;
        }
    }
    // An empty window or sigmas that are not numbers leave the pixel as it is.
    if (!(weights > 0.0f))
        return uint16_t(centre);
    const float mean = sum / weights;
    if (isNaN(mean))
        return uint16_t(centre);
    const int result = roundToInt(mean);
    return uint16_t(result < 0 ? 0 : (result > kMaxFilteredDepth ? kMaxFilteredDepth : result));
}

// Depth border: 1 where the depth is missing or jumps by more than an eighth of itself to its
// lower-right neighbour (the last row and column compare with the nearest pixel inside).
KF_HD_INLINE uint8_t depthBorderPixel(const cuda::PtrStepSz<uint16_t>& depth, int x, int y)
{
    const int d = depth(y, x);
    if (d == 0)
        return 1;
    const int nx = x + 1 < depth.cols ? x + 1 : x;
    const int ny = y + 1 < depth.rows ? y + 1 : y;
    const int n = depth(ny, nx);
    const int jump = d > n ? d - n : n - d;
    return jump > (d >> 3) ? 1 : 0;
}

// Dilation of the border mask: 1 when a border pixel lies in the 7 x 7 window around (x, y).
KF_HD_INLINE uint8_t dilatedBorderPixel(const cuda::PtrStepSz<uint8_t>& border, int x, int y)
{
    for (int cy = y - kBorderDilationRadius; cy <= y + kBorderDilationRadius; ++cy)
        for (int cx = x - kBorderDilationRadius; cx <= x + kBorderDilationRadius; ++cx)
            if (border.at(cy, cx) != 0)
                return 1;
    return 0;
}

// Half-size depth: the centre value c = src(2x, 2y) averaged (integer division) with the pixels of
// the 5 x 5 window around it that differ from c by less than `threshold` millimetres.
KF_HD_INLINE uint16_t pyramidPixel(const cuda::PtrStepSz<uint16_t>& src, int x, int y, float threshold)
{
    const int centre = src(2 * y, 2 * x);
    int sum = 0, count = 0;
    for (int cy = 2 * y - kPyramidRadius; cy <= 2 * y + kPyramidRadius; ++cy) {
        for (int cx = 2 * x - kPyramidRadius; cx <= 2 * x + kPyramidRadius; ++cx) {
            if (!src.contains(cy, cx))
                continue;
            const int value = src(cy, cx);
            const int diff = value > centre ? value - centre : centre - value;
            if (float(diff) < threshold) {
                sum += value;
                ++count;
            }
        }
    }
    return uint16_t(count > 0 ? sum / count : centre);
}

// Camera-frame point of pixel (x, y); undefined where the depth is 0.
KF_HD_INLINE Vec4f depthPoint(const cuda::PtrStepSz<uint16_t>& depth, int x, int y, const Reprojector& reproj)
{
    const uint16_t d = depth(y, x);
    if (d == 0)
        return undefinedPoint();
    return makePoint(reproj(x, y, float(d) * 0.001f));
}

// Unit normal of pixel (x, y) from its right and lower neighbours, turned towards the camera;
// undefined in the last row and column and where a neighbour has no depth.
KF_HD_INLINE Vec4f depthNormal(const cuda::PtrStepSz<uint16_t>& depth, int x, int y, const Reprojector& reproj)
{
    if (x + 1 >= depth.cols || y + 1 >= depth.rows)
        return undefinedPoint();
    const Vec4f p = depthPoint(depth, x, y, reproj);
    const Vec4f right = depthPoint(depth, x + 1, y, reproj);
    const Vec4f below = depthPoint(depth, x, y + 1, reproj);
    if (isNaN(p.x) || isNaN(right.x) || isNaN(below.x))
        return undefinedPoint();
    Vec3f n = normalized(cross(xyz(below) - xyz(p), xyz(right) - xyz(p)));
    if (dot(n, xyz(p)) > 0.0f)
        n = n * -1.0f;
    return makePoint(n);
}

// Half-size point and normal maps: the mean of the 2 x 2 block at (2x, 2y), the normal normalised;
// undefined when one of the four points is.
KF_HD_INLINE void resizePointNormal(const cuda::PtrStep<Vec4f>& points, const cuda::PtrStep<Vec4f>& normals,
                                    int x, int y, Vec4f& point, Vec4f& normal)
{
    Vec3f p = makeVec3(0.0f, 0.0f, 0.0f), n = makeVec3(0.0f, 0.0f, 0.0f);
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const Vec4f q = points(2 * y + dy, 2 * x + dx);
            if (isNaN(q.x)) {
                point = undefinedPoint();
                normal = undefinedPoint();
                return;
            }
            p = p + xyz(q);
            n = n + xyz(normals(2 * y + dy, 2 * x + dx));
        }
    }
    point = makePoint(p * 0.25f);
    normal = makePoint(normalized(n));
}

// Grey shading of a surface point: 30 % ambient plus 70 % Lambertian light from `light` (camera
// frame), 1..255 on a surface so that a hit is never black, 0 without one.
KF_HD_INLINE uint32_t shadePixel(const Vec4f& point, const Vec4f& normal, const Vec3f& light)
{
    if (isNaN(point.x) || isNaN(normal.x))
        return 0u;
    const Vec3f toLight = normalized(light - xyz(point));
    float diffuse = dot(xyz(normal), toLight);
    if (isNaN(diffuse) || diffuse < 0.0f)
        diffuse = 0.0f;
    int grey = roundToInt((0.3f + 0.7f * diffuse) * 255.0f);
    grey = grey < 1 ? 1 : (grey > 255 ? 255 : grey);
    const uint32_t g = uint32_t(grey);
    return g | (g << 8) | (g << 16) | 0xFF000000u;
}

// A component in [-1, 1] as a byte 0..255.
KF_HD_INLINE uint32_t unitToByte(float v)
{
    const int c = roundToInt((v * 0.5f + 0.5f) * 255.0f);
    return uint32_t(c < 0 ? 0 : (c > 255 ? 255 : c));
}

// Colour of a normal: x to red, y to green, z to blue; 0 for an undefined normal.
KF_HD_INLINE uint32_t normalColorPixel(const Vec4f& normal)
{
    if (isNaN(normal.x))
        return 0u;
    return unitToByte(normal.z) | (unitToByte(normal.y) << 8) | (unitToByte(normal.x) << 16) | 0xFF000000u;
}

} // namespace device
} // namespace kfusion
