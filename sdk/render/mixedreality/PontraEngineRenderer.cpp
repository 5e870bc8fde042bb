#include <KV/PontraEngineRenderer.h>

#include "frames/color/ColorFrameThat.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GPUMeshData.h"
#include "render/mixedreality/PontraEngineRendererResources.h"
#include "render/scene/OpenGLMeshAccess.h"
#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/OverlayShaders.h"
#include "render/shaders/QuadShaders.h"

#include <KV/ColorFrame.h>
#include <KV/OpenGLMesh.h>

#include <GL/glew.h>

#include <array>
#include <memory>

namespace KV {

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
        bv::ScopedGLContext scope(m_that->context);
        if (scope.bound()) {
            // Programs never built make no GL call; the built ones go with their context current.
            bv::PontraEngineRendererResources::destroy(m_that->resources);
            delete m_that;
            return;
        }
        // The context is gone or busy on another thread: its objects go with it.
        m_that->resources.release();
        for (bv::Shader* program : m_that->programs())
            program->initialised = false;
    }
    delete m_that;
}

bool PontraEngineRenderer::initialize()
{
    if (m_that->resources)
        return true;
    bv::OpenGLContextWrapper* context = bv::currentGLContext();
    if (!context)
        return false;
    m_that->resources = bv::PontraEngineRendererResources::create();
    if (!m_that->resources)
        return false;
    m_that->context = context;
    for (bv::Shader* program : m_that->programs())
        program->initialize();
    return true;
}

bool PontraEngineRenderer::isInitialized() const { return m_that->resources != nullptr; }

void PontraEngineRenderer::renderMesh(const Matrix4& projection, const Matrix4& modelView, RenderingMode mode,
                                      const OpenGLMesh& mesh, float alpha)
{
    bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    if (!m_that->resources || !data)
        return;
    m_that->resources->renderMesh(projection, modelView, static_cast<int32_t>(mode), *data, alpha);
}

bool PontraEngineRenderer::setMeshLiveColor(const OpenGLMesh& mesh, const ColorFrame& frame)
{
    bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    if (!m_that->resources || !data || !frame.that() || !frame.that()->payload)
        return false;
    ColorFrameData& payload = *frame.that()->payload;
    const CameraImage* rgb = payload.rgb();
    if (!rgb || rgb->width <= 0 || rgb->height <= 0 || !rgb->holdsRows(3 * int64_t(rgb->width)))
        return false;
    // The texture upload reads packed rows.
    if (rgb->stride != 3 * int64_t(rgb->width))
        return false;
    bv::TextureObject& texture = data->luma;
    const bool sameLayout = texture.isCreated() && texture.width() == rgb->width && texture.height() == rgb->height &&
                            texture.format() == GL_RGB;
    if (!sameLayout && !texture.allocate(rgb->width, rgb->height, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_LINEAR))
        return false;
    texture.upload(rgb->pixels.data());
    data->chroma.release();
    data->shared->colorSource = std::make_shared<const ImageMetadata>(payload.metadata);
    data->hasLiveColor = true;
    return true;
}

bool PontraEngineRenderer::hasLiveColor(const OpenGLMesh& mesh) const
{
    const bv::KVGPUMeshData* data = bv::gpuMeshDataOf(mesh);
    return data && data->hasLiveColor;
}

} // namespace KV
