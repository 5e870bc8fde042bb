// The window sink on recording windows: what each image kind shows, hiding and showing windows one
// by one and all at once, windows the user closes, and the queue under a fast producer.

#include "RecordingWindows.h"

#include "base/visual/VisualLogger.h"
#include "debug/visual/DepthColouring.h"

#include <KV/VisualLogging.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using kvdebugtest::RecordingSink;

// Pixels with an owner, rows `stride` bytes apart.
struct OwnedImage {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    bv::VisualImage view;

    OwnedImage(int width, int height, int64_t stride)
        : bytes(std::make_shared<std::vector<uint8_t>>(size_t(stride) * size_t(height), 0))
    {
        view.pixels = bytes->data();
        view.width = width;
        view.height = height;
        view.stride = stride;
        view.owner = bytes;
    }
    uint8_t* row(int y) { return bytes->data() + y * view.stride; }
};

OwnedImage rgbaOfOneColour(uint8_t r, uint8_t g, uint8_t b)
{
    OwnedImage image(1, 1, 4);
    const uint8_t pixel[4] = {r, g, b, 255};
    std::memcpy(image.row(0), pixel, 4);
    return image;
}

cv::Vec4b bgraAt(const cv::Mat& shown, int x, int y = 0) { return shown.at<cv::Vec4b>(y, x); }

