// The latency line of frame creation on the head-up display, with a recording sink.

#include "base/visual/VisualLogger.h"
#include "calibration/live/CreationLatency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bv::CreationLatency;

// Feeds timed latency samples to CreationLatency and checks both the text it returns and what
// reaches the head-up display. The display side runs through the VisualLogger singleton, so the
// fixture installs its own sink before each test and removes it afterwards. Samples add up in a
// window until one closes it, which yields the line and starts the next window.
struct Line {
    std::string value, key, window;
};

class RecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        lines.push_back({value, key, window});
    }
    std::vector<Line> lines;
};

class CreationLatencyTest : public ::testing::Test
{
protected:
    CreationLatencyTest() { bv::VisualLogger::instance().setSink(&sink); }
    ~CreationLatencyTest() override
    {
        // The logger holds a pointer to a member of this fixture, so it is detached while the sink
        // still exists. Resetting the verbosity keeps one test's level out of the next.
        bv::VisualLogger::instance().setSink(nullptr);
        bv::VisualLogger::instance().setVerbosity(0);
    }
    RecordingSink sink;
};

// Eleven frames 0.1 s apart with the given latencies; the eleventh completes the window.
std::string feedWindow(CreationLatency& latency, double start, double slowest)
{
    std::string line;
    for (int i = 0; i <= 11; ++i) {
        // Times and latencies are in seconds. Sample 5 alone differs; despite its name, slowest
        // may also be the minimum, as in the stereo case.
        const std::string text = latency.addSample(start + 0.1 * i, i == 5 ? slowest : 0.004);
        if (!text.empty()) {
            EXPECT_TRUE(line.empty()) << "two lines in one window";
            EXPECT_EQ(i, 11);
            line = text;
        }
    }
    return line;
}

TEST_F(CreationLatencyTest, LinesAndTheRedMark)
{
    bv::VisualLogger::instance().setVerbosity(1);
    struct Case {
        CreationLatency::Format format;
        const char* key;
        double slowest;
        std::string expected;
    };
    // Twelve samples over 1.1 s give 10.9 FPS, and (11 · 4 + 10) / 12 = 4.5 ms on average. A
    // maximum of exactly 10 ms stays unmarked; 10.1 ms turns the line red.
    const std::vector<Case> cases = {
        {CreationLatency::Format::Visible, "visibleFrameCreation", 0.01,
         "[FPS: 10.9, Lat: 4.5 Avg / 4.0 Min / 10.0 Max (ms)]"},
        {CreationLatency::Format::Visible, "visibleFrameCreation", 0.0101,
         "%RED%[FPS: 10.9, Lat: 4.5 Avg / 4.0 Min / 10.1 Max (ms)]"},
        {CreationLatency::Format::Stereo, "stereoFrameCreation", 0.002,
         "[FPS = 10.9, Avg/Min/Max Lat = 3.8ms / 2.0ms / 4.0ms]"},
    };
    for (const Case& c : cases) {
        sink.lines.clear();
        CreationLatency latency(c.key, c.format);
        EXPECT_EQ(feedWindow(latency, 100.0, c.slowest), c.expected);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0].value, c.expected);
        EXPECT_EQ(sink.lines[0].key, c.key);
        EXPECT_EQ(sink.lines[0].window, "PontraEngine HUD");
        EXPECT_EQ(latency.statistics().count, 0);
    }
}

TEST_F(CreationLatencyTest, QuietVerbosityStillStartsANewWindow)
{
    bv::VisualLogger::instance().setVerbosity(0);
    CreationLatency latency("visibleFrameCreation", CreationLatency::Format::Visible);
    // The verbosity silences only the sink; the line is still returned.
    EXPECT_FALSE(feedWindow(latency, 5.0, 0.02).empty());
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(latency.statistics().count, 0);
    // The next window starts at the last sample of the previous one and carries only its frames.
    EXPECT_DOUBLE_EQ(latency.statistics().firstTimestamp, 6.1);
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(latency.addSample(6.1 + 0.1 * i, 0.003).empty()) << i;
    // The sample at 6.1 is not counted again: 11 samples over 1.1 s give 10.0 FPS, and the earlier
    // 20 ms is gone from the maximum.
    const std::string line = latency.addSample(7.2, 0.003);
    EXPECT_EQ(line, "[FPS: 10.0, Lat: 3.0 Avg / 3.0 Min / 3.0 Max (ms)]");
}

} // namespace
