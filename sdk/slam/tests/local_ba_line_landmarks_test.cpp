// The line landmark component of the local bundle adjustment: which lines the line modes trust
// and queue, which lines qualify, the rounds and the single-line refinement, the write-back's
// removals and re-anchoring, and whole runs that pull lines back onto their truth and drop bad
// segments.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/window/LocalBaPoseComponent.h"

#include <gtest/gtest.h>

#include <ceres/problem.h>
#include <ceres/solver.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace local_ba_line_test {

using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::LineBaLandmark;
using bv::slam::LocalBaLineComponent;
using bv::slam::LocalBaPoseComponent;
using bv::slam::Observation;
using bv::slam::Vector3;
using localba::frameId;

constexpr float kLineWindowFocal = 500.0f;
constexpr float kCentre = 320.0f;
using bv::slam::kNaN;

FrameId id(int i) { return frameId(localba::WindowWorld::kSession, uint64_t(i)); }

// Keyframes on the arc with a distortion-free pinhole of their own, a pose component over chosen free and fixed
// frames and the line component after it.
class LineScene
{
public:
    explicit LineScene(int frames) : window(frames, config)
    {
        for (int i = 0; i < frames; ++i) {
            auto& frame = *window.frame(uint64_t(i));
            frame.primaryIntrinsics.fx = frame.primaryIntrinsics.fy = kLineWindowFocal;
            frame.primaryIntrinsics.cx = frame.primaryIntrinsics.cy = kCentre;
            // A whole camera model: the write-back refits lines through the lens model.
            frame.primaryIntrinsics.width = frame.primaryIntrinsics.height = int32_t(2 * kCentre);
            frame.primaryIntrinsics.setZeroDistortion();
        }
    }

    bv::slam::World& world() { return window.world; }
    bv::slam::Frame& frame(int i) { return *window.frame(uint64_t(i)); }

    void nodes(const std::vector<int>& freeFrames, const std::vector<int>& fixedFrames)
    {
        for (int i : freeFrames)
            ASSERT_TRUE(poses->addNode(id(i), true, config, world(), false));
        for (int i : fixedFrames)
            ASSERT_TRUE(poses->addNode(id(i), false, config, world(), false));
    }

    // Pixel of a world point in keyframe i (current pose).
    void project(int i, const Vector3& x, float& u, float& v)
    {
        const Pose3d& c = frame(i).inversePose;
        double p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = c.r(k, 0) * x[0] + c.r(k, 1) * x[1] + c.r(k, 2) * x[2] + c.m[9 + k];
        u = float(kLineWindowFocal * p[0] / p[2] + kCentre);
        v = float(kLineWindowFocal * p[1] / p[2] + kCentre);
    }

    // A line anchored in keyframe `anchor` with world end points p and q; segment parameters
    // (g, h).
    FeatureRef addLine(int anchor, const Vector3& p, const Vector3& q, double g = 0.05,
                       double h = 0.05)
    {
        const int32_t detection = int32_t(frame(anchor).lineSegments.size());
        const FeatureRef ref = frame(anchor).addLineFeature(bv::slam::FeatureRef::kFrameCamera,
                                                            detection, 0, p, q, nullptr);
        frame(anchor).lineFeature(ref)->assignSegmentParameters(g, h);
        return ref;
    }

    // An observation of the line by keyframe i: the projected segment of p → q moved by `offset`
    // pixels across it; returns the observation.
    Observation observe(int i, const FeatureRef& line, const Vector3& p, const Vector3& q,
                        float offset = 0.0f, int32_t state = 0)
    {
        float u1, v1, u2, v2;
        project(i, p, u1, v1);
        project(i, q, u2, v2);
        const float dx = u2 - u1, dy = v2 - v1;
        const float n = std::sqrt(dx * dx + dy * dy);
        const float ox = -dy / n * offset, oy = dx / n * offset;
        frame(i).lineSegments.emplace_back(bv::ImageLineSegment::Point{u1 + ox, v1 + oy},
                                           bv::ImageLineSegment::Point{u2 + ox, v2 + oy});
        Observation o;
        o.frameId = id(i);
        o.feature = line;
        o.cameraIndex = bv::slam::FeatureRef::kFrameCamera;
        o.keypointIndex = int32_t(frame(i).lineSegments.size() - 1);
        o.outlier = state;
        world().observationIndex.addLineObservation(o);
        return o;
    }

