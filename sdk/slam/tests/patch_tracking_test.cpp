// Patch tracking of the tracking reference into a live frame on the rendered textured room: the
// reference keypoints with their map points from the reference depth, tracked into the same view
// under a wrong predicted pose, into a second view, under a roll, with a distorted live camera,
// coarse to fine and with the photometric gains; the reference renewal's minimum.

#include "slam/records/Frame.h"
#include "slam/records/PatchAlignment.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/PatchTracking.h"
#include "slam/world/PatchWarping.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include "base/geometry/Rotations.h"
#include "features/pyramid/ImagePyramid.h"
#include "frames/camera/CameraModel.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"
#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace patchtrackingtest {

using bv::KeyPoint;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;
using bv::slam::PatchCandidate;
using bv::slam::TrackingReference;
using bv::slam::World;

// Patches of this much texture (smaller eigenvalue of their gradient moments) align without
// sliding along an edge.
constexpr double kMinTexture = 3000.0;

kvtest::RoomFrameOptions fixedLight()
{
    kvtest::RoomFrameOptions options;
    options.noise = false;
    options.quantise = false;
    options.edgeHoles = true; // no reference keypoints on depth edges
    options.headlight = false;
    return options;
}

// The smaller eigenvalue of a patch's gradient moments: its texture.
double textureOf(const PatchCandidate& c)
{
    const std::array<double, 4>& m = c.gradientMoments;
    const double trace = m[0] + m[3];
    const double det = m[0] * m[3] - m[1] * m[2];
    return 0.5 * (trace - std::sqrt(std::max(0.0, trace * trace - 4 * det)));
}

Pose3d rotationAboutZ(double degrees)
{
    BVMatrix3<double> r = rotationMatrixFromEulerAngles3d({0.0, 0.0, degrees * M_PI / 180.0});
    return Pose3d::fromRotationAndTranslation(r, {0.0, 0.0, 0.0});
}

std::shared_ptr<CameraImage> shared(const CameraImage& image)
{
    return std::make_shared<CameraImage>(image);
}

// A World whose tracking reference is a view of the room with one map point per textured
// reference keypoint (grid step `step` pixels), hosted by the reference frame, a keyframe.
struct Scene {
    bv::SparseConfig config;
    std::unique_ptr<World> world;
    std::shared_ptr<Frame> reference;
    std::shared_ptr<LiveFrameSlot> slot;
    std::vector<BVVector3<double>> points; // world point of each observation

    explicit Scene(const kvtest::RoomRgbdFrame& view, int32_t step = 4, int32_t border = 40)
    {
        config.primaryExtractor.pyramidLevels = 3;
        config.minReferenceObservations = 1;
        world.reset(new World(config));
        reference = std::make_shared<Frame>();
        reference->id = FrameId{7, 1};
        reference->cameraKind = 1;
        reference->primaryImage = shared(view.intensity);
        reference->primaryMetadata.intrinsics = kvtest::roomCameraIntrinsics();
        reference->setPose(view.cameraToWorld.toPose3d());
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        slot = std::make_shared<LiveFrameSlot>();
        slot->frame = reference;
        for (int32_t y = border; y < camera.height - border; y += step) {
            for (int32_t x = border; x < camera.width - border; x += step) {
                const float depthMm = view.depth.row(y)[x];
                if (std::isnan(depthMm))
                    continue;
                PatchCandidate probe;
                probe.keypoint.x = x + 0.5f;
                probe.keypoint.y = y + 0.5f;
                if (!bv::slam::cutReferencePatch(probe, view.intensity, 2) ||
                    textureOf(probe) < kMinTexture)
                    continue;
                addKeypoint(x + 0.5f, y + 0.5f, depthMm / 1000.0);
            }
        }
    }

    // A reference keypoint at (x, y) with its map point at depth z (metres).
    void addKeypoint(float x, float y, double z, float angle = 30.0f)
    {
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        KeyPoint k;
        k.x = x;
        k.y = y;
        k.size = 7.0f;
        k.angle = angle;
        k.relativeAngle = angle;
        k.response = 1.0f;
        k.octave = 0;
        k.levelScale = 1.0f;
        const int32_t index = int32_t(reference->griddedKeypoints.keypoints.size());
        reference->griddedKeypoints.keypoints.push_back(k);
        reference->detectedKeypoints.keypoints.push_back(k);
        const BVVector3<double> inCamera{(x - camera.cx) * z / camera.fx,
                                         (y - camera.cy) * z / camera.fy, z};
        const BVVector3<double> p = reference->pose * inCamera;
        const FeatureRef ref = reference->addPointFeature(Frame::kFrameCamera, index, 0,
                                                          {p.x, p.y, p.z}, {}, {0, 0, 1}, 0.1, 10);
        const uint64_t location = uint32_t(Frame::kFrameCamera) | (uint64_t(index) << 32);
        slot->matchesA.push_back(FeatureMatch::make(reference->id, location, ref, 0, 0, 0));
        points.push_back(p);
    }

