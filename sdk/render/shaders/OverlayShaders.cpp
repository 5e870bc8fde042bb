/*
 * Builds GLSL programs for overlays and feeds them their values. Each class pairs two of the texts
 * below with an initialize that links them under fixed attribute locations and looks up the
 * uniform locations, which must come before setUniforms or draw. Uniform loads go to the current
 * program, so the caller makes the shader's program current first. Programs that test occlusion
 * share one texture unit, and bindOverlayDepth rebinds it at each setUniforms. Two of the shaders
 * also own a GL buffer name, made by initialize and released by the destructor.
 */
#include "render/shaders/OverlayShaders.h"

#include "render/shaders/ShaderTexts.h"

#include <GL/glew.h>

namespace bv {

namespace {

// Texture unit of the checkerboard's and the surface grid's depth texture.
constexpr GLint kOverlayDepthUnit = 6;
// The time value's step per setUniforms.
constexpr double kCheckerboardTimeStep = 0.1;

// Passes a_position on before any transform, so the pattern stays fixed to the geometry when the
// camera moves. The normal loses its sign because opposite faces, such as +z and -z, must choose
// the same plane.
const char kCheckerboardVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec3 v_normal;
varying vec3 v_worldPos;
void main()
{
    v_normal = abs(a_normal);
    v_worldPos = a_position.xyz;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// The pattern repeats every 0.2 units, so one square is 0.1 wide. The smooth variant takes the
// largest-axis distance to the nearest dark square centre, neighbouring tiles included, and ramps
// from 0 to 1 between 0.2 and 0.3 of a tile: p = (0.25, 0.25) gives 0, p = (0.75, 0.25) gives
// distance 0.5 and so 1. When two normal components exceed 0.6 the later test wins: (0.7, 0.7, 0)
// uses xz. The text calls occluded without defining it, so KV_GLSL_OCCLUSION must stay ahead of
// it, after the precision line.
const char kCheckerboardFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_GLSL_OCCLUSION R"(
uniform float u_time;
varying vec3 v_normal;
varying vec3 v_worldPos;
const float squareSize = 0.2;
float modSquareAliased(vec2 coord)
{
    vec2 p = fract(coord / squareSize);
    return ((p.x > 0.5 && p.y > 0.5) || (p.x < 0.5 && p.y < 0.5)) ? 0.0 : 1.0;
}
float modSquareAntiAliased(vec2 coord)
{
    vec2 p = fract(coord / squareSize);
    float d1 = max(abs(p.x - 0.25), abs(p.y - 0.25));
    float d2 = max(abs(p.x - 0.75), abs(p.y - 0.75));
    float d3 = max(abs(p.x - 1.25), abs(p.y - 0.25));
    float d4 = max(abs(p.x + 0.25), abs(p.y - 0.75));
    float d5 = max(abs(p.x - 0.75), abs(p.y + 0.25));
    float d6 = max(abs(p.x - 0.25), abs(p.y - 1.25));
    float m = min(min(min(d1, d2), min(d3, d4)), min(d5, d6));
    return smoothstep(0.25 - 0.05, 0.25 + 0.05, m);
}
void main()
{
    vec2 coord = v_worldPos.xy;
    if (v_normal.x > 0.6)
        coord = v_worldPos.yz;
    if (v_normal.y > 0.6)
        coord = v_worldPos.xz;
    if (v_normal.z > 0.6)
        coord = v_worldPos.xy;
#if ENABLE_ANTIALIASING
    float value = modSquareAntiAliased(coord);
#else
    float value = modSquareAliased(coord);
#endif
    if (occluded(0.01))
        gl_FragColor = vec4(0.0, 0.0, 0.0, 0.0);
    else
        gl_FragColor = vec4(value, value, value, 0.5);
}
)";

// Normalising the absolute normal makes its squares sum to 1, which the fragment stage relies on
// when it weights the lines of each axis.
const char kSurfaceGridVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec3 v_world;
varying vec3 v_axes;
void main()
{
    v_world = a_position.xyz;
    v_axes = normalize(abs(a_normal));
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// fwidth gives the cells covered per pixel, so lines keep roughly their screen width until the
// clamp holds them between 0.01 and 0.2 of a cell. Each line is 1 on the cell border and falls to
// 0 one width away: with width 0.2, q = 0.9 gives 0.5. The weights drop lines across the axis the
// surface faces: a normal along z gives (1, 1, 0). Minor cells are a quarter of major ones, so
// every major line coincides with a minor one. An occluded fragment keeps alpha 0 whatever the
// opacity.
const char kSurfaceGridFragment[] = "#ifdef GLES\nprecision highp float;\n#endif\n" KV_GLSL_OCCLUSION R"(
uniform float u_lineParameter;
uniform float u_opacity;
varying vec3 v_world;
varying vec3 v_axes;
vec3 grid(float cell, float width)
{
    width = clamp(width * length(fwidth(v_world) / cell), 0.01, 0.2);
    vec3 q = fract(v_world / cell);
    return smoothstep(vec3(1.0 - width), vec3(1.0), q) + (vec3(1.0) - smoothstep(vec3(0.0), vec3(width), q));
}
void main()
{
    vec3 weights = vec3(1.0) - v_axes * v_axes;
    float major = dot(grid(0.15, 2.0), weights);
    float minor = dot(grid(0.0375, 1.0), weights);
    vec4 colour = vec4(1.0, 1.0, 1.0, 0.0);
    if (!occluded(0.001))
        colour = (1.0 - major - minor) * colour + major * vec4(0.1, 1.0, 0.7, 1.0) + minor * vec4(0.1, 1.0, 0.7, 0.8);
    colour.a *= u_opacity;
    gl_FragColor = colour;
}
)";

// Works in eye space, so the length of e is the distance from the eye, and e is reused for the
// clip position. Up to u_fadeStart the size stays 5.
const char kFadingPointVertex[] = R"(
attribute vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform float u_fadeStart;
uniform float u_fadeEnd;
varying float v_visible;
void main()
{
    vec4 e = u_modelView * a_position;
    float rho = length(e.xyz);
    gl_PointSize = 5.0;
    if (rho > u_fadeStart + u_fadeEnd)
        gl_PointSize = 0.0;
    else if (rho > u_fadeStart)
        gl_PointSize = 5.0 * (1.0 - min(1.0, (e.z - u_fadeStart) / (u_fadeEnd - u_fadeStart)));
    // Rasterisers draw sizes below their minimum (1 on Mesa) at that minimum: a point shrunk to
    // nothing is dropped in the fragment stage instead.
    v_visible = gl_PointSize > 0.0 ? 1.0 : 0.0;
    gl_Position = u_projection * e;
}
)";

// A point has a single vertex, so v_visible is the same across all its fragments and 0.5 cleanly
// separates the two values 0 and 1.
const char kFadingPointFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform vec3 u_color;
varying float v_visible;
void main()
{
    if (v_visible < 0.5)
        discard;
    gl_FragColor = vec4(u_color, 1.0);
}
)";

