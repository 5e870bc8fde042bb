#pragma once

// Pinhole intrinsics of the GPU fusion library, in pixels of the image they describe.

#include <marv/reconstruct/kinfu-cuda/cuda/device_views.h>

namespace kfusion {

struct CameraIntrinsics
{
    float fx, fy, cx, cy;

    // All four NaN: intrinsics that were not set yet.
    CameraIntrinsics();
    CameraIntrinsics(float fx, float fy, float cx, float cy);

    // The intrinsics of pyramid level `level`, whose images are 2^level times smaller: all four
    // values divided by 2^level, the principal point included.
    CameraIntrinsics atLevel(int level) const;

    device::PinholeProjector projector() const { return device::PinholeProjector{{fx, fy}, {cx, cy}}; }
    device::Reprojector reprojector() const { return device::Reprojector{{1.0f / fx, 1.0f / fy}, {cx, cy}}; }
};

} // namespace kfusion
