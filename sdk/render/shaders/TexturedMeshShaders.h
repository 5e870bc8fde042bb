#pragma once

// Textured meshes: with level and BT.709 gamma controls (colour, or the channel mean as
// intensity), or plain with the texel channels as RGB or swapped BGR. Attributes: position 0,
// normal 2 (bound, used only for a shade the fragment stage ignores), texture coordinate 3.

#include "render/shaders/Shader.h"

namespace bv {

// c = (scale · texel.rgb − black) / (white − black); with gamma each channel x becomes 4.5 x below
// 0.018 and 1.099 x^0.45 − 0.099 from there; written clamped to [0, 1] with the opacity.
class ColorImageLevelsShader : public Shader
{
public:
    void initialize() override;
    // textureUnit as GL_TEXTURE0 + n; gamma loaded as 0.0 or 1.0.
    virtual void setUniforms(const float* projection, const float* modelView, uint32_t textureUnit, float opacity,
                             float scale, float black, float white, bool gamma);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t samplerLocation = -1;
    int32_t blackLocation = -1;
    int32_t whiteLocation = -1;
    int32_t gammaLocation = -1;
    int32_t scaleLocation = -1;
};

// As ColorImageLevelsShader, but writes the mean of the three levelled channels in red only
// ((c.r + c.g + c.b) / 3, 0, 0, opacity), unclamped.
class IntensityImageLevelsShader : public ColorImageLevelsShader
{
public:
    const char* fragmentSource() const override;
};

// Texel channels swapped (texel.bgr, opacity).
class TexturedMeshBgrShader : public Shader
{
public:
    void initialize() override;
    // textureUnit as GL_TEXTURE0 + n; also loads the normal scale; blending is the owner's.
    virtual void setUniforms(const float* projection, const float* modelView, float opacity, uint32_t textureUnit);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t normalScaleLocation = -1;
    int32_t samplerLocation = -1;

protected:
    void lookUpTexturedMeshUniforms();
};

// Texel channels as they are (texel.rgb, opacity).
class TexturedMeshRgbShader : public TexturedMeshBgrShader
{
public:
    const char* fragmentSource() const override;
};

} // namespace bv
