// Live tracking on a small hand-built map: one keyframe at the origin holding point landmarks,
// and a live frame whose keypoints are their exact projections from a known pose. The gate's
// per-level and stereo bounds, its behind-camera and vanished-landmark rules and its rejected
// list; the solve's count test, the PnP fallback, the refinement from a prior, the failure
// rules, the rigid move of a camera set and the alignment of inliers after a landmark has gone;
// the tracking steps' retry rule, their configuration copy and what a retry restores, with
// searches that hand out prepared matches; and the close landmarks of a live frame that is no
// keyframe.

#include "counting_operator_new.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "slam/backend/LiveCloseLandmarks.h"
#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LiveTrackingSteps.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace live_tracking_test {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

constexpr double kPi = 3.14159265358979323846;
using bv::slam::kNaN;

// Camera at (x, y, z) turned yawDegrees about the y axis, then pitchDegrees about its x axis.
Pose3d poseAt(double x, double y, double z, double yawDegrees, double pitchDegrees = 0.0)
{
    const double a = yawDegrees * kPi / 180.0, b = pitchDegrees * kPi / 180.0;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    // R = Ry(a) · Rx(b), stored column by column.
    const double r[9] = {ca, 0.0, -sa, sa * sb, cb, ca * sb, sa * cb, -sb, ca * cb};
    Pose3d pose = Pose3d::identity();
    for (int i = 0; i < 9; ++i)
        pose.m[i] = r[i];
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

double translationError(const Pose3d& a, const Pose3d& b)
{
    return std::sqrt((a.m[9] - b.m[9]) * (a.m[9] - b.m[9]) +
                     (a.m[10] - b.m[10]) * (a.m[10] - b.m[10]) +
                     (a.m[11] - b.m[11]) * (a.m[11] - b.m[11]));
}

// The angle (degrees) of the rotation between the two poses.
double rotationErrorDegrees(const Pose3d& a, const Pose3d& b)
{
    double trace = 0.0; // trace of Ra^T Rb
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            trace += a.m[c * 3 + r] * b.m[c * 3 + r];
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * 180.0 / kPi;
}

bool allNaN(const Pose3d& pose)
{
    for (double v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

KV::Intrinsics intrinsics()
{
    return KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0, 0, 0, 0, 0);
}

// A camera record of `frame` with the test intrinsics.
Frame::ImageData cameraRecord(const Frame& frame, int32_t index, int32_t kind,
                              const Pose3d& bodyFromCamera = Pose3d::identity())
{
    Frame::ImageData record;
    record.frameId = frame.id;
    record.cameraIndex = index;
    record.cameraKind = kind;
    record.primaryIntrinsics = intrinsics();
    record.bodyFromCamera = bodyFromCamera;
    return record;
}

// The pixel of world point w in a camera with world-from-camera pose `pose`.
bool project(const Pose3d& pose, const bv::slam::Vector3& w, float& u, float& v)
{
    const BVVector3<double> x = pose.inversed() * BVVector3<double>{w[0], w[1], w[2]};
    if (x.z <= 0.0)
        return false;
    u = float(500.0 * x.x / x.z + 320.0);
    v = float(500.0 * x.y / x.z + 240.0);
    return true;
}

bv::KeyPoint keypoint(float u, float v, int32_t octave = 0)
{
    bv::KeyPoint k(u, v, 31.f, 0.f, 1.f);
    k.octave = octave;
    return k;
}

// A World with one keyframe at the origin and a live frame; landmarks are added by hand.
class LiveSolveScene : public ::testing::Test
{
public:
    LiveSolveScene()
    {
        world.trackedFeatureKinds = 1;
        host = std::make_shared<Frame>();
        host->id = FrameId{2, 1};
        host->setPose(Pose3d::identity());
        world.map.insert(host);
        world.observationIndex.addFrame(host->id);
        world.lastKeyframeId = host->id;
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        live = std::make_shared<Frame>();
        live->id = FrameId{2, 1000};
        live->cameraKind = 3;
        live->primaryIntrinsics = intrinsics();
        world.liveFrameSlot->frame = live;
    }

    FeatureRef addLandmark(const bv::slam::Vector3& w)
    {
        const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        return host->addPointFeature(Frame::kFrameCamera, int32_t(host->pointFeatures.size()), 0,
                                     w, {}, {w[0] / n, w[1] / n, w[2] / n}, 0.1, 100.0);
    }

    // A keypoint in `set` at `pixel` and the match naming it and the landmark.
    static FeatureMatch match(const FeatureRef& ref, bv::slam::KeypointSet& set,
                              const bv::KeyPoint& pixel, int32_t camera = Frame::kFrameCamera)
    {
        set.keypoints.push_back(pixel);
        FeatureMatch m;
        m.feature = ref;
        m.cameraIndex = camera;
        m.keypointIndex = int32_t(set.keypoints.size() - 1);
        return m;
    }

    // n landmarks spread over the view of `truth`, their exact keypoints in `set`.
    std::vector<FeatureMatch> scatter(size_t n, const Pose3d& truth, bv::slam::KeypointSet& set,
                                      int32_t camera = Frame::kFrameCamera)
    {
        std::vector<FeatureMatch> out;
        for (size_t i = 0; i < n; ++i) {
            const double x = -1.2 + 2.4 * double((i * 7) % 11) / 10.0;
            const double y = -0.8 + 1.6 * double((i * 5) % 7) / 6.0;
            const double z = 3.0 + 3.0 * double((i * 3) % 5) / 4.0;
            const BVVector3<double> w = truth * BVVector3<double>{x, y, z};
            const FeatureRef ref = addLandmark({w.x, w.y, w.z});
            float u = 0.f, v = 0.f;
            project(truth, {w.x, w.y, w.z}, u, v);
            out.push_back(match(ref, set, keypoint(u, v), camera));
        }
        return out;
    }

    void buildGrid(Frame& frame)
    {
        frame.featureGrid.build(16, 16, {0.f, 0.f}, {640.f, 480.f},
                                frame.detectedKeypoints.keypoints);
    }

    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<Frame> host;
    std::shared_ptr<Frame> live;
};

using LiveMatchGateTest = LiveSolveScene;

TEST(LiveMatchGateTable, LevelsScaleTheGatesAndOverlongPyramidsAreRefused)
{
    bv::SparseConfig config;
    const bv::slam::ReprojectionGateTable gates = bv::slam::buildReprojectionGates(config);
    EXPECT_NEAR(gates.mono[0], 5.991, 1e-4);
    EXPECT_NEAR(gates.mono[1], 5.991 * 1.44, 1e-3); // 8.627
    EXPECT_NEAR(gates.stereo[0], 7.815, 1e-4);
    EXPECT_NEAR(gates.stereo[2], 7.815 * 1.44 * 1.44, 1e-3);
    config.levelScaledGates = false;
    EXPECT_NEAR(bv::slam::buildReprojectionGates(config).mono[3], 5.991, 1e-4);
    config.primaryExtractor.pyramidLevels = 16;
    EXPECT_NO_THROW(bv::slam::buildReprojectionGates(config));
    for (int32_t levels : {17, 0}) {
        config.primaryExtractor.pyramidLevels = levels;
        EXPECT_THROW(bv::slam::buildReprojectionGates(config), std::invalid_argument) << levels;
    }
}

TEST_F(LiveMatchGateTest, KeepsOrRejectsByDistanceLevelCameraKindAndDepth)
{
    struct Case {
        const char* name;
        float offset;   // pixels from the projection along x
        int32_t octave; // the keypoint's level
        int32_t kind;   // the live camera's kind
        double depth;   // of the landmark in the live camera
        bool kept;
    };
    const Case cases[] = {
        {"level 0, 2.4 px", 2.4f, 0, 3, 4.0, true},
        {"level 0, 2.5 px", 2.5f, 0, 3, 4.0, false},
        {"level 1, 2.9 px (8.627 px²)", 2.9f, 1, 3, 4.0, true},
        {"level 1, 3.0 px", 3.0f, 1, 3, 4.0, false},
        {"stereo, 2.7 px (7.815 px²)", 2.7f, 0, 2, 4.0, true},
        {"stereo, 2.85 px", 2.85f, 0, 2, 4.0, false},
        {"behind the camera", 0.0f, 0, 3, -4.0, false},
    };
    live->setPose(Pose3d::identity());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->cameraKind = c.kind;
        live->detectedKeypoints.keypoints.clear();
        const FeatureRef ref = addLandmark({0.4 * c.depth / 4.0, 0.0, c.depth});
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        slot.matchesA = {
            match(ref, live->detectedKeypoints, keypoint(370.f + c.offset, 240.f, c.octave))};
        buildGrid(*live);
        bv::slam::gateLivePointMatches(config, world, bv::slam::Frame::kFrameCamera, slot);
        const std::vector<FeatureMatch>& matches = slot.matchesA;
        const std::vector<FeatureMatch>& rejected = slot.matchesB;
        EXPECT_EQ(matches.size(), c.kept ? 1u : 0u);
        ASSERT_EQ(rejected.size(), c.kept ? 0u : 1u);
        if (!c.kept) {
            EXPECT_EQ(rejected[0].outlier, 1);
        }
    }
}

TEST_F(LiveMatchGateTest, RejectedListHoldsOnlyThisRunAndVanishedLandmarksGoToNeither)
{
    live->setPose(Pose3d::identity());
    const FeatureRef near = addLandmark({0.0, 0.0, 2.0});
    const FeatureRef far = addLandmark({0.2, 0.0, 2.0});
    const FeatureRef gone = addLandmark({-0.2, 0.0, 2.0});
    const FeatureRef outside = addLandmark({3.0, 0.0, 2.0}); // projects beyond the image
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.matchesA = {match(near, live->detectedKeypoints, keypoint(320.5f, 240.f)),
                     match(far, live->detectedKeypoints, keypoint(300.f, 240.f)),
                     match(gone, live->detectedKeypoints, keypoint(270.f, 240.f)),
                     match(outside, live->detectedKeypoints, keypoint(630.f, 240.f))};
    host->removePointFeature(gone);
    buildGrid(*live);
    FeatureMatch stale;
    stale.feature = near;
    slot.matchesB = {stale, stale};

    bv::slam::gateLiveMatches(config, world, Frame::kFrameCamera);
    ASSERT_EQ(slot.matchesA.size(), 1u);
    EXPECT_EQ(slot.matchesA[0].feature, near);
    ASSERT_EQ(slot.matchesB.size(), 2u);
    EXPECT_EQ(slot.matchesB[0].feature, far);
    EXPECT_EQ(slot.matchesB[1].feature, outside);

    // While the pose has a NaN nothing changes.
    live->setPose(Pose3d());
    slot.matchesA.push_back(slot.matchesB[0]);
    bv::slam::gateLiveMatches(config, world, Frame::kFrameCamera);
    EXPECT_EQ(slot.matchesA.size(), 2u);
    EXPECT_EQ(slot.matchesB.size(), 2u);
}

TEST_F(LiveMatchGateTest, LineMatchesKeepWithinTheLineGateAndRecordTheirViewpoints)
{
    live->setPose(Pose3d::identity());
    // A landmark 2 m ahead from x = -0.2 to 0.2: it projects onto row 240 from 270 to 370.
    const FeatureRef line = host->addLineFeature(Frame::kFrameCamera, 0, 0, {-0.2, 0.0, 2.0},
                                                 {0.2, 0.0, 2.0}, nullptr);
    const FeatureRef gone = host->addLineFeature(Frame::kFrameCamera, 1, 0, {-0.2, 0.1, 2.0},
                                                 {0.2, 0.1, 2.0}, nullptr);
    host->removeLineFeature(gone);
    struct Case {
        float offset; // rows off the projection at both ends: cost 2 offset²
        bool kept;
    };
    for (const Case& c : {Case{0.5f, true}, Case{0.75f, false}}) {
        SCOPED_TRACE(c.offset);
        live->lineSegments = {bv::ImageLineSegment({280.f, 240.f + c.offset},
                                                   {360.f, 240.f + c.offset})};
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        FeatureMatch m;
        m.feature = line;
        m.keypointIndex = 0;
        FeatureMatch vanished = m;
        vanished.feature = gone;
        slot.matchesC = {m, vanished};
        slot.matchesD = {m};
        bv::slam::gateLineMatches(config, world, slot);
        EXPECT_EQ(slot.matchesC.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(slot.matchesD.size(), c.kept ? 0u : 1u);
    }

    // The live camera centre joins the landmark's viewpoints once it is 2 cm from the others.
    config.lineRefinementEnabled = true;
    config.lineViewpointRecording = true;
    world.liveFrameSlot->matchesC = {FeatureMatch{}};
    world.liveFrameSlot->matchesC[0].feature = line;
    for (const double x : {0.0, 0.01, 0.03}) {
        live->setPose(poseAt(x, 0.0, 0.0, 0.0));
        bv::slam::recordLineViewpoints(config, world);
    }
    EXPECT_EQ(world.map.findLineFeature(line)->samplePointCount(), 2u);
    config.lineViewpointRecording = false;
    live->setPose(poseAt(1.0, 0.0, 0.0, 0.0));
    bv::slam::recordLineViewpoints(config, world);
    EXPECT_EQ(world.map.findLineFeature(line)->samplePointCount(), 2u);
}

using LivePoseSolveTest = LiveSolveScene;

// The scene's truth and a prior 5 cm and 2 degrees off it.
const Pose3d kTruth = poseAt(0.3, -0.1, 0.2, 8.0, -3.0);
const Pose3d kPrior = poseAt(0.33, -0.06, 0.18, 10.0, -3.0);

TEST_F(LivePoseSolveTest, SolversAndPriorsPickTheRefinementOrPnp)
{
    struct Case {
        const char* name;
        int32_t solver;
        bool nanPrior;
        bool solved;
    };
    const Case cases[] = {
        {"Ceres refinement from the prior", 1, false, true},
        {"optimiser passes from the prior", 2, false, true},
        {"solver 0: PnP", 0, false, true},
        {"a prior with one NaN: PnP", 1, true, true},
        {"solver 3: nothing runs, rejected", 3, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->detectedKeypoints.keypoints.clear();
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        slot.matchesA = scatter(40, kTruth, live->detectedKeypoints);
        slot.matchesB.clear();
        config.livePoseSolver() = c.solver;
        Pose3d prior = kPrior;
        if (c.nanPrior)
            prior.m[4] = kNaN;
        live->setPose(prior);

        EXPECT_EQ(bv::slam::solveLivePose(config, world), c.solved);
        if (c.solved) {
            EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
            EXPECT_LT(rotationErrorDegrees(live->pose, kTruth), 0.05);
            EXPECT_EQ(slot.matchesA.size(), 40u);
            EXPECT_TRUE(slot.matchesB.empty());
        } else {
            EXPECT_TRUE(allNaN(live->pose));
            EXPECT_TRUE(slot.matchesA.empty());
            EXPECT_EQ(slot.matchesB.size(), 40u);
        }
    }
}

// Three line landmarks seen exactly beside the points: refined and narrow; neither refined nor
// narrow; refined but with unset spreads and matched provisionally. lineConstraintMode decides
// which enter the refinement; a line kept out never counts as an inlier and moves to the rejected
// lines, and the World's line record keeps the matches, the inverse prior and the verdicts.
TEST_F(LivePoseSolveTest, LineConstraintModeDecidesWhichLinesEnterTheSolve)
{
    struct LineCase {
        bv::slam::Vector3 a, b;
        bool refined;
        double spreads[2];
        int32_t provisional;
    };
    const double unset = bv::slam::LineFeature::kUnsetParameter;
    const LineCase lines[] = {
        {{-0.5, -0.3, 4.0}, {0.5, -0.3, 4.0}, true, {0.05, 0.05}, 0},
        {{0.6, -0.4, 5.0}, {0.6, 0.4, 5.0}, false, {0.05, 0.2}, 0},
        {{-0.6, -0.2, 3.0}, {-0.2, 0.3, 3.5}, true, {unset, unset}, 1},
    };
    std::vector<FeatureMatch> lineMatches;
    live->lineSegments.clear();
    for (size_t j = 0; j < 3; ++j) {
        const LineCase& l = lines[j];
        const FeatureRef ref = host->addLineFeature(Frame::kFrameCamera, int32_t(j), 0, l.a, l.b,
                                                    nullptr);
        bv::slam::LineFeature& feature = *world.map.findLineFeature(ref);
        feature.extentRefined = l.refined;
        feature.assignSegmentParameters(l.spreads[0], l.spreads[1]);
        float u1 = 0.f, v1 = 0.f, u2 = 0.f, v2 = 0.f;
        ASSERT_TRUE(project(kTruth, l.a, u1, v1) && project(kTruth, l.b, u2, v2));
        live->lineSegments.push_back(bv::ImageLineSegment({u1, v1}, {u2, v2}));
        FeatureMatch m;
        m.feature = ref;
        m.cameraIndex = Frame::kFrameCamera;
        m.keypointIndex = int32_t(j);
        m.provisional = l.provisional;
        lineMatches.push_back(m);
    }
    config.trackLines = true;
    config.livePoseSolver() = 1;
    struct Case {
        int32_t mode;
        double maxSpread;
        std::vector<bool> enter;
    };
    const Case cases[] = {
        {0, 0.1, {true, true, true}},   {1, 0.1, {true, false, true}},
        {2, 0.1, {true, false, false}}, {2, 0.3, {true, true, false}},
        {7, 0.1, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", spread " << c.maxSpread);
        config.lineConstraintMode = c.mode;
        config.maxLineSegmentParameter = c.maxSpread;
        live->detectedKeypoints.keypoints.clear();
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        slot.matchesA = scatter(40, kTruth, live->detectedKeypoints);
        slot.matchesC = lineMatches;
        world.lineConstraintRecord = bv::slam::LineConstraintRecord();
        live->setPose(kPrior);

        ASSERT_TRUE(bv::slam::solveLivePose(config, world));
        EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
        const bv::slam::LineConstraintRecord& record = world.lineConstraintRecord;
        EXPECT_EQ(record.usable, c.enter);
        ASSERT_EQ(record.lineMatches.size(), 3u);
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(record.lineMatches[j].feature, lineMatches[j].feature);
        const Pose3d inverse = kPrior.inversed();
        for (int i = 0; i < 12; ++i)
            EXPECT_DOUBLE_EQ(record.cameraFromWorld.m[i], inverse.m[i]);
        std::vector<FeatureRef> kept, rejected;
        for (const FeatureMatch& m : slot.matchesC)
            kept.push_back(m.feature);
        for (const FeatureMatch& m : slot.matchesD)
            rejected.push_back(m.feature);
        for (size_t j = 0; j < 3; ++j) {
            const FeatureRef& ref = lineMatches[j].feature;
            EXPECT_EQ(std::count(kept.begin(), kept.end(), ref), c.enter[j] ? 1 : 0) << j;
            EXPECT_EQ(std::count(rejected.begin(), rejected.end(), ref), c.enter[j] ? 0 : 1) << j;
        }
    }

    // PnP builds no problem and leaves the record alone.
    config.livePoseSolver() = 0;
    world.lineConstraintRecord = bv::slam::LineConstraintRecord();
    live->detectedKeypoints.keypoints.clear();
    world.liveFrameSlot->matchesA = scatter(40, kTruth, live->detectedKeypoints);
    world.liveFrameSlot->matchesC = lineMatches;
    live->setPose(kPrior);
    ASSERT_TRUE(bv::slam::solveLivePose(config, world));
    EXPECT_TRUE(world.lineConstraintRecord.lineMatches.empty());
}

// A depth camera's measured depths, registered metric depth without a shift model, all 3 % beyond
// the truth while the pixels are exact: weighed (the plain disparity model, as the window weighs
// them) they pull the solve along the line of sight; otherwise the solve compares inverse depths,
// which hardly move it. A frame whose depth carries a shift model keeps that comparison. The slot
// counts the inliers whose depth the solve compared through the plain model (none otherwise, nor
// for PnP, and not the keypoints without a depth reading).
TEST_F(LivePoseSolveTest, MetricDepthWeighsInTheSolveWhereTheConfigurationAsks)
{
    struct Case {
        const char* name;
        bool weighed;
        bool shiftModel;
        double minMoved, maxMoved; // metres from the truth
        int32_t solver = 1;
        size_t withoutDepth = 0; // the first keypoints have no depth reading
        bool depthChecked = false;
    };
    const Case cases[] = {
        {"not asked: inverse depths", false, false, 0.0, 0.002},
        {"asked: the plain model", true, false, 0.01, 0.2, 1, 0, true},
        {"asked, a quarter without depth", true, false, 0.01, 0.2, 1, 10, true},
        {"asked, optimiser passes", true, false, 0.01, 0.2, 2, 0, true},
        {"asked, PnP", true, false, 0.0, 0.002, 0, 0, false},
        {"asked, depth with a shift model", true, true, 0.0, 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->cameraKind = 1;
        live->depthMetadata = DepthImageMetadata();
        if (c.shiftModel) {
            live->depthMetadata.shiftModel = ShiftModel{7.5f, 120.0f, 0.1042f};
            live->depthMetadata.pixelSizeFactor = 1;
            live->depthMetadata.depthOffset = 0.0f;
        }
        live->detectedKeypoints = bv::slam::KeypointSet();
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        slot.matchesA = scatter(40, kTruth, live->detectedKeypoints);
        slot.matchesB.clear();
        const Pose3d toCamera = kTruth.inversed();
        for (const FeatureMatch& m : slot.matchesA) {
            bv::slam::Vector3 w{};
            world.pointFeatureWorldPosition(m.feature, w);
            const BVVector3<double> x = toCamera * BVVector3<double>{w[0], w[1], w[2]};
            live->detectedKeypoints.depths.push_back(1.03 * x.z);
        }
        for (size_t i = 0; i < c.withoutDepth; ++i)
            live->detectedKeypoints.depths[i] = kNaN;
        config.livePoseSolver() = c.solver;
        config.depthTermsWithoutShiftModel = c.weighed;
        live->setPose(kPrior);
        slot.depthCheckedInliers = -1;

        ASSERT_TRUE(bv::slam::solveLivePose(config, world));
        const double moved = translationError(live->pose, kTruth);
        EXPECT_GE(moved, c.minMoved);
        EXPECT_LE(moved, c.maxMoved);
        ASSERT_GT(slot.matchesA.size(), c.withoutDepth);
        EXPECT_EQ(slot.depthCheckedInliers,
                  c.depthChecked ? int32_t(slot.matchesA.size() - c.withoutDepth) : 0);
    }
}

// The same for a camera record of a depth camera: its depth frame's metric depths are weighed
// where the configuration asks; a record without a depth frame has no depth model, as in the
// window, and its keypoint depths keep the inverse-depth comparison.
TEST_F(LivePoseSolveTest, ACameraRecordWeighsMetricDepthOnlyWithItsDepthFrame)
{
    for (const bool withDepthFrame : {true, false}) {
        SCOPED_TRACE(withDepthFrame ? "with a depth frame" : "without one");
        live->cameras.clear();
        Frame::ImageData record = cameraRecord(*live, 0, 1);
        if (withDepthFrame)
            record.depthFrame = std::make_shared<DepthFrameData>();
        live->cameras.push_back(record);
        Frame::ImageData& camera = live->cameras[0];
        camera.owner = live.get();
        camera.matchListA = scatter(40, kTruth, camera.detectedKeypoints, 0);
        const Pose3d toCamera = kTruth.inversed();
        for (const FeatureMatch& m : camera.matchListA) {
            bv::slam::Vector3 w{};
            world.pointFeatureWorldPosition(m.feature, w);
            const BVVector3<double> x = toCamera * BVVector3<double>{w[0], w[1], w[2]};
            camera.detectedKeypoints.depths.push_back(1.03 * x.z);
        }
        camera.cameraPose = kPrior;
        camera.inverseCameraPose = kPrior.inversed();
        config.livePoseSolver() = 1;
        config.depthTermsWithoutShiftModel = true;

        ASSERT_TRUE(bv::slam::solveCameraPoses(config, world, {0}, 0));
        const double moved = translationError(camera.cameraPose, kTruth);
        if (withDepthFrame)
            EXPECT_GT(moved, 0.01);
        else
            EXPECT_LT(moved, 0.002);
    }
}

TEST_F(LivePoseSolveTest, TooFewInliersRejectEveryMatchAndResetOrKeepThePose)
{
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset on failure" : "pose kept");
        live->detectedKeypoints.keypoints.clear();
        bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
        // 15 exact matches and one far off: PnP keeps 15 inliers, one short of 16.
        slot.matchesA = scatter(15, kTruth, live->detectedKeypoints);
        const FeatureRef wrong = addLandmark({0.0, 0.0, 4.0});
        slot.matchesA.push_back(match(wrong, live->detectedKeypoints, keypoint(100.f, 50.f)));
        config.livePoseSolver() = 0;
        config.resetPoseOnSolveFailure = reset;
        live->setPose(kPrior);

        EXPECT_FALSE(bv::slam::solveLivePose(config, world));
        EXPECT_TRUE(slot.matchesA.empty());
        ASSERT_EQ(slot.matchesB.size(), 16u);
        for (const FeatureMatch& m : slot.matchesB)
            EXPECT_EQ(m.outlier, 1);
        if (reset) {
            EXPECT_TRUE(allNaN(live->pose));
        } else {
            EXPECT_EQ(translationError(live->pose, kPrior), 0.0);
        }
    }
}

TEST_F(LivePoseSolveTest, RepeatedSolvesReuseOnePooledInlierList)
{
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    const std::vector<FeatureMatch> matches = scatter(30, kTruth, live->detectedKeypoints);
    config.livePoseSolver() = 0;
    for (int frame = 0; frame < 5; ++frame) {
        slot.matchesA = matches;
        live->setPose(kPrior);
        ASSERT_TRUE(bv::slam::solveLivePose(config, world));
    }
    const auto pool = world.scratchPools->poolFor<std::vector<int32_t>>();
    EXPECT_EQ(pool->pooledCount(), 1u);
    EXPECT_EQ(pool->freeCount(), 1u) << "returned when the solve ended";
}

// Once the World's scratch pools are warm, a solve by the optimiser's own passes takes its
// optimiser, result and working lists from them: no operator new on the tracking thread, and bit
// for bit the pose of the first solve.
TEST_F(LivePoseSolveTest, WarmOptimiserSolvesAllocateNothing)
{
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    std::vector<FeatureMatch> matches = scatter(40, kTruth, live->detectedKeypoints);
    const FeatureRef wrong = addLandmark({0.5, 0.5, 4.0});
    matches.push_back(match(wrong, live->detectedKeypoints, keypoint(40.f, 400.f)));
    config.livePoseSolver() = 2;
    Pose3d firstPose;
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        slot.matchesA = matches;
        live->setPose(kPrior);
        const size_t before = pooltest::operatorNewCallsOnThisThread();
        ASSERT_TRUE(bv::slam::solveLivePose(config, world));
        const size_t calls = pooltest::operatorNewCallsOnThisThread() - before;
        EXPECT_EQ(slot.matchesA.size(), 40u);
        ASSERT_EQ(slot.matchesB.size(), 1u);
        EXPECT_EQ(slot.matchesB[0].feature, wrong);
        if (frame == 0) {
            firstPose = live->pose;
            EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
            continue;
        }
        EXPECT_EQ(calls, 0u);
        EXPECT_EQ(std::memcmp(live->pose.m, firstPose.m, sizeof(firstPose.m)), 0);
    }
}

TEST_F(LivePoseSolveTest, CountTestAndMissingKeyframeSolveNothing)
{
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    // Lines-only mode with four line matches: below minTrackedLines, no solve; the pose resets.
    world.trackedFeatureKinds = 2;
    slot.matchesC.resize(4);
    live->setPose(kPrior);
    EXPECT_FALSE(bv::slam::solveLivePose(config, world));
    EXPECT_TRUE(allNaN(live->pose));
    EXPECT_TRUE(slot.matchesC.empty());

    // Before the first keyframe nothing changes at all.
    world.trackedFeatureKinds = 1;
    world.lastKeyframeId = FrameId{};
    slot.matchesA = scatter(20, kTruth, live->detectedKeypoints);
    slot.matchesB.resize(3);
    live->setPose(kPrior);
    EXPECT_FALSE(bv::slam::solveLivePose(config, world));
    EXPECT_EQ(slot.matchesA.size(), 20u);
    EXPECT_EQ(slot.matchesB.size(), 3u);
    EXPECT_EQ(translationError(live->pose, kPrior), 0.0);
}

TEST_F(LivePoseSolveTest, VanishedLandmarkKeepsInliersAlignedWithTheirMatches)
{
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.matchesA = scatter(20, kTruth, live->detectedKeypoints);
    // The first landmark leaves the map: its match must not shift the others' inlier indices.
    host->removePointFeature(slot.matchesA[0].feature);
    // A wrong match at the end is an outlier.
    const FeatureRef wrong = addLandmark({0.5, 0.5, 4.0});
    slot.matchesA.push_back(match(wrong, live->detectedKeypoints, keypoint(40.f, 400.f)));
    config.livePoseSolver() = 1;
    live->setPose(kPrior);

    ASSERT_TRUE(bv::slam::solveLivePose(config, world));
    EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
    ASSERT_EQ(slot.matchesA.size(), 19u);
    for (const FeatureMatch& m : slot.matchesA)
        EXPECT_NE(m.feature, wrong);
    ASSERT_EQ(slot.matchesB.size(), 1u);
    EXPECT_EQ(slot.matchesB[0].feature, wrong);
}

TEST_F(LivePoseSolveTest, CameraSetMovesRigidlyWithTheAnchor)
{
    const Pose3d e0 = poseAt(0.05, 0.0, 0.0, 0.0);
    const Pose3d e1 = poseAt(0.0, 0.1, 0.0, 30.0);
    const Pose3d e2 = poseAt(-0.05, 0.0, 0.02, -20.0, 5.0);
    for (const Pose3d& e : {e0, e1, e2}) {
        live->cameras.push_back(cameraRecord(*live, int32_t(live->cameras.size()), 3, e));
    }
    for (auto& record : live->cameras)
        record.owner = live.get();
    Frame::ImageData& anchor = live->cameras[0];
    anchor.matchListA = scatter(30, kTruth, anchor.detectedKeypoints, 0);
    const Pose3d untouched = poseAt(1.0, 2.0, 3.0, 40.0);
    live->cameras[1].cameraPose = untouched;
    config.livePoseSolver() = 0;

    ASSERT_TRUE(bv::slam::solveCameraPoses(config, world, {0, 2}, 0));
    EXPECT_LT(translationError(anchor.cameraPose, kTruth), 1e-3);
    EXPECT_LT(rotationErrorDegrees(anchor.cameraPose, kTruth), 0.05);
    const Pose3d expected = anchor.cameraPose * e0.inversed() * e2;
    EXPECT_LT(translationError(live->cameras[2].cameraPose, expected), 1e-9);
    EXPECT_LT(rotationErrorDegrees(live->cameras[2].cameraPose, expected), 1e-6);
    EXPECT_LT(translationError(live->cameras[2].inverseCameraPose,
                               live->cameras[2].cameraPose.inversed()), 1e-9);
    EXPECT_EQ(translationError(live->cameras[1].cameraPose, untouched), 0.0);
    EXPECT_EQ(anchor.matchListA.size(), 30u);

    // Identical extrinsics: the other camera takes the anchor's pose.
    live->cameras[2].bodyFromCamera = e0;
    anchor.matchListA.clear();
    anchor.detectedKeypoints.keypoints.clear();
    anchor.matchListA = scatter(30, kTruth, anchor.detectedKeypoints, 0);
    ASSERT_TRUE(bv::slam::solveCameraPoses(config, world, {0, 2}, 0));
    EXPECT_LT(translationError(live->cameras[2].cameraPose, anchor.cameraPose), 1e-9);
}

// The coupled solve's velocity write-back, for the frames and for camera records: a returned
// velocity with one NaN component changes no velocity of either frame; finite ones are set
// (the start frame's and the live frame's, every camera of the frames, or the listed records).
TEST(LiveSolvedVelocities, ANaNComponentChangesNoVelocity)
{
    const Eigen::Vector3d finiteStart(0.5, -0.25, 1.0), finiteLive(-1.5, 0.75, 2.0);
    const struct Row {
        const char* name;
        Eigen::Vector3d start, live;
        bool applied;
    } rows[] = {
        {"both finite", finiteStart, finiteLive, true},
        {"start x NaN", {kNaN, -0.25, 1.0}, finiteLive, false},
        {"start z NaN", {0.5, -0.25, kNaN}, finiteLive, false},
        {"live y NaN", finiteStart, {-1.5, kNaN, 2.0}, false},
    };
    const bv::slam::Vector3 before = {9.0, 8.0, 7.0};
    const auto expectVelocity = [](const bv::slam::Vector3& v, const bv::slam::Vector3& expected,
                                   const char* what) {
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(v[i], expected[i]) << what << " component " << i;
    };
    const auto asVector3 = [](const Eigen::Vector3d& v) {
        return bv::slam::Vector3{v.x(), v.y(), v.z()};
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Frame start, live;
        for (Frame* frame : {&start, &live}) {
            frame->setPose(Pose3d::identity());
            frame->cameras.resize(3);
            frame->linearVelocity = before;
            for (auto& record : frame->cameras)
                record.linearVelocity = before;
        }
        // The frames: the IMU at the body origin, so the body moves with the given velocity.
        EXPECT_EQ(bv::slam::applySolvedVelocities(start, live, row.start, row.live,
                                                  Pose3d::identity()),
                  row.applied);
        expectVelocity(start.linearVelocity, row.applied ? asVector3(row.start) : before,
                       "start frame");
        expectVelocity(live.linearVelocity, row.applied ? asVector3(row.live) : before,
                       "live frame");
        expectVelocity(live.cameras[1].linearVelocity, row.applied ? asVector3(row.live) : before,
                       "live camera");

        // The records {0, 2}: record 1 is never touched.
        for (Frame* frame : {&start, &live})
            for (auto& record : frame->cameras)
                record.linearVelocity = before;
        EXPECT_EQ(bv::slam::applySolvedVelocities(start, live, {0, 2}, row.start, row.live),
                  row.applied);
        for (const size_t k : {size_t(0), size_t(2)}) {
            expectVelocity(start.cameras[k].linearVelocity,
                           row.applied ? asVector3(row.start) : before, "start record");
            expectVelocity(live.cameras[k].linearVelocity,
                           row.applied ? asVector3(row.live) : before, "live record");
        }
        expectVelocity(start.cameras[1].linearVelocity, before, "unlisted start record");
        expectVelocity(live.cameras[1].linearVelocity, before, "unlisted live record");
    }
}

// A search that appends the next prepared batch of matches and records the window it ran with.
struct ScriptedSearch {
    std::vector<std::vector<FeatureMatch>> batches;
    std::vector<double> radii;
    std::vector<double> refineRadii;

    bv::slam::LiveMatchStep step()
    {
        return [this](const bv::SparseConfig& c, bv::slam::World& w) {
            radii.push_back(c.liveSearchRadius());
            refineRadii.push_back(c.secondSearchRadius);
            const size_t call = radii.size() - 1;
            if (call < batches.size())
                for (const FeatureMatch& m : batches[call])
                    w.liveFrameSlot->matchesA.push_back(m);
        };
    }
};

using LiveTrackingStepsTest = LiveSolveScene;

TEST_F(LiveTrackingStepsTest, SearchRetriesOnceWithADoubledWindowInItsCopy)
{
    struct Case {
        const char* name;
        std::vector<size_t> found; // matches each search call finds
        size_t calls;
        size_t kept;
    };
    const Case cases[] = {
        {"16 found: stops", {16, 16}, 1, 16},
        {"15 found: a second search at 30 px", {15, 16}, 2, 16},
        {"15 twice: never a third", {15, 15, 16}, 2, 15},
    };
    live->setPose(kTruth);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
        world.liveFrameSlot->matchesA.clear();
        live->detectedKeypoints.keypoints.clear();
        ScriptedSearch search;
        for (size_t n : c.found)
            search.batches.push_back(scatter(n, kTruth, live->detectedKeypoints));
        buildGrid(*live);
        bv::slam::searchLiveMatchesWithRetry(config, world, Frame::kFrameCamera, search.step());
        ASSERT_EQ(search.radii.size(), c.calls);
        EXPECT_EQ(search.radii[0], 15.0);
        if (c.calls == 2) {
            EXPECT_EQ(search.radii[1], 30.0);
        }
        // The retry starts from the lists as they were: the first batch is gone.
        EXPECT_EQ(world.liveFrameSlot->matchesA.size(), c.kept);
        EXPECT_EQ(world.liveFrameSlot->countA, int32_t(c.kept));
        EXPECT_EQ(config.liveSearchRadius(), 15.0);
    }
}

TEST_F(LiveTrackingStepsTest, LinesOnlyModeRunsEveryStepTwice)
{
    world.trackedFeatureKinds = 2;
    world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
    live->setPose(kTruth);
    buildGrid(*live);
    ScriptedSearch search, refine;
    bv::slam::searchLiveMatchesWithRetry(config, world, Frame::kFrameCamera, search.step());
    bv::slam::refineLiveMatchesWithRetry(config, world, Frame::kFrameCamera, refine.step());
    EXPECT_EQ(search.radii.size(), 2u);
    ASSERT_EQ(refine.refineRadii.size(), 2u);
    EXPECT_EQ(refine.refineRadii[0], 7.5);
    EXPECT_EQ(refine.refineRadii[1], 15.0);
    EXPECT_EQ(config.secondSearchRadius, 7.5);
}

TEST_F(LiveTrackingStepsTest, ReferenceTrackedFrameIsOnlyGatedWithItsListRestored)
{
    world.liveFrameSlot->frameState = bv::slam::kTrackAgainstReference;
    live->setPose(kTruth);
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.matchesA = scatter(10, kTruth, live->detectedKeypoints);
    const FeatureRef off = addLandmark({0.0, 0.0, 4.0});
    slot.matchesA.push_back(match(off, live->detectedKeypoints, keypoint(10.f, 10.f)));
    buildGrid(*live);
    ScriptedSearch search;
    bv::slam::searchLiveMatchesWithRetry(config, world, Frame::kFrameCamera, search.step());
    EXPECT_TRUE(search.radii.empty());
    EXPECT_EQ(slot.matchesA.size(), 10u);
    // The second gate starts from the restored list, so the far match is rejected once only.
    ASSERT_EQ(slot.matchesB.size(), 1u);
    EXPECT_EQ(slot.matchesB[0].feature, off);
}

TEST_F(LiveTrackingStepsTest, RefinementRetryRestoresTheCameraPoseAndItsInverse)
{
    live->cameras.push_back(cameraRecord(*live, 0, 3));
    live->cameras[0].owner = live.get();
    live->setPose(kPrior);
    Frame::ImageData& camera = live->cameras[0];
    camera.cameraPose = kPrior;
    camera.inverseCameraPose = kPrior.inversed();
    world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
    std::vector<Pose3d> seen, seenInverse;
    const bv::slam::LiveMatchStep refine = [&](const bv::SparseConfig&, bv::slam::World& w) {
        Frame::ImageData& r = w.liveFrameSlot->frame->cameras[0];
        seen.push_back(r.cameraPose);
        seenInverse.push_back(r.inverseCameraPose);
        r.cameraPose = kTruth; // a refinement that moved the camera
        r.inverseCameraPose = kTruth.inversed();
    };
    bv::slam::refineLiveMatchesWithRetry(config, world, 0, refine);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(translationError(seen[1], kPrior), 0.0);
    EXPECT_EQ(translationError(seenInverse[1], kPrior.inversed()), 0.0);
    EXPECT_EQ(camera.matchCountersAB[1], 0);
}

TEST_F(LiveTrackingStepsTest, SolvingStepsReachTheTruthFromAnOffPrediction)
{
    ScriptedSearch search, refine;
    search.batches.push_back(scatter(40, kTruth, live->detectedKeypoints));
    refine.batches.push_back({});
    live->setPose(kPrior);
    buildGrid(*live);
    ASSERT_TRUE(bv::slam::searchAndSolveLivePose(config, world, search.step()));
    EXPECT_EQ(search.radii.size(), 1u);
    EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
    EXPECT_LT(rotationErrorDegrees(live->pose, kTruth), 0.05);
    EXPECT_EQ(world.liveFrameSlot->countA, 40);
    ASSERT_TRUE(bv::slam::refineAndSolveLivePose(config, world, refine.step()));
    EXPECT_LT(translationError(live->pose, kTruth), 1e-3);
    EXPECT_EQ(world.liveFrameSlot->countB, 40);
}

TEST_F(LiveTrackingStepsTest, FailedSearchSolveKeepsThePoseUnlessTheDecisionWasWithdrawn)
{
    for (const int32_t status : {0, bv::slam::kKeyframeWithdrawn}) {
        SCOPED_TRACE(status);
        live->keyframeStatus = status;
        live->setPose(kPrior);
        ScriptedSearch search; // finds a few matches, too few to solve
        search.batches.push_back(scatter(5, kTruth, live->detectedKeypoints));
        EXPECT_FALSE(bv::slam::searchAndSolveLivePose(config, world, search.step()));
        EXPECT_EQ(search.radii.size(), 2u);
        if (status == bv::slam::kKeyframeWithdrawn) {
            EXPECT_TRUE(allNaN(live->pose));
        } else {
            EXPECT_EQ(translationError(live->pose, kPrior), 0.0);
        }
        EXPECT_TRUE(world.liveFrameSlot->matchesA.empty());
    }
}

TEST_F(LiveTrackingStepsTest, RetryWithoutPriorSwitchesTheSecondSolveToPnp)
{
    config.retrySearchWithoutPrior = true;
    config.liveSearchVariant = 1;
    std::vector<int32_t> solvers;
    ScriptedSearch search;
    const bv::slam::LiveMatchStep step = [&](const bv::SparseConfig& c, bv::slam::World& w) {
        solvers.push_back(c.livePoseSolver());
        search.step()(c, w);
    };
    search.batches.push_back(scatter(5, kTruth, live->detectedKeypoints));
    live->setPose(kPrior);
    bv::slam::searchAndSolveLivePose(config, world, step);
    EXPECT_EQ(solvers, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(config.livePoseSolver(), 1);
}

// Wrong correspondences: each match takes the keypoint of the match `shift` places further on.
std::vector<FeatureMatch> shiftedKeypoints(std::vector<FeatureMatch> matches, size_t shift)
{
    std::vector<int32_t> keypoints;
    for (const FeatureMatch& m : matches)
        keypoints.push_back(m.keypointIndex);
    for (size_t i = 0; i < matches.size(); ++i)
        matches[i].keypointIndex = keypoints[(i + shift) % keypoints.size()];
    return matches;
}

bool sameMatchList(const std::vector<FeatureMatch>& a, const std::vector<FeatureMatch>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const FeatureMatch& x, const FeatureMatch& y) {
                          return x.feature == y.feature && x.keypointIndex == y.keypointIndex &&
                                 x.outlier == y.outlier;
                      });
}

