#pragma once

// One GL buffer object used for pixel transfers: an unpack buffer that uploads go through, or a
// pack buffer that glReadPixels fills for a later, asynchronous read. The buffer belongs to the
// share group of a GLContextGuard, through which any thread can enter a GL context to map,
// unmap or delete it.
//
// Every operation except enterContext/leaveContext needs a context of that share group current
// (inside the guard, or the context the objects were made on).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bv {

class GLContextGuard;

class GLPixelBuffer
{
public:
    GLPixelBuffer() = default;
    explicit GLPixelBuffer(std::shared_ptr<GLContextGuard> guard) : m_guard(std::move(guard)) {}
    // Deletes the buffer inside the guard (or with whatever context is current when it has none).
    ~GLPixelBuffer();
    GLPixelBuffer(const GLPixelBuffer&) = delete;
    GLPixelBuffer& operator=(const GLPixelBuffer&) = delete;

    // Gives the buffer at least size bytes of storage for usage (GL_DYNAMIC_READ,
    // GL_DYNAMIC_DRAW, ...): re-created (glBufferData without data) only when it is too small or
    // the usage differs. Remembers guard (when given) for the context entries. False on a GL
    // error or size 0.
    bool allocate(size_t size, uint32_t usage, std::shared_ptr<GLContextGuard> guard);

    // target: GL_PIXEL_PACK_BUFFER or GL_PIXEL_UNPACK_BUFFER.
    void bind(uint32_t target) const;
    void unbind(uint32_t target) const;
    // Binds to target and maps the whole storage; null when mapping fails.
    void* mapReadOnly(uint32_t target);
    void* mapWriteOnly(uint32_t target);
    // Unmaps the buffer bound to target; false when GL reports the contents lost.
    bool unmap(uint32_t target);

    // Enters a GL context of the guard's share group on the calling thread (and takes the guard's
    // lock); false without a guard or when none can be made current.
    bool enterContext();
    void leaveContext();

    uint32_t glName() const { return m_name; }
    size_t size() const { return m_size; }

private:
    void* map(uint32_t target, uint32_t access);

    uint32_t m_name = 0;
    size_t m_size = 0;
    uint32_t m_usage = 0;
    std::shared_ptr<GLContextGuard> m_guard;
};

} // namespace bv
