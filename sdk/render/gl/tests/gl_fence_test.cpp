/*
 * Checks the fence functions by swapping GLEW's client-wait and delete-sync entry points for hooks
 * that record each call. In scripted mode a flag decides the wait's answer, so unsignalled and
 * signalled outcomes do not depend on GPU timing; in pass-through mode the driver answers and the
 * hooks only record. Every test makes its offscreen context first and installs the hooks after it,
 * so the hooks are gone again before the context is. The last test needs no hooks: it checks the
 * argument order of a texture allocation.
 */
#include "render/gl/GLFence.h"
#include "render/gl/TextureObject.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Stands in for GLEW's client wait and sync deletion while alive (on the test's thread): the
// wait answers what the script says, and every call is counted.
class ScriptedFenceCalls
{
public:
    explicit ScriptedFenceCalls(bool scriptWaits) : m_scriptWaits(scriptWaits)
    {
        // The hooks are captureless lambdas, as a plain function pointer requires, so they reach
        // the object through this static. It is set before they are installed, and only one
        // instance may be alive at a time.
        s_script = this;
        m_clientWait = __glewClientWaitSync;
        m_deleteSync = __glewDeleteSync;
        __glewClientWaitSync = [](GLsync sync, GLbitfield flags, GLuint64 timeout) -> GLenum {
            ScriptedFenceCalls& s = *s_script;
            s.waitTimeouts.push_back(timeout);
            s.lastFlags = flags;
            if (s.m_scriptWaits)
                return s.signalled ? GL_ALREADY_SIGNALED : GL_TIMEOUT_EXPIRED;
            return s.m_clientWait(sync, flags, timeout);
        };
        // Deletion is forwarded in scripted mode too: the syncs are real even when the wait's
        // answers are not.
        __glewDeleteSync = [](GLsync sync) {
            ++s_script->deletes;
            s_script->m_deleteSync(sync);
        };
    }
    ~ScriptedFenceCalls()
    {
        // The entry points go back before the static is cleared, because a hook called in between
        // would dereference null.
        __glewClientWaitSync = m_clientWait;
        __glewDeleteSync = m_deleteSync;
        s_script = nullptr;
    }
    ScriptedFenceCalls(const ScriptedFenceCalls&) = delete;
    ScriptedFenceCalls& operator=(const ScriptedFenceCalls&) = delete;

    bool signalled = false;
    std::vector<GLuint64> waitTimeouts;
    GLbitfield lastFlags = 0;
    int deletes = 0;

private:
    static inline ScriptedFenceCalls* s_script = nullptr;
    bool m_scriptWaits;
    PFNGLCLIENTWAITSYNCPROC m_clientWait;
    PFNGLDELETESYNCPROC m_deleteSync;
};

} // namespace

TEST(GLFence, PollKeepsAnUnsignalledFenceAndDeletesItOnceSignalled)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ScriptedFenceCalls script(true);
    bv::GLFenceHandle fence = bv::glFenceInsert();
    ASSERT_NE(fence, nullptr);
    // Polling twice shows that a false answer leaves the handle usable.
    EXPECT_FALSE(bv::glFencePoll(fence));
    EXPECT_FALSE(bv::glFencePoll(fence));
    EXPECT_EQ(script.deletes, 0);
    EXPECT_TRUE(glIsSync(static_cast<GLsync>(fence)));
    // A timeout of 0 per poll means it never blocks. The flush bit makes sure the fence command
    // gets submitted; without it, repeated polling could wait for a fence that never reached the
    // GPU.
    EXPECT_EQ(script.waitTimeouts, (std::vector<GLuint64>{0, 0}));
    EXPECT_EQ(script.lastFlags, GLbitfield(GL_SYNC_FLUSH_COMMANDS_BIT));

    script.signalled = true;
    // A true answer consumes the fence, so the handle must not be used after this.
    EXPECT_TRUE(bv::glFencePoll(fence));
    EXPECT_EQ(script.deletes, 1);
    EXPECT_FALSE(bv::glFencePoll(nullptr));
}

