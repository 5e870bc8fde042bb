#pragma once

// Overlay programs: a checkerboard that hides itself behind a depth texture, fading points, an
// infinite floor grid, lines coloured by their distance from the camera and points given in image
// pixels. Point sizes written by the texts take effect once the owner enables program point sizes
// (GL_PROGRAM_POINT_SIZE).

#include "render/shaders/Shader.h"

namespace bv {

// A world-aligned 0.2 m checkerboard (value 0 or 1, alpha 0.5) on the plane the normal faces most,
// transparent black where the depth texture (sampled at the fragment's viewport position) differs
// from the fragment's depth by more than 0.01. The antialiasing flag (before initialize) softens
// the square edges. Attributes: position 0, normal 2.
class CheckerboardShader : public SourceShader
{
public:
    explicit CheckerboardShader(bool antialiasing = false) : antialiasing(antialiasing) {}
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // depthTexture is a GL texture name; binds it on GL_TEXTURE6 (left active) with its compare
    // mode off, reads the viewport size and advances the time value by 0.1.
    void setUniforms(const float* projection, const float* modelView, uint32_t depthTexture);

    bool antialiasing;
    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t viewportSizeLocation = -1;
    int32_t timeLocation = -1;
    float time = 0.0f;
};

// Two-scale world-space grid lines (every 0.15 m and every 0.0375 m, on the axes the surface does
// not face) in (0.1, 1, 0.7) over an occlusion-tested surface: where the depth texture (sampled at
// the fragment's viewport position) differs from the fragment's depth by more than 0.001 it writes
// (1, 1, 1, 0). Alpha is scaled by the opacity. Attributes: position 0, normal 2. The public
// surface-grid shader holds one.
class SurfaceGridShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // depthTexture is a GL texture name, bound on GL_TEXTURE6 (left active) with its compare mode
    // off; reads the viewport size; the line parameter is loaded as 0.
    void setUniforms(const float* projection, const float* modelView, uint32_t depthTexture, float opacity);

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t depthSamplerLocation = -1;
    int32_t viewportSizeLocation = -1;
    int32_t lineParameterLocation = -1; // not referenced by the texts: -1
    int32_t opacityLocation = -1;
};

// Points of size 5 in one colour; beyond fadeStart + fadeEnd (metres from the eye) they vanish,
// beyond fadeStart they shrink with the eye depth. Attribute: position 0. Owns one GL buffer
// name for its owner's point uploads.
class FadingPointShader : public Shader
{
public:
    ~FadingPointShader() override;
    void initialize() override;
    // colour: three floats. Disables blending.
    virtual void setUniforms(const float* projection, const float* modelView, const float* colour, float fadeStart,
                             float fadeEnd);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t colorLocation = -1;
    int32_t fadeStartLocation = -1;
    int32_t fadeEndLocation = -1;
    uint32_t buffer = 0;
};

// FadingPointShader with an unbind that makes program 0 current.
class UnbindableFadingPointShader : public FadingPointShader
{
public:
    virtual void unbind();
};

// 1 m grid lines on every whole metre of x and z of the y = 0 plane, inside ±100 m, coloured by
// position. Attribute: position 0.
class InfiniteFloorShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    // Loads the uniforms and draws the floor quad from client memory with alpha blending; leaves
    // blending off. The program is current.
    void draw(const float* projection, const float* modelView, float floorParameter, float opacity);

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t floorParameterLocation = -1; // not referenced by the texts: -1
    int32_t opacityLocation = -1;
};

// Lines (or points of the given size) coloured along a ramp red → yellow → green → cyan → blue by
// their horizontal distance from the camera over [ramp minimum, ramp maximum], fading out around
// the fade distance (metres). Attribute: position 0.
class DistanceColoredLineShader : public Shader
{
public:
    void initialize() override;
    // colour: three floats (loaded, not used by the fragment text).
    virtual void setUniforms(const float* projection, const float* modelView, const float* colour, float fadeDistance,
                             float rampMinimum, float rampMaximum, float opacity, float pointSize);
    // Makes program 0 current.
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t colorLocation = -1;
    int32_t pointSizeLocation = -1;
    int32_t opacityLocation = -1;
    int32_t rampMinimumLocation = -1;
    int32_t rampMaximumLocation = -1;
    int32_t fadeDistanceLocation = -1;
};

// Points given in image pixels ("_a_pt_", vec2, location 0) drawn over an image of
// "_u_imageDimensions_" in one colour "_u_color_"; the owner uploads and draws them with the
// buffer name made by initialize and loads the uniforms (point size "_u_pointSize_" included).
class ImagePointShader : public SourceShader
{
public:
    ImagePointShader() = default;
    ~ImagePointShader() override;
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    uint32_t buffer = 0;
    int32_t imageDimensionsLocation = -1;
    int32_t colorLocation = -1;
};

} // namespace bv
