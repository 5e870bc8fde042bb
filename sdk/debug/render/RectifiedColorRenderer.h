#pragma once

// The record with which the engine draws an undistorted colour image from a bi-planar YCbCr
// camera image: the source and output cameras and the GPU part (luma and chroma textures, an
// output target and the rectifying program). Made and destroyed here; drawn with by the engine.

#include "render/shaders/CameraImageShaders.h"

#include <cstdint>
#include <memory>

namespace bv {

class OpenGLContextWrapper;
class RenderTarget;
class TextureObject;

// A camera as the renderer keeps it: size (0 × 0 at start) and a 3 × 3 camera matrix, row by
// row (all NaN at start).
struct RectifiedColorIntrinsics
{
    int32_t width = 0;
    int32_t height = 0;
    float matrix[9];
    RectifiedColorIntrinsics();
};

class RectifiedColorRenderer
{
public:
    struct Gpu
    {
        OpenGLContextWrapper* context = nullptr;
        std::unique_ptr<TextureObject> luma;
        std::unique_ptr<TextureObject> chroma;
        std::unique_ptr<RenderTarget> target; // null until the engine makes one
        RectifiedColorIntrinsics source;
        RectifiedColorIntrinsics output;
        RectifyYCbCrShader shader; // not built until the engine draws
    };

    explicit RectifiedColorRenderer(OpenGLContextWrapper* context);
    // With the GPU part's context current (made current when needed and possible): deletes a
    // built program, releases the target, then the chroma and the luma texture.
    ~RectifiedColorRenderer();
    RectifiedColorRenderer(const RectifiedColorRenderer&) = delete;
    RectifiedColorRenderer& operator=(const RectifiedColorRenderer&) = delete;

    RectifiedColorIntrinsics source;
    RectifiedColorIntrinsics output;
    std::unique_ptr<Gpu> gpu;
};

} // namespace bv
