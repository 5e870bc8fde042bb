#pragma once

// Draws the scanning box over the live depth view: the box (one corner at the world origin,
// extending to the given size in metres along +x, +y, +z) as an outline hidden behind the measured
// surface, and every measured depth pixel whose point lies inside the box tinted from black at
// z = 0 over red to yellow at the box's far end. With a support plane the tinted volume reaches
// twice the box's height along y.
//
// Use: initWithContext with the library's GL context that the drawing thread renders with (or
// none: the calling thread's current context is used as it is); then, per frame, setDepthFrame
// and the two draws into the caller's framebuffer, whose viewport shows the depth camera's view.
// Camera poses are camera-to-world rigid transforms (column-major). One thread at a time.

#include <KV/Export.h>
#include <KV/Matrix4.h>

namespace KV {

class DepthFrame;
class OpenGLContext;

class KV_EXPORT CubeRenderer
{
public:
    CubeRenderer();
    // Frees the GL objects with the context of initWithContext current (or the current one).
    ~CubeRenderer();
    CubeRenderer(const CubeRenderer&) = delete;
    CubeRenderer& operator=(const CubeRenderer&) = delete;

    void initWithContext(OpenGLContext* context);
    // The box size in metres.
    void adjustCubeSize(float x, float y, float z);
    void setCubeHasSupportPlane(bool hasSupportPlane);
    // Takes the frame's depth (millimetres) and its camera; false, with nothing changed, for an
    // invalid frame or when no GL context can be used.
    bool setDepthFrame(const DepthFrame& frame);
    // The box's edges seen from the camera pose; depthTest tests them against the caller's depth
    // buffer; occlusionAware hides them behind the measured surface.
    void renderCubeOutlineWithCameraPose(const Matrix4& cameraPose, bool depthTest, bool occlusionAware);
    // The measured pixels inside the box, tinted with the opacity.
    void renderHighlightedDepthWithCameraPose(const Matrix4& cameraPose, float opacity);

    struct That;

private:
    That* m_that;
};

} // namespace KV