    bool gather()
    {
        bv::slam::LocalBaRequest request;
        return lines->gatherFromWorld({poses}, request, config, world());
    }
    void prepare() { lines->prepareProblemData(config, {poses}); }
    // One round as the driver runs it: a fresh problem of both components, solve, classify.
    void round(int32_t r, bv::slam::LocalBaRoundStats& stats)
    {
        ceres::Problem::Options options;
        options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        poses->addToProblem(r, {}, problem);
        lines->addToProblem(r, {poses}, problem);
        ceres::Solver::Summary summary;
        ceres::Solve(bv::slam::localBaSolverOptions(config, r), &problem, &summary);
        lines->afterRound({poses}, problem, stats, nullptr);
    }
    // Set-up, both rounds and the write-back.
    bv::slam::LocalBaRoundStats run()
    {
        bv::slam::LocalBaRoundStats stats;
        EXPECT_TRUE(gather());
        prepare();
        round(0, stats);
        round(1, stats);
        lines->applyToWorld({poses}, stats, config, world());
        return stats;
    }

    bool observed(int i, const FeatureRef& line)
    {
        return world().observationIndex.lineGraph->hasObservation(id(i), line);
    }

    bv::SparseConfig config;
    localba::WindowWorld window;
    std::shared_ptr<LocalBaPoseComponent> poses = std::make_shared<LocalBaPoseComponent>();
    std::shared_ptr<LocalBaLineComponent> lines = std::make_shared<LocalBaLineComponent>();
};

// A vertical line 5 m ahead of the arc's first keyframes.
const Vector3 kTop = {0.3, -0.5, 5.0};
const Vector3 kBottom = {0.4, 0.6, 5.2};

// Distance of a world point from the infinite line through p and q.
double distanceFromLine(const Vector3& p, const Vector3& q, const double* x)
{
    double d[3], e[3], dd = 0.0, de = 0.0;
    for (int k = 0; k < 3; ++k) {
        d[k] = q[k] - p[k];
        e[k] = x[k] - p[k];
        dd += d[k] * d[k];
        de += d[k] * e[k];
    }
    double squared = 0.0;
    for (int k = 0; k < 3; ++k)
        squared += (e[k] - de / dd * d[k]) * (e[k] - de / dd * d[k]);
    return std::sqrt(squared);
}

// The same for a point of a keyframe's body.
double distanceFromLine(const Vector3& p, const Vector3& q, const Vector3& body,
                        const Pose3d& worldFromBody)
{
    double x[3];
    for (int k = 0; k < 3; ++k)
        x[k] = worldFromBody.r(k, 0) * body[0] + worldFromBody.r(k, 1) * body[1] +
               worldFromBody.r(k, 2) * body[2] + worldFromBody.m[9 + k];
    return distanceFromLine(p, q, x);
}

