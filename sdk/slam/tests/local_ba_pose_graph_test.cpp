// The pose graph of the local bundle adjustment: which edges the relative-pose component builds
// from loop constraints and covisibility, what it does to the World's loop lists, its residuals at
// set-up, and whole pose-graph runs that close a drifted loop, rigid and with scale drift.

#include "local_ba_fixture.h"

#include "slam/backend/LoopClosure.h"
#include "slam/records/LoopConstraint.h"
#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/window/LocalBaPoseComponent.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::Sim3;
using bv::slam::FrameId;
using bv::slam::LocalBaPoseComponent;
using bv::slam::LocalBaRelativePoseComponent;
using bv::slam::LoopConstraint;
using Edge = LocalBaRelativePoseComponent::Edge;

constexpr double kLoopRotationSigma = 0.01;
constexpr double kPoseRotationSigma = 0.1;

// Keyframes of the arc (neighbours linked once in covisibility table 0), a pose component whose
// nodes the test picks and the relative-pose component after it.
class GraphScene
{
public:
    explicit GraphScene(int frames, bv::SparseConfig settings = bv::SparseConfig())
        : config(std::move(settings)), window(frames, config),
          poses(std::make_shared<LocalBaPoseComponent>()),
          edges(std::make_shared<LocalBaRelativePoseComponent>())
    {
    }

    FrameId id(int i) const
    {
        return localba::frameId(localba::WindowWorld::kSession, uint64_t(i));
    }
    bv::slam::World& world() { return window.world; }
    bv::slam::CovisibilityTable& table() { return world().observationIndex.table(0); }

    void nodes(int first, int last)
    {
        for (int i = first; i <= last; ++i)
            ASSERT_TRUE(poses->addNode(id(i), true, config, world(), false));
    }
    // The spanning tree of table 0 over frames 0 .. count − 1.
    void tree(int count)
    {
        for (int i = 0; i < count; ++i)
            table().addFrame(id(i));
    }
    // Frame b's coordinates into frame a's, from their current poses.
    Sim3<double> relative(int a, int b)
    {
        return Sim3<double>::fromPose3d(window.frame(uint64_t(a))->inversePose *
                                        window.frame(uint64_t(b))->pose);
    }
    std::shared_ptr<LoopConstraint> pendLoop(int a, int b, const Sim3<double>& similarity)
    {
        auto loop = std::make_shared<LoopConstraint>();
        loop->frameA = id(a);
        loop->frameB = id(b);
        loop->relative = similarity;
        world().pendingLoopConstraints.push_back(loop);
        return loop;
    }
    bool gather(int32_t poseKind = bv::slam::kLocalBaRigidPoses)
    {
        bv::slam::LocalBaRequest request;
        request.requestMode = bv::slam::kLocalBaPoseGraph;
        request.poseKind = poseKind;
        return edges->gatherFromWorld({poses}, request, config, world());
    }
    // The edges joining a and b, either way round.
    std::vector<Edge> between(int a, int b) const
    {
        std::vector<Edge> out;
        for (const auto& entry : edges->edges())
            if ((entry.second.first == id(a) && entry.second.second == id(b)) ||
                (entry.second.first == id(b) && entry.second.second == id(a)))
                out.push_back(entry.second);
        return out;
    }

    bv::SparseConfig config;
    localba::WindowWorld window;
    std::shared_ptr<LocalBaPoseComponent> poses;
    std::shared_ptr<LocalBaRelativePoseComponent> edges;
};

TEST(LocalBaPoseGraphEdges, LoopPairOnATreeEdgeGivesOneTightEdge)
{
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "loop stored (2, 1)" : "loop stored (1, 2)");
        GraphScene scene(3);
        scene.tree(3);     // tree edges (0, 1) and (1, 2)
        scene.nodes(1, 2); // frame 0 starts the chain: no node
        scene.pendLoop(reversed ? 2 : 1, reversed ? 1 : 2,
                       scene.relative(reversed ? 2 : 1, reversed ? 1 : 2));
        ASSERT_TRUE(scene.gather());
        ASSERT_EQ(scene.edges->edges().size(), 1u);
        const std::vector<Edge> edge = scene.between(1, 2);
        ASSERT_EQ(edge.size(), 1u);
        EXPECT_DOUBLE_EQ(edge[0].rotationSigmas[0], kLoopRotationSigma);
        EXPECT_TRUE(edge[0].isRigid());
        // The pair with the node-less frame is left out, not kept for a failing solve.
        EXPECT_TRUE(scene.between(0, 1).empty());
    }
}

