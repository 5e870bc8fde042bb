/*
 * Builds the programs that draw untextured meshes and loads their per-draw values. The GLSL texts
 * come first; the classes pair them up, several sharing a text, and pick pairs through virtual
 * source methods. In the blending families initializeWith builds the program, calls the class's
 * lookUpUniforms and sets the flag. For a draw, the program must be current before setUniforms,
 * which may turn on GL_BLEND; unbind afterwards reads the remembered blendEnabled to undo that.
 */
#include "render/shaders/MeshShaders.h"

#include "render/shaders/ShaderTexts.h"

#include <GL/glew.h>

namespace bv {

namespace {

// Facing f = |(M × normal × s).z|.
#define KV_GLSL_FACING                                                                             \
    "float facing(vec3 n) { return abs((mat3(u_modelView) * n * u_normalScale).z); }\n"

// Has to be placed before KV_GLSL_FACING in a text, because facing() reads u_modelView and
// u_normalScale and GLSL wants them declared first.
#define KV_GLSL_MESH_UNIFORMS                                                                      \
    "uniform mat4 u_projection;\n"                                                                 \
    "uniform mat4 u_modelView;\n"                                                                  \
    "uniform float u_normalScale;\n"

// facing() takes the absolute value, so front and back sides shade alike, and the 0.25 floor keeps
// edge-on surfaces visible: f = 0.6 gives 0.75 × 0.6 + 0.25 = 0.7. The normals must have unit
// length for the factor to stay within 1.
const char kVertexColorVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_color;
attribute vec3 a_normal;
varying vec3 v_color;
void main()
{
    v_color = a_color * (0.75 * facing(a_normal) + 0.25);
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// Serves both the shaded and the unlit vertex colour programs. The colour is not multiplied by the
// opacity, which suits blending by source alpha.
const char kColorOpacityFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform float u_opacity;
varying vec3 v_color;
void main()
{
    gl_FragColor = vec4(v_color, u_opacity);
}
)";

// Shade runs from 0.5 edge-on to 1.0 head-on; f = 0.4 gives 0.7.
const char kShadedGrayVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_normal;
varying float v_gray;
void main()
{
    v_gray = 0.5 * facing(a_normal) + 0.5;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kGrayOpacityFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform float u_opacity;
varying float v_gray;
void main()
{
    gl_FragColor = vec4(v_gray, v_gray, v_gray, u_opacity);
}
)";

// Inverts the facing term: f = 0.2 gives 0.8 and f = 1 gives 0. Alpha still comes from the
// opacity, so head-on faces come out black rather than transparent.
const char kXrayVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_normal;
varying float v_gray;
void main()
{
    v_gray = 1.0 - facing(a_normal);
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// The eye z is passed on undivided by w, which holds for a model-view whose last row is (0, 0, 0,
// 1).
const char kShadedGrayHighlightVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_normal;
varying float v_gray;
varying float v_eyeZ;
void main()
{
    v_gray = 0.5 * facing(a_normal) + 0.5;
    vec4 eye = u_modelView * a_position;
    v_eyeZ = eye.z;
    gl_Position = u_projection * eye;
}
)";

// The test runs per fragment, so the border can cut through a triangle. It compares signed eye z,
// not distance: in a view looking along +z a threshold of 2 marks what is nearer than 2, while
// along −z a threshold of −2 marks what is farther than 2. Grey 0.8 at opacity 0.8 becomes (0.8,
// 0, 0) with alpha 0.4.
const char kShadedGrayHighlightFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform float u_opacity;
uniform float u_highlightDepth;
varying float v_gray;
varying float v_eyeZ;
void main()
{
    if (v_eyeZ < u_highlightDepth)
        gl_FragColor = vec4(v_gray, 0.0, 0.0, 0.5 * u_opacity);
    else
        gl_FragColor = vec4(v_gray, v_gray, v_gray, u_opacity);
}
)";

// OpenGL ES has no glPointSize call, so the shader has to write the size for meshes drawn as
// points. u_normalScale is declared but not read here; its location is then -1, and GL ignores
// loads to -1.
const char kUnlitVertexColorVertex[] = KV_GLSL_MESH_UNIFORMS R"(
attribute vec4 a_position;
attribute vec3 a_color;
varying vec3 v_color;
void main()
{
    v_color = a_color;
    gl_Position = u_projection * u_modelView * a_position;
#ifdef GLES
    gl_PointSize = 8.0;
#endif
}
)";

