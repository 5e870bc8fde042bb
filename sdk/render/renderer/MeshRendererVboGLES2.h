#pragma once

// The off-screen mesh renderer: draws the current GPU mesh (a double-buffered set of GL mesh
// buffers another thread may keep replacing) on its own GL context and reads back model depth
// (metres or millimetres, NaN where nothing was drawn), normals and colour images. A renderer made
// by createSharing draws the same GPU mesh on a new context that shares objects with this one's,
// for use on another thread.
//
// Threads: a renderer is used by one thread at a time, with its context current (initialize and
// the destructor make it current themselves). The latest depth, normals and pose are read by
// other threads under their lock.

#include "render/gl/RenderTarget.h"

#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DepthImage;
struct Pose3f;

namespace bv {

class BigMesh;
class DoubleBufferedGLMesh;
class GLMeshBuffers;
class OpenGLContextWrapper;
class ScaledDepthShader;
class ShaderLibrary;

// One keyframe of the projective texturing pass.
struct KeyframeTextureItem {
    bool enabled = false;
    float weight = 1.0f;
    uint32_t colorTexture = 0;  // RGB(A) image of the keyframe, row 0 at the image top
    uint32_t shadowTexture = 0; // depth texture rendered from the keyframe, compare mode on
    KV::Matrix4 keyframeView;   // model space to the keyframe's camera space
};

// A read-back image with the view it was rendered from.
struct RenderedDepth {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> depth;   // metres, row 0 at the image top; NaN where empty
    std::vector<float> normals; // three floats a pixel (eye space); NaN where empty
    KV::Matrix4 projection;
    KV::Matrix4 view;
};

// Decodes an RGBA read-back of a packed-depth target (red × 256 + green code steps, rows bottom
// first) into metres with rows top first, NaN below 1e-5 m; with normals, the eye normals whose
// x and y the blue and alpha bytes hold (three floats a pixel, NaN where empty).
void decodePackedDepthRows(const std::vector<uint8_t>& rgba, int32_t width, int32_t height, float metresPerStep,
                           std::vector<float>& depth, std::vector<float>* normals);

// The OpenGL matrix of a rigid pose (twelve floats, rotation column by column, translation).
KV::Matrix4 matrixOfPose(const Pose3f& pose);

class MeshRendererVboGLES2
{
public:
    // Near and far plane of the depth renders from intrinsics (metres).
    static constexpr float kNearPlane = 0.05f;
    static constexpr float kFarPlane = 20.0f;

    MeshRendererVboGLES2();
    // Releases targets, shaders and the GPU mesh with the renderer's context current, then
    // restores the previous context. The context itself is left to whoever made it.
    ~MeshRendererVboGLES2();
    MeshRendererVboGLES2(const MeshRendererVboGLES2&) = delete;
    MeshRendererVboGLES2& operator=(const MeshRendererVboGLES2&) = delete;

    // Binds the renderer to context (made current on the calling thread and left current), with
    // the given GPU mesh or a new one of its own; builds the programs. False when the context
    // cannot be made current.
    bool initialize(OpenGLContextWrapper* context, std::shared_ptr<DoubleBufferedGLMesh> sharedMesh = nullptr);
    // A new renderer on a new context sharing objects and the GPU mesh with this one's, for
    // another thread; the caller owns it and destroys its context() after it. Null when no
    // context can be made. Restores the calling thread's context.
    std::unique_ptr<MeshRendererVboGLES2> createSharing();

    OpenGLContextWrapper* context() const { return m_context; }
    const std::shared_ptr<DoubleBufferedGLMesh>& gpuMesh() const { return m_gpuMesh; }
    RenderTarget& renderTarget() { return m_target; }
    ShaderLibrary& shaderLibrary() { return *m_shaders; }

    // Uploads mesh into the GPU mesh (mask of GLMeshBuffers bits, replacing what was drawn) and
    // shows it. The renderer's (or a sharing) context is current.
    void uploadMesh(const BigMesh& mesh, uint32_t mask);

