/*
 * Draws camera images as textured quads: a YCbCr image with optional undistortion and lighting, a
 * YCbCr image rectified to another camera, and a grey background reprojected from the image camera
 * into the rendered view. Each shader must have initialize called with a context current, which
 * builds the program and looks up its uniform locations. Uniforms are then set and the quad is
 * drawn; the functions here don't select the program themselves, so the caller must have it in use
 * before that. The YCbCr shader compiles only the features its flags ask for, while the background
 * shader chooses its lens model at run time.
 */
#include "render/shaders/CameraImageShaders.h"

#include "frames/camera/FisheyeIntrinsics.h"

#include <KV/Intrinsics.h>

#include <GL/glew.h>

#include <cmath>

namespace bv {

namespace {

// Lighting depends on how far the normal turns from the viewing axis: 1.0 when facing along it,
// 0.625 at 60 degrees and 0.25 edge-on. The abs lights both sides of a surface alike. The range
// holds for unit normals and a model-view matrix without scale.
const char kYCbCrImageVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
attribute vec2 a_texCoord;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec2 v_texCoord;
varying float v_lighting;
void main()
{
    v_texCoord = a_texCoord;
#if ENABLE_LIGHTING
    v_lighting = 0.75 * abs((mat3(u_modelView) * a_normal).z) + 0.25;
#else
    v_lighting = 1.0;
#endif
    gl_Position = u_projection * u_modelView * a_position;
}
)";

const char kYCbCrImageFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform sampler2D u_luma;
uniform sampler2D u_chroma;
uniform float u_opacity;
uniform vec2 u_imageSize;
uniform vec4 u_intrinsics;
uniform vec3 u_distortion;
varying vec2 v_texCoord;
varying float v_lighting;
vec2 lookupCoordinate(vec2 uv)
{
#if HANDLE_K1K2_DISTORTION || HANDLE_K1K2K3_DISTORTION
    float x = (uv.x * u_imageSize.x - u_intrinsics.z) / u_intrinsics.x;
    float y = (uv.y * u_imageSize.y - u_intrinsics.w) / u_intrinsics.y;
    float r2 = x * x + y * y;
#if HANDLE_K1K2_DISTORTION
    float f = 1.0 + u_distortion.x * r2 + u_distortion.y * r2 * r2;
#elif HANDLE_K1K2K3_DISTORTION
    float f = 1.0 + u_distortion.x * r2 + u_distortion.y * r2 * r2 + u_distortion.z * r2 * r2 * r2;
#endif
    return vec2((x * f * u_intrinsics.x + u_intrinsics.z) / u_imageSize.x,
                (y * f * u_intrinsics.y + u_intrinsics.w) / u_imageSize.y);
#else
    return uv;
#endif
}
void main()
{
    vec2 uv = lookupCoordinate(v_texCoord);
    float y = texture2D(u_luma, uv).r;
#if ONLY_Y_CHANNEL
    vec3 rgb = vec3(y, y, y);
#else
    vec2 c = texture2D(u_chroma, uv).rg - vec2(0.501960784313725);
    vec3 rgb = vec3(y + 1.40751968503937 * c.y,
                    y - 0.34549115346953 * c.x - 0.716947846382916 * c.y,
                    y + 1.77897637795276 * c.x);
#endif
    gl_FragColor = vec4(rgb * v_lighting, u_opacity);
}
)";

// The positions are already in clip space, so no matrix is applied.
const char kRectifyYCbCrVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
void main()
{
    v_texCoord = a_texCoord;
    gl_Position = a_position;
}
)";