    // Installs the reference (a new one each time) and returns it.
    TrackingReference& install()
    {
        world->map.insertFrame(reference);
        EXPECT_EQ(bv::slam::renewTrackingReference(config, *world, slot),
                  bv::slam::kTrackingReferenceRenewed);
        return *world->trackingReference;
    }

    // A live frame without camera records at `pose` (its predicted pose) showing `image`.
    static Frame liveFrame(const CameraImage& image, const Pose3d& pose,
                           const KV::Intrinsics& camera = kvtest::roomCameraIntrinsics())
    {
        Frame live;
        live.id = FrameId{7, 2};
        live.cameraKind = 1;
        live.primaryImage = shared(image);
        live.primaryMetadata.intrinsics = camera;
        live.setPose(pose);
        return live;
    }

    std::vector<FeatureMatch> track(Frame& live, bool countStatistics = true)
    {
        std::vector<FeatureMatch> out;
        bv::slam::trackReferencePatches(config, *world, live, out, countStatistics);
        return out;
    }

    // Pixel distance of each tracked keypoint from its point's projection into the true live
    // camera (pinhole, undistorted).
    std::vector<double> errors(const Frame& live, const std::vector<FeatureMatch>& out,
                               const Pose3d& truth) const
    {
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        std::vector<double> e;
        for (const FeatureMatch& m : out) {
            const size_t obs = size_t(std::find_if(slot->matchesA.begin(), slot->matchesA.end(),
                                                   [&](const FeatureMatch& o) {
                                                       return o.feature == m.feature;
                                                   }) -
                                      slot->matchesA.begin());
            const BVVector3<double> p = truth.inversed() * points.at(obs);
            const KeyPoint& k = live.detectedKeypoints.keypoints.at(size_t(m.keypointIndex));
            e.push_back(std::hypot(k.x - (camera.fx * p.x / p.z + camera.cx),
                                   k.y - (camera.fy * p.y / p.z + camera.cy)));
        }
        std::sort(e.begin(), e.end());
        return e;
    }
};

double quantile(const std::vector<double>& sorted, double q)
{
    return sorted.empty() ? NAN : sorted[size_t(q * double(sorted.size() - 1))];
}

class PatchTracking : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_reference = new kvtest::RoomRgbdFrame();
        s_second = new kvtest::RoomRgbdFrame();
        kvtest::renderRoomFrame(*s_reference, kvtest::roomOrbitPose(0.0), fixedLight());
        kvtest::renderRoomFrame(*s_second, kvtest::roomOrbitPose(1.0), fixedLight());
    }
    static void TearDownTestSuite()
    {
        delete s_reference;
        delete s_second;
    }
    // Every test starts and ends with the alignment threads chosen by the allowed CPUs.
    void SetUp() override { bv::slam::setPatchAlignmentThreads(Threads::Automatic); }
    void TearDown() override { bv::slam::setPatchAlignmentThreads(Threads::Automatic); }

    using Threads = bv::slam::PatchAlignmentThreads;

    // The pose moved by a small known motion, 1 mm sideways, 0.75 mm up and 0.025° of yaw: the
    // predictions fall about half a pixel from the true projections.
    static Pose3d perturbed(const Pose3d& pose)
    {
        BVMatrix3<double> r = rotationMatrixFromEulerAngles3d({0.0, 0.025 * M_PI / 180.0, 0.0});
        return pose * Pose3d::fromRotationAndTranslation(r, {0.001, -0.00075, 0.0});
    }

    static kvtest::RoomRgbdFrame* s_reference;
    static kvtest::RoomRgbdFrame* s_second;
};

kvtest::RoomRgbdFrame* PatchTracking::s_reference = nullptr;
kvtest::RoomRgbdFrame* PatchTracking::s_second = nullptr;

TEST_F(PatchTracking, PatchesReturnToTheirTrueProjectionsFromAWrongPrediction)
{
    Scene scene(*s_reference);
    scene.install();
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    Frame live = Scene::liveFrame(s_reference->intensity, perturbed(truth));
    live.depthFrame = std::make_shared<DepthFrameData>();
    live.depthFrame->metadata.intrinsics = kvtest::roomCameraIntrinsics();
    live.depthFrame->millimeterImage.copyFrom(s_reference->depth);

    const std::vector<FeatureMatch> out = scene.track(live);
    ASSERT_GE(out.size(), scene.slot->matchesA.size() * 85 / 100) << scene.slot->matchesA.size();
    const std::vector<double> e = scene.errors(live, out, truth);
    EXPECT_LT(quantile(e, 0.95), 0.05) << "median " << quantile(e, 0.5) << " max " << e.back();

    ASSERT_EQ(live.griddedKeypoints.keypoints.size(), out.size());
    size_t withDepth = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const FeatureMatch& m = out[i];
        EXPECT_EQ(m.frameId, live.id);
        EXPECT_EQ(m.cameraIndex, Frame::kFrameCamera);
        EXPECT_EQ(m.keypointIndex, int32_t(i));
        EXPECT_EQ(m.provisional, 0);
        const bv::slam::PointFeature* point = scene.reference->pointFeature(m.feature);
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->trackedCount, 1);
        EXPECT_EQ(point->projectedCount, 1);
        const bool hasDepth = !std::isnan(live.detectedKeypoints.depths.at(i));
        EXPECT_EQ(m.depthState, hasDepth ? FeatureMatch::kDepthFromDepthImage : 0);
        withDepth += hasDepth ? 1 : 0;
        EXPECT_EQ(live.griddedKeypoints.keypoints[i].x, live.detectedKeypoints.keypoints[i].x);
    }
    EXPECT_GT(withDepth, out.size() / 2);
}

