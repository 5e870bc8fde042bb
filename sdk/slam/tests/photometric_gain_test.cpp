// The gain between the tracking reference and a frame by photometric mode, and the depth states
// given to matches whose keypoints have depth.

#include "slam/records/Frame.h"
#include "slam/records/KeypointDepthSampling.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ExposureRatio.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace photometric_gain_test {

using bv::slam::FeatureMatch;
using bv::slam::Frame;
using bv::slam::FrameImageData;

using bv::slam::kNaN;

// Checks the gain that brings a frame to the brightness of the tracking reference, and the marking
// of matches by keypoint depth. The fixture hangs one reference frame with one camera record into
// the World, and the ratio test reads it back through an `ExposureReference` for several modes.
// The depth-state tests need no World and work on plain match and depth vectors.
struct ExposureGain : ::testing::Test {
    bv::SparseConfig config;
    // Built from `config`, so `config` must stay declared above it: members are initialised in
    // declaration order.
    bv::slam::World world{config};
    std::shared_ptr<Frame> reference = std::make_shared<Frame>();

    void SetUp() override
    {
        auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = reference;
        // The slot shares ownership of `reference`, so the exposure and photometric values written
        // below land in the very frame the World refers to.
        world.trackingReference = std::make_shared<bv::slam::TrackingReference>(slot);
        reference->primaryMetadata.exposureDuration = 0.02;
        reference->photometricValue = 90.0;
        FrameImageData camera;
        // The record has index 3 but position 0 in the vector. Looking it up by position instead
        // of `cameraIndex` would miss it.
        camera.cameraIndex = 3;
        camera.primaryMetadata.exposureDuration = 0.03;
        camera.photometricValue = 60.0;
        reference->cameras.push_back(camera);
    }
};

TEST_F(ExposureGain, RatioByModeAndReferenceCamera)
{
    struct Case {
        int32_t mode;
        bool throughCamera;
        int32_t cameraIndex;
        double exposure;
        double value;
        double expected;
    };
    // The modes treat missing numbers differently: 1 and 2 fall back to a neutral gain of 1, mode
    // 3 passes NaN on, and modes 0 and 4 yield NaN even for good input.
    const Case cases[] = {
        {1, false, 0, 0.01, 30.0, 2.0},    // frame's own exposure: 0.02 / 0.01
        {2, true, 3, 0.01, 30.0, 3.0},     // camera 3 of the reference: 0.03 / 0.01
        {1, false, 0, kNaN, 30.0, 1.0},    // NaN exposure: exactly 1
        {2, true, 5, 0.01, 30.0, 1.0},     // no camera 5 in the reference
        {3, false, 0, 0.01, 30.0, 3.0},    // photometric values 90 / 30
        {3, true, 3, 0.01, 30.0, 2.0},     // 60 / 30
        {3, false, 0, 0.01, kNaN, kNaN},   // NaN propagates
        {0, false, 0, 0.01, 30.0, kNaN},   // no gain
        {4, false, 0, 0.01, 30.0, kNaN},
    };
    for (const Case& c : cases) {
        config.photometricMode = c.mode;
        Frame frame;
        frame.primaryMetadata.exposureDuration = c.exposure;
        frame.photometricValue = c.value;
        // Carries the same numbers as the frame, so both overloads of `exposureRatio` must agree
        // on every row.
        FrameImageData record;
        record.primaryMetadata.exposureDuration = c.exposure;
        record.photometricValue = c.value;
        const bv::slam::ExposureReference r{config, c.throughCamera, world};
        for (double ratio : {bv::slam::exposureRatio(r, c.cameraIndex, frame),
                             bv::slam::exposureRatio(r, c.cameraIndex, record)}) {
            // NaN is unequal to itself, so it needs its own check.
            if (std::isnan(c.expected))
                EXPECT_TRUE(std::isnan(ratio)) << "mode " << c.mode;
            else
                EXPECT_DOUBLE_EQ(ratio, c.expected) << "mode " << c.mode << " camera "
                                                    << c.cameraIndex;
        }
    }

    // Without a tracking reference the reference side reads as NaN.
    world.trackingReference.reset();
    Frame frame;
    frame.primaryMetadata.exposureDuration = 0.01;
    config.photometricMode = 1;
    // The missing reference makes the quotient NaN, which mode 1 turns into exactly 1, as it does
    // for a NaN exposure of the frame.
    EXPECT_EQ(bv::slam::exposureRatio({config, false, world}, 0, frame), 1.0);
}

FeatureMatch matchOf(int32_t keypoint)
{
    FeatureMatch m;
    m.cameraIndex = Frame::kFrameCamera;
    m.keypointIndex = keypoint;
    return m;
}

void setDepthStatesOf(std::vector<FeatureMatch>& matches, const std::vector<double>& depths,
                      int32_t state)
{
    bv::slam::setDepthStates(matches.data(), matches.data() + matches.size(), depths, state);
}

TEST(MatchDepthStates, OnlyMatchesWithDepthAreMarked)
{
    Frame frame;
    frame.detectedKeypoints.depths = {1.5, kNaN, 2.0};
    // The keypoint index selects the depth: match 0 reads 2.0, match 1 reads NaN and stays at
    // `kNoDepth`, match 2 reads 1.5.
    std::vector<FeatureMatch> matches = {matchOf(2), matchOf(1), matchOf(0)};
    setDepthStatesOf(matches, frame.detectedKeypoints.depths, FeatureMatch::kDepthFromDepthImage);
    EXPECT_EQ(matches[0].depthState, FeatureMatch::kDepthFromDepthImage);
    EXPECT_EQ(matches[1].depthState, FeatureMatch::kNoDepth);
    EXPECT_EQ(matches[2].depthState, FeatureMatch::kDepthFromDepthImage);

    FrameImageData record;
    record.detectedKeypoints.depths = {kNaN, 0.5};
    // Two depths exist, so keypoint 1 is valid and keypoint 2 is one past the end.
    std::vector<FeatureMatch> beyond = {matchOf(1), matchOf(2)};
    EXPECT_THROW(setDepthStatesOf(beyond, record.detectedKeypoints.depths, 1), std::out_of_range);
    // Matches are handled in order and nothing is rolled back: the first was marked before the
    // second one threw.
    EXPECT_EQ(beyond[0].depthState, 1);
    // A default match names no keypoint in the depth list and throws too, rather than being
    // skipped.
    std::vector<FeatureMatch> unset = {FeatureMatch{}};
    EXPECT_THROW(setDepthStatesOf(unset, record.detectedKeypoints.depths, 1), std::out_of_range);
}

} // namespace photometric_gain_test
