/*
 * Draws the colour of a mesh from a texture, either through the levels and gamma function or with
 * the texel channels passed straight on. Each family has a base class that builds the program,
 * stores the uniform locations and loads the parameters, while its derived class replaces only the
 * fragment text. Since initialize fetches the texts through virtual getters, the derived program
 * is built by the inherited code. Loading parameters requires an initialised object whose program
 * is current.
 */
#include "render/shaders/TexturedMeshShaders.h"

#include "render/shaders/ShaderTexts.h"

#include <GL/glew.h>

namespace bv {

namespace {

// The normal is declared to match the attribute list but not read. Under GLES the coordinate is
// highp, as in the fragment texts paired with it.
const char kImageLevelsVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
#ifdef GLES
attribute highp vec2 a_texCoord;
#else
attribute vec2 a_texCoord;
#endif
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec2 v_texCoord;
void main()
{
    v_texCoord = a_texCoord;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// The precision line must come before the levels text, because floats have no default precision in
// a GLES fragment stage. With scale 1, black 0.1 and white 0.9, a channel of 0.5 stays 0.5, and
// gamma lifts it to about 0.705.
const char kColorImageLevelsFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_GLSL_LEVELS R"(
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec2 v_texCoord;
void main()
{
    vec3 c = levels(texture2D(u_texture, v_texCoord).rgb);
    gl_FragColor = vec4(clamp(c, 0.0, 1.0), u_opacity);
}
)";

// The mean is taken after levels and gamma: levelled channels 0.2, 0.5 and 0.8 give 0.5 in red.
const char kIntensityImageLevelsFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_GLSL_LEVELS R"(
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec2 v_texCoord;
void main()
{
    vec3 c = levels(texture2D(u_texture, v_texCoord).rgb);
    gl_FragColor = vec4((c.r + c.g + c.b) * 0.33333333, 0.0, 0.0, u_opacity);
}
)";

// The shade runs from 0.5 for a side-on normal to 1.0 for one along the view axis, and abs treats
// both faces alike. The scale undoes model-view scaling: at scale 2 a unit normal gets z = 2,
// times 0.5 is 1.
const char kTexturedMeshVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
attribute vec2 a_texCoord;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform float u_normalScale;
varying vec2 v_texCoord;
varying float v_shade;
void main()
{
    v_texCoord = a_texCoord;
    v_shade = 0.5 * abs((mat3(u_modelView) * a_normal).z * u_normalScale) + 0.5;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kTexturedMeshBgrFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec2 v_texCoord;
void main()
{
    gl_FragColor = vec4(texture2D(u_texture, v_texCoord).bgr, u_opacity);
}
)";

const char kTexturedMeshRgbFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec2 v_texCoord;
void main()
{
    gl_FragColor = vec4(texture2D(u_texture, v_texCoord).rgb, u_opacity);
}
)";

} // namespace

// ---- Levels ----

void ColorImageLevelsShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}, {kAttributeTexCoord, "a_texCoord"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    opacityLocation = uniformLocation("u_opacity");
    samplerLocation = uniformLocation("u_texture");
    blackLocation = uniformLocation("u_black");
    whiteLocation = uniformLocation("u_white");
    gammaLocation = uniformLocation("u_gamma");
    scaleLocation = uniformLocation("u_scale");
    initialised = true;
}

const char* ColorImageLevelsShader::vertexSource() const { return kImageLevelsVertex; }
const char* ColorImageLevelsShader::fragmentSource() const { return kColorImageLevelsFragment; }
const char* IntensityImageLevelsShader::fragmentSource() const { return kIntensityImageLevelsFragment; }

void ColorImageLevelsShader::setUniforms(const float* projection, const float* modelView, uint32_t textureUnit,
                                         float opacity, float scale, float black, float white, bool gamma)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    // A sampler uniform holds the unit's index, not its enum: GL_TEXTURE2 is loaded as 2.
    glUniform1i(samplerLocation, static_cast<GLint>(textureUnit - GL_TEXTURE0));
    glUniform1f(opacityLocation, opacity);
    glUniform1f(scaleLocation, scale);
    // Black and white must differ, since the shader divides by their difference.
    glUniform1f(blackLocation, black);
    glUniform1f(whiteLocation, white);
    // The shader compares this float with 0.5, so 1.0 and 0.0 fall clearly on either side.
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
}

// ---- Textured meshes ----

void TexturedMeshBgrShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}, {kAttributeTexCoord, "a_texCoord"}});
    // Must follow the build, because the locations are read from the new program.
    lookUpTexturedMeshUniforms();
    initialised = true;
}

void TexturedMeshBgrShader::lookUpTexturedMeshUniforms()
{
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    opacityLocation = uniformLocation("u_opacity");
    normalScaleLocation = uniformLocation("u_normalScale");
    samplerLocation = uniformLocation("u_texture");
}

const char* TexturedMeshBgrShader::vertexSource() const { return kTexturedMeshVertex; }
const char* TexturedMeshBgrShader::fragmentSource() const { return kTexturedMeshBgrFragment; }
const char* TexturedMeshRgbShader::fragmentSource() const { return kTexturedMeshRgbFragment; }

void TexturedMeshBgrShader::setUniforms(const float* projection, const float* modelView, float opacity,
                                        uint32_t textureUnit)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1i(samplerLocation, static_cast<GLint>(textureUnit - GL_TEXTURE0));
    // A null model-view gives a scale of 1 and leaves the earlier matrix loaded. If the linker
    // drops the unread shade, the location is -1 and this load has no effect.
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    glUniform1f(opacityLocation, opacity);
}

} // namespace bv
