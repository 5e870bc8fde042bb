/*
 * Keeps one sync object through placing, polling and signalling, with m_mutex making each place or
 * query a single step across threads. After a signal only a flag is left, until place starts the
 * next round.
 */
#include "render/gl/GLFrameFence.h"

#include "render/gl/GLContext.h"
#include "render/gl/GLContextGuard.h"

#include <GL/glew.h>

namespace bv {

GLFrameFence::GLFrameFence(std::shared_ptr<GLContextGuard> guard) : m_guard(std::move(guard)) {}

GLFrameFence::~GLFrameFence()
{
    if (!m_sync)
        return;
    GLContextGuard::Scope scope(m_guard.get());
    if (scope.entered() || (!m_guard && currentGLContext()))
        glDeleteSync(static_cast<GLsync>(m_sync));
}

void GLFrameFence::place()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sync)
        glDeleteSync(static_cast<GLsync>(m_sync));
    m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    m_signalled = false;
}

GLFrameFence::State GLFrameFence::query(uint64_t timeoutNanoseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested before m_sync, which is null once the fence has signalled; in the other order a
    // finished frame would be reported as NotPlaced.
    if (m_signalled)
        return Signalled;
    if (!m_sync)
        return NotPlaced;
    const GLenum result = glClientWaitSync(static_cast<GLsync>(m_sync), GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNanoseconds);
    if (result == GL_TIMEOUT_EXPIRED)
        return Pending;
    glDeleteSync(static_cast<GLsync>(m_sync));
    m_sync = nullptr;
    m_signalled = true;
    return Signalled;
}

} // namespace bv
