#pragma once

// The GL resources of the mixed-reality renderer (KV::PontraEngineRenderer): every lazily built
// program it draws with, an off-screen mesh renderer bound to the renderer's context (its
// program library and buffer-set draw), the live colour camera's exposure gain and a render
// target. renderMesh picks a program from the requested rendering mode and the mesh's attributes.
//
// Threads: everything runs on the thread whose GL context was current at create, with that
// context (or one sharing with it) current. destroy makes the creating context current itself.

#include "render/gl/RenderTarget.h"
#include "render/mixedreality/ExposureGainSettings.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/shaders/KVGLShader.h"
#include "render/shaders/ProjectionShaders.h"

#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>

namespace bv {

class KVGPUMeshData;

// Rendering modes of renderMesh (the exported KV::PontraEngineRenderer::RenderingMode values).
enum MeshRenderingMode : int32_t {
    kRenderXray = 0,           // silhouettes bright, opaque
    kRenderVertexColor = 1,    // per-vertex colour shaded by facing
    kRenderTexture = 2,        // the mesh's YCbCr texture
    kRenderChildren = 3,       // each child mesh, the parent not drawn
    kRenderLitTexture = 4,     // the YCbCr texture shaded by facing
    kRenderLitGray = 5,        // grey shaded by facing
    kRenderDepthOnly = 6,      // depth only
    kRenderCurrentProgram = 7, // geometry with whatever program the caller made current
    kRenderLiveColor = 8,      // the live camera's colour with exposure-gain compensation
    kLastRenderingMode = kRenderLiveColor,
};

struct PontraEngineRendererResources {
    // The exposure at which live colour is compensated to (the gain model's unit).
    static constexpr float kDefaultExposureReference = 30.0f;

    PontraEngineRendererResources();
    PontraEngineRendererResources(const PontraEngineRendererResources&) = delete;
    PontraEngineRendererResources& operator=(const PontraEngineRendererResources&) = delete;
    // Releases the render target first; GL context current (see destroy).
    ~PontraEngineRendererResources();

    // A new record whose mesh renderer is bound to the GL context current on the calling thread
    // (its program library built); null when no context of the library is current.
    static std::unique_ptr<PontraEngineRendererResources> create();
    // Destroys the record with its mesh renderer's context current, restoring the caller's.
    static void destroy(std::unique_ptr<PontraEngineRendererResources>& resources);

    // Draws mesh (its model matrix after modelView) in mode, remapped by its attributes (see the
    // source); alpha below 0.999 blends. Leaves blending, depth testing, face culling, the active
    // texture unit and its 2D texture as it found them and program 0 current; the luma and
    // chroma textures stay bound on units 2 and 3 after the textured modes.
    void renderMesh(const KV::Matrix4& projection, const KV::Matrix4& modelView, int32_t mode, KVGPUMeshData& mesh,
                    float alpha);
    // The checkerboard and surface grid over mesh, hidden where the depth texture (a GL texture
    // name; it is left bound on unit 6, the active unit) holds a nearer surface.
    void renderMeshCheckerboard(const KV::Matrix4& projection, const KV::Matrix4& modelView, KVGPUMeshData& mesh,
                                uint32_t textureName);
    void renderMeshSurfaceGrid(const KV::Matrix4& projection, const KV::Matrix4& modelView, KVGPUMeshData& mesh,
                               uint32_t textureName, float opacity);
    // Draws the mesh's buffer set (the pinned one, else the one shown) with the current program.
    void drawGPUMesh(KVGPUMeshData& mesh);

    KVGLShaderLightedGray lightedGray;
    KVGLShaderSurfaceGrid surfaceGrid;
    KVGLShaderCheckerboard checkerboard;
    KVGLShaderDepthOnly depthOnly;
    KVGLShaderLightedWithPerVertexColor lightedColor;
    KVGLShaderXray xray;
    std::shared_ptr<KVGLShaderYCbCrTexture> sharedYCbCr;
    KVGLShaderYCbCrTexture ycbcr;
    KVGLShaderProjectedRGBAFourViews fourViews;
    KVGLShaderDepthReprojectionThreeViews threeViewsDistorted;
    KVGLShaderDepthReprojectionThreeViews threeViewsUndistorted;
    KVGLShaderFancyPontraEngineLineShader lineShader;
    KVGLShaderProjectedYCbCr projectedYCbCr;
    KVGLShaderProjectedRGBA projectedRGBAOccluded;
    KVGLShaderProjectedRGBA projectedRGBA;
    KVGLShaderDepthReprojectionYCbCr reprojectionYCbCr;
    KVGLShaderDepthReprojectionRGBA reprojectionRGBAShadowed;
    KVGLShaderDepthReprojectionRGBA reprojectionRGBA;
    MeshRendererVboGLES2 meshRenderer;
    ExposureGainSettings exposure;
    RenderTarget renderTarget;
    float exposureReference = kDefaultExposureReference;
    bool cullBackFaces = false;

private:
    // Draws the mesh with the program made current by the mode (program 0 afterwards).
    void commonDraw(KVGPUMeshData& mesh);
    // Binds the mesh's luma and chroma textures on units 2 and 3; false when the mesh has none.
    static bool bindYCbCrTextures(KVGPUMeshData& mesh);
};

} // namespace bv
