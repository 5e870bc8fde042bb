/*
 * Feeds live depth frames and a box into a bv::CubeOverlayRenderer and draws the box's outline or
 * the depth pixels inside it, for a camera pose given per call. setDepthFrame uploads the
 * millimetre values and sets the projection from the frame's intrinsics; the two render calls then
 * draw with that texture and projection. Each call that issues GL commands opens a Scope first and
 * gives up when no context is usable. Setting the box size or support plane needs no context.
 */
#include <KV/CubeRenderer.h>

#include "frames/camera/CameraModel.h"
#include "render/gl/GLContext.h"
#include "render/gl/OpenGLContextData.h"
#include "render/gl/TextureObject.h"
#include "render/overlay/CubeOverlayRenderer.h"

#include <KV/DepthFrame.h>

#include <GL/glew.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace KV {

namespace {

// The public renderer's drawing settings.
constexpr float kCubeLineWidth = 2.0f;
// Above CubeOverlayRenderer::kOutlineBlendOpacity (0.95), so the outline is drawn opaque, without
// blending.
constexpr float kCubeOpacity = 1.0f;
// With a support plane, a box of Y = 0.3 m is highlighted up to (1 + 1)·0.3 = 0.6 m along y.
constexpr float kSupportPlaneExtension = 1.0f;
// The depth camera's clipping planes (metres).
constexpr float kDepthNear = 0.05f;
constexpr float kDepthFar = 20.0f;

// Copies the upper three rows: the rotation through r(), the translation into m[9] to m[11]. The
// fourth row is not read, so m has to be a rigid transform.
Pose3f poseOf(const Matrix4& m)
{
    Pose3f pose;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = m.atRowCol(r, c);
    pose.m[9] = m.atRowCol(0, 3);
    pose.m[10] = m.atRowCol(1, 3);
    pose.m[11] = m.atRowCol(2, 3);
    return pose;
}

} // namespace

struct CubeRenderer::That {
    bv::OpenGLContextWrapper* context = nullptr;
    std::unique_ptr<bv::CubeOverlayRenderer> overlay = std::make_unique<bv::CubeOverlayRenderer>();
    bv::TextureObject depth;
    std::vector<float> upload;
    // Set once a Scope has found a usable context; until then no GL object can exist and the
    // destructor needs no context.
    bool usedGL = false;

    // Makes the renderer's context current for the scope (or keeps the current one when none was
    // given); usable() is false when no context of the library is current then.
    struct Scope {
        explicit Scope(That& that)
        {
            if (that.context) {
                bound.emplace(that.context);
                m_usable = bound->bound();
            } else {
                m_usable = bv::currentGLContext() != nullptr;
            }
            if (m_usable)
                that.usedGL = true;
        }
        bool usable() const { return m_usable; }
        std::optional<bv::ScopedGLContext> bound;
        bool m_usable = false;
    };
};

CubeRenderer::CubeRenderer() : m_that(new That)
{
    m_that->overlay->lineWidth = kCubeLineWidth;
    m_that->overlay->opacity = kCubeOpacity;
    m_that->overlay->hasSupportPlane = false;
}

// The overlay deletes its programs in its own destructor, so it is reset while the scope still
// holds the context, before That itself goes.
CubeRenderer::~CubeRenderer()
{
    if (m_that->usedGL) {
        That::Scope scope(*m_that);
        if (scope.usable()) {
            m_that->depth.release();
            m_that->overlay.reset();
        } else {
            // No context to free them with: they go with their context.
            m_that->overlay.release();
        }
    }
    delete m_that;
}

void CubeRenderer::initWithContext(OpenGLContext* context) { m_that->context = bv::wrapperOf(context); }

void CubeRenderer::adjustCubeSize(float x, float y, float z)
{
    m_that->overlay->setCubeSize({x, y, z}, kSupportPlaneExtension);
}

void CubeRenderer::setCubeHasSupportPlane(bool hasSupportPlane) { m_that->overlay->hasSupportPlane = hasSupportPlane; }

bool CubeRenderer::setDepthFrame(const DepthFrame& frame)
{
    const int width = frame.width(), height = frame.height();
    const float* millimetres = frame.depthInMillimeters();
    if (!frame.isValid() || width <= 0 || height <= 0 || !millimetres)
        return false;
    That::Scope scope(*m_that);
    if (!scope.usable())
        return false;
    bv::TextureObject& texture = m_that->depth;
    // The texture is made again only when the frame size changes, and the overlay is told then, as
    // its texture id and size stay valid for equal frames.
    if (!texture.isCreated() || texture.width() != width || texture.height() != height) {
        if (!texture.allocate(width, height, GL_R32F, GL_RED, GL_FLOAT, GL_NEAREST))
            return false;
        m_that->overlay->setDepthTexture(width, height, texture.glId(), true);
    }
    const Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(frame.intrinsics(), kDepthNear, kDepthFar);
    // The model-view stays the identity because the render calls pass the world-to-camera pose
    // themselves.
    const Matrix4 identity;
    m_that->overlay->setProjection(projection.m, identity.m);
    // Pixels without a measurement (NaN) go up as 0, which the programs read as none.
    std::vector<float>& values = m_that->upload;
    // assign reuses the vector's capacity from frame to frame. Infinities are replaced by 0 below
    // as well as NaN.
    values.assign(millimetres, millimetres + size_t(width) * size_t(height));
    for (float& v : values)
        if (!std::isfinite(v))
            v = 0.0f;
    return texture.upload(values.data());
}

void CubeRenderer::renderCubeOutlineWithCameraPose(const Matrix4& cameraPose, bool depthTest, bool occlusionAware)
{
    That::Scope scope(*m_that);
    if (!scope.usable())
        return;
    m_that->overlay->occlusionAwareOutline = occlusionAware;
    // cameraPose maps camera to world; the overlay wants world to camera, hence the inverse.
    m_that->overlay->renderOutline(poseOf(cameraPose).inversed(), depthTest);
}

void CubeRenderer::renderHighlightedDepthWithCameraPose(const Matrix4& cameraPose, float opacity)
{
    That::Scope scope(*m_that);
    if (!scope.usable())
        return;
    m_that->overlay->renderHighlightedDepth(poseOf(cameraPose).inversed(), opacity);
}

} // namespace KV