TEST(LocalBaLineGathering, LineModesChooseTrustedAndQueuedLines)
{
    struct Case {
        int32_t mode;
        bool windowLines, refineLines;
        std::set<int> trusted; // of the lines below, by index
        std::set<int> queued;
    };
    // Lines: 0 (0.1, 0.1); 1 (0.1, 0.11); 2 NaN; 3 refitted, parameters unset.
    const Case cases[] = {
        {0, false, true, {}, {0, 1, 2, 3}}, {1, true, false, {0, 1, 2, 3}, {}},
        {2, true, true, {3}, {0, 1, 2}},    {3, true, true, {0}, {1, 2, 3}},
        {4, false, false, {}, {}},          {-1, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        LineScene scene(2);
        scene.config.lineMode = c.mode;
        scene.nodes({1}, {0});
        std::vector<FeatureRef> refs = {
            scene.addLine(0, kTop, kBottom, 0.1, 0.1), scene.addLine(0, kTop, kBottom, 0.1, 0.11),
            scene.addLine(0, kTop, kBottom, kNaN, 0.05), scene.addLine(0, kTop, kBottom)};
        auto& refitted = *scene.frame(0).lineFeature(refs[3]);
        refitted.extentRefined = true;
        refitted.assignSegmentParameters(bv::slam::LineFeature::kUnsetParameter,
                                         bv::slam::LineFeature::kUnsetParameter);
        // A freed slot between them yields no landmark.
        const FeatureRef freed = scene.addLine(0, kTop, kBottom);
        scene.frame(0).removeLineFeature(freed);

        ASSERT_TRUE(scene.gather());
        EXPECT_EQ(scene.lines->windowLines(), c.windowLines) << c.mode;
        EXPECT_EQ(scene.lines->refineLines(), c.refineLines) << c.mode;
        const auto& anchored = scene.lines->frames().at(id(0)).lines;
        EXPECT_EQ(anchored.size(), 4u) << c.mode;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(anchored.at(refs[size_t(i)]).trusted, c.trusted.count(i) == 1)
                << c.mode << " line " << i;
            EXPECT_EQ(scene.lines->refinements().count(refs[size_t(i)]), c.queued.count(i))
                << c.mode << " line " << i;
        }
        // World end points from the anchor's body coordinates.
        EXPECT_NEAR(anchored.at(refs[0]).a[2], kTop[2], 1e-9);
        EXPECT_NEAR(anchored.at(refs[0]).b[1], kBottom[1], 1e-9);
    }
}

TEST(LocalBaLineGathering, CamerasOfFramesAndImages)
{
    LineScene scene(2);
    scene.nodes({1}, {0});
    const FeatureRef line = scene.addLine(0, kTop, kBottom);
    scene.observe(0, line, kTop, kBottom);
    // Keyframe 1 has two image records: one at the body, one turned and moved; only records with
    // segments get a camera.
    auto& frame = scene.frame(1);
    frame.cameras.resize(3);
    Pose3d turned = Pose3d::identity();
    turned.r(0, 0) = turned.r(1, 1) = std::cos(0.2);
    turned.r(0, 1) = -std::sin(0.2);
    turned.r(1, 0) = std::sin(0.2);
    turned.m[9] = 0.1;
    frame.cameras[1].bodyFromCamera = turned;
    for (int i : {0, 1})
        frame.cameras[size_t(i)].lineSegments.emplace_back(bv::ImageLineSegment::Point{1, 2},
                                                          bv::ImageLineSegment::Point{3, 4});
    ASSERT_TRUE(scene.gather());
    const auto& own = scene.lines->frames().at(id(0)).cameras;
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(std::isnan(own.at(FeatureRef::kFrameCamera).rotation[0]));
    const auto& records = scene.lines->frames().at(id(1)).cameras;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records.at(0).hasExtrinsic());
    ASSERT_TRUE(records.at(1).hasExtrinsic());
    // The inverse of the record's pose: translation −Rᵀ t.
    EXPECT_NEAR(records.at(1).translation[0], -0.1 * std::cos(0.2), 1e-6);
    EXPECT_NEAR(records.at(1).translation[1], 0.1 * std::sin(0.2), 1e-6);
    EXPECT_FLOAT_EQ(records.at(1).segments[0][3], 4.0f);
}

TEST(LocalBaLineGathering, FramesOutsideTheMapBringNoLines)
{
    LineScene scene(2);
    scene.nodes({1}, {0});
    const FeatureRef line = scene.addLine(0, kTop, kBottom);
    scene.observe(0, line, kTop, kBottom);
    scene.observe(1, line, kTop, kBottom);
    // A follow-up run's live frame: a pose node, but no keyframe of the map.
    scene.world().frameCallback(scene.config, &scene.world());
    auto live = std::make_shared<bv::slam::Frame>();
    live->id = id(7);
    live->setPose(localba::arcPose(2));
    scene.world().liveFrameSlot->frame = live;
    ASSERT_TRUE(scene.poses->addNode(id(7), true, scene.config, scene.world(), true));
    ASSERT_TRUE(scene.gather());
    EXPECT_EQ(scene.lines->frames().count(id(7)), 0u);
    EXPECT_EQ(scene.lines->frames().size(), 2u);
    scene.prepare();
    EXPECT_EQ(scene.lines->residuals().size(), 2u);
}

