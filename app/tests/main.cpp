// Test main of the shell: the application and item tests need a window system with OpenGL, so the
// program starts its own Xvfb server before any test constructs an application.

#include <testsupport/VirtualDisplay.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (!testsupport::VirtualDisplay::useForQt(argc, argv)) {
        std::fprintf(stderr, "maravel_shell_tests: could not start Xvfb\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
