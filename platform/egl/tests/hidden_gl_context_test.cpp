/*
 * Exercises context creation, binding, lookup and release against a real EGL driver, on the main
 * thread and on short-lived worker threads. Each test skips when no context can be made. Worker
 * results travel through captured locals that are read after join.
 */
#include "egl/HiddenGLContext.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <thread>

using kvegl::HiddenGLContext;

namespace {

// Contexts need Mesa's surfaceless EGL; a machine without it makes none, which is allowed.
std::unique_ptr<HiddenGLContext> contextOrSkip()
{
    // GTEST_SKIP returns from the function it stands in, so a null result is passed on and each
    // test body does the skipping.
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
    // The variable starts non-null, so a null afterwards proves that the worker got its own
    // thread-local answer.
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

TEST(HiddenGLContext, ContextsMadeOnAnotherThreadAreDesktopGLContexts)
{
    auto first = contextOrSkip();
    if (!first)
        GTEST_SKIP() << "no EGL surfaceless platform on this machine";
    std::string version;
    bool reportedCurrent = false;
    std::thread([&] {
        // The display was opened on the main thread, and the API bound there does not carry over;
        // create has to bind desktop OpenGL again on this thread.
        auto made = HiddenGLContext::create(first.get());
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(made->makeCurrent());
        reportedCurrent = HiddenGLContext::current() == made.get();
        const char* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        version = text ? text : "";
        HiddenGLContext::setCurrent(nullptr);
    }).join();
    EXPECT_TRUE(reportedCurrent);
    // An OpenGL ES context would report "OpenGL ES ...".
    EXPECT_EQ(version.find("OpenGL ES"), std::string::npos) << version;
    EXPECT_FALSE(version.empty());
}