// The retry of the pose-solving search whose widened search finds the very matches the failed
// solve was given (as a search by descriptors does), from the same pose and with the same solver,
// leaves what solving them again would leave, without a second solve; other matches, or the
// retry's switch to PnP, are solved again.
TEST_F(LiveTrackingStepsTest, RetryFindingTheFailedSolvesMatchesTakesItsOutcome)
{
    struct Case {
        const char* name;
        bool sameMatches;  // the retry's search finds the first search's matches
        bool switchSolver; // the retry drops the prior (PnP)
        uint64_t solves;
    };
    const Case cases[] = {
        {"the same matches", true, false, 1},
        {"other matches", false, false, 2},
        {"the same matches, PnP on the retry", true, true, 2},
    };
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FeatureMatch> wrong =
            shiftedKeypoints(scatter(30, kTruth, live->detectedKeypoints), 7);
        const std::vector<FeatureMatch> other =
            shiftedKeypoints(scatter(30, kTruth, live->detectedKeypoints), 11);
        bv::SparseConfig run = config;
        run.retrySearchWithoutPrior = c.switchSolver;
        run.liveSearchVariant = c.switchSolver ? 1 : 0;

        // What one solve of the wrong matches leaves, as the search's first attempt solves them.
        bv::SparseConfig once = run;
        once.resetPoseOnSolveFailure = false;
        once.livePoseMultiPass() = false;
        live->setPose(kPrior);
        slot.matchesA = wrong;
        slot.matchesB.clear();
        ASSERT_FALSE(bv::slam::solveLivePose(once, world));
        const std::vector<FeatureMatch> keptOnce = slot.matchesA, rejectedOnce = slot.matchesB;
        ASSERT_EQ(rejectedOnce.size() + keptOnce.size(), wrong.size());

        live->setPose(kPrior);
        ScriptedSearch search;
        search.batches = {wrong, c.sameMatches ? wrong : other};
        const uint64_t before = world.metrics.integerValue(bv::slam::kLivePoseSolveCounter);
        EXPECT_FALSE(bv::slam::searchAndSolveLivePose(run, world, search.step()));
        EXPECT_EQ(search.radii.size(), 2u);
        EXPECT_EQ(world.metrics.integerValue(bv::slam::kLivePoseSolveCounter) - before, c.solves);
        EXPECT_EQ(translationError(live->pose, kPrior), 0.0);
        if (c.sameMatches && !c.switchSolver) {
            EXPECT_TRUE(sameMatchList(slot.matchesA, keptOnce));
            EXPECT_TRUE(sameMatchList(slot.matchesB, rejectedOnce));
        }
    }
}