const char kRectifyYCbCrFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
#define OFFSET128 0.501960784313725
uniform sampler2D u_luma;
uniform sampler2D u_chroma;
uniform vec2 u_chromaOffset;
uniform float u_opacity;
uniform vec4 u_sourceIntrinsics;
uniform vec4 u_outputInverseIntrinsics;
uniform vec2 u_k1k2;
uniform vec2 u_imageSize;
varying vec2 v_texCoord;
void main()
{
    vec2 p = (v_texCoord * u_imageSize - u_outputInverseIntrinsics.zw) * u_outputInverseIntrinsics.xy;
    float r2 = dot(p, p);
    vec2 pd = p * (1.0 + u_k1k2.x * r2 + u_k1k2.y * r2 * r2);
    vec2 s = (pd * u_sourceIntrinsics.xy + u_sourceIntrinsics.zw) / u_imageSize;
    float y = texture2D(u_luma, s).r;
    vec2 c = texture2D(u_chroma, s + u_chromaOffset).rg - vec2(OFFSET128);
    vec3 rgb = vec3(y + 1.402 * c.y, y - 0.34414 * c.x - 0.71414 * c.y, y + 1.772 * c.x);
    gl_FragColor = vec4(rgb, u_opacity);
}
)";

// No texture coordinates are passed on, because the fragment program works out its lookup from the
// window position.
const char kCameraBackgroundVertex[] = R"(
attribute vec4 a_position;
void main()
{
    gl_Position = a_position;
}
)";

// Rebuilds the viewing ray from gl_FragCoord: in a viewport starting at x = 100 and 800 wide,
// window x = 300 becomes -0.5. Scaling by u_planeDepth / e.z puts the point on a plane at that
// depth and also cancels the homogeneous scale, so w can simply be set to 1. The point then moves
// into the image camera and through one of the two lens models. The fisheye branch works on the
// ray's angle and guards rho = 0, where the direction would be 0/0. Only the red channel is shown,
// as grey.
const char kCameraBackgroundFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform mat4 u_inverseProjection;
uniform sampler2D u_image;
uniform vec4 u_brownIntrinsics;
uniform vec3 u_brownDistortion;
uniform vec4 u_fisheyeIntrinsics;
uniform vec4 u_fisheyeDistortion;
uniform vec2 u_imageSize;
uniform vec4 u_viewport;
uniform float u_opacity;
uniform mat4 u_renderToImage;
uniform float u_planeDepth;
uniform bool u_fisheye;
out vec4 gcolor;
void main()
{
    vec4 ndc = vec4(((gl_FragCoord.x - u_viewport.x) / u_viewport.z) * 2.0 - 1.0,
                    ((gl_FragCoord.y - u_viewport.y) / u_viewport.w) * 2.0 - 1.0, 0.0, 1.0);
    vec4 e = u_inverseProjection * ndc;
    e = e * u_planeDepth / e.z;
    e.w = 1.0;
    vec4 q = u_renderToImage * e;
    float x = q.x / q.z;
    float y = q.y / q.z;
    vec2 pixel;
    if (u_fisheye) {
        float rho = sqrt(x * x + y * y);
        float theta = atan(rho);
        float t2 = theta * theta;
        vec4 k = u_fisheyeDistortion;
        float thetaD = theta * (1.0 + k.x * t2 + k.y * t2 * t2 + k.z * t2 * t2 * t2 + k.w * t2 * t2 * t2 * t2);
        vec2 d = rho > 0.0 ? thetaD * vec2(x, y) / rho : vec2(x, y);
        pixel = d * u_fisheyeIntrinsics.xy + u_fisheyeIntrinsics.zw;
    } else {
        float r2 = x * x + y * y;
        vec3 k = u_brownDistortion;
        float f = 1.0 + k.x * r2 + k.y * r2 * r2 + k.z * r2 * r2 * r2;
        pixel = vec2(x, y) * f * u_brownIntrinsics.xy + u_brownIntrinsics.zw;
    }
    vec4 c = texture2D(u_image, pixel / u_imageSize);
    gcolor = vec4(c.r, c.r, c.r, u_opacity);
}
)";

// Texture coordinates of drawQuad's flip: the image upside down on the same strip.
const float kFlippedStripTexCoords[8] = {0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
// drawFullScreen's coordinates: image row 0 at the top.
const float kUprightStripTexCoords[8] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};