// The patches align on the world's workers when the process may use several CPUs and on the
// calling thread when it may use one; both give the same matches and keypoints, bit for bit, in
// the same order.
TEST_F(PatchTracking, OneAllowedCpuTracksWhatTheWorkersTrack)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one CPU allowed: nothing runs on the workers";
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    Scene scene(*s_reference, 2); // enough patches for the workers
    scene.install();
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    struct Run {
        std::vector<FeatureMatch> out;
        std::vector<KeyPoint> keypoints;
    };
    const auto run = [&] {
        Frame live = Scene::liveFrame(s_reference->intensity, perturbed(truth));
        Run r;
        r.out = scene.track(live, false);
        r.keypoints = live.detectedKeypoints.keypoints;
        return r;
    };
    const Run parallel = run();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const Run serial = run();
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);

    ASSERT_GT(parallel.out.size(), 64u);
    ASSERT_EQ(serial.out.size(), parallel.out.size());
    ASSERT_EQ(serial.keypoints.size(), parallel.keypoints.size());
    for (size_t i = 0; i < serial.out.size(); ++i) {
        EXPECT_EQ(serial.out[i].feature, parallel.out[i].feature) << i;
        EXPECT_EQ(serial.out[i].keypointIndex, parallel.out[i].keypointIndex) << i;
        EXPECT_EQ(serial.keypoints[i].x, parallel.keypoints[i].x) << i;
        EXPECT_EQ(serial.keypoints[i].y, parallel.keypoints[i].y) << i;
        EXPECT_EQ(serial.keypoints[i].angle, parallel.keypoints[i].angle) << i;
    }
}

// The calling thread alone, the World's pool, the shared queue's workers and both (each with the
// caller) track the same keypoints in the same order, bit for bit, as does the choice by the
// allowed CPUs; in a second view too, where many patches fail and the runs' costs differ. At full
// resolution and on the live pyramid's levels (coarse to fine, and per keypoint level), whose
// rows the shared queue's threads resample in bands beside the alignment.
TEST_F(PatchTracking, EveryAlignmentThreadChoiceTracksTheSameBits)
{
    for (const int32_t patchSourceMode : {0, 3, 2}) {
        SCOPED_TRACE(patchSourceMode);
        Scene scene(*s_reference, 2); // enough patches for many runs
        scene.config.option928 = patchSourceMode;
        scene.install();
        struct Run {
            std::vector<FeatureMatch> out;
            std::vector<KeyPoint> keypoints;
        };
        const auto bits = [](float value) {
            uint32_t b = 0;
            std::memcpy(&b, &value, sizeof b);
            return b;
        };
        for (const kvtest::RoomRgbdFrame* view : {s_reference, s_second}) {
            const Pose3d truth = view->cameraToWorld.toPose3d();
            const auto run = [&](Threads threads) {
                bv::slam::setPatchAlignmentThreads(threads);
                Frame live = Scene::liveFrame(view->intensity, perturbed(truth));
                Run r;
                r.out = scene.track(live, false);
                r.keypoints = live.detectedKeypoints.keypoints;
                return r;
            };
            const Run caller = run(Threads::CallingThread);
            ASSERT_GT(caller.out.size(), 32u);
            for (const Threads threads : {Threads::WorldPool, Threads::SharedQueue,
                                          Threads::WorldPoolAndSharedQueue, Threads::Automatic,
                                          Threads::SharedQueue}) {
                const Run other = run(threads);
                const int label = static_cast<int>(threads);
                ASSERT_EQ(other.out.size(), caller.out.size()) << label;
                ASSERT_EQ(other.keypoints.size(), caller.keypoints.size()) << label;
                for (size_t i = 0; i < caller.out.size(); ++i) {
                    EXPECT_EQ(other.out[i].feature, caller.out[i].feature) << label << " " << i;
                    EXPECT_EQ(other.out[i].keypointIndex, caller.out[i].keypointIndex) << label;
                    const KeyPoint& a = other.keypoints[i];
                    const KeyPoint& b = caller.keypoints[i];
                    EXPECT_EQ(bits(a.x), bits(b.x)) << label << " " << i;
                    EXPECT_EQ(bits(a.y), bits(b.y)) << label << " " << i;
                    EXPECT_EQ(bits(a.angle), bits(b.angle)) << label << " " << i;
                }
            }
        }
    }
}

