// Optimising the pose graph: the gauge (fixed keyframe or fixed ground), inactive and unusable
// rows, loop closing over drift, levelling by ground observations, and failures that must leave
// every pose as it was.
#include "pose_graph_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace posegraphtest;

namespace {

constexpr double kDegree = M_PI / 180;

bool samePose(const Pose3f& a, const Pose3f& b)
{
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
}

// The floor as a keyframe at camera-to-world pose `truth` sees it: the plane and a point on it in
// camera coordinates, the normal facing the camera.
KeyframePlaneDetection floorSeenFrom(const Eigen::Isometry3d& truth, const Eigen::Vector3d& spot)
{
    const Eigen::Isometry3d worldToCamera = truth.inverse();
    const Eigen::Vector3d normal = worldToCamera.linear() * Eigen::Vector3d(0, -1, 0);
    const Eigen::Vector3d point = worldToCamera * spot;
    KeyframePlaneDetection detection;
    detection.horizontal = true;
    detection.plane = {{normal[0], normal[1], normal[2], -normal.dot(point)}};
    detection.anchor = {{float(point[0]), float(point[1]), float(point[2])}};
    return detection;
}

TEST(PoseGraphOptimization, FixedKeyframeOrFixedGround)
{
    // One consecutive edge: keyframe 0 anchors the graph.
    {
        auto graph = graphAt({Eigen::Isometry3d::Identity(), rigid(0.1, {0, 1, 0}, {1.2, 0, 0})});
        connect(*graph, 0, 1, rigid(0, {0, 1, 0}, {1, 0, 0}));
        const Pose3f before = graph->keyframes()[0]->pose;
        EXPECT_TRUE(graph->optimize());
        EXPECT_TRUE(graph->optimised());
        EXPECT_TRUE(samePose(graph->keyframes()[0]->pose, before));
        EXPECT_FALSE(graph->keyframes()[0]->poseUpdated);
        EXPECT_TRUE(graph->keyframes()[1]->poseUpdated);
        const Eigen::Isometry3d moved = isometryOf(graph->keyframes()[1]->pose);
        EXPECT_LT((moved.translation() - Eigen::Vector3d(1, 0, 0)).norm(), 1e-5);
        EXPECT_LT(Eigen::AngleAxisd(moved.linear()).angle(), 1e-5);
    }
    // The same with keyframe 1 seeing the floor: no keyframe is held, the ground is.
    {
        const Eigen::Isometry3d floorView = rigid(0, {0, 1, 0}, {1, -1.5, 0});
        auto graph = graphAt({rigid(0, {0, 1, 0}, {0, -1.5, 0}), floorView});
        connect(*graph, 0, 1, rigid(0, {0, 1, 0}, {1, 0, 0}));
        graph->keyframes()[1]->detectedPlanes.push_back(floorSeenFrom(floorView, {1, 0, 2}));
        graph->addPlaneObservation(1, 0, 0, 0);
        EXPECT_TRUE(graph->optimize());
        EXPECT_TRUE(graph->keyframes()[0]->poseUpdated);
        EXPECT_TRUE(graph->keyframes()[1]->poseUpdated);
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(graph->keyframes()[size_t(i)]->pose.m[10], -1.5f, 1e-4f) << i;
    }
}

TEST(PoseGraphOptimization, InactiveAndUnusableRowsAreLeftOut)
{
    // Keyframe 2 is inactive, keyframe 3 has an unknown pose; the inactive edge 0-1 and the
    // edges touching 2 and 3 disagree wildly with the only usable edge 1-0.
    auto graph = graphAt({Eigen::Isometry3d::Identity(), rigid(0, {0, 1, 0}, {1.1, 0, 0}),
                          rigid(0, {0, 1, 0}, {2, 0, 0}), Eigen::Isometry3d::Identity()});
    graph->keyframes()[3]->pose = Pose3f();
    connect(*graph, 0, 1, rigid(1, {1, 0, 0}, {5, 5, 5}));
    graph->edges()[0].active = false;
    connect(*graph, 1, 2, rigid(0, {0, 1, 0}, {-7, 0, 0}));
    connect(*graph, 2, 3, rigid(0, {0, 1, 0}, {1, 0, 0}));
    connect(*graph, 3, 1, rigid(0, {0, 1, 0}, {1, 0, 0}));
    connect(*graph, 1, 0, rigid(0, {0, 1, 0}, {-1, 0, 0}), PoseGraph::kLoopClosureEdge);
    graph->nodes()[2].active = false;
    const Pose3f inactiveBefore = graph->keyframes()[2]->pose;

    EXPECT_TRUE(graph->optimize());
    const Eigen::Isometry3d one = isometryOf(graph->keyframes()[1]->pose);
    EXPECT_LT((one.translation() - Eigen::Vector3d(1, 0, 0)).norm(), 1e-5);
    EXPECT_TRUE(samePose(graph->keyframes()[2]->pose, inactiveBefore));
    EXPECT_FALSE(graph->keyframes()[2]->poseUpdated);
    EXPECT_TRUE(graph->keyframes()[3]->pose.hasNaN());
    EXPECT_FALSE(graph->keyframes()[3]->poseUpdated);
}

TEST(PoseGraphOptimization, FailedSolveWritesNothing)
{
    // A plane with an unknown normal makes the problem unsolvable from the start.
    auto graph = graphAt({Eigen::Isometry3d::Identity(), rigid(0.2, {0, 1, 0}, {1.3, 0, 0})});
    connect(*graph, 0, 1, rigid(0, {0, 1, 0}, {1, 0, 0}));
    PoseGraph::Plane unknown;
    unknown.index = 1;
    unknown.name = "Wall";
    graph->planes().push_back(unknown);
    graph->keyframes()[1]->detectedPlanes.push_back(
        floorSeenFrom(isometryOf(graph->keyframes()[1]->pose), {1, 0, 1}));
    graph->addPlaneObservation(1, 0, 1, 0);
    const Pose3f before = graph->keyframes()[1]->pose;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(graph->optimize());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("left as they were"), std::string::npos);
    EXPECT_TRUE(samePose(graph->keyframes()[1]->pose, before));
    EXPECT_FALSE(graph->keyframes()[1]->poseUpdated);
    EXPECT_FALSE(graph->keyframes()[0]->poseUpdated);

