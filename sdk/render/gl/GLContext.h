#pragma once

// The library's GL contexts: hidden contexts (no window, no display) that share their objects
// with one another, made, bound and destroyed through this one layer. Every live context is
// kept in a process-wide list together with the thread it is current on, so that binding a
// context that another thread holds is reported and refused instead of failing somewhere inside
// the driver. The public KV::CreateOpenGLContext calls stand on these functions.
//
// GL entry points beyond OpenGL 1.1 are loaded (GLEW) the first time a context is made current.
// Any thread may call these functions; a context is used by one thread at a time. A thread that
// ends with a context of this layer current releases it, so that other threads can take it.

#include <atomic>
#include <memory>

namespace kvegl {
class HiddenGLContext;
}

namespace bv {

// One hidden GL context (a compatibility profile, as the platform layer makes them). Made by
// createSharedGLContext, destroyed by destroyGLContext.
class OpenGLContextWrapper
{
public:
    OpenGLContextWrapper(const OpenGLContextWrapper&) = delete;
    OpenGLContextWrapper& operator=(const OpenGLContextWrapper&) = delete;

    kvegl::HiddenGLContext* hiddenContext() const { return m_context.get(); }
    // The public handle that owns this context, if any (see KV::OpenGLContext).
    void* publicHandle() const { return m_publicHandle.load(); }
    void setPublicHandle(void* handle) { m_publicHandle.store(handle); }

private:
    friend OpenGLContextWrapper* createSharedGLContext(OpenGLContextWrapper*);
    friend void destroyGLContext(OpenGLContextWrapper*&);
    explicit OpenGLContextWrapper(std::unique_ptr<kvegl::HiddenGLContext> context);
    ~OpenGLContextWrapper();

    std::unique_ptr<kvegl::HiddenGLContext> m_context;
    // Read by the thread the context is current on, cleared by the handle's owner.
    std::atomic<void*> m_publicHandle{nullptr};
};

// A new context that shares objects with share (null: shares with nothing), registered in the
// global list; null when no context can be made here or share is not a live context.
OpenGLContextWrapper* createSharedGLContext(OpenGLContextWrapper* share);

// Unbinds the context when it is current on the calling thread, deletes it, removes it from the
// global list and sets the pointer to null. A context current on another thread is reported and
// left alone (the pointer too). Null does nothing.
void destroyGLContext(OpenGLContextWrapper*& context);

// The context of this layer current on the calling thread, or null.
OpenGLContextWrapper* currentGLContext();

// Makes context current on the calling thread (null unbinds whatever is current). A context
// current on another thread, or one not made by this layer, is reported and not bound; false then,
// and the calling thread keeps its previous context.
bool makeGLContextCurrent(OpenGLContextWrapper* context);

// Makes context current on the calling thread (as makeGLContextCurrent) and returns the context
// that was current before, for the caller to make current again when it is done.
OpenGLContextWrapper* switchGLContext(OpenGLContextWrapper* context);

// Remembers the calling thread's current context and makes it current again when it goes.
// With a context, also makes that one current (check bound()).
class ScopedGLContext
{
public:
    ScopedGLContext();
    explicit ScopedGLContext(OpenGLContextWrapper* context);
    ~ScopedGLContext();
    ScopedGLContext(const ScopedGLContext&) = delete;
    ScopedGLContext& operator=(const ScopedGLContext&) = delete;

    // Whether the context given at construction was made current.
    bool bound() const { return m_bound; }

private:
    OpenGLContextWrapper* m_previous;
    bool m_bound = false;
};

} // namespace bv
