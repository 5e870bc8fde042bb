#include <ntk/gui/direct_image_window_manager.h>
#include <ntk/gui/image_widget.h>
#include <ntk/gui/image_window.h>
#include <ntk/image/qimage_conversions.h>

#include <opencv2/core.hpp>

#include <QApplication>
#include <QHash>
#include <QMouseEvent>
#include <QStatusBar>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct App
{
    App() : argc(1), app(argc, argv) {}
    char name[8] = "prog";
    char* argv[2] = {name, nullptr};
    int argc;
    QApplication app;
};

QRgb pixelOf(ntk::ImageWindow* window, int x, int y)
{
    return window->imageWidget()->image().pixel(x, y);
}

// Two different names whose 32-bit Qt hashes are equal (found by a birthday search). The search
// allocates once per round (the names are short strings): sanitized builds record a full stack
// for each allocation of this program.
std::pair<std::string, std::string> collidingNames()
{
    const auto nameOf = [](int i) { return "window-" + std::to_string(i); };
    std::vector<std::pair<uint, int>> hashes;
    for (int count = 1 << 16;; count *= 2) {
        hashes.clear();
        hashes.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            const std::string name = nameOf(i);
            // What qHash(QByteArray, seed) computes, without making a QByteArray.
            hashes.emplace_back(qHashBits(name.data(), name.size(), 0), i);
        }
        std::sort(hashes.begin(), hashes.end());
        const auto equal = std::adjacent_find(hashes.begin(), hashes.end(),
                                              [](const auto& a, const auto& b) { return a.first == b.first; });
        if (equal != hashes.end())
            return {nameOf(equal->second), nameOf(std::next(equal)->second)};
    }
}

} // namespace

TEST(DebugImageWindows, WorkerImagesOpenOneWindowPerNameOnTheGuiThread)
{
    App app;
    ntk::DirectImageWindowManager& manager = ntk::DirectImageWindowManager::instance();
    // Plain variables rather than a structured binding: the lambdas below capture them.
    const std::pair<std::string, std::string> names = collidingNames();
    const std::string& first = names.first;
    const std::string& second = names.second;
    ASSERT_EQ(qHash(QByteArray::fromStdString(first), 0), qHash(QByteArray::fromStdString(second), 0));
    std::thread worker([&] {
        manager.showImage("depth", cv::Mat1b(48, 64, uchar(10)));
        manager.showImage("depth", cv::Mat1b(48, 64, uchar(200))); // replaces the first
        manager.showImage(first, cv::Mat3b(10, 10, cv::Vec3b(255, 0, 0)));
        manager.showImage(second, cv::Mat3b(10, 10, cv::Vec3b(0, 0, 255)));
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.window(second) != nullptr; }, 5000));

    ntk::ImageWindow* depth = manager.window("depth");
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->windowTitle(), "depth");
    EXPECT_TRUE(depth->isVisible());
    EXPECT_EQ(pixelOf(depth, 5, 5), qRgb(200, 200, 200));
    EXPECT_TRUE(depth->imageWidget()->ratioKeeping());
    // Equal hashes never share a slot: both names show their own image.
    EXPECT_EQ(pixelOf(manager.window(first), 0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(pixelOf(manager.window(second), 0, 0), qRgb(255, 0, 0));

    // A later image reuses the window; an unsupported pixel type shows it but keeps the content.
    manager.showImage("depth", cv::Mat_<uint16_t>(48, 64, uint16_t(1000)));
    depth->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return depth->isVisible(); }, 5000));
    EXPECT_EQ(manager.window("depth"), depth);
    EXPECT_EQ(pixelOf(depth, 5, 5), qRgb(200, 200, 200));

    // The status bar reports the image pixel under the mouse.
    depth->onImageMouseMoved(12, 34);
    EXPECT_EQ(depth->statusBar()->currentMessage(), "(12, 34)");
}

TEST(DebugImageWindows, ConversionsMapEachPixelType)
{
    QImage image;
    EXPECT_TRUE(ntk::matToQImageFloat(image, cv::Mat1f(2, 2, 5.0f)));
    EXPECT_EQ(image.pixel(1, 1), qRgb(0, 0, 0)); // all values equal: black
    const double lo = 3.0, hi = 3.0;
    EXPECT_FALSE(ntk::matToQImageFloat(image, cv::Mat1f(2, 2, 9.0f), &lo, &hi)); // reused
    EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
    const double low = 0.0, high = 10.0;
    cv::Mat1f values(1, 4);
    values << -5.0f, 5.0f, 10.0f, 20.0f;
    EXPECT_TRUE(ntk::matToQImageFloat(image, values, &low, &high));
    EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));       // clamped
    EXPECT_EQ(image.pixel(1, 0), qRgb(127, 127, 127)); // truncated
    EXPECT_EQ(image.pixel(3, 0), qRgb(255, 255, 255)); // clamped
    EXPECT_TRUE(ntk::matToQImageBgr(image, cv::Mat3b(1, 1, cv::Vec3b(1, 2, 3))));
    EXPECT_EQ(image.pixel(0, 0), qRgba(3, 2, 1, 255));
    EXPECT_TRUE(ntk::matToQImageGray(image, cv::Mat1b(2, 1, uchar(7))));
    EXPECT_EQ(image.pixel(0, 1), qRgb(7, 7, 7));
}

TEST(DebugImageWindows, WidgetGeometryFollowsTheImage)
{
    App app;
    struct Case
    {
        QSize image;
        int width;
        int heightForWidth;
        QSize minimum;
    };
    const Case cases[] = {
        {{640, 480}, 400, 300, {80, 60}},
        {{480, 640}, 400, 533, {60, 80}},
        {{100, 60}, 100, 60, {12, 7}},
    };
    for (const Case& c : cases) {
        ntk::ImageWidget widget;
        widget.setRatioKeeping(true);
        widget.setImage(cv::Mat1b(c.image.height(), c.image.width(), uchar(0)));
        EXPECT_EQ(widget.heightForWidth(c.width), c.heightForWidth);
        EXPECT_EQ(widget.minimumSizeHint(), c.minimum);
        EXPECT_EQ(widget.sizeHint(), c.image);
    }

    ntk::ImageWidget widget;
    widget.setRatioKeeping(true);
    widget.setImage(cv::Mat1b(100, 100, uchar(0)));
    widget.resize(200, 100);
    const QRect target = widget.imageTargetRect();
    EXPECT_EQ(target.left(), 50);
    EXPECT_EQ(target.right(), 149);
    EXPECT_EQ(target.top(), 0);
    EXPECT_EQ(target.bottom(), 99);

    ntk::ImageWidget wide;
    wide.setImage(cv::Mat1b(480, 640, uchar(0)));
    wide.resize(200, 100);
    QSignalSpy moved(&wide, &ntk::ImageWidget::mouseMoved);
    // Without mouse tracking, moves arrive while a button is held.
    QMouseEvent move(QEvent::MouseMove, QPointF(99, 50), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&wide, &move);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved[0][0].toInt(), 316);
    EXPECT_EQ(moved[0][1].toInt(), 240);
}
