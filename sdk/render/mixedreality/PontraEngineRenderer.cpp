/*
 * Owns the GL resources and programs of the renderer and draws meshes, live-coloured meshes, text
 * signs and the engine's map with them. Nothing is drawn until initialize has succeeded with a
 * context current; that context is remembered so that the destructor can bind it again to release
 * the objects. Mesh draws are passed on to the resources object, whereas a sign is first written
 * to an off-screen canvas and then drawn as a quad. The engine's map goes through a private mesh
 * record that borrows the engine's buffers for one draw.
 */
#include <KV/PontraEngineRenderer.h>

#include "frames/color/ColorFrameThat.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/hudtext/HudFont.h"
#include "render/hudtext/HudTextRenderer.h"
#include "render/mesh/GPUMeshData.h"
#include "render/mixedreality/EngineMeshSource.h"
#include "render/mixedreality/PontraEngineRendererResources.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/OpenGLMeshAccess.h"
#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/OverlayShaders.h"
#include "render/shaders/QuadShaders.h"

#include <KV/ColorFrame.h>
#include <KV/OpenGLMesh.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace KV {

namespace {

// The sign canvas (pixels) and where a line of text sits in it.
constexpr int32_t kSignWidth = 1024;
constexpr int32_t kSignHeight = 256;
constexpr float kSignLineHeightShare = 0.6f;
// The sign quad's height over its width.
constexpr float kSignAspect = float(kSignHeight) / float(kSignWidth);

// Red ends up in the highest byte and alpha in the lowest. Components are clamped and then
// truncated, so (1, 0.5, 0, 1) packs to 0xFF7F00FF.
uint32_t packedColour(const Vector4& colour)
{
    auto byte = [](float c) { return uint32_t(std::clamp(c, 0.0f, 1.0f) * 255.0f); };
    return byte(colour.x) << 24 | byte(colour.y) << 16 | byte(colour.z) << 8 | byte(colour.w);
}

} // namespace

// The renderer's resources and the programs it draws its overlays and camera images with.
struct PontraEngineRenderer::That {
    bv::OpenGLContextWrapper* context = nullptr;
    std::unique_ptr<bv::PontraEngineRendererResources> resources;
    bv::TexturedQuadShader texturedQuad;
    bv::GrayTexturedQuadShader grayTexturedQuad;
    bv::YCbCrImageShader ycbcrImage;
    bv::FadingPointShader fadingPoint;
    bv::UnbindableFadingPointShader unbindableFadingPoint;
    bv::InfiniteFloorShader infiniteFloor;
    bv::CameraBackgroundShader cameraBackground;
    bv::DistanceColoredLineShader distanceColoredLine;
    bv::HudTextRenderer hud;
    bv::RenderTarget signTarget;
    // The engine's mesh is drawn through this record: its buffers are the engine's for the
    // moment of a draw, its flags those of the engine mesh's drawn set.
    std::unique_ptr<bv::KVGPUMeshData> engineMesh;

    // Lists the programs once, so that building them and marking them as unbuilt cover the same
    // set.
    std::array<bv::Shader*, 8> programs()
    {
        return {&texturedQuad,          &grayTexturedQuad, &ycbcrImage,       &fadingPoint,
                &unbindableFadingPoint, &infiniteFloor,    &cameraBackground, &distanceColoredLine};
    }
};

PontraEngineRenderer::PontraEngineRenderer() : m_that(new That) {}

PontraEngineRenderer::~PontraEngineRenderer()
{
    if (m_that->resources) {
        // Binding can fail, so the result is checked before any GL object is released.
        bv::ScopedGLContext scope(m_that->context);
        if (scope.bound()) {
            // Programs never built make no GL call; the built ones go with their context current.
            m_that->hud.release();
            m_that->signTarget.release();
            m_that->engineMesh.reset();
            bv::PontraEngineRendererResources::destroy(m_that->resources);
            delete m_that;
            return;
        }
        // The context is gone or busy on another thread: its objects go with it.
        m_that->resources.release();
        // Gives up ownership without running the destructor, which would release textures with no
        // context bound.
        m_that->engineMesh.release();
        // Marked as never built, the programs make no GL call when the record is deleted below.
        for (bv::Shader* program : m_that->programs())
            program->initialised = false;
    }
    delete m_that;
}

