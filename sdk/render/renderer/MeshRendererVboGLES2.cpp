/*
 * Draws a GPU mesh off screen and turns the result into depth, normals, shadow depth or coloured
 * pictures. The render calls choose a program, set its uniforms and pass on to one shared drawing
 * step, which begins the target, locks the mesh's front buffer set and draws it. Packed depth is
 * then read back as RGBA bytes and decoded on the CPU. Initialisation has to succeed first, or the
 * renders fail. Uploads fill the back set and swap, and the latest depth has a mutex of its own,
 * so other threads can replace the mesh or fetch a result.
 */
#include "render/renderer/MeshRendererVboGLES2.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/DepthImage.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/shaders/ShaderLibrary.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kRendererNaN = std::numeric_limits<float>::quiet_NaN();
// Below this a decoded depth counts as empty (metres).
constexpr float kEmptyDepthMetres = 1e-5f;

// The buffer has to be bound before the pointer call, which records whatever GL_ARRAY_BUFFER holds
// at that moment. Stride 0 means tightly packed floats.
void bindMeshAttribute(int32_t location, uint32_t buffer, int32_t components)
{
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    glVertexAttribPointer(static_cast<GLuint>(location), components, GL_FLOAT, GL_FALSE, 0, nullptr);
}

} // namespace

// Decodes a read-back of a packed-depth target (red × 256 + green code steps) into metres with
// rows flipped to top first; with normals, eye normals from blue and alpha.
void decodePackedDepthRows(const std::vector<uint8_t>& rgba, int32_t width, int32_t height, float metresPerStep,
                           std::vector<float>& depth, std::vector<float>* normals)
{
    // Filling with NaN first lets the loop simply skip empty pixels.
    depth.assign(static_cast<size_t>(width) * height, kRendererNaN);
    if (normals)
        normals->assign(static_cast<size_t>(width) * height * 3, kRendererNaN);
    for (int32_t y = 0; y < height; ++y) {
        // The read-back starts at the bottom row, so with a height of 480 output row 0 is taken
        // from input row 479.
        const uint8_t* in = rgba.data() + static_cast<size_t>(height - 1 - y) * width * 4;
        for (int32_t x = 0; x < width; ++x, in += 4) {
            // Red is the high byte: red 2 and green 88 make 2 × 256 + 88 = 600 steps, which at
            // 0.001 a step is 0.6.
            const float metres = static_cast<float>(in[0] * 256 + in[1]) * metresPerStep;
            // Written as a negated comparison so that a NaN product is skipped along with code 0
            // and tiny depths.
            if (!(metres >= kEmptyDepthMetres))
                continue;
            const size_t at = static_cast<size_t>(y) * width + x;
            depth[at] = metres;
            if (normals) {
                const float nx = in[2] / 127.5f - 1.0f;
                const float ny = in[3] / 127.5f - 1.0f;
                float* n = normals->data() + 3 * at;
                n[0] = nx;
                n[1] = ny;
                // The bytes carry no z, so it is rebuilt from unit length with a fixed negative
                // sign. The clamp guards the root: bytes 255 and 255 decode to x = y = 1, and 1 −
                // 1 − 1 = −1 would give NaN instead of 0.
                n[2] = -std::sqrt(std::max(0.0f, 1.0f - nx * nx - ny * ny));
            }
        }
    }
}

KV::Matrix4 matrixOfPose(const Pose3f& pose)
{
    // Starting from the identity leaves the bottom row at 0, 0, 0, 1; the loop fills the other
    // three rows, with the translation in the fourth column.
    KV::Matrix4 out = KV::Matrix4::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            out.atRowCol(r, c) = pose.r(r, c);
        out.atRowCol(r, 3) = pose.m[9 + r];
    }
    return out;
}

MeshRendererVboGLES2::MeshRendererVboGLES2() : cullFace(GL_BACK), m_shaders(std::make_unique<ShaderLibrary>()) {}

MeshRendererVboGLES2::~MeshRendererVboGLES2()
{
    if (!m_initialised)
        return;
    ScopedGLContext scope(m_context);
    if (!scope.bound())
        return; // the context is gone or busy elsewhere: nothing can be freed safely
    m_target.release();
    m_shaders.reset();
    // This drops one reference; a renderer made by createSharing may still hold the same mesh and
    // keep it alive.
    m_gpuMesh.reset();
}

bool MeshRendererVboGLES2::initialize(OpenGLContextWrapper* context, std::shared_ptr<DoubleBufferedGLMesh> sharedMesh)
{
    // The context must be current before the mesh buffers and programs are set up. The initialised
    // flag is set after them, and the destructor and the renders go by it.
    if (!context || !makeGLContextCurrent(context))
        return false;
    m_context = context;
    m_gpuMesh = sharedMesh ? std::move(sharedMesh) : std::make_shared<DoubleBufferedGLMesh>();
    m_gpuMesh->initialize();
    m_shaders->initialize();
    m_initialised = true;
    return true;
}

