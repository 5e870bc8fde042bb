/*
 * Draws meshes by turning a requested mode into one their attributes support, setting up that
 * mode's program and sending the geometry through one buffer-set draw. renderMesh resolves the
 * mode, binds textures or exposure values, then calls commonDraw, which wraps drawGPUMesh in
 * context, depth and culling handling; the children mode re-enters renderMesh for each child. The
 * checkerboard and grid overlays skip commonDraw and call drawGPUMesh themselves. These paths
 * share meshRenderer, which create must have initialised and whose context destroy makes current
 * for the teardown.
 */
#include "render/mixedreality/PontraEngineRendererResources.h"

#include "frames/images/ImageMetadata.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/mesh/GPUMeshData.h"
#include "render/shaders/ShaderLibrary.h"

#include <GL/glew.h>

namespace bv {

namespace {

// Alphas below this blend.
constexpr float kBlendAlpha = 0.999f;
// Units of a mesh's YCbCr texture (luma; chroma on the next unit).
constexpr GLenum kLumaUnit = GL_TEXTURE2;
constexpr GLenum kChromaUnit = GL_TEXTURE3;
// The levels program's black level and gamma for live colour.
constexpr float kLiveColorBlack = 0.0f;
constexpr bool kLiveColorGamma = true;

// These strings end in a newline because a preprocessor directive runs to the end of its line, so
// shader text placed after one must start on a new line.
const char kShadowOcclusionOn[] = "#define ENABLE_SHADOW_OCCLUSION_TEST 1\n";
const char kShadowOcclusionOff[] = "#define ENABLE_SHADOW_OCCLUSION_TEST 0\n";
const char kReprojectionShadowsOn[] = "#define VDR_V2_USE_SHADOWS 1\n";
const char kReprojectionShadowsOff[] = "#define VDR_V2_USE_SHADOWS 0\n";

// Puts a switch back as it was found.
void restoreCapability(GLenum capability, bool wasEnabled)
{
    if (wasEnabled)
        glEnable(capability);
    else
        glDisable(capability);
}

// The mode a mesh is drawn in for a requested mode, and the mode of its children.
struct ResolvedMode {
    int32_t mode;
    int32_t childMode;
};

// Decides in one step from the mesh's flags. A texture request without UVs turns grey; with UVs it
// prefers live colour, then children, then the mesh's own texture, then vertex colours, then grey.
// Modes without a case, such as kRenderXray and kRenderLitTexture, pass through unchanged, so
// renderMesh has to check their attributes itself.
ResolvedMode resolveMode(int32_t mode, const KVGPUMeshData& mesh)
{
    ResolvedMode resolved{mode, kRenderTexture};
    switch (mode) {
    case kRenderVertexColor:
        if (!mesh.hasColors)
            resolved.mode = (mesh.hasTexture && mesh.hasUVs) || mesh.hasChildren ? kRenderTexture : kRenderLitGray;
        break;
    case kRenderTexture:
        if (!mesh.hasUVs)
            resolved.mode = kRenderLitGray;
        else if (mesh.hasLiveColor)
            resolved.mode = kRenderLiveColor;
        else if (mesh.hasChildren)
            resolved.mode = kRenderChildren;
        else if (!mesh.hasTexture)
            resolved.mode = mesh.hasColors ? kRenderVertexColor : kRenderLitGray;
        break;
    case kRenderChildren:
        if (!mesh.hasChildren)
            resolved.mode = kRenderLitGray;
        break;
    case kRenderLitGray:
        if (mesh.hasChildren) {
            // A grey request (5) on a parent becomes mode 3 with childMode 5, so its children are
            // resolved as grey in turn. With the default childMode they would be drawn textured.
            resolved.mode = kRenderChildren;
            resolved.childMode = kRenderLitGray;
        }
        break;
    default:
        break;
    }
    return resolved;
}

} // namespace

PontraEngineRendererResources::PontraEngineRendererResources()
    : checkerboard(1), ycbcr(1), threeViewsDistorted(false), threeViewsUndistorted(true)
{
    // The members of each pair share a shader type and are told apart by these lines, so they have
    // to be set before a program is first built.
    projectedRGBAOccluded.defines = kShadowOcclusionOn;
    projectedRGBA.defines = kShadowOcclusionOff;
    reprojectionRGBAShadowed.defines = kReprojectionShadowsOn;
    reprojectionRGBA.defines = kReprojectionShadowsOff;
}

PontraEngineRendererResources::~PontraEngineRendererResources() { renderTarget.release(); }

std::unique_ptr<PontraEngineRendererResources> PontraEngineRendererResources::create()
{
    OpenGLContextWrapper* context = currentGLContext();
    if (!context)
        return nullptr;
    auto resources = std::make_unique<PontraEngineRendererResources>();
    // renderMesh uses this program for kRenderTexture and the ycbcr member, constructed with 1,
    // for kRenderLitTexture.
    resources->sharedYCbCr = std::make_shared<KVGLShaderYCbCrTexture>(0);
    if (!resources->meshRenderer.initialize(context))
        return nullptr;
    resources->exposure.enabled = true;
    return resources;
}

void PontraEngineRendererResources::destroy(std::unique_ptr<PontraEngineRendererResources>& resources)
{
    if (!resources)
        return;
    // The context pointer is read before the reset because the mesh renderer dies with the record.
    // The scope outlives the reset, so the member destructors still have their context when they
    // delete GL objects.
    ScopedGLContext scope(resources->meshRenderer.context());
    resources.reset();
}

void PontraEngineRendererResources::renderMesh(const KV::Matrix4& projection, const KV::Matrix4& modelView,
                                               int32_t mode, KVGPUMeshData& mesh, float alpha)
{
    const bool blend = alpha < kBlendAlpha;
    if (blend) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    GLint activeUnit = GL_TEXTURE0;
    GLint boundTexture = 0;
    // GL reports the 2D binding of the active unit, so both values must be read before a mode
    // switches units.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);

    const KV::Matrix4 m = modelView * mesh.modelMatrix;
    const ResolvedMode resolved = resolveMode(mode, mesh);
    switch (resolved.mode) {
    case kRenderXray:
        xray.use();
        xray.draw(projection, m, 1.0f);
        commonDraw(mesh);
        break;
    case kRenderVertexColor:
        if (mesh.hasColors) {
            lightedColor.use();
            lightedColor.draw(projection, m, alpha);
            commonDraw(mesh);
        }
        break;
    case kRenderTexture:
    case kRenderLitTexture:
        // kRenderLitTexture arrives here without remapping, so a mesh lacking a texture, or with
        // one of its two planes not created, draws nothing instead of falling back to grey.
        if (mesh.hasTexture && bindYCbCrTextures(mesh)) {
            KVGLShaderYCbCrTexture& shader = resolved.mode == kRenderTexture ? *sharedYCbCr : ycbcr;
            shader.use();
            shader.draw(projection, m, kLumaUnit, alpha);
            commonDraw(mesh);
        }
        break;
    case kRenderChildren:
        // Children get the caller's modelView, not m, so the parent's model matrix does not move
        // them. They are drawn with alpha 1 whatever alpha was requested. hasChildren must imply a
        // non-null shared, which is dereferenced here.
        for (const std::shared_ptr<KVGPUMeshData>& child : mesh.shared->children)
            if (child)
                renderMesh(projection, modelView, resolved.childMode, *child, 1.0f);
        break;
    case kRenderLitGray:
        lightedGray.use();
        lightedGray.draw(projection, m, alpha);
        commonDraw(mesh);
        break;
    case kRenderDepthOnly:
        depthOnly.use();
        depthOnly.draw(projection, m);
        commonDraw(mesh);
        break;
    case kRenderCurrentProgram:
        commonDraw(mesh);
        break;
    case kRenderLiveColor:
        if (mesh.hasLiveColor && mesh.luma.isCreated()) {
            // Without a colour source the exposure settings keep the values of the last mesh that
            // had one, and the gain below is computed from those.
            if (mesh.shared->colorSource)
                exposure.assign(mesh.shared->colorSource->exposureGain);
            const float gain = exposure.gain(exposureReference);
            const float white = exposure.intensityScale();
            glActiveTexture(kLumaUnit);
            mesh.luma.bind();
            ColorImageLevelsShader& levels = meshRenderer.shaderLibrary().colorImageLevels;
            if (!levels.initialised)
                levels.initialize();
            glUseProgram(levels.program);
            levels.setUniforms(projection.m, m.m, kLumaUnit, alpha, gain, kLiveColorBlack, white, kLiveColorGamma);
            commonDraw(mesh);
        }
        break;
    default:
        break; // no such mode: nothing drawn
    }

    if (blend)
        glDisable(GL_BLEND);
    // The unit has to be restored before the texture, because glBindTexture acts on whichever unit
    // is active.
    glActiveTexture(static_cast<GLenum>(activeUnit));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));
}

