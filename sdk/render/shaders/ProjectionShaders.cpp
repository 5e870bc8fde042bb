/*
 * Paints camera images onto meshes: GLSL texts for one or four cameras, plus the host code that
 * builds each program and feeds it. The vertex stages carry a model point into each camera's
 * shadow and image coordinates, still undivided; the fragment stages divide them, reject or fade
 * what the camera does not see, and sample the image. initialize hands a class's two texts to the
 * shared build and then caches uniform locations, so it must run, with a GL context current,
 * before setUniforms. For a draw, setUniforms loads the matrices, while camera views, samplers and
 * weights go in through the cached locations.
 */
#include "render/shaders/ProjectionShaders.h"

#include "render/shaders/ProgramBuilder.h"
#include "render/shaders/ProjectionShaderTexts.h"
#include "render/shaders/Shader.h"

#include <GL/glew.h>

#include <string>

namespace bv {

namespace {

// One camera's shadow and image coordinates, the mesh passes' vertex stage.
const char kProjectedOneCameraVertex[] = KV_GLSL_BIAS_MATRICES R"(
attribute vec4 a_position;
uniform mat4 _u_screenProjection_;
uniform mat4 _u_modelView_;
uniform mat4 _u_cameraProjection_;
uniform mat4 _u_cameraView0_;
varying vec4 v_shadow0;
varying vec4 v_color0;
void main()
{
    gl_Position = _u_screenProjection_ * _u_modelView_ * a_position;
    vec4 c = _u_cameraProjection_ * (_u_cameraView0_ * a_position);
    v_shadow0 = kBiasUp * c;
    v_color0 = kBiasDown * c;
#ifdef GL_ES
    gl_PointSize = 1.0;
#endif
}
)";

// The prologue leads the text because GLSL ES accepts #extension only before the first
// non-preprocessor token. Example: clip point (1, 1, 1, 2) gives v_color0 = (1.5, 0.5, 1.5, 2), so
// t = (0.75, 0.25) is inside the image; the shadow z of 1.5 is under the limit of 4, and the
// shadow map is compared at (1.5 − 0.003) / 2 = 0.7485. Neutral chroma (0.5, 0.5) makes bt709ToRgb
// return y in all three channels.
const char kProjectedYCbCrFragment[] = KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_CAMERA_TESTS KV_GLSL_BT709 R"(
uniform sampler2D _u_luma_;
uniform sampler2D _u_chroma_;
uniform sampler2DShadow _u_shadow0_;
varying vec4 v_shadow0;
varying vec4 v_color0;
void main()
{
    vec2 t = v_color0.xy / v_color0.w;
    bool rejected = outsideImage(t) || v_shadow0.z > 4.0;
    if (!rejected)
        rejected = hiddenFrom(_u_shadow0_, v_shadow0);
    if (rejected)
        discard;
    float y = texture2DProj(_u_luma_, v_color0).r;
    vec2 cbcr = texture2DProj(_u_chroma_, v_color0).rg;
    gl_FragColor = vec4(bt709ToRgb(y, cbcr), 1.0);
}
)";

const char kProjectedRGBAFragment[] = KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_CAMERA_TESTS R"(
#ifndef ENABLE_SHADOW_OCCLUSION_TEST
#define ENABLE_SHADOW_OCCLUSION_TEST 1
#endif
uniform sampler2D _u_color0_;
uniform sampler2DShadow _u_shadow0_;
uniform float _u_opacity_;
varying vec4 v_shadow0;
varying vec4 v_color0;
void main()
{
    vec2 t = v_color0.xy / v_color0.w;
    bool rejected = outsideImage(t);
#if ENABLE_SHADOW_OCCLUSION_TEST
    if (!rejected)
        rejected = hiddenFrom(_u_shadow0_, v_shadow0);
#endif
    vec4 colour = texture2D(_u_color0_, vec2(t.x, 1.0 - t.y));
    gl_FragColor = vec4(colour.rgb, (rejected ? 0.0 : 1.0) * _u_opacity_);
}
)";

