/*
 * Renders depth into packed colour channels, meshes a measured depth texture in the vertex stage,
 * and compares box geometry with measured depth. GLSL texts are assembled from string macros that
 * carry the shared packing, normal and edge code. An initialize() builds the program from the
 * class's virtual source getters, then looks up uniform locations, which stay -1 until then. It
 * therefore has to run before setUniforms, which also needs its program to be the current one,
 * since glUniform calls act on that program. The scaled encoders send a scale to the shader and
 * keep its inverse in depthQuantum, which a reader needs to turn codes back into metres.
 */
#include "render/shaders/DepthShaders.h"

#include "render/shaders/ShaderTexts.h"

#include <GL/glew.h>

#include <limits>

namespace bv {

namespace {

// ---- Plain encoders ----

// The packing of a 16-bit code into red and green, shared by every depth encoder.
#define KV_PACK_DEPTH_CODE                                                                         \
    "vec2 packDepthCode(float k)\n"                                                                \
    "{\n"                                                                                          \
    "    return vec2(floor(k * (1.0/256.0)) * (1.0/255.0), mod(k, 256.0) * (1.0/255.0));\n"       \
    "}\n"

// Works in whole millimetres: 1.5 m gives k = 1500, so red is 5/255 and green 220/255, and a
// reader gets 256 · 5 + 220 = 1500 back. Codes are distinct only below 65.536 m. The precision
// line stands before the packing function because a GLES fragment shader has no default float
// precision until one is declared. The explicit \n is needed as a preprocessor directive must have
// its own line.
const char kPackedDepthFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_PACK_DEPTH_CODE R"(
varying float v_eyeZ;
void main()
{
    gl_FragColor = vec4(packDepthCode(v_eyeZ * 1000.0), 0.0, 0.0);
}
)";

// The normal is neither normalised here nor in the fragment stage, so blue and alpha hold a unit
// normal's x and y only when a_normal is unit length and the model-view has no scale. Using
// mat3(u_modelView) also relies on the absence of non-uniform scale, which would tilt normals off
// the surface.
const char kPackedDepthNormalVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying float v_eyeZ;
varying vec3 v_normal;
void main()
{
    vec4 eye = u_modelView * a_position;
    v_eyeZ = eye.z;
    v_normal = mat3(u_modelView) * a_normal;
    gl_Position = u_projection * eye;
}
)";

// Maps a normal component from -1..1 to 0..1, so x = 0.5 is stored as 0.75. Only x and y are
// written; for a unit normal the size of z follows from them, but its sign does not. Alpha carries
// data here, so blending has to be off while drawing.
const char kPackedDepthNormalFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_PACK_DEPTH_CODE R"(
varying float v_eyeZ;
varying vec3 v_normal;
void main()
{
    gl_FragColor = vec4(packDepthCode(v_eyeZ * 1000.0), 0.5 * (v_normal.x + 1.0), 0.5 * (v_normal.y + 1.0));
}
)";

// Passes eye z on as a varying instead of leaving the fragment stage to use gl_FragCoord.z, which
// is not linear in distance under a perspective projection.
const char kEyeDepthGrayVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying float v_eyeZ;
void main()
{
    vec4 eye = u_modelView * a_position;
    v_eyeZ = eye.z;
    gl_Position = u_projection * eye;
}
)";

// Writes metres without scaling. A fixed-point colour target clamps channels to 0..1, so depths
// beyond 1 m stay distinct only in a floating-point target.
const char kEyeDepthGrayFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
varying float v_eyeZ;
void main()
{
    gl_FragColor = vec4(v_eyeZ, v_eyeZ, v_eyeZ, 1.0);
}
)";

// ---- Scaled encoders ----

