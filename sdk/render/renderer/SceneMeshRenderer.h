#pragma once

// The renderer of a scene mesh (the SharedMapMesh of a KV::Scene) for the trackers: draws the
// shared GPU mesh placed where the scene's placement puts it (read under the scene's lock) and
// reads back model depth, on its own GL context; keeps the latest measured depth and colour
// images as textures for the depth-map programs. Drawing is serialised by its drawing lock; the
// image textures by its state lock.

#include "base/geometry/Pose3.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/shaders/DepthShaders.h"

#include <memory>
#include <mutex>
#include <vector>

class CameraImage;
struct SharedMapMesh;

namespace bv {

class SceneMeshRenderer
{
public:
    explicit SceneMeshRenderer(int32_t mode = 2);
    // Releases textures, programs and targets with its context current (restoring the caller's).
    ~SceneMeshRenderer();
    SceneMeshRenderer(const SceneMeshRenderer&) = delete;
    SceneMeshRenderer& operator=(const SceneMeshRenderer&) = delete;

    // Binds the renderer to context (left current) for the scene record, drawing gpuMesh (null:
    // a new one). False when the context cannot be made current.
    bool setContext(OpenGLContextWrapper* context, std::shared_ptr<SharedMapMesh> scene,
                    std::shared_ptr<DoubleBufferedGLMesh> gpuMesh = nullptr);
    // A renderer on a new context sharing with this one's, the same scene and GPU mesh; the
    // caller destroys its context() after it. Restores the calling thread's context.
    std::unique_ptr<SceneMeshRenderer> createSharing();

    // Renders the placed scene mesh with projection and view at the size of the renderer's target
    // (made width × height on first use, 640 × 480 when not given) and writes into depthOut the
    // model depth (metres, NaN where empty) at pixel (x, y), row 0 at the top. depthOut is set to
    // NaN first; false when nothing was drawn or (x, y) lies outside the target.
    bool renderDepthFromPose(const KV::Matrix4& projection, const KV::Matrix4& view, float farValue,
                             float* depthOut, int32_t x, int32_t y);
    // Uploads the measured depth (millimetres, float) and the colour image (four bytes a pixel,
    // may be null) into the renderer's textures with their pose, under the state lock. False for
    // an empty depth image.
    bool updateImageTextures(const DepthImage& depth, const CameraImage* color, const Pose3f& pose);
    // The pose of the images last uploaded (unset before).
    Pose3f imagePose() const;
    // Meshes the last uploaded depth image on the GPU (one vertex per pixel, through the
    // depth-map mesh program) seen through projection × view, renders it into the renderer's
    // target and reads back its depth (metres, rows top first, NaN where empty) over maximumDepth.
    // False without a depth image whose metadata holds intrinsics of its size.
    bool renderDepthMap(const KV::Matrix4& projection, const KV::Matrix4& view, float maximumDepth,
                        std::vector<float>& depthOut);

    OpenGLContextWrapper* context() const { return m_renderer.context(); }
    MeshRendererVboGLES2& meshRenderer() { return m_renderer; }
    const TextureObject& depthTexture() const { return m_depthTexture; }
    const TextureObject& colorTexture() const { return m_colorTexture; }

    const int32_t mode;
    DepthMapMeshShader depthMapMesh;
    DepthMapEdgeShader depthMapEdge;
    DepthMapEdgeHighlightShader depthMapEdgeHighlight;

private:
    void buildDepthGrid(const KV::Intrinsics& intrinsics);

    MeshRendererVboGLES2 m_renderer;
    std::shared_ptr<SharedMapMesh> m_scene;
    std::mutex m_drawLock;
    mutable std::mutex m_stateLock;
    TextureObject m_depthTexture;
    TextureObject m_colorTexture;
    Pose3f m_imagePose;
    // The depth image's pixel grid: viewing rays with texture coordinates, two triangles a cell.
    KV::Intrinsics m_gridIntrinsics;
    uint32_t m_gridVertices = 0;
    uint32_t m_gridIndices = 0;
    int32_t m_gridIndexCount = 0;
    bool m_bound = false;
};

} // namespace bv
