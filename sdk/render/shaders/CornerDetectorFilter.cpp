/*
 * Finds corners in the red channel of an image with a FAST-style ring test on the GPU, and can
 * thin them to local maxima. The score pass compares 16 pixels on a ring of radius 3 with the
 * centre; where at least 9 consecutive ones are all brighter or all darker by more than the
 * threshold it writes the mean absolute difference, elsewhere 0. With suppression that score map
 * goes to an intermediate target, and a second pass keeps its 3×3 peaks. initialize builds the
 * programs and that target, and run draws nothing until it has completed. The compute texts
 * express the same two steps over 16×16 tiles.
 */
#include "render/shaders/GpuImageFilters.h"

#include <GL/glew.h>

namespace bv {

namespace {

// The ring of radius 3, index 1..16 (clockwise from three rows above the centre in texture
// coordinates), as the vertex text emits it.
const char kRingVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform float u_stepX;
uniform float u_stepY;
varying vec2 v_centre;
varying vec2 v_ring[16];
void main()
{
    gl_Position = a_position;
    vec2 s = vec2(u_stepX, u_stepY);
    v_centre = a_texCoord;
    v_ring[0] = a_texCoord + vec2(0.0, 3.0) * s;
    v_ring[1] = a_texCoord + vec2(1.0, 3.0) * s;
    v_ring[2] = a_texCoord + vec2(2.0, 2.0) * s;
    v_ring[3] = a_texCoord + vec2(3.0, 1.0) * s;
    v_ring[4] = a_texCoord + vec2(3.0, 0.0) * s;
    v_ring[5] = a_texCoord + vec2(3.0, -1.0) * s;
    v_ring[6] = a_texCoord + vec2(2.0, -2.0) * s;
    v_ring[7] = a_texCoord + vec2(1.0, -3.0) * s;
    v_ring[8] = a_texCoord + vec2(0.0, -3.0) * s;
    v_ring[9] = a_texCoord + vec2(-1.0, -3.0) * s;
    v_ring[10] = a_texCoord + vec2(-2.0, -2.0) * s;
    v_ring[11] = a_texCoord + vec2(-3.0, -1.0) * s;
    v_ring[12] = a_texCoord + vec2(-3.0, 0.0) * s;
    v_ring[13] = a_texCoord + vec2(-3.0, 1.0) * s;
    v_ring[14] = a_texCoord + vec2(-2.0, 2.0) * s;
    v_ring[15] = a_texCoord + vec2(-1.0, 3.0) * s;
}
)";

// Ring differences in whole 8-bit levels (exact ties with the threshold); runs counted over
// 16 + 8 steps so that runs wrapping past index 16 are found.
const char kScoreFragment[] = R"(
#ifdef GLES
precision highp float;
#endif
uniform sampler2D u_image;
uniform float u_threshold;
varying vec2 v_centre;
varying vec2 v_ring[16];
float gt(float a, float b) { return max(sign(a - b), 0.0); }
float level(vec2 at) { return floor(texture2D(u_image, at).r * 255.0 + 0.5); }
void main()
{
    float v = level(v_centre);
    float t = floor(u_threshold * 255.0 + 0.5);
    float d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = level(v_ring[i]) - v;
    float c0 = 0.0;
    float c1 = 0.0;
    float m0 = 0.0;
    float m1 = 0.0;
    float score = 0.0;
    for (int i = 0; i < 24; ++i) {
        float di = d[i < 16 ? i : i - 16];
        c0 = (c0 + 1.0) * gt(di, t);
        m0 = max(m0, c0);
        c1 = (c1 + 1.0) * gt(-t, di);
        m1 = max(m1, c1);
        if (i < 16)
            score += abs(di);
    }
    gl_FragColor = vec4(gt(max(m0, m1), 8.9) * score * (0.0625 / 255.0), 0.0, 0.0, 0.0);
}
)";

