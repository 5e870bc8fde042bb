/*
 * Rectifies each camera's 8-bit image by drawing it as a textured mesh into an offscreen target
 * and reading the result back without blocking. The constructor sets up the context and builds one
 * mesh, texture and upload buffer per camera, plus a pool of read-back buffers. process then
 * uploads, draws and starts the reads camera by camera, and ends with one fence they all share.
 * The images it returns may still be waiting for their pixels; RectifiedImages::poll and wait tell
 * when the reads are done. Camera, mesh and resource lists share one index, so their order must
 * match.
 */
#include "render/processing/GpuImageRectifier.h"

#include "base/Log.h"
#include "base/pools/ObjectPool.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/gl/GLContextGuard.h"
#include "render/gl/GLFrameFence.h"
#include "render/gl/GLPixelBuffer.h"
#include "render/processing/ReadbackRequest.h"
#include "render/shaders/ImageTransferShaders.h"

#include <GL/glew.h>

#include <optional>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace bv {

namespace {

// Indices are 16-bit, so they can address nodes 0 to 65535, 65536 in all.
constexpr size_t kMaxMeshNodes = size_t(std::numeric_limits<uint16_t>::max()) + 1;
constexpr int32_t kTextureUnit = 0;

// A grid node with a NaN or infinite coordinate has no source point.
bool nodeIsSet(const float* node) { return std::isfinite(node[0]) && std::isfinite(node[1]); }

} // namespace

// Turns the model's grid of source pixel positions into a triangle mesh over the whole target.
// Returns an empty mesh for a grid under 2 × 2, with too many nodes or too few values, or for an
// empty target. Texture coordinates are fractions of the fisheye image's size, or of the target's
// size when that is not set: a node at x = 320 of 640 gives 0.5.
RectificationMesh rectificationMeshOf(const RectifiedCameraModel& model)
{
    RectificationMesh mesh;
    const int32_t columns = model.gridColumns, rows = model.gridRows;
    const float width = float(model.target.width), height = float(model.target.height);
    const float sourceWidth = model.fisheye.getWidth() > 0 ? float(model.fisheye.getWidth()) : width;
    const float sourceHeight = model.fisheye.getHeight() > 0 ? float(model.fisheye.getHeight()) : height;
    if (columns < 2 || rows < 2 || size_t(columns) * size_t(rows) > kMaxMeshNodes || !(width > 0.0f) ||
        !(height > 0.0f) || model.grid.size() < size_t(columns) * size_t(rows) * 2)
        return mesh;
    const size_t nodes = size_t(columns) * size_t(rows);
    mesh.positions.resize(nodes * 2);
    mesh.textureCoordinates.resize(nodes * 2);
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < columns; ++i) {
            // Nodes are numbered row by row. With 3 columns, i = 0, 1, 2 give x = -1, 0, 1, so the
            // outer nodes lie exactly on the target's edges.
            const size_t n = size_t(j) * size_t(columns) + size_t(i);
            // Target point (i·W/(columns − 1), j·H/(rows − 1)) in clip space; image row 0 is the
            // first row read back.
            mesh.positions[2 * n] = 2.0f * float(i) / float(columns - 1) - 1.0f;
            mesh.positions[2 * n + 1] = 2.0f * float(j) / float(rows - 1) - 1.0f;
            const float* node = &model.grid[2 * n];
            // An unset node keeps its place so that the numbering holds; its 0 is never sampled,
            // because the next loop leaves out each cell that touches it.
            mesh.textureCoordinates[2 * n] = nodeIsSet(node) ? node[0] / sourceWidth : 0.0f;
            mesh.textureCoordinates[2 * n + 1] = nodeIsSet(node) ? node[1] / sourceHeight : 0.0f;
        }
    for (int32_t j = 0; j + 1 < rows; ++j)
        for (int32_t i = 0; i + 1 < columns; ++i) {
            // a and b are neighbours in one row, c and d the nodes under them in the next. With 3
            // columns the first cell is a = 0, b = 1, c = 3, d = 4 and gives the triangles 0, 1, 4
            // and 0, 4, 3. The casts cannot wrap because of the node limit checked above.
            const uint16_t a = uint16_t(j * columns + i), b = uint16_t(a + 1);
            const uint16_t c = uint16_t(a + columns), d = uint16_t(c + 1);
            if (!nodeIsSet(&model.grid[2 * a]) || !nodeIsSet(&model.grid[2 * b]) || !nodeIsSet(&model.grid[2 * c]) ||
                !nodeIsSet(&model.grid[2 * d]))
                continue;
            const uint16_t cell[6] = {a, b, d, a, d, c};
            mesh.indices.insert(mesh.indices.end(), cell, cell + 6);
        }
    return mesh;
}