std::unique_ptr<MeshRendererVboGLES2> MeshRendererVboGLES2::createSharing()
{
    if (!m_initialised)
        return nullptr;
    OpenGLContextWrapper* context = createSharedGLContext(m_context);
    if (!context)
        return nullptr;
    // initialize leaves the new context current on this thread; the scope puts the caller's
    // context back on both the failing and the successful return.
    ScopedGLContext keep;
    auto renderer = std::make_unique<MeshRendererVboGLES2>();
    if (!renderer->initialize(context, m_gpuMesh)) {
        destroyGLContext(context);
        return nullptr;
    }
    // The draw options are copied once; later changes to this renderer do not reach the new one.
    renderer->depthTest = depthTest;
    renderer->faceCulling = faceCulling;
    renderer->cullFace = cullFace;
    return renderer;
}

// Needs a prior initialize, since the GPU mesh is null until then. The data goes into the back
// set, so a thread drawing the front set does not see a half-filled mesh; the swap then makes it
// the one drawn.
void MeshRendererVboGLES2::uploadMesh(const BigMesh& mesh, uint32_t mask)
{
    GLMeshBuffers& set = m_gpuMesh->lockBack();
    set.upload(mesh, mask, GLMeshBuffers::kStartOver);
    m_gpuMesh->swapAndUnlock();
}

void MeshRendererVboGLES2::applyDrawOptions()
{
    if (depthTest)
        glEnable(GL_DEPTH_TEST);
    else
        glDisable(GL_DEPTH_TEST);
    if (faceCulling) {
        glEnable(GL_CULL_FACE);
        glCullFace(cullFace);
    } else {
        glDisable(GL_CULL_FACE);
    }
}

void MeshRendererVboGLES2::drawBufferSet(GLMeshBuffers& set, bool withAttributes, bool drawLines)
{
    applyDrawOptions();
    for (int32_t slot = 0; slot < set.usedSlots; ++slot) {
        if (set.vertexCounts[slot] < 1)
            continue;
        bindMeshAttribute(kAttributePosition, set.positionBuffers[slot], 3);
        if (withAttributes && set.hasColors)
            bindMeshAttribute(kAttributeColor, set.colorBuffers[slot], 3);
        if (withAttributes && set.hasNormals)
            bindMeshAttribute(kAttributeNormal, set.normalBuffers[slot], 3);
        if (withAttributes && set.hasTexCoords)
            bindMeshAttribute(kAttributeTexCoord, set.texCoordBuffers[slot], 2);
        if (set.triangleIndexCountsToDraw[slot] > 0) {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, set.triangleBuffers[slot]);
            // With an element buffer bound, the null pointer is byte offset 0 in it. The count is
            // the set's count to draw, in indices, not triangles.
            glDrawElements(GL_TRIANGLES, set.triangleIndexCountsToDraw[slot], GL_UNSIGNED_INT, nullptr);
        }
        if (drawLines && set.lineIndexCountsToDraw[slot] > 0) {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, set.lineBuffers[slot]);
            glDrawElements(GL_LINES, set.lineIndexCountsToDraw[slot], GL_UNSIGNED_INT, nullptr);
        }
        // Disabling all four, including those this slot did not enable, keeps an attribute array
        // from staying pointed at this slot's buffers in a later draw that does not supply it.
        for (int32_t location : {kAttributePosition, kAttributeColor, kAttributeNormal, kAttributeTexCoord})
            glDisableVertexAttribArray(static_cast<GLuint>(location));
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

bool MeshRendererVboGLES2::drawMeshWith(uint32_t program, RenderTarget& target)
{
    // The program is tested for zero here but not made current: callers have already called
    // glUseProgram, because they set uniforms before drawing.
    if (!program || !target.begin(true))
        return false;
    glDisable(GL_BLEND);
    GLMeshBuffers& set = m_gpuMesh->lockFront();
    // Read while the front set is locked, since another thread may swap the sets after the unlock.
    // An empty mesh still passes through begin and end, but the result is false.
    const bool drawn = set.usedSlots > 0;
    drawBufferSet(set, true);
    set.unlockAfterDraw();
    glUseProgram(0);
    target.end();
    return drawn;
}

