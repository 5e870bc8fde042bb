#pragma once

// Model-mesh programs: meshes shaded by the eye-space normal in grey or per-vertex colour, with or
// without level and gamma controls, flat and vertex colours, and a depth-only pass.
//
// "Facing" below is f = |(M × normal × s).z| with M the model-view's 3x3 part and s the normal
// scale (the reciprocal length of the model-view's first column). The blending families (shape D)
// blend with (source alpha, one minus source alpha) when the opacity is below 0.99 and remember
// it for unbind; those that clamp load opacity 1.0 when they do not blend.

#include "render/shaders/Shader.h"

namespace bv {

// Shape D root: blending remembered by setUniforms for unbind, uniforms looked up (with defaults
// loaded) by lookUpUniforms after the build.
class BlendingShader : public Shader
{
public:
    // Disables GL_BLEND when the last setUniforms enabled it, then makes program 0 current.
    virtual void unbind();
    virtual const char* vertexSource() const = 0;
    virtual const char* fragmentSource() const = 0;
    virtual void lookUpUniforms() = 0;

    bool blendEnabled = false;

protected:
    // Builds with the attributes, looks the uniforms up, marks initialised.
    void initializeWith(std::initializer_list<Attribute> attributes);
    // Default values: beginDefaults makes the program current (false, and nothing to load, for
    // program 0); endDefaults makes program 0 current again.
    bool beginDefaults();
    void endDefaults();
    // opacity < 0.99: enables blending and remembers it.
    bool applyBlendRule(float opacity);
    // The locations every mesh program of the family has.
    void lookUpMeshUniforms(int32_t& projection, int32_t& modelView, int32_t& opacity, int32_t& normalScale) const;
};

// Per-vertex colour × (0.75 f + 0.25). Attributes: position 0, colour 1, normal 2.
class VertexColorShader : public BlendingShader
{
public:
    void initialize() override;
    // Loads 1.0 in place of an opacity that does not blend.
    virtual void setUniforms(const float* projection, const float* modelView, float opacity);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void lookUpUniforms() override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t normalScaleLocation = -1;
};

// Grey 0.5 f + 0.5. Attributes: position 0, normal 2.
class ShadedGrayShader : public VertexColorShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

// Grey 1 − f: silhouettes bright, faces seen head-on dark.
class XrayShader : public ShadedGrayShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

// Shaded grey; where the eye depth is below the highlight depth, red (g, 0, 0) at half opacity.
class ShadedGrayHighlightShader : public VertexColorShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void lookUpUniforms() override;
    // As setUniforms, then the highlight depth (metres).
    void setUniformsWithHighlight(const float* projection, const float* modelView, float opacity,
                                  float highlightDepth);

    int32_t highlightDepthLocation = -1;
};

// Per-vertex colour unshaded. Attributes: position 0, colour 1. Opacity loaded as given.
class UnlitVertexColorShader : public BlendingShader
{
public:
    void initialize() override;
    virtual void setUniforms(const float* projection, const float* modelView, float opacity);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void lookUpUniforms() override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t normalScaleLocation = -1;
};

// Per-vertex colour through levels and BT.709 gamma, clamped. Attributes: position 0, colour 1.
// Opacity loaded as given.
class UnlitVertexColorLevelsShader : public BlendingShader
{
public:
    void initialize() override;
    virtual void setUniforms(const float* projection, const float* modelView, float opacity, float scale, float black,
                             float white, bool gamma);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void lookUpUniforms() override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t blackLocation = -1;
    int32_t whiteLocation = -1;
    int32_t gammaLocation = -1;
    int32_t scaleLocation = -1;
    int32_t normalScaleLocation = -1;

protected:
    // Every location of the levels programs, without loading defaults.
    void lookUpLevelsUniforms();
};

// Per-vertex colour × (0.5 f + 0.5) through levels and gamma. Attributes: position 0, colour 1,
// normal 2. Loads 1.0 in place of an opacity that does not blend.
class ShadedVertexColorLevelsShader : public UnlitVertexColorLevelsShader
{
public:
    void initialize() override;
    void setUniforms(const float* projection, const float* modelView, float opacity, float scale, float black,
                     float white, bool gamma) override;
    const char* vertexSource() const override;
    void lookUpUniforms() override;
};

// One colour with opacity. Attribute: position 0. Below 0.99 it enables GL_BLEND without choosing
// a blend function.
class FlatColorShader : public BlendingShader
{
public:
    void initialize() override;
    // colour: three floats.
    virtual void setUniforms(const float* projection, const float* modelView, const float* colour, float opacity);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
    void lookUpUniforms() override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t normalScaleLocation = -1; // not referenced by the texts: -1
    int32_t colorLocation = -1;
};

// Grey 0.5 (1 − f), opaque. Shape C: setUniforms enables GL_BLEND every time, unbind always
// disables it.
class DimXrayShader : public Shader
{
public:
    void initialize() override;
    virtual void setUniforms(const float* projection, const float* modelView);
    virtual void unbind();
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t normalScaleLocation = -1;
};

// Vertex RGBA (attribute 7).
class RgbaVertexColorShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

protected:
    Attribute extraAttribute() const override { return {kAttributeRgbaColor, "a_rgba"}; }
};

// Vertex RGB (attribute 8), alpha 1.
class RgbVertexColorShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

protected:
    Attribute extraAttribute() const override { return {kAttributeRgbColor, "a_rgb"}; }
};

// Writes (0, 0, 0, 0): for passes that fill only the depth buffer.
class DepthOnlyShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

} // namespace bv