const char kScaledDepthNormalVertex[] = R"(
#ifdef WINDOWS
#define NORMAL_PRECISION highp
#else
#define NORMAL_PRECISION mediump
#endif
attribute vec4 a_position;
attribute vec3 a_normal;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying float v_eyeZ;
varying NORMAL_PRECISION vec3 v_normal;
void main()
{
    vec4 eye = u_modelView * a_position;
    v_eyeZ = eye.z;
#ifdef WINDOWS
    v_normal = normalize(mat3(u_modelView) * a_normal);
#else
    v_normal = mat3(u_modelView) * a_normal;
#endif
    gl_Position = u_projection * eye;
}
)";

// Needs u_depthScale declared earlier in the text it is pasted into. With a maximum of 8 m the
// scale is 8192: 2 m gives code 16384 (red 64/255, green 0), while 8 m gives 65536 and becomes 0.
// Without that test red would exceed 1, be clamped by the target and read back as a false depth.
#define KV_SCALED_DEPTH_CODE                                                                       \
    "float scaledDepthCode(float z)\n"                                                             \
    "{\n"                                                                                          \
    "    float k = z * u_depthScale;\n"                                                            \
    "    return k >= 65536.0 ? 0.0 : k;\n"                                                         \
    "}\n"

// The order of the pieces matters: default precision first, then u_depthScale, then the two
// macros, because GLSL requires a name to be declared before a function uses it. The interpolated
// normal is packed without renormalising, so inside a triangle whose corner normals differ it is
// slightly shorter than unit length.
const char kScaledDepthNormalFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
#ifdef WINDOWS
#define NORMAL_PRECISION highp
#else
#define NORMAL_PRECISION mediump
#endif
uniform float u_depthScale;
varying float v_eyeZ;
varying NORMAL_PRECISION vec3 v_normal;
)" KV_PACK_DEPTH_CODE KV_SCALED_DEPTH_CODE R"(
void main()
{
    gl_FragColor = vec4(packDepthCode(scaledDepthCode(v_eyeZ)), 0.5 * (v_normal.x + 1.0), 0.5 * (v_normal.y + 1.0));
}
)";

// Blue stays at 0.5 or above wherever a fragment is written, so a pixel whose depth code
// overflowed to 0 still differs from one cleared to zero. Which side counts as front follows the
// GL front-face setting and the winding after projection, and back faces appear only when culling
// does not remove them.
const char kScaledDepthFacingFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform float u_depthScale;
varying float v_eyeZ;
)" KV_PACK_DEPTH_CODE KV_SCALED_DEPTH_CODE R"(
void main()
{
    float facing = gl_FrontFacing ? 1.0 : 0.0;
    gl_FragColor = vec4(packDepthCode(scaledDepthCode(v_eyeZ)), 0.5 * (facing + 1.0), 1.0);
}
)";

// ---- Depth-map programs ----

// Shared vertex-stage part: the vertex from the depth texture and the normal from the four
// neighbours (depths in metres; a neighbour counts when its depth is above 0).
#define KV_DEPTH_MAP_COMMON                                                                        \
    "attribute vec4 a_position;\n"                                                                 \
    "attribute vec2 a_texCoord;\n"                                                                 \
    "uniform mat4 u_projection;\n"                                                                 \
    "uniform mat4 u_modelView;\n"                                                                  \
    "uniform sampler2D u_depth;\n"                                                                 \
    "uniform float u_invFocal;\n"                                                                  \
    "uniform float u_invWidth;\n"                                                                  \
    "uniform float u_invHeight;\n"                                                                 \
    "float depthAt(vec2 uv) { return texture2DLod(u_depth, uv, 0.0).r * 0.001; }\n"                \
    "vec3 unitOrZero(vec3 v) { float l = length(v); return l > 0.0 ? v / l : vec3(0.0); }\n"       \
    "float d; float dU; float dD; float dR; float dL;\n"                                           \
    "vec3 meshNormalSum()\n"                                                                       \
    "{\n"                                                                                          \
    "    vec3 r = a_position.xyz;\n"                                                               \
    "    vec3 vR = r * (dR - d) + vec3(dR * u_invFocal, 0.0, 0.0);\n"                              \
    "    vec3 vD = r * (dD - d) - vec3(0.0, dD * u_invFocal, 0.0);\n"                              \
    "    vec3 vL = r * (dL - d) - vec3(dL * u_invFocal, 0.0, 0.0);\n"                              \
    "    vec3 vU = r * (dU - d) + vec3(0.0, dU * u_invFocal, 0.0);\n"                              \
    "    bool okU = dU > 0.0; bool okD = dD > 0.0; bool okR = dR > 0.0; bool okL = dL > 0.0;\n"    \
    "    vec3 s = vec3(0.0);\n"                                                                    \
    "    if (okU && okR) s += unitOrZero(cross(vU, vR));\n"                                        \
    "    if (okD && okR) s += unitOrZero(cross(vR, vD));\n"                                        \
    "    if (okD && okL) s += unitOrZero(cross(vD, vL));\n"                                        \
    "    if (okL && okU) s += unitOrZero(cross(vL, vU));\n"                                        \
    "    return s;\n"                                                                              \
    "}\n"                                                                                          \
    "void readDepths(vec2 uv)\n"                                                                   \
    "{\n"                                                                                          \
    "    d = depthAt(uv);\n"                                                                       \
    "    dU = depthAt(uv + vec2(0.0, u_invHeight));\n"                                             \
    "    dD = depthAt(uv - vec2(0.0, u_invHeight));\n"                                             \
    "    dR = depthAt(uv + vec2(u_invWidth, 0.0));\n"                                              \
    "    dL = depthAt(uv - vec2(u_invWidth, 0.0));\n"                                              \
    "}\n"