// Stands in when setUniforms gets no usable render-to-image transform.
const float kIdentityTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Writes the macro as 0 or 1 instead of leaving it out, because the shader source tests it with
// #if, not #ifdef. The leading newline starts the directive on a line of its own, as GLSL
// requires.
void appendVariantDefine(std::string& preamble, const char* name, bool value)
{
    preamble += "\n#define ";
    preamble += name;
    preamble += value ? " 1\n" : " 0\n";
}

} // namespace

// ---- YCbCrImageShader ----

std::string YCbCrImageShader::variantPreamble() const
{
    std::string preamble;
    // At most one distortion macro is 1, so the shader compiles a single polynomial. handleK3
    // counts only together with handleDistortion; alone it leaves both at 0 and the lookup returns
    // its input.
    if (handleDistortion && handleK3) {
        appendVariantDefine(preamble, "HANDLE_K1K2K3_DISTORTION", true);
        appendVariantDefine(preamble, "HANDLE_K1K2_DISTORTION", false);
    } else {
        appendVariantDefine(preamble, "HANDLE_K1K2_DISTORTION", handleDistortion);
        appendVariantDefine(preamble, "HANDLE_K1K2K3_DISTORTION", false);
    }
    appendVariantDefine(preamble, "ENABLE_LIGHTING", enableLighting);
    appendVariantDefine(preamble, "ONLY_Y_CHANNEL", onlyYChannel);
    return preamble;
}

void YCbCrImageShader::initialize()
{
    // The flags are baked into the program here. Changing one afterwards has no effect on the
    // compiled code until initialize runs again, though setUniforms reads handleDistortion on
    // every call, so the flags should be settled first.
    const std::string preamble = variantPreamble();
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}, {kAttributeTexCoord, "a_texCoord"}},
                 preamble.c_str());
    // GL reports location -1 for a uniform that the chosen variant doesn't use, such as the
    // intrinsics without distortion, and glUniform calls ignore -1.
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    lumaSamplerLocation = uniformLocation("u_luma");
    chromaSamplerLocation = uniformLocation("u_chroma");
    opacityLocation = uniformLocation("u_opacity");
    imageSizeLocation = uniformLocation("u_imageSize");
    intrinsicsLocation = uniformLocation("u_intrinsics");
    distortionLocation = uniformLocation("u_distortion");
    initialised = true;
}

const char* YCbCrImageShader::vertexSource() const { return kYCbCrImageVertex; }
const char* YCbCrImageShader::fragmentSource() const { return kYCbCrImageFragment; }

// Acts on the program currently in use. The units are plain indices such as 0 and 1, not
// GL_TEXTURE0 values, as they go straight into the samplers.
void YCbCrImageShader::setUniforms(const float* projection, const float* modelView, float opacity, int32_t lumaUnit,
                                   int32_t chromaUnit, const KV::Intrinsics* intrinsics)
{
    loadShaderMatrix(projectionLocation, projection);
    loadShaderMatrix(modelViewLocation, modelView);
    glUniform1i(lumaSamplerLocation, lumaUnit);
    glUniform1i(chromaSamplerLocation, chromaUnit);
    // The intrinsics must describe the image being sampled, because the shader turns texture
    // coordinates into pixels with their width and height.
    if (handleDistortion && intrinsics) {
        glUniform4f(intrinsicsLocation, intrinsics->fx, intrinsics->fy, intrinsics->cx, intrinsics->cy);
        glUniform3f(distortionLocation, intrinsics->k1, intrinsics->k2, intrinsics->k3);
        glUniform2f(imageSizeLocation, static_cast<float>(intrinsics->width), static_cast<float>(intrinsics->height));
    } else if (handleDistortion) {
        // No camera to undistort for: a unit camera without distortion maps every lookup to itself.
        glUniform4f(intrinsicsLocation, 1.0f, 1.0f, 0.0f, 0.0f);
        // With fx = fy = 1, a zero centre, size 1 and no distortion, f is 1 and both conversions
        // cancel, so u = 0.3 comes back as 0.3. Setting these also clears values left by an
        // earlier draw, since uniforms persist in the program.
        glUniform3f(distortionLocation, 0.0f, 0.0f, 0.0f);
        glUniform2f(imageSizeLocation, 1.0f, 1.0f);
    }
    glUniform1f(opacityLocation, opacity);
}