bool PontraEngineRenderer::initialize()
{
    // A second call succeeds without building anything again, whichever context is current.
    if (m_that->resources)
        return true;
    bv::OpenGLContextWrapper* context = bv::currentGLContext();
    if (!context)
        return false;
    m_that->resources = bv::PontraEngineRendererResources::create();
    if (!m_that->resources)
        return false;
    // Kept for the destructor, which may run while another context, or none, is current.
    m_that->context = context;
    for (bv::Shader* program : m_that->programs())
        program->initialize();
    m_that->hud.initialize(bv::builtInHudFontPixels(), bv::builtInHudFont(), kSignWidth, kSignHeight);
    return true;
}

bool PontraEngineRenderer::isInitialized() const { return m_that->resources != nullptr; }

void PontraEngineRenderer::renderMesh(const Matrix4& projection, const Matrix4& modelView, RenderingMode mode,
                                      const OpenGLMesh& mesh, float alpha)
{
    bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    // Does nothing, and reports nothing, before initialize or for a mesh without GPU data.
    if (!m_that->resources || !data)
        return;
    m_that->resources->renderMesh(projection, modelView, static_cast<int32_t>(mode), *data, alpha);
}

// Puts the frame's RGB image on the mesh as one texture, stored in the luma slot with chroma
// released. A false return from the checks leaves the mesh's live-colour flag as it was.
bool PontraEngineRenderer::setMeshLiveColor(const OpenGLMesh& mesh, const ColorFrame& frame)
{
    bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    if (!m_that->resources || !data || !frame.that() || !frame.that()->payload)
        return false;
    ColorFrameData& payload = *frame.that()->payload;
    const CameraImage* rgb = payload.rgb();
    // Three bytes a pixel: a 640-pixel row needs 1920 bytes. The product is taken in 64 bits so
    // that a large width cannot overflow it.
    if (!rgb || rgb->width <= 0 || rgb->height <= 0 || !rgb->holdsRows(3 * int64_t(rgb->width)))
        return false;
    // The texture upload reads packed rows.
    if (rgb->stride != 3 * int64_t(rgb->width))
        return false;
    bv::TextureObject& texture = data->luma;
    // Frames of unchanged size reuse the texture's storage, so a steady stream uploads pixels
    // without allocating each time. A luma plane left by a mesh upload differs in format or size
    // and is allocated anew.
    const bool sameLayout = texture.isCreated() && texture.width() == rgb->width && texture.height() == rgb->height &&
                            texture.format() == GL_RGB;
    if (!sameLayout && !texture.allocate(rgb->width, rgb->height, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_LINEAR))
        return false;
    texture.upload(rgb->pixels.data());
    data->chroma.release();
    // A copy of the metadata, so it stays valid after the frame is gone.
    data->shared->colorSource = std::make_shared<const ImageMetadata>(payload.metadata);
    // From here on KVGPUMeshData::upload leaves the mesh's own texture out, until clear resets the
    // flag.
    data->hasLiveColor = true;
    return true;
}

bool PontraEngineRenderer::hasLiveColor(const OpenGLMesh& mesh) const
{
    const bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    return data && data->hasLiveColor;
}

} // namespace KV