TEST(WindowSink, DepthColoursAsOneTable)
{
    struct Case {
        float value;
        float scale;
        std::array<uint8_t, 4> rgba;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1000.0f, 0.001f, {0, 255, 0, 255}},   // 1 m: green
        {500.0f, 0.001f, {255, 0, 0, 255}},    // 0.5 m: red
        {nan, 0.001f, {255, 255, 255, 255}},   // missing: white
        {0.0f, 0.001f, {255, 255, 255, 255}},  // none: white
        {-3.0f, 0.001f, {255, 255, 255, 255}}, // behind: white
        {0.005f, 0.001f, {255, 255, 255, 255}}, // 0.000005 m: still white
        {200.0f, 0.001f, {0, 0, 0, 255}},      // nearer than 1/3 m: black
        {10000.0f, 0.001f, {0, 26, 230, 255}}, // 10 m: towards blue
        {2.0f, 1.0f, {0, 128, 128, 255}},      // metres already: 2 m
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::depthPixelColour(c.value, c.scale), c.rgba) << c.value << " × " << c.scale;

    // Through the sink: a strided depth image shows its colours as blue, green, red, alpha.
    RecordingSink recording;
    OwnedImage depth(4, 1, 32);
    const float values[4] = {1000.0f, 500.0f, nan, 0.0f};
    std::memcpy(depth.row(0), values, sizeof values);
    recording.sink->showDepthImage(depth.view, "Depth", 0.001f);
    ASSERT_TRUE(recording.windows->settle());
    const cv::Mat shown = recording.windows->window("Depth").shown;
    ASSERT_EQ(shown.type(), CV_8UC4);
    EXPECT_EQ(bgraAt(shown, 0), cv::Vec4b(0, 255, 0, 255));
    EXPECT_EQ(bgraAt(shown, 1), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(bgraAt(shown, 2), cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(bgraAt(shown, 3), cv::Vec4b(255, 255, 255, 255));
}

TEST(WindowSink, ImageKindsReachTheirWindows)
{
    RecordingSink recording;
    // Two rows with padding; grey and RGB bytes go as they come, RGBA becomes BGRA.
    OwnedImage grey(2, 2, 5);
    grey.row(0)[0] = 10, grey.row(0)[1] = 20, grey.row(1)[0] = 30, grey.row(1)[1] = 40;
    OwnedImage rgb(1, 2, 7);
    const uint8_t rgbRows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    std::memcpy(rgb.row(0), rgbRows[0], 3);
    std::memcpy(rgb.row(1), rgbRows[1], 3);
    OwnedImage rgba = rgbaOfOneColour(200, 100, 50);
    // Without an owner the sink copies the pixels before the call returns.
    std::vector<uint8_t> transient = {7, 8, 9};
    bv::VisualImage borrowed;
    borrowed.pixels = transient.data();
    borrowed.width = 3;
    borrowed.height = 1;
    borrowed.stride = 3;

    recording.sink->showGrayImage(grey.view, "Grey");
    recording.sink->showRgbImage(rgb.view, "Rgb");
    recording.sink->showRgbaImage(rgba.view, "Rgba");
    recording.sink->showGrayImage(borrowed, "Borrowed");
    transient.assign(3, 0);
    ASSERT_TRUE(recording.windows->settle());

    const cv::Mat g = recording.windows->window("Grey").shown;
    ASSERT_EQ(g.type(), CV_8UC1);
    EXPECT_EQ(g.at<uint8_t>(0, 1), 20);
    EXPECT_EQ(g.at<uint8_t>(1, 0), 30);
    const cv::Mat c = recording.windows->window("Rgb").shown;
    ASSERT_EQ(c.type(), CV_8UC3);
    EXPECT_EQ(c.at<cv::Vec3b>(1, 0), cv::Vec3b(4, 5, 6));
    EXPECT_EQ(bgraAt(recording.windows->window("Rgba").shown, 0), cv::Vec4b(50, 100, 200, 255));
    const cv::Mat b = recording.windows->window("Borrowed").shown;
    EXPECT_EQ(b.at<uint8_t>(0, 2), 9);

    // An image whose rows overlap (stride below the row) is refused.
    bv::VisualImage overlapping = rgba.view;
    overlapping.stride = 3;
    recording.sink->showRgbaImage(overlapping, "Overlapping");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Overlapping").shows, 0);
}

TEST(WindowSink, HidingAndShowingOneWindowAtATime)
{
    RecordingSink recording;
    bv::WindowVisualLogSink& sink = *recording.sink;
    const OwnedImage image = rgbaOfOneColour(1, 2, 3);
    sink.showRgbaImage(image.view, "Depth");
    sink.showRgbaImage(image.view, "Other");
    ASSERT_TRUE(recording.windows->settle());

    // Hiding 0, then 1: the depth window goes; with both special windows hidden every window's
    // images are dropped.
    sink.hideWindow(0);
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_FALSE(recording.windows->window("Depth").open);
    sink.showRgbaImage(image.view, "Other");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Other").shows, 2); // only the depth window is hidden
    sink.hideWindow(1);
    sink.showRgbaImage(image.view, "Other");
    sink.showRgbaImage(image.view, "Depth");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Other").shows, 2);
    EXPECT_EQ(recording.windows->window("Depth").shows, 1);

    // Showing id 5 only clears the hidden flag: other windows show again, "Depth" stays hidden.
    sink.showWindow(5);
    sink.showRgbaImage(image.view, "Other");
    sink.showRgbaImage(image.view, "Depth");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Other").shows, 3);
    EXPECT_EQ(recording.windows->window("Depth").shows, 1);
    EXPECT_FALSE(recording.windows->window("Depth").open);

    // Showing id 0 reopens "Depth" with its stored image.
    sink.showWindow(0);
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_TRUE(recording.windows->window("Depth").open);
    EXPECT_EQ(recording.windows->window("Depth").shows, 2);
    EXPECT_EQ(bgraAt(recording.windows->window("Depth").shown, 0), cv::Vec4b(3, 2, 1, 255));
}

TEST(WindowSink, HideAllTwiceReachesTheSinkOnce)
{
    RecordingSink recording;
    // The process-wide logger points at the sink for this test only, then at what it pointed at
    // before (the window sink, once an earlier case of the program installed it).
    struct Installed {
        bv::VisualLogSink* previous = bv::VisualLogger::instance().sink();
        explicit Installed(bv::VisualLogSink* sink) { bv::VisualLogger::instance().setSink(sink); }
        ~Installed()
        {
            KV::showAllVisualLoggingWindows();
            bv::VisualLogger::instance().setSink(previous);
        }
    } installed(recording.sink.get());
    const OwnedImage image = rgbaOfOneColour(9, 9, 9);
    bv::VisualLogger::instance().showRgbaImage(image.view, "Shown");
    ASSERT_TRUE(recording.windows->settle());

    KV::hideAllVisualLoggingWindows();
    KV::hideAllVisualLoggingWindows();
    EXPECT_FALSE(KV::areVisualLoggingWindowsShown());
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Shown").destroys, 1);
    EXPECT_FALSE(recording.windows->window("Shown").open);

    KV::showAllVisualLoggingWindows();
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_TRUE(recording.windows->window("Shown").open);
    EXPECT_EQ(recording.windows->window("Shown").shows, 2);
}

TEST(WindowSink, ClosedWindowsReopenByKind)
{
    RecordingSink recording;
    bv::WindowVisualLogSink& sink = *recording.sink;
    const OwnedImage first = rgbaOfOneColour(10, 0, 0);
    const OwnedImage second = rgbaOfOneColour(20, 0, 0);
    const OwnedImage third = rgbaOfOneColour(30, 0, 0);
    OwnedImage grey(1, 1, 1);
    sink.showRgbaImage(first.view, "Rgba");
    sink.showGrayImage(grey.view, "Grey");
    ASSERT_TRUE(recording.windows->settle());
    recording.windows->closeByUser("Rgba");
    recording.windows->closeByUser("Grey");

    // The RGBA window stays closed; the grey one reopens with its next image.
    sink.showRgbaImage(second.view, "Rgba");
    sink.showGrayImage(grey.view, "Grey");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_FALSE(recording.windows->window("Rgba").open);
    EXPECT_EQ(recording.windows->window("Rgba").shows, 1);
    EXPECT_TRUE(recording.windows->window("Grey").open);

    // Show-all opens it with the stored image; later images show again.
    sink.hideAllWindows();
    sink.showAllWindows();
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_TRUE(recording.windows->window("Rgba").open);
    EXPECT_EQ(bgraAt(recording.windows->window("Rgba").shown, 0)[2], 10);
    sink.showRgbaImage(third.view, "Rgba");
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(bgraAt(recording.windows->window("Rgba").shown, 0)[2], 30);
}

TEST(WindowSink, ImagesForOneWindowCoalesceWhileTheWorkerIsBusy)
{
    RecordingSink recording;
    bv::WindowVisualLogSink& sink = *recording.sink;
    ASSERT_TRUE(recording.windows->hold());

    // 1,000 images for one window leave one task, holding the newest image; the ones it replaced
    // are released at once.
    std::weak_ptr<std::vector<uint8_t>> replaced;
    for (int i = 0; i < 1000; ++i) {
        const OwnedImage image = rgbaOfOneColour(uint8_t(i % 256), uint8_t(i / 256), 0);
        if (i == 500)
            replaced = image.bytes;
        sink.showRgbaImage(image.view, "Busy");
    }
    EXPECT_EQ(sink.pendingTaskCount(), 1u);
    EXPECT_TRUE(replaced.expired());
    recording.windows->release();
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(recording.windows->window("Busy").shows, 1);
    EXPECT_EQ(bgraAt(recording.windows->window("Busy").shown, 0), cv::Vec4b(0, 3, 231, 255));
    ASSERT_TRUE(recording.windows->hold());

    // Text and window tasks queue in order; an image after a window task does not overtake it.
    sink.logValue("1", "Key", "Panel");
    sink.logValue("2", "Key", "Panel");
    sink.hideWindow(0);
    const OwnedImage afterHide = rgbaOfOneColour(1, 1, 1);
    sink.showRgbaImage(afterHide.view, "Busy");
    sink.showRgbaImage(afterHide.view, "Busy");
    EXPECT_EQ(sink.pendingTaskCount(), 4u);

    recording.windows->release();
    ASSERT_TRUE(recording.windows->settle());
    EXPECT_EQ(sink.pendingTaskCount(), 0u);
    EXPECT_EQ(recording.windows->window("Busy").shows, 2);
    EXPECT_EQ(bgraAt(recording.windows->window("Busy").shown, 0), cv::Vec4b(1, 1, 1, 255));
    EXPECT_FALSE(recording.windows->window("Panel").open); // panels without a layout draw nothing
}

} // namespace