TEST(GLFence, WaitWithLimitZeroWaitsOneSliceAndDeletes)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ScriptedFenceCalls script(true);
    bv::GLFenceHandle fence = bv::glFenceInsert();
    ASSERT_NE(fence, nullptr);
    // Even a limit of 0 makes one wait of 1000000 ns (1 ms). The script answers that it expired,
    // so the result is false, yet the fence is deleted: unlike a poll, a wait that times out still
    // consumes it.
    EXPECT_FALSE(bv::glFenceWait(fence, 0.0));
    EXPECT_EQ(script.waitTimeouts, (std::vector<GLuint64>{1000000}));
    EXPECT_EQ(script.deletes, 1);
    EXPECT_FALSE(bv::glFenceWait(nullptr, 1.0));
    EXPECT_EQ(script.deletes, 1);
}

// A thread with no context current has nothing to wait on: the wait returns false at once
// instead of spinning to its limit, and leaves the fence to a thread that has the context.
TEST(GLFence, AWaitWithoutACurrentContextReturnsAtOnce)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ScriptedFenceCalls script(false);
    bv::GLFenceHandle fence = bv::glFenceInsert();
    ASSERT_NE(fence, nullptr);
    bool waited = true;
    // The hooks replace process-wide pointers, so a wait issued by this thread would be recorded
    // as well. With a limit of 3600 seconds, a wait that spun would hold up the join.
    std::thread elsewhere([&] { waited = bv::glFenceWait(fence, 3600.0); });
    elsewhere.join();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(script.waitTimeouts.empty());
    EXPECT_EQ(script.deletes, 0);
    // The fence survived the failed attempt, so the thread owning the context can still wait on it
    // and have it deleted.
    EXPECT_TRUE(bv::glFenceWait(fence, 30.0));
    EXPECT_EQ(script.deletes, 1);
}

TEST(GLFence, RealFencesBehindALargeDrawEndSignalledAndDeletedOnce)
{
    kvgltest::OffscreenGL gl(256, 256);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ScriptedFenceCalls counted(false);
    gl.bindAndClear();
    // Many full-screen triangles from client memory keep the rasteriser busy for a while.
    std::vector<float> strip;
    // Each triangle, (-1,-1) (3,-1) (-1,3), covers the whole clip square. 2000 of them give 12000
    // floats, which the draw call halves to 6000 vertices.
    for (int i = 0; i < 2000; ++i)
        strip.insert(strip.end(), {-1.f, -1.f, 3.f, -1.f, -1.f, 3.f});
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, strip.data());
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(strip.size() / 2));
    glDisableClientState(GL_VERTEX_ARRAY);

    bv::GLFenceHandle waited = bv::glFenceInsert();
    bv::GLFenceHandle polled = bv::glFenceInsert();
    ASSERT_NE(waited, nullptr);
    ASSERT_NE(polled, nullptr);
    EXPECT_TRUE(bv::glFenceWait(waited, 30.0));
    EXPECT_EQ(counted.deletes, 1);
    // Behind the same commands, the second fence is signalled now too.
    EXPECT_TRUE(bv::glFencePoll(polled));
    EXPECT_EQ(counted.deletes, 2);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(TextureObject, Allocate2DTakesTheFormatBeforeTheInternalFormat)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::TextureObject texture;
    ASSERT_TRUE(texture.allocate2D(5, 3, GL_RG, GL_RG8, GL_UNSIGNED_BYTE, GL_LINEAR));
    EXPECT_EQ(texture.format(), GLenum(GL_RG));
    // 5 x 3 pixels at two bytes each is 30. With the two formats swapped, format() would report
    // GL_RG8.
    EXPECT_EQ(texture.byteSize(), 5u * 3u * 2u);
    texture.bind();
    GLint internalFormat = 0, wrap = 0, filter = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    texture.unbind();
    EXPECT_EQ(internalFormat, GL_RG8);
    EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(filter, GL_LINEAR);
    texture.release();
}