// The floor position goes through untransformed, so the lines stay on whole world coordinates
// whatever the view.
const char kInfiniteFloorVertex[] = R"(
attribute vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec3 v_world;
void main()
{
    v_world = a_position.xyz;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// g is the distance to the nearest whole coordinate, in pixels: x = 3.2 gives fract(2.7) - 0.5 =
// 0.2 before the division by fwidth. Dividing by 4 fades a line out over four pixels on either
// side. The fade scales colour and alpha together, so fragments between the lines end fully
// transparent.
const char kInfiniteFloorFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform float u_opacity;
varying vec3 v_world;
void main()
{
    vec4 lineColor = vec4(0.5 * sin(v_world.x) + 0.5, 0.5 * sin(v_world.z) + 0.5, 1.0, u_opacity);
    vec2 g = abs(fract(v_world.xz - 0.5) - 0.5) / fwidth(v_world.xz);
    float line = min(g.x, g.y) / 4.0;
    gl_FragColor = lineColor * (1.0 - min(line, 1.0));
}
)";

// The floor quad: (x, y, z, w) a vertex, a strip over ±100 m.
const float kInfiniteFloorStrip[16] = {-100, 0, 100, 1, -100, 0, -100, 1, 100, 0, 100, 1, 100, 0, -100, 1};

