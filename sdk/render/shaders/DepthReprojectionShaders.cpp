/*
 * Paints a rendered depth image with camera colours: each pixel's depth is lifted to a world
 * point, projected into one or three cameras and given the colour found there. The three-view
 * program averages the cameras that see the point by weight, while the YCbCr and RGBA programs use
 * a single camera. In each class initialize builds the program and then looks up its uniform
 * locations, and setUniforms loads the matrices through them. Camera views, samplers and weights
 * are not covered by setUniforms and have to be loaded through the location members. Switches are
 * compiled into the text, so they must be set before initialize.
 */
#include "render/shaders/ProjectionShaders.h"

#include "render/shaders/ProjectionShaderTexts.h"

#include <GL/glew.h>

#include <string>

namespace bv {

namespace {

// Shared by all three programs, which differ only in their fragment texts.
const char kFullScreenVertex[] = KV_GLSL_FULL_SCREEN_VERTEX;

// HANDLE_KEYFRAME_K1K2 comes from the defines; the other two switches are fixed here.
const char kThreeViewsFragment[] =
    KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_BIAS_MATRICES KV_GLSL_CAMERA_TESTS KV_GLSL_PIXEL_WORLD_POINT R"(
#ifndef HANDLE_KEYFRAME_K1K2
#define HANDLE_KEYFRAME_K1K2 1
#endif
#define VDR_V2_USE_SHADOWS 1
#define VDR_V2_GRAYSCALE_FOR_MISSING_DEPTH 0
uniform mat4 _u_cameraProjection_;
uniform mat4 _u_cameraView0_;
uniform mat4 _u_cameraView1_;
uniform mat4 _u_cameraView2_;
uniform float _u_alpha_;
uniform float _u_k1_;
uniform float _u_k2_;
uniform sampler2D _u_color0_;
uniform sampler2D _u_color1_;
uniform sampler2D _u_color2_;
uniform sampler2DShadow _u_shadow0_;
uniform sampler2DShadow _u_shadow1_;
uniform sampler2DShadow _u_shadow2_;
uniform float _u_weight0_;
uniform float _u_weight1_;
uniform float _u_weight2_;
// The weight of one camera at the world point (0 when it does not see it); adds its weighted
// colour to sum.
float cameraWeight(mat4 view, sampler2D image, sampler2DShadow shadow, float weight, vec4 world, inout vec3 sum)
{
    vec4 p = view * world;
    vec4 distorted = p;
#if HANDLE_KEYFRAME_K1K2
    vec2 n = p.xy / p.z;
    float r2 = dot(n, n);
    float f = 1.0 + _u_k1_ * r2 + _u_k2_ * r2 * r2;
    distorted.xy = n * f * p.z;
#endif
    vec4 clip = _u_cameraProjection_ * p;
    vec4 undistortedCoord = kBiasDown * clip;
    bool seen = !outsideImage(undistortedCoord.xy / undistortedCoord.w) && p.z >= 0.0;
#if VDR_V2_USE_SHADOWS
    if (seen)
        seen = !hiddenFrom(shadow, kBiasUp * clip);
#endif
    if (!seen)
        return 0.0;
    sum += weight * texture2DProj(image, kBiasDown * (_u_cameraProjection_ * distorted)).rgb;
    return weight;
}
void main()
{
    float d = pixelDepth();
    if (d == 1.0)
        discard;
    vec4 q = eyePoint(d);
    vec4 world = _u_inverseModelView_ * q;
    vec3 sum = vec3(0.0);
    float w = cameraWeight(_u_cameraView0_, _u_color0_, _u_shadow0_, _u_weight0_, world, sum);
    w += cameraWeight(_u_cameraView1_, _u_color1_, _u_shadow1_, _u_weight1_, world, sum);
    w += cameraWeight(_u_cameraView2_, _u_color2_, _u_shadow2_, _u_weight2_, world, sum);
    if (w <= 0.0) {
#if VDR_V2_GRAYSCALE_FOR_MISSING_DEPTH
        gl_FragColor = vec4(vec3(0.9 - 0.2 * (q.z / q.w)), _u_alpha_);
        return;
#else
        discard;
#endif
    }
    gl_FragColor = vec4(sum / w, _u_alpha_);
}
)";

// A depth of exactly 1.0 is the far plane, where nothing was drawn, so those pixels are discarded.
// Every other pixel gets a colour, as this text has neither the image-bounds test nor the shadow
// comparison of the RGBA one. texture2DProj does the division by w, so colorCoord is passed
// undivided.
const char kReprojectionYCbCrFragment[] =
    KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_BIAS_MATRICES KV_GLSL_BT709 KV_GLSL_PIXEL_WORLD_POINT R"(
uniform mat4 _u_cameraProjection_;
uniform mat4 _u_cameraView0_;
uniform sampler2D _u_luma_;
uniform sampler2D _u_chroma_;
void main()
{
    float d = pixelDepth();
    if (d == 1.0)
        discard;
    vec4 world = _u_inverseModelView_ * eyePoint(d);
    vec4 colorCoord = kBiasDown * (_u_cameraProjection_ * (_u_cameraView0_ * world));
    float y = texture2DProj(_u_luma_, colorCoord).r;
    vec2 cbcr = texture2DProj(_u_chroma_, colorCoord).rg;
    gl_FragColor = vec4(bt709ToRgb(y, cbcr), 1.0);
}
)";

