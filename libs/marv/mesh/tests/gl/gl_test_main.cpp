// The GL tests' program: a Qt application on the main thread whose event loop serves the
// offscreen surfaces that worker threads ask for.

#include "gl_test_support.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gltest {

void runOnWorker(const std::function<void()>& work)
{
    std::atomic<bool> done(false);
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
}

} // namespace gltest

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
