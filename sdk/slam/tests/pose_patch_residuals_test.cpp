// Patch residuals of the frame pose optimiser: patches cut around inlier points in the keyframe
// where each point was first seen (the rendered room), their count by radius, the points that
// give none, and the intensity cost they add at the source pose and away from it.

#include "slam/inertial/PoseJacobianCheck.h"
#include "slam/inertial/PoseOptimizer.h"
#include "slam/inertial/PoseResidualSets.h"
#include "slam/inertial/PoseVisualResiduals.h"
#include "slam/records/Frame.h"
#include "slam/world/World.h"

#include "kvtest/RoomFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <memory>
#include <stdexcept>
#include <vector>

namespace posepatchtest {

using bv::slam::FramePoseOptimizer;
using bv::slam::PointResidual;
using bv::slam::PointResidualSet;

// A World holding the room's keyframe, with map points of it at chosen pixels.
struct PatchScene {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::shared_ptr<bv::slam::Frame> keyframe;
    kvtest::RoomRgbdFrame view;
    FramePoseOptimizer optimizer;
    PointResidualSet set;

    PatchScene()
    {
        kvtest::RoomFrameOptions options;
        options.noise = false;
        options.quantise = false;
        options.headlight = false;
        kvtest::renderRoomFrame(view, kvtest::roomOrbitPose(0.0), options);
        world.reset(new bv::slam::World(config));
        keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = bv::slam::FrameId{5, 3};
        keyframe->primaryImage = std::make_shared<CameraImage>(view.intensity);
        keyframe->primaryMetadata.intrinsics = kvtest::roomCameraIntrinsics();
        keyframe->setPose(view.cameraToWorld.toPose3d());
        world->map.insertFrame(keyframe);

        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        bv::slam::PoseOptimizerCamera entry;
        entry.primary = camera;
        entry.third = camera;
        optimizer.cameras[FramePoseOptimizer::kFrameCamera] = entry;
        optimizer.referenceCamera = FramePoseOptimizer::kFrameCamera;
        optimizer.world = world.get();
        optimizer.referenceFrame = keyframe;
        optimizer.currentImage = keyframe->primaryImage;
        bv::slam::PoseCameraContext& context = set.contexts[FramePoseOptimizer::kFrameCamera];
        context.fx1 = camera.fx;
        context.fy1 = camera.fy;
        context.cameraIndex = FramePoseOptimizer::kFrameCamera;
    }