TEST_F(LiveTrackingStepsTest, MatchesCountOnTheirLandmarksUnlessTheSlotIsStale)
{
    std::vector<FeatureMatch> matches = scatter(3, kTruth, live->detectedKeypoints);
    host->removePointFeature(matches[2].feature);
    bv::slam::countMatchesOnMapFeatures(world, matches, {});
    bv::slam::countMatchesOnMapFeatures(world, {matches[0]}, {});
    EXPECT_EQ(host->pointFeature(matches[0].feature)->trackedCount, 2);
    EXPECT_EQ(host->pointFeature(matches[1].feature)->trackedCount, 1);
    EXPECT_EQ(host->pointFeature(matches[2].feature), nullptr);
}

using LiveCloseLandmarksTest = LiveSolveScene;

// Free keypoints at the given depths on a depth camera's live frame at the origin.
void setKeypointDepths(Frame& frame, const std::vector<double>& depths)
{
    frame.cameraKind = 1;
    frame.setPose(Pose3d::identity());
    frame.levelScales = {1.0, 1.2, 1.44};
    bv::slam::KeypointSet& set = frame.detectedKeypoints;
    set.keypoints.clear();
    set.depths = depths;
    set.descriptors.assign(depths.size(), {});
    for (size_t i = 0; i < depths.size(); ++i)
        set.keypoints.push_back(keypoint(float(10 + i % 600), float(10 + i / 600), 0));
}