// readDepths must run first, since meshNormalSum and cutByNearer read the global depths it fills.
// The sum adds up to four unit normals, one for each pair of adjacent valid neighbours: a single
// pair gives length 1 and passes, while no pair, or normals that cancel, falls below 0.5. At d = 2
// m the cut limit is 0.1 m, so a neighbour at 1.88 m invalidates the vertex and one at 1.92 m does
// not. Only nearer neighbours cut, which keeps the vertices on the near side of a step. The
// fallback normal points towards the camera, as the computed ones do on a flat facing surface.
const char kDepthMapMeshVertex[] = KV_DEPTH_MAP_COMMON R"(
varying float v_valid;
varying float v_eyeZ;
varying vec3 v_normal;
bool cutByNearer(float dn) { return dn > 0.0 && d - dn > 0.05 * d; }
void main()
{
    readDepths(a_texCoord);
    vec3 s = meshNormalSum();
    float sLength = length(s);
    vec3 n = sLength > 0.0 ? s / sLength : vec3(0.0, 0.0, -1.0);
    vec4 eye = u_modelView * vec4(a_position.xyz * d, a_position.w);
    gl_Position = u_projection * eye;
    v_eyeZ = eye.z;
    v_normal = mat3(u_modelView) * n;
    v_valid = 1.0;
    if (d <= 0.0 || gl_Position.z < 0.0 || sLength < 0.5 || cutByNearer(dL) || cutByNearer(dR) ||
        cutByNearer(dU) || cutByNearer(dD))
        v_valid = 0.0;
}
)";

// v_valid is interpolated, so in a triangle with one invalid corner only fragments where that
// corner weighs at most 5 % survive, a thin strip along the opposite side. The discard leaves both
// colour and depth buffer untouched there, letting other geometry show.
const char kDepthMapMeshFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform float u_depthScale;
varying float v_valid;
varying float v_eyeZ;
varying vec3 v_normal;
)" KV_PACK_DEPTH_CODE KV_SCALED_DEPTH_CODE R"(
void main()
{
    if (v_valid < 0.95)
        discard;
    gl_FragColor = vec4(packDepthCode(scaledDepthCode(v_eyeZ)), 0.5 * (v_normal.x + 1.0), 0.5 * (v_normal.y + 1.0));
}
)";

