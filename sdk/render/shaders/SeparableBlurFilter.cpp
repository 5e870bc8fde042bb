/*
 * Blurs an image in two passes, columns first and rows second, with three bilinear taps per pass
 * standing in for a five-texel kernel. The initialize method builds one program per direction,
 * both with the same fragment text, so the kernel choice holds for both passes. Each run reads the
 * texture the caller has bound on the given unit, writes the vertical result to the intermediate
 * target, then reads that to fill the destination. Extent, unit and image size are remembered
 * between runs, so unchanged vertices and uniforms are not loaded again. The free functions share
 * the quad layout and attribute locations, and need the GL context current as well.
 */
#include "render/shaders/GpuImageFilters.h"

#include "render/shaders/ProgramBuilder.h"
#include "render/shaders/Shader.h"

#include <GL/glew.h>

namespace bv {

namespace {

// Tap distances in texels: bilinear taps at these offsets reproduce the 5-tap kernels.
constexpr double kBinomialTapTexels = 1.2;
// A tap between texels 1 and 2 returns a weighted pair. Here 4/3 with weight 1/3 gives 2/9 and
// 1/9, so the whole kernel is 1 2 3 2 1 over 9. At 1.2 with weight 5/16 the shares are 4/16 and
// 1/16, giving 1 4 6 4 1 over 16. Offsets and fragment weights must change together, and the
// sampled textures need linear filtering.
constexpr double kBoxTapTexels = 4.0 / 3.0;

// Two quads of four positions and four coordinates (two floats each): 64 bytes a quad.
constexpr GLsizeiptr kQuadBytes = 64;
// Positions fill the first 32 bytes of a quad (4 vertices, 2 floats, 4 bytes each), so the
// coordinates start right after them.
constexpr uintptr_t kCoordinateOffset = 32;

// Vertices run top-left, top-right, bottom-left, bottom-right; both triangles share the diagonal
// from 0 to 3 and wind counter-clockwise.
const uint8_t kQuadIndices[6] = {0, 2, 3, 0, 3, 1};
const float kFullQuad[16] = {-1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f,
                             0.0f,  1.0f, 1.0f, 1.0f, 0.0f,  0.0f,  1.0f, 0.0f};

// Tap coordinates are computed per vertex and interpolated, which leaves the fragment stage three
// plain lookups. The offset is a fraction of the texture height.
const char kVerticalTapVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform float u_tapOffset;
varying vec2 v_tap0;
varying vec2 v_tap1;
varying vec2 v_tap2;
void main()
{
    gl_Position = a_position;
    v_tap0 = a_texCoord - vec2(0.0, u_tapOffset);
    v_tap1 = a_texCoord;
    v_tap2 = a_texCoord + vec2(0.0, u_tapOffset);
}
)";

const char kHorizontalTapVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform float u_tapOffset;
varying vec2 v_tap0;
varying vec2 v_tap1;
varying vec2 v_tap2;
void main()
{
    gl_Position = a_position;
    v_tap0 = a_texCoord - vec2(u_tapOffset, 0.0);
    v_tap1 = a_texCoord;
    v_tap2 = a_texCoord + vec2(u_tapOffset, 0.0);
}
)";

// Shared head of both fragment texts, joined to them by literal concatenation. The varyings must
// match the vertex texts in name and type or the programs do not link.
#define KV_BLUR_TAPS                                                                               \
    "#ifdef GLES\nprecision mediump float;\n#endif\n"                                              \
    "uniform sampler2D u_image;\n"                                                                 \
    "varying vec2 v_tap0;\n"                                                                       \
    "varying vec2 v_tap1;\n"                                                                       \
    "varying vec2 v_tap2;\n"

const char kBoxFragment[] = KV_BLUR_TAPS R"(
void main()
{
    vec4 sum = texture2D(u_image, v_tap0) * (1.0 / 3.0) + texture2D(u_image, v_tap1) * (1.0 / 3.0)
             + texture2D(u_image, v_tap2) * (1.0 / 3.0);
    gl_FragColor = vec4(sum.rgb, 1.0);
}
)";

