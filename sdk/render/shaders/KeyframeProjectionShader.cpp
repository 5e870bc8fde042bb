/*
 * Colours a surface from up to four keyframe images: each vertex is projected into every keyframe
 * of the variant, and each fragment averages the colours of the keyframes that pass its visibility
 * tests. The keyframe count and the distortion handling are fixed in the constructor and reach the
 * GLSL as #define lines. After initialize, and with the program current, setCommonUniforms loads
 * what the keyframes share and setKeyframeUniforms loads one slot. The cache keeps shaders by
 * variant and leaves building them to its caller.
 */
#include "render/shaders/KeyframeProjectionShader.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace bv {

namespace {

const char kKeyframeProjectionVertexText[] = R"(
attribute vec4 _a_position_;
uniform mat4 _u_projection_;
uniform mat4 _u_modelView_;
uniform mat4 _u_keyframeProjection_;
uniform mat4 _u_keyframeView0_;
varying vec4 v_shadow0;
varying vec4 v_color0;
#if NUM_KEYFRAMES > 1
uniform mat4 _u_keyframeView1_;
varying vec4 v_shadow1;
varying vec4 v_color1;
#endif
#if NUM_KEYFRAMES > 2
uniform mat4 _u_keyframeView2_;
varying vec4 v_shadow2;
varying vec4 v_color2;
#endif
#if NUM_KEYFRAMES > 3
uniform mat4 _u_keyframeView3_;
varying vec4 v_shadow3;
varying vec4 v_color3;
#endif
// Clip space to texture space (column-major): up keeps y, down flips it.
const mat4 kBiasUp = mat4(0.5, 0.0, 0.0, 0.0,  0.0, 0.5, 0.0, 0.0,  0.0, 0.0, 0.5, 0.0,  0.5, 0.5, 0.5, 1.0);
const mat4 kBiasDown = mat4(0.5, 0.0, 0.0, 0.0,  0.0, -0.5, 0.0, 0.0,  0.0, 0.0, 0.5, 0.0,  0.5, 0.5, 0.5, 1.0);
void main()
{
    gl_Position = _u_projection_ * _u_modelView_ * _a_position_;
    vec4 k = _u_keyframeProjection_ * (_u_keyframeView0_ * _a_position_);
    v_shadow0 = kBiasUp * k;
    v_color0 = kBiasDown * k;
#if NUM_KEYFRAMES > 1
    k = _u_keyframeProjection_ * (_u_keyframeView1_ * _a_position_);
    v_shadow1 = kBiasUp * k;
    v_color1 = kBiasDown * k;
#endif
#if NUM_KEYFRAMES > 2
    k = _u_keyframeProjection_ * (_u_keyframeView2_ * _a_position_);
    v_shadow2 = kBiasUp * k;
    v_color2 = kBiasDown * k;
#endif
#if NUM_KEYFRAMES > 3
    k = _u_keyframeProjection_ * (_u_keyframeView3_ * _a_position_);
    v_shadow3 = kBiasUp * k;
    v_color3 = kBiasDown * k;
#endif
#ifdef GL_ES
    gl_PointSize = 1.0;
#endif
}
)";

// The colour coordinate is turned into normalised camera coordinates, scaled by 1 + k1 r² + k2 r⁴
// and turned back; the shadow coordinate stays undistorted. With k1 = 0.1, k2 = 0, x = 0.5 and y =
// 0, the factor is 1.025 and x becomes 0.5125. The 0.003 depth bias is taken off before the
// division by w, so at w = 2 it amounts to 0.0015. A keyframe counts in full unless its shadow
// result is exactly 0. Weights 1 and 3 with reds 0.8 and 0.4 give (0.8 + 1.2) / 4 = 0.5; with no
// visible keyframe the output is transparent black.
const char kKeyframeProjectionFragmentText[] = R"(
#ifdef GL_ES
#extension GL_EXT_shadow_samplers : require
#endif
uniform vec2 _u_imageSize_;
uniform vec4 _u_intrinsics_;
uniform vec2 _u_distortion_;
uniform sampler2D _u_keyframeColor0_;
uniform sampler2DShadow _u_keyframeShadow0_;
uniform float _u_keyframeWeight0_;
varying vec4 v_shadow0;
varying vec4 v_color0;
#if NUM_KEYFRAMES > 1
uniform sampler2D _u_keyframeColor1_;
uniform sampler2DShadow _u_keyframeShadow1_;
uniform float _u_keyframeWeight1_;
varying vec4 v_shadow1;
varying vec4 v_color1;
#endif
#if NUM_KEYFRAMES > 2
uniform sampler2D _u_keyframeColor2_;
uniform sampler2DShadow _u_keyframeShadow2_;
uniform float _u_keyframeWeight2_;
varying vec4 v_shadow2;
varying vec4 v_color2;
#endif
#if NUM_KEYFRAMES > 3
uniform sampler2D _u_keyframeColor3_;
uniform sampler2DShadow _u_keyframeShadow3_;
uniform float _u_keyframeWeight3_;
varying vec4 v_shadow3;
varying vec4 v_color3;
#endif

