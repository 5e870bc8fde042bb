// The dense aligner chained frame to frame over the two recorded TUM stretches (freiburg1_rpy, a
// handheld Kinect turned over a desk): the absolute trajectory error of the chained poses after
// rigid alignment. Open3D's frame-to-frame RGB-D odometry on the same frames
// (../shared/tools/open3d_reference.py tum DIR) reaches about 25 cm on the slower stretch and
// 3.0 cm on the faster one. Skipped when the shared data are absent.

#include "kvtest/TumStretch.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ChainResult
{
    double ate = 0;     // metres
    double stillAte = 0; // metres, of a camera estimated not to move at all
    int failures = 0;   // pairs the aligner refused (identity kept)
    size_t frames = 0;
};

// Aligns each frame onto the one before it, as a tracker does with its previous live frame as
// the next reference, and chains the relative poses from the first camera.
ChainResult chainStretch(const kvtest::TumStretch& stretch)
{
    ChainResult result;
    DenseTrackingFrame frames[2];
    DenseAligner aligner({10, 10, 10, 10});
    Pose3f cameraToFirst = Pose3f::identity();
    std::vector<Eigen::Vector3d> estimated, truth;
    DepthImage depth;
    const DepthImage noShift;
    for (size_t i = 0; i < stretch.size(); ++i) {
        Pose3f groundTruth;
        if (!stretch.loadDepth(i, depth) ||
            !stretch.groundTruthPose(stretch.frame(i).depthTime, groundTruth))
            continue;
        DenseTrackingFrame& live = frames[i % 2];
        DenseTrackingFrame& reference = frames[(i + 1) % 2];
        live.build(noShift, depth, depth, 4);
        if (!estimated.empty()) {
            Pose3f relative = Pose3f::identity();
            if (!aligner.align(live, reference, relative, Pose3f::identity(), false, 0.2f, 2000,
                               false, 0, 0.0f, 0.0f, kNaN, kNaN))
                ++result.failures;
            cameraToFirst = cameraToFirst * relative;
        }
        estimated.emplace_back(cameraToFirst.m[9], cameraToFirst.m[10], cameraToFirst.m[11]);
        truth.emplace_back(groundTruth.m[9], groundTruth.m[10], groundTruth.m[11]);
    }
    result.frames = estimated.size();
    if (!estimated.empty()) {
        result.ate = scenemath::absoluteTrajectoryError(estimated, truth);
        const std::vector<Eigen::Vector3d> still(estimated.size(), Eigen::Vector3d::Zero());
        result.stillAte = scenemath::absoluteTrajectoryError(still, truth);
    }
    return result;
}

struct StretchCase
{
    const char* name;
    std::string path;
    double open3dAte;  // metres, Open3D's frame-to-frame RGB-D odometry on the same frames
    double bound;      // metres
};

} // namespace

TEST(DenseAlignerOnRecordedData, ChainedFrameToFrameTrajectoryError)
{
    const StretchCase cases[] = {
        {"tum_fr1_rpy", kvtest::TumStretch::slowStretchPath(), 0.25, 0.05},
        {"tum_fr1_rpy_fast", kvtest::TumStretch::fastStretchPath(), 0.030, 0.06},
    };
    int opened = 0;
    for (const StretchCase& c : cases) {
        kvtest::TumStretch stretch;
        if (!stretch.open(c.path))
            continue;
        ++opened;
        ASSERT_TRUE(stretch.hasGroundTruth()) << c.name;
        const ChainResult r = chainStretch(stretch);
        ASSERT_EQ(r.frames, stretch.size()) << c.name;
        std::printf("%s: %zu frames, ATE %.1f cm (Open3D frame-to-frame RGB-D odometry: %.1f cm; "
                    "a camera taken to stand still: %.1f cm), %d pairs refused\n",
                    c.name, r.frames, r.ate * 100, c.open3dAte * 100, r.stillAte * 100, r.failures);
        EXPECT_LT(r.ate, c.bound) << c.name;
        // The chain follows the camera: closer than a camera taken to stand still (on these
        // turns in place the camera centre moves only a few centimetres).
        EXPECT_LT(r.ate, 0.75 * r.stillAte) << c.name;
    }
    if (opened == 0)
        GTEST_SKIP() << "the TUM stretches are not in " << kvtest::TumStretch::slowStretchPath();
}
