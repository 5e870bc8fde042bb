/*
 * Draws a box over a camera image, as white or occlusion-aware edge lines and as a translucent
 * highlight computed from a depth texture. setCubeSize builds the vertex lists, setDepthTexture
 * stores the texture name and outline choice, and setProjection loads the projection into all
 * three programs; these come before the render calls, which replace just the model-view with the
 * given pose. Both render methods send their points through drawGroups, four at a time. They need
 * a current GL context, and programs are built on first use.
 */
#include "render/overlay/CubeOverlayRenderer.h"

#include <GL/glew.h>

namespace bv {

namespace {

// The 4 × 4 column-major model-view [R t; 0 0 0 1] of a rigid pose.
std::array<float, 16> modelViewOf(const Pose3f& pose)
{
    // Value initialisation leaves the bottom row (elements 3, 7 and 11) at zero. As an index
    // example, r(1, 2) lands in m[4 * 2 + 1] = m[9], while the translation fills m[12] to m[14].
    std::array<float, 16> m{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m[size_t(4 * c + r)] = pose.r(r, c);
    m[12] = pose.m[9];
    m[13] = pose.m[10];
    m[14] = pose.m[11];
    m[15] = 1.0f;
    return m;
}

// (x, y, 1/w, 1/h) of the current viewport, the reciprocals in double precision.
std::array<float, 4> viewportInverse()
{
    // The starting values keep the reciprocals finite if the query leaves the array untouched. A
    // 1280 × 720 viewport at the origin gives (0, 0, 0.00078125, 0.00138889).
    GLint viewport[4] = {0, 0, 1, 1};
    glGetIntegerv(GL_VIEWPORT, viewport);
    return {float(viewport[0]), float(viewport[1]), float(1.0 / double(viewport[2])),
            float(1.0 / double(viewport[3]))};
}

void ensureInitialised(Shader& program)
{
    if (!program.initialised)
        program.initialize();
}

void restoreCapability(GLenum capability, bool wasEnabled)
{
    if (wasEnabled)
        glEnable(capability);
    else
        glDisable(capability);
}

} // namespace

CubeOverlayRenderer::~CubeOverlayRenderer()
{
    // The programs delete their GL programs themselves (when they were built).
}

void CubeOverlayRenderer::setCubeSize(const std::array<float, 3>& size, float k)
{
    m_size = size;
    m_extension = k;
    const float X = size[0], Y = size[1], Z = size[2];
    // The extended box grows along y alone: size (2, 1, 4) with k = 0.5 gives H = 1.5. The outline
    // keeps the plain height Y, so the extension shows in the highlight but not in the lines.
    const float H = (k + 1.0f) * Y;
    m_outline.clear();
    m_strips.clear();
    m_extendedStrips.clear();
    m_outline.reserve(kPoints);
    m_strips.reserve(kPoints);
    m_extendedStrips.reserve(kPoints);
    // One loop per face.
    m_outline = {{0, 0, 0}, {0, Y, 0}, {0, Y, Z}, {0, 0, Z},  // x = 0
                 {X, 0, 0}, {X, Y, 0}, {X, Y, Z}, {X, 0, Z},  // x = X
                 {0, 0, 0}, {X, 0, 0}, {X, 0, Z}, {0, 0, Z},  // y = 0
                 {0, Y, 0}, {X, Y, 0}, {X, Y, Z}, {0, Y, Z},  // y = Y
                 {0, 0, 0}, {0, Y, 0}, {X, Y, 0}, {X, 0, 0},  // z = 0
                 {0, 0, Z}, {0, Y, Z}, {X, Y, Z}, {X, 0, Z}}; // z = Z
    // One strip per face; the order fixes the winding the highlight's front-face culling needs.
    auto strips = [X, Z](float h) -> std::vector<Point> {
        // With positive sizes the first triangle of each strip runs counter-clockwise seen from
        // outside. For x = 0 the edges (0, 0, Z) and (0, h, 0) have the cross product (−hZ, 0, 0),
        // which points out of the box. Swapping two points of a strip would make culling drop the
        // wrong side.
        return {{0, 0, 0}, {0, 0, Z}, {0, h, 0}, {0, h, Z},  // x = 0
                {X, 0, 0}, {X, h, 0}, {X, 0, Z}, {X, h, Z},  // x = X
                {0, 0, 0}, {X, 0, 0}, {0, 0, Z}, {X, 0, Z},  // y = 0
                {0, h, 0}, {0, h, Z}, {X, h, 0}, {X, h, Z},  // y = h
                {0, 0, 0}, {0, h, 0}, {X, 0, 0}, {X, h, 0},  // z = 0
                {0, 0, Z}, {X, 0, Z}, {0, h, Z}, {X, h, Z}}; // z = Z
    };
    const std::vector<Point> box = strips(Y), extended = strips(H);
    m_strips.assign(box.begin(), box.end());
    m_extendedStrips.assign(extended.begin(), extended.end());
}

void CubeOverlayRenderer::setDepthTexture(int32_t width, int32_t height, uint32_t texture, bool occlusionAware)
{
    m_depthWidth = width;
    m_depthHeight = height;
    m_depthTexture = texture;
    occlusionAwareOutline = occlusionAware;
}

// Uniforms belong to the program current when they are set, hence the switch before each pair of
// loads. The render methods do not load a projection, so this must run before the first draw and
// again whenever the projection changes.
void CubeOverlayRenderer::setProjection(const float* projection, const float* modelView)
{
    ensureInitialised(m_highlightProgram);
    glUseProgram(m_highlightProgram.program);
    loadShaderMatrix(m_highlightProgram.projectionLocation, projection);
    loadShaderMatrix(m_highlightProgram.modelViewLocation, modelView);
    ensureInitialised(m_occludedLineProgram);
    glUseProgram(m_occludedLineProgram.program);
    loadShaderMatrix(m_occludedLineProgram.projectionLocation, projection);
    loadShaderMatrix(m_occludedLineProgram.modelViewLocation, modelView);
    ensureInitialised(m_lineProgram);
    glUseProgram(m_lineProgram.program);
    loadShaderMatrix(m_lineProgram.projectionLocation, projection);
    loadShaderMatrix(m_lineProgram.modelViewLocation, modelView);
    glUseProgram(0);
}

void CubeOverlayRenderer::drawGroups(const std::vector<Point>& points, uint32_t mode)
{
    GLint arrayBuffer = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    // With no buffer bound, the pointer given to glVertexAttribPointer is read as client memory
    // instead of a buffer offset. This also requires the default vertex array object, and the
    // caller must have enabled the position attribute.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Separate draw calls keep one face's loop or strip from joining the next. An empty list, as
    // before setCubeSize, draws nothing, and an incomplete last group is left out.
    for (size_t group = 0; group + kGroupPoints <= points.size(); group += kGroupPoints) {
        glVertexAttribPointer(kAttributePosition, 3, GL_FLOAT, GL_FALSE, sizeof(Point), points[group].data());
        glDrawArrays(mode, 0, kGroupPoints);
    }
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
}

void CubeOverlayRenderer::renderOutline(const Pose3f& worldToCamera, bool depthTest)
{
    if (opacity <= 0.0f)
        return;
    const bool occluded = occlusionAwareOutline;
    // Both arms are cast to the base type so that the conditional yields a reference to the member
    // itself.
    Shader& program = occluded ? static_cast<Shader&>(m_occludedLineProgram) : static_cast<Shader&>(m_lineProgram);
    ensureInitialised(program);
    glUseProgram(program.program);
    glEnableVertexAttribArray(kAttributePosition);
    glLineWidth(lineWidth);
    const std::array<float, 4> inverse = viewportInverse();
    if (occluded) {
        glUniform4f(m_occludedLineProgram.invWHLocation, inverse[0], inverse[1], inverse[2], inverse[3]);
        glUniform1f(m_occludedLineProgram.opacityLocation, opacity);
    } else {
        glUniform1f(m_lineProgram.opacityLocation, opacity);
    }
    if (depthTest)
        glEnable(GL_DEPTH_TEST);
    if (opacity <= kOutlineBlendOpacity)
        enableAlphaBlending();
    else
        glDisable(GL_BLEND);
    const std::array<float, 16> modelView = modelViewOf(worldToCamera);
    if (occluded) {
        loadShaderMatrix(m_occludedLineProgram.modelViewLocation, modelView.data());
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m_depthTexture);
        glUniform1i(m_occludedLineProgram.depthSamplerLocation, 0);
    } else {
        loadShaderMatrix(m_lineProgram.modelViewLocation, modelView.data());
        glUniform3f(m_lineProgram.colorLocation, 1.0f, 1.0f, 1.0f);
    }
    drawGroups(m_outline, GL_LINE_LOOP);
    // Unlike the highlight, the outline does not save the caller's state: blending ends up off,
    // depth testing too if it was requested, and the line program stays current.
    glDisable(GL_BLEND);
    if (depthTest)
        glDisable(GL_DEPTH_TEST);
    glDisableVertexAttribArray(kAttributePosition);
}

void CubeOverlayRenderer::renderHighlightedDepth(const Pose3f& worldToCamera, float highlightOpacity)
{
    const bool cullingWas = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    const bool depthTestWas = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    const bool blendWas = glIsEnabled(GL_BLEND) == GL_TRUE;
    // The same flag picks the height H further down; strips and extents must agree, or the program
    // would be given a different box from the one rasterised.
    const std::vector<Point>& strips = hasSupportPlane ? m_extendedStrips : m_strips;

    glEnableVertexAttribArray(kAttributePosition);
    // With the test off, geometry already drawn in front of the far faces cannot reject their
    // fragments. Drawing far faces also keeps the highlight visible when the camera is inside the
    // box.
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_FRONT); // only the far faces: one fragment per pixel inside the box's outline
    ensureInitialised(m_highlightProgram);
    const CubeDepthHighlightProgram& p = m_highlightProgram;
    glUseProgram(p.program);
    const std::array<float, 4> inverse = viewportInverse();
    glUniform4f(p.invWHLocation, inverse[0], inverse[1], inverse[2], inverse[3]);
    // The camera centre in box coordinates: −Rᵀ t.
    float centre[3];
    // The camera is the point x with R x + t = 0. For an identity rotation and t = (0, 0, 5) the
    // centre is (0, 0, −5).
    for (int c = 0; c < 3; ++c)
        centre[c] = -(worldToCamera.r(0, c) * worldToCamera.m[9] + worldToCamera.r(1, c) * worldToCamera.m[10] +
                      worldToCamera.r(2, c) * worldToCamera.m[11]);
    glUniform4f(p.cameraCenterLocation, centre[0], centre[1], centre[2], 1.0f);
    glUniform1f(p.opacityLocation, highlightOpacity);
    const double X = m_size[0], Y = m_size[1], Z = m_size[2];
    const double H = hasSupportPlane ? (double(m_extension) + 1.0) * Y : Y;
    // Extents are expressed in units of Z, so Z must not be zero. Size (2, 1, 4) with H = 1.5
    // gives 0.5 and 0.375, with a scale of 0.25 below.
    glUniform1f(p.boxExtentXLocation, float(X / Z));
    glUniform1f(p.boxExtentYLocation, float(H / Z));
    enableAlphaBlending();
    const std::array<float, 16> modelView = modelViewOf(worldToCamera);
    loadShaderMatrix(p.modelViewLocation, modelView.data());
    glUniform1f(p.upperPlaneHeightLocation, float(Z));
    glUniform1f(p.scaleLocation, float(1.0 / Z));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_depthTexture);
    glUniform1i(p.depthSamplerLocation, 0);
    drawGroups(strips, GL_TRIANGLE_STRIP);
    glDisableVertexAttribArray(kAttributePosition);
    glUseProgram(0);
    restoreCapability(GL_CULL_FACE, cullingWas);
    // The culled side is reset to GL's default, not to a saved value, so a caller that culls front
    // faces must select them again.
    glCullFace(GL_BACK);
    restoreCapability(GL_DEPTH_TEST, depthTestWas);
    restoreCapability(GL_BLEND, blendWas);
}

} // namespace bv
