// The depth plane detector on the rendered box room (a 2.4 m cube seen from inside, world y up):
// a view of the floor and two walls gives each as a region of more than a tenth of the image
// with a rectangular world outline on its plane; regions that each cover at most a tenth give
// nothing; a normal within 15° of the reference direction takes it, one 20° off keeps its own,
// and the snapped plane goes through the centre of the region's points even when the outline
// reaches far beyond them; and the detector takes nothing from a tracker without a live frame
// or a tracked frame.

#include "plane_detection_driver.h"

#include "inference/layout/DepthPlaneDetector.h"

#include "base/visual/VisualLogger.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "kvtest/RoomFrames.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace depth_plane_detector_test {

using bv::layout::DepthPlaneDetector;
using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;

constexpr double kHalfSize = 1.2;  // the room's walls, floor and ceiling at ±1.2 m
constexpr double kFrameTime = 12.5; // seconds
constexpr double kRadiansToDegrees = 180.0 / M_PI;

// Camera to world, looking from eye at target with the world's up above the image.
Pose3f lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target)
{
    const Eigen::Vector3d forward = (target - eye).normalized();
    const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitY()).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Pose3f pose;
    for (int r = 0; r < 3; ++r) {
        pose.m[r] = float(right[r]);
        pose.m[3 + r] = float(down[r]);
        pose.m[6 + r] = float(forward[r]);
        pose.m[9 + r] = float(eye[r]);
    }
    return pose;
}

// The view of the floor and the walls x = 1.2 and z = -1.2, away from the sphere.
Pose3f cornerView() { return lookAt({0.5, 0.4, -0.5}, {1.2, -1.2, -1.2}); }

kvtest::RoomRgbdFrame renderedView(const Pose3f& pose)
{
    kvtest::RoomFrameOptions options;
    options.noise = false;
    options.quantise = false;
    options.edgeHoles = false;
    kvtest::RoomRgbdFrame frame;
    kvtest::renderRoomFrame(frame, pose, options);
    return frame;
}

DepthPlaneDetector::Snapshot snapshotOf(const DepthImage& depth, const Pose3f& pose,
                                        const std::array<double, 3>& reference = {NAN, NAN, NAN})
{
    DepthPlaneDetector::Snapshot snapshot;
    snapshot.segmentation = std::make_shared<const PlaneSegmenterConfig>();
    snapshot.intrinsics = kvtest::roomCameraIntrinsics();
    snapshot.metadata = DepthImageMetadata::forIntrinsics(snapshot.intrinsics, kFrameTime);
    snapshot.points.resize(depth.width, depth.height);
    bv::unprojectDepthMillimetersToPoints(depth, snapshot.intrinsics, snapshot.points, {});
    snapshot.cameraPose = pose;
    snapshot.referenceDirection = reference;
    return snapshot;
}

Eigen::Vector3d normalOf(const DetectedPlane& plane)
{
    return Eigen::Vector3d(plane.plane[0], plane.plane[1], plane.plane[2]);
}

// The room's surface a region lies on: 0-2 the axis of its normal, or -1 when none fits within
// 2° and 2 cm.
int roomSurfaceOf(const DetectedPlane& region)
{
    const Eigen::Vector3d n = normalOf(region);
    for (int axis = 0; axis < 3; ++axis) {
        const double angle = std::acos(std::min(1.0, std::fabs(n[axis]) / n.norm())) * kRadiansToDegrees;
        if (angle < 2.0 && std::fabs(std::fabs(region.plane[3] / n.norm()) - kHalfSize) < 0.02)
            return axis;
    }
    return -1;
}

const DetectedPlane* regionOnAxis(const std::vector<DetectedPlane>& regions, int axis)
{
    for (const DetectedPlane& region : regions)
        if (roomSurfaceOf(region) == axis)
            return &region;
    return nullptr;
}