// The same decision through bit masks: bit i of L is set where ring pixel i is not brighter than
// centre + t, of D where it is not darker than centre − t; a run of 9 brighter (darker) pixels is
// a window of 9 clear bits in L (D) on the 16-bit ring.
const char kBitMaskScoreFragment[] = R"(
uniform sampler2D u_image;
uniform float u_threshold;
varying vec2 v_centre;
varying vec2 v_ring[16];
float level(vec2 at) { return floor(texture2D(u_image, at).r * 255.0 + 0.5); }
bool hasClearRun(int mask)
{
    int ring = mask | (mask << 16);
    for (int start = 0; start < 16; ++start)
        if (((ring >> start) & 0x1FF) == 0)
            return true;
    return false;
}
void main()
{
    float v = level(v_centre);
    float t = floor(u_threshold * 255.0 + 0.5);
    int notBrighter = 0;
    int notDarker = 0;
    float score = 0.0;
    for (int i = 0; i < 16; ++i) {
        float di = level(v_ring[i]) - v;
        if (di <= t)
            notBrighter |= 1 << i;
        if (-t <= di)
            notDarker |= 1 << i;
        score += abs(di);
    }
    bool corner = hasClearRun(notBrighter) || hasClearRun(notDarker);
    gl_FragColor = vec4(corner ? score * (0.0625 / 255.0) : 0.0, 0.0, 0.0, 0.0);
}
)";

// Works out the eight neighbour positions per vertex, so the fragment text only reads interpolated
// coordinates. The steps must be one texel of the score map (1/width, 1/height); any other value
// would compare a score with pixels that are not adjacent to it.
const char kNeighbourVertex[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
uniform float u_stepX;
uniform float u_stepY;
varying vec2 v_centre;
varying vec2 v_near[8];
void main()
{
    gl_Position = a_position;
    vec2 s = vec2(u_stepX, u_stepY);
    v_centre = a_texCoord;
    v_near[0] = a_texCoord + vec2(-1.0, 1.0) * s;
    v_near[1] = a_texCoord + vec2(0.0, 1.0) * s;
    v_near[2] = a_texCoord + vec2(1.0, 1.0) * s;
    v_near[3] = a_texCoord + vec2(-1.0, 0.0) * s;
    v_near[4] = a_texCoord + vec2(1.0, 0.0) * s;
    v_near[5] = a_texCoord + vec2(-1.0, -1.0) * s;
    v_near[6] = a_texCoord + vec2(0.0, -1.0) * s;
    v_near[7] = a_texCoord + vec2(1.0, -1.0) * s;
}
)";

// Keeps a score only if it is strictly greater than all eight neighbours: 0.30 beside a highest
// neighbour of 0.25 stays 0.30, while two adjacent scores of 0.30 both become 0, because gt gives
// 0 on a tie. Zero scores, the pixels that failed the ring test, leave before the eight neighbour
// fetches.
const char kSuppressionFragment[] = R"(
#ifdef GLES
precision mediump float;
#endif
uniform sampler2D u_image;
varying vec2 v_centre;
varying vec2 v_near[8];
float gt(float a, float b) { return max(sign(a - b), 0.0); }
void main()
{
    float v = texture2D(u_image, v_centre).r;
    if (v <= 0.0) {
        gl_FragColor = vec4(0.0);
        return;
    }
    float m = 0.0;
    for (int i = 0; i < 8; ++i)
        m = max(m, texture2D(u_image, v_near[i]).r);
    gl_FragColor = vec4(gt(v, m) * v, 0.0, 0.0, 0.0);
}
)";

