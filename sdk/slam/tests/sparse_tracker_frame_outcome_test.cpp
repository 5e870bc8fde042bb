// The sparse tracker's frame outcome on scripted World steps: the quality level and state line of
// a tracked frame, Lost frames with and without the recovery over the IMU from the newest
// keyframe.

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/window/LocalBaInertialComponent.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"

#include "pose_prediction_rig.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sparse_tracker_frame_outcome_test {

using bv::SparseConfig;
using bv::SparseTracker;
using bv::slam::World;

std::shared_ptr<ColorFrameData> kindZeroImage(double time)
{
    auto frame = ColorFrameData::create();
    frame->allocatePlanes(8, 8);
    ImageMetadata metadata = frame->metadata;
    metadata.cameraKind = 0;
    metadata.timestamp = time;
    frame->setMetadata(metadata);
    return frame;
}

// The scripted outcome of the World's step: a live frame in the given state and pipeline mode
// with point and line inliers, the point matches its solve against the reference keyframe was
// given, the source of its predicted pose and the inliers whose measured depth its solve compared.
struct Outcome {
    int32_t state = 2;
    int32_t pipelineMode = 2;
    int32_t featureKinds = 1;
    int32_t pointInliers = 60;
    int32_t lineInliers = 0;
    int32_t referenceMatches = 0;
    int32_t poseSource = bv::slam::kPoseFromPreviousFrame;
    int32_t depthCheckedInliers = 0;
};

void installOutcome(SparseTracker& tracker, const Outcome& outcome)
{
    bv::SparseFrameSteps steps;
    steps.processFrameWithWindowRefinement = [outcome](const SparseConfig&, World* world) {
        if (!world->liveFrameSlot) {
            world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world->liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        }
        world->liveFrameSlot->frame->trackingStatus = outcome.state;
        world->liveFrameSlot->countA = outcome.pointInliers;
        world->liveFrameSlot->countC = outcome.lineInliers;
        world->liveFrameSlot->referenceMatches = outcome.referenceMatches;
        world->liveFrameSlot->poseSource = outcome.poseSource;
        world->liveFrameSlot->depthCheckedInliers = outcome.depthCheckedInliers;
        world->trackedFeatureKinds = outcome.featureKinds;
        world->dynamicSwitches.pipelineMode = outcome.pipelineMode;
    };
    tracker.setFrameSteps(steps);
}

class StateLineSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        if (key == "SparseState" && window == "Sparse State")
            lines.push_back(value);
    }
    std::vector<std::string> lines;
};

class SparseFrameOutcome : public testing::Test
{
protected:
    void SetUp() override { bv::VisualLogger::instance().setSink(&sink); }
    void TearDown() override
    {
        bv::VisualLogger::instance().setVerbosity(0);
        bv::VisualLogger::instance().setSink(nullptr);
    }
    StateLineSink sink;
};

TEST_F(SparseFrameOutcome, TrackedFramesGetTheirQualityAndStateLine)
{
    struct Row {
        Outcome outcome;
        int verbosity;
        int32_t level;
        std::string line;
    };
    const std::vector<Row> rows = {
        {Outcome{}, 2, 4, "Tracking high (60 point inliers > 50) [Direct]"},
        {Outcome{2, 2, 1, 49, 0}, 2, 2, "Tracking unstable (49 point inliers > 50) [Direct]"},
        {Outcome{2, 2, 2, 0, 10}, 2, 4, "Tracking high (10 line inliers > 10) [Direct]"},
        // The first frame has no motion prior to check its pose: with no inlier holding it either,
        // it is not called high.
        {Outcome{2, 2, 1, 0, 0}, 2, 2, "Tracking unstable (0 point inliers > 50) [Direct]"},
        {Outcome{1, 0, 1, 60, 0}, 2, 4, "Initial high (60 point inliers > 50) [None]"},
        // Predicted at the previous frame's pose, the frame's reference solve kept under half of
        // its matches: not high on those inliers. A motion prior's prediction is.
        {Outcome{2, 2, 1, 60, 0, 130}, 2, 2,
         "Tracking unstable (60 of 130 reference matches held, no motion prior) [Direct]"},
        {Outcome{2, 2, 1, 60, 0, 130, bv::slam::kPoseFromMotionModel}, 2, 4,
         "Tracking high (60 point inliers > 50) [Direct]"},
        // Nor is one whose solve compared the measured depths of its inliers.
        {Outcome{2, 2, 1, 60, 0, 130, bv::slam::kPoseFromPreviousFrame, 60}, 2, 4,
         "Tracking high (60 point inliers > 50) [Direct]"},
        {Outcome{7, 9, 1, 60, 0}, 2, -1, "Unknown State Value  [Invalid]"},
        // At verbosity 1 the line is kept but not logged.
        {Outcome{}, 1, 4, ""},
    };
    for (const Row& row : rows) {
        SparseConfig config;
        SparseTracker tracker(config, nullptr);
        tracker.configure(true, true, 0, true, true);
        installOutcome(tracker, row.outcome);
        bv::VisualLogger::instance().setVerbosity(row.verbosity);
        sink.lines.clear();
        Pose3f pose;
        EXPECT_EQ(tracker.accuracyLevel(), -1);
        tracker.trackFrames(nullptr, kindZeroImage(1.0), pose);
        EXPECT_EQ(tracker.lastStatus(), row.level) << row.line;
        EXPECT_EQ(tracker.accuracyLevel(), row.level) << row.line;
        if (row.line.empty()) {
            EXPECT_TRUE(sink.lines.empty());
            EXPECT_EQ(tracker.stateText(), "Tracking high (60 point inliers > 50) [Direct]");
        } else {
            EXPECT_EQ(tracker.stateText(), row.line);
            EXPECT_EQ(sink.lines, std::vector<std::string>{row.line});
        }
    }
}

