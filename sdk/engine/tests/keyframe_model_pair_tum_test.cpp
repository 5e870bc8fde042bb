// The keyframe model pair fed the recorded TUM stretch (tum_fr1_rpy) at its ground-truth poses,
// handing over by the motion rule alone: each handover comes where the view has turned past the
// rule's angle from its model's first frame, and each snapshot's fused depth agrees with the
// depth of its frames reprojected into the model's camera.

#include "engine/keyframes/KeyframeModelPair.h"

#include "tracking/dense/accumulation/DepthFrameAccumulator.h"

#include "kvtest/TumGravity.h"
#include "kvtest/TumStretch.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace keyframe_model_pair_tum_test {

double degreesBetween(const Pose3f& a, const Pose3f& b)
{
    const Eigen::AngleAxisd turn(kvtest::poseRotation(a).transpose() * kvtest::poseRotation(b));
    return turn.angle() * 180.0 / M_PI;
}

// The median of |fused − reprojected| (millimetres) over the frame's pixels that land on fused
// depth of the snapshot, and how many landed.
double medianReprojectionError(const KeyframeSnapshot& snapshot, const DepthImage& frameDepth,
                               const Pose3f& framePose, size_t& landed)
{
    const DepthImage& fused = snapshot.data.depth;
    const KV::Intrinsics& canvas = fused.metadata.intrinsics;
    const KV::Intrinsics& in = frameDepth.metadata.intrinsics;
    const Pose3f toModel = snapshot.pose.inversed() * framePose;
    std::vector<float> errors;
    for (int32_t y = 0; y < frameDepth.height; y += 2)
        for (int32_t x = 0; x < frameDepth.width; x += 2) {
            const float mm = frameDepth.row(y)[x];
            if (!(mm > 300.0f && mm < 4000.0f))
                continue;
            const BVVector3<float> p =
                toModel * backprojectPixel(x + 0.5f, y + 0.5f, in, mm * 0.001f, false);
            if (!(p.z > 0.0f))
                continue;
            const float u = canvas.fx * p.x / p.z + canvas.cx, v = canvas.fy * p.y / p.z + canvas.cy;
            if (!(u >= 0 && v >= 0 && u < canvas.width && v < canvas.height))
                continue;
            const float fusedMm = *fused.pixelAt(int32_t(u), int32_t(v));
            if (std::isfinite(fusedMm))
                errors.push_back(std::fabs(fusedMm - p.z * 1000.0f));
        }
    landed = errors.size();
    if (errors.empty())
        return NAN;
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
}

// Bounds on the median |fused − reprojected| depth, measured here (median over the frames 5.6 mm,
// worst frame 17.9 mm) with room to spare. The worst frames lie in the stretch's fastest turns,
// where the ground truth's timing against the depth frames matters most.
constexpr double kTypicalBoundMm = 7.5;
constexpr double kFrameBoundMm = 25.0;

TEST(KeyframeModelPairTum, HandsOverWhereTheViewTurnsAndSnapshotsMatchTheirFrames)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    KeyframeModelPairConfig config;
    config.handoverMode = 1;
    config.frameLimit = 1000;
    config.motionHeadingOnly = false; // the whole turn of the camera
    KeyframeModelPair pair(config, nullptr, nullptr);

    struct Frame {
        DepthImage depth;
        Pose3f pose;
    };
    std::vector<Frame> run; // the frames of the model being built
    size_t handovers = 0, checkedFrames = 0;
    std::vector<double> medians;
    double worstMedian = 0.0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        DepthFrameData depth;
        CameraImage intensity;
        ASSERT_TRUE(stretch.loadTrackingFrame(i, depth, intensity));
        Pose3f pose;
        if (!stretch.groundTruthPose(stretch.frame(i).colourTime, pose))
            continue;
        pair.fuse(depth, pose);
        Frame kept;
        kept.depth.copyFrom(depth.millimeterImage);
        kept.pose = pose;
        run.push_back(std::move(kept));
        if (!pair.handoverDue(pose)) {
            EXPECT_LE(degreesBetween(run.front().pose, pose), 15.0 + 1e-3) << "frame " << i;
            continue;
        }
        EXPECT_GT(degreesBetween(run.front().pose, pose), 15.0) << "frame " << i;
        const std::unique_ptr<KeyframeSnapshot> snapshot = pair.handover();
        ++handovers;
        EXPECT_EQ(snapshot->frameCount, int32_t(run.size()));
        for (const Frame& frame : run) {
            size_t landed = 0;
            const double median = medianReprojectionError(*snapshot, frame.depth, frame.pose, landed);
            EXPECT_GT(landed, 5000u);
            EXPECT_LT(median, kFrameBoundMm) << "handover " << handovers;
            worstMedian = std::max(worstMedian, median);
            medians.push_back(median);
            ++checkedFrames;
        }
        run.clear();
    }
    ASSERT_FALSE(medians.empty());
    std::nth_element(medians.begin(), medians.begin() + medians.size() / 2, medians.end());
    const double typical = medians[medians.size() / 2];
    std::printf("keyframe model pair on tum_fr1_rpy: %zu handovers, %zu frames checked, "
                "median %.2f mm, worst frame %.2f mm\n",
                handovers, checkedFrames, typical, worstMedian);
    EXPECT_GE(handovers, 3u);
    EXPECT_LT(typical, kTypicalBoundMm);
}

} // namespace keyframe_model_pair_tum_test