const char kBinomialFragment[] = KV_BLUR_TAPS R"(
void main()
{
    vec4 sum = texture2D(u_image, v_tap0) * (5.0 / 16.0) + texture2D(u_image, v_tap1) * (6.0 / 16.0)
             + texture2D(u_image, v_tap2) * (5.0 / 16.0);
    gl_FragColor = vec4(sum.rgb, 1.0);
}
)";

#undef KV_BLUR_TAPS

} // namespace

uint32_t buildFilterProgram(const char* vertexText, const char* fragmentText)
{
    // Fixed locations let drawBoundQuad feed each program built here without asking it for its
    // attributes.
    const int locations[2] = {kAttributePosition, kAttributeTexCoord};
    const char* const names[2] = {"a_position", "a_texCoord"};
    return buildGLProgram(vertexText, fragmentText, 2, locations, names, nullptr);
}

// Creates each buffer on first use, when its name is still 0, and otherwise just binds it. Both
// stay bound on return, ready for drawBoundQuad(0); the names belong to the caller.
void bindFullQuadBuffers(uint32_t& indexBuffer, uint32_t& vertexBuffer)
{
    if (!indexBuffer) {
        glGenBuffers(1, &indexBuffer);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kQuadIndices), kQuadIndices, GL_STATIC_DRAW);
    } else {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    }
    if (!vertexBuffer) {
        glGenBuffers(1, &vertexBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof(kFullQuad), kFullQuad, GL_STATIC_DRAW);
    } else {
        glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    }
}

// Draws the quad starting at byteOffset in the bound array buffer, with the bound index buffer.
// Both attribute arrays stay enabled for the caller to disable.
void drawBoundQuad(uintptr_t byteOffset)
{
    glEnableVertexAttribArray(kAttributePosition);
    glEnableVertexAttribArray(kAttributeTexCoord);
    glVertexAttribPointer(kAttributePosition, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<const void*>(byteOffset));
    glVertexAttribPointer(kAttributeTexCoord, 2, GL_FLOAT, GL_FALSE, 8,
                          reinterpret_cast<const void*>(byteOffset + kCoordinateOffset));
    // With an element buffer bound, the null pointer means offset 0 in that buffer.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, nullptr);
}

SeparableBlurFilter::SeparableBlurFilter(int32_t binomial, int32_t format, const GpuImageDescriptor& descriptor)
    : m_binomial(binomial), m_size(descriptor)
{
    // Sized by width, not stride, so padding columns end with the vertical pass.
    m_intermediate.create(descriptor.width, descriptor.height, format);
}

SeparableBlurFilter::~SeparableBlurFilter()
{
    if (m_firstProgram)
        glDeleteProgram(m_firstProgram);
    if (m_secondProgram)
        glDeleteProgram(m_secondProgram);
    if (m_indexBuffer)
        glDeleteBuffers(1, &m_indexBuffer);
    if (m_vertexBuffer)
        glDeleteBuffers(1, &m_vertexBuffer);
    m_intermediate.release();
}

const char* SeparableBlurFilter::verticalVertexSource() const { return kVerticalTapVertex; }
const char* SeparableBlurFilter::horizontalVertexSource() const { return kHorizontalTapVertex; }
const char* SeparableBlurFilter::boxFragmentSource() const { return kBoxFragment; }
const char* SeparableBlurFilter::binomialFragmentSource() const { return kBinomialFragment; }

void SeparableBlurFilter::initialize()
{
    const char* fragment = m_binomial ? binomialFragmentSource() : boxFragmentSource();
    m_firstProgram = buildFilterProgram(verticalVertexSource(), fragment);
    m_secondProgram = buildFilterProgram(horizontalVertexSource(), fragment);
    if (m_firstProgram) {
        m_verticalSampler = glGetUniformLocation(m_firstProgram, "u_image");
        m_verticalOffset = glGetUniformLocation(m_firstProgram, "u_tapOffset");
    }
    if (m_secondProgram) {
        m_horizontalSampler = glGetUniformLocation(m_secondProgram, "u_image");
        m_horizontalOffset = glGetUniformLocation(m_secondProgram, "u_tapOffset");
    }
    m_initialised = true;
}

