/*
 * Owns one buffer name whose storage allocate sets up and map exposes to the CPU. map leaves the
 * buffer bound, and unmap works on whatever is bound to the target, so that binding has to last
 * between the two.
 */
#include "render/gl/GLPixelBuffer.h"

#include "render/gl/GLContext.h"
#include "render/gl/GLContextGuard.h"

#include <GL/glew.h>

namespace bv {

GLPixelBuffer::~GLPixelBuffer()
{
    if (!m_name)
        return;
    GLContextGuard::Scope scope(m_guard.get());
    // Without a context the name cannot be deleted; the share group frees it when it goes.
    if (scope.entered() || (!m_guard && currentGLContext()))
        glDeleteBuffers(1, &m_name);
}

bool GLPixelBuffer::allocate(size_t size, uint32_t usage, std::shared_ptr<GLContextGuard> guard)
{
    if (guard)
        m_guard = std::move(guard);
    if (size == 0)
        return false;
    // Storage only grows for a given usage: with 4096 bytes held, a request for 1024 returns here
    // and size() still says 4096.
    if (m_name && m_size >= size && m_usage == usage)
        return true;
    // Drops errors left by earlier calls, so that the check below judges this allocation alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (!m_name)
        glGenBuffers(1, &m_name);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, m_name);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, usage);
    // A pack buffer left bound would make a later glReadPixels treat its pointer as an offset into
    // it.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) {
        // The name is kept, but size 0 makes the next allocate set up storage again.
        m_size = 0;
        m_usage = 0;
        return false;
    }
    m_size = size;
    m_usage = usage;
    return true;
}

void GLPixelBuffer::bind(uint32_t target) const { glBindBuffer(target, m_name); }

void GLPixelBuffer::unbind(uint32_t target) const { glBindBuffer(target, 0); }

void* GLPixelBuffer::map(uint32_t target, uint32_t access)
{
    if (!m_name)
        return nullptr;
    glBindBuffer(target, m_name);
    return glMapBuffer(target, access);
}

void* GLPixelBuffer::mapReadOnly(uint32_t target) { return map(target, GL_READ_ONLY); }

void* GLPixelBuffer::mapWriteOnly(uint32_t target) { return map(target, GL_WRITE_ONLY); }

bool GLPixelBuffer::unmap(uint32_t target) { return glUnmapBuffer(target) == GL_TRUE; }

bool GLPixelBuffer::enterContext() { return m_guard && m_guard->enter(); }

void GLPixelBuffer::leaveContext()
{
    if (m_guard)
        m_guard->leave();
}

} // namespace bv