TEST(DepthPlaneDetector, TheFloorAndTwoWallsComeOutAsRegionsWithRectangularOutlines)
{
    const kvtest::RoomRgbdFrame frame = renderedView(cornerView());
    const std::vector<DetectedPlane> regions = DepthPlaneDetector::detectRegions(snapshotOf(frame.depth, cornerView()));
    ASSERT_EQ(regions.size(), 3u);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_TRUE(regionOnAxis(regions, axis)) << axis;
    for (const DetectedPlane& region : regions) {
        EXPECT_EQ(region.kind, PlaneKind::DepthRegion);
        EXPECT_EQ(region.id, -1);
        EXPECT_TRUE(std::isnan(region.score));
        EXPECT_EQ(region.timestamp, kFrameTime);
        EXPECT_TRUE(region.supportIds.empty() && region.sourceIds.empty());
        EXPECT_NEAR(normalOf(region).norm(), 1.0, 1e-6);
        ASSERT_EQ(region.boundary.size(), 4u);
        // E, S, E', S': a rectangle on the plane, cut from the rays through the corners of the
        // region's box in the image (those above the floor's part of the image reach far).
        std::array<Eigen::Vector3d, 4> p;
        for (size_t i = 0; i < 4; ++i) {
            p[i] = Eigen::Vector3d(region.boundary[i][0], region.boundary[i][1], region.boundary[i][2]);
            EXPECT_NEAR(normalOf(region).dot(p[i]) + region.plane[3], 0.0, 1e-4) << i;
        }
        const Eigen::Vector3d side = p[0] - p[1];   // E - S, the longest edge
        const Eigen::Vector3d across = p[3] - p[1]; // S' - S
        EXPECT_GT(side.norm(), 0.3);
        EXPECT_GT(across.norm(), 0.1);
        EXPECT_NEAR(side.normalized().dot(across.normalized()), 0.0, 1e-4);
        EXPECT_NEAR((p[2] - p[3] - side).norm(), 0.0, 1e-4);
    }
}

TEST(DepthPlaneDetector, ANormalWithin15DegreesOfTheReferenceTakesIt)
{
    const kvtest::RoomRgbdFrame frame = renderedView(cornerView());
    const std::vector<DetectedPlane> own = DepthPlaneDetector::detectRegions(snapshotOf(frame.depth, cornerView()));
    const DetectedPlane* floor = regionOnAxis(own, 1);
    ASSERT_TRUE(floor);
    const Eigen::Vector3d floorNormal = normalOf(*floor);

    struct Case {
        double degrees;
        double length; // of the reference direction
        bool snapped;
    };
    for (const Case& c : {Case{0.0, 0.99, true}, Case{14.9, 1.0, true}, Case{20.0, 1.0, false}}) {
        for (const double sense : {1.0, -1.0}) {
            SCOPED_TRACE(testing::Message() << c.degrees << "° sense " << sense);
            // The reference: the floor's normal turned about the x axis.
            const Eigen::Vector3d r = c.length * sense *
                                      (Eigen::AngleAxisd(c.degrees / kRadiansToDegrees, Eigen::Vector3d::UnitX()) *
                                       floorNormal);
            const std::vector<DetectedPlane> regions = DepthPlaneDetector::detectRegions(
                snapshotOf(frame.depth, cornerView(), {r.x(), r.y(), r.z()}));
            ASSERT_EQ(regions.size(), own.size());
            const DetectedPlane* snappedFloor = nullptr;
            for (const DetectedPlane& region : regions)
                if (std::fabs(normalOf(region).normalized().dot(floorNormal)) > std::cos(25.0 / kRadiansToDegrees))
                    snappedFloor = &region;
            ASSERT_TRUE(snappedFloor);
            if (c.snapped) {
                // The reference itself, as floats and not normalised; the outline on the new plane.
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(snappedFloor->plane[k], double(float(r[k]))) << k;
                for (const auto& q : snappedFloor->boundary)
                    EXPECT_NEAR((normalOf(*snappedFloor).dot(Eigen::Vector3d(q[0], q[1], q[2])) + snappedFloor->plane[3]) /
                                    normalOf(*snappedFloor).norm(),
                                0.0, 1e-4);
            } else {
                EXPECT_EQ(snappedFloor->plane, floor->plane);
            }
            // The walls, nearly perpendicular to the reference, keep their own planes.
            for (int axis : {0, 2})
                EXPECT_EQ(regionOnAxis(regions, axis)->plane, regionOnAxis(own, axis)->plane) << axis;
        }
    }
}