// Both reads are polled before the results are combined, so a pending full image does not keep the
// half one from being polled. A read that was not started counts as done.
bool RectifiedImages::poll() const
{
    const bool full = !fullRead || fullRead->poll();
    const bool half = !halfRead || halfRead->poll();
    return full && half;
}

void RectifiedImages::wait() const
{
    if (fullRead)
        fullRead->wait();
    if (halfRead)
        halfRead->wait();
}

GpuImageRectifier::GpuImageRectifier(RectifiedCameraModels cameras, const GpuRectifierParameters& parameters,
                                     bool useCurrentContext)
    : m_cameras(std::move(cameras)), m_parameters(parameters)
{
    m_parameters.poolSize = std::max(m_parameters.poolSize, 0);
    m_fenceFactory = [](const std::shared_ptr<GLContextGuard>& guard) {
        return std::make_shared<GLFrameFence>(guard);
    };
    OpenGLContextWrapper* previous = currentGLContext();
    // Either borrows the caller's current context or creates one shared with it. Only a created
    // one is marked as owned, and the destructor destroys no other.
    if (useCurrentContext) {
        m_context = previous;
    } else {
        m_context = createSharedGLContext(previous);
        m_ownContext = m_context != nullptr;
    }
    if (!m_context) {
        BV_LOG_ERROR("GPU rectifier: no GL context");
        return;
    }
    ScopedGLContext scope(m_context);
    if (!scope.bound())
        return;
    m_guard = GLContextGuard::create(m_context);
    if (!m_guard)
        return;

    m_program = std::make_unique<TextureCopyShader>();
    m_program->initialize();
    int32_t largestWidth = 0, largestHeight = 0;
    m_resources.resize(m_cameras.size());
    // A missing camera stands in as one of no size: its sources are always refused.
    const RectifiedCameraModel noCamera;
    for (size_t i = 0; i < m_cameras.size(); ++i) {
        const RectifiedCameraModel& camera = m_cameras[i] ? *m_cameras[i] : noCamera;
        const int32_t width = camera.target.width, height = camera.target.height;
        if (width > 0 && height > 0) {
            m_resources[i].texture.allocateR8(width, height, GL_LINEAR);
            // Makes the targets for the expected size ahead of the first frame. process looks them
            // up by the source's size, which may differ and then adds another pair.
            targetsFor(width, height);
        }
        largestWidth = std::max(largestWidth, width);
        largestHeight = std::max(largestHeight, height);
        const RectificationMesh mesh = rectificationMeshOf(camera);
        // Added for each camera, even with an empty mesh, because process draws mesh i for camera
        // i and a skipped one would shift those after it.
        m_program->addMesh(mesh.positions, mesh.textureCoordinates, mesh.indices);
    }
    // Width and height are maximised separately, so one size fits all cameras: 640 × 480 and 480 ×
    // 640 give 640 · 640 = 409600 bytes, though each needs only 307200.
    const size_t bytes = size_t(largestWidth) * size_t(largestHeight);
    std::shared_ptr<GLContextGuard> guard = m_guard;
    m_pool = std::make_unique<ObjectPool<GLPixelBuffer>>(
        true, [guard] { return std::make_unique<GLPixelBuffer>(guard); });
    if (bytes > 0) {
        // The buffers are held together until all are allocated. Giving each back at once would
        // let acquire return the same one again, and the pool would not fill.
        std::vector<std::shared_ptr<GLPixelBuffer>> filling;
        for (int32_t i = 0; i < m_parameters.poolSize; ++i) {
            filling.push_back(m_pool->acquire());
            filling.back()->allocate(bytes, GL_DYNAMIC_READ, nullptr);
        }
        // Back to the pool as the vector goes.
    }
    // Each camera has its own upload buffer, so filling one does not touch data the GPU may still
    // be reading for another camera.
    for (size_t i = 0; i < m_cameras.size(); ++i) {
        m_resources[i].upload = std::make_unique<GLPixelBuffer>(m_guard);
        if (bytes > 0)
            m_resources[i].upload->allocate(bytes, GL_DYNAMIC_DRAW, nullptr);
    }
    // process returns only empty slots unless the program was built and each camera has its mesh.
    m_ready = m_program->program != 0 && m_program->meshCount() == m_cameras.size();
}

// GL objects are released while their context is current, and an owned context is destroyed only
// after that.
GpuImageRectifier::~GpuImageRectifier()
{
    if (m_context) {
        std::optional<ScopedGLContext> scope;
        if (currentGLContext() != m_context)
            scope.emplace(m_context);
        if (currentGLContext() == m_context)
            releaseGL();
        else
            BV_LOG_ERROR("GPU rectifier: its GL context cannot be made current; GL objects are left to it");
    }
    if (m_ownContext)
        destroyGLContext(m_context);
}