// camPos multiplies the negated translation by the rotation from the left, which applies its
// transpose: an unrotated view with translation (0, 0, -5) puts the camera at (0, 0, 5). This
// holds only while the model-view matrix is a rotation and a translation without scale. Using xz
// alone leaves height out of the distance.
const char kDistanceColoredLineVertex[] = R"(
attribute vec4 a_position;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform float u_pointSize;
varying float v_distance;
vec3 camPos(mat4 mv) { return -mv[3].xyz * mat3(mv); }
void main()
{
    gl_PointSize = u_pointSize;
    v_distance = length(a_position.xz - camPos(u_modelView).xz);
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// The ramp position p runs from 0.99 to 4.99, so the ends land just inside their bands. With
// limits 0 and 10, distance 0 gives (1, 0.01, 0.01), 5 gives p = 2.99 and (0.01, 1, 0), and 10
// gives (0, 0.01, 1). The maximum must be greater than the minimum, because their difference is
// the divisor. Alpha is halved at the fade distance itself: for 10 it is full up to 9 and zero
// from 11.
const char kDistanceColoredLineFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform vec3 u_color;
uniform float u_opacity;
uniform float u_rampMinimum;
uniform float u_rampMaximum;
uniform float u_fadeDistance;
varying float v_distance;
vec3 hsv2rgb(vec3 c)
{
    vec4 k = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
    vec3 p = abs(fract(c.xxx + k.xyz) * 6.0 - k.www);
    return c.z * mix(k.xxx, clamp(p - k.xxx, 0.0, 1.0), c.y);
}
vec3 colorFromDepth(float d, float lo, float hi)
{
    d = clamp(d, lo, hi);
    float p = 4.0 * (d - lo) / (hi - lo) + 0.99;
    float l = p - floor(p);
    int band = int(floor(p));
    if (band == 0) return vec3(1.0, 1.0 - l, 1.0 - l);
    if (band == 1) return vec3(1.0, l, 0.0);
    if (band == 2) return vec3(1.0 - l, 1.0, 0.0);
    if (band == 3) return vec3(0.0, 1.0, l);
    if (band == 4) return vec3(0.0, 1.0 - l, 1.0);
    if (band == 5) return vec3(0.0, 0.0, 1.0 - l);
    return vec3(1.0, 1.0, 1.0);
}
void main()
{
    float fade = 1.0 - smoothstep(0.9 * u_fadeDistance, 1.1 * u_fadeDistance, v_distance);
    gl_FragColor = vec4(colorFromDepth(v_distance, u_rampMinimum, u_rampMaximum), u_opacity * fade);
}
)";

// Maps pixels to clip space and flips y, since image rows count downwards: in a 640 x 480 image
// (0, 0) becomes (-1, 1) and (320, 120) becomes (0, 0.5). No matrix takes part, so both image
// dimensions must be loaded and non-zero before drawing.
const char kImagePointVertex[] = R"(
attribute vec2 _a_pt_;
uniform vec2 _u_imageDimensions_;
uniform float _u_pointSize_;
void main()
{
    gl_Position = vec4(2.0 * _a_pt_.x / _u_imageDimensions_.x - 1.0, 1.0 - 2.0 * _a_pt_.y / _u_imageDimensions_.y,
                       0.0, 1.0);
    gl_PointSize = _u_pointSize_;
}
)";

const char kImagePointFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform vec4 _u_color_;
void main()
{
    gl_FragColor = _u_color_;
}
)";