TEST_F(PatchTracking, ASecondViewIsTrackedFromItsTruePose)
{
    Scene scene(*s_reference);
    scene.install();
    const Pose3d truth = s_second->cameraToWorld.toPose3d();
    Frame live = Scene::liveFrame(s_second->intensity, perturbed(truth));
    const std::vector<FeatureMatch> out = scene.track(live, false);
    ASSERT_GE(out.size(), scene.slot->matchesA.size() / 3);
    const std::vector<double> e = scene.errors(live, out, truth);
    // The renderer samples the checkered room at pixel centres, so its views differ by more than
    // a warp; the tracked keypoints still land near the true projections.
    EXPECT_LT(quantile(e, 0.5), 0.5) << "90 % " << quantile(e, 0.9);
    for (const FeatureMatch& m : out)
        EXPECT_EQ(scene.reference->pointFeature(m.feature)->projectedCount, 0);
}

TEST_F(PatchTracking, BorderBandOfFifteenPixelsBeyondHalfThePatchSize)
{
    // A row where patches at both probe columns are textured.
    const auto textured = [&](float x, float y) {
        PatchCandidate probe;
        probe.keypoint.x = x;
        probe.keypoint.y = y;
        return bv::slam::cutReferencePatch(probe, s_reference->intensity, 2) &&
               textureOf(probe) >= 500.0; // the prediction is exact here
    };
    int32_t row = 40;
    while (row < 440 && !(textured(20.5f, row + 0.5f) && textured(19.5f, row + 0.5f) &&
                          !std::isnan(s_reference->depth.row(row)[20]) &&
                          !std::isnan(s_reference->depth.row(row)[19])))
        ++row;
    ASSERT_LT(row, 440);
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    // Patch size 11: m = 5, so the prediction needs x - 5 >= 15.
    for (const int32_t column : {20, 19}) {
        Scene scene(*s_reference, 9, 1000); // no grid keypoints: the probe alone
        scene.config.primaryExtractor.sizeParameter = 11;
        scene.config.minReferenceObservations = 1;
        scene.addKeypoint(column + 0.5f, row + 0.5f, s_reference->depth.row(row)[column] / 1000.0);
        scene.install();
        Frame live = Scene::liveFrame(s_reference->intensity, truth);
        EXPECT_EQ(scene.track(live).size(), column == 20 ? 1u : 0u) << column;
        // Projected either way, tracked only inside the band.
        const bv::slam::PointFeature* point =
            scene.reference->pointFeature(scene.slot->matchesA[0].feature);
        EXPECT_EQ(point->projectedCount, 1);
        EXPECT_EQ(point->trackedCount, column == 20 ? 1 : 0);
    }
}

TEST_F(PatchTracking, TheRollAboutTheOpticalAxisTurnsTheKeypointAngles)
{
    struct Case {
        float angle;
        double roll;
        float expected; // fmod keeps the sign of its first operand
    };
    const Case cases[] = {{350.0f, 20.0, 10.0f}, {10.0f, -30.0, -20.0f}};
    for (const Case& k : cases) {
        Scene scene(*s_reference, 3, 140);
        for (KeyPoint& keypoint : scene.reference->griddedKeypoints.keypoints) {
            keypoint.angle = k.angle;
            keypoint.relativeAngle = k.angle;
        }
        scene.install();
        // live-from-reference is the rotation by the roll about the optical axis.
        const Pose3d livePose =
            s_reference->cameraToWorld.toPose3d() * rotationAboutZ(k.roll).inversed();
        kvtest::RoomRgbdFrame rolled;
        kvtest::renderRoomFrame(rolled, livePose.toFloat(), fixedLight());
        Frame live = Scene::liveFrame(rolled.intensity, livePose);
        const std::vector<FeatureMatch> out = scene.track(live);
        ASSERT_GE(out.size(), scene.slot->matchesA.size() / 2) << k.roll;
        EXPECT_LT(quantile(scene.errors(live, out, livePose), 0.5), 0.5) << k.roll;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(live.detectedKeypoints.keypoints[i].angle, k.expected, 1e-3);
            EXPECT_NEAR(live.griddedKeypoints.keypoints[i].relativeAngle, k.expected, 1e-3);
        }
    }
}

