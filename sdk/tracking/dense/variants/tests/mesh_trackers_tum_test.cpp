// Both mesh trackers frame to frame over the two recorded TUM stretches (freiburg1_rpy, a
// handheld Kinect turned over a desk): the absolute trajectory error of their poses after rigid
// alignment, printed with the time per frame beside Open3D's frame-to-frame RGB-D odometry on the
// same frames (../shared/tools/open3d_reference.py tum DIR: about 25 cm on the slower stretch and
// 3.0 cm on the faster one, 0.4 s a frame). Skipped when the shared data are absent.

#include "MeshTrackerFixtures.h"

#include "base/profiling/SteadyClock.h"
#include "kvtest/TumStretch.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <cstdio>

using namespace icptest;

namespace {

struct RunResult {
    double ate = 0;      // metres
    double stillAte = 0; // metres, of a camera taken to stand still
    double msPerFrame = 0;
    int lostFrames = 0;
    size_t frames = 0;
};

RunResult runStretch(Kind kind, int32_t qualityMode, const kvtest::TumStretch& stretch)
{
    RunResult result;
    AnyMeshTracker any = makeTracker(kind, {});
    any.tracker->requestReset();
    any.tracker->setOptionModeA(qualityMode);
    std::vector<Eigen::Vector3d> estimated, truth;
    DepthImage depth;
    double trackingMs = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        Pose3f groundTruth;
        if (!stretch.loadDepth(i, depth) || !stretch.groundTruthPose(stretch.frame(i).depthTime, groundTruth))
            continue;
        DepthFrameData frame;
        frame.millimeterImage.assign(depth);
        frame.metadata = depth.metadata;
        frame.metadata.recordedTimestamp = stretch.frame(i).depthTime;
        frame.metadata.depthSource = kDepthSourceShiftRecorded;
        frame.millimeterImage.metadata = frame.metadata;
        frame.computeShiftImage();
        Pose3f out;
        const double start = bv::nowInMilliseconds();
        EXPECT_TRUE(any.tracker->trackImpl(frame, out));
        trackingMs += bv::nowInMilliseconds() - start;
        result.lostFrames += any.tracker->lastStatus() != 4;
        const Pose3f pose = any.tracker->lastPose();
        estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
        truth.emplace_back(groundTruth.m[9], groundTruth.m[10], groundTruth.m[11]);
    }
    result.frames = estimated.size();
    if (!estimated.empty()) {
        result.ate = scenemath::absoluteTrajectoryError(estimated, truth);
        const std::vector<Eigen::Vector3d> still(estimated.size(), Eigen::Vector3d::Zero());
        result.stillAte = scenemath::absoluteTrajectoryError(still, truth);
        result.msPerFrame = trackingMs / double(estimated.size());
    }
    return result;
}

} // namespace

TEST(MeshTrackersOnRecordedData, FrameToFrameTrajectoryError)
{
    struct StretchCase {
        const char* name;
        std::string path;
        double open3dAte; // metres
    };
    const StretchCase cases[] = {
        {"tum_fr1_rpy", kvtest::TumStretch::slowStretchPath(), 0.25},
        {"tum_fr1_rpy_fast", kvtest::TumStretch::fastStretchPath(), 0.030},
    };
    int opened = 0;
    for (const StretchCase& c : cases) {
        kvtest::TumStretch stretch;
        if (!stretch.open(c.path))
            continue;
        ++opened;
        ASSERT_TRUE(stretch.hasGroundTruth()) << c.name;
        struct Run {
            Kind kind;
            int32_t qualityMode;
            double boundOfStill; // bound on the ATE as a fraction of the still camera's
        };
        // The dense tracker follows the camera closely. The ICP tracker's normals come from 3 x 3
        // Sobel gradients of the raw Kinect codes, noisy on real data: it stays near the camera
        // without following it better than a still one (figures printed for the record).
        for (const Run run : {Run{Kind::Icp, 0, 3.5}, Run{Kind::Icp, 2, 1.5}, Run{Kind::Dense, 2, 0.75}}) {
            const Kind kind = run.kind;
            const RunResult r = runStretch(kind, run.qualityMode, stretch);
            ASSERT_EQ(r.frames, stretch.size()) << c.name;
            std::printf("%s, mesh %s tracker frame to frame, quality mode %d: %zu frames, ATE %.1f cm, %.1f ms a frame, %d lost "
                        "(Open3D frame-to-frame RGB-D odometry: %.1f cm, about 400 ms a frame; a camera taken to "
                        "stand still: %.1f cm)\n",
                        c.name, kindName(kind), run.qualityMode, r.frames, r.ate * 100, r.msPerFrame, r.lostFrames, c.open3dAte * 100,
                        r.stillAte * 100);
            EXPECT_LT(r.ate, run.boundOfStill * r.stillAte) << c.name << " " << kindName(kind) << run.qualityMode;
            EXPECT_EQ(r.lostFrames, 0) << c.name << " " << kindName(kind) << run.qualityMode;
        }
    }
    if (opened == 0)
        GTEST_SKIP() << "the TUM stretches are not in " << kvtest::TumStretch::slowStretchPath();
}