std::vector<double> depthsFrom(double first, double step, size_t n)
{
    std::vector<double> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(first + step * double(i));
    return out;
}

TEST_F(LiveCloseLandmarksTest, NearestHundredAndThoseWithinTheLimitBecomeLandmarks)
{
    struct Case {
        const char* name;
        std::vector<double> depths;
        double limit;
        size_t created;
        double farthest; // largest depth that may get a landmark
    };
    const Case cases[] = {
        {"1 to 150 m, limit 5 m: the 100 nearest", depthsFrom(150.0, -1.0, 150), 5.0, 100, 100.0},
        {"all within 5 m: all", depthsFrom(0.5, 0.03, 150), 5.0, 150, 5.0},
        {"the limit is read on each call", depthsFrom(1.0, 1.0, 150), 200.0, 150, 150.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->pointFeatures.clear();
        setKeypointDepths(*live, c.depths);
        config.newPointDepthLimit = c.limit;
        bv::slam::createLivePointsFromCloseFeatures(config, world);
        ASSERT_EQ(live->pointFeatures.size(), c.created);
        for (const bv::slam::PointFeature& p : live->pointFeatures)
            EXPECT_LE(p.position()[2], c.farthest + 1e-9);
    }
}

TEST_F(LiveCloseLandmarksTest, MatchedKeypointsAndMissingDepthsGetNone)
{
    std::vector<double> depths = depthsFrom(1.0, 0.1, 6);
    depths[1] = kNaN;
    setKeypointDepths(*live, depths);
    bv::slam::LiveFrameSlot& slot = *world.liveFrameSlot;
    slot.matchesA.resize(1);
    slot.matchesA[0].keypointIndex = 2;
    slot.matchesB.resize(2);
    slot.matchesB[0].keypointIndex = 3;
    slot.matchesB[1].keypointIndex = 4;
    slot.matchesB[1].provisional = 1;

    bv::slam::createLivePointsFromCloseFeatures(config, world);
    std::vector<int32_t> detections;
    for (const bv::slam::PointFeature& p : live->pointFeatures)
        detections.push_back(p.ref.detection);
    EXPECT_EQ(detections, (std::vector<int32_t>{0, 5}));

    // With the provisional matches leaving their keypoint free, keypoint 4 is taken too.
    live->pointFeatures.clear();
    config.skipSourceFlaggedMatches = true;
    bv::slam::createLivePointsFromCloseFeatures(config, world);
    EXPECT_EQ(live->pointFeatures.size(), 3u);

    // A match naming a keypoint the frame does not have is refused.
    slot.matchesA[0].keypointIndex = 6;
    EXPECT_THROW(bv::slam::createLivePointsFromCloseFeatures(config, world), std::out_of_range);
}

TEST_F(LiveCloseLandmarksTest, KeyframesMonocularFramesAndWorldsWithoutDepthGetNothing)
{
    struct Case {
        const char* name;
        std::function<void(LiveCloseLandmarksTest&)> arrange;
    };
    const Case cases[] = {
        {"a keyframe of the map", [](LiveCloseLandmarksTest& t) { t.world.map.insert(t.live); }},
        {"taken for insertion",
         [](LiveCloseLandmarksTest& t) { t.world.liveFrameSlot->takenAsKeyframe = true; }},
        {"a monocular frame", [](LiveCloseLandmarksTest& t) { t.live->cameraKind = 3; }},
        {"tracked against its reference",
         [](LiveCloseLandmarksTest& t) {
             t.world.liveFrameSlot->frameState = bv::slam::kTrackAgainstReference;
         }},
        {"a World without depth", [](LiveCloseLandmarksTest& t) { t.config.worldMode = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.liveFrameSlot->takenAsKeyframe = false;
        world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
        config.worldMode = 0;
        live->pointFeatures.clear();
        setKeypointDepths(*live, depthsFrom(1.0, 0.1, 10));
        c.arrange(*this);
        bv::slam::runCloseLandmarkStage(config, world);
        EXPECT_TRUE(live->pointFeatures.empty());
        world.map.eraseFrame(live->id);
    }
    // The control: the same frame otherwise gets its ten landmarks.
    world.liveFrameSlot->frameState = bv::slam::kTrackAgainstMap;
    config.worldMode = 0;
    live->pointFeatures.clear();
    setKeypointDepths(*live, depthsFrom(1.0, 0.1, 10));
    bv::slam::runCloseLandmarkStage(config, world);
    EXPECT_EQ(live->pointFeatures.size(), 10u);
}

TEST_F(LiveCloseLandmarksTest, CameraRecordsShareTheNearestHundred)
{
    for (int32_t kind : {1, 1, 3}) {
        Frame::ImageData record = cameraRecord(*live, int32_t(live->cameras.size()), kind);
        record.cameraPose = Pose3d::identity();
        live->cameras.push_back(record);
    }
    live->levelScales = {1.0, 1.2};
    live->setPose(Pose3d::identity());
    // Camera 0 at 1..80 m, camera 1 at 1.5..80.5 m, the monocular camera 2 at 0.1 m.
    const std::vector<std::vector<double>> depths = {depthsFrom(1.0, 1.0, 80),
                                                     depthsFrom(1.5, 1.0, 80),
                                                     depthsFrom(0.1, 0.0, 80)};
    for (size_t c = 0; c < 3; ++c) {
        bv::slam::KeypointSet& set = live->cameras[c].detectedKeypoints;
        set.depths = depths[c];
        set.descriptors.assign(80, {});
        for (size_t i = 0; i < 80; ++i)
            set.keypoints.push_back(keypoint(float(10 + i), 20.f, 0));
    }
    bv::slam::createLivePointsFromCloseFeatures(config, world);
    // The 100 nearest over cameras 0 and 1: depths up to 50.5 m.
    ASSERT_EQ(live->pointFeatures.size(), 100u);
    size_t fromFirst = 0;
    for (const bv::slam::PointFeature& p : live->pointFeatures) {
        EXPECT_LE(p.position()[2], 50.5 + 1e-9);
        fromFirst += p.ref.camera == 0;
    }
    EXPECT_EQ(fromFirst, 50u);
}

TEST_F(LiveCloseLandmarksTest, ReferenceTrackedFrameGetsLandmarksOnlyWithTheSwitchOfItsFlag)
{
    struct Case {
        bool referenceFlag, whenSet, whenClear;
        size_t created;
    };
    const Case cases[] = {{true, false, false, 0}, {true, true, false, 10}, {true, false, true, 0},
                          {false, false, true, 10}, {false, true, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.referenceFlag << c.whenSet << c.whenClear);
        world.liveFrameSlot->frameState = bv::slam::kTrackAgainstReference;
        world.liveFrameSlot->isTrackingReference = c.referenceFlag;
        config.liveLandmarksWhenReferenceFlagSet = c.whenSet;
        config.liveLandmarksWhenReferenceFlagClear = c.whenClear;
        live->pointFeatures.clear();
        setKeypointDepths(*live, depthsFrom(1.0, 0.1, 10));
        bv::slam::createLivePointsFromCloseFeatures(config, world);
        EXPECT_EQ(live->pointFeatures.size(), c.created);
    }
}

// Segments along the image rows with both endpoints at the given depths.
void setSegmentDepths(Frame& frame, const std::vector<double>& depths)
{
    frame.cameraKind = 1;
    frame.primaryIntrinsics = intrinsics();
    frame.setPose(Pose3d::identity());
    frame.lineSegments.clear();
    frame.lineSegmentDepths.clear();
    for (size_t i = 0; i < depths.size(); ++i) {
        const float y = float(5 + i % 400);
        frame.lineSegments.emplace_back(bv::LineSegment2D::Point{100.f, y},
                                        bv::LineSegment2D::Point{300.f, y});
        frame.lineSegmentDepths.push_back({depths[i], depths[i]});
    }
}

TEST_F(LiveCloseLandmarksTest, CloseLinesNearestHundredAndThoseWithinTheLimit)
{
    struct Case {
        const char* name;
        std::vector<double> depths;
        size_t created;
    };
    const Case cases[] = {{"1 to 150 m, limit 5 m: the 100 nearest", depthsFrom(150.0, -1.0, 150), 100},
                          {"all within 5 m: all", depthsFrom(0.5, 0.03, 150), 150}};
    config.trackLines = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->lineFeatures.clear();
        setSegmentDepths(*live, c.depths);
        bv::slam::runCloseLandmarkStage(config, world);
        ASSERT_EQ(live->lineFeatures.size(), c.created);
        for (const bv::slam::LineFeature& line : live->lineFeatures)
            EXPECT_LE(line.start()[2], 100.0 + 1e-9);
    }
    // The landmark's ends are the segment's ends back-projected at their depths.
    setSegmentDepths(*live, {2.0});
    live->lineFeatures.clear();
    bv::slam::createLiveLinesFromCloseFeatures(config, world);
    ASSERT_EQ(live->lineFeatures.size(), 1u);
    const KV::Intrinsics k = intrinsics();
    EXPECT_NEAR(live->lineFeatures[0].start()[0], (100.0 - k.cx) * 2.0 / k.fx, 1e-9);
    EXPECT_NEAR(live->lineFeatures[0].end()[0], (300.0 - k.cx) * 2.0 / k.fx, 1e-9);
    EXPECT_NEAR(live->lineFeatures[0].end()[2], 2.0, 1e-9);
}

TEST_F(LiveCloseLandmarksTest, CloseLinesSkipMatchedDepthlessStereoAndMapFrames)
{
    struct Case {
        const char* name;
        std::function<void(LiveCloseLandmarksTest&)> arrange;
        size_t created;
    };
    const Case cases[] = {
        {"control", [](LiveCloseLandmarksTest&) {}, 4},
        {"a matched and a rejected segment",
         [](LiveCloseLandmarksTest& t) {
             t.world.liveFrameSlot->matchesC.resize(1);
             t.world.liveFrameSlot->matchesC[0].keypointIndex = 0;
             t.world.liveFrameSlot->matchesD.resize(1);
             t.world.liveFrameSlot->matchesD[0].keypointIndex = 1;
         },
         2},
        {"a segment without depth",
         [](LiveCloseLandmarksTest& t) { t.live->lineSegmentDepths[2].end = kNaN; }, 3},
        {"a stereo frame", [](LiveCloseLandmarksTest& t) { t.live->cameraKind = 2; }, 0},
        {"a keyframe of the map", [](LiveCloseLandmarksTest& t) { t.world.map.insert(t.live); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.liveFrameSlot->matchesC.clear();
        world.liveFrameSlot->matchesD.clear();
        live->lineFeatures.clear();
        setSegmentDepths(*live, depthsFrom(1.0, 0.5, 4));
        c.arrange(*this);
        bv::slam::createLiveLinesFromCloseFeatures(config, world);
        EXPECT_EQ(live->lineFeatures.size(), c.created);
        world.map.eraseFrame(live->id);
    }
    world.liveFrameSlot->matchesC.resize(1);
    world.liveFrameSlot->matchesC[0].keypointIndex = 9;
    EXPECT_THROW(bv::slam::createLiveLinesFromCloseFeatures(config, world), std::out_of_range);
}

TEST_F(LiveCloseLandmarksTest, MeshGivesDepthlessKeypointsADepthWithBothSwitches)
{
    const auto wallAt = [](float z) {
        auto mesh = std::make_unique<bv::BigMesh>();
        mesh->vertices = {{-9, -9, z}, {9, -9, z}, {9, 9, z}, {-9, 9, z}};
        mesh->faces = {{0, 1, 2}, {0, 2, 3}};
        mesh->computeTriangleNormals();
        return mesh;
    };
    struct Case {
        const char* name;
        float wall;
        bool first, second;
        size_t created;
    };
    // Keypoint 0 is measured at 1 m; keypoints 1 and 2 have no depth.
    const Case cases[] = {{"a wall at 2 m", 2.0f, true, true, 3},
                          {"one switch only", 2.0f, true, false, 1},
                          {"a wall beyond 4 m", 5.0f, true, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live->pointFeatures.clear();
        setKeypointDepths(*live, {1.0, kNaN, kNaN});
        live->primaryIntrinsics = intrinsics();
        world.mesh = wallAt(c.wall);
        config.meshDepthForKeyframes = {c.first, c.second};
        bv::slam::createLivePointsFromCloseFeatures(config, world);
        EXPECT_EQ(live->pointFeatures.size(), c.created);
        EXPECT_EQ(live->detectedKeypoints.depths[0], 1.0);
        if (c.created == 3) {
            EXPECT_NEAR(live->detectedKeypoints.depths[1], 2.0, 1e-5);
        }
    }
    world.mesh.reset();
    setKeypointDepths(*live, {kNaN});
    EXPECT_EQ(bv::slam::fillKeypointDepthsFromMesh(world, *live), 0u);
}

} // namespace live_tracking_test
