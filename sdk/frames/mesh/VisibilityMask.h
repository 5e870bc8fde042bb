#pragma once

// Masks the pixels of a depth image that a second camera cannot see: each depth point is moved
// into the second camera and z-buffered on its (downscaled) pixel grid; points that land outside
// the grid, behind the camera, or behind another point are hidden.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

class DepthImage;

namespace bv {

// A grid of values with its size and row stride (in values), reallocated only when its size
// changes.
template <typename T>
struct MaskGrid {
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;
    std::vector<T> values;

    void resize(int32_t w, int32_t h)
    {
        if (w == width && h == height)
            return;
        width = w;
        height = h;
        stride = w;
        values.assign(size_t(w) * size_t(h), T());
    }
    T& at(int32_t column, int32_t row) { return values[size_t(row) * size_t(stride) + size_t(column)]; }
};

struct MaskPoint {
    float x, y;
};

// The caller's work record, kept between calls so that a tracker masks every frame without
// allocating.
struct VisibilityMaskWork {
    // 255 for a hidden depth pixel, 0 elsewhere; the depth image's size.
    CameraImage mask;
    // Per target pixel: the depth pixel that owns it, (row << 16) | column, or -1.
    MaskGrid<int32_t> owners;
    // Per target pixel: the owner's depth along the target camera's axis (metres), or NaN.
    MaskGrid<float> depths;
    // Per depth pixel: its undistorted centre (x, y), kept while the depth camera stays the same.
    MaskGrid<MaskPoint> undistortedCentres;
    KV::Intrinsics undistortedFor;
};

// Marks in work.mask the pixels of depth (millimetres; NaN or ≤ 0 = no measurement, left 0) that
// the target camera does not see. targetFromSource moves points of the depth camera (metres)
// into the target camera; the target grid is targetIntrinsics' size divided by downscale. A
// point nearer than the one already on its target pixel takes the pixel and hides that one; a
// point as far or farther is hidden. False, with the mask all 0, when downscale is below 1, the
// depth image's buffer does not hold its rows or it is wider or taller than 65535 pixels.
bool rasterizeMaskImage(VisibilityMaskWork& work, const DepthImage& depth,
                        const KV::Intrinsics& sourceIntrinsics, const Pose3f& targetFromSource,
                        const KV::Intrinsics& targetIntrinsics, int32_t downscale);

} // namespace bv