    // Draws every used slot of set with the current program: positions on attribute 0 and, with
    // withAttributes, colours, normals and texture coordinates on 1, 2 and 3 when held; the
    // triangles to draw, then the lines to draw when drawLines.
    void drawBufferSet(GLMeshBuffers& set, bool withAttributes, bool drawLines = false);

    // Renders the GPU mesh's depth and normals into target (null: the renderer's own, sized to
    // width × height) and keeps them as the latest depth (metres, NaN where empty) with the view.
    bool renderFromPose(const KV::Matrix4& projection, const KV::Matrix4& view, int32_t width, int32_t height,
                        RenderTarget* target = nullptr);
    // The latest depth of renderFromPose (copied under its lock); false before the first.
    bool latestDepth(RenderedDepth& out) const;

    // Model depth in millimetres for a camera (intrinsics, near 0.05 m, far 20 m) at pose (camera
    // to model), quantised in 65536 steps over depthRange metres; the output gets the
    // intrinsics' size, frame's metadata with the given intrinsics, and NaN where empty.
    bool renderDepthFromPose(RenderTarget* target, const DepthImage& frame, const KV::Intrinsics& intrinsics,
                             const Pose3f& pose, float depthRange, DepthImage& output, void* extra = nullptr);
    // The same with the output's own metadata and depth range farLimit.
    bool renderDepthFromPose(DepthImage& output, const KV::Intrinsics& intrinsics, const Pose3f& pose,
                             float farLimit);

    // Renders the GPU mesh (depth test on, blending off) with the depth encoder (or, with
    // normalShader, the depth-and-normal encoder) over depthRange metres into target (null: the
    // renderer's own, which must be created), reads it back as metres × depthScale (red × 256 +
    // green code steps, rows flipped to top first, values below 1e-5 NaN) into depthOut. Returns
    // the target, or null when nothing was drawn.
    RenderTarget* renderAndReadDepth(const KV::Matrix4& projection, const KV::Matrix4& view, float depthScale,
                                     bool normalShader, float depthRange, RenderTarget* target,
                                     std::vector<float>* depthOut = nullptr);

    // Renders the mesh's depth seen through projection × view into the depth texture of target
    // (a texture-backed framebuffer, made or resized to width × height), the visibility test of
    // projective texturing; the caller's framebuffer and viewport are restored.
    bool renderIntoFramebuffer(RenderTarget& target, const KV::Matrix4& projection, const KV::Matrix4& view,
                               int32_t width, int32_t height);

    // Colours the mesh seen through projection × view by projecting the enabled keyframes (the
    // first four) through keyframeProjection with their shadow maps; target (null: the
    // renderer's own, which must be created) receives the picture, alpha 0 where no keyframe
    // sees the surface. colorOut, when given, receives RGBA rows top first.
    bool renderSubset(const KV::Matrix4& projection, const KV::Matrix4& keyframeProjection,
                      const KV::Intrinsics& keyframeIntrinsics, const KV::Matrix4& view,
                      const KeyframeTextureItem* items, int32_t count, RenderTarget* target,
                      std::vector<uint8_t>* colorOut = nullptr);

    // With the renderer's context current, empties both buffer sets of the GPU mesh; restores
    // the previous context.
    void releaseGpuMesh();

    uint8_t depthTest = 1;
    uint8_t faceCulling = 0;
    uint32_t cullFace;

private:
    bool drawMeshWith(uint32_t program, RenderTarget& target);
    // Draws with a packed-depth encoder into into (an RGBA target) and decodes the read-back.
    bool renderPackedDepth(ScaledDepthShader& shader, const KV::Matrix4& projection, const KV::Matrix4& view,
                           float depthRange, float depthScale, RenderTarget& into, std::vector<float>& depth,
                           std::vector<float>* normals);
    void applyDrawOptions();

    OpenGLContextWrapper* m_context = nullptr;
    std::shared_ptr<DoubleBufferedGLMesh> m_gpuMesh;
    std::unique_ptr<ShaderLibrary> m_shaders;
    RenderTarget m_target;
    bool m_initialised = false;

    mutable std::mutex m_latestMutex;
    RenderedDepth m_latest;
    bool m_hasLatest = false;
};

} // namespace bv
