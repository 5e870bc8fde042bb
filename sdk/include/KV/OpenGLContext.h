#pragma once

// Hidden OpenGL contexts for programs that render with the library: no window, no display; the
// program renders into framebuffer objects of its own. Contexts made with a shared context share
// textures, buffers and programs with it. A context is current on at most one thread at a time.

#include <KV/Export.h>

#include <memory>

namespace KV {

class KV_EXPORT OpenGLContext
{
public:
    struct That;

    // Made by CreateOpenGLContext.
    explicit OpenGLContext(That* that);
    // Unbinds the context when it is current on the calling thread, then releases it.
    ~OpenGLContext();
    OpenGLContext(const OpenGLContext&) = delete;
    OpenGLContext& operator=(const OpenGLContext&) = delete;

    That* that() const { return m_that; }

private:
    That* m_that;
};

// A new hidden context sharing objects with shared (may be null); null when this machine has no
// usable OpenGL.
KV_EXPORT std::unique_ptr<OpenGLContext> CreateOpenGLContext(OpenGLContext* shared = nullptr);

// The context made by CreateOpenGLContext that is current on the calling thread, or null.
KV_EXPORT OpenGLContext* GetCurrentGLContext();

// Makes context current on the calling thread; null unbinds any context. False (the thread keeps
// its context) when context is current on another thread or cannot be bound.
KV_EXPORT bool SetCurrentOpenGLContext(OpenGLContext* context);

} // namespace KV