// Common start of both compute texts. A group shares a tile of its 16×16 block plus a border of
// HALO texels on each side, 22×22 for HALO 3, so a texel is loaded once per group instead of once
// per ring lookup. Each invocation loads its own texel, and those with a low index also fill the
// far border: with HALO 3, invocation (2, 1) writes tile[1][2], tile[1][18], tile[17][2] and
// tile[17][18]. The barrier at the end makes the tile complete before main reads it. HALO is
// pasted into the text, so pass a plain number.
#define KV_CORNER_COMPUTE_HEAD(HALO)                                                               \
    "#version 310 es\n"                                                                            \
    "#define BLOCK_SIZE 16\n"                                                                      \
    "#define PATCH_SIZE (BLOCK_SIZE + " #HALO " * 2)\n"                                            \
    "precision mediump float;\n"                                                                   \
    "precision mediump image2D;\n"                                                                 \
    "layout(local_size_x = 16, local_size_y = 16) in;\n"                                           \
    "layout(binding = 0, rgba8) readonly uniform mediump image2D inputImage;\n"                    \
    "layout(binding = 1, rgba8) writeonly uniform mediump image2D outputImage;\n"                  \
    "shared float tile[PATCH_SIZE][PATCH_SIZE];\n"                                                 \
    "const int HALO = " #HALO ";\n"                                                                \
    "float gt(float a, float b) { return max(sign(a - b), 0.0); }\n"                               \
    "void loadTile()\n"                                                                            \
    "{\n"                                                                                          \
    "    ivec2 l = ivec2(gl_LocalInvocationID.xy);\n"                                              \
    "    ivec2 g = ivec2(gl_GlobalInvocationID.xy) - ivec2(HALO);\n"                               \
    "    tile[l.y][l.x] = imageLoad(inputImage, g).r;\n"                                           \
    "    if (l.x < 2 * HALO)\n"                                                                    \
    "        tile[l.y][l.x + BLOCK_SIZE] = imageLoad(inputImage, g + ivec2(BLOCK_SIZE, 0)).r;\n"   \
    "    if (l.y < 2 * HALO) {\n"                                                                  \
    "        tile[l.y + BLOCK_SIZE][l.x] = imageLoad(inputImage, g + ivec2(0, BLOCK_SIZE)).r;\n"   \
    "        if (l.x < 2 * HALO)\n"                                                                \
    "            tile[l.y + BLOCK_SIZE][l.x + BLOCK_SIZE] =\n"                                     \
    "                imageLoad(inputImage, g + ivec2(BLOCK_SIZE, BLOCK_SIZE)).r;\n"                \
    "    }\n"                                                                                      \
    "    memoryBarrierShared();\n"                                                                 \
    "    barrier();\n"                                                                             \
    "}\n"

// Counts consecutive brighter (c0) and darker (c1) ring pixels; a pixel that fails the test
// multiplies the counter back to 0. The 8 steps beyond the 16 join runs that wrap: brighter pixels
// 13 to 15 and 0 to 5 count as 3 and then 6 within one lap, but reach 9 at step 21. Comparing with
// 8.9 accepts 9 or more without relying on float equality. Differences and threshold are both on
// the 0 to 1 scale here and are not rounded to levels first, and abs(di) is added only in the
// first lap so that no pixel counts twice.
const char kScoreCompute[] = KV_CORNER_COMPUTE_HEAD(3) R"(
uniform float threshold;
const ivec2 ring[16] = ivec2[16](ivec2(0, -3), ivec2(1, -3), ivec2(2, -2), ivec2(3, -1),
                                 ivec2(3, 0), ivec2(3, 1), ivec2(2, 2), ivec2(1, 3),
                                 ivec2(0, 3), ivec2(-1, 3), ivec2(-2, 2), ivec2(-3, 1),
                                 ivec2(-3, 0), ivec2(-3, -1), ivec2(-2, -2), ivec2(-1, -3));