bool MeshRendererVboGLES2::renderPackedDepth(ScaledDepthShader& shader, const KV::Matrix4& projection,
                                             const KV::Matrix4& view, float depthRange, float depthScale,
                                             RenderTarget& into, std::vector<float>& depth,
                                             std::vector<float>* normals)
{
    // The decoder reads four bytes a pixel.
    if (!m_initialised || !into.isCreated() || into.mode != RenderTarget::RgbaTexture || !(depthRange > 0.0f))
        return false;
    glUseProgram(shader.program);
    shader.setUniforms(projection.m, view.m, depthRange);
    std::vector<uint8_t> rgba;
    if (!drawMeshWith(shader.program, into) || !into.readBack(rgba))
        return false;
    // The scale is applied inside the decoder, so its 1e-5 threshold for empty pixels is compared
    // with the scaled value: with a scale of 1000 it cuts at 1e-5 mm, not 1e-5 m.
    decodePackedDepthRows(rgba, into.width, into.height, shader.depthQuantum * depthScale, depth, normals);
    return true;
}

RenderTarget* MeshRendererVboGLES2::renderAndReadDepth(const KV::Matrix4& projection, const KV::Matrix4& view,
                                                       float depthScale, bool normalShader, float depthRange,
                                                       RenderTarget* target, std::vector<float>* depthOut)
{
    RenderTarget& into = target ? *target : m_target;
    // The casts give both branches the common base type, which the conditional needs to yield one
    // reference.
    ScaledDepthShader& shader = normalShader ? static_cast<ScaledDepthShader&>(m_shaders->scaledDepthNormal)
                                             : static_cast<ScaledDepthShader&>(m_shaders->scaledDepthFacing);
    // Decoding into a local vector leaves depthOut untouched when the render fails.
    std::vector<float> depth;
    if (!renderPackedDepth(shader, projection, view, depthRange, depthScale, into, depth, nullptr))
        return nullptr;
    if (depthOut)
        *depthOut = std::move(depth);
    return &into;
}

bool MeshRendererVboGLES2::renderFromPose(const KV::Matrix4& projection, const KV::Matrix4& view, int32_t width,
                                          int32_t height, RenderTarget* target)
{
    RenderTarget& into = target ? *target : m_target;
    // Width and height size the renderer's own target; a target passed in is used at the size it
    // already has and must have been created.
    if (!m_initialised || (!target && !into.resize(width, height, RenderTarget::RgbaTexture)))
        return false;
    RenderedDepth rendered;
    if (!renderPackedDepth(m_shaders->scaledDepthNormal, projection, view, kFarPlane, 1.0f, into, rendered.depth,
                           &rendered.normals))
        return false;
    rendered.width = into.width;
    rendered.height = into.height;
    rendered.projection = projection;
    rendered.view = view;
    // The lock is taken after the slow render and read-back and covers just the move, so
    // latestDepth does not wait for the GPU. A failed render has returned by now and leaves the
    // previous result in place.
    std::lock_guard<std::mutex> lock(m_latestMutex);
    m_latest = std::move(rendered);
    m_hasLatest = true;
    return true;
}

bool MeshRendererVboGLES2::latestDepth(RenderedDepth& out) const
{
    std::lock_guard<std::mutex> lock(m_latestMutex);
    if (!m_hasLatest)
        return false;
    out = m_latest;
    return true;
}

bool MeshRendererVboGLES2::renderDepthFromPose(RenderTarget* target, const DepthImage& frame,
                                               const KV::Intrinsics& intrinsics, const Pose3f& pose,
                                               float depthRange, DepthImage& output, void* /*extra*/)
{
    if (intrinsics.width <= 0 || intrinsics.height <= 0 || pose.hasNaN())
        return false;
    RenderTarget& into = target ? *target : m_target;
    if (!into.resize(intrinsics.width, intrinsics.height, RenderTarget::RgbaTexture))
        return false;
    const KV::Matrix4 projection = glProjectionMatrixFromIntrinsics(intrinsics, kNearPlane, kFarPlane);
    // The pose maps camera to model, while the view matrix has to map model to camera, hence the
    // inverse.
    const KV::Matrix4 view = matrixOfPose(pose.inversed());
    std::vector<float> metres;
    if (!renderAndReadDepth(projection, view, 1.0f, true, depthRange, &into, &metres))
        return false;
    // Copied before output is reset, so the caller may pass one image as both frame and output.
    DepthImageMetadata metadata = frame.metadata;
    metadata.intrinsics = intrinsics;
    output.resetTo(intrinsics.width, intrinsics.height);
    output.metadata = metadata;
    for (int32_t y = 0; y < intrinsics.height; ++y) {
        float* row = output.row(y);
        const float* in = metres.data() + static_cast<size_t>(y) * intrinsics.width;
        // Metres become millimetres, 0.6 to 600; NaN times 1000 stays NaN, so empty pixels remain
        // marked.
        for (int32_t x = 0; x < intrinsics.width; ++x)
            row[x] = in[x] * 1000.0f;
    }
    return true;
}