// A pixel survives only if it has scene depth, falls inside the camera image and, with shadows on,
// is not hidden from the camera by something nearer. The colour is fetched before these tests
// because implicit derivatives are undefined inside a branch that differs between pixels. Its row
// is flipped for the lookup alone: t = (0.25, 0.1) reads the image at (0.25, 0.9), while the
// bounds test uses t itself.
const char kReprojectionRGBAFragment[] =
    KV_GLSL_PROJECTION_PROLOGUE KV_GLSL_BIAS_MATRICES KV_GLSL_CAMERA_TESTS KV_GLSL_PIXEL_WORLD_POINT R"(
#ifndef VDR_V2_USE_SHADOWS
#define VDR_V2_USE_SHADOWS 1
#endif
uniform mat4 _u_cameraProjection_;
uniform mat4 _u_cameraView0_;
uniform sampler2D _u_color0_;
uniform sampler2DShadow _u_shadow0_;
void main()
{
    float d = pixelDepth();
    vec4 world = _u_inverseModelView_ * eyePoint(d);
    vec4 clip = _u_cameraProjection_ * (_u_cameraView0_ * world);
    vec4 colorCoord = kBiasDown * clip;
    vec2 t = colorCoord.xy / colorCoord.w;
    vec4 colour = texture2D(_u_color0_, vec2(t.x, 1.0 - t.y));
    bool seen = d != 1.0 && !outsideImage(t);
#if VDR_V2_USE_SHADOWS
    if (seen)
        seen = !hiddenFrom(_u_shadow0_, kBiasUp * clip);
#endif
    if (!seen)
        discard;
    gl_FragColor = vec4(colour.rgb, 1.0);
}
)";

// Keyframe distortion switch of the three-view text.
const char kThreeViewsUndistorted[] = "\n#define HANDLE_KEYFRAME_K1K2 0\n";
// The leading newline puts the directive on a line of its own whatever text comes before it, as
// the preprocessor requires.
const char kThreeViewsDistorted[] = "\n#define HANDLE_KEYFRAME_K1K2 1\n";

// Builds the numbered uniform names, which end in an underscore: "_u_color" with 1 gives
// "_u_color1_".
std::string indexed(const char* stem, int k) { return std::string(stem) + std::to_string(k) + "_"; }

} // namespace

// ---- Three cameras ----

void KVGLShaderDepthReprojectionThreeViews::initialize()
{
    // Read only here, so changing distortionFree later has no effect until the program is built
    // again.
    defines = distortionFree ? kThreeViewsUndistorted : kThreeViewsDistorted;
    // Has to come before the lookups, since locations belong to one linked program.
    build(defines, true);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    inverseScreenProjectionLocation = location("_u_inverseScreenProjection_");
    inverseModelViewLocation = location("_u_inverseModelView_");
    // The fragment text spells out cameras 0, 1 and 2 by name, so kCameras and the text have to
    // change together.
    for (int k = 0; k < kCameras; ++k)
        cameraViewLocations[k] = location(indexed("_u_cameraView", k).c_str());
    depthLocation = location("_u_depth_");
    alphaLocation = location("_u_alpha_");
    // In the undistorted variant the text never reads k1 and k2, so the compiler may drop them. GL
    // reports such a uniform as −1 and ignores values sent to −1, so setUniforms needs no special
    // case.
    k1Location = location("_u_k1_");
    k2Location = location("_u_k2_");
    for (int k = 0; k < kCameras; ++k)
        colorLocations[k] = location(indexed("_u_color", k).c_str());
    for (int k = 0; k < kCameras; ++k)
        shadowLocations[k] = location(indexed("_u_shadow", k).c_str());
    // The weights need not add up to 1, because the text divides by the sum over the cameras that
    // see the point: with weights 2 and 1 for two such cameras the colour is (2a + b) / 3. A pixel
    // whose sum is 0 is discarded.
    for (int k = 0; k < kCameras; ++k)
        weightLocations[k] = location(indexed("_u_weight", k).c_str());
}