TEST_F(SparseFrameOutcome, TrackedFrameFeedsTheMotionModelRaisesTheResultFlagsAndIsReported)
{
    SparseConfig config;
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    installOutcome(tracker, Outcome{});
    Pose3f pose;
    tracker.trackFrames(nullptr, kindZeroImage(1.0), pose);
    // Tracked and updated; not lost, the model not out of view.
    EXPECT_FALSE(tracker.lastStatusDetails().flag0);
    EXPECT_FALSE(tracker.lastStatusDetails().flag1);
    EXPECT_TRUE(tracker.lastStatusDetails().flag6);
    EXPECT_TRUE(tracker.lastStatusDetails().flag4);
    EXPECT_FALSE(tracker.lostFlag());
    EXPECT_TRUE(tracker.motionModel().hasValidState());

    // The status report's pose deviations: none while no window has filled the live frame's
    // covariance.
    for (int i = 15; i < 21; ++i)
        EXPECT_TRUE(std::isnan(tracker.trackingReport().valuesB[i])) << i;

    bv::slam::InertialCovariances covariances;
    covariances.pose.setZero();
    const double variances[6] = {0.04, 0.09, 0.16, 1e-4, 4e-4, 9e-4};
    for (int i = 0; i < 6; ++i)
        covariances.pose(i, i) = variances[i];
    covariances.poseMarker = 0;
    bv::slam::writeStoredCovariances(covariances, *tracker.world()->liveFrameSlot->frame);
    tracker.trackFrames(nullptr, kindZeroImage(1.1), pose);
    const bv::TrackingReport report = tracker.trackingReport();
    const double deviations[6] = {0.2, 0.3, 0.4, 0.01, 0.02, 0.03};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(report.valuesB[15 + i], deviations[i], 1e-12) << i;
    EXPECT_EQ(report.countsA[1], 0); // no keyframes in the map
}