TEST(LocalBaPoseGraphEdges, StrongCovisibilityAboveTheMinimumOnly)
{
    struct Case {
        int32_t minimum;
        bool expect02; // weight 15
        bool expect03; // weight 16
        bool expect12; // weight 1 (the fixture's neighbour link)
    };
    const Case cases[] = {
        {15, false, true, false},
        {0, true, true, true},
        {-1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum);
        bv::SparseConfig config;
        config.poseGraphMinCovisibility = c.minimum;
        GraphScene scene(5, config);
        for (int k = 0; k < 15; ++k)
            scene.window.link(scene.id(0), scene.id(2));
        for (int k = 0; k < 16; ++k)
            scene.window.link(scene.id(3), scene.id(0));
        scene.nodes(0, 4);
        scene.pendLoop(1, 4, scene.relative(1, 4));
        ASSERT_TRUE(scene.gather());
        EXPECT_EQ(scene.between(0, 2).size(), c.expect02 ? 1u : 0u);
        ASSERT_EQ(scene.between(0, 3).size(), c.expect03 ? 1u : 0u);
        EXPECT_EQ(scene.between(1, 2).size(), c.expect12 ? 1u : 0u);
        if (c.expect03) {
            const Edge edge = scene.between(0, 3)[0];
            EXPECT_EQ(edge.first, scene.id(0)); // the smaller id first
            EXPECT_DOUBLE_EQ(edge.rotationSigmas[0], kPoseRotationSigma);
        }
    }
}

