#pragma once

// Depth-image and depth-encoding programs: they render a mesh's depth into an 8-bit colour target
// in a form the owner reads back and decodes, mesh a measured depth texture on the GPU, or compare
// rendered geometry with measured depth (the cube overlay's programs).
//
// Conventions: eye = model-view × position, gl_Position = projection × eye, eye z positive in
// front of the camera; depth textures hold millimetres as floats in their red channel.
//
// Depth packing: the 16-bit code k (a float, not rounded) goes to red = floor(k / 256) / 255 and
// green = (k mod 256) / 255. A reader recovers k = 256 · round(255 · red) + 255 · green and the
// depth k × quantum (metres).

#include "render/shaders/Shader.h"

namespace bv {

// 16-bit code range of the scaled encoders: a code at or above it is written as 0 (no depth).
inline constexpr double kDepthCodeRange = 65536.0;

// Eye depth in millimetres packed into red and green (no overflow test); blue and alpha 0.
class PackedDepthShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

// Eye depth in millimetres in red/green, eye normal x, y as 0.5 (n + 1) in blue/alpha.
class PackedDepthNormalShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    float depthQuantum = 0.001f; // metres a code step (set by the ShaderLibrary)

protected:
    Attribute extraAttribute() const override { return {kAttributeNormal, "a_normal"}; }
};

// Eye depth in metres as grey (z, z, z, 1), unclamped.
class EyeDepthGrayShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

protected:
    Attribute extraAttribute() const override { return {kAttributeNormal, "a_normal"}; }
};

// Depth scaled to the 16-bit range over [0, maximum depth): code = eye z × 65536 / maximum.
class ScaledDepthShader : public SourceShader
{
public:
    void initialize() override;
    // maximumDepth in metres; also updates depthQuantum.
    void setUniforms(const float* projection, const float* modelView, float maximumDepth);

    float depthQuantum; // metres a code step; NaN until the first setUniforms
    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthScaleLocation = -1;

protected:
    ScaledDepthShader();
    virtual bool bindsNormal() const = 0;
};

// Scaled depth in red/green, normalised eye normal x, y in blue/alpha.
class ScaledDepthNormalShader : public ScaledDepthShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

protected:
    bool bindsNormal() const override { return true; }
};

// Scaled depth in red/green, blue 1.0 for front faces and 0.5 for back faces, alpha 1.
class ScaledDepthFacingShader : public ScaledDepthShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

protected:
    bool bindsNormal() const override { return false; }
};

// Meshes a depth texture in the vertex stage. Input: one vertex per depth pixel, attribute 0 the
// pixel's viewing ray at unit depth (x, y, 1, w), attribute 3 its texture coordinate. Each vertex
// gets its depth, a normal from its four neighbours and is dropped (with the triangles touching
// it) where the depth is missing, the normal degenerate or a neighbour more than 5 % nearer.
// Writes the scaled depth code and the eye normal x, y.
class DepthMapMeshShader : public SourceShader
{
public:
    DepthMapMeshShader();
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // maximumDepth metres; focalLength, width, height of the depth image in pixels; textureUnit
    // as GL_TEXTURE0 + n. Updates depthQuantum.
    void setUniforms(const float* projection, const float* modelView, float maximumDepth, float focalLength,
                     float width, float height, uint32_t textureUnit);

    float depthQuantum; // NaN until the first setUniforms
    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t depthScaleLocation = -1;
    int32_t inverseFocalLocation = -1;
    int32_t inverseWidthLocation = -1;
    int32_t inverseHeightLocation = -1;
};

// Meshes a depth texture like DepthMapMeshShader and classifies each vertex by the depth steps
// (over 6 %) to its right/down/down-right (A) and left/up/up-left (B) neighbours: code 1 for A
// only, -1 for B only, 0 for both, 16383 for neither, -16383 where the vertex is invalid.
// Fragments with |code| < 1 or code < -2 are discarded; the rest are shaded grey by the normal.
class DepthMapEdgeShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // As DepthMapMeshShader::setUniforms without the maximum depth.
    void setUniforms(const float* projection, const float* modelView, float focalLength, float width, float height,
                     uint32_t textureUnit);

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t inverseFocalLocation = -1;
    int32_t inverseWidthLocation = -1;
    int32_t inverseHeightLocation = -1;
};

// DepthMapEdgeShader that paints red at half opacity where the measured depth is nearer than the
// highlight depth (metres).
class DepthMapEdgeHighlightShader : public DepthMapEdgeShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void setUniforms(const float* projection, const float* modelView, float focalLength, float width, float height,
                     float highlightDepth, uint32_t textureUnit);

    int32_t highlightDepthLocation = -1;
};

// Cube overlay lines in a flat colour with opacity. The overlay renderer loads the uniforms.
class CubeLineProgram : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t colorLocation = -1;
};

// Cube lines in white where they are nearer than the measured depth (millimetres, looked up at
// the fragment through "invWH" = (x0, y0, 1/width, 1/height)) or where that depth is invalid
// (outside 100..20000 mm); discarded elsewhere.
class CubeOccludedLineProgram : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t invWHLocation = -1;
    int32_t opacityLocation = -1;
};

// The measured depth pixels that fall inside the cube's box, coloured by their height: drawn over
// the box's faces, each fragment reprojects the measured point through the camera centre (box
// coordinates) and writes (height, height - 1, 0, opacity) inside, transparent outside and
// (0, 0, 0, 0) where the depth is 0.
class CubeDepthHighlightProgram : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t invWHLocation = -1;
    int32_t boxExtentXLocation = -1;
    int32_t boxExtentYLocation = -1;
    int32_t upperPlaneHeightLocation = -1;
    int32_t scaleLocation = -1;
    int32_t cameraCenterLocation = -1;
    int32_t opacityLocation = -1;
};

} // namespace bv