// Binds a depth texture on the overlays' unit (left active) for plain lookups, points the sampler
// at it and loads the viewport size.
void bindOverlayDepth(uint32_t depthTexture, int32_t samplerLocation, int32_t viewportSizeLocation)
{
    // The unit must be selected before the bind, or the texture would replace the one on whichever
    // unit was active.
    glActiveTexture(GL_TEXTURE0 + kOverlayDepthUnit);
    glBindTexture(GL_TEXTURE_2D, depthTexture);
    // A plain sampler2D lookup is undefined while depth comparison is on. The mode belongs to the
    // texture object, so it stays off for later users of this texture too.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    glUniform1i(samplerLocation, kOverlayDepthUnit);
    GLint viewport[4] = {0, 0, 0, 0};
    // Reading the viewport at each call keeps the size right after a resize or a switch of render
    // target.
    glGetIntegerv(GL_VIEWPORT, viewport);
    glUniform2f(viewportSizeLocation, float(viewport[2]), float(viewport[3]));
}

// Reserves a name only; the buffer has no storage until its user binds it and uploads data.
GLuint generateShaderBuffer()
{
    GLuint name = 0;
    glGenBuffers(1, &name);
    return name;
}

// Makes no GL call for a shader that was never initialised, so such an object can be destroyed
// without a GL context. Otherwise the context owning the name must be current. Zeroing the
// caller's variable keeps a second call from deleting the name again.
void deleteShaderBuffer(bool initialised, uint32_t& buffer)
{
    if (initialised && buffer) {
        const GLuint name = buffer;
        glDeleteBuffers(1, &name);
    }
    buffer = 0;
}

} // namespace

// ---- CheckerboardShader ----

void CheckerboardShader::initialize()
{
    // The flag is read only here, so changing it later has no effect until initialize runs again.
    // The closing newline matters because the fragment text starts directly with a # directive,
    // which needs its own line.
    const char* preamble = antialiasing ? "\n#define ENABLE_ANTIALIASING 1\n" : "\n#define ENABLE_ANTIALIASING 0\n";
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}},
                 preamble);
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    viewportSizeLocation = uniformLocation("u_viewportSize");
    timeLocation = uniformLocation("u_time");
    time = 0.0f;
    initialised = true;
}

const char* CheckerboardShader::vertexSource() const { return kCheckerboardVertex; }
const char* CheckerboardShader::fragmentSource() const { return kCheckerboardFragment; }

void CheckerboardShader::setUniforms(const float* projection, const float* modelView, uint32_t depthTexture)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    bindOverlayDepth(depthTexture, depthSamplerLocation, viewportSizeLocation);
    // The sum is made in double and rounded back to float, so the value advances per call, not
    // with real time.
    time = static_cast<float>(double(time) + kCheckerboardTimeStep);
    glUniform1f(timeLocation, time);
}

// ---- SurfaceGridShader ----

void SurfaceGridShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    depthSamplerLocation = uniformLocation("u_depth");
    viewportSizeLocation = uniformLocation("u_viewportSize");
    lineParameterLocation = uniformLocation("u_lineParameter");
    opacityLocation = uniformLocation("u_opacity");
    initialised = true;
}

const char* SurfaceGridShader::vertexSource() const { return kSurfaceGridVertex; }
const char* SurfaceGridShader::fragmentSource() const { return kSurfaceGridFragment; }

void SurfaceGridShader::setUniforms(const float* projection, const float* modelView, uint32_t depthTexture,
                                    float opacity)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    bindOverlayDepth(depthTexture, depthSamplerLocation, viewportSizeLocation);
    // For location -1 GL silently ignores the load.
    glUniform1f(lineParameterLocation, 0.0f);
    glUniform1f(opacityLocation, opacity);
}

// ---- Fading points ----

FadingPointShader::~FadingPointShader() { deleteShaderBuffer(initialised, buffer); }

void FadingPointShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    colorLocation = uniformLocation("u_color");
    fadeStartLocation = uniformLocation("u_fadeStart");
    fadeEndLocation = uniformLocation("u_fadeEnd");
    // The name is only created here; filling the buffer and setting the attribute pointer are left
    // to the owner.
    buffer = generateShaderBuffer();
    initialised = true;
}

const char* FadingPointShader::vertexSource() const { return kFadingPointVertex; }
const char* FadingPointShader::fragmentSource() const { return kFadingPointFragment; }