float shadowLookup(sampler2DShadow shadowMap, vec4 s)
{
#if defined(GL_ES)
    return shadow2DProjEXT(shadowMap, s);
#elif defined(WINDOWS)
    return texture(shadowMap, s.xyz / s.w);
#else
    return textureProj(shadowMap, s);
#endif
}

// Weighted colour of one keyframe into sum (rgb, weight in a).
void addKeyframe(inout vec4 sum, sampler2D colorMap, sampler2DShadow shadowMap, float weight, vec4 s, vec4 c)
{
    vec2 t = c.xy / c.w;
#if HANDLE_KEYFRAME_K1K2
    float x = (t.x * _u_imageSize_.x - _u_intrinsics_.z) / _u_intrinsics_.x;
    float y = (t.y * _u_imageSize_.y - _u_intrinsics_.w) / _u_intrinsics_.y;
    float r2 = x * x + y * y;
    float f = 1.0 + _u_distortion_.x * r2 + _u_distortion_.y * r2 * r2;
    t = vec2((x * f * _u_intrinsics_.x + _u_intrinsics_.z) / _u_imageSize_.x,
             (y * f * _u_intrinsics_.y + _u_intrinsics_.w) / _u_imageSize_.y);
#endif
    if (t.x < 0.0 || t.x > 1.0 || t.y < 0.0 || t.y > 1.0 || s.z > 4.0)
        return;
    if (shadowLookup(shadowMap, s + vec4(0.0, 0.0, -0.003, 0.0)) == 0.0)
        return;
    sum += vec4(weight * texture2D(colorMap, t).rgb, weight);
}

void main()
{
    vec4 sum = vec4(0.0);
    addKeyframe(sum, _u_keyframeColor0_, _u_keyframeShadow0_, _u_keyframeWeight0_, v_shadow0, v_color0);
#if NUM_KEYFRAMES > 1
    addKeyframe(sum, _u_keyframeColor1_, _u_keyframeShadow1_, _u_keyframeWeight1_, v_shadow1, v_color1);
#endif
#if NUM_KEYFRAMES > 2
    addKeyframe(sum, _u_keyframeColor2_, _u_keyframeShadow2_, _u_keyframeWeight2_, v_shadow2, v_color2);
#endif
#if NUM_KEYFRAMES > 3
    addKeyframe(sum, _u_keyframeColor3_, _u_keyframeShadow3_, _u_keyframeWeight3_, v_shadow3, v_color3);
#endif
    if (sum.a > 0.0)
        gl_FragColor = vec4(sum.rgb / sum.a, 1.0);
    else
        gl_FragColor = vec4(0.0);
}
)";

} // namespace

// The count is clamped before the arrays are allocated, so a request for 0 still gets one slot.
// The arrays have keyframeCount entries, and the loops and index checks rely on it, so it must
// keep its value for the shader's lifetime.
KeyframeProjectionShader::KeyframeProjectionShader(bool distortionFreeVariant, int32_t count)
    : distortionFree(distortionFreeVariant), keyframeCount(std::clamp(count, 1, kMaxKeyframes))
{
    keyframeViewLocations = new int32_t[keyframeCount];
    colorSamplerLocations = new int32_t[keyframeCount];
    shadowSamplerLocations = new int32_t[keyframeCount];
    weightLocations = new int32_t[keyframeCount];
    // GL ignores glUniform calls on location -1, so entries not yet looked up have no effect.
    std::fill(keyframeViewLocations, keyframeViewLocations + keyframeCount, -1);
    std::fill(colorSamplerLocations, colorSamplerLocations + keyframeCount, -1);
    std::fill(shadowSamplerLocations, shadowSamplerLocations + keyframeCount, -1);
    std::fill(weightLocations, weightLocations + keyframeCount, -1);
}

KeyframeProjectionShader::~KeyframeProjectionShader()
{
    delete[] keyframeViewLocations;
    delete[] colorSamplerLocations;
    delete[] shadowSamplerLocations;
    delete[] weightLocations;
}

