// The map start on a ground plane: keypoint rays met with a horizontal plane one unit below the
// camera (gravity along +Y), which hits make map points, and what the start leaves in the map,
// on hand-placed keypoints and on the rendered box room.

#include "map_start_fixture.h"

#include "features/extractor/KeypointExtractor.h"
#include "kvslam/ExtractorDetector.h"
#include "kvtest/RoomFrames.h"
#include "slam/backend/GroundPlaneInitialisation.h"
#include "slam/backend/MapInitialisation.h"
#include "frames/camera/CameraModel.h"
#include "slam/records/KeypointDetection.h"

#include <scenemath/BoxRoom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

namespace ground_plane_test {

using bv::SparseConfig;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::PointFeature;
using bv::slam::Vector3;
using bv::slam::World;
using bv::slam::initializeMap;
using bv::slam::initializeMapOnGroundPlane;
using bv::slam::intersectKeypointsWithPlane;
using bv::slam::kMapInitGroundPlane;
using bv::slam::kNaN;
using map_start_test::makeFrame;
using map_start_test::monocularConfig;
using map_start_test::scenePose;
using map_start_test::slotOf;

// The camera's optical axis along the world's +Y (gravity): camera x → world x, camera y → −z.
Eigen::Matrix3d lookingDown()
{
    Eigen::Matrix3d r;
    r.col(0) = Eigen::Vector3d::UnitX();
    r.col(1) = -Eigen::Vector3d::UnitZ();
    r.col(2) = Eigen::Vector3d::UnitY();
    return r;
}

// Keypoints on a grid of the rows from `firstRow` on, `count` of them, with fresh descriptors;
// then `extra` keypoints on the given row.
void addGridKeypoints(Frame& f, size_t count, double firstRow, size_t extra = 0,
                      double extraRow = map_start_test::kHeight / 2.0)
{
    std::mt19937 random(7);
    for (size_t i = 0; i < count; ++i) {
        const double u = 20.0 + 30.0 * double(i % 20), v = firstRow + 9.0 * double(i / 20);
        f.detectedKeypoints.keypoints.push_back(map_start_test::keypointAt({u, v}));
        f.detectedKeypoints.descriptors.push_back(map_start_test::randomDescriptor(random));
    }
    for (size_t i = 0; i < extra; ++i) {
        f.detectedKeypoints.keypoints.push_back(
            map_start_test::keypointAt({100.0 + 20.0 * double(i), extraRow}));
        f.detectedKeypoints.descriptors.push_back(map_start_test::randomDescriptor(random));
    }
}

TEST(GroundPlaneIntersection, HitsInFrontOfTheCameraCountTowardsTheMinimum)
{
    // Identity pose: camera y is the world's +Y, so rows below the centre (240) look down at the
    // plane y = 1, the centre row runs parallel to it and rows above look away from it.
    struct Case {
        const char* name;
        size_t below;
        size_t extra;
        double extraRow;
        bool result;
        size_t hits;
    };
    const Case cases[] = {
        {"100 hits", 100, 0, 0.0, true, 100},
        {"99 hits", 99, 0, 0.0, false, 0},
        {"98 hits and two behind the camera", 98, 2, 100.0, false, 0},
        {"100 hits and one parallel ray", 100, 1, 240.0, true, 100},
        {"100 hits and two behind the camera", 100, 2, 100.0, true, 100},
    };
    const Eigen::Vector4d plane(0.0, -1.0, 0.0, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = makeFrame(0, 1.0, Pose3d::identity());
        addGridKeypoints(*f, c.below, 250.0, c.extra, c.extraRow);
        std::vector<Eigen::Vector3d> hits = {Eigen::Vector3d::Zero()};
        std::vector<int32_t> indices = {42};
        EXPECT_EQ(intersectKeypointsWithPlane(monocularConfig(6), *f, plane, 100, hits, indices),
                  c.result);
        ASSERT_EQ(hits.size(), c.hits);
        ASSERT_EQ(indices.size(), c.hits);
        for (size_t j = 0; j < hits.size(); ++j) {
            EXPECT_EQ(indices[j], int32_t(j)); // the extra keypoints come last and make no hit
            EXPECT_GT(hits[j].z(), 0.0);
            EXPECT_NEAR(hits[j].y(), 1.0, 1e-12);
        }
    }
}

TEST(GroundPlaneIntersection, DistortedPixelsAreUndistortedFirst)
{
    auto f = makeFrame(0, 1.0, Pose3d::identity());
    f->primaryIntrinsics.k1 = -0.2f;
    f->detectedKeypoints.keypoints.push_back(map_start_test::keypointAt({500.0, 400.0}));
    std::vector<Eigen::Vector3d> hits;
    std::vector<int32_t> indices;
    ASSERT_TRUE(intersectKeypointsWithPlane(monocularConfig(6), *f, {0.0, -1.0, 0.0, 1.0}, 1,
                                            hits, indices));
    float u = 0.0f, v = 0.0f;
    Intrinsics::undistortPixel(f->primaryIntrinsics, 500.0f, 400.0f, u, v);
    ASSERT_NE(u, 500.0f);
    const double ray = (double(v) - map_start_test::kHeight / 2.0) / map_start_test::kFocal;
    EXPECT_NEAR(hits[0].z(), 1.0 / ray, 1e-9);
    EXPECT_NEAR(hits[0].x(), (double(u) - map_start_test::kWidth / 2.0) / map_start_test::kFocal *
                                 hits[0].z(),
                1e-9);
}

struct StartCase {
    const char* name;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d position;
    bool align;
    Vector3 gravity;          // in the camera
    Eigen::Matrix3d expected; // rotation after the start
    bool depthOne;            // looking along gravity: every point at camera depth 1
};

TEST(GroundPlaneMapStart, PointsLieOnThePlaneOneUnitBelowTheCamera)
{
    const Vector3 nanGravity = {0.0, kNaN, 1.0};
    const StartCase cases[] = {
        {"looking along gravity", lookingDown(), Eigen::Vector3d::Zero(), false, {0, 0, 1},
         lookingDown(), true},
        {"aligned to a gravity along the optical axis", Eigen::Matrix3d::Identity(),
         Eigen::Vector3d::Zero(), true, {0, 0, 1}, lookingDown(), true},
        {"alignment with a NaN gravity keeps the pose", Eigen::Matrix3d::Identity(),
         Eigen::Vector3d(0.5, 0.25, -1.0), true, nanGravity, Eigen::Matrix3d::Identity(), false},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        SparseConfig config = monocularConfig(kMapInitGroundPlane);
        config.alignInitToGravity = c.align;
        World world(config);
        auto live = makeFrame(0, 1.0, scenePose(c.rotation, c.position));
        live->gravityDirection = c.gravity;
        addGridKeypoints(*live, 200, 250.0);
        world.liveFrameSlot = slotOf(live);
        ASSERT_TRUE(initializeMap(config, world));

        EXPECT_LT((map_start_test::sceneRotation(live->worldFromBody()) - c.expected).norm(),
                  1e-9);
        EXPECT_LT((map_start_test::sceneTranslation(live->worldFromBody()) - c.position).norm(),
                  1e-12);
        EXPECT_EQ(world.lastKeyframeId, live->frameId());
        EXPECT_EQ(world.map.findFrameShared(live->frameId()), live);
        const auto& observed = world.observationIndex.pointFrameObservations(live->frameId());
        EXPECT_EQ(observed.size(), size_t(200));
        EXPECT_EQ(world.liveFrameSlot->matchesA.size(), size_t(200));
        EXPECT_EQ(world.recentPointFeatures.size(), size_t(200));
        ASSERT_EQ(live->pointFeatures.size(), size_t(200));
        const double levelSpan =
            std::pow(map_start_test::kLevelFactor, map_start_test::kLevels - 1);
        for (const PointFeature& point : live->pointFeatures) {
            const Vector3& x = point.position(); // camera coordinates
            const Pose3d& pose = live->worldFromBody();
            const BVVector3<double> w = pose * BVVector3<double>{x[0], x[1], x[2]};
            EXPECT_NEAR(w.y, 1.0, 1e-9);
            if (c.depthOne)
                EXPECT_NEAR(x[2], 1.0, 1e-9);
            else
                EXPECT_NEAR(x[1], 1.0 - c.position.y(), 1e-9); // the unaligned pose's plane
            const double distance = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
            EXPECT_NEAR(point.valueB, distance, 1e-12); // level 0
            EXPECT_NEAR(point.valueB / point.valueA, levelSpan, 1e-9);
            EXPECT_EQ(point.projectedCount, 1u);
            EXPECT_EQ(point.trackedCount, 0u);
            EXPECT_EQ(point.flag, 1);
            EXPECT_EQ(point.descriptor,
                      live->detectedKeypoints.descriptors[size_t(point.ref.detection)]);
            // Observed by the live frame with its keypoint, and held by the live slot.
            bool inSlot = false;
            for (const FeatureMatch& m : world.liveFrameSlot->matchesA)
                inSlot = inSlot || (m.feature == point.ref &&
                                    m.keypointIndex == point.ref.detection &&
                                    m.cameraIndex == Frame::kFrameCamera);
            EXPECT_TRUE(inSlot);
            EXPECT_TRUE(world.observationIndex.pointGraph->hasObservation(live->frameId(), point.ref));
        }
    }
}

TEST(GroundPlaneMapStart, TooFewHitsChangeNothingButTheAlignment)
{
    SparseConfig config = monocularConfig(kMapInitGroundPlane);
    config.alignInitToGravity = true;
    World world(config);
    auto live = makeFrame(0, 1.0, Pose3d::identity());
    live->gravityDirection = {0.0, 0.0, 1.0};
    addGridKeypoints(*live, 99, 250.0);
    world.liveFrameSlot = slotOf(live);
    EXPECT_FALSE(initializeMapOnGroundPlane(config, world));
    EXPECT_LT((map_start_test::sceneRotation(live->worldFromBody()) - lookingDown()).norm(), 1e-9);
    EXPECT_FALSE(world.lastKeyframeId.isValid());
    EXPECT_EQ(world.map.frameCount(), size_t(0));
    EXPECT_TRUE(live->pointFeatures.empty());
    EXPECT_TRUE(world.recentPointFeatures.empty());
    EXPECT_FALSE(world.liveFrameSlot->takenAsKeyframe);
}

// The box room: a camera 1 m above the floor looks 45° down; the frame's gravity comes from its
// room pose. The start turns the frame so that gravity is +Y and puts its floor keypoints on the
// floor.
TEST(GroundPlaneMapStart, BoxRoomFloorKeypointsLandOnTheFloor)
{
    const double floorY = -scenemath::kBoxRoomHalfSize; // room world: y up
    const Eigen::Vector3d eye(0.9, floorY + 1.0, 0.9);
    const Eigen::Vector3d forward =
        (Eigen::Vector3d(-1.0, 0.0, -1.0).normalized() * std::cos(M_PI / 4.0) -
         Eigen::Vector3d::UnitY() * std::sin(M_PI / 4.0))
            .normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitY()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Eigen::Matrix3d roomFromCamera;
    roomFromCamera << right, down, forward;
    ASSERT_NEAR(roomFromCamera.determinant(), 1.0, 1e-12);
    ASSERT_GT(down.dot(-Eigen::Vector3d::UnitY()), 0.0); // image rows run downwards

    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k)
            pose.r(k, c) = float(roomFromCamera(k, c));
        pose.m[9 + c] = float(eye[c]);
    }
    kvtest::RoomRgbdFrame rendered;
    kvtest::RoomFrameOptions options;
    options.noise = false;
    options.quantise = false;
    options.edgeHoles = false;
    kvtest::renderRoomFrame(rendered, pose, options);

    const KV::Intrinsics intrinsics = kvtest::roomCameraIntrinsics();
    auto live = makeFrame(0, 1.0, Pose3d::identity()); // the tracker's first pose
    live->primaryIntrinsics = intrinsics;
    const Eigen::Vector3d gravity = roomFromCamera.transpose() * -Eigen::Vector3d::UnitY();
    live->gravityDirection = {gravity.x(), gravity.y(), gravity.z()};
    const bv::slam::KeypointDetector detector = kvslam::keypointDetectorOf(
        std::make_shared<bv::KeypointExtractor>(bv::KeypointExtractor::Settings{}, nullptr));
    std::shared_ptr<void> cache;
    bv::slam::runKeypointDetector(detector, rendered.intensity, cache, live->gravityDirection,
                                  {0, 0, 0}, {}, live->detectedKeypoints.keypoints,
                                  live->detectedKeypoints.descriptors, nullptr);

    SparseConfig config = monocularConfig(kMapInitGroundPlane);
    config.alignInitToGravity = true;
    World world(config);
    world.liveFrameSlot = slotOf(live);
    ASSERT_TRUE(initializeMap(config, world));

    // A floor keypoint: its ray (through the pixel centre, as the renderer casts it) meets the
    // floor where the rendered depth says the surface is.
    const FloatImageView depth = rendered.depth.floatView();
    size_t floorPoints = 0;
    double worst = 0.0;
    for (const PointFeature& point : live->pointFeatures) {
        const bv::KeyPoint& k = live->detectedKeypoints.keypoints[size_t(point.ref.detection)];
        const Eigen::Vector3d ray((k.x + 0.5 - intrinsics.cx) / intrinsics.fx,
                                  (k.y + 0.5 - intrinsics.cy) / intrinsics.fy, 1.0);
        const double s = (floorY - eye.y()) / (roomFromCamera * ray).y();
        const Eigen::Vector3d truth = s * ray; // camera coordinates
        const float measured = depth.row(int(k.y))[int(k.x)] * 0.001f;
        if (!(s > 0.0) || std::isnan(measured) || std::fabs(measured - truth.z()) > 0.01)
            continue;
        const Vector3& x = point.position();
        const double error = (Eigen::Vector3d(x[0], x[1], x[2]) - truth).norm();
        worst = std::max(worst, error);
        EXPECT_LT(error, 0.01) << "keypoint at " << k.x << ", " << k.y;
        ++floorPoints;
    }
    EXPECT_GT(floorPoints, size_t(50));
    std::cout << "box room: " << floorPoints << " floor points of " << live->pointFeatures.size()
              << ", worst error " << worst * 1000.0 << " mm\n";
    EXPECT_EQ(world.liveFrameSlot->matchesA.size(), live->pointFeatures.size());
}

} // namespace ground_plane_test
