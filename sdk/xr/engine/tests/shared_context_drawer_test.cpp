/*
 * Checks a drawer built without and with a GL context: both start with two blocks of NaN values,
 * but a line shader exists with a context and is null without one. The second test is skipped
 * where no context can be made.
 */
#include "xr/engine/SharedContextDrawer.h"

#include "render/gl/GLContext.h"
#include "render/shaders/MeshShaders.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

void expectUnsetBlocks(PE::SharedContextDrawer& drawer)
{
    for (float v : drawer.firstBlock())
        EXPECT_TRUE(std::isnan(v));
    for (float v : drawer.secondBlock())
        EXPECT_TRUE(std::isnan(v));
}

TEST(SharedContextDrawer, WithoutContextBuildsNothing)
{
    PE::SharedContextDrawer drawer(nullptr);
    expectUnsetBlocks(drawer);
    EXPECT_EQ(drawer.lineShader(), nullptr);
    EXPECT_EQ(bv::currentGLContext(), nullptr);
}

// On a context: the program is built there and deleted there, and the thread's context (none
// here) is current again after each step.
TEST(SharedContextDrawer, BuildsAndDeletesItsProgramOnItsContext)
{
    bv::OpenGLContextWrapper* context = bv::createSharedGLContext(nullptr);
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    {
        // The inner scope ends the drawer before destroyGLContext runs, because deleting its
        // program still needs the context to exist.
        PE::SharedContextDrawer drawer(context);
        expectUnsetBlocks(drawer);
        ASSERT_NE(drawer.lineShader(), nullptr);
        EXPECT_TRUE(drawer.lineShader()->initialised);
        EXPECT_NE(drawer.lineShader()->program, 0u);
        EXPECT_EQ(bv::currentGLContext(), nullptr);
    }
    EXPECT_EQ(bv::currentGLContext(), nullptr);
    bv::destroyGLContext(context);
    EXPECT_EQ(context, nullptr);
}

} // namespace
