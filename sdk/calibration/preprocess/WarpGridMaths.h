#pragma once

// The per-pixel maths of fisheye rectification, shared by the CPU path and the CUDA kernel: the
// Kannala-Brandt projection, the lookup of a target pixel's source position in a coarse warp grid
// and the bilinear sample of an 8-bit image. Compiled by nvcc these are host and device
// functions; a C++ compiler sees plain inline functions. Coordinates follow KV::Intrinsics: pixel
// (i, j) has its centre at (i + 0.5, j + 0.5).

#include <cmath>
#include <cstdint>

#if defined(__CUDACC__)
#define KV_HOST_DEVICE __host__ __device__
#else
#define KV_HOST_DEVICE
#endif

// A Kannala-Brandt camera: θd = θ·(1 + k1·θ² + k2·θ⁴ + k3·θ⁶ + k4·θ⁸), pixel = f·θd·(x, y)/r + c.
struct KannalaBrandtModel
{
    float fx, fy, cx, cy, k1, k2, k3, k4;
};

// A grid of columns × rows source positions (x, y interleaved) over the target image: node (i, j)
// holds the source position of the target point (i·stepX, j·stepY).
struct WarpGridView
{
    const float* nodes;
    std::int32_t columns;
    std::int32_t rows;
    float stepX;
    float stepY;
};

// The fisheye pixel of the ray (x, y, z) in the camera's frame. A ray along the optical axis maps
// to the principal point.
KV_HOST_DEVICE inline void projectKannalaBrandt(const KannalaBrandtModel& m, double x, double y,
                                                double z, float& u, float& v)
{
    const double r = sqrt(x * x + y * y);
    if (r < 1e-12) {
        u = m.cx;
        v = m.cy;
        return;
    }
    const double theta = atan2(r, z);
    const double t2 = theta * theta;
    const double thetaD =
        theta * (1.0 + t2 * (m.k1 + t2 * (m.k2 + t2 * (m.k3 + t2 * double(m.k4)))));
    u = float(m.fx * thetaD * x / r + m.cx);
    v = float(m.fy * thetaD * y / r + m.cy);
}

// The source position of target point (x, y), bilinear between the four surrounding nodes; points
// beyond the grid take its border cells.
KV_HOST_DEVICE inline void lookUpWarpGrid(const WarpGridView& grid, float x, float y, float& sx,
                                          float& sy)
{
    float gx = x / grid.stepX, gy = y / grid.stepY;
    gx = fminf(fmaxf(gx, 0.0f), float(grid.columns - 1));
    gy = fminf(fmaxf(gy, 0.0f), float(grid.rows - 1));
    std::int32_t i = std::int32_t(gx), j = std::int32_t(gy);
    if (i > grid.columns - 2)
        i = grid.columns - 2;
    if (j > grid.rows - 2)
        j = grid.rows - 2;
    const float ax = gx - float(i), ay = gy - float(j);
    const float* n00 = grid.nodes + 2 * (std::int64_t(j) * grid.columns + i);
    const float* n10 = n00 + 2;
    const float* n01 = n00 + 2 * grid.columns;
    const float* n11 = n01 + 2;
    sx = (1.0f - ay) * ((1.0f - ax) * n00[0] + ax * n10[0]) + ay * ((1.0f - ax) * n01[0] + ax * n11[0]);
    sy = (1.0f - ay) * ((1.0f - ax) * n00[1] + ax * n10[1]) + ay * ((1.0f - ax) * n01[1] + ax * n11[1]);
}

// Bilinear sample of an 8-bit image at (x, y) (pixel-centre convention), rounded; 0 outside the
// image or at a NaN position.
KV_HOST_DEVICE inline std::uint8_t sampleBilinear8(const std::uint8_t* image, std::int64_t stride,
                                                   std::int32_t width, std::int32_t height,
                                                   float x, float y)
{
    const float px = x - 0.5f, py = y - 0.5f;
    if (!(px >= 0.0f && py >= 0.0f && px <= float(width - 1) && py <= float(height - 1)))
        return 0;
    std::int32_t i = std::int32_t(px), j = std::int32_t(py);
    if (i > width - 2)
        i = width > 1 ? width - 2 : 0;
    if (j > height - 2)
        j = height > 1 ? height - 2 : 0;
    const float ax = px - float(i), ay = py - float(j);
    const std::int32_t i1 = width > 1 ? i + 1 : i;
    const std::int64_t j1 = height > 1 ? j + 1 : j;
    const std::uint8_t* r0 = image + std::int64_t(j) * stride;
    const std::uint8_t* r1 = image + j1 * stride;
    const float top = (1.0f - ax) * float(r0[i]) + ax * float(r0[i1]);
    const float bottom = (1.0f - ax) * float(r1[i]) + ax * float(r1[i1]);
    return std::uint8_t((1.0f - ay) * top + ay * bottom + 0.5f);
}

// One target pixel (column, row) of the rectified image; scaleX and scaleY map the grid's source
// positions onto the source image actually given (1 when it has the calibrated size).
KV_HOST_DEVICE inline std::uint8_t rectifyPixel(const WarpGridView& grid, const std::uint8_t* source,
                                                std::int64_t sourceStride, std::int32_t sourceWidth,
                                                std::int32_t sourceHeight, float scaleX,
                                                float scaleY, std::int32_t column, std::int32_t row)
{
    float sx, sy;
    lookUpWarpGrid(grid, float(column) + 0.5f, float(row) + 0.5f, sx, sy);
    return sampleBilinear8(source, sourceStride, sourceWidth, sourceHeight, sx * scaleX,
                           sy * scaleY);
}