namespace KV {

// Works in two passes: the text is drawn centred on the off-screen canvas, then the canvas is
// blended into the scene on a quad at the given position.
void PontraEngineRenderer::renderHUDSign(const Matrix4& projection, const Matrix4& view,
                                         const Vector3<float>& position, const std::string& text,
                                         const Vector4& colour, float size)
{
    if (!m_that->resources)
        return;
    // Configured on each call; if the target cannot be set up or begun, the sign is skipped.
    bv::RenderTarget& target = m_that->signTarget;
    if (!target.configure(kSignWidth, kSignHeight, bv::RenderTarget::RgbaTexture, bv::RenderTarget::DepthRenderbuffer,
                          1) ||
        !target.begin(true))
        return;
    bv::HudTextRenderer& hud = m_that->hud;
    hud.begin();
    const std::pair<int32_t, int32_t> extent = hud.measureText(text);
    // Centres the text on whole pixels: an extent of 400 by 50 starts at x = (1024 − 400) / 2 =
    // 312 and y = (256 − 30) / 2 = 113. Text wider than the canvas gets a negative x and so
    // overhangs both sides equally.
    const float x = std::trunc(float(kSignWidth - extent.first) / 2.0f);
    const float y = std::trunc((float(kSignHeight) - kSignLineHeightShare * float(extent.second)) / 2.0f);
    hud.addText(x, y, text, 1, packedColour(colour));
    hud.flush();
    target.end();

    // The canvas on a quad facing the camera: the position moved into the eye, the quad's
    // corners around it in the eye's x and y.
    const Vector4 eye = view * Vector4{position.x, position.y, position.z, 1.0f};
    // Only the position passes through the view. Leaving its rotation out keeps the quad parallel
    // to the image plane however the camera turns.
    const Matrix4 modelView = Matrix4().translated(eye.x / eye.w, eye.y / eye.w, eye.z / eye.w);
    // Size is the quad's full width: a size of 2 gives half extents of 1 and 0.25, the canvas's 4
    // to 1 shape.
    const float w = 0.5f * size, h = 0.5f * size * kSignAspect;
    // Strip order: top left, bottom left, top right, bottom right. The texture coordinates below
    // follow the same order, with 1 at the top.
    const float corners[8] = {-w, h, -w, -h, w, h, w, -h};
    const float coords[8] = {0, 1, 0, 0, 1, 1, 1, 0};
    GLint activeUnit = 0, boundTexture = 0, program = 0;
    // The active unit is read before unit 0 is selected, and the texture binding after it, because
    // GL keeps a separate binding for each unit.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
    const bool blendWas = glIsEnabled(GL_BLEND) == GL_TRUE;
    const bool cullWas = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    // Colour and alpha factors can differ, so all four are saved; glBlendFunc below overwrites
    // both pairs.
    GLint blendFactors[4] = {GL_ONE, GL_ZERO, GL_ONE, GL_ZERO};
    glGetIntegerv(GL_BLEND_SRC_RGB, &blendFactors[0]);
    glGetIntegerv(GL_BLEND_DST_RGB, &blendFactors[1]);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &blendFactors[2]);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &blendFactors[3]);
    target.colorTexture.bind();
    bv::TexturedQuadShader& quad = m_that->texturedQuad;
    glUseProgram(quad.program);
    quad.setUniforms(projection.m, modelView.m, 1.0f, 0, false);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Keeps the sign visible whatever face culling the caller has set up.
    glDisable(GL_CULL_FACE);
    bv::drawClientQuadStrip(corners, coords);
    glBlendFuncSeparate(GLenum(blendFactors[0]), GLenum(blendFactors[1]), GLenum(blendFactors[2]),
                        GLenum(blendFactors[3]));
    if (!blendWas)
        glDisable(GL_BLEND);
    if (cullWas)
        glEnable(GL_CULL_FACE);
    // Has to come before the caller's unit is made active again, since the saved binding belongs
    // to unit 0.
    glBindTexture(GL_TEXTURE_2D, GLuint(boundTexture));
    glActiveTexture(GLenum(activeUnit));
    glUseProgram(GLuint(program));
}

} // namespace KV

namespace bv {

EngineMeshSource::~EngineMeshSource() = default;

void renderEngineMesh(KV::PontraEngineRenderer& renderer, const EngineMeshSource& source,
                      const KV::Matrix4& projection, const KV::Matrix4& modelView,
                      KV::PontraEngineRenderer::RenderingMode mode, float alpha)
{
    KV::PontraEngineRenderer::That& t = *renderer.that();
    if (!t.resources)
        return;
    // Holding the pointer keeps the mesh alive through the draw, even if the engine switches to
    // another one meanwhile.
    const std::shared_ptr<DoubleBufferedGLMesh> mesh = source.renderedMapMesh();
    if (!mesh || !mesh->isInitialised())
        return;
    // Made on the first draw and kept for later ones; the destructor releases it with the context
    // bound.
    if (!t.engineMesh)
        t.engineMesh = std::make_unique<KVGPUMeshData>();
    KVGPUMeshData& data = *t.engineMesh;
    const GLMeshBuffers& drawn = mesh->front();
    // The flags are taken anew for each draw, as the front set may have been replaced since the
    // last one.
    data.hasColors = drawn.hasColors;
    data.hasNormals = drawn.hasNormals;
    data.hasUVs = drawn.hasTexCoords;
    data.modelMatrix = matrixOfPose(source.sceneMeshPlacement());
    // Borrow the engine's buffers for this draw only; the record's own come back after it.
    std::shared_ptr<DoubleBufferedGLMesh> own = std::move(data.shared->glMesh);
    data.shared->glMesh = mesh;
    t.resources->renderMesh(projection, modelView, static_cast<int32_t>(mode), data, alpha);
    // Without this the record would keep the engine's mesh alive, and its destructor, which calls
    // clear, would empty the engine's buffers.
    data.shared->glMesh = std::move(own);
}

} // namespace bv
