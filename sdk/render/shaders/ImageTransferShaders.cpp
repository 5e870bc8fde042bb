/*
 * Halves an image with one full-quad draw, and redraws a texture through triangle meshes that stay
 * in CPU memory until their first draw. initialize builds each program and looks up its uniform
 * locations; the draws then remember the last values they loaded and skip equal ones, which works
 * because GL keeps uniforms per program. run sets its own framebuffer, viewport and program, while
 * drawMesh relies on the caller for all three.
 */
#include "render/shaders/ImageTransferShaders.h"

#include <GL/glew.h>

#include <stdexcept>

namespace bv {

namespace {

// With coordinates running from 0 to 1 over the quad, the centre of a half-size output pixel falls
// on the corner shared by four source texels, so half a texel either way lands on texel centres.
// From 8 texels to 4 pixels, the first pixel has u = 0.125, and 0.125 ± 0.0625 gives 0.0625 and
// 0.1875, the centres of texels 0 and 1.
const char kDownsampleVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform float u_offsetX;
uniform float u_offsetY;
varying vec2 v_tap0;
varying vec2 v_tap1;
varying vec2 v_tap2;
varying vec2 v_tap3;
void main()
{
    gl_Position = a_position;
    v_tap0 = a_texCoord + vec2(-u_offsetX, u_offsetY);
    v_tap1 = a_texCoord + vec2(u_offsetX, u_offsetY);
    v_tap2 = a_texCoord + vec2(-u_offsetX, -u_offsetY);
    v_tap3 = a_texCoord + vec2(u_offsetX, -u_offsetY);
}
)";

// Only rgb is averaged; alpha is written as 1 whatever the source holds.
const char kDownsampleFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_image;
varying vec2 v_tap0;
varying vec2 v_tap1;
varying vec2 v_tap2;
varying vec2 v_tap3;
void main()
{
    vec4 sum = texture2D(u_image, v_tap0) + texture2D(u_image, v_tap1) + texture2D(u_image, v_tap2)
             + texture2D(u_image, v_tap3);
    gl_FragColor = vec4(sum.rgb * 0.25, 1.0);
}
)";

const char kTextureCopyVertex[] = R"(
attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
void main()
{
    v_texCoord = a_texCoord;
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)";

const char kTextureCopyFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_image;
varying vec2 v_texCoord;
void main()
{
    gl_FragColor = texture2D(u_image, v_texCoord);
}
)";

} // namespace

// The buffer names stay 0 until the first run creates them, so a shader that never drew deletes no
// buffers here.
Downsample2x2Shader::~Downsample2x2Shader()
{
    if (m_indexBuffer)
        glDeleteBuffers(1, &m_indexBuffer);
    if (m_vertexBuffer)
        glDeleteBuffers(1, &m_vertexBuffer);
}

void Downsample2x2Shader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    samplerLocation = uniformLocation("u_image");
    offsetXLocation = uniformLocation("u_offsetX");
    offsetYLocation = uniformLocation("u_offsetY");
    initialised = true;
}

const char* Downsample2x2Shader::vertexSource() const { return kDownsampleVertex; }
const char* Downsample2x2Shader::fragmentSource() const { return kDownsampleFragment; }

