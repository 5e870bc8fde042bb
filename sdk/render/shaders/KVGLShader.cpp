/*
 * Makes wrapped GL programs current, building them on demand, and loads the uniforms for a draw
 * that the caller then issues. The draw methods reach their program through impl, which is null
 * until initialize has run, so use must come before the first draw.
 */
#include "render/shaders/KVGLShader.h"

#include <KV/Intrinsics.h>

#include <GL/glew.h>

#include <limits>

namespace bv {

void KVGLShader::use()
{
    if (!compiled)
        initialize();
    glUseProgram(program);
}

void KVGLShader::unuse() { glUseProgram(0); }

// The draws copy their matrices before handing them on, so that a caller's matrix may change
// while the program is in use.

void KVGLShaderLightedGray::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, float opacity)
{
    // setUniforms receives a pointer into this local copy, which is valid only until the call
    // returns.
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setUniforms(p.m, mv.m, opacity);
}

void KVGLShaderLightedWithPerVertexColor::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView,
                                               float opacity)
{
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setUniforms(p.m, mv.m, opacity);
}

void KVGLShaderXray::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, float opacity)
{
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setUniforms(p.m, mv.m, opacity);
}

void KVGLShaderDepthOnly::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView)
{
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setMatrices(p.m, mv.m);
}

void KVGLShaderCheckerboard::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, int32_t depthTexture)
{
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setUniforms(p.m, mv.m, static_cast<uint32_t>(depthTexture));
}

void KVGLShaderSurfaceGrid::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, int32_t depthTexture,
                                 float opacity)
{
    const KV::Matrix4 p = projection, mv = modelView;
    impl->setUniforms(p.m, mv.m, static_cast<uint32_t>(depthTexture), opacity);
}

void KVGLShaderYCbCrTexture::draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, uint32_t firstUnit,
                                  float opacity)
{
    const KV::Matrix4 p = projection, mv = modelView;
    // No camera model goes with a mesh texture: a record of size 0 with every parameter NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const KV::Intrinsics unset(0, 0, nan, nan, nan, nan, nan, nan, nan, nan, nan);
    // Samplers take a unit index, not the GL enum: GL_TEXTURE2 gives luma unit 2 and chroma unit
    // 3. firstUnit must not be below GL_TEXTURE0, since the unsigned subtraction would wrap.
    const int32_t lumaUnit = static_cast<int32_t>(firstUnit - GL_TEXTURE0);
    impl->setUniforms(p.m, mv.m, opacity, lumaUnit, lumaUnit + 1, &unset);
}

} // namespace bv
