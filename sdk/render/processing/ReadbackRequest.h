#pragma once

// One asynchronous read of a render target into a pixel-pack buffer, and its completion: the
// image it fills holds no pixels until a poll or wait, on any thread, finds the frame's fence
// signalled, maps the buffer and lends the mapped memory to the image (no copy). When the image
// lets go of that memory the buffer is unmapped and goes back to its pool.

#include <cstdint>
#include <memory>
#include <mutex>

class CameraImage;
struct ImageMetadata;

namespace bv {

class GLFrameFence;
class GLPixelBuffer;
class RenderTarget;
template <typename T>
class ObjectPool;

class ReadbackRequest
{
public:
    // Fence wait of wait(), nanoseconds (1000 s: the GPU is assumed to finish).
    static constexpr uint64_t kWaitTimeoutNanoseconds = 1000000000000ull;

    // With target's framebuffer bound for reading (and the pool's context current): takes a
    // buffer from pool, reads target's colour (one 8-bit channel) into it, gives output its
    // metadata and installs the request's wait hook as output's preReadCallback. Returns the
    // request (null when no buffer could be had) and sets id to the buffer's GL name.
    static std::shared_ptr<ReadbackRequest> start(const RenderTarget& target, ObjectPool<GLPixelBuffer>& pool,
                                                  const std::shared_ptr<GLFrameFence>& fence,
                                                  const std::shared_ptr<CameraImage>& output,
                                                  const ImageMetadata& metadata, int32_t& id);

    // True when the pixels are in place (completing the read when the fence has signalled);
    // false while the GPU is still busy. Answers from the done flag without GL once done.
    bool poll();
    // Completes the read, waiting for the fence when needed.
    void wait();

private:
    ReadbackRequest() = default;
    // Inside the buffer's context: lends the mapped memory to the image; leaves the context.
    void completeLocked();

    std::shared_ptr<GLPixelBuffer> m_buffer;
    std::shared_ptr<GLFrameFence> m_fence;
    std::weak_ptr<CameraImage> m_output;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rowBytes = 0;
    bool m_done = false;
    mutable std::mutex m_mutex;
};

} // namespace bv