// Edge classification shared by the two edge programs (t = 6 % of the depth; a missing
// neighbour counts as a step).
#define KV_DEPTH_MAP_EDGE_VERTEX                                                                   \
    KV_DEPTH_MAP_COMMON                                                                            \
    "varying float v_edgeCode;\n"                                                                  \
    "varying float v_shade;\n"                                                                     \
    "float edgeCodeAndShade(vec2 uv)\n"                                                            \
    "{\n"                                                                                          \
    "    readDepths(uv);\n"                                                                        \
    "    float dUL = depthAt(uv + vec2(-u_invWidth, u_invHeight));\n"                              \
    "    float dDR = depthAt(uv + vec2(u_invWidth, -u_invHeight));\n"                              \
    "    vec3 s = meshNormalSum();\n"                                                              \
    "    float sLength = length(s);\n"                                                             \
    "    vec3 n = sLength > 0.0 ? s / sLength : vec3(0.0, 0.0, -1.0);\n"                           \
    "    vec4 eye = u_modelView * vec4(a_position.xyz * d, a_position.w);\n"                       \
    "    gl_Position = u_projection * eye;\n"                                                      \
    "    float t = 0.06 * d;\n"                                                                    \
    "    bool a = abs(d - dR) > t || abs(d - dD) > t || abs(d - dDR) > t;\n"                       \
    "    bool b = abs(d - dL) > t || abs(d - dU) > t || abs(d - dUL) > t;\n"                       \
    "    float code = 16383.0;\n"                                                                  \
    "    if (a && b) code = 0.0;\n"                                                                \
    "    else if (a) code = 1.0;\n"                                                                \
    "    else if (b) code = -1.0;\n"                                                               \
    "    if (d <= 0.0 || sLength < 0.5 || gl_Position.z < 0.0) code = -16383.0;\n"                 \
    "    vec3 row2 = vec3(u_modelView[0][2], u_modelView[1][2], u_modelView[2][2]);\n"             \
    "    v_shade = 0.5 * abs(dot(row2, n)) + 0.5;\n"                                               \
    "    return code;\n"                                                                           \
    "}\n"

// edgeCodeAndShade also sets gl_Position and v_shade, so the call is needed for more than its
// return value. At d = 2 m the step limit is 0.12 m: a right neighbour at 2.2 m with the others at
// 2 m gives code 1. The invalid test comes last and overrides the other codes. The shade uses the
// third row of the model-view, so it is the eye-space z of the normal mapped to 0.5..1 for a
// matrix without scale.
const char kDepthMapEdgeVertex[] = KV_DEPTH_MAP_EDGE_VERTEX R"(
void main()
{
    v_edgeCode = edgeCodeAndShade(a_texCoord);
}
)";

// Tests the interpolated code, so triangles are cut according to their corners. Between a corner
// at 1 and one at -1 the values lie inside -1..1 and are dropped, which opens the mesh across a
// step. The large 16383 keeps the rest whole: between it and a corner at -1 the code passes
// through the dropped range within a tiny fraction of the side. Values running towards -16383 drop
// out once they pass -2.
const char kDepthMapEdgeFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
varying float v_edgeCode;
varying float v_shade;
void main()
{
    if (abs(v_edgeCode) < 1.0 || v_edgeCode < -2.0)
        discard;
    gl_FragColor = vec4(v_shade, v_shade, v_shade, 1.0);
}
)";

// The call must come before v_depth is set, because d is a global filled by readDepths inside it.
// v_depth is the measured depth along the camera axis, not the eye z after the model-view, so
// moving the viewpoint does not change what is highlighted.
const char kDepthMapEdgeHighlightVertex[] = KV_DEPTH_MAP_EDGE_VERTEX R"(
uniform float u_highlightDepth;
varying float v_highlightDepth;
varying float v_depth;
void main()
{
    v_edgeCode = edgeCodeAndShade(a_texCoord);
    v_highlightDepth = u_highlightDepth;
    v_depth = d;
}
)";

