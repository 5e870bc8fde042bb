#pragma once

// GLSL pieces of the projection and depth-reprojection programs, as string literals for
// concatenation. The texts have no version line: GLSL ES 1.00 on GLES, GLSL 1.10 on desktop GL.

// Shadow samplers: the GLES extension, or the desktop built-in (whose result is a vector).
#define KV_GLSL_PROJECTION_PROLOGUE                                                                \
    "#ifdef GL_ES\n"                                                                               \
    "#extension GL_EXT_shadow_samplers : require\n"                                                \
    "precision highp float;\n"                                                                     \
    "#define KV_SHADOW_PROJ(s, c) shadow2DProjEXT(s, c)\n"                                         \
    "#else\n"                                                                                      \
    "#define KV_SHADOW_PROJ(s, c) shadow2DProj(s, c).r\n"                                          \
    "#endif\n"

// B+ and B−: clip space to texture space, B− flipping y (columns listed one after the other).
#define KV_GLSL_BIAS_MATRICES                                                                      \
    "const mat4 kBiasUp = mat4(0.5, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0,\n"                          \
    "                          0.0, 0.0, 0.5, 0.0, 0.5, 0.5, 0.5, 1.0);\n"                         \
    "const mat4 kBiasDown = mat4(0.5, 0.0, 0.0, 0.0, 0.0, -0.5, 0.0, 0.0,\n"                       \
    "                            0.0, 0.0, 0.5, 0.0, 0.5, 0.5, 0.5, 1.0);\n"

// The image and shadow tests of one camera.
#define KV_GLSL_CAMERA_TESTS                                                                       \
    "bool outsideImage(vec2 t) { return t.x < 0.0 || t.x > 1.0 || t.y < 0.0 || t.y > 1.0; }\n"     \
    "bool hiddenFrom(sampler2DShadow shadow, vec4 shadowCoord)\n"                                  \
    "{\n"                                                                                          \
    "    return KV_SHADOW_PROJ(shadow, shadowCoord + vec4(0.0, 0.0, -0.003, 0.0)) <= 0.0;\n"         \
    "}\n"

// BT.709 YCbCr (chroma centred on 0.5) to RGB.
#define KV_GLSL_BT709                                                                              \
    "vec3 bt709ToRgb(float y, vec2 cbcr)\n"                                                        \
    "{\n"                                                                                          \
    "    vec2 c = cbcr - vec2(0.5);\n"                                                             \
    "    return vec3(y + 1.57481 * c.y, y - 0.18732 * c.x - 0.46813 * c.y, y + 1.8556 * c.x);\n"     \
    "}\n"

// The full-screen vertex stage and the world point of a pixel from the rendered view's depth
// (homogeneous: the projective lookups absorb its w).
#define KV_GLSL_FULL_SCREEN_VERTEX                                                                 \
    "attribute vec4 a_position;\n"                                                                 \
    "attribute vec2 a_texCoord;\n"                                                                 \
    "varying vec2 v_texCoord;\n"                                                                   \
    "void main()\n"                                                                                \
    "{\n"                                                                                          \
    "    gl_Position = a_position;\n"                                                              \
    "    v_texCoord = a_texCoord;\n"                                                               \
    "}\n"

#define KV_GLSL_PIXEL_WORLD_POINT                                                                  \
    "uniform sampler2D _u_depth_;\n"                                                               \
    "uniform mat4 _u_inverseScreenProjection_;\n"                                                  \
    "uniform mat4 _u_inverseModelView_;\n"                                                         \
    "varying vec2 v_texCoord;\n"                                                                   \
    "float pixelDepth() { return texture2D(_u_depth_, v_texCoord).r; }\n"                          \
    "vec4 eyePoint(float d)\n"                                                                     \
    "{\n"                                                                                          \
    "    vec4 ndc = vec4(2.0 * v_texCoord - vec2(1.0), 2.0 * d - 1.0, 1.0);\n"                     \
    "    return _u_inverseScreenProjection_ * ndc;\n"                                              \
    "}\n"