TEST_F(PatchTracking, ADistortedLiveCameraStoresUndistortedPositions)
{
    Scene scene(*s_reference, 4);
    scene.install();
    KV::Intrinsics distorted = kvtest::roomCameraIntrinsics();
    distorted.k1 = -0.08f;
    distorted.k2 = 0.01f;
    // The live image as the distorted camera at the reference pose sees it.
    CameraImage image(s_reference->intensity);
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            float u = 0, v = 0;
            ::Intrinsics::undistortPixel(distorted, x + 0.5f, y + 0.5f, u, v);
            uint8_t value = 0;
            if (bv::slam::patchSampleInside(s_reference->intensity, u, v))
                value = uint8_t(std::lround(
                    bv::slam::sampleBilinear(s_reference->intensity, u - 0.5, v - 0.5)));
            image.pixels.data()[y * image.stride + x] = value;
        }
    }
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    Frame live = Scene::liveFrame(image, truth, distorted);
    const std::vector<FeatureMatch> out = scene.track(live);
    ASSERT_GE(out.size(), scene.slot->matchesA.size() / 2);
    const std::vector<double> e = scene.errors(live, out, truth);
    // Resampling the reference into the distorted image blurs it a little.
    EXPECT_LT(quantile(e, 0.9), 0.5) << "median " << quantile(e, 0.5);
    // Far from the centre the distorted position lies pixels away.
    size_t far = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const KeyPoint& k = live.griddedKeypoints.keypoints[i];
        EXPECT_EQ(k.x, live.detectedKeypoints.keypoints[i].x);
        EXPECT_EQ(k.y, live.detectedKeypoints.keypoints[i].y);
        float dx = k.x, dy = k.y;
        bv::slam::distortForPatch(distorted, dx, dy);
        far += std::hypot(dx - k.x, dy - k.y) > 2.0 ? 1 : 0;
    }
    EXPECT_GT(far, 0u);
}

TEST_F(PatchTracking, CoarseToFineNeedsBothStages)
{
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    for (bool spoilFine : {false, true}) {
        Scene scene(*s_reference, 4);
        scene.config.option928 = 3;
        TrackingReference& reference = scene.install();
        bv::slam::preparePatchCandidates(scene.config, *scene.world);
        ASSERT_EQ(reference.coarseCandidates.size(), reference.fullResolutionCandidates.size());
        EXPECT_EQ(reference.coarseCandidates.front().level, 2);
        if (spoilFine)
            for (PatchCandidate& fine : reference.fullResolutionCandidates)
                for (double& sample : fine.samples)
                    sample = 255.0 - sample;
        Frame live = Scene::liveFrame(s_reference->intensity, perturbed(truth));
        const std::vector<FeatureMatch> out = scene.track(live);
        if (spoilFine) {
            EXPECT_TRUE(out.empty()) << out.size();
            EXPECT_TRUE(live.detectedKeypoints.keypoints.empty());
        } else {
            ASSERT_GE(out.size(), scene.slot->matchesA.size() / 2);
            EXPECT_LT(quantile(scene.errors(live, out, truth), 0.9), 0.05);
        }
    }
}

TEST_F(PatchTracking, TheReferenceClearsBorderPatchesAndCutsAboveTheBlackLevel)
{
    struct Built {
        std::vector<PatchCandidate> candidates;
        std::vector<int32_t> cameras;
    };
    const auto build = [&](int32_t photometricMode, int32_t blackLevel) {
        Scene scene(*s_reference, 8);
        scene.reference->primaryImage->metadata.setBlackLevel(blackLevel);
        scene.addKeypoint(1.5f, 240.5f, 2.0); // its window reaches the left border
        scene.config.photometricMode = photometricMode;
        TrackingReference& reference = scene.install();
        bv::slam::preparePatchCandidates(scene.config, *scene.world);
        return Built{reference.fullResolutionCandidates, reference.referenceCameras};
    };
    const Built plain = build(0, 10);
    const Built exposure = build(1, 10);
    ASSERT_GT(plain.candidates.size(), 4u);
    ASSERT_EQ(plain.candidates.size(), exposure.candidates.size());
    // A frame without camera records takes part as its own camera.
    EXPECT_EQ(plain.cameras, std::vector<int32_t>{Frame::kFrameCamera});
    // The border keypoint's record is cleared: no feature under it, no samples.
    const PatchCandidate& border = plain.candidates.back();
    EXPECT_FALSE(border.ref.frame.isValid());
    EXPECT_TRUE(border.samples.empty());
    EXPECT_FALSE(exposure.candidates.back().ref.frame.isValid());
    for (size_t i = 0; i + 1 < plain.candidates.size(); ++i) {
        const PatchCandidate& a = plain.candidates[i];
        const PatchCandidate& b = exposure.candidates[i];
        ASSERT_TRUE(a.ref.frame.isValid());
        ASSERT_EQ(a.samples.size(), b.samples.size());
        // The exposure modes compare intensities above the black level.
        for (size_t k = 0; k < a.samples.size(); ++k)
            EXPECT_DOUBLE_EQ(b.samples[k], a.samples[k] - 10.0);
        EXPECT_DOUBLE_EQ(b.gradients[0].first, a.gradients[0].first);
    }
}

