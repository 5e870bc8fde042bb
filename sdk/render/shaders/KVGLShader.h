#pragma once

// KVGLShader: the mixed-reality renderer's small GL programs, each compiled on its first use.
// Eight of them wrap a program of the bv::Shader family (their Impl, created by initialize) and
// forward one draw call to it; the projection and depth-reprojection programs carry GLSL of their
// own (ProjectionShaders.h).
//
// Calling order: construct (no GL needed) -> use, with the owner's GL context current (builds the
// program on the first call, then makes it current) -> draw or setUniforms -> the caller draws
// the geometry -> unuse. A build that fails leaves program 0 and still counts as compiled: it is
// not retried, and use then makes program 0 current. Everything runs on the thread whose context
// is current; destruction needs that context current once a program was built.

#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/MeshShaders.h"
#include "render/shaders/OverlayShaders.h"

#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bv {

class KVGLShader
{
public:
    KVGLShader() = default;
    KVGLShader(const KVGLShader&) = delete;
    KVGLShader& operator=(const KVGLShader&) = delete;
    virtual ~KVGLShader() = default;

    // Builds the program (program 0 on failure) and marks the shader compiled.
    virtual void initialize() = 0;
    // initialize when not yet compiled, then makes the program current.
    virtual void use();
    // Makes program 0 current.
    virtual void unuse();

    uint32_t program = 0;
    bool compiled = false;
    // "#define" lines put before both stages' texts (the projection programs' variants).
    std::string defines;
};

// A wrapper around one bv::Shader program (its Impl), made by initialize; the Impl owns and
// deletes the GL program.
template <typename ImplShader>
class KVGLImplShader : public KVGLShader
{
public:
    void initialize() override
    {
        auto made = std::make_unique<ImplShader>();
        configure(*made);
        impl = std::move(made);
        impl->initialize();
        program = impl->program;
        compiled = true;
    }

    std::unique_ptr<ImplShader> impl;

protected:
    // Sets the Impl's construction parameters before it is built.
    virtual void configure(ImplShader&) {}
};

// Grey shaded by the surface's facing (0.5 + 0.5 n_z).
class KVGLShaderLightedGray : public KVGLImplShader<ShadedGrayShader>
{
public:
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, float opacity);
};

// Per-vertex colour shaded by the surface's facing.
class KVGLShaderLightedWithPerVertexColor : public KVGLImplShader<VertexColorShader>
{
public:
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, float opacity);
};

// Silhouettes bright, faces seen head-on dark.
class KVGLShaderXray : public KVGLImplShader<XrayShader>
{
public:
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, float opacity);
};

// Writes depth only (colour (0, 0, 0, 0)).
class KVGLShaderDepthOnly : public KVGLImplShader<DepthOnlyShader>
{
public:
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView);
};

// The world-aligned checkerboard that hides behind a depth texture.
class KVGLShaderCheckerboard : public KVGLImplShader<CheckerboardShader>
{
public:
    explicit KVGLShaderCheckerboard(int32_t antialiasing) : antialiasing(antialiasing) {}
    // depthTexture: a GL texture name (bound on GL_TEXTURE6, left active).
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, int32_t depthTexture);

    int32_t antialiasing;

protected:
    void configure(CheckerboardShader& shader) override { shader.antialiasing = antialiasing != 0; }
};

// Grid lines over a surface, hidden behind a depth texture.
class KVGLShaderSurfaceGrid : public KVGLImplShader<SurfaceGridShader>
{
public:
    using Impl = SurfaceGridShader;
    // depthTexture: a GL texture name (bound on GL_TEXTURE6, left active).
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, int32_t depthTexture, float opacity);
};

// A mesh textured with a bi-planar YCbCr image (luma and chroma textures on two consecutive
// units). The flag lights the texture by the surface's facing.
class KVGLShaderYCbCrTexture : public KVGLImplShader<YCbCrImageShader>
{
public:
    explicit KVGLShaderYCbCrTexture(int32_t lighting = 0) : lighting(lighting) {}
    // firstUnit: GL_TEXTURE0 + n holding the luma texture; the chroma texture is on the next unit.
    void draw(const KV::Matrix4& projection, const KV::Matrix4& modelView, uint32_t firstUnit, float opacity);

    int32_t lighting;

protected:
    void configure(YCbCrImageShader& shader) override { shader.enableLighting = lighting != 0; }
};

// Lines coloured by their distance from the camera.
class KVGLShaderFancyPontraEngineLineShader : public KVGLImplShader<DistanceColoredLineShader>
{
public:
};

} // namespace bv
