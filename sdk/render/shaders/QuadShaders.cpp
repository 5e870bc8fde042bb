/*
 * Draws a texture as a quad, in colour, as grey or warped through a radial distortion model. The
 * three programs share one vertex stage and differ in the fragment text, which initialize obtains
 * through virtual calls before caching the uniform locations. After that, and with the program
 * current, setUniforms loads the common values and drawFullScreen adds the geometry.
 */
#include "render/shaders/QuadShaders.h"

#include <GL/glew.h>

namespace bv {

namespace {

const char kTexturedQuadVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec2 v_texCoord;
void main()
{
    v_texCoord = a_texCoord;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// A literal shared by the two plain fragment texts, pasted in front of their main. With u_flip
// set, v = 0.25 reads the row at 0.75.
#define KV_QUAD_LOOKUP                                                                             \
    "#ifdef GLES\nprecision mediump float;\n#endif\n"                                              \
    "uniform sampler2D u_texture;\n"                                                               \
    "uniform float u_opacity;\n"                                                                   \
    "uniform bool u_flip;\n"                                                                       \
    "varying vec2 v_texCoord;\n"                                                                   \
    "vec4 quadTexel()\n"                                                                           \
    "{\n"                                                                                          \
    "    return texture2D(u_texture, u_flip ? vec2(v_texCoord.x, 1.0 - v_texCoord.y) : v_texCoord);\n" \
    "}\n"

// The colour is not multiplied by alpha, so this suits straight-alpha blending: texel alpha 0.5 at
// opacity 0.5 gives 0.25.
const char kTexturedQuadFragment[] = KV_QUAD_LOOKUP R"(
void main()
{
    vec4 c = quadTexel();
    gl_FragColor = vec4(c.rgb, u_opacity * c.a);
}
)";

// The texel's own alpha is ignored, unlike in the colour version.
const char kGrayTexturedQuadFragment[] = KV_QUAD_LOOKUP R"(
void main()
{
    vec4 c = quadTexel();
    gl_FragColor = vec4(c.r, c.r, c.r, u_opacity);
}
)";

#undef KV_QUAD_LOOKUP

// Solves x · (1 + k1 r² + k2 r⁴) = x0, and likewise for y, by dividing the fixed start value by
// the factor from the latest estimate. With k1 = 0.1, k2 = 0 and (x0, y0) = (1, 0), x goes 1,
// 0.909, 0.924 and settles near 0.922. This converges for moderate distortion. One u_imageSize
// scales both ends, so source and output share it; with zero distortion and equal intrinsics the
// half-pixel shifts cancel and s equals v_texCoord.
const char kRadialDistortionWarpFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform sampler2D u_texture;
uniform vec2 u_imageSize;
uniform vec2 u_outputFocal;
uniform vec2 u_outputCenter;
uniform vec2 u_k1k2;
uniform vec2 u_sourceFocal;
uniform vec2 u_sourceCenter;
varying vec2 v_texCoord;
void main()
{
    float x0 = (v_texCoord.x * u_imageSize.x + 0.5 - u_outputCenter.x) / u_outputFocal.x;
    float y0 = (v_texCoord.y * u_imageSize.y + 0.5 - u_outputCenter.y) / u_outputFocal.y;
    float x = x0;
    float y = y0;
    for (int i = 0; i < 10; ++i) {
        float r2 = x * x + y * y;
        float f = 1.0 + (u_k1k2.y * r2 + u_k1k2.x) * r2;
        x = x0 / f;
        y = y0 / f;
    }
    vec2 s = vec2((x * u_sourceFocal.x + u_sourceCenter.x - 0.5) / u_imageSize.x,
                  (y * u_sourceFocal.y + u_sourceCenter.y - 0.5) / u_imageSize.y);
    if (s.x >= 0.0 && s.x <= 1.0 && s.y >= 0.0 && s.y <= 1.0)
        gl_FragColor = vec4(texture2D(u_texture, s).rgb, 1.0);
    else
        gl_FragColor = vec4(0.0, 0.0, 0.0, 0.0);
}
)";

} // namespace

void TexturedQuadShader::initialize()
{
    // Because both texts come from virtual functions, the grey variant needs no initialize of its
    // own.
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    samplerLocation = uniformLocation("u_texture");
    opacityLocation = uniformLocation("u_opacity");
    flipLocation = uniformLocation("u_flip");
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    initialised = true;
}

const char* TexturedQuadShader::vertexSource() const { return kTexturedQuadVertex; }
const char* TexturedQuadShader::fragmentSource() const { return kTexturedQuadFragment; }
const char* GrayTexturedQuadShader::fragmentSource() const { return kGrayTexturedQuadFragment; }

void TexturedQuadShader::setUniforms(const float* projection, const float* modelView, float opacity,
                                     int32_t textureUnit, bool flip)
{
    // Takes the plain index, 0 for GL_TEXTURE0, not the enum value.
    glUniform1i(samplerLocation, textureUnit);
    glUniform1f(opacityLocation, opacity);
    glUniform1i(flipLocation, flip ? 1 : 0);
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
}

void TexturedQuadShader::drawFullScreen(float opacity, int32_t textureUnit, bool flip, const float* projection,
                                        const float* modelView, float uMax)
{
    setUniforms(projection, modelView, opacity, textureUnit, flip);
    // Listed in strip order, two corners at u = 0 and then two at uMax, and must stay in step with
    // kFullScreenStripPositions. A 640-pixel image in a 1024-wide texture needs uMax = 0.625.
    const float texCoords[8] = {0.0f, 0.0f, 0.0f, 1.0f, uMax, 0.0f, uMax, 1.0f};
    // Keeps earlier depth values from hiding the quad; a caller that draws depth-tested geometry
    // next must enable the test again.
    glDisable(GL_DEPTH_TEST);
    drawClientQuadStrip(kFullScreenStripPositions, texCoords);
}

// Opacity and flip are not looked up, as the warp text has neither; their locations stay −1 and
// the inherited setUniforms writes them without effect. drawFullScreen therefore works here too,
// once the warp uniforms have been loaded.
void RadialDistortionWarpShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    samplerLocation = uniformLocation("u_texture");
    imageSizeLocation = uniformLocation("u_imageSize");
    outputFocalLocation = uniformLocation("u_outputFocal");
    outputPrincipalPointLocation = uniformLocation("u_outputCenter");
    // One vec2 holds both coefficients: x multiplies r² and y multiplies r⁴.
    distortionLocation = uniformLocation("u_k1k2");
    sourceFocalLocation = uniformLocation("u_sourceFocal");
    sourcePrincipalPointLocation = uniformLocation("u_sourceCenter");
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    initialised = true;
}

const char* RadialDistortionWarpShader::fragmentSource() const { return kRadialDistortionWarpFragment; }

} // namespace bv