    // An inlier point seen by the keyframe at pixel (x, y), 2 m deep.
    void addPoint(float x, float y, bool knownSource = true)
    {
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        const double z = 2.0;
        const BVVector3<double> p = keyframe->pose *
            BVVector3<double>{(x - camera.cx) * z / camera.fx, (y - camera.cy) * z / camera.fy, z};
        PointResidual point;
        point.worldPoint = {p.x, p.y, p.z};
        if (knownSource)
            point.source.frame = keyframe->id;
        point.context = &set.contexts.at(FramePoseOptimizer::kFrameCamera);
        set.points.push_back(point);
    }
};

TEST(PosePatchResiduals, RecordsPerUsableInlierPoint)
{
    struct Case {
        const char* name;
        int32_t radius;
        float x;
        bool inlier;
        bool knownSource;
        size_t records;
    };
    // Radius 1 needs the centre 2.5 pixels inside: 0.5 + R + 1 from the left edge.
    const Case cases[] = {
        {"radius 1", 1, 320.0f, true, true, 9},
        {"radius 0", 0, 320.0f, true, true, 1},
        {"radius 2", 2, 320.0f, true, true, 25},
        {"border just inside", 1, 2.5f, true, true, 9},
        {"border touched", 1, 2.45f, true, true, 0},
        {"outlier", 1, 320.0f, false, true, 0},
        {"default source", 1, 320.0f, true, false, 0},
    };
    for (const Case& k : cases) {
        PatchScene scene;
        scene.optimizer.config.posePatchRadius() = k.radius;
        scene.optimizer.config.posePatchWeight() = 0.4;
        scene.addPoint(k.x, 200.0f, k.knownSource);
        scene.set.points.back().inlier = k.inlier;
        scene.optimizer.preparePatchResiduals(scene.set, *scene.world);
        ASSERT_EQ(scene.set.patches.size(), k.records) << k.name;
        EXPECT_EQ(scene.set.patchWeight, 0.4) << k.name;
        if (k.records == 9) {
            // Row by row: the centre is the fifth record, its right neighbour the sixth.
            const bv::slam::PatchResidual& centre = scene.set.patches[4];
            EXPECT_NEAR((centre.worldPoint - scene.set.points[0].worldPoint).norm(), 0.0, 1e-5)
                << k.name;
            EXPECT_NEAR(centre.sourcePoint.z(), 2.0, 1e-6) << k.name;
            EXPECT_NEAR(scene.set.patches[5].sourcePoint.x() - centre.sourcePoint.x(),
                        2.0 / kvtest::roomCameraIntrinsics().fx, 1e-6)
                << k.name;
        }
    }
}

TEST(PosePatchResiduals, NothingWithoutTheReferenceFrameAndNoFrameCameraIsAnError)
{
    PatchScene scene;
    scene.addPoint(320.0f, 200.0f);
    scene.optimizer.referenceFrame.reset();
    scene.optimizer.preparePatchResiduals(scene.set, *scene.world);
    EXPECT_TRUE(scene.set.patches.empty());
    EXPECT_TRUE(std::isnan(scene.set.patchWeight));

    PatchScene other;
    other.addPoint(320.0f, 200.0f);
    other.optimizer.cameras.clear();
    other.optimizer.cameras[0] = bv::slam::PoseOptimizerCamera();
    EXPECT_THROW(other.optimizer.preparePatchResiduals(other.set, *other.world), std::out_of_range);
}

TEST(PosePatchResiduals, IntensityCostVanishesAtTheSourcePoseOnly)
{
    PatchScene scene;
    for (float y = 60.0f; y < 440.0f; y += 23.0f)
        for (float x = 60.0f; x < 600.0f; x += 29.0f)
            scene.addPoint(x, y);
    scene.optimizer.preparePatchResiduals(scene.set, *scene.world);
    ASSERT_EQ(scene.set.patches.size(), 9 * scene.set.points.size());

    bv::slam::LineResidualSet lines;
    const auto patchCost = [&](const Pose3d& cameraFromWorld) {
        Eigen::Matrix<double, 6, 6> h;
        Eigen::Matrix<double, 6, 1> g;
        bv::slam::PoseCosts cost{};
        bv::slam::accumulateVisualResiduals(cameraFromWorld, scene.set, lines,
                                            bv::slam::VisualSystem{&h, &g, &cost}, true, false);
        return std::make_pair(cost[bv::slam::kPatchCost], g);
    };
    const Pose3d atSource = scene.keyframe->inversePose;
    const auto still = patchCost(atSource);
    EXPECT_NEAR(still.first, 0.0, 1e-6);
    // Two millimetres sideways (half a pixel at 2 m) the images disagree, and the gradient
    // points back.
    Pose3d moved = atSource;
    moved.m[9] += 0.002;
    const auto away = patchCost(moved);
    EXPECT_GT(away.first, 10.0);
    EXPECT_GT(away.second[3], 0.0) << away.second.transpose();
}

TEST(PosePatchResiduals, JacobianCheckIsSilentOnAgreeingRowsAndPrintsACorruptedOne)
{
    // A horizontal ramp of one grey level per pixel (wrapping at 256, away from the patches):
    // bilinear samples and central differences are exact, so every row agrees with its numeric
    // derivative.
    PatchScene scene;
    CameraImage& ramp = *scene.keyframe->primaryImage;
    for (int32_t y = 0; y < ramp.height; ++y)
        for (int32_t x = 0; x < ramp.width; ++x)
            ramp.pixels.data()[y * ramp.stride + x] = uint8_t(x % 256);
    scene.optimizer.checkJacobians = true;
    scene.addPoint(200.0f, 150.0f);
    scene.addPoint(300.0f, 300.0f);
    scene.optimizer.preparePatchResiduals(scene.set, *scene.world);
    ASSERT_EQ(scene.set.patches.size(), 18u);
    bv::slam::LineResidualSet lines;
    const auto evaluate = [&] {
        Eigen::Matrix<double, 6, 6> h;
        Eigen::Matrix<double, 6, 1> g;
        bv::slam::PoseCosts cost{};
        testing::internal::CaptureStdout();
        bv::slam::accumulateVisualResiduals(scene.keyframe->inversePose, scene.set, lines,
                                            bv::slam::VisualSystem{&h, &g, &cost}, true, false);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(evaluate(), "");

    // One corrupted entry of one row: exactly one block.
    int calls = 0;
    bv::slam::setPoseJacobianTestHook([&](const std::string& term, Eigen::Ref<Eigen::MatrixXd> j) {
        if (term == "patch" && calls++ == 4)
            j(0, 3) += 1.0;
    });
    const std::string printed = evaluate();
    bv::slam::setPoseJacobianTestHook(nullptr);
    size_t blocks = 0;
    for (size_t at = printed.find("analytic:"); at != std::string::npos;
         at = printed.find("analytic:", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 1u) << printed;
    EXPECT_NE(printed.find("numeric:"), std::string::npos);
    EXPECT_NE(printed.find("diffRel:"), std::string::npos);
}

} // namespace posepatchtest
