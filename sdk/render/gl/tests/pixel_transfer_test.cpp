// Pixel buffers, the context guard and the frame fence: a read into a pack buffer completed on
// another thread through the guard, nested entries, and the fence's three answers.

#include "render/gl/GLContext.h"
#include "render/gl/GLContextGuard.h"
#include "render/gl/GLFrameFence.h"
#include "render/gl/GLPixelBuffer.h"
#include "render/gl/RenderTarget.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kSize = 8;

} // namespace

TEST(GLContextGuard, EntersASharingContextOnAnyThreadAndNests)
{
    kvgltest::OffscreenGL gl(kSize, kSize);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    auto guard = bv::GLContextGuard::create(gl.context());
    ASSERT_TRUE(guard);
    // Without a base context there is nothing to share with, so no guard is made.
    EXPECT_EQ(bv::GLContextGuard::create(nullptr), nullptr);

    // The base context's own thread keeps its context.
    ASSERT_TRUE(guard->enter());
    EXPECT_EQ(bv::currentGLContext(), gl.context());
    guard->leave();
    // Entering on a thread that already has the base context current makes no extra context, hence
    // a count of 0.
    EXPECT_EQ(guard->threadContextCount(), 0u);

    // A buffer made here is visible from the worker's context.
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const uint32_t word = 0xC0FFEE11u;
    glBufferData(GL_ARRAY_BUFFER, sizeof(word), &word, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Commands of different contexts are not ordered against each other, so the buffer's contents
    // must be complete before the worker reads them.
    glFinish();

    bool nested = false, sameContext = false, restored = false;
    uint32_t seen = 0;
    std::thread worker([&] {
        // A failed ASSERT leaves only this lambda, not the test. The captured flags start out
        // false, so an early exit still shows up in the checks after the join.
        ASSERT_TRUE(guard->enter());
        bv::OpenGLContextWrapper* inside = bv::currentGLContext();
        ASSERT_TRUE(inside);
        nested = guard->enter();
        sameContext = bv::currentGLContext() == inside;
        // The inner leave must keep the context current, as the buffer calls below depend on it.
        // Only the leave that matches the first enter puts back what the thread had before, here
        // none.
        guard->leave();
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(seen), &seen);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        guard->leave();
        restored = bv::currentGLContext() == nullptr;
    });
    worker.join();
    EXPECT_TRUE(nested);
    EXPECT_TRUE(sameContext);
    EXPECT_TRUE(restored);
    EXPECT_EQ(seen, word);
    // The context made for the worker still counts after its thread has ended.
    EXPECT_EQ(guard->threadContextCount(), 1u);
    glDeleteBuffers(1, &buffer);
}

TEST(GLPixelBuffer, GrowsOnlyWhenTooSmallOrUsageChangesAndCarriesAReadToAnotherThread)
{
    kvgltest::OffscreenGL gl(kSize, kSize);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    auto guard = bv::GLContextGuard::create(gl.context());
    ASSERT_TRUE(guard);
    auto buffer = std::make_shared<bv::GLPixelBuffer>(guard);
    EXPECT_FALSE(buffer->allocate(0, GL_DYNAMIC_READ, nullptr));
    ASSERT_TRUE(buffer->allocate(256, GL_DYNAMIC_READ, nullptr));
    const uint32_t name = buffer->glName();
    EXPECT_TRUE(buffer->allocate(100, GL_DYNAMIC_READ, nullptr));
    EXPECT_EQ(buffer->size(), 256u); // big enough: kept
    // The size would fit, but the new usage forces fresh storage of exactly 100 bytes. The buffer
    // name stays the same, so a stored name remains valid.
    EXPECT_TRUE(buffer->allocate(100, GL_DYNAMIC_DRAW, nullptr));
    EXPECT_EQ(buffer->size(), 100u); // usage changed: re-created
    EXPECT_EQ(buffer->glName(), name);
    // 8 x 8 pixels of one byte need 64 bytes, which matches the read below only because its pack
    // alignment is 1.
    ASSERT_TRUE(buffer->allocate(kSize * kSize, GL_DYNAMIC_READ, nullptr));

    // An R8 target with a known picture, read into the buffer here, mapped on another thread.
    bv::RenderTarget target;
    ASSERT_TRUE(target.create(kSize, kSize, bv::RenderTarget::SingleChannelTexture));
    ASSERT_TRUE(target.begin(false));
    // 100/255 in an 8-bit channel is stored as 100, the value expected in every pixel at the end.
    glClearColor(100.0f / 255.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    buffer->bind(GL_PIXEL_PACK_BUFFER);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // With a pack buffer bound, the null pointer means offset 0 in that buffer, so the pixels go
    // there and not to client memory.
    glReadPixels(0, 0, kSize, kSize, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    buffer->unbind(GL_PIXEL_PACK_BUFFER);
    target.end();
    auto fence = std::make_shared<bv::GLFrameFence>(guard);
    EXPECT_EQ(fence->query(0), bv::GLFrameFence::NotPlaced);
    // Placed after the read, so a signalled fence implies that the copy is done. The flush submits
    // it from this context; a wait in another context would not flush this one's commands.
    fence->place();
    glFlush();

    std::vector<uint8_t> pixels;
    std::thread worker([&] {
        ASSERT_TRUE(buffer->enterContext());
        // The fence has to be signalled before the buffer is mapped and its bytes are trusted to
        // be the picture.
        EXPECT_EQ(fence->query(1000000000000ull), bv::GLFrameFence::Signalled);
        const auto* mapped = static_cast<const uint8_t*>(buffer->mapReadOnly(GL_PIXEL_PACK_BUFFER));
        if (mapped)
            pixels.assign(mapped, mapped + kSize * kSize);
        // The mapped pointer dies here, which is why the pixels were copied out first. Unmap and
        // unbind both need the context, so leaving it comes last.
        EXPECT_TRUE(buffer->unmap(GL_PIXEL_PACK_BUFFER));
        buffer->unbind(GL_PIXEL_PACK_BUFFER);
        buffer->leaveContext();
    });
    worker.join();
    ASSERT_EQ(pixels.size(), size_t(kSize * kSize));
    for (uint8_t p : pixels)
        EXPECT_EQ(p, 100);
    // Signalled is remembered without GL.
    EXPECT_EQ(fence->query(0), bv::GLFrameFence::Signalled);
    target.release();
}

TEST(GLPixelBuffer, WithoutAGuardNoContextIsEntered)
{
    // This test makes no GL context, so construction, the refused entry, the leave and destruction
    // all have to work without one. The name 0 shows that construction generates no buffer.
    bv::GLPixelBuffer buffer;
    EXPECT_FALSE(buffer.enterContext());
    buffer.leaveContext(); // harmless
    EXPECT_EQ(buffer.glName(), 0u);
}
