// The pose graph on recorded data (TUM freiburg1_rpy, a handheld Kinect turned over a desk):
// keyframes every 15 degrees of ground-truth rotation at the dense depth tracker's poses, ending
// with the late view nearest the first, joined by consecutive edges from those poses, and a loop
// edge from that last keyframe to the first, measured by the dense aligner. After optimisation the
// end-to-start motion should agree with the ground truth within a centimetre and the absolute
// trajectory error of the keyframes must not rise. Skipped when the shared data are absent.
#include "pose_graph_fixture.h"
#include "tum_dense_tracking.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumStretch.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace posegraphtest;

namespace {

constexpr double kKeyframeAngle = 15.0 * M_PI / 180.0;

using kvtum::TrackedFrame;
using kvtum::trackStretch;

double angleBetween(const Pose3f& a, const Pose3f& b)
{
    return Eigen::AngleAxisd((isometryOf(a).linear().transpose() * isometryOf(b).linear()))
        .angle();
}

double keyframeAte(const PoseGraph& graph, const std::vector<TrackedFrame>& keyframes)
{
    std::vector<Eigen::Vector3d> estimated, truth;
    for (size_t k = 0; k < keyframes.size(); ++k) {
        estimated.push_back(isometryOf(graph.keyframes()[k]->pose).translation());
        truth.push_back(isometryOf(keyframes[k].truth).translation());
    }
    return scenemath::absoluteTrajectoryError(estimated, truth);
}

// How far the estimated motion from the last keyframe to the first is from the true one, metres.
double endToStartError(const PoseGraph& graph, const std::vector<TrackedFrame>& keyframes)
{
    const Eigen::Isometry3d estimated = isometryOf(graph.keyframes().back()->pose).inverse() *
                                        isometryOf(graph.keyframes().front()->pose);
    const Eigen::Isometry3d truth =
        isometryOf(keyframes.back().truth).inverse() * isometryOf(keyframes.front().truth);
    return (estimated.translation() - truth.translation()).norm();
}

} // namespace

TEST(PoseGraphOnRecordedData, LoopEdgeClosesTheRpyStretch)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
        GTEST_SKIP() << "the TUM stretch is not in " << kvtest::TumStretch::slowStretchPath();
    ASSERT_TRUE(stretch.hasGroundTruth());
    const std::vector<TrackedFrame> frames = trackStretch(stretch);
    ASSERT_GT(frames.size(), stretch.size() * 9 / 10);

    // The closing view: of the last quarter of the stretch, the frame turned least from the
    // first. Keyframes every 15 degrees up to it, then it.
    size_t closing = frames.size() * 3 / 4;
    for (size_t i = closing; i < frames.size(); ++i)
        if (angleBetween(frames[i].truth, frames.front().truth) <
            angleBetween(frames[closing].truth, frames.front().truth))
            closing = i;
    std::vector<TrackedFrame> keyframes{frames.front()};
    for (size_t i = 1; i < closing; ++i)
        if (angleBetween(keyframes.back().truth, frames[i].truth) >= kKeyframeAngle)
            keyframes.push_back(frames[i]);
    keyframes.push_back(frames[closing]);
    ASSERT_GE(keyframes.size(), 4u);
    const TrackedFrame& last = keyframes.back();
    const double closingAngle = angleBetween(last.truth, keyframes.front().truth);
    const double closingDistance = (isometryOf(last.truth).translation() -
                                    isometryOf(keyframes.front().truth).translation())
                                       .norm();
    // The stretch comes back near its first view, so the last keyframe can be registered to it.
    ASSERT_LT(closingAngle, 10.0 * M_PI / 180.0);

    PoseGraph graph;
    for (const TrackedFrame& keyframe : keyframes) {
        LoopClosureKeyframe* k = graph.addKeyframe();
        k->pose = keyframe.tracked;
        graph.addNode(k->index);
        if (k->index > 0)
            connectAsIs(graph, k->index - 1, k->index);
    }

    // The loop edge: the first keyframe's depth aligned onto the last's from the identity (the
    // tracked poses have drifted apart by far more than the views differ), with the robust
    // kernel on every pixel.
    DepthImage firstDepth, lastDepth;
    ASSERT_TRUE(stretch.loadDepth(keyframes.front().index, firstDepth));
    ASSERT_TRUE(stretch.loadDepth(last.index, lastDepth));
    const DepthImage noShift;
    DenseTrackingFrame live, reference;
    live.build(noShift, firstDepth, firstDepth, 4);
    reference.build(noShift, lastDepth, lastDepth, 4);
    DenseAligner aligner({30, 30, 30, 30});
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const Pose3f start = Pose3f::identity();
    Pose3f firstInLast = start;
    ASSERT_TRUE(aligner.align(live, reference, firstInLast, start, false, 1.0f, 2000, false, 1,
                              0.0f, 0.0f, kNaN, kNaN));
    // Registered directly, the loop edge outweighs the odometry edges, which carry all the
    // drift: weight class 2.
    graph.addEdge(PoseGraph::kLoopClosureEdge, *graph.keyframes().back(),
                  *graph.keyframes().front(), firstInLast, 2);

    const double ateBefore = keyframeAte(graph, keyframes);
    const double closingBefore = endToStartError(graph, keyframes);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(graph.optimize());
    testing::internal::GetCapturedStderr();
    const double ateAfter = keyframeAte(graph, keyframes);
    const double closingAfter = endToStartError(graph, keyframes);
    std::printf("tum_fr1_rpy: %zu of %zu frames tracked, %zu keyframes (last: frame %zu, %.1f deg "
                "and %.1f cm from frame %zu); keyframe ATE %.2f cm -> %.2f cm, end-to-start error "
                "%.2f cm -> %.2f cm\n",
                frames.size(), stretch.size(), keyframes.size(), last.index,
                closingAngle * 180 / M_PI, closingDistance * 100, keyframes.front().index,
                ateBefore * 100, ateAfter * 100, closingBefore * 100, closingAfter * 100);
    EXPECT_LT(closingAfter, 0.01);
    EXPECT_LE(ateAfter, ateBefore + 1e-4);
}