// With a highlight depth of 1.2 m, a fragment at 1.0 m becomes (shade, 0, 0, 0.5), and one at
// exactly 1.2 m stays grey because the comparison is strict. Red keeps the shading, so the relief
// remains visible. The half opacity has an effect only with blending enabled.
const char kDepthMapEdgeHighlightFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
varying float v_edgeCode;
varying float v_shade;
varying float v_highlightDepth;
varying float v_depth;
void main()
{
    if (abs(v_edgeCode) < 1.0 || v_edgeCode < -2.0)
        discard;
    float g = v_shade;
    float alpha = 1.0;
    if (v_depth < v_highlightDepth) {
        g = 0.0;
        alpha = 0.5;
    }
    gl_FragColor = vec4(v_shade, g, g, alpha);
}
)";

// ---- Cube overlay programs ----

const char kCubeLineFragment[] = R"(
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

// gl_FragCoord counts window pixels from the bottom left, so the viewport origin is subtracted and
// v is flipped to match a depth image whose first row is at the top. In a 640 × 480 viewport at
// (0, 0), fragment (320.5, 120.5) samples about (0.501, 0.749). The eye depth is in metres and is
// multiplied by 1000 to compare with m. A hole with m = 0 fails the first test but is caught by
// the validity test, so the line is still drawn over it.
const char kCubeOccludedLineFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform sampler2D u_depth;
uniform vec4 invWH;
uniform float u_opacity;
varying float v_eyeZ;
bool isValidDepth(float m) { return m > 0.1*1e3 && m < 20.0*1e3; }
void main()
{
    vec2 uv = vec2((gl_FragCoord.x - invWH.x) * invWH.z, 1.0 - (gl_FragCoord.y - invWH.y) * invWH.w);
    float m = texture2D(u_depth, uv).r;
    if (v_eyeZ * 1000.0 < m || !isValidDepth(m))
        gl_FragColor = vec4(1.0, 1.0, 1.0, u_opacity);
    else
        discard;
}
)";

// Extends the ray from the camera centre c through the vertex p, both in box coordinates, to the
// planes z = 0 (v_q0) and z = h (v_q1). With c = (0, 0, 2) and p = (0.2, 0, 1), a is -2 and v_q0
// lands at x = 0.4, z = 0. Both quotients need c and p to differ in z. The eye-space copies let
// the fragment stage relate measured depth to height along the same ray.
const char kCubeDepthHighlightVertex[] = R"(
#if __VERSION__ < 300
#define VS_INPUT attribute
#define VS_OUTPUT varying
#else
#define VS_INPUT in
#define VS_OUTPUT out
#endif
VS_INPUT vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform vec4 u_cameraCenter;
uniform float u_upperPlaneHeight;
VS_OUTPUT vec3 v_p;
VS_OUTPUT vec4 v_q0;
VS_OUTPUT vec4 v_q1;
VS_OUTPUT vec4 v_ep;
VS_OUTPUT vec4 v_e0;
VS_OUTPUT vec4 v_e1;
void main()
{
    vec3 c = u_cameraCenter.xyz;
    vec3 p = a_position.xyz;
    float h = u_upperPlaneHeight;
    float a = -c.z / (c.z - p.z);
    float b = (h - c.z) / (c.z - p.z);
    v_q0 = vec4(c.x + (c.x - p.x) * a, c.y + (c.y - p.y) * a, 0.0, 1.0);
    v_q1 = vec4(c.x + (c.x - p.x) * b, c.y + (c.y - p.y) * b, h, 1.0);
    v_p = p;
    v_ep = u_modelView * vec4(p, 1.0);
    v_e0 = u_modelView * v_q0;
    v_e1 = u_modelView * v_q1;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// Stretches the ray from the camera centre through the face point until its eye depth equals m,
// then scales it into box units. With c = (0, 0, 2) looking straight down, v_p = (0.5, 0, 0.5),
// v_ep.z = 1.5, m = 1.2 and scale 1, w is (0.4, 0, 0.8) and height is 2 · 0.8 = 1.6. In a
// fixed-point target red rises over the lower half of the box and green over the upper half.
// step(m, v_ep.z) passes only points no farther than the face drawn, so a front face shows nothing
// lying behind it. The box limits are inclusive.
const char kCubeDepthHighlightFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
#if __VERSION__ < 300
#define FS_INPUT varying
#define _fs_output gl_FragColor
#else
#define FS_INPUT in
#define texture2D texture
layout(location = 0) out vec4 _fs_output;
#endif
uniform sampler2D u_depth;
uniform vec4 invWH;
uniform float u_boxExtentX;
uniform float u_boxExtentY;
uniform float u_upperPlaneHeight;
uniform float u_scale;
uniform vec4 u_cameraCenter;
uniform float u_opacity;
FS_INPUT vec3 v_p;
FS_INPUT vec4 v_q0;
FS_INPUT vec4 v_q1;
FS_INPUT vec4 v_ep;
FS_INPUT vec4 v_e0;
FS_INPUT vec4 v_e1;
void main()
{
    vec2 uv = vec2((gl_FragCoord.x - invWH.x) * invWH.z, 1.0 - (gl_FragCoord.y - invWH.y) * invWH.w);
    float m = texture2D(u_depth, uv).r * 0.001;
    vec3 c = u_cameraCenter.xyz;
    vec3 w = u_scale * ((v_p - c) * m / v_ep.z + c);
    float inside = step(m, v_ep.z) * step(w.x, u_boxExtentX) * step(0.0, w.x) * step(w.y, u_boxExtentY) *
                   step(0.0, w.y) * step(w.z, 1.0) * step(0.0, w.z);
    float height = u_scale * ((m - v_e0.z) / (v_ep.z - v_e0.z) * (v_p.z - v_q0.z) + v_q0.z) * 2.0;
    if (m > 0.0)
        _fs_output = vec4(height, height - 1.0, 0.0, u_opacity * inside);
    else
        _fs_output = vec4(0.0, 0.0, 0.0, 0.0);
}
)";

