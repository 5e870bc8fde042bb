#pragma once

// The drawing core of KV::CubeRenderer: the scanning box (one corner at the world origin,
// extending to (X, Y, Z) metres along the positive axes) over the live depth view. It draws the
// box's edges, hidden behind the measured surface when occlusion-aware, and tints every measured
// depth pixel whose point lies inside the box from black (z = 0) over red (z = Z/2) to yellow
// (z = Z). With a support plane the highlighted box reaches (k + 1)·Y along y.
//
// The measured depth comes as a float texture of millimetres (0: no measurement); the view is the
// depth camera's (setProjection). Every call runs with the owner's GL context current; programs
// are built on first use and deleted by the destructor (context current).

#include "base/geometry/Pose3.h"
#include "render/shaders/DepthShaders.h"

#include <array>
#include <cstdint>
#include <vector>

namespace bv {

class CubeOverlayRenderer
{
public:
    using Point = std::array<float, 3>;
    // Points of each array: six groups of four.
    static constexpr int kGroups = 6;
    static constexpr int kGroupPoints = 4;
    static constexpr int kPoints = kGroups * kGroupPoints;
    // Opacities up to this blend the outline; above it is drawn opaque.
    static constexpr float kOutlineBlendOpacity = 0.95f;

    CubeOverlayRenderer() = default;
    CubeOverlayRenderer(const CubeOverlayRenderer&) = delete;
    CubeOverlayRenderer& operator=(const CubeOverlayRenderer&) = delete;
    ~CubeOverlayRenderer();

    // The box size (metres) and the support-plane extension k; rebuilds the three point lists.
    void setCubeSize(const std::array<float, 3>& size, float k);
    // The measured depth: a texture of width × height float millimetres.
    void setDepthTexture(int32_t width, int32_t height, uint32_t texture, bool occlusionAware);
    // The depth camera's projection and a model-view (column-major) for all three programs.
    void setProjection(const float* projection, const float* modelView);
    // The box's twelve edges seen from worldToCamera; depthTest switches GL_DEPTH_TEST on for the
    // draw (off afterwards). Nothing at all happens for an opacity of 0 or less.
    void renderOutline(const Pose3f& worldToCamera, bool depthTest);
    // The measured pixels inside the box, tinted with the given opacity. Culling, depth testing
    // and blending come back as they were (the cull face as GL_BACK).
    void renderHighlightedDepth(const Pose3f& worldToCamera, float opacity);

    const std::vector<Point>& outlineVertices() const { return m_outline; }
    const std::vector<Point>& faceStrips() const { return m_strips; }
    const std::vector<Point>& extendedFaceStrips() const { return m_extendedStrips; }

    float lineWidth = 1.0f;
    float opacity = 0.5f;
    bool hasSupportPlane = false;
    bool occlusionAwareOutline = true;

private:
    // Draws the six groups of four points with the mode (attribute 0 from client memory).
    static void drawGroups(const std::vector<Point>& points, uint32_t mode);

    std::vector<Point> m_outline;
    std::vector<Point> m_strips;
    std::vector<Point> m_extendedStrips;
    CubeLineProgram m_lineProgram;
    CubeOccludedLineProgram m_occludedLineProgram;
    CubeDepthHighlightProgram m_highlightProgram;
    uint32_t m_depthTexture = 0;
    int32_t m_depthWidth = 0;
    int32_t m_depthHeight = 0;
    std::array<float, 3> m_size = {0.0f, 0.0f, 0.0f};
    float m_extension = 0.0f;
};

} // namespace bv