// Photometric mode 2 cuts the full-resolution patches from the reference image passed through
// the World's intensity table, also for a stereo reference whose second image must not stand in
// for it; the remapped image goes with the reference images once the patches are cut.
TEST_F(PatchTracking, ModeTwoCutsThroughTheIntensityTable)
{
    const auto build = [&](int32_t photometricMode) {
        Scene scene(*s_reference, 8);
        auto second = std::make_shared<CameraImage>();
        second->allocate8bit(scene.reference->primaryImage->width,
                             scene.reference->primaryImage->height);
        std::fill(second->pixels.data(), second->pixels.data() + second->height * second->stride,
                  uint8_t(0));
        scene.reference->secondaryImage = second;
        scene.config.photometricMode = photometricMode;
        scene.world->intensityTable.resize(256);
        for (int v = 0; v < 256; ++v)
            scene.world->intensityTable[size_t(v)] = uint8_t(255 - v);
        TrackingReference& reference = scene.install();
        bv::slam::preparePatchCandidates(scene.config, *scene.world);
        EXPECT_FALSE(reference.cameras.at(0).remapped);
        return reference.fullResolutionCandidates;
    };
    const std::vector<PatchCandidate> plain = build(0);
    const std::vector<PatchCandidate> remapped = build(2);
    ASSERT_GT(plain.size(), 4u);
    ASSERT_EQ(plain.size(), remapped.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].samples.size(), remapped[i].samples.size());
        ASSERT_FALSE(plain[i].samples.empty());
        for (size_t k = 0; k < plain[i].samples.size(); ++k)
            EXPECT_NEAR(remapped[i].samples[k], 255.0 - plain[i].samples[k], 1e-3);
    }
}

TEST_F(PatchTracking, ALevelTwoPatchOfModeTwoIsCentredAtTheScaledKeypoint)
{
    Scene scene(*s_reference, 1000);
    scene.config.primaryExtractor.scaleFactor = 1.2f;
    scene.config.option928 = 2;
    scene.addKeypoint(480.0f, 240.0f, 2.0);
    KeyPoint& k = scene.reference->griddedKeypoints.keypoints.back();
    k.octave = 2;
    TrackingReference& reference = scene.install();
    bv::slam::preparePatchCandidates(scene.config, *scene.world);
    const std::vector<PatchCandidate>* list = reference.candidatesForMode(2);
    ASSERT_NE(list, nullptr);
    ASSERT_FALSE(list->empty());
    const PatchCandidate& c = list->back();
    EXPECT_EQ(c.level, 2);
    EXPECT_NEAR(c.keypoint.x / c.levelScale, 333.333, 1e-3);
    EXPECT_NEAR(c.keypoint.y / c.levelScale, 166.667, 1e-3);
    EXPECT_FALSE(c.samples.empty());
}

TEST_F(PatchTracking, GainsOfThePhotometricModesFollowADarkerLiveImage)
{
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    CameraImage darker(s_reference->intensity);
    for (int32_t i = 0; i < darker.height * int32_t(darker.stride); ++i)
        darker.pixels.data()[i] = uint8_t(darker.pixels.data()[i] / 2);
    struct Case {
        int32_t photometricMode;
        double exposureRatio; // reference over live exposure
        double trackedShare;  // at least this share tracked; 0: almost none
    };
    // Mode 0 aligns with gain 1 whatever the exposures; mode 1 takes the exposure ratio; 4 the
    // patch means; 5 the images' global ratio.
    const Case cases[] = {{0, 2.0, 0.0}, {1, 2.0, 0.8}, {4, 1.0, 0.5}, {5, 1.0, 0.8}};
    for (const Case& k : cases) {
        Scene scene(*s_reference, 4);
        scene.config.photometricMode = k.photometricMode;
        scene.config.option936 = 20.0;
        scene.reference->primaryMetadata.exposureDuration = 0.02 * k.exposureRatio;
        scene.install();
        Frame live = Scene::liveFrame(darker, perturbed(truth));
        live.primaryMetadata.exposureDuration = 0.02;
        const std::vector<FeatureMatch> out = scene.track(live);
        if (k.trackedShare > 0) {
            EXPECT_GE(double(out.size()), k.trackedShare * double(scene.slot->matchesA.size()))
                << k.photometricMode;
            // Halving the image costs half a grey level of precision.
            EXPECT_LT(quantile(scene.errors(live, out, truth), 0.9), 0.15) << k.photometricMode;
        } else {
            EXPECT_LT(out.size(), scene.slot->matchesA.size() / 10) << k.photometricMode;
        }
    }
}

