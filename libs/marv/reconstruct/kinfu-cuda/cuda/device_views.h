#pragma once

// Views of device memory handed to the kernels by value, and the camera records of the kernels.
// A view does not own its memory; its data pointer is a device address (or a host address when
// the kernels run on the host).

#include <marv/reconstruct/kinfu-cuda/cuda/vector_math.h>

#include <stddef.h>

namespace kfusion {
namespace cuda {

// Rows of elements of type T, `step` bytes apart.
template <class T>
struct PtrStep
{
    T* data = nullptr;
    size_t step = 0; // bytes between the starts of two rows

    PtrStep() = default;
    KF_HOST_DEVICE PtrStep(T* d, size_t s) : data(d), step(s) {}

    KF_HOST_DEVICE T* ptr(int row) const
    {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(data) + size_t(row) * step);
    }
    KF_HOST_DEVICE T& operator()(int row, int col) const { return ptr(row)[col]; }
};

// PtrStep with the image size in elements.
template <class T>
struct PtrStepSz : PtrStep<T>
{
    int cols = 0;
    int rows = 0;

    PtrStepSz() = default;
    KF_HOST_DEVICE PtrStepSz(T* d, size_t s, int c, int r) : PtrStep<T>(d, s), cols(c), rows(r) {}

    KF_HOST_DEVICE bool contains(int row, int col) const
    {
        return row >= 0 && col >= 0 && row < rows && col < cols;
    }
    // The element at (row, col), or a zero value outside the image (the border addressing of a
    // point-sampled texture).
    KF_HOST_DEVICE T at(int row, int col) const { return contains(row, col) ? (*this)(row, col) : T(); }
};

// A linear block of `size` elements.
template <class T>
struct PtrSz
{
    T* data = nullptr;
    size_t size = 0;
};

} // namespace cuda

namespace device {

// Projection of camera-frame points (x right, y down, z forward) to pixels: u = fx·x/z + cx.
struct PinholeProjector
{
    Vec2f f; // focal lengths, pixels
    Vec2f c; // principal point, pixels

    KF_HOST_DEVICE Vec2f operator()(const Vec3f& p) const
    {
        return Vec2f{f.x * p.x / p.z + c.x, f.y * p.y / p.z + c.y};
    }
};

// Back-projection of a pixel at depth z to a camera-frame point.
struct Reprojector
{
    Vec2f finv; // 1 / fx, 1 / fy
    Vec2f c;    // principal point, pixels

    KF_HOST_DEVICE Vec3f operator()(int u, int v, float z) const
    {
        return Vec3f{z * (float(u) - c.x) * finv.x, z * (float(v) - c.y) * finv.y, z};
    }
};

} // namespace device
} // namespace kfusion