TEST(LocalBaLineResiduals, LinesNeedTwoViewsOneOfThemFree)
{
    struct Case {
        const char* name;
        std::vector<int> observers; // frames 0, 1 fixed, 2 free, 3 outside the run
        bool qualifies;
    };
    const Case cases[] = {
        {"a free and a fixed view", {0, 2}, true},
        {"two fixed views", {0, 1}, false},
        {"one free view", {2}, false},
        {"a free view and one from outside the run", {2, 3}, false},
    };
    for (int mode : {1, 0}) {
        LineScene scene(4);
        scene.config.lineMode = mode;
        scene.nodes({2}, {0, 1});
        std::vector<FeatureRef> refs;
        for (const Case& c : cases) {
            refs.push_back(scene.addLine(0, kTop, kBottom));
            for (int i : c.observers)
                scene.observe(i, refs.back(), kTop, kBottom);
        }
        ASSERT_TRUE(scene.gather());
        scene.prepare();
        for (size_t k = 0; k < refs.size(); ++k) {
            const LineBaLandmark& landmark = scene.lines->frames().at(id(0)).lines.at(refs[k]);
            EXPECT_EQ(LocalBaLineComponent::qualifies(landmark), cases[k].qualifies)
                << cases[k].name;
            EXPECT_EQ(landmark.inProblem, cases[k].qualifies) << cases[k].name << " mode " << mode;
            if (mode == 0) {
                EXPECT_EQ(scene.lines->refinements().at(refs[k]).active, cases[k].qualifies)
                    << cases[k].name;
            }
            size_t residuals = 0;
            for (const auto& r : scene.lines->residuals())
                residuals += r.observation.feature == refs[k] ? 1 : 0;
            EXPECT_EQ(residuals, mode == 1 && cases[k].qualifies ? cases[k].observers.size() : 0u)
                << cases[k].name << " mode " << mode;
        }
    }
}

TEST(LocalBaLineRounds, RefinementFromTheSecondRoundAndTheHalfThresholdInlier)
{
    LineScene scene(3);
    scene.nodes({2}, {0, 1});
    const FeatureRef trusted = scene.addLine(0, kTop, kBottom);
    const FeatureRef untrusted = scene.addLine(0, kTop, kBottom, 0.5, 0.5);
    for (int i = 0; i < 3; ++i) {
        scene.observe(i, trusted, kTop, kBottom, i == 2 ? 0.3f : 0.0f);
        scene.observe(i, untrusted, kTop, kBottom);
    }
    ASSERT_TRUE(scene.gather());
    scene.prepare();
    ASSERT_EQ(scene.lines->residuals().size(), 3u);
    ASSERT_TRUE(scene.lines->refinements().at(untrusted).active);

    // The residual of frame 2 at its threshold's half exactly, the others well inside.
    auto& residuals = scene.lines->residuals();
    bv::slam::LineBaResidual* offset = nullptr;
    for (auto& r : residuals)
        if (r.observation.frameId == id(2))
            offset = &r;
    ASSERT_NE(offset, nullptr);
    const LineBaLandmark& landmark = scene.lines->frames().at(id(0)).lines.at(trusted);
    const double error = offset->functor->error(scene.poses->node(id(2)).se3, landmark.a,
                                                landmark.b, false);
    ASSERT_GT(error, 0.1);
    offset->functor->threshold = 2.0 * error;
    bv::slam::LocalBaRoundStats stats;
    ceres::Problem problem;
    scene.lines->afterRound({scene.poses}, problem, stats, nullptr);
    EXPECT_TRUE(offset->inlier);
    EXPECT_EQ(stats.counts[3], 3);
    EXPECT_EQ(stats.counts[5], 0);
    EXPECT_EQ(stats.counts[6], 0); // no refinement after the first round
    offset->functor->threshold = 2.0 * error * (1.0 - 1e-9);
    scene.lines->afterRound({scene.poses}, problem, stats, nullptr);
    EXPECT_FALSE(offset->inlier);
    EXPECT_EQ(stats.counts[5], 1);
    EXPECT_EQ(stats.counts[6], 3); // the untrusted line's three observations
    EXPECT_EQ(stats.counts[8], 0);
    EXPECT_EQ(scene.lines->afterRoundCount(), 2);
}

