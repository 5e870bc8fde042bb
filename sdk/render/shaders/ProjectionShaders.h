#pragma once

// Programs that paint camera images onto geometry for the mixed-reality renderer, each with GLSL
// of its own (built by buildKVGLProgram: no version line, GLSL ES 1.00 style, shadow samplers
// through GL_EXT_shadow_samplers under GLSL ES and shadow2DProj on desktop GL).
//
// Mesh passes project one or four cameras' images onto a mesh (position on attribute 0), each
// camera's shadow map hiding surfaces that camera cannot see. Full-screen passes read the depth
// texture of an already rendered view (clip-space position on attribute 0, texture coordinate on
// attribute 3), rebuild each pixel's world point and colour it from camera images.
//
// Coordinates: a camera k sees the model point p at c = cameraProjection × cameraView_k × p (the
// camera looks along +z of its space). Its shadow-map coordinate is B+ × c and its image
// coordinate B− × c, with B± mapping clip space to [0, 1] (B− flipping y). A camera hides a point
// when its shadow map, compared at the shadow coordinate's depth less 0.003 (before the
// projective division), reports 0.
//
// The owner binds the images and shadow maps (shadow maps as depth textures with compare mode on)
// and loads their samplers, weights and camera views through the location fields; setUniforms
// loads the rest. Every uniform location is −1 when the program lacks it (or failed to build).

#include "render/shaders/KVGLShader.h"

#include <KV/Matrix4.h>

namespace bv {

// The part every own-GLSL program shares: the build from its two texts with the attributes of
// its kind, and the deletion of its program.
class KVGLProjectionShader : public KVGLShader
{
public:
    // Deletes the program; the owning GL context must be current once it was built.
    ~KVGLProjectionShader() override;
    virtual const char* vertexSource() const = 0;
    virtual const char* fragmentSource() const = 0;

protected:
    // Builds with defines (position on 0; with texture coordinates also coordinate on 3), marks
    // the shader compiled.
    void build(const std::string& defineText, bool withTextureCoordinates);
    int32_t location(const char* name) const;
    // Loads a column-major matrix (the program current).
    static void loadMatrix(int32_t location, const KV::Matrix4& matrix);
};

// One camera's bi-planar YCbCr image (BT.709) on a mesh. Fragments outside the image, more than
// 4 (biased clip depth, undivided) from the camera, or hidden by the shadow map are discarded.
class KVGLShaderProjectedYCbCr : public KVGLProjectionShader
{
public:
    void initialize() override;
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                     const KV::Matrix4& modelView);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t cameraView0Location = -1;
    int32_t lumaLocation = -1;
    int32_t chromaLocation = -1;
    int32_t shadow0Location = -1;
    int32_t weight0Location = -1; // not read by the texts: −1
};

// One camera's RGBA image on a mesh; nothing is discarded: fragments outside the image (and, with
// "#define ENABLE_SHADOW_OCCLUSION_TEST 1" in defines, hidden ones) get alpha 0, the others the
// opacity. The image is looked up at (t.x, 1 − t.y) of the image coordinate t.
class KVGLShaderProjectedRGBA : public KVGLProjectionShader
{
public:
    void initialize() override;
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                     const KV::Matrix4& modelView, float opacity);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t cameraView0Location = -1;
    int32_t color0Location = -1;
    int32_t shadow0Location = -1;
    int32_t opacityLocation = -1;
};

// Four cameras' RGBA images on a mesh, blended by weight among the cameras that see the fragment;
// discarded where none does (or the seeing cameras' weights sum to 0).
class KVGLShaderProjectedRGBAFourViews : public KVGLProjectionShader
{
public:
    static constexpr int kCameras = 4;

    void initialize() override;
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                     const KV::Matrix4& modelView);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t cameraViewLocations[kCameras] = {-1, -1, -1, -1};
    int32_t colorLocations[kCameras] = {-1, -1, -1, -1};
    int32_t shadowLocations[kCameras] = {-1, -1, -1, -1};
    int32_t weightLocations[kCameras] = {-1, -1, -1, -1};
};

// Three cameras' RGBA images over a rendered view's depth: pixels at depth 1.0 (background) or
// seen by no camera (inside its image, in front of it, not hidden by its shadow map) are
// discarded; the others get the weighted mean colour with alpha. Unless built distortion-free,
// each camera's image lookup goes through the radial model (k1, k2); visibility uses the
// undistorted projection.
class KVGLShaderDepthReprojectionThreeViews : public KVGLProjectionShader
{
public:
    static constexpr int kCameras = 3;

    explicit KVGLShaderDepthReprojectionThreeViews(bool distortionFree = false) : distortionFree(distortionFree) {}
    void initialize() override;
    // Loads the three matrices, alpha, k1, k2, then the inverses of screenProjection and modelView.
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection, float k1, float k2,
                     const KV::Matrix4& modelView, float alpha);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t inverseScreenProjectionLocation = -1;
    int32_t inverseModelViewLocation = -1;
    int32_t cameraViewLocations[kCameras] = {-1, -1, -1};
    int32_t depthLocation = -1;
    int32_t alphaLocation = -1;
    int32_t k1Location = -1;
    int32_t k2Location = -1;
    int32_t colorLocations[kCameras] = {-1, -1, -1};
    int32_t shadowLocations[kCameras] = {-1, -1, -1};
    int32_t weightLocations[kCameras] = {-1, -1, -1};
    bool distortionFree;
};

// One camera's bi-planar YCbCr image (BT.709, opaque) over a rendered view's depth; background
// pixels (depth 1.0) are discarded, nothing else is tested.
class KVGLShaderDepthReprojectionYCbCr : public KVGLProjectionShader
{
public:
    void initialize() override;
    // Loads the three matrices, then the inverses of screenProjection and modelView.
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                     const KV::Matrix4& modelView);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t inverseScreenProjectionLocation = -1;
    int32_t inverseModelViewLocation = -1;
    int32_t depthLocation = -1;
    int32_t cameraView0Location = -1;
    int32_t lumaLocation = -1;
    int32_t chromaLocation = -1;
    int32_t shadow0Location = -1; // not read by the texts: −1
    int32_t weight0Location = -1; // not read by the texts: −1
};

// One camera's RGBA image (opaque) over a rendered view's depth: pixels the camera does not see
// (background, outside its image, and with "#define VDR_V2_USE_SHADOWS 1" in defines hidden by
// its shadow map) are discarded.
class KVGLShaderDepthReprojectionRGBA : public KVGLProjectionShader
{
public:
    void initialize() override;
    void setUniforms(const KV::Matrix4& screenProjection, const KV::Matrix4& cameraProjection,
                     const KV::Matrix4& modelView);
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t screenProjectionLocation = -1;
    int32_t cameraProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t inverseScreenProjectionLocation = -1;
    int32_t inverseModelViewLocation = -1;
    int32_t depthLocation = -1;
    int32_t cameraView0Location = -1;
    int32_t color0Location = -1;
    int32_t shadow0Location = -1;
};

} // namespace bv
