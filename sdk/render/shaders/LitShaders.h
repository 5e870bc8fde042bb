#pragma once

// Textured model meshes lit or coloured from keyframes: a Blinn-Phong lit textured mesh and the
// weighted blend of two keyframe lookups.

#include "render/shaders/TexturedMeshShaders.h"

namespace bv {

// Blinn-Phong lit texture: N = normalize(eye normal), L towards the light, k = max(L·N, 0.1);
// colour = texel.rgb × (ambient + diffuse).rgb + specular.rgb with
// ambient = ambientColor × ambientFactor, diffuse = k × diffuseColor × diffuseFactor and
// specular = max(H·N, 0)^shininess × specularColor × specularFactor (H the half vector).
// Attributes: position 0, normal 2, texture coordinate 3. The owner loads every uniform through
// the locations (the light is the struct "light" of type "SunLight", the material "material" of
// type "Material").
class LitTexturedMeshShader : public SourceShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    int32_t projectionLocation = -1;
    int32_t modelViewLocation = -1;
    int32_t opacityLocation = -1;
    int32_t samplerLocation = -1;
    int32_t lightPositionLocation = -1;      // vec3, eye space
    int32_t lightAmbientColorLocation = -1;  // vec4
    int32_t lightDiffuseColorLocation = -1;  // vec4
    int32_t lightSpecularColorLocation = -1; // vec4
    int32_t materialAmbientFactorLocation = -1;  // vec4
    int32_t materialDiffuseFactorLocation = -1;  // vec4
    int32_t materialSpecularFactorLocation = -1; // vec4
    int32_t materialShininessLocation = -1;      // float
};

// A vertex coloured from two keyframe images: coordinates (s, t, weight) on attributes 3 and 4;
// colour = (c0 w0 + c1 w1) / (w0 + w1) of the two lookups (channels swapped, BGR), red when the
// weights sum below 0.00001. Parameters as TexturedMeshBgrShader (same uniforms and setUniforms).
class KeyframeBlendShader : public TexturedMeshBgrShader
{
public:
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

// The KeyframeBlendShader texts built with the position attribute alone, looking up only the two
// matrices; the library keeps it for position-only passes over keyframe-blended meshes.
class KeyframeBlendPositionOnlyShader : public MatrixShader
{
public:
    const char* vertexSource() const override;
    const char* fragmentSource() const override;
};

} // namespace bv
