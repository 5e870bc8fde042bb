#include "render/gl/GLFence.h"

#include "base/profiling/SteadyClock.h"

#include <GL/glew.h>

namespace bv {

GLFenceHandle glFenceInsert()
{
    return static_cast<GLFenceHandle>(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
}

bool glFencePoll(GLFenceHandle fence)
{
    if (!fence)
        return false;
    GLsync sync = static_cast<GLsync>(fence);
    if (glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 0) != GL_ALREADY_SIGNALED)
        return false;
    glDeleteSync(sync);
    return true;
}

bool glFenceWait(GLFenceHandle fence, double timeLimitSeconds)
{
    if (!fence)
        return false;
    // Without a current context there is nothing to wait on: every call would return at once
    // without signalling, and the loop would spin to the limit (a mesh released on a thread
    // without GL stalled for the whole limit).
    if (glGetString(GL_VERSION) == nullptr)
        return false;
    GLsync sync = static_cast<GLsync>(fence);
    const double start = nowInSeconds();
    bool signalled = false;
    for (;;) {
        const GLenum result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000);
        if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) {
            signalled = true;
            break;
        }
        // A failed wait (a bad fence) would never signal: stop rather than spin to the limit.
        if (result == GL_WAIT_FAILED || nowInSeconds() - start > timeLimitSeconds || !(timeLimitSeconds > 0.0))
            break;
    }
    glDeleteSync(sync);
    return signalled;
}

} // namespace bv