    // Disabled, the plane gets no vertex and its observation no edge; an observation naming a
    // detection the keyframe does not have is skipped too.
    graph->planes()[1].enabled = false;
    graph->addPlaneObservation(0, 3, 0, 0);
    EXPECT_TRUE(graph->optimize());
    EXPECT_TRUE(graph->keyframes()[1]->poseUpdated);
}

TEST(PoseGraphOptimization, LoopEdgeRemovesHalfAMetreOfDrift)
{
    // 40 keyframes on a circle of 3 m radius; the start poses drift linearly to 0.5 m and 3
    // degrees, the consecutive edges carry a millimetre of noise, one loop edge closes the circle.
    constexpr int kKeyframes = 40;
    std::vector<Eigen::Isometry3d> truth, start;
    for (int i = 0; i < kKeyframes; ++i) {
        const double a = 2 * M_PI * i / kKeyframes;
        truth.push_back(rigid(-a, {0, 1, 0}, {3 * std::cos(a), 0, 3 * std::sin(a)}));
        const double f = double(i) / (kKeyframes - 1);
        start.push_back(rigid(0, {0, 1, 0}, {0.3 * f, 0.0, 0.4 * f}) * truth.back() *
                        rigid(3 * kDegree * f, {0, 1, 0}, {0, 0, 0}));
    }
    auto graph = graphAt(start);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.001);
    for (int i = 0; i + 1 < kKeyframes; ++i) {
        const Eigen::Isometry3d relative = truth[size_t(i)].inverse() * truth[size_t(i + 1)];
        connect(*graph, i, i + 1,
                rigid(noise(random), {0, 1, 0},
                      {noise(random), noise(random), noise(random)}) * relative);
    }
    connect(*graph, kKeyframes - 1, 0, truth.back().inverse() * truth.front(),
            PoseGraph::kLoopClosureEdge);
    const double driftBefore = (isometryOf(graph->keyframes().back()->pose).translation() -
                                truth.back().translation()).norm();
    EXPECT_GT(driftBefore, 0.45);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(graph->optimize());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("iteration= "), std::string::npos);
    for (int i = 0; i < kKeyframes; ++i)
        EXPECT_LT((isometryOf(graph->keyframes()[size_t(i)]->pose).translation() -
                   truth[size_t(i)].translation()).norm(),
                  0.02)
            << i;
}

TEST(PoseGraphOptimization, GroundObservationsRemoveATilt)
{
    // Five keyframes 1.5 m above the floor looking ahead, all tilted 3 degrees about the x axis
    // (as a drifted gravity estimate would); each sees the floor.
    std::vector<Eigen::Isometry3d> truth, start;
    for (int i = 0; i < 5; ++i) {
        truth.push_back(rigid(0.2 * i, {0, 1, 0}, {0.5 * i, -1.5, 0.3 * i}));
        start.push_back(rigid(3 * kDegree, {1, 0, 0}, {0, 0, 0}) * truth.back());
    }
    auto graph = graphAt(start);
    for (int i = 0; i < 5; ++i) {
        graph->keyframes()[size_t(i)]->detectedPlanes.push_back(
            floorSeenFrom(truth[size_t(i)], truth[size_t(i)] * Eigen::Vector3d(0, 1.5, 2)));
        graph->addPlaneObservation(i, 0, 0, 0);
        if (i > 0)
            connectAsIs(*graph, i - 1, i);
    }
    EXPECT_TRUE(graph->optimize());
    for (int i = 0; i < 5; ++i) {
        const Eigen::Isometry3d pose = isometryOf(graph->keyframes()[size_t(i)]->pose);
        // The camera's view of "up" agrees with the world's again.
        const Eigen::Vector3d up = pose.linear() * (truth[size_t(i)].linear().transpose() *
                                                    Eigen::Vector3d(0, -1, 0));
        EXPECT_LT(std::acos(std::min(1.0, up.dot(Eigen::Vector3d(0, -1, 0)))), 0.1 * kDegree)
            << i;
        EXPECT_NEAR(pose.translation().y(), -1.5, 0.005) << i;
    }
}

} // namespace