void SeparableBlurFilter::run(int32_t textureUnit, uint32_t textureToRestore, RenderTarget& destination,
                              const GpuImageDescriptor& source)
{
    // Stride and height are divisors below; this test comes before GL state is touched.
    if (!m_intermediate.isCreated() || !destination.isCreated() || source.stride <= 0 || source.height <= 0)
        return;
    const double tap = m_binomial ? kBinomialTapTexels : kBoxTapTexels;
    glDisable(GL_DEPTH_TEST);
    glActiveTexture(GLenum(GL_TEXTURE0 + textureUnit));

    if (!m_indexBuffer) {
        glGenBuffers(1, &m_indexBuffer);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kQuadIndices), kQuadIndices, GL_STATIC_DRAW);
        // Only the name is made here; storage comes with the upload under the extent test below.
        glGenBuffers(1, &m_vertexBuffer);
    }
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    // The vertical pass reads only the valid columns of the source; the horizontal pass writes
    // only the filter's width of the destination's stride.
    const float u = float(double(source.width) / double(source.stride));
    if (u != m_cachedExtent) {
        // Right edge in clip space: a width of 600 in a stride of 640 gives 2 * 600 / 640 - 1 =
        // 0.875, while u for such a source is 0.9375.
        const float xRight = float(2.0 * m_size.width / double(m_size.stride) - 1.0);
        const float quads[32] = {-1.0f, 1.0f, 1.0f,   1.0f, -1.0f, -1.0f, 1.0f,   -1.0f, // vertical positions
                                 0.0f,  1.0f, u,      1.0f, 0.0f,  0.0f,  u,      0.0f,  // vertical coordinates
                                 -1.0f, 1.0f, xRight, 1.0f, -1.0f, -1.0f, xRight, -1.0f, // horizontal positions
                                 0.0f,  1.0f, 1.0f,   1.0f, 0.0f,  0.0f,  1.0f,   0.0f}; // horizontal coordinates
        glBufferData(GL_ARRAY_BUFFER, 2 * kQuadBytes, quads, GL_STATIC_DRAW);
        m_cachedExtent = u;
    }

    // Vertical pass into the intermediate target.
    glBindFramebuffer(GL_FRAMEBUFFER, m_intermediate.framebuffer);
    glViewport(0, 0, m_size.width, m_size.height);
    glUseProgram(m_firstProgram);
    if (textureUnit != m_cachedUnit)
        glUniform1i(m_verticalSampler, textureUnit);
    // Uniform values stay with their program, so a reload is needed only on change. A binomial tap
    // at height 480 is 1.2 / 480 = 0.0025.
    if (source.height != m_cachedHeight)
        glUniform1f(m_verticalOffset, float(tap / source.height));
    drawBoundQuad(0);

    // Horizontal pass from the intermediate texture into the destination.
    m_intermediate.colorTexture.bind();
    glBindFramebuffer(GL_FRAMEBUFFER, destination.framebuffer);
    glViewport(0, 0, destination.width, destination.height);
    glUseProgram(m_secondProgram);
    if (textureUnit != m_cachedUnit)
        glUniform1i(m_horizontalSampler, textureUnit);
    if (source.width != m_cachedWidth)
        glUniform1f(m_horizontalOffset, float(tap / source.width));
    drawBoundQuad(uintptr_t(kQuadBytes));

    glDisableVertexAttribArray(kAttributePosition);
    glDisableVertexAttribArray(kAttributeTexCoord);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // The second pass samples the intermediate texture through the caller's unit, so the caller's
    // own texture is put back; 0 skips this.
    if (textureToRestore)
        glBindTexture(GL_TEXTURE_2D, textureToRestore);
    glUseProgram(0);
    // Stored only after both passes: an earlier update would make the horizontal pass skip its
    // sampler.
    m_cachedUnit = textureUnit;
    m_cachedWidth = source.width;
    m_cachedHeight = source.height;
    m_cachedStride = source.stride;
}

} // namespace bv