// A floor seen at a grazing angle with the camera rolled: 1.1 m below the camera, out to the
// depth camera's 4 m range, so the region's upper edge runs slanted across the image and the rays
// of its box's upper corners meet the plane far beyond anything seen. A reference a few degrees
// off the floor's normal snaps it; the snapped plane must stay on the floor's points.
TEST(DepthPlaneDetector, ASnappedPlaneGoesThroughTheCentreOfTheRegionsPoints)
{
    const KV::Intrinsics k = kvtest::roomCameraIntrinsics();
    const Eigen::Vector3d cameraNormal = Eigen::Vector3d(0.35, 1.0, 0.45).normalized(); // camera y down
    constexpr double kBelow = 1.1;  // metres
    constexpr double kRange = 4.0;  // metres
    DepthImage depth = DepthImage::createSized(640, 480, DepthImageMetadata::forIntrinsics(k, kFrameTime));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // The ray of the pixel as the unprojection takes it (pixel centres); NaN: no depth.
            const Eigen::Vector3d ray((x - k.cx + 0.5) / k.fx, (y - k.cy + 0.5) / k.fy, 1.0);
            const double along = cameraNormal.dot(ray);
            const double z = along > 0.0 ? kBelow / along : 0.0;
            depth.floatView().row(y)[x] = z > 0.0 && z <= kRange ? float(z * 1000.0) : NAN;
        }
    const Pose3f pose = cornerView();
    const DepthPlaneDetector::Snapshot own = snapshotOf(depth, pose);

    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            rotation(r, c) = pose.m[3 * c + r];
        translation[c] = pose.m[9 + c];
    }
    // The world centre of the floor's points.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    size_t seen = 0;
    for (size_t i = 0; i + 2 < own.points.xyz.size(); i += 3)
        if (own.points.xyz[i + 2] > 0.0f) {
            centre += Eigen::Vector3d(own.points.xyz[i], own.points.xyz[i + 1], own.points.xyz[i + 2]);
            ++seen;
        }
    ASSERT_GT(seen, 640u * 480u / 4);
    centre = rotation * (centre / double(seen)) + translation;

    const std::vector<DetectedPlane> unsnapped = DepthPlaneDetector::detectRegions(own);
    ASSERT_EQ(unsnapped.size(), 1u);
    const Eigen::Vector3d worldNormal = rotation * cameraNormal;
    ASSERT_NEAR(std::fabs(normalOf(unsnapped[0]).dot(worldNormal)), 1.0, 1e-4);
    // The grazing case: the outline's centre lies far out on the plane, away from the points.
    Eigen::Vector3d outlineCentre = Eigen::Vector3d::Zero();
    for (const auto& q : unsnapped[0].boundary)
        outlineCentre += 0.25 * Eigen::Vector3d(q[0], q[1], q[2]);
    ASSERT_GT((outlineCentre - centre).norm(), 0.5);

    for (const double degrees : {3.0, 5.0}) {
        SCOPED_TRACE(testing::Message() << degrees << "° off");
        const Eigen::Vector3d axis = worldNormal.cross(Eigen::Vector3d::UnitX()).normalized();
        const Eigen::Vector3d r = Eigen::AngleAxisd(degrees / kRadiansToDegrees, axis) * worldNormal;
        const std::vector<DetectedPlane> regions =
            DepthPlaneDetector::detectRegions(snapshotOf(depth, pose, {r.x(), r.y(), r.z()}));
        ASSERT_EQ(regions.size(), 1u);
        const DetectedPlane& snapped = regions[0];
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(snapped.plane[c], double(float(r[c]))) << c;
        const Eigen::Vector3d n = normalOf(snapped);
        EXPECT_NEAR((n.dot(centre) + snapped.plane[3]) / n.norm(), 0.0, 0.001);
        for (const auto& q : snapped.boundary)
            EXPECT_NEAR((n.dot(Eigen::Vector3d(q[0], q[1], q[2])) + snapped.plane[3]) / n.norm(), 0.0, 1e-4);
    }
}

// Collects the debug masks of the detector.
class MaskSink : public bv::VisualLogSink
{
public:
    void showGrayImage(const bv::VisualImage& image, const std::string& label) override
    {
        names.push_back(label);
        std::vector<uint8_t> pixels;
        for (int y = 0; y < image.height; ++y)
            pixels.insert(pixels.end(), image.pixels + y * image.stride, image.pixels + y * image.stride + image.width);
        masks.push_back(std::move(pixels));
    }
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> masks;
};

class DepthPlaneDetectorMasks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bv::VisualLogger::instance().setSink(&sink);
        bv::VisualLogger::instance().setVerbosity(2);
    }
    void TearDown() override
    {
        bv::VisualLogger::instance().setVerbosity(0);
        bv::VisualLogger::instance().setSink(nullptr);
    }
    MaskSink sink;
};

