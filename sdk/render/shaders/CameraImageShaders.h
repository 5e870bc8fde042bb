#pragma once

// Camera-image programs: bi-planar YCbCr images (a luma texture and a half-size two-channel
// chroma texture) to RGB with optional radial undistortion, lighting and luma-only variants; the
// rectification of a distorted YCbCr image; and a camera's grey image reprojected behind a
// rendered scene through a Brown or fisheye camera model.

#include "render/shaders/Shader.h"

#include <string>

struct FisheyeIntrinsics;

namespace KV {
struct Intrinsics;
}

namespace bv {

// Bi-planar YCbCr to RGB (full-range BT.601 coefficients, chroma centred on 128/255).
// Variants, chosen by the flags before initialize: radial undistortion of the lookup (k1, k2, or
// k1, k2, k3 with the k3 flag), lighting by the eye normal (0.25 + 0.75 |n_z|), luma only.
class YCbCrImageShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    // The "#define" lines of the variants, in the order the texts expect them.
    std::string variantPreamble() const;

    // Units are indices; intrinsics are read only with the distortion flag; null then leaves the
    // lookup undistorted.
    void setUniforms(const float* projection, const float* modelView, float opacity, int32_t lumaUnit,
                     int32_t chromaUnit, const KV::Intrinsics* intrinsics);
    // The viewport-filling quad (image row 0 at the top) through drawQuad.
    void drawFullScreen(float opacity, int32_t lumaUnit, int32_t chromaUnit, const KV::Intrinsics* intrinsics,
                        bool flip, const float* projection, const float* modelView);
    // A quad of four vertices (strip order, 2 floats each) with the given texture coordinates (or
    // the built-in flipped ones with flip). Blends below opacity 0.9999; face culling and depth
    // testing are off while drawing and come back as they were.
    void drawQuad(float opacity, const float* positions, const float* textureCoordinates, int32_t lumaUnit,
                  int32_t chromaUnit, const KV::Intrinsics* intrinsics, bool flip, const float* projection,
                  const float* modelView);

    bool handleDistortion = false;
    bool enableLighting = false;
    bool handleK3 = false;
    bool onlyYChannel = false;
    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t lumaSamplerLocation = -1;
    int32_t chromaSamplerLocation = -1;
    int32_t opacityLocation = -1;
    int32_t imageSizeLocation = -1;
    int32_t intrinsicsLocation = -1; // (fx, fy, cx, cy)
    int32_t distortionLocation = -1; // (k1, k2, k3)
};

// An undistorted RGB image from a distorted bi-planar YCbCr one: each output pixel goes through
// the output camera's inverse intrinsics, the two-term radial model and the source intrinsics.
// The owner loads the uniforms through the locations.
class RectifyYCbCrShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t lumaSamplerLocation = -1;
    int32_t chromaSamplerLocation = -1;
    int32_t chromaOffsetLocation = -1;       // vec2, added to the chroma lookup
    int32_t opacityLocation = -1;
    int32_t sourceIntrinsicsLocation = -1;   // (fx, fy, cx, cy)
    int32_t outputInverseIntrinsicsLocation = -1; // (1/fx, 1/fy, cx, cy)
    int32_t distortionLocation = -1;         // (k1, k2)
    int32_t imageSizeLocation = -1;
};

// A camera's grey image behind the scene: every viewport pixel is cast through the inverse
// projection onto a plane at planeDepth, moved into the camera by the render-to-image transform
// and projected with the Brown model, or the fisheye model when its record is usable.
class CameraBackgroundShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    // textureUnit is an index; inverseProjection and renderToImage column-major 4x4 (a transform
    // with a NaN, or null, counts as the identity); a plane depth that is NaN or not positive
    // means 1 m and drops the transform's translation. Reads the current viewport.
    void setUniforms(int32_t textureUnit, const float* inverseProjection, const KV::Intrinsics& intrinsics,
                     const FisheyeIntrinsics& fisheye, float opacity, const float* renderToImage, double planeDepth);
    // The viewport-filling quad, blending while the last opacity is below 0.9999.
    void draw();

    int32_t inverseProjectionLocation = -1;
    int32_t samplerLocation = -1;
    int32_t brownIntrinsicsLocation = -1;
    int32_t brownDistortionLocation = -1;
    int32_t fisheyeIntrinsicsLocation = -1;
    int32_t fisheyeDistortionLocation = -1;
    int32_t imageSizeLocation = -1;
    int32_t viewportLocation = -1;
    int32_t opacityLocation = -1;
    int32_t renderToImageLocation = -1;
    int32_t planeDepthLocation = -1;
    int32_t fisheyeFlagLocation = -1;
    float opacity = 1.0f;
};

} // namespace bv