TEST(LocalBaPoseGraphEdges, PendingLoopsAreUsedUpOnlyByARunThatGoesAhead)
{
    struct Case {
        const char* name;
        bool pending;
        bool withPoses;
        bool keep;
        bool expectRun;
        size_t expectPending;
        size_t expectAccepted;
    };
    const Case cases[] = {
        {"kept", true, true, true, true, 0, 2},
        {"not kept", true, true, false, true, 0, 1},
        {"nothing pending", false, true, true, false, 0, 1},
        {"no pose nodes to join", true, false, true, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.keepLoopConstraints = c.keep;
        GraphScene scene(3, config);
        auto earlier = std::make_shared<LoopConstraint>();
        earlier->frameA = scene.id(1);
        earlier->frameB = scene.id(2);
        earlier->relative = scene.relative(1, 2);
        scene.world().acceptedLoopConstraints.push_back(earlier);
        if (c.pending)
            scene.pendLoop(0, 2, scene.relative(0, 2));
        scene.nodes(0, 2);
        bool run = false;
        if (c.withPoses) {
            run = scene.gather();
        } else {
            bv::slam::LocalBaRequest request;
            run = scene.edges->gatherFromWorld({}, request, scene.config, scene.world());
        }
        EXPECT_EQ(run, c.expectRun);
        EXPECT_EQ(scene.world().pendingLoopConstraints.size(), c.expectPending);
        EXPECT_EQ(scene.world().acceptedLoopConstraints.size(), c.expectAccepted);
        EXPECT_EQ(scene.world().acceptedLoopConstraints[0], earlier);
        if (run) {
            EXPECT_EQ(scene.between(1, 2).size(), 1u); // the stored loop's pair is an edge too
        }
    }
}

TEST(LocalBaPoseGraphResiduals, PoseEdgesVanishAtSetUpAndLoopEdgesDoNot)
{
    for (const int32_t kind : {bv::slam::kLocalBaRigidPoses, bv::slam::kLocalBaSimilarityPoses}) {
        SCOPED_TRACE(kind);
        GraphScene scene(4);
        scene.tree(4);
        scene.nodes(0, 3);
        // The loop says frame 3 lies 0.2 m further along x than it does.
        Sim3<double> loop = scene.relative(0, 3);
        loop.values[4] += 0.2;
        scene.pendLoop(0, 3, loop);
        ASSERT_TRUE(scene.gather(kind));
        scene.edges->prepareProblemData(scene.config, {scene.poses});
        ASSERT_EQ(scene.edges->residuals().size(), 4u);
        int loops = 0;
        for (const auto& residual : scene.edges->residuals()) {
            auto& a = scene.poses->node(residual.first);
            auto& b = scene.poses->node(residual.second);
            const bool similarity = kind == bv::slam::kLocalBaSimilarityPoses;
            EXPECT_EQ(residual.rigid, !similarity);
            const double* blocks[2] = {similarity ? a.sim3 : a.se3, similarity ? b.sim3 : b.se3};
            const int count = residual.cost->num_residuals();
            EXPECT_EQ(count, similarity ? 7 : 6);
            std::vector<double> values(size_t(count), 0.0);
            ASSERT_TRUE(residual.cost->Evaluate(blocks, values.data(), nullptr));
            const double norm = Eigen::Map<Eigen::VectorXd>(values.data(), count).norm();
            const bool isLoop = residual.first == scene.id(0) && residual.second == scene.id(3);
            loops += isLoop ? 1 : 0;
            if (isLoop)
                EXPECT_GT(norm, 1.0);
            else
                EXPECT_NEAR(norm, 0.0, 1e-9);
        }
        EXPECT_EQ(loops, 1);
    }
}

TEST(LocalBaPoseGraphResiduals, ScaledLoopEntersARigidRunWithAnOrthonormalRotation)
{
    GraphScene scene(3);
    scene.nodes(1, 2);
    Sim3<double> loop = scene.relative(1, 2);
    for (int i = 0; i < 4; ++i)
        loop.values[i] *= 2.0; // scale 4
    scene.pendLoop(1, 2, loop);
    ASSERT_TRUE(scene.gather(bv::slam::kLocalBaRigidPoses));
    ASSERT_EQ(scene.edges->edges().size(), 1u);
    const Edge& edge = scene.edges->edges().begin()->second;
    EXPECT_TRUE(edge.isRigid());
    double squared = 0.0;
    for (int i = 0; i < 4; ++i)
        squared += edge.measured[i] * edge.measured[i];
    EXPECT_NEAR(squared, 0.25, 1e-12);

    scene.edges->prepareProblemData(scene.config, {scene.poses});
    ASSERT_EQ(scene.edges->residuals().size(), 1u);
    const Pose3d& measured = scene.edges->residuals()[0].rigidMeasurement;
    // The rotation is the constraint's inverse rotation, of unit scale.
    const Pose3d expected = scene.window.frame(2)->inversePose * scene.window.frame(1)->pose;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(measured.r(r, c), expected.r(r, c), 1e-9) << r << c;
}

// Frame i's camera centre in the world.
Eigen::Vector3d centre(const Pose3d& pose)
{
    return Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

void setCentre(Pose3d& pose, const Eigen::Vector3d& c)
{
    for (int k = 0; k < 3; ++k)
        pose.m[9 + k] = c[k];
}

constexpr int kLoopFrames = 40;

// The arc world with its spanning tree, frame 1 held by the pose graph (frame 0 starts the chain
// and has no node) and the truth kept.
struct LoopWorld {
    explicit LoopWorld(const bv::SparseConfig& config) : scene(kLoopFrames, config)
    {
        scene.tree(kLoopFrames);
        for (int i = 0; i < kLoopFrames; ++i)
            truth.push_back(scene.window.frame(uint64_t(i))->pose);
        scene.window.frame(1)->poseGraphFixed = true;
    }
    Pose3d& pose(int i) { return scene.window.frame(uint64_t(i))->pose; }
    void setPose(int i, const Pose3d& pose) { scene.window.frame(uint64_t(i))->setPose(pose); }
    // |c_last − c_1| of the current poses against the truth.
    double loopDistance()
    {
        return (centre(pose(kLoopFrames - 1)) - centre(pose(1))).norm();
    }
    double trueLoopDistance() const
    {
        return (centre(truth[kLoopFrames - 1]) - centre(truth[1])).norm();
    }
    bool run()
    {
        return bv::slam::runLocalBundleAdjustment(scene.config, scene.world(),
                                                  bv::slam::kLocalBaPoseGraph, FrameId(), NAN);
    }

    GraphScene scene;
    std::vector<Pose3d> truth;
};

TEST(LocalBaPoseGraphRun, RigidGraphClosesHalfAMetreOfDrift)
{
    constexpr double kDrift = 0.5;
    LoopWorld loop{bv::SparseConfig()};
    const int last = kLoopFrames - 1;
    for (int i = 2; i < kLoopFrames; ++i) {
        Pose3d drifted = loop.truth[size_t(i)];
        drifted.m[9] += kDrift * (i - 1) / double(last - 1);
        loop.setPose(i, drifted);
    }
    // The loop's measurement: frame 39's coordinates into frame 1's, from the truth.
    loop.scene.pendLoop(
        1, last, Sim3<double>::fromPose3d(loop.truth[1].inversed() * loop.truth[size_t(last)]));
    const auto loopError = [&]() {
        const Pose3d estimated = loop.pose(1).inversed() * loop.pose(last);
        const Pose3d expected = loop.truth[1].inversed() * loop.truth[size_t(last)];
        return (centre(estimated) - centre(expected)).norm();
    };
    ASSERT_GT(loopError(), 0.4);

    ASSERT_TRUE(loop.run());
    EXPECT_LT(loopError(), 0.01);
    EXPECT_TRUE(loop.scene.world().pendingLoopConstraints.empty());
}

// A loop handed in from outside (a relative pose, no keypoint matches) closes the drift through
// the World's loop-closure stage alone, with the World's own loop detection idle, and stays as an
// accepted loop; one that names a frame the map does not hold is set aside.
TEST(LocalBaPoseGraphRun, AHandedInLoopClosesTheDriftAtTheLoopClosureStage)
{
    constexpr double kDrift = 0.5;
    LoopWorld loop{bv::SparseConfig()};
    const int last = kLoopFrames - 1;
    for (int i = 2; i < kLoopFrames; ++i) {
        Pose3d drifted = loop.truth[size_t(i)];
        drifted.m[9] += kDrift * (i - 1) / double(last - 1);
        loop.setPose(i, drifted);
    }
    loop.scene.pendLoop(1, last, Sim3<double>::fromPose3d(loop.truth[1].inversed() * loop.truth[size_t(last)]))
        ->handedIn = true;
    const std::shared_ptr<LoopConstraint> unnamed =
        loop.scene.pendLoop(1, last, Sim3<double>::fromPose3d(Pose3d::identity()));
    unnamed->frameB = FrameId{7, 7};
    unnamed->handedIn = true;
    const auto loopError = [&]() {
        const Pose3d estimated = loop.pose(1).inversed() * loop.pose(last);
        const Pose3d expected = loop.truth[1].inversed() * loop.truth[size_t(last)];
        return (centre(estimated) - centre(expected)).norm();
    };
    ASSERT_GT(loopError(), 0.4);

    bv::slam::loopClosureStage(loop.scene.config, loop.scene.world());
    EXPECT_LT(loopError(), 0.01);
    const bv::slam::World& world = loop.scene.world();
    EXPECT_TRUE(world.pendingLoopConstraints.empty());
    EXPECT_EQ(world.acceptedLoopConstraints.size(), 1u);
    ASSERT_EQ(world.rejectedLoopConstraints.size(), 1u);
    EXPECT_EQ(world.rejectedLoopConstraints[0], unnamed);
}

TEST(LocalBaPoseGraphRun, SimilarityGraphCorrectsScaleDrift)
{
    constexpr double kScaleDrift = 1.2;
    bv::SparseConfig config;
    config.sensorMode = 1; // similarity pose graph
    LoopWorld loop(config);
    const int last = kLoopFrames - 1;
    // Each step's length grows from its true length to 1.2 times it at the end of the loop.
    Eigen::Vector3d c = centre(loop.truth[1]);
    for (int i = 2; i < kLoopFrames; ++i) {
        const double scale = 1.0 + (kScaleDrift - 1.0) * (i - 2) / double(last - 2);
        c += scale * (centre(loop.truth[size_t(i)]) - centre(loop.truth[size_t(i - 1)]));
        Pose3d drifted = loop.truth[size_t(i)];
        setCentre(drifted, c);
        loop.setPose(i, drifted);
    }
    // The constraint as a similarity: frame 39's local map is 1.2 times too large.
    const Sim3<double> first = Sim3<double>::fromPose3d(loop.truth[1].inversed());
    Sim3<double> lastFrame = Sim3<double>::fromPose3d(loop.truth[size_t(last)].inversed());
    for (int i = 0; i < 4; ++i)
        lastFrame.values[i] *= std::sqrt(kScaleDrift);
    for (int i = 4; i < 7; ++i)
        lastFrame.values[i] *= kScaleDrift;
    loop.scene.pendLoop(1, last, first * lastFrame.inverse());
    ASSERT_GT(loop.loopDistance() / loop.trueLoopDistance(), 1.05);

    ASSERT_TRUE(loop.run());
    EXPECT_NEAR(loop.loopDistance() / loop.trueLoopDistance(), 1.0, 0.01);
}

} // namespace