// The precision statement must precede the levels code, since GLSL ES fragment shaders have no
// default float precision. The clamp bounds what levels() returns, so 1.3 is written as 1.0.
const char kVertexColorLevelsFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_GLSL_LEVELS R"(
uniform float u_opacity;
varying vec3 v_color;
void main()
{
    gl_FragColor = vec4(clamp(levels(v_color), 0.0, 1.0), u_opacity);
}
)";

// Shading is applied here, before the fragment stage runs levels(), so the level controls act on
// the shaded colour and not on the raw vertex colour.
const char kShadedVertexColorLevelsVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_color;
attribute vec3 a_normal;
varying vec3 v_color;
void main()
{
    v_color = a_color * (0.5 * facing(a_normal) + 0.5);
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kFlatColorFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform float u_opacity;
uniform vec3 u_color;
void main()
{
    gl_FragColor = vec4(u_color, u_opacity);
}
)";

// Half the strength of the other x-ray text, so grey stays within 0 to 0.5: f = 0.2 gives 0.4.
const char kDimXrayVertex[] = KV_GLSL_MESH_UNIFORMS KV_GLSL_FACING R"(
attribute vec4 a_position;
attribute vec3 a_normal;
varying float v_gray;
void main()
{
    v_gray = 0.5 * (1.0 - facing(a_normal));
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kDimXrayFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
varying float v_gray;
void main()
{
    gl_FragColor = vec4(v_gray, v_gray, v_gray, 1.0);
}
)";

// There is no opacity uniform; the interpolated vertex alpha goes straight to the output.
const char kRgbaVertexColorVertex[] = R"(
attribute vec4 a_position;
attribute vec4 a_rgba;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec4 v_rgba;
void main()
{
    v_rgba = a_rgba;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kRgbaVertexColorFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
varying vec4 v_rgba;
void main()
{
    gl_FragColor = v_rgba;
}
)";

const char kRgbVertexColorVertex[] = R"(
attribute vec4 a_position;
attribute mediump vec3 a_rgb;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec3 v_rgb;
void main()
{
    v_rgb = a_rgb;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kRgbVertexColorFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
varying vec3 v_rgb;
void main()
{
    gl_FragColor = vec4(v_rgb, 1.0);
}
)";

// The colour is still written, so a pass that must preserve the colour buffer has to mask colour
// writes itself.
const char kDepthOnlyFragment[] = R"(
void main()
{
    gl_FragColor = vec4(0.0, 0.0, 0.0, 0.0);
}
)";

#undef KV_GLSL_FACING
#undef KV_GLSL_MESH_UNIFORMS

} // namespace

// ---- BlendingShader ----

void BlendingShader::unbind()
{
    // Blending that the caller switched on before an opaque draw is left as it was. The blend
    // function is not restored.
    if (blendEnabled)
        glDisable(GL_BLEND);
    glUseProgram(0);
}

void BlendingShader::initializeWith(std::initializer_list<Attribute> attributes)
{
    buildProgram(vertexSource(), fragmentSource(), attributes);
    // Virtual call: the derived class fills its own location fields and may load defaults, both of
    // which need the program linked just before.
    lookUpUniforms();
    initialised = true;
}

bool BlendingShader::beginDefaults()
{
    // glUniform calls act on the current program and raise an error when there is none, so a
    // missing program skips the defaults.
    if (!program)
        return false;
    glUseProgram(program);
    return true;
}

// The program that was current before is not restored, so a caller must make its own current again
// after initialize.
void BlendingShader::endDefaults() { glUseProgram(0); }

// Results go out by reference because the derived classes keep these locations in fields of their
// own. A name absent from the linked program yields -1.
void BlendingShader::lookUpMeshUniforms(int32_t& projection, int32_t& modelView, int32_t& opacity,
                                        int32_t& normalScale) const
{
    projection = uniformLocation("u_projection");
    modelView = uniformLocation("u_modelView");
    opacity = uniformLocation("u_opacity");
    normalScale = uniformLocation("u_normalScale");
}

// With the 0.99 limit, 0.98 blends and 0.99 does not. An opaque opacity clears the flag but does
// not disable GL_BLEND, so call unbind after a blended draw before setting an opaque one.
bool BlendingShader::applyBlendRule(float opacity)
{
    blendEnabled = opacity < kShaderBlendOpacity;
    if (blendEnabled)
        enableAlphaBlending();
    return blendEnabled;
}

// ---- Shaded families ----

void VertexColorShader::initialize()
{
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeColor, "a_color"}, {kAttributeNormal, "a_normal"}});
}

const char* VertexColorShader::vertexSource() const { return kVertexColorVertex; }
const char* VertexColorShader::fragmentSource() const { return kColorOpacityFragment; }

