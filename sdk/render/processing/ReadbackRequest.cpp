/*
 * Reads a render target into a pooled pixel-pack buffer and later lends the mapped memory to the
 * output image. The image's hook holds the request strongly while the request holds the image
 * weakly, so the two form no ownership cycle. Polling and waiting take the same mutex, enter the
 * buffer's context and end in one completion step, which gives up buffer and fence and sets the
 * done flag.
 */
#include "render/processing/ReadbackRequest.h"

#include "base/Log.h"
#include "base/pools/ObjectPool.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLFrameFence.h"
#include "render/gl/GLPixelBuffer.h"
#include "render/gl/RenderTarget.h"

#include <GL/glew.h>

namespace bv {

std::shared_ptr<ReadbackRequest> ReadbackRequest::start(const RenderTarget& target, ObjectPool<GLPixelBuffer>& pool,
                                                        const std::shared_ptr<GLFrameFence>& fence,
                                                        const std::shared_ptr<CameraImage>& output,
                                                        const ImageMetadata& metadata, int32_t& id)
{
    id = -1;
    const int32_t rowBytes = target.rowLength();
    std::shared_ptr<GLPixelBuffer> buffer = pool.acquire();
    if (!buffer || rowBytes <= 0 || target.height <= 0)
        return nullptr;
    const size_t bytes = size_t(rowBytes) * size_t(target.height);
    if (!buffer->allocate(bytes, GL_DYNAMIC_READ, nullptr)) {
        BV_LOG_ERROR("GPU rectifier: no pixel-pack buffer of %zu bytes", bytes);
        return nullptr;
    }
    buffer->bind(GL_PIXEL_PACK_BUFFER);
    GLint packAlignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    // Alignment 1 packs the rows tightly, which is what the allocation assumes: at an alignment of
    // 4 a 638-byte row would take 640 bytes and the image would no longer fit.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // With a pack buffer bound, the null pointer is byte offset 0 in that buffer, not a client
    // address.
    glReadPixels(0, 0, rowBytes, target.height, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    buffer->unbind(GL_PIXEL_PACK_BUFFER);

    output->metadata = metadata;
    std::shared_ptr<ReadbackRequest> request(new ReadbackRequest());
    request->m_buffer = buffer;
    request->m_fence = fence;
    request->m_output = output;
    request->m_width = target.width;
    request->m_height = target.height;
    request->m_rowBytes = rowBytes;
    output->preReadCallback = [request] { request->wait(); };
    id = int32_t(buffer->glName());
    return request;
}

bool ReadbackRequest::poll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done)
        return true;
    if (!m_buffer->enterContext())
        return false;
    // A zero timeout asks without blocking; an answer other than Pending goes on to the mapping.
    if (m_fence && m_fence->query(0) == GLFrameFence::Pending) {
        m_buffer->leaveContext();
        return false;
    }
    completeLocked();
    return m_done;
}

void ReadbackRequest::wait()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done)
        return;
    // The buffer is kept and the done flag stays false, so a later poll or wait can try again.
    if (!m_buffer->enterContext()) {
        BV_LOG_ERROR("GPU rectifier: no GL context to complete a read-back in");
        return;
    }
    if (m_fence)
        m_fence->query(kWaitTimeoutNanoseconds);
    completeLocked();
}

void ReadbackRequest::completeLocked()
{
    // Taking the buffer out of the request lets it return to the pool when the image releases its
    // pixels, even while the hook still keeps the request alive.
    std::shared_ptr<GLPixelBuffer> buffer = std::move(m_buffer);
    std::shared_ptr<CameraImage> image = m_output.lock();
    if (image) {
        void* mapped = buffer->mapReadOnly(GL_PIXEL_PACK_BUFFER);
        if (mapped) {
            const uint64_t bytes = uint64_t(m_rowBytes) * uint64_t(m_height);
            // The image holds the mapped memory until it lets go of it; then the buffer is
            // unmapped in whatever thread that happens and returns to the pool.
            image->pixels.wrap(mapped, bytes, bytes, [buffer] {
                if (!buffer->enterContext())
                    return; // the share group is gone: nothing to unmap any more
                buffer->bind(GL_PIXEL_PACK_BUFFER);
                buffer->unmap(GL_PIXEL_PACK_BUFFER);
                buffer->unbind(GL_PIXEL_PACK_BUFFER);
                buffer->leaveContext();
            });
            image->width = m_width;
            image->height = m_height;
            image->stride = m_rowBytes;
        } else {
            BV_LOG_ERROR("GPU rectifier: the read-back buffer could not be mapped");
        }
    }
    buffer->unbind(GL_PIXEL_PACK_BUFFER);
    buffer->leaveContext();
    m_fence.reset();
    m_done = true;
}

} // namespace bv