TEST_F(DepthPlaneDetectorMasks, RegionsOfAtMostATenthGiveNoPlaneAndAnEmptyFinalMask)
{
    // Sixteen patches of 160 × 120 pixels (6.25 % each) facing the camera at distinct depths.
    const KV::Intrinsics k = kvtest::roomCameraIntrinsics();
    DepthImage depth = DepthImage::createSized(640, 480, DepthImageMetadata::forIntrinsics(k, kFrameTime));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            depth.floatView().row(y)[x] = float(1000.0 + 150.0 * ((y / 120) * 4 + x / 160));
    const std::vector<DetectedPlane> regions = DepthPlaneDetector::detectRegions(snapshotOf(depth, Pose3f::identity()));
    EXPECT_TRUE(regions.empty());
    ASSERT_EQ(sink.names, (std::vector<std::string>{"Raw Mask before post processing", "Raw Mask after filtering",
                                                    "Raw Mask after post processing"}));
    // Labels are shown as multiples of 30 before the post-processing, and nothing after it.
    size_t labelled = 0;
    for (uint8_t v : sink.masks[0]) {
        labelled += v != 255 ? 1 : 0;
        EXPECT_TRUE(v == 255 || v % 30 == 0);
    }
    EXPECT_GT(labelled, 640u * 480u / 4);
    EXPECT_EQ(sink.masks[2], std::vector<uint8_t>(640 * 480, 255));

    // At the lowest level nothing is logged.
    bv::VisualLogger::instance().setVerbosity(1);
    DepthPlaneDetector::detectRegions(snapshotOf(depth, Pose3f::identity()));
    EXPECT_EQ(sink.names.size(), 3u);
}

TEST(DepthPlaneDetector, ABoxNeedsTwoColumnsAndTwoRowsOfSixteenPixels)
{
    struct Case {
        const char* name;
        int columns; // columns of the label, from column 5
        int rows;    // rows of the label, from row 3
        bool found;
    };
    const Case cases[] = {
        {"a single column", 1, 30, false},
        {"a single row", 30, 1, false},
        {"sixteen by sixteen", 16, 16, true},
        {"two columns of sixteen, rows of two", 2, 16, false},
        {"columns of fifteen", 20, 15, false},
        {"a block", 20, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraImage labels;
        labels.allocate8bit(40, 40);
        std::fill(labels.pixels.data(), labels.pixels.data() + 1600, uint8_t(255));
        for (int y = 3; y < 3 + c.rows; ++y)
            for (int x = 5; x < 5 + c.columns; ++x)
                labels.pixels.data()[y * 40 + x] = 4;
        int32_t box[4] = {-9, -9, -9, -9};
        EXPECT_EQ(DepthPlaneDetector::regionBox(labels, 4, box), c.found);
        if (c.found) {
            EXPECT_EQ(box[0], 5);
            EXPECT_EQ(box[1], 5 + c.columns - 1);
            EXPECT_EQ(box[2], 3);
            EXPECT_EQ(box[3], 3 + c.rows - 1);
        }
        EXPECT_FALSE(DepthPlaneDetector::regionBox(labels, 5, box));
    }
}

TEST(DepthPlaneDetector, PrepareNeedsALiveFrameAndATrackedFrame)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    layouttest::PlaneDetectionDriver driver(std::make_unique<DepthPlaneDetector>());
    auto& detector = static_cast<DepthPlaneDetector&>(driver.detector());
    const std::vector<PlaneKind> kinds{PlaneKind::Floor, PlaneKind::DepthRegion, PlaneKind::Wall};
    // No live frame: nothing, though the segmentation record is made for the request.
    EXPECT_FALSE(driver.onFrame(tracker, kinds, true));
    EXPECT_TRUE(detector.settings().segmentation);

    const kvtest::RoomRgbdFrame frame = renderedView(cornerView());
    auto live = std::make_shared<DepthFrameData>();
    live->metadata = DepthImageMetadata::forIntrinsics(kvtest::roomCameraIntrinsics(), kFrameTime);
    live->millimeterImage.copyFrom(frame.depth);
    tracker.world()->frameInput.primaryFrame = live;
    // A live frame, but no frame tracked yet (time -1).
    EXPECT_FALSE(driver.onFrame(tracker, kinds, true));

    tracker.setPoseAtTime(cornerView(), kFrameTime);
    ASSERT_TRUE(driver.onFrame(tracker, kinds, true));
    // Floor and wall entries are dropped; the regions are those of the frame itself.
    const std::vector<DetectedPlane> regions = driver.lastDetected();
    const std::vector<DetectedPlane> direct = DepthPlaneDetector::detectRegions(snapshotOf(frame.depth, cornerView()));
    ASSERT_EQ(regions.size(), direct.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(regions[i].plane, direct[i].plane);
        EXPECT_EQ(regions[i].timestamp, kFrameTime);
    }

    // A snapshot keeps its segmentation record through a reset; the next request makes a new one.
    const auto snapshot = detector.prepare({PlaneKind::DepthRegion}, tracker);
    ASSERT_TRUE(snapshot);
    const std::shared_ptr<const PlaneSegmenterConfig> record = detector.settings().segmentation;
    driver.reset();
    EXPECT_FALSE(detector.settings().segmentation);
    EXPECT_EQ(detector.detect({PlaneKind::DepthRegion}, snapshot).size(), direct.size());
    EXPECT_EQ(record.use_count(), 2); // this test's share and the snapshot's
    ASSERT_TRUE(detector.prepare({PlaneKind::DepthRegion}, tracker));
    EXPECT_NE(detector.settings().segmentation, record);
    // A request without depth regions makes no record; the map detector's snapshot is refused.
    driver.reset();
    ASSERT_TRUE(detector.prepare({PlaneKind::Floor}, tracker));
    EXPECT_FALSE(detector.settings().segmentation);
    EXPECT_TRUE(detector.detect({PlaneKind::DepthRegion}, std::make_shared<bv::layout::PlaneDetector::Snapshot>()).empty());
}

} // namespace depth_plane_detector_test

