// The background step of the keyframe job: the defaults extract no lines and time nothing, lines
// extracted for keyframes are timed (and live lines made again in mode 2), the process-wide monitor
// reports on the HUD once its samples span more than 2 seconds and stays consistent while two
// Worlds' jobs time at once; which keyframes still need their features prepared.

#include "keyframe_road_fixture.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/KeyframeJob.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"
#include "base/visual/VisualLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyframe_job_test {

using bv::slam::Frame;
using keyframe_road_fixture::gridKeypoints;
using keyframe_road_fixture::makeFrame;
using keyframe_road_fixture::slotOf;
using bv::SparseConfig;
using bv::slam::KeyframeJobState;
using bv::slam::World;

struct HudLine {
    std::string value, key, window;
};

class RecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({value, key, window});
    }
    std::mutex mutex;
    std::vector<HudLine> lines;
};

class KeyframeJob : public ::testing::Test
{
protected:
    // The line-extraction monitor is the process's: every case starts with it empty and leaves it
    // so, whatever ran before it in the same program (a window another case began, time stamps
    // ahead of the clock).
    KeyframeJob()
    {
        bv::slam::resetLineExtractMonitor();
        bv::VisualLogger::instance().setSink(&sink);
        bv::VisualLogger::instance().setVerbosity(1);
    }
    ~KeyframeJob() override
    {
        bv::VisualLogger::instance().setVerbosity(0);
        bv::VisualLogger::instance().setSink(nullptr);
        bv::slam::resetLineExtractMonitor();
    }
    std::shared_ptr<KeyframeJobState> state()
    {
        auto job = std::make_shared<KeyframeJobState>();
        job->config = config;
        job->keyframeSlot = slotOf(makeFrame(1, 1.0, gridKeypoints(40, [](size_t) { return 2.0; })), 1);
        job->world = &world;
        return job;
    }
    double samples() const { return bv::slam::lineExtractMonitor().count; }
    // Every sample moves the monitor's last time stamp (a reset keeps it).
    double lastSampleTime() const { return bv::slam::lineExtractMonitor().lastTimestamp; }

    RecordingSink sink;
    SparseConfig config;
    World world{config};
};

TEST_F(KeyframeJob, LinesAreExtractedAndTimedOnlyWhenKeyframesTakeThem)
{
    struct Case {
        bool lineFeatures, liveLines;
        int32_t mode;
        bool timed;
    };
    // The reports are judged only while this case's window spans no more than the interval.
    const double windowStart = bv::nowInSeconds();
    for (const Case& c : std::vector<Case>{{false, false, 0, false},
                                           {true, false, 0, true},
                                           {true, true, 1, false},
                                           {false, true, 2, true}}) {
        config.lineFeatures() = c.lineFeatures;
        config.liveLineExtraction = c.liveLines;
        config.lineExtractionMode = c.mode;
        auto job = state();
        job->keyframeSlot->matchesC.resize(3);
        const double before = lastSampleTime();
        const auto out = bv::slam::runKeyframeJobStep(job);
        EXPECT_EQ(out, job) << "the state goes on to the consumer";
        const double after = lastSampleTime();
        EXPECT_EQ(!(after == before || (std::isnan(after) && std::isnan(before))), c.timed)
            << "lines " << c.lineFeatures << " live " << c.liveLines << " mode " << c.mode;
        EXPECT_EQ(job->keyframeSlot->matchesC.empty(), c.liveLines && c.mode == 2)
            << "live lines are made again in mode 2";
        EXPECT_NE(job->keyframeSlot->frame->detectedKeypoints.descriptorIndex, nullptr)
            << "missing descriptor indexes are built";
    }
    // Under load the window can span more than the interval by now, and then a report is right.
    if (bv::nowInSeconds() - windowStart > bv::slam::kLineExtractReportInterval)
        return;
    std::lock_guard<std::mutex> lock(sink.mutex);
    for (const HudLine& line : sink.lines)
        EXPECT_NE(line.key, bv::slam::kLineExtractHudKey) << "one sample each never reports";
}

TEST_F(KeyframeJob, HudReportAfterMoreThanTwoSecondsOfSamples)
{
    bv::RunningStatistics statistics;
    EXPECT_EQ(bv::slam::lineExtractTimingText(statistics), "[LineExtract Avg/Max=0.0ms/0.0ms]");
    statistics.addSample(1.0, 0.004);
    statistics.addSample(2.0, 0.006);
    EXPECT_EQ(bv::slam::lineExtractTimingText(statistics), "[LineExtract Avg/Max=5.0ms/6.0ms]");

    // A first sample starts the window.
    const double base = bv::nowInSeconds();
    bv::slam::recordLineExtractSample(base, base);
    bv::slam::recordLineExtractSample(base + 1.0 - 0.004, base + 1.0);
    bv::slam::recordLineExtractSample(base + 2.0 - 0.006, base + 2.0);
    EXPECT_TRUE(sink.lines.empty()) << "a span of exactly 2 s does not report";
    bv::RunningStatistics expected = bv::slam::lineExtractMonitor();
    expected.addSample(base + 2.5, 0.002);
    bv::slam::recordLineExtractSample(base + 2.5 - 0.002, base + 2.5);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].value, bv::slam::lineExtractTimingText(expected));
    EXPECT_EQ(sink.lines[0].key, "__TrackerSparseLE");
    EXPECT_EQ(sink.lines[0].window, "PontraEngine HUD");
    EXPECT_EQ(samples(), 0.0) << "the monitor starts a new window";

    bv::VisualLogger::instance().setVerbosity(0);
    bv::slam::recordLineExtractSample(base + 5.0, base + 5.0);
    EXPECT_EQ(sink.lines.size(), 1u) << "nothing on the HUD below verbosity 1";
}

TEST_F(KeyframeJob, TwoWorldsTimeAtOnce)
{
    const double base = bv::nowInSeconds();
    const auto time = [base](int worker) {
        for (int i = 0; i < 500; ++i) {
            const double t = base + 0.001 * double(i) + 0.0001 * double(worker);
            bv::slam::recordLineExtractSample(t - 0.001, t);
        }
    };
    std::thread first(time, 0);
    std::thread second(time, 1);
    first.join();
    second.join();
    EXPECT_EQ(samples(), 1000.0);
}

TEST_F(KeyframeJob, FeaturePreparationIsLeftToKeyframesTrackedAgainstTheReference)
{
    auto slot = slotOf(makeFrame(1, 1.0, {}), 3);
    EXPECT_TRUE(bv::slam::needsKeyframeFeaturePreparation(*slot));
    slot->isTrackingReference = true;
    EXPECT_FALSE(bv::slam::needsKeyframeFeaturePreparation(*slot));
    slot->isTrackingReference = false;
    slot->frameState = 1;
    EXPECT_FALSE(bv::slam::needsKeyframeFeaturePreparation(*slot));
    slot->frameState = 3;
    slot->frame->cameras.resize(2); // records, none of them active
    for (Frame::ImageData& record : slot->frame->cameras)
        record.cameraRole = Frame::ImageData::kDefaultRole;
    EXPECT_FALSE(bv::slam::needsKeyframeFeaturePreparation(*slot));
}

} // namespace keyframe_job_test