// The live pyramid a frame keeps carries level 0's blurred twin only for the mode that aligns in
// it (1); a frame whose pyramid was built without it for mode 3 and is then tracked in mode 1
// gets the twin and tracks what a fresh frame tracks.
TEST_F(PatchTracking, TheLivePyramidsBlurredTwinIsBuiltForTheModeThatReadsIt)
{
    const Pose3d truth = s_second->cameraToWorld.toPose3d();
    const auto twinOf = [](const Frame& live) {
        const auto levels =
            std::static_pointer_cast<std::vector<bv::PyramidLevel>>(live.primaryDetectorCache);
        EXPECT_TRUE(levels && levels->size() == 3u);
        return levels && !levels->empty() ? levels->front().smoothed : nullptr;
    };
    Scene coarse(*s_reference, 9);
    coarse.config.option928 = 3;
    coarse.install();
    Frame reused = Scene::liveFrame(s_second->intensity, perturbed(truth));
    EXPECT_FALSE(coarse.track(reused).empty());
    EXPECT_FALSE(twinOf(reused));

    Scene blurred(*s_reference, 9);
    blurred.config.option928 = 1;
    blurred.install();
    reused.detectedKeypoints.keypoints.clear();
    reused.griddedKeypoints.keypoints.clear();
    const std::vector<FeatureMatch> again = blurred.track(reused);
    Frame fresh = Scene::liveFrame(s_second->intensity, perturbed(truth));
    const std::vector<FeatureMatch> first = blurred.track(fresh);
    ASSERT_TRUE(twinOf(reused));
    ASSERT_TRUE(twinOf(fresh));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(again.size(), first.size());
    ASSERT_EQ(reused.detectedKeypoints.keypoints.size(), fresh.detectedKeypoints.keypoints.size());
    for (size_t i = 0; i < fresh.detectedKeypoints.keypoints.size(); ++i) {
        EXPECT_EQ(reused.detectedKeypoints.keypoints[i].x, fresh.detectedKeypoints.keypoints[i].x)
            << i;
        EXPECT_EQ(reused.detectedKeypoints.keypoints[i].y, fresh.detectedKeypoints.keypoints[i].y)
            << i;
    }
}

TEST_F(PatchTracking, NothingToTrackStillSamplesDepths)
{
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    struct Case {
        const char* name;
        bool withReference;
        int32_t patchSourceMode;
    };
    const Case cases[] = {{"no reference", false, 0}, {"no observations", true, 0},
                          {"patch source mode 5", true, 5}};
    for (const Case& k : cases) {
        Scene scene(*s_reference, 9, 1000);
        scene.config.option928 = k.patchSourceMode;
        if (k.withReference) {
            scene.config.minReferenceObservations = 0;
            scene.install();
        }
        Frame live = Scene::liveFrame(s_reference->intensity, truth);
        live.depthFrame = std::make_shared<DepthFrameData>();
        live.depthFrame->metadata.intrinsics = kvtest::roomCameraIntrinsics();
        live.depthFrame->millimeterImage.copyFrom(s_reference->depth);
        KeyPoint detected;
        detected.x = 320.5f;
        detected.y = 240.5f;
        live.detectedKeypoints.keypoints.push_back(detected);
        const std::vector<FeatureMatch> out = scene.track(live);
        EXPECT_TRUE(out.empty()) << k.name;
        EXPECT_EQ(live.detectedKeypoints.keypoints.size(), 1u) << k.name;
        ASSERT_EQ(live.detectedKeypoints.depths.size(), 1u) << k.name;
        EXPECT_NEAR(live.detectedKeypoints.depths[0], s_reference->depth.row(240)[320] / 1000.0,
                    1e-6)
            << k.name;
    }
}

TEST_F(PatchTracking, CameraRecordsNameTheirCameraAndAnUnknownCameraIsAnError)
{
    const Pose3d truth = s_reference->cameraToWorld.toPose3d();
    Scene scene(*s_reference, 6);
    scene.config.minReferenceObservations = 4;
    TrackingReference& reference = scene.install();
    Frame frame = Scene::liveFrame(s_reference->intensity, truth);
    bv::slam::FrameImageData record;
    record.frameId = frame.id;
    record.cameraIndex = 3;
    record.cameraKind = 1;
    record.primaryImage = frame.primaryImage;
    record.primaryMetadata = frame.primaryMetadata;
    record.inverseCameraPose = truth.inversed();
    std::vector<FeatureMatch> out;
    bv::slam::trackReferencePatches(scene.config, *scene.world, record, out, false);
    ASSERT_FALSE(out.empty());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].cameraIndex, 3);
        EXPECT_EQ(out[i].keypointIndex, int32_t(i));
    }
    EXPECT_EQ(reference.referenceCameras, std::vector<int32_t>{Frame::kFrameCamera});
    // A candidate of a camera the reference frame does not have.
    reference.fullResolutionCandidates.front().cameraIndex = 0;
    out.clear();
    EXPECT_THROW(bv::slam::trackReferencePatches(scene.config, *scene.world, record, out, false),
                 std::out_of_range);
}

