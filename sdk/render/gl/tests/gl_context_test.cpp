#include "render/gl/GLContext.h"
#include "render/gl/TextureObject.h"

#include "egl/HiddenGLContext.h"

#include <KV/OpenGLContext.h>

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

using bv::OpenGLContextWrapper;

namespace {

// Two contexts sharing objects; none on a machine without OpenGL (the tests skip then).
struct ContextPair {
    OpenGLContextWrapper* first = bv::createSharedGLContext(nullptr);
    OpenGLContextWrapper* second = first ? bv::createSharedGLContext(first) : nullptr;
    ~ContextPair()
    {
        bv::makeGLContextCurrent(nullptr);
        bv::destroyGLContext(second);
        bv::destroyGLContext(first);
    }
    bool ready() const { return first && second; }
};

// The RGBA pixels of a texture, read through a framebuffer of the current context.
std::array<uint8_t, 8> readTwoTexels(uint32_t texture)
{
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::array<uint8_t, 8> pixels{};
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return pixels;
}

} // namespace

TEST(GLContext, BindsRestoresAndRefusesAContextCurrentElsewhere)
{
    ContextPair contexts;
    if (!contexts.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    EXPECT_EQ(bv::currentGLContext(), nullptr);
    ASSERT_TRUE(bv::makeGLContextCurrent(contexts.first));
    EXPECT_EQ(bv::currentGLContext(), contexts.first);
    EXPECT_NE(glGetString(GL_VERSION), nullptr) << "entry points and context usable";
    EXPECT_NE(glCreateProgram, nullptr) << "GLEW loaded the entry points beyond 1.1";

    {
        bv::ScopedGLContext scoped(contexts.second);
        EXPECT_TRUE(scoped.bound());
        EXPECT_EQ(bv::currentGLContext(), contexts.second);
    }
    EXPECT_EQ(bv::currentGLContext(), contexts.first) << "the scope puts the previous context back";

    // A switch hands back the context it replaced, for the caller to restore.
    EXPECT_EQ(bv::switchGLContext(contexts.second), contexts.first);
    EXPECT_EQ(bv::currentGLContext(), contexts.second);
    EXPECT_EQ(bv::switchGLContext(contexts.first), contexts.second);
    EXPECT_EQ(bv::currentGLContext(), contexts.first);

    // Another thread may neither bind nor destroy the context this thread holds.
    bool boundElsewhere = true;
    OpenGLContextWrapper* seenElsewhere = contexts.first;
    OpenGLContextWrapper* toDestroy = contexts.first;
    std::thread([&] {
        boundElsewhere = bv::makeGLContextCurrent(contexts.first);
        seenElsewhere = bv::currentGLContext();
        bv::destroyGLContext(toDestroy);
    }).join();
    EXPECT_FALSE(boundElsewhere);
    EXPECT_EQ(seenElsewhere, nullptr);
    EXPECT_EQ(toDestroy, contexts.first) << "a context current elsewhere is not destroyed";
    EXPECT_EQ(bv::currentGLContext(), contexts.first);

    // Once released here, the other thread may take it.
    ASSERT_TRUE(bv::makeGLContextCurrent(nullptr));
    EXPECT_EQ(bv::currentGLContext(), nullptr);
    std::thread([&] {
        boundElsewhere = bv::makeGLContextCurrent(contexts.first);
        bv::makeGLContextCurrent(nullptr);
    }).join();
    EXPECT_TRUE(boundElsewhere);

    // A pointer that is no context of this layer is refused.
    int notAContext = 0;
    EXPECT_FALSE(bv::makeGLContextCurrent(reinterpret_cast<OpenGLContextWrapper*>(&notAContext)));
    EXPECT_EQ(bv::createSharedGLContext(reinterpret_cast<OpenGLContextWrapper*>(&notAContext)), nullptr);
}

TEST(GLContext, ForgetsABindingChangedBelowTheLayer)
{
    ContextPair contexts;
    if (!contexts.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_TRUE(bv::makeGLContextCurrent(contexts.first));
    // Code that switches contexts through the platform layer directly.
    kvegl::HiddenGLContext::setCurrent(nullptr);
    EXPECT_EQ(bv::currentGLContext(), nullptr);
    bool boundElsewhere = false;
    std::thread([&] {
        boundElsewhere = bv::makeGLContextCurrent(contexts.first);
        bv::makeGLContextCurrent(nullptr);
    }).join();
    EXPECT_TRUE(boundElsewhere) << "the stale record no longer blocks the context";
}

// A thread that ends with a context current (its work done, the context never released) leaves
// it free for other threads to bind and to destroy.
TEST(GLContext, AThreadThatEndsReleasesItsContext)
{
    ContextPair contexts;
    if (!contexts.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bool bound = false;
    std::thread([&] { bound = bv::makeGLContextCurrent(contexts.first); }).join();
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bv::makeGLContextCurrent(contexts.first)) << "taken over from the ended thread";
    EXPECT_EQ(bv::currentGLContext(), contexts.first);
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
    ASSERT_TRUE(bv::makeGLContextCurrent(nullptr));

    // Through the public handles, and a handle that goes after its thread ended.
    auto context = KV::CreateOpenGLContext();
    ASSERT_NE(context, nullptr);
    std::thread([&] { bound = KV::SetCurrentOpenGLContext(context.get()); }).join();
    ASSERT_TRUE(bound);
    EXPECT_TRUE(KV::SetCurrentOpenGLContext(context.get()));
    EXPECT_EQ(KV::GetCurrentGLContext(), context.get());
    context.reset();
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr) << "released with its handle";
}

TEST(GLContext, TwoThreadsWithSharingContextsSeeOneTexture)
{
    ContextPair contexts;
    if (!contexts.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const std::array<uint8_t, 8> texels = {10, 20, 30, 255, 200, 150, 100, 50};
    uint32_t texture = 0;
    std::thread([&] {
        ASSERT_TRUE(bv::makeGLContextCurrent(contexts.first));
        bv::TextureObject holder;
        ASSERT_TRUE(holder.allocate(2, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST));
        ASSERT_TRUE(holder.upload(texels.data()));
        glFinish();
        texture = holder.glId(); // kept alive: the holder does not delete on destruction
        bv::makeGLContextCurrent(nullptr);
    }).join();
    ASSERT_NE(texture, 0u);
    std::array<uint8_t, 8> seen{};
    std::thread([&] {
        ASSERT_TRUE(bv::makeGLContextCurrent(contexts.second));
        seen = readTwoTexels(texture);
        glDeleteTextures(1, &texture);
        bv::makeGLContextCurrent(nullptr);
    }).join();
    EXPECT_EQ(seen, texels);
}

TEST(GLContext, PublicContextsAreMadeBoundAndReleased)
{
    auto first = KV::CreateOpenGLContext();
    if (!first)
        GTEST_SKIP() << "no OpenGL on this machine";
    auto second = KV::CreateOpenGLContext(first.get());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr);
    ASSERT_TRUE(KV::SetCurrentOpenGLContext(second.get()));
    EXPECT_EQ(KV::GetCurrentGLContext(), second.get());

    // A texture made in one is seen by the other.
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const std::array<uint8_t, 8> texels = {1, 2, 3, 4, 5, 6, 7, 8};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glFinish();
    ASSERT_TRUE(KV::SetCurrentOpenGLContext(first.get()));
    EXPECT_EQ(readTwoTexels(texture), texels);
    glDeleteTextures(1, &texture);

    bool boundElsewhere = true;
    std::thread([&] { boundElsewhere = KV::SetCurrentOpenGLContext(first.get()); }).join();
    EXPECT_FALSE(boundElsewhere);

    // Releasing the current context unbinds it.
    first.reset();
    EXPECT_EQ(KV::GetCurrentGLContext(), nullptr);
    EXPECT_TRUE(KV::SetCurrentOpenGLContext(nullptr));
}