// The refinement copies every observation of the line, also one by a keyframe outside the run:
// that one has no pose node and is left out of the refinement instead of failing it.
TEST(LocalBaLineRounds, SingleLineRefinementSkipsObserversOutsideTheRun)
{
    LineScene scene(4);
    scene.config.lineMode = 0;
    scene.nodes({2}, {0, 1});
    const Vector3 off = {kTop[0] + 0.01, kTop[1], kTop[2]};
    const FeatureRef line = scene.addLine(0, off, kBottom);
    for (int i : {0, 1, 2, 3})
        scene.observe(i, line, kTop, kBottom, 0.0f, 1);
    bv::slam::LocalBaRoundStats stats;
    ASSERT_NO_THROW(stats = scene.run());
    EXPECT_EQ(stats.counts[6], 3);
    EXPECT_EQ(stats.counts[8], 0);
    // Fitted to the three views of the run: the start is back on the true line.
    const auto& feature = *scene.frame(0).lineFeature(line);
    EXPECT_LT(distanceFromLine(kTop, kBottom, feature.start(), scene.frame(0).pose), 1e-3);
    // The run's observations are confirmed; the outside one is neither judged nor confirmed.
    for (int i : {0, 1, 2, 3}) {
        Observation o;
        ASSERT_TRUE(scene.world().observationIndex.lineGraph->findObservation(id(i), line, o));
        EXPECT_EQ(o.outlier, i == 3 ? 1 : 0) << i;
    }
}

TEST(LocalBaLineWriteBack, RejectedAnchorObservationRemovesOrReanchorsTheLine)
{
    for (bool reanchor : {false, true}) {
        LineScene scene(4);
        scene.config.lineMode = 1;
        scene.config.lineReanchorRejectedAnchor = reanchor;
        scene.nodes({2, 3}, {0, 1});
        const FeatureRef line = scene.addLine(0, kTop, kBottom);
        for (int i = 0; i < 4; ++i)
            scene.observe(i, line, kTop, kBottom, 0.0f, 1);
        ASSERT_TRUE(scene.gather());
        scene.prepare();
        ASSERT_EQ(scene.lines->residuals().size(), 4u);
        for (auto& r : scene.lines->residuals())
            r.inlier = r.observation.frameId != id(0); // only the anchor's observation fails
        bv::slam::LocalBaRoundStats stats;
        scene.lines->applyToWorld({scene.poses}, stats, scene.config, scene.world());
        EXPECT_EQ(stats.counts[3], 4);
        EXPECT_EQ(stats.counts[5], 1);
        EXPECT_EQ(scene.world().localBa.lineRefreshRequests, 1);
        EXPECT_EQ(scene.frame(0).lineFeature(line), nullptr) << reanchor;
        if (!reanchor) {
            for (int i = 0; i < 4; ++i)
                EXPECT_FALSE(scene.observed(i, line)) << i;
            continue;
        }
        // The newest other observer anchors it now; the later records, which name the old
        // reference, confirmed their observations of the new one; the write-back reached it.
        ASSERT_EQ(scene.frame(3).lineFeatureCount, 1);
        const FeatureRef moved = scene.frame(3).lineFeatures[0].ref;
        EXPECT_EQ(moved.frame, id(3));
        EXPECT_FALSE(scene.observed(0, moved));
        for (int i = 1; i < 4; ++i) {
            Observation o;
            ASSERT_TRUE(scene.world().observationIndex.lineGraph->findObservation(id(i), moved, o))
                << i;
            EXPECT_EQ(o.outlier, 0) << i;
        }
        Vector3 worldTop;
        const auto& feature = scene.frame(3).lineFeatures[0];
        for (int k = 0; k < 3; ++k)
            worldTop[k] = scene.frame(3).pose.r(k, 0) * feature.start()[0] +
                          scene.frame(3).pose.r(k, 1) * feature.start()[1] +
                          scene.frame(3).pose.r(k, 2) * feature.start()[2] +
                          scene.frame(3).pose.m[9 + k];
        // Refitted to its observations (in single precision) at the write-back.
        EXPECT_TRUE(feature.extentRefined);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(worldTop[k], kTop[k], 1e-5);
    }
}

