// The colouring GL tests' program: a Qt GUI application on the main thread, whose event loop
// serves the offscreen surfaces that the task thread asks for.

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
