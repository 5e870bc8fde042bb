/*
 * Draws the shared scene mesh, or a mesh made from the latest depth image, into an offscreen
 * target and reads the depth back to the CPU. setContext must succeed first, since the work is
 * refused until it has set m_bound. updateImageTextures fills the textures and the pixel grid that
 * renderDepthMap later draws, while renderDepthFromPose needs only the scene and the GPU mesh.
 * Where both locks are needed, the drawing lock is taken before the state lock, an order that must
 * stay the same everywhere to avoid deadlock.
 */
#include "render/renderer/SceneMeshRenderer.h"

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/scene/SharedMapMesh.h"

#include <GL/glew.h>

#include <limits>
#include <vector>

namespace bv {

SceneMeshRenderer::SceneMeshRenderer(int32_t rendererMode) : mode(rendererMode) {}

SceneMeshRenderer::~SceneMeshRenderer()
{
    // Textures, grid buffers and programs are created only once m_bound is set, so an unbound
    // renderer has no GL objects of its own to delete here.
    if (!m_bound)
        return;
    ScopedGLContext scope(m_renderer.context());
    if (scope.bound()) {
        m_depthTexture.release();
        m_colorTexture.release();
        for (uint32_t* buffer : {&m_gridVertices, &m_gridIndices})
            if (*buffer)
                glDeleteBuffers(1, buffer);
    }
    // The programs would delete themselves as members, after this body, when the context is no
    // longer current: delete them here (or, with the context busy elsewhere, leave them to it).
    for (Shader* shader : {static_cast<Shader*>(&depthMapMesh), static_cast<Shader*>(&depthMapEdge),
                           static_cast<Shader*>(&depthMapEdgeHighlight)}) {
        if (scope.bound() && shader->initialised && shader->program)
            glDeleteProgram(shader->program);
        // Zeroed so that the shader member's own destructor, which runs after this body, finds no
        // program to delete a second time.
        shader->program = 0;
    }
}

bool SceneMeshRenderer::setContext(OpenGLContextWrapper* context, std::shared_ptr<SharedMapMesh> scene,
                                   std::shared_ptr<DoubleBufferedGLMesh> gpuMesh)
{
    // On failure the scene pointer and the programs stay untouched and m_bound keeps its value.
    if (!m_renderer.initialize(context, std::move(gpuMesh)))
        return false;
    m_scene = std::move(scene);
    // The programs are compiled into the context that initialize has just left current, so these
    // calls must come after it.
    depthMapMesh.initialize();
    depthMapEdge.initialize();
    depthMapEdgeHighlight.initialize();
    m_bound = true;
    return true;
}

std::unique_ptr<SceneMeshRenderer> SceneMeshRenderer::createSharing()
{
    if (!m_bound)
        return nullptr;
    OpenGLContextWrapper* context = createSharedGLContext(m_renderer.context());
    if (!context)
        return nullptr;
    // setContext leaves the new context current on this thread; this scope puts the caller's
    // context back on return.
    ScopedGLContext keep;
    auto renderer = std::make_unique<SceneMeshRenderer>(mode);
    // The new renderer holds the same scene record and GPU mesh through shared pointers but builds
    // its own programs, textures and grid.
    if (!renderer->setContext(context, m_scene, m_renderer.gpuMesh())) {
        destroyGLContext(context);
        return nullptr;
    }
    return renderer;
}

bool SceneMeshRenderer::renderDepthFromPose(const KV::Matrix4& projection, const KV::Matrix4& view, float farValue,
                                            float* depthOut, int32_t x, int32_t y)
{
    if (depthOut)
        *depthOut = std::numeric_limits<float>::quiet_NaN();
    if (!m_bound)
        return false;
    std::lock_guard<std::mutex> drawing(m_drawLock);
    KV::Matrix4 modelView = view;
    // The scene lock is held just long enough to copy the placement into modelView, so the slow
    // draw and read-back don't block whoever is publishing a mesh. The placement is applied first
    // and the view second, taking model to world to camera. A placement holding NaN is ignored,
    // and the mesh is then drawn as if its own coordinates were world coordinates.
    if (m_scene) {
        std::lock_guard<std::recursive_mutex> sceneLock(m_scene->lock);
        if (!m_scene->placement.hasNaN())
            modelView = view * matrixOfPose(m_scene->placement);
    }
    RenderTarget& target = m_renderer.renderTarget();
    if (!target.isCreated() && !target.create(640, 480))
        return false;
    // Checked after the target exists, because its width and height are the bounds for the index
    // below.
    if (x < 0 || y < 0 || x >= target.width || y >= target.height)
        return false;
    std::vector<float> depth;
    if (!m_renderer.renderAndReadDepth(projection, modelView, 1.0f, false, farValue, nullptr, &depth))
        return false;
    // Rows are stored one after another, so in a target 640 wide pixel (10, 2) is element 2 * 640
    // + 10 = 1290. The cast to size_t comes before the multiplication to keep it out of 32-bit
    // arithmetic.
    if (depthOut)
        *depthOut = depth[static_cast<size_t>(y) * target.width + x];
    return true;
}

bool SceneMeshRenderer::updateImageTextures(const DepthImage& depth, const CameraImage* color, const Pose3f& pose)
{
    // The stride counts bytes and each pixel is a four-byte float, so a row needs at least 4 *
    // width bytes. The widening to 64 bits keeps that product from overflowing, and the size check
    // ensures that the row loop below can't read past the pixels.
    if (!m_bound || depth.width <= 0 || depth.height <= 0 || depth.stride < 4 * int64_t(depth.width) ||
        depth.pixels.size() < size_t(depth.stride) * size_t(depth.height))
        return false;
    std::lock_guard<std::mutex> state(m_stateLock);
    // Storage is reallocated only when the image size changes; otherwise the upload reuses it.
    // Nearest filtering keeps a lookup from mixing depths across an edge or with the 0 that marks
    // a missing pixel.
    if (m_depthTexture.width() != depth.width || m_depthTexture.height() != depth.height)
        m_depthTexture.allocate2D(depth.width, depth.height, GL_RED, GL_R32F, GL_FLOAT, GL_NEAREST);
    // Copying row by row also drops any padding at the end of the source rows, as the upload takes
    // one tightly packed block.
    std::vector<float> packed(static_cast<size_t>(depth.width) * depth.height);
    // The depth-map programs take 0 as missing: NaN (and anything not positive) becomes 0.
    for (int32_t row = 0; row < depth.height; ++row) {
        const float* in = depth.row(row);
        float* out = packed.data() + static_cast<size_t>(row) * depth.width;
        // Written as a "greater than" test because every comparison with NaN is false, which sends
        // NaN to the 0 branch.
        for (int32_t x = 0; x < depth.width; ++x)
            out[x] = in[x] > 0.0f ? in[x] : 0.0f;
    }
    m_depthTexture.upload(packed.data());
    // The colour pixels are uploaded straight from the image without repacking, so only rows with
    // no padding are accepted. Otherwise the colour texture keeps its earlier content and the
    // depth update still counts as a success.
    if (color && color->width > 0 && color->height > 0 && color->stride == 4 * int64_t(color->width) &&
        color->holdsRows(4 * int64_t(color->width))) {
        if (m_colorTexture.width() != color->width || m_colorTexture.height() != color->height)
            m_colorTexture.allocate2D(color->width, color->height, GL_RGBA, GL_RGBA8, GL_UNSIGNED_BYTE, GL_LINEAR);
        m_colorTexture.upload(color->pixels.data());
    }
    m_imagePose = pose;
    const KV::Intrinsics& intrinsics = depth.metadata.intrinsics;
    // The grid follows the depth camera; it is rebuilt only when the camera changes.
    const bool sameGrid = m_gridIndexCount > 0 && KV::intrinsicsNearlyEqual(intrinsics, m_gridIntrinsics, 0.0f);
    if (intrinsics.width == depth.width && intrinsics.height == depth.height && intrinsics.fx > 0.0f &&
        intrinsics.fy > 0.0f && !sameGrid)
        buildDepthGrid(intrinsics);
    return true;
}

// Turns the camera into a static mesh with one vertex per pixel, holding a viewing ray instead of
// a measured point, so new depth images from the same camera need only a texture upload. The
// caller holds the state lock and must have the renderer's context current, as the GL calls go
// straight to it.
void SceneMeshRenderer::buildDepthGrid(const KV::Intrinsics& intrinsics)
{
    const int32_t w = intrinsics.width, h = intrinsics.height;
    std::vector<float> vertices;
    vertices.reserve(size_t(w) * h * 6);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The ray goes through the pixel centre, hence the 0.5, and is scaled to z = 1 so that
            // multiplying it by a depth gives the 3D point. With fx = 500 and cx = 320, column 570
            // gives (570.5 - 320) / 500 = 0.501.
            const float rayX = (x + 0.5f - intrinsics.cx) / intrinsics.fx;
            const float rayY = (y + 0.5f - intrinsics.cy) / intrinsics.fy;
            vertices.insert(vertices.end(), {rayX, rayY, 1.0f, 1.0f, (x + 0.5f) / w, (y + 0.5f) / h});
        }
    std::vector<uint32_t> indices;
    // The size tests keep w - 1 and h - 1 from going below zero before they are used as an
    // unsigned size. A 640 x 480 image has 639 * 479 cells, or 1,836,486 indices.
    indices.reserve(size_t(w > 1 ? w - 1 : 0) * (h > 1 ? h - 1 : 0) * 6);
    for (int32_t y = 0; y + 1 < h; ++y)
        for (int32_t x = 0; x + 1 < w; ++x) {
            // a is the cell's top left pixel. In a grid 4 wide, the cell at x = 1, y = 0 has a = 1
            // and yields triangles (1, 2, 5) and (2, 6, 5), which share the diagonal 2-5. Indices
            // are 32 bits because 640 x 480 already makes 307,200 vertices, beyond what 16 bits
            // can address.
            const uint32_t a = uint32_t(y * w + x);
            indices.insert(indices.end(), {a, a + 1, a + uint32_t(w), a + 1, a + uint32_t(w) + 1, a + uint32_t(w)});
        }
    // Buffer names are generated once and kept; a later rebuild replaces their contents through
    // glBufferData.
    if (!m_gridVertices)
        glGenBuffers(1, &m_gridVertices);
    if (!m_gridIndices)
        glGenBuffers(1, &m_gridIndices);
    glBindBuffer(GL_ARRAY_BUFFER, m_gridVertices);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_gridIndices);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * sizeof(uint32_t)), indices.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    m_gridIndexCount = int32_t(indices.size());
    m_gridIntrinsics = intrinsics;
}