TEST(LocalBaLineWriteBack, OtherFramesRejectionKeepsAWellSeenLine)
{
    LineScene scene(4);
    scene.config.lineMode = 1;
    scene.nodes({2, 3}, {0, 1});
    const FeatureRef kept = scene.addLine(0, kTop, kBottom);
    const FeatureRef weak = scene.addLine(0, kTop, kBottom);
    for (int i = 0; i < 4; ++i)
        scene.observe(i, kept, kTop, kBottom);
    for (int i : {0, 2, 3})
        scene.observe(i, weak, kTop, kBottom);
    ASSERT_TRUE(scene.gather());
    scene.prepare();
    for (auto& r : scene.lines->residuals())
        r.inlier = r.observation.frameId != id(3);
    bv::slam::LocalBaRoundStats stats;
    scene.lines->applyToWorld({scene.poses}, stats, scene.config, scene.world());
    // Three observations left: only the rejected one goes. Two left: the line goes.
    EXPECT_FALSE(scene.observed(3, kept));
    EXPECT_TRUE(scene.observed(2, kept));
    EXPECT_NE(scene.frame(0).lineFeature(kept), nullptr);
    EXPECT_EQ(scene.frame(0).lineFeature(weak), nullptr);
    EXPECT_FALSE(scene.observed(2, weak));
}

TEST(LocalBaLineWriteBack, ModeFourWritesNothingButStillAsksForARefresh)
{
    LineScene scene(3);
    scene.config.lineMode = 4;
    scene.nodes({2}, {0, 1});
    const FeatureRef line = scene.addLine(0, kTop, kBottom);
    for (int i = 0; i < 3; ++i)
        scene.observe(i, line, kTop, kBottom);
    scene.frame(0).lineFeature(line)->assignEndpoints({9, 9, 9}, {8, 8, 8});
    scene.run();
    EXPECT_TRUE(scene.lines->residuals().empty());
    EXPECT_EQ(scene.frame(0).lineFeature(line)->start()[0], 9.0);
    EXPECT_EQ(scene.world().localBa.lineRefreshRequests, 1);
}

TEST(LocalBaLineRounds, EndPointManifoldsInEveryRoundsProblem)
{
    LineScene scene(3);
    scene.config.lineMode = 1;
    scene.config.lineEndParameterisation = true;
    scene.nodes({2}, {0, 1});
    const FeatureRef line = scene.addLine(0, kTop, kBottom);
    for (int i = 0; i < 3; ++i)
        scene.observe(i, line, kTop, kBottom);
    ASSERT_TRUE(scene.gather());
    scene.prepare();
    LineBaLandmark& landmark = scene.lines->frames().at(id(0)).lines.at(line);
    for (int32_t round : {0, 1}) {
        ceres::Problem::Options options;
        options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        scene.poses->addToProblem(round, {}, problem);
        scene.lines->addToProblem(round, {scene.poses}, problem);
        EXPECT_EQ(problem.NumResidualBlocks(), 3) << round;
        ASSERT_NE(problem.GetManifold(landmark.a), nullptr) << round;
        ASSERT_NE(problem.GetManifold(landmark.b), nullptr) << round;
        EXPECT_EQ(problem.GetManifold(landmark.a)->TangentSize(), 2);
    }
}

