#pragma once

// One camera of a rectification rig: its fisheye model, the pinhole camera it is rectified to,
// its pose and rectifying rotation, and the coarse warp grid that maps every target pixel to the
// fisheye pixel that shows the same ray.

#include "base/geometry/Pose3.h"
#include "calibration/preprocess/WarpGridMaths.h"

#include <KV/Extrinsics.h>
#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

struct RectifiedCameraModel
{
    static constexpr std::int32_t kGridSize = 64;

    KV::KBIntrinsics fisheye;
    KV::Intrinsics target;   // distortion-free pinhole camera of the rectified image
    float pose[7];           // tx, ty, tz, qx, qy, qz, qw of the camera in the rig
    Pose3d rotation;         // rectified-from-camera rotation (translation zero)
    // gridColumns × gridRows source positions (x, y) over the target image, see WarpGridView.
    std::vector<float> grid;
    std::int32_t gridColumns = 0;
    std::int32_t gridRows = 0;

    RectifiedCameraModel();
    WarpGridView gridView() const;
};

// Fills model's columns × rows warp grid (at least 2 × 2) from the fisheye model to the target
// pinhole camera under model.rotation: node (i, j) lies at target point (i·W/(columns − 1),
// j·H/(rows − 1)); its ray K⁻¹·(x, y, 1) is turned back into the raw camera (rotationᵀ) and
// projected by the fisheye model. Rays behind the fisheye camera's reach give NaN nodes.
void buildWarpGrid(RectifiedCameraModel& model, std::int32_t columns, std::int32_t rows,
                   const KV::KBIntrinsics& fisheye, const KV::Intrinsics& target);

// Writes the rectified image of source through model's grid into target (sized to the model's
// target camera, 8-bit), rows split over the global concurrent queue. The source may be a scaled
// copy of the calibrated fisheye image.
void rectifyImageCpu(const RectifiedCameraModel& model, const std::uint8_t* source,
                     std::int64_t sourceStride, std::int32_t sourceWidth,
                     std::int32_t sourceHeight, std::uint8_t* target, std::int64_t targetStride);

// The same on the GPU: false (target untouched) when the CUDA back end is not built or no device
// is present.
bool rectifyImageGpu(const RectifiedCameraModel& model, const std::uint8_t* source,
                     std::int64_t sourceStride, std::int32_t sourceWidth,
                     std::int32_t sourceHeight, std::uint8_t* target, std::int64_t targetStride);
