#pragma once

// GLSL pieces shared by several programs' texts: whole stages, and string literals for
// concatenation.

namespace bv {

// gl_Position = projection × model-view × position ("a_position", "u_projection", "u_modelView").
extern const char kPositionOnlyVertexText[];
// The same, passing the eye depth on as "v_eyeZ".
extern const char kEyeDepthVertexText[];

} // namespace bv

// Levels and BT.709 gamma: x = (scale · c − black) / (white − black) per channel; with gamma
// (> 0.5) x becomes 4.5 x below 0.018 and 1.099 x^0.45 − 0.099 from there. Not clamped.
#define KV_GLSL_LEVELS                                                                             \
    "uniform float u_black;\n"                                                                     \
    "uniform float u_white;\n"                                                                     \
    "uniform float u_gamma;\n"                                                                     \
    "uniform float u_scale;\n"                                                                     \
    "float bt709(float x) { return x < 0.018 ? 4.5 * x : 1.099 * pow(x, 0.45) - 0.099; }\n"        \
    "vec3 levels(vec3 c)\n"                                                                        \
    "{\n"                                                                                          \
    "    vec3 x = (u_scale * c - vec3(u_black)) / (u_white - u_black);\n"                          \
    "    if (u_gamma > 0.5)\n"                                                                     \
    "        x = vec3(bt709(x.r), bt709(x.g), bt709(x.b));\n"                                      \
    "    return x;\n"                                                                              \
    "}\n"

// Occlusion against a depth texture read at the fragment's viewport position.
#define KV_GLSL_OCCLUSION                                                                          \
    "uniform sampler2D u_depth;\n"                                                                 \
    "uniform vec2 u_viewportSize;\n"                                                               \
    "bool occluded(float threshold)\n"                                                             \
    "{\n"                                                                                          \
    "    float stored = texture2D(u_depth, fract(gl_FragCoord.xy / u_viewportSize)).r;\n"         \
    "    return abs(stored - gl_FragCoord.z) > threshold;\n"                                       \
    "}\n"
