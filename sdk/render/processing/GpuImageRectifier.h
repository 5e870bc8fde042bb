#pragma once

// The GL rectifier of the multi-camera frame preprocessor: warps every 8-bit camera image of a
// frame through its camera's rectification mesh on the GPU and, for wide images, also makes a
// half-size copy, without waiting for the GPU. Per camera it uploads the image through a
// pixel-unpack buffer into a texture, draws the camera's mesh into an off-screen target, starts
// an asynchronous read of the target into a pixel-pack buffer from a pool, and finally places
// one fence behind all of the frame's reads. The images it hands out hold no pixels yet: their
// preReadCallback (the wait hook) completes the read on whatever thread calls it, and the
// RectifiedImages records of lastImages() also offer a poll that never blocks.
//
// process runs on the frame thread with the rectifier's GL context current (the context current
// at construction, unless the rectifier was asked to make its own). The hooks run on any thread:
// they enter a context of the same share group through a GLContextGuard.

#include "calibration/preprocess/GpuRectifier.h"
#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace bv {

class GLContextGuard;
class GLFrameFence;
class GLPixelBuffer;
class OpenGLContextWrapper;
class ReadbackRequest;
class TextureCopyShader;
template <typename T>
class ObjectPool;

// A camera's rectification mesh: positions in clip space of the rectified image and texture
// coordinates in the source image (x, y pairs each), triangles of 16-bit indices. Built from the
// camera's warp grid: node (i, j) lies at target point (i·W/(columns − 1), j·H/(rows − 1)) and
// looks up the source at its grid position over the calibrated fisheye size; cells with a node
// outside the fisheye model's reach (NaN) are left out. Empty for a grid of more than 65536
// nodes or without a size.
struct RectificationMesh
{
    std::vector<float> positions;
    std::vector<float> textureCoordinates;
    std::vector<uint16_t> indices;
};
RectificationMesh rectificationMeshOf(const RectifiedCameraModel& model);

// The outputs of one camera of one frame.
struct RectifiedImages
{
    std::shared_ptr<const RectifiedCameraModel> camera;
    std::shared_ptr<CameraImage> downstream; // the half-size image when one was made, else full
    std::shared_ptr<CameraImage> full;
    std::shared_ptr<ReadbackRequest> fullRead;
    std::shared_ptr<ReadbackRequest> halfRead; // null without a half-size image

    // True when every read of the camera has its pixels in place; never blocks.
    bool poll() const;
    // Completes every read of the camera, waiting for the GPU where needed.
    void wait() const;
};

class GpuImageRectifier : public GpuRectifier
{
public:
    // Makes the frame's fence; tests script one that signals when they say.
    using FenceFactory = std::function<std::shared_ptr<GLFrameFence>(const std::shared_ptr<GLContextGuard>&)>;

    // Builds every GL resource. With useCurrentContext the caller's current context is the
    // rectifier's; otherwise it makes a context of its own that shares with the current one (or
    // with none) and leaves the caller's context current. ready() tells whether it succeeded.
    GpuImageRectifier(RectifiedCameraModels cameras, const GpuRectifierParameters& parameters,
                      bool useCurrentContext = true);
    // Releases the GL resources with the rectifier's context current (made current when it is
    // not and can be). Images handed out stay valid: their buffers live on in the share group.
    ~GpuImageRectifier() override;
    GpuImageRectifier(const GpuImageRectifier&) = delete;
    GpuImageRectifier& operator=(const GpuImageRectifier&) = delete;

    bool ready() const { return m_ready; }

    // Rectifies source i for camera i, for as many cameras as there are both cameras and
    // sources. Sources are expected at the camera's rectified size: the upload copies that much
    // of the source, row by row at the source's stride, and the output has the source's size
    // (targets for a size met for the first time are made then). A camera whose source is
    // missing, not whole, or smaller than the camera's rectified size is refused: its entry is
    // null and its id −1. Output i is the camera's downstream image; the images get their
    // pixels through their hooks.
    Output process(const MultiCameraColorFrame& frame, const std::vector<std::shared_ptr<CameraImage>>& sources) override;

    // Per camera of the last process: the GL name of the pixel-pack buffer of its last read
    // (the half-size one when made), −1 when refused.
    const std::vector<int32_t>& lastReadbackIds() const { return m_lastIds; }
    // Per camera of the last process: its outputs (null when refused).
    const std::vector<std::shared_ptr<RectifiedImages>>& lastImages() const { return m_lastImages; }
    // Read-back buffers the pool holds (free or in use).
    size_t readbackBufferCount() const;
    // Pairs of targets made so far (one per source size).
    size_t targetSizeCount() const { return m_targets.size(); }
    void setFenceFactory(FenceFactory factory) { m_fenceFactory = std::move(factory); }

private:
    struct TargetPair
    {
        RenderTarget full;
        RenderTarget half;
    };
    struct CameraResources
    {
        TextureObject texture;
        std::unique_ptr<GLPixelBuffer> upload;
    };

    TargetPair* targetsFor(int32_t width, int32_t height);
    bool upload(size_t camera, const CameraImage& source);
    void releaseGL();

    RectifiedCameraModels m_cameras;
    GpuRectifierParameters m_parameters;
    bool m_ready = false;
    OpenGLContextWrapper* m_context = nullptr;
    bool m_ownContext = false;
    std::shared_ptr<GLContextGuard> m_guard;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<TargetPair>> m_targets;
    std::vector<CameraResources> m_resources;
    std::unique_ptr<ObjectPool<GLPixelBuffer>> m_pool;
    std::unique_ptr<TextureCopyShader> m_program;
    FenceFactory m_fenceFactory;
    std::vector<int32_t> m_lastIds;
    std::vector<std::shared_ptr<RectifiedImages>> m_lastImages;
};

// Makes the preprocessor use the GL rectifier and feature stage when a GL context is current
// where a rig is built or a preprocessor made; otherwise the built-in WarpGridRectifier stays and
// no feature stage is made. The library installs them when it is loaded.
void registerGpuPreprocessorStages();

} // namespace bv
