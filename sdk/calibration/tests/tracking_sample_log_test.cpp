/*
 * Exercises a log of tracked poses that are kept in the frame they arrived in and converted only
 * when read back. One test feeds it camera-backed frames together with an untracked time, the
 * other predictions that have no camera image. Both then shift the stored times and ask for the
 * samples in several frames of reference, which also selects the clock used for the timestamps.
 */
#include "calibration/groundtruth/TrackingSampleLog.h"

#include "frames/color/ColorFrameTiming.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using F = bv::FrameOfReference;

PoseInFrame poseIn(F frame, float x)
{
    PoseInFrame pose;
    pose.pose = Pose3f::identity();
    // m[9] is the first translation element, while depthFromVisible moves only m[10], so a
    // conversion shows up apart from the pose's own offset.
    pose.pose.m[9] = x;
    pose.frame = frame;
    pose.depthFromVisible = Pose3f::identity();
    pose.depthFromVisible.m[10] = 0.5f;
    return pose;
}

const BVVector3<float> kZero{0.0f, 0.0f, 0.0f};

TEST(TrackingSampleLog, TrackedFramesFixTheFramesAndConvertAtTheEnd)
{
    ImageMetadata color;
    color.cameraKind = 1;
    color.timestamp = 10.0;
    color.exposureDuration = 0.02;
    const double mid = computeColorFrameTiming(color).midExposure;
    ASSERT_FALSE(std::isnan(mid));

    TrackingSampleLog log;
    EXPECT_FALSE(log.hasSamples());
    log.addTrackedFrame(poseIn(F::CoreVisible, 1.0f), kZero, kZero, color, 9.9, true, false, 2.0);
    log.addTrackedFrame(poseIn(F::Depth, 2.0f), kZero, kZero, color, 10.9, false, true, 2.0);
    log.addUntrackedTime(11.5);
    EXPECT_EQ(log.frame, F::CoreVisible); // the first sample decides
    EXPECT_EQ(log.colorFrame, F::CoreVisible);
    // The untracked time counts as a frame too: two tracked and one untracked.
    EXPECT_EQ(log.frameCount, 3);
    EXPECT_EQ(log.untrackedCount, 1);
    EXPECT_EQ(log.statusFlagCount, 1);
    EXPECT_DOUBLE_EQ(log.samples[0].colorTime, mid + 2.0);
    // The last argument is added to the frame time: 10.9 + 2.0.
    EXPECT_DOUBLE_EQ(log.samples[1].frameTime, 12.9);

    log.shiftTimes(-1.0);
    EXPECT_DOUBLE_EQ(log.samples[0].colorTime, mid + 1.0);
    EXPECT_DOUBLE_EQ(log.samples[0].frameTime, 10.9);
    // Shifting moves the samples but leaves the untracked times alone.
    EXPECT_EQ(log.untrackedTimes, std::vector<double>{11.5});

    const std::vector<StampedPose> inVisible = log.samplesIn(log.frame);
    ASSERT_EQ(inVisible.size(), 2u);
    EXPECT_EQ(inVisible[0].pose.m[9], 1.0f);
    EXPECT_DOUBLE_EQ(inVisible[0].timestamp, mid + 1.0);
    EXPECT_FLOAT_EQ(inVisible[1].pose.m[10], 0.5f); // Depth pose · depthFromVisible
    const std::vector<StampedPose> inDepth = log.samplesIn(F::Depth);
    // Depth samples carry the frame time, 9.9 + 2.0 - 1.0, where visible ones carry the colour
    // time.
    EXPECT_DOUBLE_EQ(inDepth[0].timestamp, 10.9);
    // Going from visible to depth applies the inverse transform, hence the minus sign.
    EXPECT_FLOAT_EQ(inDepth[0].pose.m[10], -0.5f);
    // A frame with no known conversion yields a NaN pose, not a missing sample.
    EXPECT_TRUE(log.samplesIn(F::ControllerIMU)[0].pose.hasNaN());
    EXPECT_TRUE(log.secondarySamplesIn(F::Depth).empty());
}

TEST(TrackingSampleLog, PredictionsOnly)
{
    TrackingSampleLog log;
    log.addPrediction(poseIn(F::Depth, 1.0f), kZero, kZero, true, true, 5.0);
    log.addPrediction(poseIn(F::CoreVisible, 1.0f), kZero, kZero, true, true, 5.01);
    EXPECT_EQ(log.frame, F::Depth);
    EXPECT_EQ(log.colorFrame, F::Depth);
    EXPECT_EQ(log.statusFlagCount, 2);
    EXPECT_EQ(log.samples[0].metadata.cameraKind, ImageMetadata::kUnknownCameraKind);
    log.shiftTimes(1.0);
    const std::vector<StampedPose> inDepth = log.samplesIn(F::Depth);
    ASSERT_EQ(inDepth.size(), 2u);
    // A prediction has no frame time, so only its colour time, 5.01 + 1.0 for the second one, can
    // be read back.
    EXPECT_TRUE(std::isnan(inDepth[0].timestamp));
    EXPECT_DOUBLE_EQ(log.samplesIn(F::CoreVisible)[1].timestamp, 6.01);

    TrackingSampleLog empty;
    empty.shiftTimes(3.0);
    EXPECT_FALSE(empty.hasSamples());
    EXPECT_TRUE(empty.samplesIn(F::Depth).empty());
}

} // namespace
