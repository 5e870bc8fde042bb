#include "render/renderer/SceneMeshRenderer.h"

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/scene/SharedMapMesh.h"

#include <GL/glew.h>

#include <limits>
#include <vector>

namespace bv {

SceneMeshRenderer::SceneMeshRenderer(int32_t rendererMode) : mode(rendererMode) {}

SceneMeshRenderer::~SceneMeshRenderer()
{
    if (!m_bound)
        return;
    ScopedGLContext scope(m_renderer.context());
    if (scope.bound()) {
        m_depthTexture.release();
        m_colorTexture.release();
    }
    // The programs would delete themselves as members, after this body, when the context is no
    // longer current: delete them here (or, with the context busy elsewhere, leave them to it).
    for (Shader* shader : {static_cast<Shader*>(&depthMapMesh), static_cast<Shader*>(&depthMapEdge),
                           static_cast<Shader*>(&depthMapEdgeHighlight)}) {
        if (scope.bound() && shader->initialised && shader->program)
            glDeleteProgram(shader->program);
        shader->program = 0;
    }
}

bool SceneMeshRenderer::setContext(OpenGLContextWrapper* context, std::shared_ptr<SharedMapMesh> scene,
                                   std::shared_ptr<DoubleBufferedGLMesh> gpuMesh)
{
    if (!m_renderer.initialize(context, std::move(gpuMesh)))
        return false;
    m_scene = std::move(scene);
    depthMapMesh.initialize();
    depthMapEdge.initialize();
    depthMapEdgeHighlight.initialize();
    m_bound = true;
    return true;
}

std::unique_ptr<SceneMeshRenderer> SceneMeshRenderer::createSharing()
{
    if (!m_bound)
        return nullptr;
    OpenGLContextWrapper* context = createSharedGLContext(m_renderer.context());
    if (!context)
        return nullptr;
    ScopedGLContext keep;
    auto renderer = std::make_unique<SceneMeshRenderer>(mode);
    if (!renderer->setContext(context, m_scene, m_renderer.gpuMesh())) {
        destroyGLContext(context);
        return nullptr;
    }
    return renderer;
}

bool SceneMeshRenderer::renderDepthFromPose(const KV::Matrix4& projection, const KV::Matrix4& view, float farValue,
                                            float* depthOut, int32_t x, int32_t y)
{
    if (depthOut)
        *depthOut = std::numeric_limits<float>::quiet_NaN();
    if (!m_bound)
        return false;
    std::lock_guard<std::mutex> drawing(m_drawLock);
    KV::Matrix4 modelView = view;
    if (m_scene) {
        std::lock_guard<std::recursive_mutex> sceneLock(m_scene->lock);
        if (!m_scene->placement.hasNaN())
            modelView = view * matrixOfPose(m_scene->placement);
    }
    RenderTarget& target = m_renderer.renderTarget();
    if (!target.isCreated() && !target.create(640, 480))
        return false;
    if (x < 0 || y < 0 || x >= target.width || y >= target.height)
        return false;
    std::vector<float> depth;
    if (!m_renderer.renderAndReadDepth(projection, modelView, 1.0f, false, farValue, nullptr, &depth))
        return false;
    if (depthOut)
        *depthOut = depth[static_cast<size_t>(y) * target.width + x];
    return true;
}

bool SceneMeshRenderer::updateImageTextures(const DepthImage& depth, const CameraImage* color, const Pose3f& pose)
{
    if (!m_bound || depth.width <= 0 || depth.height <= 0 || depth.stride < 4 * int64_t(depth.width) ||
        depth.pixels.size() < size_t(depth.stride) * size_t(depth.height))
        return false;
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_depthTexture.width() != depth.width || m_depthTexture.height() != depth.height)
        m_depthTexture.allocate2D(depth.width, depth.height, GL_RED, GL_R32F, GL_FLOAT, GL_NEAREST);
    std::vector<float> packed(static_cast<size_t>(depth.width) * depth.height);
    for (int32_t row = 0; row < depth.height; ++row)
        std::copy_n(depth.row(row), depth.width, packed.data() + static_cast<size_t>(row) * depth.width);
    m_depthTexture.upload(packed.data());
    if (color && color->width > 0 && color->height > 0 && color->stride == 4 * int64_t(color->width) &&
        color->holdsRows(4 * int64_t(color->width))) {
        if (m_colorTexture.width() != color->width || m_colorTexture.height() != color->height)
            m_colorTexture.allocate2D(color->width, color->height, GL_RGBA, GL_RGBA8, GL_UNSIGNED_BYTE, GL_LINEAR);
        m_colorTexture.upload(color->pixels.data());
    }
    m_imagePose = pose;
    return true;
}

Pose3f SceneMeshRenderer::imagePose() const
{
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_imagePose;
}

} // namespace bv
