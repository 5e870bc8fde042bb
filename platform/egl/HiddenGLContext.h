#pragma once

// Hidden OpenGL contexts: made without a window or display (EGL on Mesa's surfaceless platform),
// made current on the calling thread with no surface, and released when the handle goes. Code
// that renders into a hidden context draws into framebuffer objects of its own.
//
// A context that cannot be made (no EGL, no usable configuration) is reported by create
// returning null; callers treat that as "no OpenGL here", never as a fatal error.

#include <memory>

namespace kvegl {

class HiddenGLContext
{
public:
    // A new context sharing objects with share (may be null); null when none can be made.
    static std::unique_ptr<HiddenGLContext> create(const HiddenGLContext* share = nullptr);
    // Releases the context; unbinds it first when it is current on the calling thread.
    ~HiddenGLContext();
    HiddenGLContext(const HiddenGLContext&) = delete;
    HiddenGLContext& operator=(const HiddenGLContext&) = delete;

    // Makes this context current on the calling thread; false when EGL refuses.
    bool makeCurrent();
    // The context current on the calling thread among those made here; null for none (or for a
    // context made by someone else).
    static HiddenGLContext* current();
    // Makes context current on the calling thread, or unbinds any context for null.
    static bool setCurrent(HiddenGLContext* context);

private:
    HiddenGLContext() = default;

    void* m_context = nullptr;
};

} // namespace kvegl