void YCbCrImageShader::drawFullScreen(float opacity, int32_t lumaUnit, int32_t chromaUnit,
                                      const KV::Intrinsics* intrinsics, bool flip, const float* projection,
                                      const float* modelView)
{
    // The matrices still apply to the strip, so it fills the viewport only if together they leave
    // clip-space positions unchanged.
    drawQuad(opacity, kFullScreenStripPositions, kUprightStripTexCoords, lumaUnit, chromaUnit, intrinsics, flip,
             projection, modelView);
}

void YCbCrImageShader::drawQuad(float opacity, const float* positions, const float* textureCoordinates,
                                int32_t lumaUnit, int32_t chromaUnit, const KV::Intrinsics* intrinsics, bool flip,
                                const float* projection, const float* modelView)
{
    // Texture coordinates may be null only with flip, which replaces them with the fixed flipped
    // set and ignores those passed in.
    if (!positions || (!flip && !textureCoordinates))
        return;
    const bool blend = opacity < kQuadBlendOpacity;
    // Culling and depth testing are switched off so that the quad shows whatever its winding or
    // the depth buffer, and are restored to the caller's state below.
    const bool culling = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    const bool depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    setUniforms(projection, modelView, opacity, lumaUnit, chromaUnit, intrinsics);
    if (blend)
        enableAlphaBlending();
    drawClientQuadStrip(positions, flip ? kFlippedStripTexCoords : textureCoordinates);
    // Blending isn't saved like the other two states: after a translucent draw GL_BLEND is off
    // whatever it was before, and an opaque draw doesn't change it here.
    if (blend)
        glDisable(GL_BLEND);
    if (culling)
        glEnable(GL_CULL_FACE);
    if (depthTest)
        glEnable(GL_DEPTH_TEST);
}

// ---- RectifyYCbCrShader ----

void RectifyYCbCrShader::initialize()
{
    // There is one variant only, so no preamble is passed, and no normal is bound because this
    // shader has no lighting.
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    lumaSamplerLocation = uniformLocation("u_luma");
    chromaSamplerLocation = uniformLocation("u_chroma");
    chromaOffsetLocation = uniformLocation("u_chromaOffset");
    opacityLocation = uniformLocation("u_opacity");
    sourceIntrinsicsLocation = uniformLocation("u_sourceIntrinsics");
    outputInverseIntrinsicsLocation = uniformLocation("u_outputInverseIntrinsics");
    distortionLocation = uniformLocation("u_k1k2");
    imageSizeLocation = uniformLocation("u_imageSize");
    initialised = true;
}

const char* RectifyYCbCrShader::vertexSource() const { return kRectifyYCbCrVertex; }
const char* RectifyYCbCrShader::fragmentSource() const { return kRectifyYCbCrFragment; }

// ---- CameraBackgroundShader ----

void CameraBackgroundShader::initialize()
{
    // The position is the only attribute, matching the null texture coordinates that draw passes.
    buildProgram(vertexSource(), fragmentSource(), {{kAttributePosition, "a_position"}});
    inverseProjectionLocation = uniformLocation("u_inverseProjection");
    samplerLocation = uniformLocation("u_image");
    brownIntrinsicsLocation = uniformLocation("u_brownIntrinsics");
    brownDistortionLocation = uniformLocation("u_brownDistortion");
    fisheyeIntrinsicsLocation = uniformLocation("u_fisheyeIntrinsics");
    fisheyeDistortionLocation = uniformLocation("u_fisheyeDistortion");
    imageSizeLocation = uniformLocation("u_imageSize");
    viewportLocation = uniformLocation("u_viewport");
    opacityLocation = uniformLocation("u_opacity");
    renderToImageLocation = uniformLocation("u_renderToImage");
    planeDepthLocation = uniformLocation("u_planeDepth");
    fisheyeFlagLocation = uniformLocation("u_fisheye");
    initialised = true;
}