// The same coordinates for four cameras (no single-camera variant of this text).
const char kProjectedFourViewsVertex[] = KV_GLSL_BIAS_MATRICES R"(
#define ONLY_ONE_SHADER 0
attribute vec4 a_position;
uniform mat4 _u_screenProjection_;
uniform mat4 _u_modelView_;
uniform mat4 _u_cameraProjection_;
uniform mat4 _u_cameraView0_;
uniform mat4 _u_cameraView1_;
uniform mat4 _u_cameraView2_;
uniform mat4 _u_cameraView3_;
varying vec4 v_shadow0;
varying vec4 v_shadow1;
varying vec4 v_shadow2;
varying vec4 v_shadow3;
varying vec4 v_color0;
varying vec4 v_color1;
varying vec4 v_color2;
varying vec4 v_color3;
void main()
{
    gl_Position = _u_screenProjection_ * _u_modelView_ * a_position;
    vec4 c0 = _u_cameraProjection_ * (_u_cameraView0_ * a_position);
    vec4 c1 = _u_cameraProjection_ * (_u_cameraView1_ * a_position);
    vec4 c2 = _u_cameraProjection_ * (_u_cameraView2_ * a_position);
    vec4 c3 = _u_cameraProjection_ * (_u_cameraView3_ * a_position);
    v_shadow0 = kBiasUp * c0;
    v_shadow1 = kBiasUp * c1;
    v_shadow2 = kBiasUp * c2;
    v_shadow3 = kBiasUp * c3;
    v_color0 = kBiasDown * c0;
    v_color1 = kBiasDown * c1;
    v_color2 = kBiasDown * c2;
    v_color3 = kBiasDown * c3;
}
)";

// Weights need not add up to 1, since the blend divides by the sum of those that count. With
// weights 1, 1, 2, 0 and camera 1 hidden, w is 1, 0, 2, 0 and the result is (colour0 + 2 ×
// colour2) / 3, alpha included. The sum is tested first so that the division never meets 0. Images
// are read at the kBiasDown coordinate itself, without the second flip of the one-camera RGBA
// text. The eight vec4 varyings equal the minimum GLSL ES 1.00 guarantees, so another could fail
// to link on some devices.
const char kProjectedFourViewsFragment[] = KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_CAMERA_TESTS R"(
uniform sampler2D _u_color0_;
uniform sampler2D _u_color1_;
uniform sampler2D _u_color2_;
uniform sampler2D _u_color3_;
uniform sampler2DShadow _u_shadow0_;
uniform sampler2DShadow _u_shadow1_;
uniform sampler2DShadow _u_shadow2_;
uniform sampler2DShadow _u_shadow3_;
uniform float _u_weight0_;
uniform float _u_weight1_;
uniform float _u_weight2_;
uniform float _u_weight3_;
varying vec4 v_shadow0;
varying vec4 v_shadow1;
varying vec4 v_shadow2;
varying vec4 v_shadow3;
varying vec4 v_color0;
varying vec4 v_color1;
varying vec4 v_color2;
varying vec4 v_color3;
float cameraWeight(sampler2DShadow shadow, vec4 shadowCoord, vec4 colorCoord, float weight)
{
    if (outsideImage(colorCoord.xy / colorCoord.w) || hiddenFrom(shadow, shadowCoord))
        return 0.0;
    return weight;
}
void main()
{
    float w0 = cameraWeight(_u_shadow0_, v_shadow0, v_color0, _u_weight0_);
    float w1 = cameraWeight(_u_shadow1_, v_shadow1, v_color1, _u_weight1_);
    float w2 = cameraWeight(_u_shadow2_, v_shadow2, v_color2, _u_weight2_);
    float w3 = cameraWeight(_u_shadow3_, v_shadow3, v_color3, _u_weight3_);
    float sum = w0 + w1 + w2 + w3;
    // No camera sees the fragment (or those that do weigh nothing): nothing to blend.
    if (sum <= 0.0)
        discard;
    vec4 colour = w0 * texture2DProj(_u_color0_, v_color0) + w1 * texture2DProj(_u_color1_, v_color1) +
                  w2 * texture2DProj(_u_color2_, v_color2) + w3 * texture2DProj(_u_color3_, v_color3);
    gl_FragColor = colour / sum;
}
)";

} // namespace

KVGLProjectionShader::~KVGLProjectionShader()
{
    // A failed build leaves program at 0, so there is nothing to delete and no GL call is made.
    if (compiled && program)
        glDeleteProgram(program);
}

// The texts come from virtual functions that are pure in this class, so build belongs in
// initialize and not in a constructor, where the derived texts cannot be reached yet.
void KVGLProjectionShader::build(const std::string& defineText, bool withTextureCoordinates)
{
    // The position entry stays first in both arrays: without texture coordinates only a count of 1
    // is passed, which drops the second entry.
    const int locations[] = {kAttributePosition, kAttributeTexCoord};
    const char* const names[] = {"a_position", "a_texCoord"};
    program = buildKVGLProgram(vertexSource(), fragmentSource(), withTextureCoordinates ? 2 : 1, locations, names,
                               defineText);
    // Set even when the build returned 0; whether there is a usable program shows in program
    // alone.
    compiled = true;
}

