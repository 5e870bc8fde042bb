#pragma once

// Colours a mesh by projecting up to four keyframe colour images onto it. Each keyframe brings a
// shadow map (a depth texture rendered from that keyframe) that hides what the keyframe cannot
// see; the colours of the keyframes that see a fragment are averaged with their weights, and a
// fragment no keyframe sees gets alpha 0. One program per (distortion-free, keyframe count), so
// unused keyframes cost nothing at run time.
//
// Per draw: make the program current, setCommonUniforms once, setKeyframeUniforms for keyframes
// 0 .. keyframeCount − 1 (colour texture on unit 2i, shadow map on unit 2i + 1), draw.

#include "render/shaders/Shader.h"

#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <map>
#include <memory>
#include <utility>

namespace bv {

class KeyframeProjectionShader : public Shader
{
public:
    static constexpr int32_t kMaxKeyframes = 4;

    // keyframeCount is clamped to 1 .. 4.
    KeyframeProjectionShader(bool distortionFree, int32_t keyframeCount);
    ~KeyframeProjectionShader() override;

    void initialize() override;
    // Projection and model-view of the rendered view, the projection shared by the keyframes,
    // and the keyframe camera (fx, fy, cx, cy, k1, k2, image size).
    virtual void setCommonUniforms(const KV::Matrix4& projection, const KV::Matrix4& keyframeProjection,
                                   const KV::Intrinsics& intrinsics, const KV::Matrix4& modelView);
    // keyframeView maps model space to keyframe index's camera space. An index outside
    // 0 .. keyframeCount − 1 is ignored.
    void setKeyframeUniforms(int32_t index, const KV::Matrix4& keyframeView, int32_t colorUnit, int32_t shadowUnit,
                             float weight);
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    // The "#define" lines of this variant.
    std::string definesText() const;

    bool distortionFree;
    int32_t keyframeCount;
    int32_t projectionLocation = -1;
    int32_t keyframeProjectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t* keyframeViewLocations = nullptr;
    int32_t* colorSamplerLocations = nullptr;
    int32_t* shadowSamplerLocations = nullptr;
    int32_t* weightLocations = nullptr;
    int32_t imageSizeLocation = -1;
    int32_t intrinsicsLocation = -1;
    int32_t distortionLocation = -1;
};

// The renderers' cache of keyframe projection programs, keyed by (distortion-free, requested
// count); a requested count above 4 gets a program of 4 under its own key. Programs come back
// uninitialised the first time; the caller initialises them with its context current and
// destroys the cache with that context current.
class KeyframeProjectionShaderCache
{
public:
    KeyframeProjectionShader* keyframeProjectionShaderFor(bool distortionFree, int32_t keyframeCount);
    size_t size() const { return m_shaders.size(); }
    void clear() { m_shaders.clear(); }

private:
    std::map<std::pair<bool, int32_t>, std::unique_ptr<KeyframeProjectionShader>> m_shaders;
};

} // namespace bv