void VertexColorShader::lookUpUniforms()
{
    lookUpMeshUniforms(projectionLocation, modelViewLocation, opacityLocation, normalScaleLocation);
}

void VertexColorShader::setUniforms(const float* projection, const float* modelView, float opacity)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    // Cancels a uniform scale in the model-view: at scale 2 the factor is 0.5, and facing() stays
    // within 0 to 1 for unit normals.
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // An opacity such as 0.995 is drawn without blending, so 1.0 is loaded to keep the written
    // alpha fully opaque.
    if (!applyBlendRule(opacity))
        opacity = 1.0f;
    glUniform1f(opacityLocation, opacity);
}

void ShadedGrayShader::initialize()
{
    // No colour attribute, as the grey texts have none. Uniform lookup and loading are inherited
    // from VertexColorShader, and XrayShader reuses this method with its own vertex text.
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}});
}

const char* ShadedGrayShader::vertexSource() const { return kShadedGrayVertex; }
const char* ShadedGrayShader::fragmentSource() const { return kGrayOpacityFragment; }
const char* XrayShader::vertexSource() const { return kXrayVertex; }
const char* XrayShader::fragmentSource() const { return kGrayOpacityFragment; }

void ShadedGrayHighlightShader::initialize()
{
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}});
}

const char* ShadedGrayHighlightShader::vertexSource() const { return kShadedGrayHighlightVertex; }
const char* ShadedGrayHighlightShader::fragmentSource() const { return kShadedGrayHighlightFragment; }

void ShadedGrayHighlightShader::lookUpUniforms()
{
    VertexColorShader::lookUpUniforms();
    highlightDepthLocation = uniformLocation("u_highlightDepth");
    // A freshly linked program has its uniforms at 0, which would make the mesh fully transparent.
    // The highlight depth gets no default and stays 0 until setUniformsWithHighlight loads it.
    if (beginDefaults()) {
        glUniform1f(opacityLocation, 1.0f);
        endDefaults();
    }
}

void ShadedGrayHighlightShader::setUniformsWithHighlight(const float* projection, const float* modelView,
                                                         float opacity, float highlightDepth)
{
    VertexColorShader::setUniforms(projection, modelView, opacity);
    // Uniform values persist in the program, so a later plain setUniforms keeps this depth.
    glUniform1f(highlightDepthLocation, highlightDepth);
}

void UnlitVertexColorShader::initialize()
{
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeColor, "a_color"}});
}

const char* UnlitVertexColorShader::vertexSource() const { return kUnlitVertexColorVertex; }
const char* UnlitVertexColorShader::fragmentSource() const { return kColorOpacityFragment; }

void UnlitVertexColorShader::lookUpUniforms()
{
    lookUpMeshUniforms(projectionLocation, modelViewLocation, opacityLocation, normalScaleLocation);
    if (beginDefaults()) {
        glUniform1f(opacityLocation, 1.0f);
        endDefaults();
    }
}

void UnlitVertexColorShader::setUniforms(const float* projection, const float* modelView, float opacity)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // Unlike VertexColorShader, the opacity is loaded unchanged: 0.995 turns no blending on but is
    // still written as alpha.
    glUniform1f(opacityLocation, opacity);
    applyBlendRule(opacity);
}

void UnlitVertexColorLevelsShader::initialize()
{
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeColor, "a_color"}});
}

const char* UnlitVertexColorLevelsShader::vertexSource() const { return kUnlitVertexColorVertex; }
const char* UnlitVertexColorLevelsShader::fragmentSource() const { return kVertexColorLevelsFragment; }

// Kept apart from lookUpUniforms so that the shaded variant can take the locations without the
// defaults.
void UnlitVertexColorLevelsShader::lookUpLevelsUniforms()
{
    lookUpMeshUniforms(projectionLocation, modelViewLocation, opacityLocation, normalScaleLocation);
    blackLocation = uniformLocation("u_black");
    whiteLocation = uniformLocation("u_white");
    gammaLocation = uniformLocation("u_gamma");
    scaleLocation = uniformLocation("u_scale");
}

void UnlitVertexColorLevelsShader::lookUpUniforms()
{
    lookUpLevelsUniforms();
    // The defaults are the full 0 to 1 range with gamma on. u_scale is not among them, so
    // setUniforms has to supply it.
    if (beginDefaults()) {
        glUniform1f(opacityLocation, 1.0f);
        glUniform1f(blackLocation, 0.0f);
        glUniform1f(whiteLocation, 1.0f);
        glUniform1f(gammaLocation, 1.0f);
        endDefaults();
    }
}