const char* CameraBackgroundShader::vertexSource() const { return kCameraBackgroundVertex; }
const char* CameraBackgroundShader::fragmentSource() const { return kCameraBackgroundFragment; }

// Must run before draw with the program in use, and after the viewport has been set, because the
// viewport is read from GL here and a later change would shift the image.
void CameraBackgroundShader::setUniforms(int32_t textureUnit, const float* inverseProjection,
                                         const KV::Intrinsics& intrinsics, const FisheyeIntrinsics& fisheye,
                                         float newOpacity, const float* renderToImage, double planeDepth)
{
    // Kept because draw decides from it whether to blend.
    opacity = newOpacity;
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    glUniform4f(viewportLocation, float(viewport[0]), float(viewport[1]), float(viewport[2]), float(viewport[3]));

    float transform[16];
    bool transformUsable = renderToImage != nullptr;
    // A single NaN rejects the whole matrix, since a partly replaced transform would be no valid
    // pose.
    for (int i = 0; transformUsable && i < 16; ++i)
        transformUsable = !std::isnan(renderToImage[i]);
    for (int i = 0; i < 16; ++i)
        transform[i] = transformUsable ? renderToImage[i] : kIdentityTransform[i];
    float depth = static_cast<float>(planeDepth);
    // Without a usable depth the translation is dropped too. Under rotation alone the plane's
    // distance cancels in x / z, so the value 1 has no influence. With a translation it matters: a
    // sideways shift of 0.1 moves x / z by 0.1 at depth 1 but by only 0.01 at depth 10. Elements
    // 12 to 14 are the translation because the matrix is column-major.
    if (std::isnan(planeDepth) || planeDepth <= 0.0) {
        depth = 1.0f;
        transform[12] = transform[13] = transform[14] = 0.0f;
    }

    loadShaderMatrix(inverseProjectionLocation, inverseProjection);
    glUniform1i(samplerLocation, textureUnit);
    glUniform4f(brownIntrinsicsLocation, intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy);
    glUniform3f(brownDistortionLocation, intrinsics.k1, intrinsics.k2, intrinsics.k3);
    // The shader divides by this size for both lens models, so a fisheye calibration must refer to
    // an image of the same size as intrinsics.
    glUniform2f(imageSizeLocation, float(intrinsics.width), float(intrinsics.height));
    glUniform4f(fisheyeIntrinsicsLocation, fisheye.fx, fisheye.fy, fisheye.cx, fisheye.cy);
    glUniform4f(fisheyeDistortionLocation, fisheye.k1, fisheye.k2, fisheye.k3, fisheye.k4);
    glUniform1f(opacityLocation, opacity);
    glUniform1f(planeDepthLocation, depth);
    glUniformMatrix4fv(renderToImageLocation, 1, GL_FALSE, transform);
    // A NaN or infinity in any term carries into the sum, so one isfinite test covers all eight
    // values.
    const float sum = fisheye.fx + fisheye.fy + fisheye.cx + fisheye.cy + fisheye.k1 + fisheye.k2 + fisheye.k3 +
                      fisheye.k4;
    // If any condition fails, the shader uses the Brown model, whose uniforms were uploaded above
    // in either case.
    const bool useFisheye = fisheye.width > 0 && fisheye.height > 0 && fisheye.fx > 0.0f && fisheye.fy > 0.0f &&
                            std::isfinite(sum);
    glUniform1i(fisheyeFlagLocation, useFisheye ? 1 : 0);
}

// Uses the opacity stored by the last setUniforms. Unlike drawQuad it doesn't change depth testing
// or culling itself, so the caller must set them to suit a background.
void CameraBackgroundShader::draw()
{
    const bool blend = opacity < kQuadBlendOpacity;
    if (blend)
        enableAlphaBlending();
    // The strip carries no texture coordinates, as each fragment computes its own lookup.
    drawClientQuadStrip(kFullScreenStripPositions, nullptr);
    if (blend)
        glDisable(GL_BLEND);
}

} // namespace bv
