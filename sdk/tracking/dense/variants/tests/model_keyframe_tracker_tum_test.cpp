// The model keyframe tracker over the two recorded TUM stretches (freiburg1_rpy, a handheld
// Kinect turned over a desk) in tracking mode 0, frame to frame (no model mesh of these scenes is
// among the shared data): the absolute trajectory error after rigid alignment and the time per
// frame, printed beside Open3D's frame-to-frame RGB-D odometry on the same frames
// (../shared/tools/open3d_reference.py tum DIR: about 25 cm on the slower stretch and 3.0 cm on
// the faster one, 0.4 s a frame). Skipped when the shared data are absent.

#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumStretch.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

struct StretchRun {
    double ate = 0;      // metres
    double stillAte = 0; // metres, of a camera taken to stand still
    double msPerFrame = 0;
    size_t frames = 0;
    int32_t tracked = 0; // frames with a status of 3 or 4
};

StretchRun trackStretch(const kvtest::TumStretch& stretch)
{
    // No prediction, references on the queue in lock-step so that the result does not depend on
    // the machine's load.
    bv::ModelKeyframeTracker tracker(nullptr, nullptr, bv::ModelKeyframeTrackerConfig());
    tracker.configure(false, false, 0, true, false);
    tracker.setOptionModeB(0);
    tracker.setOptionModeA(0);
    tracker.setOptionFlagD(true);
    tracker.setSynchronousImuIntake(true);
    StretchRun run;
    std::vector<Eigen::Vector3d> estimated, truth;
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    double seconds = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        const kvtest::TumFrameFiles& files = stretch.frame(i);
        DepthFrameData depth;
        auto intensity = std::make_shared<CameraImage>();
        Pose3f groundTruth;
        if (!stretch.loadDepth(i, depth.millimeterImage) || !stretch.loadIntensity(i, *intensity) ||
            !stretch.groundTruthPose(files.colourTime, groundTruth))
            continue;
        DepthImageMetadata& metadata = depth.millimeterImage.metadata;
        metadata.timestamp = metadata.recordedTimestamp = files.depthTime;
        metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
        metadata.recordedIntrinsics = kvtest::TumStretch::intrinsics();
        metadata.depthSource = kDepthSourceShiftRecorded;
        metadata.setReference(0, identity, true);
        depth.metadata = metadata;
        intensity->metadata.intrinsics = kvtest::TumStretch::intrinsics();
        intensity->metadata.timestamp = files.colourTime;
        intensity->metadata.cameraKind = 0;
        Pose3f pose;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = tracker.trackDepthFrame(depth, intensity, pose);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            continue;
        run.tracked += tracker.lastStatus() >= bv::kDepthTrackingNotConverged ? 1 : 0;
        estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
        truth.emplace_back(groundTruth.m[9], groundTruth.m[10], groundTruth.m[11]);
    }
    run.frames = estimated.size();
    if (!estimated.empty()) {
        run.ate = scenemath::absoluteTrajectoryError(estimated, truth);
        const std::vector<Eigen::Vector3d> still(estimated.size(), Eigen::Vector3d::Zero());
        run.stillAte = scenemath::absoluteTrajectoryError(still, truth);
        run.msPerFrame = 1000.0 * seconds / double(run.frames);
    }
    return run;
}

} // namespace

TEST(ModelKeyframeTrackerOnRecordedData, FrameToFrameTrajectoryError)
{
    struct Case {
        const char* name;
        std::string path;
        double open3dAte; // metres
        double bound;     // metres
    } cases[] = {
        {"tum_fr1_rpy", kvtest::TumStretch::slowStretchPath(), 0.25, 0.10},
        {"tum_fr1_rpy_fast", kvtest::TumStretch::fastStretchPath(), 0.030, 0.03},
    };
    int opened = 0;
    for (const Case& c : cases) {
        kvtest::TumStretch stretch;
        if (!stretch.open(c.path))
            continue;
        ++opened;
        ASSERT_TRUE(stretch.hasGroundTruth()) << c.name;
        const StretchRun run = trackStretch(stretch);
        ASSERT_EQ(run.frames, stretch.size()) << c.name;
        std::printf("%s: %zu frames, %d tracked, ATE %.1f cm (Open3D frame-to-frame RGB-D odometry: "
                    "%.1f cm; a camera taken to stand still: %.1f cm), %.1f ms a frame\n",
                    c.name, run.frames, run.tracked, run.ate * 100, c.open3dAte * 100,
                    run.stillAte * 100, run.msPerFrame);
        EXPECT_LT(run.ate, c.bound) << c.name;
        EXPECT_GT(run.tracked, int32_t(run.frames * 9 / 10)) << c.name;
    }
    if (opened == 0)
        GTEST_SKIP() << "the TUM stretches are not in " << kvtest::TumStretch::slowStretchPath();
}
