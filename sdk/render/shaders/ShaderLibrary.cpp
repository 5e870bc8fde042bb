/*
 * Sets up the library's programs and builds them by walking one list of base pointers, so each
 * class runs its own initialize.
 */
#include "render/shaders/ShaderLibrary.h"

namespace bv {

namespace {
// Metres a code step of the millimetre encoder.
constexpr float kMillimetreDepthQuantum = 0.001f;
} // namespace

ShaderLibrary::ShaderLibrary() : checkerboard(true) { packedDepthNormal.depthQuantum = kMillimetreDepthQuantum; }

std::vector<Shader*> ShaderLibrary::shaders()
{
    // These point into the library itself and are valid only while it lives. A new member must be
    // added here too, or the initialize method below will not build it.
    return {&vertexColor,     &shadedVertexColorLevels,
            &unlitVertexColor, &unlitVertexColorLevels,
            &shadedGray,      &shadedGrayHighlight,
            &dimXray,         &flatColor,
            &xray,            &colorImageLevels,
            &intensityImageLevels, &texturedMeshBgr,
            &texturedMeshRgb, &litTexturedMesh,
            &keyframeBlend,   &keyframeBlendPositionOnly,
            &radialDistortionWarp, &scaledDepthNormal,
            &scaledDepthFacing, &packedDepthNormal,
            &packedDepth,     &depthMapMesh,
            &depthMapEdge,    &rgbaVertexColor,
            &rgbVertexColor,  &eyeDepthGray,
            &depthOnly,       &checkerboard,
            &fadingPoint};
}

void ShaderLibrary::initialize()
{
    for (Shader* shader : shaders())
        shader->initialize();
}

} // namespace bv
