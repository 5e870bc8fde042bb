#include "egl/HiddenGLContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>
#include <mutex>

namespace kvegl {

namespace {

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

// The one display of the process: initialised on first use, never terminated (other contexts of
// the process may still use it).
struct Display {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    bool usable = false;
};

bool hasExtension(const char* list, const char* name)
{
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)); p += length)
        if ((p == list || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0'))
            return true;
    return false;
}

Display openDisplay()
{
    Display d;
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay && hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
        d.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d.display == EGL_NO_DISPLAY)
        return d;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(d.display, &major, &minor))
        return d;
    const EGLint attributes[] = {EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,      EGL_RED_SIZE,    8,
                                 EGL_GREEN_SIZE,      8,               EGL_BLUE_SIZE,
                                 8,                   EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(d.display, attributes, &d.config, 1, &count) || count < 1)
        return d;
    if (!eglBindAPI(EGL_OPENGL_API))
        return d;
    d.usable = true;
    return d;
}

Display& display()
{
    static Display d = openDisplay();
    return d;
}

// The contexts of this layer current on each thread, so current() can answer with the handle.
thread_local HiddenGLContext* t_current = nullptr;

// EGL's rendering API is a per-thread setting that starts as OpenGL ES: without this, a context
// made on a second thread would be an ES context, and desktop contexts would be neither bound nor
// reported current there.
void bindOpenGLApiOnThisThread()
{
    thread_local bool bound = false;
    if (!bound)
        bound = eglBindAPI(EGL_OPENGL_API) == EGL_TRUE;
}

} // namespace

std::unique_ptr<HiddenGLContext> HiddenGLContext::create(const HiddenGLContext* share)
{
    Display& d = display();
    if (!d.usable)
        return nullptr;
    bindOpenGLApiOnThisThread();
    const EGLContext shared = share ? static_cast<EGLContext>(share->m_context) : EGL_NO_CONTEXT;
    EGLContext context = eglCreateContext(d.display, d.config, shared, nullptr);
    if (context == EGL_NO_CONTEXT)
        return nullptr;
    std::unique_ptr<HiddenGLContext> made(new HiddenGLContext());
    made->m_context = context;
    return made;
}

HiddenGLContext::~HiddenGLContext()
{
    Display& d = display();
    if (t_current == this) {
        eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        t_current = nullptr;
    }
    if (m_context)
        eglDestroyContext(d.display, static_cast<EGLContext>(m_context));
}

bool HiddenGLContext::makeCurrent() { return setCurrent(this); }

HiddenGLContext* HiddenGLContext::current()
{
    if (t_current)
        bindOpenGLApiOnThisThread();
    if (t_current && eglGetCurrentContext() != static_cast<EGLContext>(t_current->m_context))
        return nullptr; // someone else changed the binding behind our back
    return t_current;
}

bool HiddenGLContext::setCurrent(HiddenGLContext* context)
{
    Display& d = display();
    if (d.usable)
        bindOpenGLApiOnThisThread();
    if (!context) {
        t_current = nullptr;
        if (!d.usable)
            return true;
        return eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    }
    if (eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(context->m_context)) !=
        EGL_TRUE)
        return false;
    t_current = context;
    return true;
}

} // namespace kvegl
