#pragma once

// The programs of one off-screen mesh renderer, all built on its GL context: shaded, levelled,
// textured and lit mesh programs, depth encoders and depth-map programs, overlays. Constructed
// uninitialised; the owner calls initialize with its context current and destroys the library
// with that context current.

#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/DepthShaders.h"
#include "render/shaders/KeyframeProjectionShader.h"
#include "render/shaders/LitShaders.h"
#include "render/shaders/MeshShaders.h"
#include "render/shaders/OverlayShaders.h"
#include "render/shaders/QuadShaders.h"
#include "render/shaders/TexturedMeshShaders.h"

#include <vector>

namespace bv {

class ShaderLibrary
{
public:
    ShaderLibrary();
    ShaderLibrary(const ShaderLibrary&) = delete;
    ShaderLibrary& operator=(const ShaderLibrary&) = delete;

    // Builds every program (a failed build leaves that program 0; see bv::Shader).
    void initialize();
    // Every program of the library, in member order (the keyframe projection programs, built on
    // first request, not among them).
    std::vector<Shader*> shaders();
    // The keyframe projection program of a variant, from the library's cache (uninitialised the
    // first time: the caller initialises it).
    KeyframeProjectionShader* keyframeProjectionShaderFor(bool distortionFree, int32_t keyframeCount)
    {
        return keyframeProjection.keyframeProjectionShaderFor(distortionFree, keyframeCount);
    }

    VertexColorShader vertexColor;
    ShadedVertexColorLevelsShader shadedVertexColorLevels;
    UnlitVertexColorShader unlitVertexColor;
    UnlitVertexColorLevelsShader unlitVertexColorLevels;
    ShadedGrayShader shadedGray;
    ShadedGrayHighlightShader shadedGrayHighlight;
    DimXrayShader dimXray;
    FlatColorShader flatColor;
    XrayShader xray;
    ColorImageLevelsShader colorImageLevels;
    IntensityImageLevelsShader intensityImageLevels;
    TexturedMeshBgrShader texturedMeshBgr;
    TexturedMeshRgbShader texturedMeshRgb;
    LitTexturedMeshShader litTexturedMesh;
    KeyframeBlendShader keyframeBlend;
    KeyframeBlendPositionOnlyShader keyframeBlendPositionOnly;
    RadialDistortionWarpShader radialDistortionWarp;
    ScaledDepthNormalShader scaledDepthNormal;
    ScaledDepthFacingShader scaledDepthFacing;
    PackedDepthNormalShader packedDepthNormal;
    PackedDepthShader packedDepth;
    DepthMapMeshShader depthMapMesh;
    DepthMapEdgeShader depthMapEdge;
    RgbaVertexColorShader rgbaVertexColor;
    RgbVertexColorShader rgbVertexColor;
    EyeDepthGrayShader eyeDepthGray;
    DepthOnlyShader depthOnly;
    CheckerboardShader checkerboard;
    UnbindableFadingPointShader fadingPoint;
    KeyframeProjectionShaderCache keyframeProjection;
};

} // namespace bv
