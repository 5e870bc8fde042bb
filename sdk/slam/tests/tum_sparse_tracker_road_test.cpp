// Both recorded TUM stretches through the sparse tracker's frame road in visual-only mode, the
// recording's accelerometer handed over as events: the World creates a live frame for every
// frame, and every frame is reported with its status, state line and timing.

#include "tum_tracker_input.h"

#include "features/extractor/KeypointExtractor.h"
#include "frames/session/CaptureSessionSample.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/ImuFixture.h"
#include "kvtest/TumStretch.h"
#include "slam/frontend/LiveFrameCreation.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include "base/visual/VisualLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tum_sparse_tracker_road_test {

struct AccelerometerSample {
    double time;
    double a[3];
};

// Reads one sample per line as a time followed by three axis values. Blank lines and lines
// starting with '#' are skipped, and a line that does not yield four numbers is dropped without an
// error. A file that cannot be opened gives an empty vector, which the test later notices because
// no sample was handed over.
std::vector<AccelerometerSample> accelerometerLog(const std::string& directory)
{
    std::vector<AccelerometerSample> samples;
    std::ifstream log(directory + "/accelerometer.txt");
    std::string line;
    while (std::getline(log, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        AccelerometerSample s{};
        if (fields >> s.time >> s.a[0] >> s.a[1] >> s.a[2])
            samples.push_back(s);
    }
    return samples;
}

// Counts the values logged under the frame timing key and ignores other keys, so the test can tell
// that timing was logged without depending on the logged text.
class CountingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string&, const std::string& key, const std::string&) override
    {
        if (key == "__TSProcessFrameOnceInQueue")
            ++timingLines;
    }
    int timingLines = 0;
};

// Stands in for the tracker's clock: each call moves time on by 10 ms, so measured durations do
// not depend on the machine's speed. The value is not reset between stretches, so time keeps
// rising across both trackers.
double g_clock = 0.0;
double steppedClock()
{
    g_clock += 0.01;
    return g_clock;
}

TEST(TumSparseTrackerRoad, EveryFrameOfBothStretchesIsReported)
{
    CountingSink sink;
    bv::VisualLogger::instance().setSink(&sink);
    bv::VisualLogger::instance().setVerbosity(1);
    bv::SparseTracker::setRoadClock(&steppedClock);
    int stretches = 0;
    for (const std::string& directory :
         {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()}) {
        kvtest::TumStretch stretch;
        if (!stretch.open(directory))
            continue;
        ++stretches;
        // A fresh tracker and World per stretch make the frame ids restart, which the comparison
        // of the id with the loop index below relies on.
        bv::SparseConfig config;
        bv::SparseTracker tracker(config, nullptr);
        tracker.configure(true, true, 0, true, true); // visual only
        tracker.world()->trackedFeatureKinds = 1;
        tracker.world()->keypointExtractor = kvslam::keypointDetectorOf(
            std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
        bv::SparseFrameSteps steps;
        // The frame step is replaced by live frame creation alone. No map is started, which is why
        // the state stays "Uninitialized" and the pose frame id stays 0 in the checks below.
        steps.processFrameWithWindowRefinement = bv::slam::createLiveFrame;
        tracker.setFrameSteps(steps);

        const std::vector<AccelerometerSample> log = accelerometerLog(directory);
        size_t nextSample = 0;
        for (size_t i = 0; i < stretch.size(); ++i) {
            const kvtest::TumFrameFiles& files = stretch.frame(i);
            // Merges the two recordings by time: samples up to and including the colour time go in
            // before that frame. The cursor lives outside the frame loop, so no sample is sent
            // twice. With frames at 1.00 and 1.03 and samples at 0.99, 1.00 and 1.02, the first
            // frame is preceded by two samples and the second by one.
            for (; nextSample < log.size() && log[nextSample].time <= files.colourTime; ++nextSample) {
                const AccelerometerSample& s = log[nextSample];
                tracker.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(
                    kvtest::ImuFixture::imuValues(s.time, s.a[0], s.a[1], s.a[2])));
            }
            tumtracker::TrackerInput input;
            ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
            Pose3f pose;
            ASSERT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
            EXPECT_EQ(tracker.poseFrameId(), 0) << i;
            EXPECT_TRUE(std::isfinite(tracker.lastProcessingMs())) << i;
            EXPECT_EQ(tracker.stateText(), "Uninitialized  [None]") << i;
            const bv::slam::World& world = *tracker.world();
            ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame) << i;
            EXPECT_EQ(world.liveFrameSlot->frame->id.w1, uint64_t(i));
            EXPECT_GT(world.liveFrameSlot->frame->detectedKeypoints.keypoints.size(), 100u) << i;
        }
        // Fails when the accelerometer log is missing or starts after the last frame; without it
        // the loop would pass with no events handed over.
        EXPECT_GT(nextSample, 0u);
    }
    // The clock, verbosity and sink are shared settings that outlive this test, while the sink
    // itself is a local. They are put back before the skip check because GTEST_SKIP returns from
    // the function.
    bv::SparseTracker::setRoadClock(nullptr);
    bv::VisualLogger::instance().setVerbosity(0);
    bv::VisualLogger::instance().setSink(nullptr);
    if (stretches == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    EXPECT_GT(sink.timingLines, 0);
}

} // namespace tum_sparse_tracker_road_test