#undef KV_PACK_DEPTH_CODE
#undef KV_SCALED_DEPTH_CODE
#undef KV_DEPTH_MAP_COMMON
#undef KV_DEPTH_MAP_EDGE_VERTEX

// NaN spreads through arithmetic, so a depth decoded before a maximum has been set comes out as
// NaN instead of a plausible wrong distance.
const float kUnsetDepthQuantum = std::numeric_limits<float>::quiet_NaN();

// depth scale = 65536 / maximum, quantum = maximum / 65536, both in double.
float depthScaleFor(float maximumDepth, float& quantum)
{
    // The two results are reciprocals and must stay so, or decoded depths would be off by a
    // constant factor. A maximum of 8 m gives a quantum of about 0.000122 m and a scale of 8192.
    // The maximum has to be above 0.
    quantum = static_cast<float>(double(maximumDepth) / kDepthCodeRange);
    return static_cast<float>(kDepthCodeRange / double(maximumDepth));
}

// Shared by the mesh and edge programs, which declare the same four uniforms through the common
// vertex text. It only names the texture unit; binding the depth texture to that unit is left to
// the caller.
void loadDepthMapUniforms(float focalLength, float width, float height, uint32_t textureUnit, int32_t sampler,
                          int32_t inverseFocal, int32_t inverseWidth, int32_t inverseHeight)
{
    // Rays at unit depth change by 1 / focal from one pixel to the next. With a focal length of
    // 500 pixels that is 0.002, so at 2 m a neighbour of equal depth lies 4 mm away. One value
    // serves both axes, which assumes square pixels.
    glUniform1f(inverseFocal, 1.0f / focalLength);
    // One texel in texture coordinates, used to reach the neighbouring depths. The size must be
    // that of the depth texture, not of the viewport, or the neighbours would be read from the
    // wrong pixels.
    glUniform1f(inverseWidth, 1.0f / width);
    glUniform1f(inverseHeight, 1.0f / height);
    // A sampler uniform takes the unit's index, not its enum: GL_TEXTURE0 + 2 is loaded as 2.
    // Passing the enum itself would be rejected as out of range.
    glUniform1i(sampler, static_cast<GLint>(textureUnit - GL_TEXTURE0));
}

} // namespace

// ---- MatrixShader and the plain encoders ----