namespace depth_plane_detector_test {

TEST(DepthPlaneDetector, TheReferenceDirectionIsTheWorldsCachedOneElseTheKeyframesMeanGravity)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    DepthPlaneDetector detector;
    const kvtest::RoomRgbdFrame frame = renderedView(cornerView());
    auto live = std::make_shared<DepthFrameData>();
    live->metadata = DepthImageMetadata::forIntrinsics(kvtest::roomCameraIntrinsics(), kFrameTime);
    live->millimeterImage.copyFrom(frame.depth);
    bv::slam::World& world = *tracker.world();
    world.frameInput.primaryFrame = live;
    tracker.setPoseAtTime(cornerView(), kFrameTime);
    const auto referenceOf = [&] {
        const auto snapshot = detector.prepare({PlaneKind::DepthRegion}, tracker);
        EXPECT_TRUE(snapshot);
        return snapshot ? static_cast<const DepthPlaneDetector::Snapshot&>(*snapshot).referenceDirection
                        : std::array<double, 3>{};
    };
    // No keyframe: NaN, so nothing snaps.
    for (double v : referenceOf())
        EXPECT_TRUE(std::isnan(v));

    // Gravity along the body's y: one keyframe turned 90° about z (its y is the world's -x), one
    // at the identity, and one without gravity.
    const auto keyframe = [&](uint64_t index, const Pose3d& pose, const bv::slam::Vector3& gravity) {
        auto f = std::make_shared<bv::slam::Frame>();
        f->id = {0, index};
        f->setPose(pose);
        f->gravityDirection = gravity;
        world.map.insert(f);
    };
    Pose3d turned = Pose3d::identity();
    turned.m[0] = 0.0;
    turned.m[1] = 1.0;
    turned.m[3] = -1.0;
    turned.m[4] = 0.0;
    keyframe(1, turned, {0.0, 1.0, 0.0});
    keyframe(2, Pose3d::identity(), {0.0, 1.0, 0.0});
    keyframe(3, Pose3d::identity(), bv::slam::kNaNVector3);
    const std::array<double, 3> mean = referenceOf();
    EXPECT_NEAR(mean[0], -0.5, 1e-12);
    EXPECT_NEAR(mean[1], 0.5, 1e-12);
    EXPECT_NEAR(mean[2], 0.0, 1e-12);

    // A cached direction without NaN wins; one with a NaN does not.
    world.referenceDirectionCache = {0.0, -1.0, 0.0};
    EXPECT_EQ(referenceOf(), (std::array<double, 3>{0.0, -1.0, 0.0}));
    world.referenceDirectionCache = {0.0, NAN, 0.0};
    EXPECT_NEAR(referenceOf()[0], -0.5, 1e-12);
}

} // namespace depth_plane_detector_test
