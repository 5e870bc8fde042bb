#pragma once

// Textured quads: an RGBA texture or the red channel of one as grey, drawn over the viewport for
// the public texture shaders and HUDs; and the warp of a pinhole image into a camera with
// two-term radial distortion. Positions on attribute 0, texture coordinates on attribute 3; the
// common vertex stage is gl_Position = projection × model-view × position.

#include "render/shaders/Shader.h"

namespace bv {

// Texel RGB with alpha = opacity × texel alpha; the lookup optionally flipped vertically.
class TexturedQuadShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    // textureUnit is a unit index; the program is current.
    void setUniforms(const float* projection, const float* modelView, float opacity, int32_t textureUnit, bool flip);
    // setUniforms, then the viewport-filling quad with texture u running 0..uMax; image row 0 is
    // at the top of the viewport. Leaves depth testing disabled.
    void drawFullScreen(float opacity, int32_t textureUnit, bool flip, const float* projection,
                        const float* modelView, float uMax);

    int32_t samplerLocation = -1;
    int32_t opacityLocation = -1;
    int32_t flipLocation = -1;
    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
};

// The texel's red channel as grey, alpha = opacity.
class GrayTexturedQuadShader : public TexturedQuadShader
{
public:
    const char* fragmentSource() const override;
};

// A pinhole image warped into a camera with radial distortion (k1, k2): each output pixel is
// undistorted by ten fixed-point iterations and looked up in the source; outside the source it is
// transparent black. The owner loads the warp uniforms (vec2 each) through the locations.
class RadialDistortionWarpShader : public TexturedQuadShader
{
public:
    void initialize() override;
    const char* fragmentSource() const override;

    int32_t sourceFocalLocation = -1;
    int32_t sourcePrincipalPointLocation = -1;
    int32_t distortionLocation = -1; // (k1, k2)
    int32_t outputFocalLocation = -1;
    int32_t outputPrincipalPointLocation = -1;
    int32_t imageSizeLocation = -1;
};

} // namespace bv