const char* PackedDepthShader::vertexSource() const { return kEyeDepthVertexText; }
// The fragment text reads v_eyeZ, so the vertex text paired with it has to write a varying of that
// name and type. The same holds for the other pairs below.
const char* PackedDepthShader::fragmentSource() const { return kPackedDepthFragment; }
const char* PackedDepthNormalShader::vertexSource() const { return kPackedDepthNormalVertex; }
const char* PackedDepthNormalShader::fragmentSource() const { return kPackedDepthNormalFragment; }
const char* EyeDepthGrayShader::vertexSource() const { return kEyeDepthGrayVertex; }
const char* EyeDepthGrayShader::fragmentSource() const { return kEyeDepthGrayFragment; }

// ---- Scaled encoders ----

ScaledDepthShader::ScaledDepthShader() : depthQuantum(kUnsetDepthQuantum) {}

// The source getters and bindsNormal are virtual, so this one routine builds whichever subclass it
// is called on. For the same reason it cannot be moved into the constructor, where the subclass
// overrides are not yet active.
void ScaledDepthShader::initialize()
{
    // A subclass whose vertex text reads a_normal has to return true here. Otherwise the attribute
    // is not tied to the slot that the mesh's normals use.
    if (bindsNormal())
        buildProgram(vertexSource(), fragmentSource(),
                     {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}});
    else
        buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    // Locations are assigned when a program links, so the lookups follow the build and have to be
    // repeated after a rebuild.
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthScaleLocation = uniformLocation("u_depthScale");
    initialised = true;
}

// Changes depthQuantum along with the uniform, so an image must be decoded with the value from its
// own draw. A later call with another maximum overwrites it.
void ScaledDepthShader::setUniforms(const float* projection, const float* modelView, float maximumDepth)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    // depthScaleFor returns the scale for the shader and writes the matching quantum through its
    // reference argument.
    glUniform1f(depthScaleLocation, depthScaleFor(maximumDepth, depthQuantum));
}

const char* ScaledDepthNormalShader::vertexSource() const { return kScaledDepthNormalVertex; }
const char* ScaledDepthNormalShader::fragmentSource() const { return kScaledDepthNormalFragment; }
// Facing comes from the rasteriser, not from a normal, which is why this variant needs only
// positions.
const char* ScaledDepthFacingShader::vertexSource() const { return kEyeDepthVertexText; }
const char* ScaledDepthFacingShader::fragmentSource() const { return kScaledDepthFacingFragment; }

// ---- Depth-map programs ----

DepthMapMeshShader::DepthMapMeshShader() : depthQuantum(kUnsetDepthQuantum) {}

// Binds a texture coordinate in place of a normal, because the vertex stage derives the normal
// from the depth texture. The GL implementation must therefore allow texture reads in vertex
// shaders.
void DepthMapMeshShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    depthScaleLocation = uniformLocation("u_depthScale");
    inverseFocalLocation = uniformLocation("u_invFocal");
    inverseWidthLocation = uniformLocation("u_invWidth");
    inverseHeightLocation = uniformLocation("u_invHeight");
    initialised = true;
}

const char* DepthMapMeshShader::vertexSource() const { return kDepthMapMeshVertex; }
const char* DepthMapMeshShader::fragmentSource() const { return kDepthMapMeshFragment; }

// The intrinsics describe the depth image and have to match the rays in the vertex buffer, since
// the normals combine both. A buffer built for another focal length would give tilted normals
// without any error.
void DepthMapMeshShader::setUniforms(const float* projection, const float* modelView, float maximumDepth,
                                     float focalLength, float width, float height, uint32_t textureUnit)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    // Sets the quantum for decoding the rendered image. It does not apply to the input depth
    // texture, which the shader converts with a fixed 0.001.
    glUniform1f(depthScaleLocation, depthScaleFor(maximumDepth, depthQuantum));
    loadDepthMapUniforms(focalLength, width, height, textureUnit, depthSamplerLocation, inverseFocalLocation,
                         inverseWidthLocation, inverseHeightLocation);
}