void main()
{
    loadTile();
    ivec2 c = ivec2(gl_LocalInvocationID.xy) + ivec2(HALO);
    float v = tile[c.y][c.x];
    float c0 = 0.0;
    float c1 = 0.0;
    float m0 = 0.0;
    float m1 = 0.0;
    float score = 0.0;
    for (int i = 0; i < 24; ++i) {
        ivec2 p = c + ring[i < 16 ? i : i - 16];
        float di = tile[p.y][p.x] - v;
        c0 = (c0 + 1.0) * gt(di, threshold);
        m0 = max(m0, c0);
        c1 = (c1 + 1.0) * gt(-threshold, di);
        m1 = max(m1, c1);
        if (i < 16)
            score += abs(di);
    }
    float corner = min(gt(m0, 8.9) + gt(m1, 8.9), 1.0);
    imageStore(outputImage, ivec2(gl_GlobalInvocationID.xy), vec4(corner * score * (1.0 / 16.0), 0.0, 0.0, 0.0));
}
)";

// Needs a border of one texel, hence HALO 1 and an 18×18 tile. The comparison is strict, as in the
// fragment text, and a zero score needs no early exit because gt(0, m) is already 0.
const char kSuppressionCompute[] = KV_CORNER_COMPUTE_HEAD(1) R"(
void main()
{
    loadTile();
    ivec2 c = ivec2(gl_LocalInvocationID.xy) + ivec2(HALO);
    float v = tile[c.y][c.x];
    float m = max(max(max(tile[c.y - 1][c.x - 1], tile[c.y - 1][c.x]), max(tile[c.y - 1][c.x + 1], tile[c.y][c.x - 1])),
                  max(max(tile[c.y][c.x + 1], tile[c.y + 1][c.x - 1]), max(tile[c.y + 1][c.x], tile[c.y + 1][c.x + 1])));
    imageStore(outputImage, ivec2(gl_GlobalInvocationID.xy), vec4(gt(v, m) * v, 0.0, 0.0, 0.0));
}
)";

#undef KV_CORNER_COMPUTE_HEAD

} // namespace

// Takes only the size; the programs and the intermediate target are made in initialize.
CornerDetectorFilter::CornerDetectorFilter(const GpuImageDescriptor& descriptor) : m_size(descriptor) {}

// Deletes GL objects, so the context they belong to must be current when the filter is destroyed.
CornerDetectorFilter::~CornerDetectorFilter()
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

// The vertex and fragment texts work in pairs: ring with score through v_ring[16], neighbour with
// suppression through v_near[8]. Changing the size or name of a varying in one text means changing
// its partner too, or the program no longer links.
const char* CornerDetectorFilter::ringVertexSource() const { return kRingVertex; }
const char* CornerDetectorFilter::scoreFragmentSource() const { return kScoreFragment; }
// Reads the same varyings and uniforms as the score text, so it also pairs with the ring vertex
// text.
const char* CornerDetectorFilter::bitMaskScoreFragmentSource() const { return kBitMaskScoreFragment; }
const char* CornerDetectorFilter::neighbourVertexSource() const { return kNeighbourVertex; }
const char* CornerDetectorFilter::suppressionFragmentSource() const { return kSuppressionFragment; }
// These carry their own #version line and expect the input at image binding 0 and the output at
// binding 1. With groups of 16×16, a 640×480 image takes 40×30 groups.
const char* CornerDetectorFilter::scoreComputeSource() const { return kScoreCompute; }
const char* CornerDetectorFilter::suppressionComputeSource() const { return kSuppressionCompute; }

