// A recorded sample through the live-frame creation and assembly (set-up 0, the binary-feature
// extractor): a TUM freiburg1_rpy colour frame with its registered depth and the recording's
// accelerometer as the gravity the tracker hands in.

#include "features/extractor/KeypointExtractor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/TumStretch.h"
#include "slam/frontend/LiveFrameCreation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "tum_depth_check.h"
#include "tum_tracker_input.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

namespace tum_live_frame_assembly_test {

constexpr size_t kTumFrame = 60;
constexpr uint8_t kInstantTimingKind = 4; // mid-exposure time = the image timestamp

// The accelerometer reading of the recording nearest to time t (m/s², camera axes); false when
// the log is missing.
bool accelerometerAt(const std::string& directory, double t, std::array<float, 3>& out)
{
    // A log that cannot be opened needs no check of its own: the first getline fails, best stays
    // infinite and the function returns false.
    std::ifstream log(directory + "/accelerometer.txt");
    std::string line;
    double best = std::numeric_limits<double>::infinity();
    while (std::getline(log, line)) {
        // The empty test comes first because line[0] is read right after it.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        double time = 0;
        float a[3];
        if (!(fields >> time >> a[0] >> a[1] >> a[2]))
            continue;
        // The whole log is scanned, so its order does not matter. For t = 10.00, a reading at 9.98
        // sets best to 0.02 and one at 10.01 then replaces it with 0.01. The strict comparison
        // keeps the earlier of two equally near readings.
        if (std::fabs(time - t) < best) {
            best = std::fabs(time - t);
            out = {a[0], a[1], a[2]};
        }
    }
    // Also false for a log that holds only comments or unreadable lines; out is then untouched.
    return std::isfinite(best);
}

TEST(TumLiveFrameAssembly, KeypointsRegisteredDepthAndGravityOfARecordedSample)
{
    kvtest::TumStretch stretch;
    const std::string directory = kvtest::TumStretch::slowStretchPath();
    if (!stretch.open(directory))
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const kvtest::TumFrameFiles& files = stretch.frame(kTumFrame);

    tumtracker::TrackerInput input;
    ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, kTumFrame, input, kInstantTimingKind));
    const std::shared_ptr<ColorFrameData> colour = input.colour;
    // Ownership leaves input here, so input.depth must not be used afterwards. The shared pointer
    // lets the test keep the same depth frame that it hands to the World.
    const std::shared_ptr<DepthFrameData> depth(std::move(input.depth));

    std::array<float, 3> accelerometer{};
    ASSERT_TRUE(accelerometerAt(directory, files.colourTime, accelerometer));

    bv::SparseConfig config; // camera set-up 0
    config.depthSamplingMode = 1;
    bv::slam::World world(config);
    world.trackedFeatureKinds = 1;
    world.keypointExtractor = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    world.frameInput.colorFrame = colour;
    world.frameInput.primaryFrame = depth;
    world.frameInput.gravity = accelerometer;
    // The detector, the feature kinds and the frame input must be in the World before this call,
    // which works from them.
    bv::slam::createLiveFrame(config, &world);

    // Stops the test before the dereference below when no live frame was made.
    ASSERT_TRUE(world.liveFrameSlot && world.liveFrameSlot->frame);
    const bv::slam::Frame& frame = *world.liveFrameSlot->frame;
    EXPECT_EQ(frame.id, (bv::slam::FrameId{0, 0}));
    EXPECT_EQ(frame.cameraKind, 1);
    // Exact equality holds because each float converts to double without rounding: gravity has to
    // arrive unscaled and unfiltered.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(frame.gravityDirection[i], double(accelerometer[i])) << i;
    // Compares pointers: the frame must share the depth frame handed in, not hold a copy.
    EXPECT_EQ(frame.depthFrame, depth);

    const bv::slam::KeypointSet& set = frame.detectedKeypoints;
    // Without this minimum, an empty keypoint set would leave the depth check little to look at.
    ASSERT_GT(set.keypoints.size(), 500u);
    EXPECT_GT(frame.featureGrid.reservedCells(), 0u);
    tumtest::expectDatasetDepths(set, files.depthPath);
}

} // namespace tum_live_frame_assembly_test
