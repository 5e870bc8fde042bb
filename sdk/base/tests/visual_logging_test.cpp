#include "base/visual/VisualLogger.h"

#include <KV/VisualLogging.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what reaches it.
class RecordingSink : public bv::VisualLogSink
{
public:
    std::vector<std::string> calls;
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        calls.push_back("value " + value + " " + key + " " + window);
    }
    void showRgbImage(const bv::VisualImage& image, const std::string& label) override
    {
        calls.push_back("rgb " + label + " " + std::to_string(image.width));
    }
    void showRgbaImage(const bv::VisualImage& image, const std::string& label) override
    {
        calls.push_back("rgba " + label + " " + std::to_string(image.width));
    }
    void showGrayImage(const bv::VisualImage& image, const std::string& label) override
    {
        calls.push_back("grey " + label + " " + std::to_string(image.width));
    }
    void showDepthImage(const bv::VisualImage& image, const std::string& label,
                        float scale) override
    {
        calls.push_back("depth " + label + " " + std::to_string(image.width) + " " +
                        std::to_string(scale));
    }
    void hideWindow(int window) override { calls.push_back("hide " + std::to_string(window)); }
    void showWindow(int window) override { calls.push_back("show " + std::to_string(window)); }
    void hideAllWindows() override { calls.push_back("hide all"); }
    void showAllWindows() override { calls.push_back("show all"); }
};

// Each test leaves the process-wide logger as it found it: no sink, windows shown, verbosity 0.
class VisualLoggingTest : public testing::Test
{
protected:
    void TearDown() override
    {
        bv::VisualLogger::instance().setSink(nullptr);
        KV::showAllVisualLoggingWindows();
        KV::setVisualLoggingVerbosity(0);
    }
};

TEST_F(VisualLoggingTest, VerbosityAcceptsZeroToThree)
{
    struct Case
    {
        int value;
        bool accepted;
        int verbosityAfter;
    };
    const Case cases[] = {{3, true, 3}, {4, false, 3}, {-1, false, 3}, {0, true, 0}, {1 << 30, false, 0}, {2, true, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(KV::setVisualLoggingVerbosity(c.value), c.accepted) << c.value;
        EXPECT_EQ(bv::VisualLogger::instance().verbosity(), c.verbosityAfter) << c.value;
    }
}

TEST_F(VisualLoggingTest, HideAndShowAllWorkWithAndWithoutSink)
{
    // Without a sink the flag still follows.
    EXPECT_TRUE(KV::areVisualLoggingWindowsShown());
    KV::hideAllVisualLoggingWindows();
    EXPECT_FALSE(KV::areVisualLoggingWindowsShown());
    KV::hideVisualLoggingWindow(0); // nothing to forward to
    KV::showAllVisualLoggingWindows();
    EXPECT_TRUE(KV::areVisualLoggingWindowsShown());

    // With a sink: repeated hides reach it once; one-window switches pass through and leave the
    // all-hidden flag alone.
    RecordingSink sink;
    bv::VisualLogger::instance().setSink(&sink);
    KV::hideAllVisualLoggingWindows();
    KV::hideAllVisualLoggingWindows();
    KV::showVisualLoggingWindow(1);
    EXPECT_FALSE(KV::areVisualLoggingWindowsShown());
    KV::showAllVisualLoggingWindows();
    KV::showAllVisualLoggingWindows();
    KV::hideVisualLoggingWindow(0);
    EXPECT_TRUE(KV::areVisualLoggingWindowsShown());
    bv::VisualLogger::instance().logValue("31.2", "__TrackerFPS", "PontraEngine HUD");
    const std::vector<std::string> expected = {"hide all", "show 1", "show all", "hide 0",
                                               "value 31.2 __TrackerFPS PontraEngine HUD"};
    EXPECT_EQ(sink.calls, expected);

    // The flag survives a change of sink.
    KV::hideAllVisualLoggingWindows();
    RecordingSink other;
    bv::VisualLogger::instance().setSink(&other);
    EXPECT_FALSE(KV::areVisualLoggingWindowsShown());
}

TEST_F(VisualLoggingTest, ImagesReachTheSinkOnlyWhenThereIsOneAndAnImage)
{
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(2 * 1 * 4, 7);
    bv::VisualImage image;
    image.pixels = pixels->data();
    image.width = 2;
    image.height = 1;
    image.stride = 8;
    image.owner = pixels;

    // No sink: every call releases its arguments without keeping the owner.
    logger.showGrayImage(image, "Grey");
    logger.showDepthImage(image, "Depth", 0.001f);
    image.owner.reset();
    EXPECT_EQ(pixels.use_count(), 1);

    // With a sink: each kind goes to its own operation; images without pixels or size do not.
    RecordingSink sink;
    logger.setSink(&sink);
    bv::VisualImage noPixels = image;
    noPixels.pixels = nullptr;
    bv::VisualImage noRows = image;
    noRows.height = 0;
    bv::VisualImage noColumns = image;
    noColumns.width = 0;
    for (const bv::VisualImage* empty : {&noPixels, &noRows, &noColumns}) {
        logger.showRgbImage(*empty, "E");
        logger.showRgbaImage(*empty, "E");
        logger.showGrayImage(*empty, "E");
        logger.showDepthImage(*empty, "E", 1.0f);
    }
    logger.showRgbImage(image, "Rgb");
    logger.showRgbaImage(image, "Rgba");
    logger.showGrayImage(image, "Grey");
    logger.showDepthImage(image, "Depth", 0.5f);
    const std::vector<std::string> expected = {"rgb Rgb 2", "rgba Rgba 2", "grey Grey 2",
                                               "depth Depth 2 0.500000"};
    EXPECT_EQ(sink.calls, expected);
}

TEST_F(VisualLoggingTest, InitializationCreatesOneWindowSink)
{
    // No window sink registered yet: nothing is installed, and a later call tries again.
    bv::resetWindowVisualLogSink();
    bv::setWindowVisualLogSinkFactory(nullptr);
    KV::initializeVisualLogging();
    EXPECT_EQ(bv::VisualLogger::instance().sink(), nullptr);

    std::atomic<int> created{0};
    bv::setWindowVisualLogSinkFactory([&created] {
        ++created;
        return std::make_unique<RecordingSink>();
    });
    KV::initializeVisualLogging();
    KV::initializeVisualLogging();
    EXPECT_EQ(created.load(), 1);
    EXPECT_NE(bv::VisualLogger::instance().sink(), nullptr);

    // The factory refers to this test's counter: neither it nor its sink outlives the test.
    bv::resetWindowVisualLogSink();
    bv::setWindowVisualLogSinkFactory(nullptr);
    EXPECT_EQ(bv::VisualLogger::instance().sink(), nullptr);
}

} // namespace