void GpuImageRectifier::releaseGL()
{
    for (auto& entry : m_targets) {
        entry.second->full.release();
        entry.second->half.release();
    }
    m_targets.clear();
    for (CameraResources& resources : m_resources) {
        resources.texture.release();
        resources.upload.reset();
    }
    if (m_pool)
        m_pool->drain();
    m_program.reset();
}

size_t GpuImageRectifier::readbackBufferCount() const { return m_pool ? m_pool->pooledCount() : 0; }

// Returns the targets for a source size, creating them if needed, or null when the full one cannot
// be made; nothing is stored then, so the next call tries again. The pointer outlasts later
// insertions, since the map holds unique_ptrs.
GpuImageRectifier::TargetPair* GpuImageRectifier::targetsFor(int32_t width, int32_t height)
{
    const auto key = std::make_pair(width, height);
    auto found = m_targets.find(key);
    if (found != m_targets.end())
        return found->second.get();
    // Sizes met for the first time get their targets on first use.
    auto pair = std::make_unique<TargetPair>();
    if (!pair->full.create(width, height, RenderTarget::SingleChannelTexture))
        return nullptr;
    // Odd sizes round down: 641 × 481 gives 320 × 240. The half target may be missing without
    // failing the pair; process checks isCreated before using it.
    if (m_parameters.halfSizeOutput && width >= 2 && height >= 2)
        pair->half.create(width / 2, height / 2, RenderTarget::SingleChannelTexture);
    TargetPair* made = pair.get();
    m_targets.emplace(key, std::move(pair));
    return made;
}

// Copies the source through the camera's pixel buffer into its texture. The caller must have
// checked that the source is at least as large as the texture and holds whole rows. On success the
// texture is left bound, which process relies on when it sets the wrap mode.
bool GpuImageRectifier::upload(size_t camera, const CameraImage& source)
{
    CameraResources& resources = m_resources[camera];
    const int32_t width = resources.texture.width(), height = resources.texture.height();
    uint8_t* mapped = static_cast<uint8_t*>(resources.upload->mapWriteOnly(GL_PIXEL_UNPACK_BUFFER));
    if (!mapped) {
        resources.upload->unbind(GL_PIXEL_UNPACK_BUFFER);
        return false;
    }
    // Row by row within the source's own rows: the texture takes the camera's rectified size
    // from the top-left of the source, whatever the source's stride.
    const uint8_t* rows = source.pixels.data();
    // Rows are packed without padding in the buffer, whatever the source's stride, which is why
    // the unpack alignment is set to 1 below: with 4, GL would expect rows of 641 bytes to start
    // 644 apart.
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(mapped + size_t(row) * size_t(width), rows + int64_t(row) * source.stride, size_t(width));
    resources.upload->unmap(GL_PIXEL_UNPACK_BUFFER);
    resources.texture.bind();
    GLint unpackAlignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // With a buffer bound to GL_PIXEL_UNPACK_BUFFER the null pointer means offset 0 in it, so the
    // unbind has to wait until after this call. Left bound, it would make later uploads from
    // client memory read their pointers as offsets.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    resources.upload->unbind(GL_PIXEL_UNPACK_BUFFER);
    return true;
}