// The flag is inverted here: the distortion-free variant defines HANDLE_KEYFRAME_K1K2 as 0. Both
// macros need a value, since the GLSL tests them with #if rather than #ifdef. For a distorted
// variant with 2 keyframes the values are 1 and 2.
std::string KeyframeProjectionShader::definesText() const
{
    char text[96];
    std::snprintf(text, sizeof text, "\n#define HANDLE_KEYFRAME_K1K2 %d\n\n#define NUM_KEYFRAMES %d\n",
                  distortionFree ? 0 : 1, keyframeCount);
    return text;
}

const char* KeyframeProjectionShader::vertexSource() const { return kKeyframeProjectionVertexText; }

const char* KeyframeProjectionShader::fragmentSource() const { return kKeyframeProjectionFragmentText; }

void KeyframeProjectionShader::initialize()
{
    const std::string defines = definesText();
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "_a_position_"}}, defines.c_str());
    projectionLocation = uniformLocation("_u_projection_");
    keyframeProjectionLocation = uniformLocation("_u_keyframeProjection_");
    modelViewLocation = uniformLocation("_u_modelView_");
    for (int32_t k = 0; k < keyframeCount; ++k) {
        // The digit sits between the name and a closing underscore: k = 2 gives _u_keyframeView2_.
        // The loop stops at keyframeCount because the GLSL declares no uniforms for higher slots.
        const std::string suffix = std::to_string(k) + "_";
        keyframeViewLocations[k] = uniformLocation(("_u_keyframeView" + suffix).c_str());
        colorSamplerLocations[k] = uniformLocation(("_u_keyframeColor" + suffix).c_str());
        shadowSamplerLocations[k] = uniformLocation(("_u_keyframeShadow" + suffix).c_str());
        weightLocations[k] = uniformLocation(("_u_keyframeWeight" + suffix).c_str());
    }
    // The fragment text uses these three only when it handles distortion; in the other variant the
    // linker may drop them, and loading them then has no effect.
    intrinsicsLocation = uniformLocation("_u_intrinsics_");
    distortionLocation = uniformLocation("_u_distortion_");
    imageSizeLocation = uniformLocation("_u_imageSize_");
    initialised = true;
}

// Writes to the current program, so this shader's program must be in use. The intrinsics must be
// in pixels of the same width and height passed here, because the fragment stage uses that size to
// convert between texture coordinates and pixels.
void KeyframeProjectionShader::setCommonUniforms(const KV::Matrix4& projection,
                                                 const KV::Matrix4& keyframeProjection,
                                                 const KV::Intrinsics& intrinsics, const KV::Matrix4& modelView)
{
    loadShaderMatrix(projectionLocation, projection.m);
    loadShaderMatrix(keyframeProjectionLocation, keyframeProjection.m);
    loadShaderMatrix(modelViewLocation, modelView.m);
    glUniform4f(intrinsicsLocation, intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy);
    glUniform2f(distortionLocation, intrinsics.k1, intrinsics.k2);
    glUniform2f(imageSizeLocation, static_cast<float>(intrinsics.width), static_cast<float>(intrinsics.height));
}

// An index outside the variant's slots is ignored. Every slot of the variant is sampled in each
// draw, so all of them need their units set: GL rejects a draw in which a colour sampler and a
// shadow sampler share a unit, and samplers never set all refer to unit 0. A weight of 0 takes a
// slot out of the average.
void KeyframeProjectionShader::setKeyframeUniforms(int32_t index, const KV::Matrix4& keyframeView,
                                                   int32_t colorUnit, int32_t shadowUnit, float weight)
{
    if (index < 0 || index >= keyframeCount)
        return;
    loadShaderMatrix(keyframeViewLocations[index], keyframeView.m);
    glUniform1i(colorSamplerLocations[index], colorUnit);
    glUniform1i(shadowSamplerLocations[index], shadowUnit);
    glUniform1f(weightLocations[index], weight);
}

// The cache keeps ownership, so callers must not delete the result. The shader comes back without
// initialize having been called here, so the caller checks initialised and builds it with a
// context current. Its keyframeCount can be smaller than the count asked for: a request for 6
// yields at most 4 slots.
KeyframeProjectionShader* KeyframeProjectionShaderCache::keyframeProjectionShaderFor(bool distortionFree,
                                                                                     int32_t keyframeCount)
{
    std::unique_ptr<KeyframeProjectionShader>& slot = m_shaders[{distortionFree, keyframeCount}];
    // The slot is empty only on the first request for this pair; later requests return the same
    // shader with its built program.
    if (!slot)
        slot = std::make_unique<KeyframeProjectionShader>(distortionFree, std::min(keyframeCount, 4));
    return slot.get();
}

} // namespace bv