bool PontraEngineRendererResources::bindYCbCrTextures(KVGPUMeshData& mesh)
{
    if (!mesh.luma.isCreated() || !mesh.chroma.isCreated())
        return false;
    glActiveTexture(kLumaUnit);
    mesh.luma.bind();
    glActiveTexture(kChromaUnit);
    mesh.chroma.bind();
    return true;
}

void PontraEngineRendererResources::commonDraw(KVGPUMeshData& mesh)
{
    // The buffer-set draw switches depth testing and culling to the renderer's options; they
    // come back as they were found.
    const bool depthTestWas = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    const bool cullingWas = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    // These options are written again for every draw, so a change to cullBackFaces takes effect at
    // the next mesh.
    meshRenderer.faceCulling = cullBackFaces ? 1 : 0;
    meshRenderer.cullFace = GL_BACK;
    meshRenderer.depthTest = 1;
    {
        // The inner block ends the scope before the program is cleared and the switches are put
        // back, so those calls run after the scope has been left. If the context cannot be bound,
        // the draw is skipped but the clean-up still happens.
        ScopedGLContext scope(meshRenderer.context());
        if (scope.bound())
            drawGPUMesh(mesh);
    }
    glUseProgram(0);
    restoreCapability(GL_DEPTH_TEST, depthTestWas);
    restoreCapability(GL_CULL_FACE, cullingWas);
}