void FadingPointShader::setUniforms(const float* projection, const float* modelView, const float* colour,
                                    float fadeStart, float fadeEnd)
{
    // A null colour keeps the one loaded before, since uniform values stay with the program until
    // replaced.
    if (colour)
        glUniform3fv(colorLocation, 1, colour);
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(fadeStartLocation, fadeStart);
    glUniform1f(fadeEndLocation, fadeEnd);
    // The fragments are written with alpha 1 and need no blending. The state is not restored, so
    // whatever blends next must enable it again.
    glDisable(GL_BLEND);
}

void UnbindableFadingPointShader::unbind() { glUseProgram(0); }

// ---- InfiniteFloorShader ----

void InfiniteFloorShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    floorParameterLocation = uniformLocation("u_floorParameter");
    opacityLocation = uniformLocation("u_opacity");
    initialised = true;
}

const char* InfiniteFloorShader::vertexSource() const { return kInfiniteFloorVertex; }
const char* InfiniteFloorShader::fragmentSource() const { return kInfiniteFloorFragment; }

// Replaces the uniforms, attribute array and blend state on each call, but puts the caller's array
// buffer binding back at the end.
void InfiniteFloorShader::draw(const float* projection, const float* modelView, float floorParameter, float opacity)
{
    glUniform1f(floorParameterLocation, floorParameter);
    glUniform1f(opacityLocation, opacity);
    loadShaderMatrix(modelViewLocation, modelView);
    loadShaderMatrix(projectionLocation, projection);
    GLint arrayBuffer = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    // With a buffer bound, the pointer passed below would be read as an offset into that buffer;
    // with 0 bound it is the address of the strip in client memory.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(kAttributePosition);
    glVertexAttribPointer(kAttributePosition, 4, GL_FLOAT, GL_FALSE, 4 * sizeof(float), kInfiniteFloorStrip);
    enableAlphaBlending();
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Disabling the array keeps later draws from reading the floor strip through this attribute.
    glDisableVertexAttribArray(kAttributePosition);
    glDisable(GL_BLEND);
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
}

// ---- DistanceColoredLineShader ----

void DistanceColoredLineShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    colorLocation = uniformLocation("u_color");
    pointSizeLocation = uniformLocation("u_pointSize");
    opacityLocation = uniformLocation("u_opacity");
    rampMinimumLocation = uniformLocation("u_rampMinimum");
    rampMaximumLocation = uniformLocation("u_rampMaximum");
    fadeDistanceLocation = uniformLocation("u_fadeDistance");
    initialised = true;
}

const char* DistanceColoredLineShader::vertexSource() const { return kDistanceColoredLineVertex; }
const char* DistanceColoredLineShader::fragmentSource() const { return kDistanceColoredLineFragment; }

void DistanceColoredLineShader::setUniforms(const float* projection, const float* modelView, const float* colour,
                                            float fadeDistance, float rampMinimum, float rampMaximum, float opacity,
                                            float pointSize)
{
    // As with the fading points, null leaves the previously loaded colour in place.
    if (colour)
        glUniform3fv(colorLocation, 1, colour);
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1f(opacityLocation, opacity);
    glUniform1f(pointSizeLocation, pointSize);
    glUniform1f(fadeDistanceLocation, fadeDistance);
    glUniform1f(rampMinimumLocation, rampMinimum);
    glUniform1f(rampMaximumLocation, rampMaximum);
}

void DistanceColoredLineShader::unbind() { glUseProgram(0); }

// ---- ImagePointShader ----

ImagePointShader::~ImagePointShader() { deleteShaderBuffer(initialised, buffer); }

void ImagePointShader::initialize()
{
    // This text names its attribute differently, but binding it to the shared position location
    // lets callers set up the array as for the other programs.
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "_a_pt_"}});
    imageDimensionsLocation = uniformLocation("_u_imageDimensions_");
    colorLocation = uniformLocation("_u_color_");
    buffer = generateShaderBuffer();
    initialised = true;
}

const char* ImagePointShader::vertexSource() const { return kImagePointVertex; }
const char* ImagePointShader::fragmentSource() const { return kImagePointFragment; }

} // namespace bv