void Downsample2x2Shader::run(int32_t textureUnit, RenderTarget& destination, const GpuImageDescriptor& source)
{
    // Returning here leaves the GL state untouched and keeps a zero stride or height out of the
    // divisions below.
    if (!destination.isCreated() || source.stride <= 0 || source.height <= 0)
        return;
    glDisable(GL_DEPTH_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, destination.framebuffer);
    glViewport(0, 0, destination.width, destination.height);
    glUseProgram(program);
    if (textureUnit != m_cachedUnit) {
        glUniform1i(samplerLocation, textureUnit);
        m_cachedUnit = textureUnit;
    }
    // The horizontal offset follows stride, not width, because texture coordinates span the whole
    // texture including columns past the picture: a stride of 640 gives 0.5 / 640 = 0.00078125.
    if (source.width != m_cachedWidth || source.height != m_cachedHeight || source.stride != m_cachedStride) {
        glUniform1f(offsetXLocation, float(0.5 / source.stride));
        glUniform1f(offsetYLocation, float(0.5 / source.height));
        m_cachedWidth = source.width;
        m_cachedHeight = source.height;
        m_cachedStride = source.stride;
    }
    bindFullQuadBuffers(m_indexBuffer, m_vertexBuffer);
    drawBoundQuad(0);
    // Left enabled, these arrays would still take part in later draws that set up other
    // attributes.
    glDisableVertexAttribArray(kAttributePosition);
    glDisableVertexAttribArray(kAttributeTexCoord);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

TextureCopyShader::~TextureCopyShader()
{
    for (StoredMesh& mesh : m_meshes) {
        if (mesh.vertexArray)
            glDeleteVertexArrays(1, &mesh.vertexArray);
        if (mesh.vertexBuffer)
            glDeleteBuffers(1, &mesh.vertexBuffer);
        if (mesh.indexBuffer)
            glDeleteBuffers(1, &mesh.indexBuffer);
    }
}

void TextureCopyShader::initialize()
{
    buildProgram(vertexSource(), fragmentSource(),
                 {{kAttributePosition, "a_position"}, {kAttributeTexCoord, "a_texCoord"}});
    samplerLocation = uniformLocation("u_image");
    initialised = true;
}

const char* TextureCopyShader::vertexSource() const { return kTextureCopyVertex; }
const char* TextureCopyShader::fragmentSource() const { return kTextureCopyFragment; }

size_t TextureCopyShader::addMesh(const std::vector<float>& positions, const std::vector<float>& textureCoordinates,
                                  const std::vector<uint16_t>& indices)
{
    // A refusal returns the old count, so a caller detects it by comparing counts; after a success
    // the new mesh has index count − 1. Three empty arrays pass and store a mesh that draws
    // nothing.
    if (positions.size() != textureCoordinates.size() || positions.size() % 2 != 0)
        return m_meshes.size();
    const size_t vertexCount = positions.size() / 2;
    // Keeps the GPU from reading past the vertex buffer: with 4 points the indices may be 0 to 3.
    for (uint16_t index : indices)
        if (index >= vertexCount)
            return m_meshes.size();
    StoredMesh mesh;
    mesh.indices = indices;
    mesh.vertexCount = uint32_t(vertexCount);
    mesh.vertices.reserve(positions.size() * 2);
    mesh.vertices.insert(mesh.vertices.end(), positions.begin(), positions.end());
    mesh.vertices.insert(mesh.vertices.end(), textureCoordinates.begin(), textureCoordinates.end());
    m_meshes.push_back(std::move(mesh));
    return m_meshes.size();
}

// The sampler is loaded into whichever program is current, and the unit is remembered either way.
// Called with another program current, it would make later calls skip a load this program still
// needs.
void TextureCopyShader::drawMesh(int32_t textureUnit, size_t meshIndex)
{
    if (textureUnit != m_cachedUnit) {
        glUniform1i(samplerLocation, textureUnit);
        m_cachedUnit = textureUnit;
    }
    StoredMesh& mesh = m_meshes.at(meshIndex);
    // The vertex array records the attribute pointers and the index buffer, so later draws only
    // have to bind it.
    if (!mesh.vertexArray) {
        glGenVertexArrays(1, &mesh.vertexArray);
        glBindVertexArray(mesh.vertexArray);
        glGenBuffers(1, &mesh.vertexBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, mesh.vertexBuffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.vertices.size() * sizeof(float)), mesh.vertices.data(),
                     GL_STATIC_DRAW);
        glEnableVertexAttribArray(kAttributeTexCoord);
        glEnableVertexAttribArray(kAttributePosition);
        glVertexAttribPointer(kAttributePosition, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        // Each pair of floats takes 8 bytes, so the coordinates start after vertexCount * 8 bytes
        // of positions: at byte 32 for 4 vertices.
        glVertexAttribPointer(kAttributeTexCoord, 2, GL_FLOAT, GL_FALSE, 8,
                              reinterpret_cast<const void*>(uintptr_t(mesh.vertexCount) * 8));
        glGenBuffers(1, &mesh.indexBuffer);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * sizeof(uint16_t)),
                     mesh.indices.data(), GL_STATIC_DRAW);
        // The attribute pointers already hold their buffer, so this binding can go. The index
        // buffer binding belongs to the vertex array and must stay while that array is bound.
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    } else {
        glBindVertexArray(mesh.vertexArray);
    }
    glDrawElements(GL_TRIANGLES, GLsizei(mesh.indices.size()), GL_UNSIGNED_SHORT, nullptr);
    glBindVertexArray(0);
}

} // namespace bv