void PontraEngineRendererResources::renderMeshCheckerboard(const KV::Matrix4& projection,
                                                           const KV::Matrix4& modelView, KVGPUMeshData& mesh,
                                                           uint32_t textureName)
{
    const KV::Matrix4 m = modelView * mesh.modelMatrix;
    checkerboard.use();
    checkerboard.draw(projection, m, static_cast<int32_t>(textureName));
    // Going past commonDraw means the draw uses whatever depth and culling options meshRenderer
    // currently holds, and the caller's context must already be the right one.
    drawGPUMesh(mesh);
    checkerboard.unuse();
}

void PontraEngineRendererResources::renderMeshSurfaceGrid(const KV::Matrix4& projection,
                                                          const KV::Matrix4& modelView, KVGPUMeshData& mesh,
                                                          uint32_t textureName, float opacity)
{
    const KV::Matrix4 m = modelView * mesh.modelMatrix;
    surfaceGrid.use();
    surfaceGrid.draw(projection, m, static_cast<int32_t>(textureName), opacity);
    drawGPUMesh(mesh);
    surfaceGrid.unuse();
}

void PontraEngineRendererResources::drawGPUMesh(KVGPUMeshData& mesh)
{
    if (!mesh.shared || !mesh.shared->glMesh || !mesh.shared->glMesh->isInitialised())
        return;
    // A pinned set takes precedence over the front one, yet glMesh must be initialised in both
    // cases to get this far. The pinned set is locked explicitly, while lockFront hands its set
    // over already locked; both end with unlockAfterDraw.
    if (mesh.shared->pinned) {
        GLMeshBuffers& set = *mesh.shared->pinned;
        set.lockForDraw();
        meshRenderer.drawBufferSet(set, true);
        set.unlockAfterDraw();
        return;
    }
    GLMeshBuffers& set = mesh.shared->glMesh->lockFront();
    meshRenderer.drawBufferSet(set, true);
    set.unlockAfterDraw();
}

} // namespace bv
