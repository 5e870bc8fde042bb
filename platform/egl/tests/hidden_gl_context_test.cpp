#include "egl/HiddenGLContext.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

using kvegl::HiddenGLContext;

namespace {

// Contexts need Mesa's surfaceless EGL; a machine without it makes none, which is allowed.
std::unique_ptr<HiddenGLContext> contextOrSkip()
{
    return HiddenGLContext::create();
}

} // namespace

TEST(HiddenGLContext, IsMadeCurrentQueriedAndReleasedOnItsThread)
{
    auto context = contextOrSkip();
    if (!context)
        GTEST_SKIP() << "no EGL surfaceless platform on this machine";
    EXPECT_EQ(HiddenGLContext::current(), nullptr);
    ASSERT_TRUE(context->makeCurrent());
    EXPECT_EQ(HiddenGLContext::current(), context.get());
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    EXPECT_GT(std::string(renderer).size(), 0u);

    // Another thread sees no context of its own.
    HiddenGLContext* seenElsewhere = context.get();
    std::thread([&] { seenElsewhere = HiddenGLContext::current(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);

    auto shared = HiddenGLContext::create(context.get());
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(HiddenGLContext::setCurrent(shared.get()));
    EXPECT_EQ(HiddenGLContext::current(), shared.get());
    // Releasing the current context unbinds it.
    shared.reset();
    EXPECT_EQ(HiddenGLContext::current(), nullptr);
    EXPECT_TRUE(HiddenGLContext::setCurrent(nullptr));
}

TEST(HiddenGLContext, IsADesktopContextWhicheverThreadMakesIt)
{
    auto first = contextOrSkip();
    if (!first)
        GTEST_SKIP() << "no EGL surfaceless platform on this machine";
    // The client API is per thread: a thread that never opened the display still gets OpenGL.
    std::string version;
    std::thread([&] {
        auto context = HiddenGLContext::create(first.get());
        if (!context || !context->makeCurrent())
            return;
        const char* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        version = text ? text : "";
        HiddenGLContext::setCurrent(nullptr);
    }).join();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version.find("OpenGL ES"), std::string::npos) << version;
}