int32_t KVGLProjectionShader::location(const char* name) const
{
    // Asking GL about program 0 would raise an error. The −1 returned instead is harmless later,
    // because glUniform calls ignore location −1.
    return program ? glGetUniformLocation(program, name) : -1;
}

void KVGLProjectionShader::loadMatrix(int32_t location, const KV::Matrix4& matrix)
{
    // GL_FALSE means no transposition, which suits the column-major storage.
    glUniformMatrix4fv(location, 1, GL_FALSE, matrix.m);
}

// ---- One camera, YCbCr ----

void KVGLShaderProjectedYCbCr::initialize()
{
    // The locations below belong to this one linked program and would have to be looked up again
    // after another build.
    build(std::string(), false);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    cameraView0Location = location("_u_cameraView0_");
    lumaLocation = location("_u_luma_");
    chromaLocation = location("_u_chroma_");
    // The shadow sampler needs a texture unit of its own: GL refuses to draw when samplers of
    // different types share a unit, and after linking they all start at unit 0.
    shadow0Location = location("_u_shadow0_");
    weight0Location = location("_u_weight0_");
}

// Acts on the current program. The camera view is not loaded here and must be set through
// cameraView0Location, or the last value stays in force.
void KVGLShaderProjectedYCbCr::setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                                           const KV::Matrix4& modelView)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
}

// The RGBA class returns this same vertex text, so a change to its uniforms or varyings affects
// both programs.
const char* KVGLShaderProjectedYCbCr::vertexSource() const { return kProjectedOneCameraVertex; }
const char* KVGLShaderProjectedYCbCr::fragmentSource() const { return kProjectedYCbCrFragment; }

// ---- One camera, RGBA ----

void KVGLShaderProjectedRGBA::initialize()
{
    // The defines are read at this moment, so later changes do not reach the built program. They
    // need a closing newline, because the source follows directly and its first line would
    // otherwise join the last directive.
    build(defines, false);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    cameraView0Location = location("_u_cameraView0_");
    color0Location = location("_u_color0_");
    // Comes out as −1 when the occlusion test is compiled out, since the sampler is then unused.
    shadow0Location = location("_u_shadow0_");
    opacityLocation = location("_u_opacity_");
}

void KVGLShaderProjectedRGBA::setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                                          const KV::Matrix4& modelView, float opacity)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
    // Scales the alpha of visible fragments only; rejected ones have 0 whatever the opacity.
    glUniform1f(opacityLocation, opacity);
}

const char* KVGLShaderProjectedRGBA::vertexSource() const { return kProjectedOneCameraVertex; }
const char* KVGLShaderProjectedRGBA::fragmentSource() const { return kProjectedRGBAFragment; }

// ---- Four cameras, RGBA ----

void KVGLShaderProjectedRGBAFourViews::initialize()
{
    build(std::string(), false);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    // The names are composed from the index, k = 2 giving "_u_cameraView2_", so kCameras has to
    // match the numbered uniforms written out in the texts. The temporary string outlives the call
    // that reads its c_str().
    for (int k = 0; k < kCameras; ++k)
        cameraViewLocations[k] = location(("_u_cameraView" + std::to_string(k) + "_").c_str());
    for (int k = 0; k < kCameras; ++k)
        colorLocations[k] = location(("_u_color" + std::to_string(k) + "_").c_str());
    for (int k = 0; k < kCameras; ++k)
        shadowLocations[k] = location(("_u_shadow" + std::to_string(k) + "_").c_str());
    for (int k = 0; k < kCameras; ++k)
        weightLocations[k] = location(("_u_weight" + std::to_string(k) + "_").c_str());
}

// Loads only what the four cameras share, including one projection for all of them; each camera's
// view, weight and samplers go through the location arrays.
void KVGLShaderProjectedRGBAFourViews::setUniforms(const KV::Matrix4& screenProjection,
                                                   const KV::Matrix4& cameraProjection, const KV::Matrix4& modelView)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
}

const char* KVGLShaderProjectedRGBAFourViews::vertexSource() const { return kProjectedFourViewsVertex; }
const char* KVGLShaderProjectedRGBAFourViews::fragmentSource() const { return kProjectedFourViewsFragment; }

} // namespace bv
