/*
 * Holds the GLSL for two ways of colouring a textured mesh, lighting it or blending two lookups
 * into one texture, and builds the programs. initialize compiles the texts returned by the virtual
 * source methods, with vertex attributes tied to fixed slots, then stores the uniform locations
 * through which draws load their values. Locations belong to a linked program, so the build has to
 * come first.
 */
#include "render/shaders/LitShaders.h"

#include <GL/glew.h>

namespace bv {

namespace {

// The normal is transformed with w = 0 so that translation leaves it alone, and the fragment stage
// normalises away a uniform scale. Unequal axis scales would tilt it off the surface.
const char kLitTexturedMeshVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
attribute vec2 a_texCoord;
uniform mat4 u_projection;
uniform mat4 u_modelView;
varying vec3 v_eyeNormal;
varying vec3 v_eyePosition;
varying vec2 v_texCoord;
void main()
{
    vec4 eye = u_modelView * a_position;
    v_eyeNormal = (u_modelView * vec4(a_normal, 0.0)).xyz;
    v_eyePosition = eye.xyz / eye.w;
    v_texCoord = a_texCoord;
    gl_Position = u_projection * eye;
}
)";

// The light direction is taken from a position, so it varies per fragment, without falloff over
// distance. The 0.1 floor on k keeps faces turned away from losing all diffuse light: with white
// colours and factors, ambient 0.2 and texel 0.5, they get 0.5 × (0.2 + 0.1) = 0.15 before
// specular. Shininess must be above 0, as pow(0, 0) is undefined in GLSL.
const char kLitTexturedMeshFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
struct SunLight {
    vec3 position;
    vec4 ambientColor;
    vec4 diffuseColor;
    vec4 specularColor;
};
struct Material {
    vec4 ambientFactor;
    vec4 diffuseFactor;
    vec4 specularFactor;
    float shininess;
};
uniform SunLight light;
uniform Material material;
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec3 v_eyeNormal;
varying vec3 v_eyePosition;
varying vec2 v_texCoord;
void main()
{
    vec3 n = normalize(v_eyeNormal);
    vec3 l = normalize(light.position - v_eyePosition);
    float k = max(dot(l, n), 0.1);
    vec4 ambient = light.ambientColor * material.ambientFactor;
    vec4 diffuse = k * light.diffuseColor * material.diffuseFactor;
    vec3 v = normalize(-v_eyePosition);
    vec3 h = normalize(l + v);
    vec4 specular = pow(max(dot(h, n), 0.0), material.shininess) * light.specularColor * material.specularFactor;
    vec3 texel = texture2D(u_texture, v_texCoord).rgb;
    gl_FragColor = vec4(texel * (ambient + diffuse).rgb + specular.rgb, u_opacity);
}
)";

const char kKeyframeBlendVertex[] = R"(
attribute vec4 a_position;
attribute vec3 a_normal;
attribute vec3 a_keyframe0;
attribute vec3 a_keyframe1;
uniform mat4 u_projection;
uniform mat4 u_modelView;
uniform float u_normalScale;
varying vec3 v_keyframe0;
varying vec3 v_keyframe1;
varying float v_shade;
void main()
{
    v_keyframe0 = a_keyframe0;
    v_keyframe1 = a_keyframe1;
    v_shade = 0.5 * abs((mat3(u_modelView) * a_normal).z * u_normalScale) + 0.5;
    gl_Position = u_projection * u_modelView * a_position;
}
)";

// Dividing by the sum means the weights need not add up to 1: 0.8 at weight 0.6 and 0.4 at weight
// 0.2 give (0.48 + 0.08) / 0.8 = 0.7. The threshold keeps the divisor away from zero.
const char kKeyframeBlendFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_texture;
uniform float u_opacity;
varying vec3 v_keyframe0;
varying vec3 v_keyframe1;
varying float v_shade;
void main()
{
    vec3 c0 = texture2D(u_texture, v_keyframe0.xy).bgr;
    vec3 c1 = texture2D(u_texture, v_keyframe1.xy).bgr;
    float weights = v_keyframe0.z + v_keyframe1.z;
    vec3 colour = weights < 0.00001 ? vec3(1.0, 0.0, 0.0) : (c0 * v_keyframe0.z + c1 * v_keyframe1.z) / weights;
    gl_FragColor = vec4(colour, u_opacity);
}
)";

} // namespace

void LitTexturedMeshShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeNormal, "a_normal"}, {kAttributeTexCoord, "a_texCoord"}});
    projectionLocation = uniformLocation("u_projection");
    modelViewLocation = uniformLocation("u_modelView");
    opacityLocation = uniformLocation("u_opacity");
    samplerLocation = uniformLocation("u_texture");
    // Struct members are looked up one by one under their dotted names, which must match the
    // fragment text.
    lightPositionLocation = uniformLocation("light.position");
    lightAmbientColorLocation = uniformLocation("light.ambientColor");
    lightDiffuseColorLocation = uniformLocation("light.diffuseColor");
    lightSpecularColorLocation = uniformLocation("light.specularColor");
    materialAmbientFactorLocation = uniformLocation("material.ambientFactor");
    materialDiffuseFactorLocation = uniformLocation("material.diffuseFactor");
    materialSpecularFactorLocation = uniformLocation("material.specularFactor");
    materialShininessLocation = uniformLocation("material.shininess");
    initialised = true;
}

const char* LitTexturedMeshShader::vertexSource() const { return kLitTexturedMeshVertex; }
const char* LitTexturedMeshShader::fragmentSource() const { return kLitTexturedMeshFragment; }

void KeyframeBlendShader::initialize()
{
    // Both texture coordinate slots carry (s, t, weight), so their arrays need three components.
    // With two, GL supplies 0 as the third, both weights vanish and the mesh turns red.
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"},
                  {kAttributeNormal, "a_normal"},
                  {kAttributeTexCoord, "a_keyframe0"},
                  {kAttributeTexCoord2, "a_keyframe1"}});
    lookUpTexturedMeshUniforms();
    initialised = true;
}

// KeyframeBlendPositionOnlyShader returns these same two texts, so an edit to either changes its
// program too.
const char* KeyframeBlendShader::vertexSource() const { return kKeyframeBlendVertex; }
const char* KeyframeBlendShader::fragmentSource() const { return kKeyframeBlendFragment; }
const char* KeyframeBlendPositionOnlyShader::vertexSource() const { return kKeyframeBlendVertex; }
const char* KeyframeBlendPositionOnlyShader::fragmentSource() const { return kKeyframeBlendFragment; }

} // namespace bv
