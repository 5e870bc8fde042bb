#pragma once

// Programs of the GPU frame-processing pipeline and the GPU rectifier that move texels without
// filtering them further: a 2×2 box reduction to half size, and a lookup of a texture through
// stored 2D meshes (a warp such as a camera's rectification mesh, drawn into the bound target).
// Both run with their owner's GL context current, as every bv::Shader does.

#include "render/gl/RenderTarget.h"
#include "render/shaders/GpuImageFilters.h"
#include "render/shaders/Shader.h"

#include <cstdint>
#include <vector>

namespace bv {

// Each output pixel is the mean of a 2×2 block of source texels: four bilinear taps half a texel
// away from the point between them. The destination is half the source size.
class Downsample2x2Shader : public SourceShader
{
public:
    ~Downsample2x2Shader() override;
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    // The source texture (linear filtering) is bound on textureUnit.
    void run(int32_t textureUnit, RenderTarget& destination, const GpuImageDescriptor& source);

    int32_t samplerLocation = -1;
    int32_t offsetXLocation = -1;
    int32_t offsetYLocation = -1;

private:
    uint32_t m_indexBuffer = 0;
    uint32_t m_vertexBuffer = 0;
    int32_t m_cachedUnit = kNoTextureUnit;
    int32_t m_cachedWidth = 0;
    int32_t m_cachedHeight = 0;
    int32_t m_cachedStride = 0;
};

// Draws a texture through stored meshes: positions in clip space (x, y), texture coordinates
// (u, v), triangles of 16-bit indices. Mesh buffers are made on a mesh's first draw and live
// until the shader is destroyed.
class TextureCopyShader : public SourceShader
{
public:
    ~TextureCopyShader() override;
    void initialize() override;
    const char* vertexSource() const override;
    const char* fragmentSource() const override;

    // positions and textureCoordinates hold (x, y) pairs, as many of each; indices refer to them.
    // Returns the number of stored meshes afterwards; a mesh whose arrays differ in length or
    // whose indices reach past the points is refused (the count unchanged).
    size_t addMesh(const std::vector<float>& positions, const std::vector<float>& textureCoordinates,
                   const std::vector<uint16_t>& indices);
    size_t meshCount() const { return m_meshes.size(); }
    // Draws stored mesh meshIndex with the texture bound on textureUnit into the bound framebuffer,
    // with the program current. Throws std::out_of_range for an index past the stored meshes.
    void drawMesh(int32_t textureUnit, size_t meshIndex);

    int32_t samplerLocation = -1;

private:
    struct StoredMesh
    {
        std::vector<uint16_t> indices;
        uint32_t vertexCount = 0;
        std::vector<float> vertices; // all positions, then all texture coordinates
        uint32_t indexBuffer = 0;
        uint32_t vertexBuffer = 0;
        uint32_t vertexArray = 0;
    };

    int32_t m_cachedUnit = kNoTextureUnit;
    std::vector<StoredMesh> m_meshes;
};

} // namespace bv