// Six keyframes on the arc see 50 lines 4 to 6 m ahead, 0.8 m long and within 45° of the
// vertical; the stored end points are 5 cm off,
// 10 % of the observations of other keyframes are segments 15 px beside the truth.
struct LineRunScene {
    explicit LineRunScene(int32_t mode) : scene(kFrames)
    {
        scene.config.lineMode = mode;
        scene.nodes({2, 3, 4, 5}, {0, 1});
        std::mt19937 random(11);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> offset(0.0, 0.05 / std::sqrt(3.0));
        for (int l = 0; l < kLines; ++l) {
            const int anchor = int(unit(random) * kFrames) % kFrames;
            const Pose3d& host = scene.frame(anchor).pose;
            const double centre[3] = {-0.8 + 1.6 * unit(random), -0.8 + 1.6 * unit(random),
                                      4.0 + 2.0 * unit(random)};
            // Within 45° of the vertical: a line along the arc's baseline has no depth to find.
            const double angle = M_PI * (0.25 + 0.5 * unit(random));
            const double d[3] = {0.4 * std::cos(angle), 0.4 * std::sin(angle),
                                 0.2 * (unit(random) - 0.5)};
            Vector3 p, q;
            for (int k = 0; k < 3; ++k) {
                double pl[3], ql[3];
                for (int j = 0; j < 3; ++j) {
                    pl[j] = centre[j] + d[j];
                    ql[j] = centre[j] - d[j];
                }
                p[k] = host.r(k, 0) * pl[0] + host.r(k, 1) * pl[1] + host.r(k, 2) * pl[2] +
                       host.m[9 + k];
                q[k] = host.r(k, 0) * ql[0] + host.r(k, 1) * ql[1] + host.r(k, 2) * ql[2] +
                       host.m[9 + k];
            }
            Vector3 pOff = p, qOff = q;
            for (int k = 0; k < 3; ++k) {
                pOff[k] += offset(random);
                qOff[k] += offset(random);
            }
            const FeatureRef ref = scene.addLine(anchor, pOff, qOff);
            truths.push_back({ref, p, q});
            for (int i = 0; i < kFrames; ++i) {
                const bool bad = i != anchor && unit(random) < 0.1;
                scene.observe(i, ref, p, q, bad ? 15.0f : 0.0f);
                if (bad)
                    badObservations.emplace_back(i, ref);
            }
        }
    }

    // The largest distance of the stored end points of the surviving lines from their truth.
    double worstLineError(size_t& survivors)
    {
        double worst = 0.0;
        survivors = 0;

        for (const Truth& t : truths) {
            const auto& anchor = scene.frame(int(t.ref.frame.w1));
            const bv::slam::LineFeature* feature = anchor.lineFeature(t.ref);
            if (!feature)
                continue;
            ++survivors;
            for (const Vector3* body : {&feature->start(), &feature->end()})
                worst = std::max(worst, distanceFromLine(t.p, t.q, *body, anchor.pose));
        }
        return worst;
    }

    static constexpr int kFrames = 6;
    static constexpr int kLines = 50;
    struct Truth {
        FeatureRef ref;
        Vector3 p, q;
    };
    LineScene scene;
    std::vector<Truth> truths;
    std::vector<std::pair<int, FeatureRef>> badObservations;
};

TEST(LocalBaLineRun, WindowAndSingleLineModesPullLinesBackAndDropBadSegments)
{
    struct Case {
        const char* name;
        int32_t mode;
    };
    const Case cases[] = {{"line mode 3, trusted lines in the window", 3},
                          {"line mode 0, each line on its own", 0}};
    for (const Case& c : cases) {
        LineRunScene run(c.mode);
        size_t survivors = 0;
        ASSERT_GT(run.worstLineError(survivors), 0.03) << c.name;
        ASSERT_GT(run.badObservations.size(), 10u);
        const bv::slam::LocalBaRoundStats stats = run.scene.run();
        for (const auto& bad : run.badObservations)
            EXPECT_FALSE(run.scene.observed(bad.first, bad.second)) << c.name;
        EXPECT_LT(run.worstLineError(survivors), 0.01) << c.name;
        EXPECT_GE(survivors, size_t(0.9 * LineRunScene::kLines)) << c.name;
        const int rejectedAt = c.mode == 0 ? 8 : 5;
        EXPECT_GE(stats.counts[rejectedAt], int32_t(run.badObservations.size())) << c.name;
    }
}

} // namespace local_ba_line_test