// The program must be in use when this is called. One projection serves all three cameras, which
// differ only in their views.
void KVGLShaderDepthReprojectionThreeViews::setUniforms(const KV::Matrix4& screenProjection,
                                                        const KV::Matrix4& cameraProjection, float k1, float k2,
                                                        const KV::Matrix4& modelView, float alpha)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
    glUniform1f(alphaLocation, alpha);
    // Radial terms for the colour lookup: with k1 = 0.1 and k2 = 0, a point at x/z = 0.5, y/z = 0
    // has r² = 0.25 and factor 1.025, so it is read at 0.5125. The bounds and shadow tests keep
    // using the undistorted point.
    glUniform1f(k1Location, k1);
    glUniform1f(k2Location, k2);
    // The text goes from depth to eye space with the first inverse and on to the world with the
    // second. Both matrices must be those the depth image was rendered with, or the points land in
    // the wrong place.
    loadMatrix(inverseScreenProjectionLocation, screenProjection.inversed());
    loadMatrix(inverseModelViewLocation, modelView.inversed());
}

const char* KVGLShaderDepthReprojectionThreeViews::vertexSource() const { return kFullScreenVertex; }
const char* KVGLShaderDepthReprojectionThreeViews::fragmentSource() const { return kThreeViewsFragment; }

// ---- One camera, YCbCr ----

void KVGLShaderDepthReprojectionYCbCr::initialize()
{
    // This text has no switches of its own, hence the empty defines.
    build(std::string(), true);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    inverseScreenProjectionLocation = location("_u_inverseScreenProjection_");
    inverseModelViewLocation = location("_u_inverseModelView_");
    depthLocation = location("_u_depth_");
    cameraView0Location = location("_u_cameraView0_");
    lumaLocation = location("_u_luma_");
    chromaLocation = location("_u_chroma_");
    shadow0Location = location("_u_shadow0_");
    weight0Location = location("_u_weight0_");
}

// Call with the program in use. The camera's view matrix and the depth, luma and chroma samplers
// are loaded separately.
void KVGLShaderDepthReprojectionYCbCr::setUniforms(const KV::Matrix4& screenProjection,
                                                   const KV::Matrix4& cameraProjection, const KV::Matrix4& modelView)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
    loadMatrix(inverseScreenProjectionLocation, screenProjection.inversed());
    loadMatrix(inverseModelViewLocation, modelView.inversed());
}

const char* KVGLShaderDepthReprojectionYCbCr::vertexSource() const { return kFullScreenVertex; }
const char* KVGLShaderDepthReprojectionYCbCr::fragmentSource() const { return kReprojectionYCbCrFragment; }

// ---- One camera, RGBA ----

void KVGLShaderDepthReprojectionRGBA::initialize()
{
    // Passes on whatever defines holds at this moment. The text turns shadows on by default, and a
    // "#define VDR_V2_USE_SHADOWS 0" line placed there beforehand removes the comparison.
    build(defines, true);
    screenProjectionLocation = location("_u_screenProjection_");
    cameraProjectionLocation = location("_u_cameraProjection_");
    modelViewLocation = location("_u_modelView_");
    inverseScreenProjectionLocation = location("_u_inverseScreenProjection_");
    inverseModelViewLocation = location("_u_inverseModelView_");
    depthLocation = location("_u_depth_");
    cameraView0Location = location("_u_cameraView0_");
    color0Location = location("_u_color0_");
    shadow0Location = location("_u_shadow0_");
}

// Same contract as the YCbCr version: the inverses are derived from the matrices given here, so a
// forward matrix and its inverse cannot drift apart, and the view and samplers are left to the
// caller.
void KVGLShaderDepthReprojectionRGBA::setUniforms(const KV::Matrix4& screenProjection,
                                                  const KV::Matrix4& cameraProjection, const KV::Matrix4& modelView)
{
    loadMatrix(screenProjectionLocation, screenProjection);
    loadMatrix(cameraProjectionLocation, cameraProjection);
    loadMatrix(modelViewLocation, modelView);
    loadMatrix(inverseScreenProjectionLocation, screenProjection.inversed());
    loadMatrix(inverseModelViewLocation, modelView.inversed());
}

const char* KVGLShaderDepthReprojectionRGBA::vertexSource() const { return kFullScreenVertex; }
const char* KVGLShaderDepthReprojectionRGBA::fragmentSource() const { return kReprojectionRGBAFragment; }

} // namespace bv