// Returns one slot per camera that has a source entry; a slot stays null when its camera is
// skipped or fails, without stopping the others.
GpuRectifier::Output GpuImageRectifier::process(const MultiCameraColorFrame&,
                                                const std::vector<std::shared_ptr<CameraImage>>& sources)
{
    const size_t count = std::min(m_cameras.size(), sources.size());
    Output output(count);
    // Reset before any early return, so ids and images of the previous call never pass for results
    // of this one.
    m_lastIds.assign(count, -1);
    m_lastImages.assign(count, nullptr);
    if (!m_ready || !m_parameters.enabled)
        return output;
    std::optional<ScopedGLContext> scope;
    if (currentGLContext() != m_context)
        scope.emplace(m_context);
    if (currentGLContext() != m_context)
        return output;

    GLint previousProgram = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
    GLint previousViewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, previousViewport);
    const bool depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    glUseProgram(m_program->program);
    glDisable(GL_DEPTH_TEST);
    // One fence serves all reads of this call. It is handed out now but placed only after the last
    // camera's commands.
    std::shared_ptr<GLFrameFence> fence = m_fenceFactory(m_guard);
    for (size_t i = 0; i < count; ++i) {
        const CameraImage* source = sources[i].get();
        if (!m_cameras[i])
            continue;
        const RectifiedCameraModel& camera = *m_cameras[i];
        const int32_t cameraWidth = camera.target.width, cameraHeight = camera.target.height;
        if (!source || cameraWidth <= 0 || cameraHeight <= 0 || !m_resources[i].texture.isCreated())
            continue;
        if (source->width < cameraWidth || source->height < cameraHeight || !source->holdsRows(source->width)) {
            BV_LOG_WARNING("GPU rectifier: camera %zu's image (%d x %d) is smaller than its rectified size "
                           "(%d x %d) or not whole; camera skipped",
                           i, source->width, source->height, cameraWidth, cameraHeight);
            continue;
        }
        // Cameras with equal source sizes draw into the same target in turn. This works because
        // each camera's reads are issued before the next camera draws, and GL carries out commands
        // in order.
        TargetPair* targets = targetsFor(source->width, source->height);
        if (!targets)
            continue;
        // Has to come before upload, which reads the pixels.
        if (source->preReadCallback)
            source->preReadCallback();

        auto images = std::make_shared<RectifiedImages>();
        images->camera = m_cameras[i];
        images->full = std::make_shared<CameraImage>();
        // The half image is made only for sources wider than the threshold; a source exactly that
        // wide gets the full one alone.
        const bool halfSize = m_parameters.halfSizeOutput && m_parameters.halfSizeThreshold < source->width &&
                              targets->half.isCreated();

        glBindFramebuffer(GL_FRAMEBUFFER, targets->full.framebuffer);
        glViewport(0, 0, targets->full.width, targets->full.height);
        // The unit is selected first because upload binds the texture to whichever unit is active.
        glActiveTexture(GL_TEXTURE0);
        if (!upload(i, *source))
            continue;
        if (m_parameters.rectifierFlag) {
            // Clamped to a transparent black border, as the CPU warp reads 0 outside the image.
            const GLfloat border[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
        }
        // The mesh leaves out cells with unset nodes, and the target still holds an earlier
        // picture; clearing makes those areas black.
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        m_program->drawMesh(kTextureUnit, i);
        m_resources[i].texture.unbind();

        ImageMetadata metadata = source->metadata;
        // The result describes the rectified camera: its target intrinsics and its pose (7
        // values), with the fisheye parameters cleared as they no longer apply to the warped
        // pixels.
        metadata.intrinsics = camera.target;
        std::copy(camera.pose, camera.pose + 7, metadata.cameraPose);
        metadata.kannalaBrandt = FisheyeIntrinsics();
        metadata.extraData.reset();
        int32_t id = -1;
        images->fullRead = ReadbackRequest::start(targets->full, *m_pool, fence, images->full, metadata, id);
        images->downstream = images->full;
        if (halfSize) {
            auto half = std::make_shared<CameraImage>();
            // A blit copies from the read binding to the draw binding, so only the draw side moves
            // to the half target here. The read side follows afterwards, so that the second
            // read-back takes the half image.
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets->half.framebuffer);
            glBlitFramebuffer(0, 0, targets->full.width, targets->full.height, 0, 0, targets->half.width,
                              targets->half.height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, targets->half.framebuffer);
            ImageMetadata halfMetadata = metadata;
            // Uses the real width ratio, not a fixed 0.5, because halving rounds down: 320 / 641
            // is about 0.4992, which turns fx = 500 into about 249.6. The same factor serves both
            // axes.
            const float scale = metadata.intrinsics.width > 0
                                    ? float(targets->half.width) / float(metadata.intrinsics.width)
                                    : 0.5f;
            halfMetadata.intrinsics.width = targets->half.width;
            halfMetadata.intrinsics.height = targets->half.height;
            halfMetadata.intrinsics.fx *= scale;
            halfMetadata.intrinsics.fy *= scale;
            halfMetadata.intrinsics.cx *= scale;
            halfMetadata.intrinsics.cy *= scale;
            images->halfRead = ReadbackRequest::start(targets->half, *m_pool, fence, half, halfMetadata, id);
            images->downstream = half;
        }
        // If a wanted read could not be started, the camera gives no result at all, not even the
        // full image alone.
        if (!images->fullRead || (halfSize && !images->halfRead))
            continue;
        m_lastIds[i] = id;
        m_lastImages[i] = images;
        // Downstream is the half image when one was made, otherwise the full one; m_lastImages
        // keeps both, with their reads.
        output[i] = images->downstream;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(GLuint(previousProgram));
    glViewport(previousViewport[0], previousViewport[1], previousViewport[2], previousViewport[3]);
    if (depthTest)
        glEnable(GL_DEPTH_TEST);
    // Placed after all draws and reads, so its signal covers the whole call. The flush then sends
    // everything to the GPU; without it the fence could stay queued and polling might never see it
    // signal.
    fence->place();
    glFlush();
    return output;
}

} // namespace bv