TEST_F(PatchTracking, ARenewedReferenceNeedsTheMinimumOfObservations)
{
    for (int32_t extra : {0, -1}) {
        Scene scene(*s_reference, 6);
        const int32_t count = int32_t(scene.slot->matchesA.size());
        ASSERT_GT(count, 2);
        scene.config.minReferenceObservations = count - extra;
        scene.world->trackingReference = std::make_shared<TrackingReference>(nullptr);
        const int32_t result = bv::slam::renewTrackingReference(scene.config, *scene.world,
                                                                scene.slot);
        if (extra == 0) {
            EXPECT_EQ(result, bv::slam::kTrackingReferenceRenewed);
            ASSERT_NE(scene.world->trackingReference, nullptr);
            EXPECT_EQ(scene.world->trackingReference->slot, scene.slot);
            EXPECT_FALSE(scene.world->trackingReference->prepared);
            EXPECT_EQ(scene.world->trackingReference->fullResolutionCandidates.size(),
                      size_t(count));
            EXPECT_FALSE(scene.reference->pose.hasNaN());
        } else {
            EXPECT_EQ(result, bv::slam::kTrackingReferenceDropped);
            EXPECT_EQ(scene.world->trackingReference, nullptr);
            EXPECT_TRUE(scene.reference->pose.hasNaN());
        }
    }
}

TEST(PatchTrackingStereo, TrackedKeypointsOfAStereoRecordGetStereoDepths)
{
    // A rectified pair of a textured plane 2 m ahead with a 5 cm baseline (10 pixels of
    // disparity), tracked from a reference of the left image at the same pose.
    constexpr int kWidth = 320, kHeight = 240;
    constexpr float kFocal = 400.0f;
    constexpr double kBaseline = 0.05, kPlaneDepth = 2.0;
    const float disparity = float(kFocal * kBaseline / kPlaneDepth);
    const KV::Intrinsics camera = stereo_test::pinhole(kWidth, kHeight, kFocal);
    const stereo_test::SmoothTexture texture(kWidth + 40, kHeight, 3.0, 11);
    const std::shared_ptr<CameraImage> left = stereo_test::greyImage(
        kWidth, kHeight, [&](int x, int y) { return uint8_t(texture(x + 0.5, y + 0.5)); });

    bv::SparseConfig config;
    config.primaryExtractor.pyramidLevels = 1;
    config.minReferenceObservations = 1;
    config.matchingValue1 = false; // block matching: partners from the image windows
    World world(config);
    auto reference = std::make_shared<Frame>();
    reference->id = FrameId{9, 1};
    reference->primaryImage = left;
    reference->primaryMetadata.intrinsics = camera;
    reference->setPose(Pose3d::identity());
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = reference;
    for (int y = 40; y < kHeight - 40; y += 30) {
        for (int x = 60; x < kWidth - 40; x += 30) {
            const KeyPoint k = stereo_test::keypointAt(x + 0.5f, y + 0.5f);
            const int32_t index = int32_t(reference->griddedKeypoints.keypoints.size());
            reference->griddedKeypoints.keypoints.push_back(k);
            const bv::slam::Vector3 p{(k.x - camera.cx) * kPlaneDepth / camera.fx,
                                      (k.y - camera.cy) * kPlaneDepth / camera.fy, kPlaneDepth};
            const FeatureRef ref = reference->addPointFeature(Frame::kFrameCamera, index, 0, p, {},
                                                              {0, 0, 1}, 0.1, 10);
            slot->matchesA.push_back(FeatureMatch::make(
                reference->id, uint32_t(Frame::kFrameCamera) | (uint64_t(index) << 32), ref, 0,
                0, 0));
        }
    }
    world.map.insertFrame(reference);
    ASSERT_EQ(bv::slam::renewTrackingReference(config, world, slot),
              bv::slam::kTrackingReferenceRenewed);

    bv::slam::FrameImageData record = stereo_test::rectifiedRecord(camera, kBaseline);
    record.frameId = FrameId{9, 2};
    record.cameraIndex = 0;
    record.primaryMetadata.intrinsics = camera;
    record.secondaryMetadata.intrinsics = camera;
    record.primaryImage = left;
    record.secondaryImage = stereo_test::greyImage(kWidth, kHeight, [&](int x, int y) {
        return uint8_t(texture(x + 0.5 + disparity, y + 0.5));
    });
    record.inverseCameraPose = Pose3d::identity();
    std::vector<FeatureMatch> out;
    bv::slam::trackReferencePatches(config, world, record, out, false);
    ASSERT_EQ(out.size(), slot->matchesA.size());
    size_t withDepth = 0;
    for (const FeatureMatch& m : out) {
        const double depth = record.detectedKeypoints.depths.at(size_t(m.keypointIndex));
        EXPECT_EQ(m.cameraIndex, 0);
        EXPECT_EQ(m.depthState, std::isnan(depth) ? 0 : FeatureMatch::kDepthFromStereoOrMesh);
        if (!std::isnan(depth)) {
            ++withDepth;
            EXPECT_NEAR(depth, kPlaneDepth, 0.01 * kPlaneDepth);
        }
    }
    EXPECT_GE(withDepth, out.size() * 9 / 10);
}

} // namespace patchtrackingtest