// Has no depth scale to look up, as this program writes a grey shade and not a depth code. The
// virtual getters let DepthMapEdgeHighlightShader reuse the routine with its own texts.
void DepthMapEdgeShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    inverseFocalLocation = uniformLocation("u_invFocal");
    inverseWidthLocation = uniformLocation("u_invWidth");
    inverseHeightLocation = uniformLocation("u_invHeight");
    initialised = true;
}

const char* DepthMapEdgeShader::vertexSource() const { return kDepthMapEdgeVertex; }
const char* DepthMapEdgeShader::fragmentSource() const { return kDepthMapEdgeFragment; }

void DepthMapEdgeShader::setUniforms(const float* projection, const float* modelView, float focalLength, float width,
                                     float height, uint32_t textureUnit)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    loadDepthMapUniforms(focalLength, width, height, textureUnit, depthSamplerLocation, inverseFocalLocation,
                         inverseWidthLocation, inverseHeightLocation);
}

// The base call builds the program from this class's texts through the virtual getters, so it has
// to come before the extra lookup. initialised is already true when that lookup runs.
void DepthMapEdgeHighlightShader::initialize()
{
    DepthMapEdgeShader::initialize();
    highlightDepthLocation = uniformLocation("u_highlightDepth");
}

const char* DepthMapEdgeHighlightShader::vertexSource() const { return kDepthMapEdgeHighlightVertex; }
const char* DepthMapEdgeHighlightShader::fragmentSource() const { return kDepthMapEdgeHighlightFragment; }

// Hides the base setUniforms rather than overriding it. A call through a DepthMapEdgeShader
// reference would load the common uniforms and leave the highlight depth at its previous value.
void DepthMapEdgeHighlightShader::setUniforms(const float* projection, const float* modelView, float focalLength,
                                              float width, float height, float highlightDepth, uint32_t textureUnit)
{
    DepthMapEdgeShader::setUniforms(projection, modelView, focalLength, width, height, textureUnit);
    glUniform1f(highlightDepthLocation, highlightDepth);
}

// ---- Cube programs ----

void CubeLineProgram::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    opacityLocation = uniformLocation("u_opacity");
    colorLocation = uniformLocation("u_color");
    initialised = true;
}

const char* CubeLineProgram::vertexSource() const { return kPositionOnlyVertexText; }
const char* CubeLineProgram::fragmentSource() const { return kCubeLineFragment; }

// The cube programs have no setUniforms; whoever draws with them loads values through the public
// locations. A location still at -1 is silently ignored by glUniform, so a missed initialize()
// shows up as wrong drawing and not as a GL error.
void CubeOccludedLineProgram::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    // The string must match the shader's declaration exactly, and this uniform is declared without
    // the u_ prefix of the others.
    invWHLocation = uniformLocation("invWH");
    opacityLocation = uniformLocation("u_opacity");
    initialised = true;
}

const char* CubeOccludedLineProgram::vertexSource() const { return kEyeDepthVertexText; }
const char* CubeOccludedLineProgram::fragmentSource() const { return kCubeOccludedLineFragment; }

void CubeDepthHighlightProgram::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    invWHLocation = uniformLocation("invWH");
    boxExtentXLocation = uniformLocation("u_boxExtentX");
    boxExtentYLocation = uniformLocation("u_boxExtentY");
    upperPlaneHeightLocation = uniformLocation("u_upperPlaneHeight");
    scaleLocation = uniformLocation("u_scale");
    // Read by both stages: the vertex text casts rays from it and the fragment text reprojects
    // through it. A uniform is shared across a linked program, so one location serves both.
    cameraCenterLocation = uniformLocation("u_cameraCenter");
    opacityLocation = uniformLocation("u_opacity");
    initialised = true;
}

const char* CubeDepthHighlightProgram::vertexSource() const { return kCubeDepthHighlightVertex; }
const char* CubeDepthHighlightProgram::fragmentSource() const { return kCubeDepthHighlightFragment; }

} // namespace bv