void CornerDetectorFilter::initialize()
{
    // Leaving here keeps m_initialised false, which turns every later run into a no-op.
    if (skip)
        return;
    // Guards the divisions below as well as the creation of the target.
    if (m_size.stride <= 0 || m_size.height <= 0)
        return;
    // Holds the score map between the two passes; one channel is enough because the score is
    // written to red alone.
    m_intermediate.create(m_size.stride, m_size.height, RenderTarget::SingleChannelTexture);
    // One texel in texture coordinates, measured over the stride, not the visible width: a stride
    // of 640 gives 0.0015625.
    const float stepX = float(1.0 / m_size.stride);
    const float stepY = float(1.0 / m_size.height);
    m_firstProgram = buildFilterProgram(ringVertexSource(), scoreFragmentSource());
    if (m_firstProgram) {
        m_scoreSampler = glGetUniformLocation(m_firstProgram, "u_image");
        m_scoreThreshold = glGetUniformLocation(m_firstProgram, "u_threshold");
        m_scoreStepX = glGetUniformLocation(m_firstProgram, "u_stepX");
        m_scoreStepY = glGetUniformLocation(m_firstProgram, "u_stepY");
        // glUniform calls act on the current program, so it has to be in use first. The steps
        // depend only on the size and are loaded this once.
        glUseProgram(m_firstProgram);
        glUniform1f(m_scoreStepX, stepX);
        glUniform1f(m_scoreStepY, stepY);
    }
    m_secondProgram = buildFilterProgram(neighbourVertexSource(), suppressionFragmentSource());
    if (m_secondProgram) {
        m_suppressSampler = glGetUniformLocation(m_secondProgram, "u_image");
        m_suppressStepX = glGetUniformLocation(m_secondProgram, "u_stepX");
        m_suppressStepY = glGetUniformLocation(m_secondProgram, "u_stepY");
        glUseProgram(m_secondProgram);
        glUniform1f(m_suppressStepX, stepX);
        glUniform1f(m_suppressStepY, stepY);
    }
    glUseProgram(0);
    m_initialised = true;
}

// The image to examine must already be bound to textureUnit (an index, not a GL enum), since
// nothing here binds it. The threshold is in 8-bit levels. Without suppress the raw scores go
// straight to the destination in a single pass.
void CornerDetectorFilter::run(int32_t textureUnit, uint32_t textureToRestore, RenderTarget& destination,
                               int32_t threshold, bool suppress)
{
    if (!m_initialised || !destination.isCreated() || (suppress && !m_intermediate.isCreated()))
        return;
    // Keeps a depth buffer from rejecting parts of the quad. The test is not switched on again
    // here.
    glDisable(GL_DEPTH_TEST);
    // Must come before the texture binds further down, which act on the active unit.
    glActiveTexture(GLenum(GL_TEXTURE0 + textureUnit));
    RenderTarget& first = suppress ? m_intermediate : destination;
    glBindFramebuffer(GL_FRAMEBUFFER, first.framebuffer);
    glViewport(0, 0, first.width, first.height);
    bindFullQuadBuffers(m_indexBuffer, m_vertexBuffer);

    glUseProgram(m_firstProgram);
    if (textureUnit != m_cachedUnit)
        glUniform1i(m_scoreSampler, textureUnit);
    // A program keeps its uniform values, so the threshold is sent only when it changes. A
    // threshold of 20 goes out as about 0.0784, and the score text rounds it back to exactly 20
    // levels.
    if (threshold != m_cachedThreshold)
        glUniform1f(m_scoreThreshold, float(threshold / 255.0));
    drawBoundQuad(0);

    if (suppress) {
        // The score map takes the place of the input image on this unit, which is why the caller
        // can name a texture to put back.
        m_intermediate.colorTexture.bind();
        // Drawing has to move off the intermediate framebuffer before its texture is sampled;
        // reading and writing the same texture in one draw is undefined.
        glBindFramebuffer(GL_FRAMEBUFFER, destination.framebuffer);
        glViewport(0, 0, destination.width, destination.height);
        glUseProgram(m_secondProgram);
        if (textureUnit != m_cachedUnit)
            glUniform1i(m_suppressSampler, textureUnit);
        drawBoundQuad(0);
        // With 0 nothing is put back, and the score map stays bound to the unit.
        if (textureToRestore)
            glBindTexture(GL_TEXTURE_2D, textureToRestore);
    }

    // Switches off the quad's arrays and buffers so that later drawing does not pick them up by
    // accident.
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(3);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glUseProgram(0);
    m_cachedUnit = textureUnit;
    m_cachedThreshold = threshold;
}

} // namespace bv