bool MeshRendererVboGLES2::renderDepthFromPose(DepthImage& output, const KV::Intrinsics& intrinsics,
                                               const Pose3f& pose, float farLimit)
{
    DepthImage frame;
    // The temporary frame carries metadata alone; no pixels of it are read by the call below.
    frame.metadata = output.metadata;
    return renderDepthFromPose(nullptr, frame, intrinsics, pose, farLimit, output);
}

bool MeshRendererVboGLES2::renderIntoFramebuffer(RenderTarget& target, const KV::Matrix4& projection,
                                                 const KV::Matrix4& view, int32_t width, int32_t height)
{
    if (!m_initialised ||
        !target.configure(width, height, RenderTarget::RgbaTexture, RenderTarget::DepthTexture, 1))
        return false;
    DepthOnlyShader& shader = m_shaders->depthOnly;
    // The program must be current before its matrices are set, as GL writes uniforms to the
    // program in use.
    glUseProgram(shader.program);
    shader.setMatrices(projection.m, view.m);
    return drawMeshWith(shader.program, target);
}

bool MeshRendererVboGLES2::renderSubset(const KV::Matrix4& projection, const KV::Matrix4& keyframeProjection,
                                        const KV::Intrinsics& keyframeIntrinsics, const KV::Matrix4& view,
                                        const KeyframeTextureItem* items, int32_t count, RenderTarget* target,
                                        std::vector<uint8_t>* colorOut)
{
    RenderTarget& into = target ? *target : m_target;
    if (!m_initialised || !into.isCreated() || !items || count <= 0)
        return false;
    std::vector<const KeyframeTextureItem*> used;
    // Unusable items are skipped without taking a place: if items 0 and 2 of three are usable,
    // they become shader keyframes 0 and 1. The search stops once the shader's limit is reached.
    for (int32_t i = 0; i < count && used.size() < KeyframeProjectionShader::kMaxKeyframes; ++i)
        if (items[i].enabled && items[i].colorTexture && items[i].shadowTexture)
            used.push_back(&items[i]);
    if (used.empty())
        return false;
    const KV::Intrinsics& k = keyframeIntrinsics;
    // An exact comparison with zero: the smallest nonzero coefficient selects the variant with
    // distortion.
    const bool distortionFree = k.k1 == 0.0f && k.k2 == 0.0f && k.k3 == 0.0f && k.p1 == 0.0f && k.p2 == 0.0f;
    KeyframeProjectionShader* shader =
        m_shaders->keyframeProjectionShaderFor(distortionFree, static_cast<int32_t>(used.size()));
    // The variant for this distortion case and keyframe count is built on its first use, so that
    // frame takes longer. A variant without a program ends the call before any texture is bound.
    if (!shader->initialised)
        shader->initialize();
    if (!shader->program)
        return false;
    glUseProgram(shader->program);
    shader->setCommonUniforms(projection, keyframeProjection, keyframeIntrinsics, view);
    for (size_t i = 0; i < used.size(); ++i) {
        // Keyframe i takes texture units 2i for colour and 2i + 1 for shadow, so keyframe 3 uses
        // units 6 and 7.
        const int32_t colorUnit = static_cast<int32_t>(2 * i);
        glActiveTexture(GL_TEXTURE0 + colorUnit);
        glBindTexture(GL_TEXTURE_2D, used[i]->colorTexture);
        glActiveTexture(GL_TEXTURE0 + colorUnit + 1);
        glBindTexture(GL_TEXTURE_2D, used[i]->shadowTexture);
        shader->setKeyframeUniforms(static_cast<int32_t>(i), used[i]->keyframeView, colorUnit, colorUnit + 1,
                                    used[i]->weight);
    }
    const bool drawn = drawMeshWith(shader->program, into);
    for (size_t i = 0; i < 2 * used.size(); ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // Unit 0 becomes active again so that later code which binds a texture without choosing a unit
    // does not change one of the higher units.
    glActiveTexture(GL_TEXTURE0);
    if (drawn && colorOut) {
        std::vector<uint8_t> rgba;
        if (!into.readBack(rgba))
            return false;
        const size_t rowBytes = static_cast<size_t>(into.width) * 4;
        colorOut->resize(rgba.size());
        // Reverses the row order to top first: with a height of 480, row 479 of the read-back
        // becomes row 0 of colorOut.
        for (int32_t y = 0; y < into.height; ++y)
            std::copy_n(rgba.data() + (into.height - 1 - y) * rowBytes, rowBytes, colorOut->data() + y * rowBytes);
    }
    return drawn;
}

void MeshRendererVboGLES2::releaseGpuMesh()
{
    if (!m_initialised || !m_gpuMesh)
        return;
    ScopedGLContext scope(m_context);
    // The mesh object itself stays and may be shared, so renderers made by createSharing also have
    // nothing to draw until the next upload. If the context cannot be bound, the buffers are left
    // as they are.
    if (scope.bound())
        m_gpuMesh->clear();
}

} // namespace bv
