/*
 * Runs GL work from any thread by pairing a recursive lock with one record per thread of its
 * context, its previous context and its nesting depth. enter holds m_lock until the matching
 * leave, so only the thread inside changes a record. The map has a second mutex, because
 * threadContextCount reads it without taking the GL lock.
 */
#include "render/gl/GLContextGuard.h"

#include "base/Log.h"
#include "render/gl/GLContext.h"

namespace bv {

std::shared_ptr<GLContextGuard> GLContextGuard::create(OpenGLContextWrapper* base)
{
    if (!base)
        return nullptr;
    OpenGLContextWrapper* root = createSharedGLContext(base);
    if (!root)
        return nullptr;
    return std::shared_ptr<GLContextGuard>(new GLContextGuard(base, root));
}

GLContextGuard::GLContextGuard(OpenGLContextWrapper* base, OpenGLContextWrapper* root) : m_base(base), m_root(root)
{
}

GLContextGuard::~GLContextGuard()
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    for (auto& entry : m_threads)
        destroyGLContext(entry.second.context);
    m_threads.clear();
    destroyGLContext(m_root);
}

bool GLContextGuard::enter()
{
    m_lock.lock();
    ThreadState* state;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        // The first entry of a thread adds a default record. Elements of an unordered_map stay in
        // place on rehash, so the pointer outlives the map mutex.
        state = &m_threads[std::this_thread::get_id()];
    }
    if (state->depth > 0) {
        ++state->depth;
        return true;
    }
    OpenGLContextWrapper* current = currentGLContext();
    if (current == m_base) {
        state->previous = current;
        state->switched = false;
        state->depth = 1;
        return true;
    }
    if (!state->context) {
        OpenGLContextWrapper* made = createSharedGLContext(m_root);
        std::lock_guard<std::mutex> lock(m_mapMutex);
        state->context = made;
    }
    // On failure depth stays 0, so a stray leave finds nothing to undo.
    if (!state->context || !makeGLContextCurrent(state->context)) {
        BV_LOG_ERROR("GLContextGuard: no GL context sharing the guarded objects can be made current");
        m_lock.unlock();
        return false;
    }
    state->previous = current;
    state->switched = true;
    state->depth = 1;
    return true;
}

void GLContextGuard::leave()
{
    ThreadState* state;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto found = m_threads.find(std::this_thread::get_id());
        if (found == m_threads.end() || found->second.depth == 0)
            return; // not inside: nothing to undo
        state = &found->second;
    }
    // Two enters take depth to 2, and only the second leave reaches 0 and switches back; each
    // leave releases one level of the recursive lock.
    if (--state->depth == 0 && state->switched) {
        makeGLContextCurrent(state->previous);
        state->switched = false;
    }
    m_lock.unlock();
}

size_t GLContextGuard::threadContextCount() const
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    size_t count = 0;
    for (const auto& entry : m_threads)
        count += entry.second.context ? 1 : 0;
    return count;
}

} // namespace bv