bool SceneMeshRenderer::renderDepthMap(const KV::Matrix4& projection, const KV::Matrix4& view, float maximumDepth,
                                       std::vector<float>& depthOut)
{
    // Both locks are held through the read-back, so the textures and the grid can't be replaced
    // between binding and drawing.
    std::lock_guard<std::mutex> drawing(m_drawLock);
    std::lock_guard<std::mutex> state(m_stateLock);
    RenderTarget& target = m_renderer.renderTarget();
    // The tests run left to right and begin comes last, so the target is begun only when all else
    // is in place. Writing !(maximumDepth > 0) also rejects NaN.
    if (!m_bound || m_gridIndexCount <= 0 || !m_depthTexture.isCreated() || !(maximumDepth > 0.0f) ||
        (!target.isCreated() && !target.create(640, 480)) || !target.begin(true))
        return false;
    constexpr uint32_t kDepthUnit = 0;
    glActiveTexture(GL_TEXTURE0 + kDepthUnit);
    m_depthTexture.bind();
    glUseProgram(depthMapMesh.program);
    depthMapMesh.setUniforms(projection.m, view.m, maximumDepth, m_gridIntrinsics.fx, float(m_gridIntrinsics.width),
                             float(m_gridIntrinsics.height), GL_TEXTURE0 + kDepthUnit);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glBindBuffer(GL_ARRAY_BUFFER, m_gridVertices);
    glEnableVertexAttribArray(kAttributePosition);
    // Each vertex is six floats, 24 bytes: the ray as four floats from byte 0, then the texture
    // coordinates from byte 16. This must match the layout written by buildDepthGrid.
    glVertexAttribPointer(kAttributePosition, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
    glEnableVertexAttribArray(kAttributeTexCoord);
    glVertexAttribPointer(kAttributeTexCoord, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(float),
                          reinterpret_cast<const void*>(4 * sizeof(float)));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_gridIndices);
    // With an element buffer bound, the null pointer means offset 0 into that buffer.
    glDrawElements(GL_TRIANGLES, m_gridIndexCount, GL_UNSIGNED_INT, nullptr);
    glDisableVertexAttribArray(kAttributePosition);
    glDisableVertexAttribArray(kAttributeTexCoord);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // A buffer left bound here would make a later glVertexAttribPointer call treat a client memory
    // pointer as an offset into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    m_depthTexture.unbind();
    target.end();
    std::vector<uint8_t> rgba;
    if (!target.readBack(rgba))
        return false;
    decodePackedDepthRows(rgba, target.width, target.height, depthMapMesh.depthQuantum, depthOut, nullptr);
    return true;
}

Pose3f SceneMeshRenderer::imagePose() const
{
    // The pose has several components, so the lock keeps a reader from seeing one half replaced by
    // updateImageTextures.
    std::lock_guard<std::mutex> state(m_stateLock);
    return m_imagePose;
}

} // namespace bv