void UnlitVertexColorLevelsShader::setUniforms(const float* projection, const float* modelView, float opacity,
                                               float scale, float black, float white, bool gamma)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    glUniform1f(opacityLocation, opacity);
    glUniform1f(blackLocation, black);
    glUniform1f(whiteLocation, white);
    // The switch travels as a float, 1.0 for on and 0.0 for off.
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
    glUniform1f(scaleLocation, scale);
    applyBlendRule(opacity);
}

void ShadedVertexColorLevelsShader::initialize()
{
    initializeWith({{kAttributePosition, "a_position"}, {kAttributeColor, "a_color"}, {kAttributeNormal, "a_normal"}});
}

// The fragment text is inherited, so v_color must keep the same name and type in both vertex
// texts.
const char* ShadedVertexColorLevelsShader::vertexSource() const { return kShadedVertexColorLevelsVertex; }

// Replaces the parent's version, which would load defaults; here the values come from setUniforms.
void ShadedVertexColorLevelsShader::lookUpUniforms() { lookUpLevelsUniforms(); }

void ShadedVertexColorLevelsShader::setUniforms(const float* projection, const float* modelView, float opacity,
                                                float scale, float black, float white, bool gamma)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // The rule must run before the opacity is loaded, because its result decides whether 1.0 takes
    // the opacity's place.
    if (!applyBlendRule(opacity))
        opacity = 1.0f;
    glUniform1f(opacityLocation, opacity);
    glUniform1f(blackLocation, black);
    glUniform1f(whiteLocation, white);
    glUniform1f(gammaLocation, gamma ? 1.0f : 0.0f);
    glUniform1f(scaleLocation, scale);
}

void FlatColorShader::initialize() { initializeWith({{kAttributePosition, "a_position"}}); }

const char* FlatColorShader::vertexSource() const { return kPositionOnlyVertexText; }
const char* FlatColorShader::fragmentSource() const { return kFlatColorFragment; }

void FlatColorShader::lookUpUniforms()
{
    lookUpMeshUniforms(projectionLocation, modelViewLocation, opacityLocation, normalScaleLocation);
    colorLocation = uniformLocation("u_color");
    if (beginDefaults()) {
        glUniform1f(opacityLocation, 1.0f);
        endDefaults();
    }
}

void FlatColorShader::setUniforms(const float* projection, const float* modelView, const float* colour,
                                  float opacity)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(opacityLocation, opacity);
    // A null colour keeps the one loaded last, or black if none has been loaded since linking.
    if (colour)
        glUniform3f(colorLocation, colour[0], colour[1], colour[2]);
    // Written out instead of calling applyBlendRule, which goes through enableAlphaBlending. The
    // result depends on the blend function already set; GL's initial one, (one, zero), simply
    // overwrites.
    blendEnabled = opacity < kShaderBlendOpacity;
    if (blendEnabled)
        glEnable(GL_BLEND);
}

// ---- DimXrayShader ----

void DimXrayShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    normalScaleLocation = uniformLocation("u_normalScale");
    initialised = true;
}

const char* DimXrayShader::vertexSource() const { return kDimXrayVertex; }
const char* DimXrayShader::fragmentSource() const { return kDimXrayFragment; }

void DimXrayShader::setUniforms(const float* projection, const float* modelView)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(normalScaleLocation, normalScaleOf(modelView));
    // The text writes alpha 1.0, so the caller's blend function decides the look: (one, one) adds
    // up overlapping layers, while source-alpha blending just replaces what is behind.
    glEnable(GL_BLEND);
}

void DimXrayShader::unbind()
{
    // Unconditional, so blending that the caller had enabled before the draw is off afterwards as
    // well.
    glDisable(GL_BLEND);
    glUseProgram(0);
}

// ---- Plain colour programs ----

const char* RgbaVertexColorShader::vertexSource() const { return kRgbaVertexColorVertex; }
const char* RgbaVertexColorShader::fragmentSource() const { return kRgbaVertexColorFragment; }
const char* RgbVertexColorShader::vertexSource() const { return kRgbVertexColorVertex; }
const char* RgbVertexColorShader::fragmentSource() const { return kRgbVertexColorFragment; }
// Shares its vertex text with FlatColorShader, so both compute positions from the same expression.
const char* DepthOnlyShader::vertexSource() const { return kPositionOnlyVertexText; }
const char* DepthOnlyShader::fragmentSource() const { return kDepthOnlyFragment; }

} // namespace bv
