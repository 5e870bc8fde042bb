#pragma once

// Rectification of the camera images of a multi-camera frame through the cameras' warp grids.
// GpuRectifier is what the frame preprocessor drives; WarpGridRectifier is the built-in one: it
// warps on the GPU when the CUDA back end is built and a device is present, else on the CPU.

#include "calibration/preprocess/RectifiedCameraModel.h"

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {
class MultiCameraColorFrame;
}

struct GpuRectifierParameters
{
    bool enabled = true;
    std::int32_t poolSize = 6;      // output images kept per camera for reuse
    bool halfSizeOutput = false;    // also make a half-size copy of wide outputs
    std::int32_t halfSizeThreshold = 960; // pixels: sources wider than this get the copy
    bool rectifierFlag = true;
    float rectificationParameters[3] = {0.0f, 0.0f, 1.0f};
};

using RectifiedCameraModels = std::vector<std::shared_ptr<const RectifiedCameraModel>>;

class GpuRectifier
{
public:
    // One rectified image per camera (the half-size copy when one was made).
    using Output = std::vector<std::shared_ptr<CameraImage>>;

    virtual ~GpuRectifier() = default;
    // Rectifies source image i of frame for camera model i, for as many cameras as there are
    // both models and sources.
    virtual Output process(const bv::MultiCameraColorFrame& frame,
                           const std::vector<std::shared_ptr<CameraImage>>& sources) = 0;
};

class WarpGridRectifier : public GpuRectifier
{
public:
    WarpGridRectifier(RectifiedCameraModels models, const GpuRectifierParameters& parameters);

    // Each output carries the source's metadata with the target camera as its intrinsics, the
    // camera's rig pose and no fisheye model. An output image is reused once nobody else holds
    // it. Sources that are not 8-bit images of at least 2 × 2 pixels give a null entry.
    Output process(const bv::MultiCameraColorFrame& frame,
                   const std::vector<std::shared_ptr<CameraImage>>& sources) override;

private:
    std::shared_ptr<CameraImage> freeImage(std::vector<std::shared_ptr<CameraImage>>& pool);

    RectifiedCameraModels m_models;
    GpuRectifierParameters m_parameters;
    std::vector<std::vector<std::shared_ptr<CameraImage>>> m_fullPools;
    std::vector<std::vector<std::shared_ptr<CameraImage>>> m_halfPools;
    std::int64_t m_gpuImages = 0;
};