// A camera image carrying its pose in the first camera (translation along x, no turn).
std::shared_ptr<ColorFrameData> cameraWithPose(double time, float x)
{
    auto frame = kindZeroImage(time);
    ImageMetadata metadata = frame->metadata;
    const float pose[7] = {x, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(pose, pose + 7, metadata.cameraPose);
    frame->setMetadata(metadata);
    return frame;
}

TEST_F(SparseFrameOutcome, MultiCameraReportComposesTheDevicePoseAndCarriesInertialStatistics)
{
    SparseConfig config;
    config.statusPoseFromWorld = true;
    config.reportInertialStatistics = true;
    SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    bv::SparseFrameSteps steps;
    steps.processFrameWithWindowRefinement = [](const SparseConfig&, World* world) {
        world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        world->liveFrameSlot->frame->trackingStatus = 2;
        auto summary = std::make_shared<bv::slam::FrameSummary>();
        summary->pose = Pose3d::identity();
        summary->pose.m[10] = 1.0;
        summary->trackingStatus = 2;
        world->frameSummary = summary;
        world->trackedFeatureKinds = 1;
        world->inertialSnapshot.conditionNumber = 12.0;
        world->inertialSnapshot.rSquared = 0.99;
        world->inertialSnapshot.scaleHalfWidth = 0.02;
    };
    tracker.setFrameSteps(steps);

    bv::MultiCameraColorFrame rig;
    rig.addCamera(cameraWithPose(1.0, 0.05));
    rig.addCamera(cameraWithPose(1.0, 0.25));
    Pose3f pose;
    tracker.trackMultiCamera(rig, pose);
    bv::TrackingReport report = tracker.trackingReport();
    // The live world-from-colour pose: the World's pose moved by the first camera's 5 cm.
    EXPECT_NEAR(report.poseA.m[9], 0.05, 1e-6);
    EXPECT_NEAR(report.poseA.m[10], 1.0, 1e-6);
    // The second camera sits 20 cm along the first one's x axis.
    EXPECT_NEAR(report.posesB[0].m[9], 0.2, 1e-6);
    EXPECT_NEAR(report.posesB[0].m[10], 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(report.valuesF[0], 12.0);
    EXPECT_DOUBLE_EQ(report.valuesF[2], 0.99);
    EXPECT_DOUBLE_EQ(report.valuesF[6], 0.02);

    // Cameras without poses: no live pose and no relative pose.
    bv::MultiCameraColorFrame bare;
    bare.addCamera(kindZeroImage(1.1));
    bare.addCamera(kindZeroImage(1.1));
    tracker.trackMultiCamera(bare, pose);
    report = tracker.trackingReport();
    EXPECT_TRUE(report.poseA.hasNaN());
    EXPECT_TRUE(report.posesB[0].hasNaN());
}

// A Lost frame on the moving-device rig: the newest keyframe is the frame before the live one.
struct LostRig {
    explicit LostRig(bool recover)
    {
        config.recoverLostOverImu = recover;
        tracker = std::make_unique<SparseTracker>(config, nullptr);
        tracker->configure(true, true, 0, true, true);
        rig.world->map.insert(rig.previous);
        rig.world->recentKeyframes = {rig.previous->id};
        auto snapshot = std::make_unique<bv::SparseTrackerSnapshot>();
        snapshot->world = std::make_shared<World>(*rig.world);
        tracker->setState(*snapshot);
        Outcome lost;
        lost.state = 3;
        installOutcome(*tracker, lost);
    }
    SparseConfig config;
    predictiontest::Rig rig;
    std::unique_ptr<SparseTracker> tracker;
};

TEST_F(SparseFrameOutcome, LostFrameIsCarriedOnOverTheImuFromTheNewestKeyframe)
{
    LostRig lost(true);
    Pose3f pose = Pose3f::fromTranslation(9.0f, 9.0f, 9.0f);
    lost.tracker->trackFrames(nullptr, kindZeroImage(lost.rig.liveTime()), pose);
    EXPECT_EQ(lost.tracker->lastStatus(), 1);
    EXPECT_FALSE(lost.tracker->lostFlag());
    EXPECT_FALSE(lost.tracker->lastStatusDetails().flag0);
    EXPECT_EQ(lost.tracker->lastFrameResult().summary.trackingStatus, 2);
    const Pose3d truth = lost.rig.truePose(lost.rig.liveTime());
    EXPECT_LT(predictiontest::distanceBetween(pose.toPose3d(), truth), 1e-3);
    EXPECT_LT(predictiontest::angleBetween(pose.toPose3d(), truth),
              0.01 * predictiontest::kRadiansPerDegree);
}

TEST_F(SparseFrameOutcome, LostFrameStaysLostWithoutTheRecovery)
{
    LostRig lost(false);
    Pose3f pose = Pose3f::fromTranslation(9.0f, 9.0f, 9.0f);
    lost.tracker->trackFrames(nullptr, kindZeroImage(lost.rig.liveTime()), pose);
    EXPECT_EQ(lost.tracker->lastStatus(), -1);
    EXPECT_TRUE(lost.tracker->lostFlag());
    EXPECT_TRUE(lost.tracker->lastStatusDetails().flag0) << "the status record reports the loss";
    EXPECT_FALSE(lost.tracker->lastStatusDetails().flag6);
    EXPECT_EQ(lost.tracker->stateText(), "Lost  [Direct]");
}

} // namespace sparse_tracker_frame_outcome_test
