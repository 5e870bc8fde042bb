/*
 * Ties each public context to a wrapper of the GL layer, in both directions: that() leads to the
 * wrapper, and the wrapper's public handle leads back, which is how GetCurrentGLContext finds the
 * public object.
 */
#include "render/gl/OpenGLContextData.h"

namespace KV {

OpenGLContext::OpenGLContext(That* that) : m_that(that) {}

OpenGLContext::~OpenGLContext()
{
    bv::destroyGLContext(m_that->wrapper);
    // A context still current on another thread stays alive there; it is no longer reachable
    // through this handle.
    if (m_that->wrapper)
        m_that->wrapper->setPublicHandle(nullptr);
    delete m_that;
}

std::unique_ptr<OpenGLContext> CreateOpenGLContext(OpenGLContext* shared)
{
    bv::OpenGLContextWrapper* share = shared ? shared->that()->wrapper : nullptr;
    // A context that has lost its wrapper is refused, since a null share would ask for a context
    // that shares with nothing.
    if (shared && !share)
        return nullptr;
    bv::OpenGLContextWrapper* wrapper = bv::createSharedGLContext(share);
    if (!wrapper)
        return nullptr;
    std::unique_ptr<OpenGLContext> context(new OpenGLContext(new OpenGLContext::That{wrapper}));
    wrapper->setPublicHandle(context.get());
    return context;
}

OpenGLContext* GetCurrentGLContext()
{
    bv::OpenGLContextWrapper* current = bv::currentGLContext();
    return current ? static_cast<OpenGLContext*>(current->publicHandle()) : nullptr;
}

bool SetCurrentOpenGLContext(OpenGLContext* context)
{
    if (!context)
        return bv::makeGLContextCurrent(nullptr);
    // Passing the null wrapper on would be the same call as for a null context.
    if (!context->that()->wrapper)
        return false;
    return bv::makeGLContextCurrent(context->that()->wrapper);
}

} // namespace KV
