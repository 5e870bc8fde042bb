#include "render/gl/GLEntryPoints.h"

#include "base/Log.h"

#include <GL/glew.h>

#include <mutex>

namespace bv {

bool loadGLEntryPoints()
{
    static std::mutex mutex;
    static bool loaded = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded)
        return true;
    glewExperimental = GL_TRUE;
    const GLenum result = glewInit();
    // GLEW_ERROR_NO_GLX_DISPLAY: GLEW built for GLX, the context is an EGL one.
    if (result != GLEW_OK && result != GLEW_ERROR_NO_GLX_DISPLAY) {
        BV_LOG_ERROR("loadGLEntryPoints: GLEW failed: %s",
                     reinterpret_cast<const char*>(glewGetErrorString(result)));
        return false;
    }
    // GLEW may leave a GL error behind from its probing; nobody should see it.
    while (glGetError() != GL_NO_ERROR) {
    }
    loaded = glCreateProgram != nullptr;
    return loaded;
}

} // namespace bv
