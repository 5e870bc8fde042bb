// The layout plane tracker: the heading coverage and the camera height that gate the floor, the
// ids floors and walls draw from one counter, the blend of a re-detected plane, and the walls'
// post-processing (score filter, alignment to the room's two directions, duplicates, the rebuild
// on their segments).

#include "layout_test_map.h"
#include "plane_detection_driver.h"

#include "inference/layout/LayoutPlaneTracker.h"
#include "inference/layout/MapPlaneDetector.h"

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace layout_plane_tracker_test {

using bv::layout::DetectedPlane;
using bv::layout::LayoutPlaneTracker;
using bv::layout::PlaneKind;
using bv::slam::FeatureRef;

constexpr double kDegrees = M_PI / 180.0;

// A keyframe looking along heading h (degrees from +z towards +x) pitched p degrees down (y down).
Pose3f keyframeLooking(double heading, double pitch)
{
    const double h = heading * kDegrees;
    const double p = pitch * kDegrees;
    const double v[3] = {std::sin(h) * std::cos(p), std::sin(p), std::cos(h) * std::cos(p)};
    const double r[3] = {std::cos(h), 0.0, -std::sin(h)}; // horizontal, perpendicular to v
    const double d[3] = {v[1] * r[2] - v[2] * r[1], v[2] * r[0] - v[0] * r[2], v[0] * r[1] - v[1] * r[0]};
    Pose3f pose = Pose3f::identity();
    for (int i = 0; i < 3; ++i) {
        pose.m[i] = float(r[i]);
        pose.m[3 + i] = float(d[i]);
        pose.m[6 + i] = float(v[i]);
    }
    return pose;
}

std::vector<Pose3f> keyframesInBins(int bins, double pitch = 30.0)
{
    std::vector<Pose3f> poses;
    for (int b = 0; b < bins; ++b) {
        poses.push_back(keyframeLooking(10.0 * b + 5.0, pitch));
        poses.push_back(keyframeLooking(10.0 * b + 6.0, pitch)); // the same bin twice
    }
    return poses;
}

std::shared_ptr<LayoutPlaneTracker::Snapshot> snapshotWith(std::vector<Pose3f> keyframes, float cameraY = 0.0f)
{
    auto snapshot = std::make_shared<LayoutPlaneTracker::Snapshot>();
    snapshot->keyframePoses = std::move(keyframes);
    snapshot->cameraPose = Pose3f::identity();
    snapshot->cameraPose.m[10] = cameraY;
    return snapshot;
}

DetectedPlane floorAt(double d)
{
    DetectedPlane floor(PlaneKind::Floor);
    floor.plane = {0.0, -1.0, 0.0, d};
    return floor;
}

FeatureRef segmentRef(int32_t index) { return FeatureRef{{0, 1}, FeatureRef::kFrameCamera, index, index}; }

// An upright wall of 1 × 1 m with the horizontal unit normal at `degrees` from +x, centred at c.
DetectedPlane wallAt(int32_t key, double degrees, const std::array<double, 3>& c, float score)
{
    const double a = degrees * kDegrees;
    const double n[3] = {std::cos(a), 0.0, std::sin(a)};
    const double u[3] = {-n[2], 0.0, n[0]};
    DetectedPlane wall(PlaneKind::Wall);
    wall.plane = {n[0], 0.0, n[2], -(n[0] * c[0] + n[2] * c[2])};
    wall.score = score;
    wall.sourceIds = {segmentRef(key)};
    for (double side : {-0.5, 0.5})
        for (double y : {-0.5, 0.5})
            wall.boundary.push_back({float(c[0] + side * u[0]), float(c[1] + y), float(c[2] + side * u[2])});
    return wall;
}

std::vector<DetectedPlane> ofKind(const std::vector<DetectedPlane>& planes, PlaneKind kind)
{
    std::vector<DetectedPlane> found;
    for (const DetectedPlane& p : planes)
        if (p.kind == kind)
            found.push_back(p);
    return found;
}

TEST(LayoutPlaneTracker, TheFloorNeedsHeadingCoverageAndAPlausibleCameraHeight)
{
    EXPECT_EQ(LayoutPlaneTracker::computeHeadingCoverage(keyframesInBins(2)), 20.000555f);
    EXPECT_EQ(LayoutPlaneTracker::computeHeadingCoverage(keyframesInBins(3)), 30.000832f);
    EXPECT_EQ(LayoutPlaneTracker::computeHeadingCoverage(keyframesInBins(12)), 120.00332f);
    // Looking up or straight ahead, or pitched 10° (atan of the view's y stays below 10), adds nothing.
    EXPECT_EQ(LayoutPlaneTracker::computeHeadingCoverage({keyframeLooking(5, -30), keyframeLooking(15, 0),
                                                          keyframeLooking(25, 10)}),
              0.0f);

    struct Case {
        const char* name;
        int bins;
        float cameraY; // the floor lies at y = 1.5
        bool reported;
    };
    const Case cases[] = {
        {"two bins", 2, 0.0f, false},
        {"three bins, 1.5 m above", 3, 0.0f, true},
        {"three bins, 2.5 m above", 3, -1.0f, false},
        {"twelve bins, 2.5 m above", 12, -1.0f, true},
        {"three bins, 1.15 m above", 3, 0.35f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutPlaneTracker tracker;
        std::vector<DetectedPlane> current, removed;
        tracker.update({floorAt(1.5), wallAt(7, 0, {-2, 0, 0}, 1.0f)}, snapshotWith(keyframesInBins(c.bins), c.cameraY),
                       current, removed);
        EXPECT_EQ(ofKind(current, PlaneKind::Floor).size(), c.reported ? 1u : 0u);
        // Walls only beside a reported floor; without it the store forgets them unreported.
        EXPECT_EQ(ofKind(current, PlaneKind::Wall).size(), c.reported ? 1u : 0u);
        EXPECT_EQ(tracker.walls().size(), c.reported ? 1u : 0u);
        EXPECT_TRUE(removed.empty());
    }
}

TEST(LayoutPlaneTracker, FloorsAndWallsDrawIdsFromOneCounterAndKeepThem)
{
    LayoutPlaneTracker tracker;
    std::vector<DetectedPlane> current, removed;
    const auto covered = snapshotWith(keyframesInBins(12));
    tracker.update({floorAt(1.5), wallAt(7, 0, {-2, 0, 0}, 1.0f)}, covered, current, removed);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].id, 0);
    EXPECT_EQ(current[1].id, 1);
    // A second floor with a smaller offset keeps the stored one but takes its id; a larger one
    // replaces it.
    tracker.update({floorAt(1.4)}, covered, current, removed);
    ASSERT_EQ(ofKind(current, PlaneKind::Floor).size(), 1u);
    EXPECT_EQ(ofKind(current, PlaneKind::Floor)[0].plane[3], 1.5);
    tracker.update({floorAt(1.6)}, covered, current, removed);
    EXPECT_EQ(ofKind(current, PlaneKind::Floor)[0].plane[3], 1.6);
    EXPECT_EQ(ofKind(current, PlaneKind::Floor)[0].id, 0);
    // A request without Floor has no coverage: no floor, the walls dropped unreported.
    tracker.update({wallAt(7, 0, {-2, 0, 0}, 1.0f)}, snapshotWith({}), current, removed);
    EXPECT_TRUE(current.empty());
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(tracker.walls().empty());
    // A wall seen again takes a new id; a reset starts the counter again.
    tracker.update({wallAt(7, 0, {-2, 0, 0}, 1.0f)}, covered, current, removed);
    EXPECT_EQ(ofKind(current, PlaneKind::Wall)[0].id, 2);
    tracker.reset();
    tracker.update({wallAt(8, 0, {-2, 0, 0}, 1.0f), floorAt(1.5)}, covered, current, removed);
    EXPECT_EQ(ofKind(current, PlaneKind::Wall)[0].id, 0);
    EXPECT_EQ(ofKind(current, PlaneKind::Floor)[0].id, 1);

    // Before anything is tracked a request with Floor has no snapshot; one without Floor has.
    bv::SparseConfig config;
    bv::SparseTracker sparse(config, nullptr);
    EXPECT_FALSE(tracker.prepare({PlaneKind::Floor}, sparse, nullptr));
    EXPECT_TRUE(tracker.prepare({PlaneKind::Wall}, sparse, nullptr));
}

TEST(LayoutPlaneTracker, MergeBlendsWithinItsAngleAndDistanceAndAlwaysTakesTheId)
{
    const LayoutPlaneTracker::Settings settings;
    DetectedPlane stored = wallAt(1, 0, {-2, 0, 0}, 1.0f);
    stored.id = 5;
    struct Case {
        const char* name;
        DetectedPlane seen;
        bool blended;
    };
    const Case cases[] = {
        {"10° and 0.1 m", wallAt(1, 10, {-1.9, 0, 0}, 0.5f), true},
        {"40° off", wallAt(1, 40, {-2, 0, 0}, 0.5f), false},
        {"0.3 m off", wallAt(1, 0, {-1.7, 0, 0}, 0.5f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectedPlane p = c.seen;
        LayoutPlaneTracker::mergeInto(settings, p, stored);
        EXPECT_EQ(p.id, 5);
        if (!c.blended) {
            EXPECT_EQ(p.plane, c.seen.plane);
            EXPECT_EQ(p.score, 0.5f);
            continue;
        }
        // 0.1 of the new plane, 0.9 of the stored one.
        const double a = 10 * kDegrees;
        const double mx = 0.1 * std::cos(a) + 0.9;
        const double mz = 0.1 * std::sin(a);
        EXPECT_NEAR(p.plane[0], mx, 1e-6);
        EXPECT_NEAR(p.plane[2], mz, 1e-6);
        EXPECT_NEAR(p.plane[3], -(mx * (0.1 * -1.9 + 0.9 * -2.0)), 1e-5);
        EXPECT_NEAR(p.score, 0.1 * 0.5 + 0.9 * 1.0, 1e-6);
        for (const auto& q : p.boundary)
            EXPECT_NEAR(p.plane[0] * q[0] + p.plane[2] * q[2] + p.plane[3], 0.0, 1e-5);
    }
}

// The walls' post-processing beside a reported floor.
std::vector<DetectedPlane> currentWalls(LayoutPlaneTracker& tracker, const std::vector<DetectedPlane>& walls,
                                        std::vector<DetectedPlane>& removed)
{
    std::vector<DetectedPlane> detected = walls;
    detected.push_back(floorAt(1.5));
    std::vector<DetectedPlane> current;
    tracker.update(detected, snapshotWith(keyframesInBins(12)), current, removed);
    return ofKind(current, PlaneKind::Wall);
}

TEST(LayoutPlaneTracker, WallsAreFilteredAlignedAndFreedOfDuplicates)
{
    {
        SCOPED_TRACE("coplanar 0.8 and 0.5");
        LayoutPlaneTracker tracker;
        std::vector<DetectedPlane> removed;
        const auto walls = currentWalls(tracker, {wallAt(1, 0, {-2, 0, 0}, 0.8f), wallAt(2, 0, {-2.1, 0, 1}, 0.5f)}, removed);
        ASSERT_EQ(walls.size(), 1u);
        EXPECT_EQ(walls[0].score, 0.8f);
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].kind, PlaneKind::Wall);
        EXPECT_EQ(tracker.walls().size(), 1u);
        EXPECT_EQ(tracker.walls().count(segmentRef(2)), 0u);
    }
    {
        SCOPED_TRACE("coplanar, equal scores: the smaller id goes");
        LayoutPlaneTracker tracker;
        std::vector<DetectedPlane> removed;
        const auto walls = currentWalls(tracker, {wallAt(1, 0, {-2, 0, 0}, 0.8f), wallAt(2, 0, {-2, 0, 1}, 0.8f)}, removed);
        ASSERT_EQ(walls.size(), 1u);
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_LT(removed[0].id, walls[0].id);
    }
    {
        SCOPED_TRACE("alignment");
        LayoutPlaneTracker::Settings settings;
        settings.rebuildWallsFromSegments = false;
        LayoutPlaneTracker tracker(settings);
        std::vector<DetectedPlane> removed;
        const auto walls = currentWalls(tracker,
                                        {wallAt(1, 0, {-2, 0, 0}, 1.0f), wallAt(2, 20, {5, 0, 5}, 0.9f),
                                         wallAt(3, 70, {-5, 0, 9}, 0.9f), wallAt(4, 45, {9, 0, -9}, 0.9f)},
                                        removed);
        EXPECT_TRUE(removed.empty());
        ASSERT_EQ(walls.size(), 4u);
        for (const DetectedPlane& wall : walls) {
            const int32_t key = wall.sourceIds[0].detection;
            const double expected = key == 3 ? 90.0 : key == 4 ? 45.0 : 0.0;
            EXPECT_NEAR(std::atan2(wall.plane[2], wall.plane[0]) / kDegrees, expected, 1e-4) << key;
            for (const auto& q : wall.boundary)
                EXPECT_NEAR(wall.plane[0] * q[0] + wall.plane[2] * q[2] + wall.plane[3], 0.0, 1e-5) << key;
        }
        // The store keeps the walls unaligned.
        EXPECT_NEAR(tracker.walls().at(segmentRef(2)).plane[2], std::sin(20 * kDegrees), 1e-9);
    }
    {
        SCOPED_TRACE("below a quarter of the best, and NaN");
        LayoutPlaneTracker tracker;
        std::vector<DetectedPlane> removed;
        auto walls = currentWalls(tracker,
                                  {wallAt(1, 0, {-2, 0, 0}, 1.0f), wallAt(2, 90, {0, 0, -3}, 0.2f),
                                   wallAt(3, 90, {0, 0, 3}, std::numeric_limits<float>::quiet_NaN())},
                                  removed);
        EXPECT_EQ(walls.size(), 1u);
        EXPECT_EQ(removed.size(), 2u);
        // Still below at the next update: removed again, and kept in the store.
        walls = currentWalls(tracker, {}, removed);
        EXPECT_EQ(walls.size(), 1u);
        EXPECT_EQ(removed.size(), 2u);
        EXPECT_EQ(tracker.walls().size(), 3u);
        // Risen above a quarter: current again.
        walls = currentWalls(tracker, {wallAt(2, 90, {0, 0, -3}, 0.9f)}, removed);
        EXPECT_EQ(walls.size(), 2u);
        EXPECT_EQ(removed.size(), 1u);
    }
}

TEST(LayoutPlaneTracker, WallsAreRebuiltUprightOnTheirSegments)
{
    // A wall leaning out of the vertical, on a segment along z at x = -2.
    DetectedPlane wall(PlaneKind::Wall);
    wall.plane = {0.98, 0.2, 0.0, 2.0};
    wall.score = 1.0f;
    wall.sourceIds = {segmentRef(4)};
    wall.boundary = {{-2.0f, 1.0f, -1.0f}, {-2.1f, -0.5f, -1.0f}, {-2.0f, 1.0f, 1.0f}, {-2.1f, -0.5f, 1.0f}};
    auto snapshot = snapshotWith(keyframesInBins(12));
    snapshot->segments = std::make_shared<const std::vector<bv::layout::MapPlaneDetector::Segment>>(
        std::vector<bv::layout::MapPlaneDetector::Segment>{{-2, 0, 2, -2, 0, -2}, {-2, 0, -1, -2, 0, 1}});
    snapshot->segmentIds = std::make_shared<const std::vector<FeatureRef>>(std::vector<FeatureRef>{segmentRef(9), segmentRef(4)});
    LayoutPlaneTracker tracker;
    std::vector<DetectedPlane> current, removed;
    tracker.update({wall, floorAt(1.5)}, snapshot, current, removed);
    const auto walls = ofKind(current, PlaneKind::Wall);
    ASSERT_EQ(walls.size(), 1u);
    // Upright, facing the wall's side, through the centre of its bottom edge (-2.1, -0.5, 0).
    EXPECT_EQ(walls[0].plane[1], 0.0);
    EXPECT_NEAR(walls[0].plane[0], 1.0, 1e-6);
    EXPECT_NEAR(walls[0].plane[3], 2.1, 1e-6);
    // Its width and height are those of the boundary's edges.
    const float top = float(-0.5 + std::hypot(0.1, 1.5));
    const std::vector<std::array<float, 3>> corners{
        {-2.1f, top, -1.0f}, {-2.1f, -0.5f, -1.0f}, {-2.1f, top, 1.0f}, {-2.1f, -0.5f, 1.0f}};
    ASSERT_EQ(walls[0].boundary.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(walls[0].boundary[i][k], corners[i][k], 1e-5) << i << " " << k;
}

TEST(LayoutPlaneTracker, AveragingTakesThePerpendicularContributions)
{
    LayoutPlaneTracker::Settings settings;
    settings.averageWallDirections = true;
    settings.rebuildWallsFromSegments = false;
    LayoutPlaneTracker tracker(settings);
    std::vector<DetectedPlane> removed;
    // The best wall at 0°, a perpendicular one at 96°: its turned normal (6° off the best) is the
    // one counted contribution, with the best's own normal, so d1 = (n0 + q) / 1 normalised: 3°.
    const auto walls = currentWalls(tracker, {wallAt(1, 0, {-2, 0, 0}, 1.0f), wallAt(2, 96, {0, 0, -5}, 0.9f)}, removed);
    ASSERT_EQ(walls.size(), 2u);
    for (const DetectedPlane& wall : walls) {
        const double degrees = std::atan2(wall.plane[2], wall.plane[0]) / kDegrees;
        if (wall.sourceIds[0].detection == 1)
            EXPECT_NEAR(degrees, 3.0, 1e-3);
        else
            EXPECT_NEAR(degrees, 93.0, 1e-3);
    }
}

TEST(LayoutPlaneTracker, ASweepOfTheRoomGivesOneFloorAndFourAlignedWallsWithStableIds)
{
    // The camera at the room's centre turns through 360° looking 30° down, a keyframe every 30°.
    layouttest::MapWorld map;
    layouttest::buildRoom(map);
    bv::SparseTracker& tracker = map.finished();
    // The initial pose is the colour camera's at the origin, 1.5 m above the floor (a pose of
    // the default kind is none, and the floor would wait for a third of the headings).
    tracker.setInitialCameraPose(Pose3f::identity(), 1);
    layouttest::PlaneDetectionDriver driver(std::make_unique<bv::layout::MapPlaneDetector>(),
                                            bv::layout::createPlaneTracker(0));
    std::map<int64_t, PlaneKind> seen;
    int requestsWithLayout = 0;
    for (int step = 0; step < 12; ++step) {
        const Pose3f view = keyframeLooking(30.0 * step + 5.0, 30.0);
        auto keyframe = std::make_shared<bv::slam::Frame>();
        keyframe->id = {0, uint64_t(2 + step)};
        keyframe->setPose(view.toPose3d());
        tracker.world()->map.insert(keyframe);
        tracker.setPoseAtTime(view, 1.0 + step);
        ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor, PlaneKind::Wall}, true)) << step;
        const std::vector<DetectedPlane> current = driver.lastCurrent();
        // Two headings (steps 0 and 1) are not yet enough coverage; three are.
        if (step < 2) {
            EXPECT_TRUE(current.empty()) << step;
            continue;
        }
        ++requestsWithLayout;
        ASSERT_EQ(ofKind(current, PlaneKind::Floor).size(), 1u) << step;
        const std::vector<DetectedPlane> walls = ofKind(current, PlaneKind::Wall);
        ASSERT_EQ(walls.size(), 4u) << step;
        for (const DetectedPlane& wall : walls) {
            // Aligned to the room: a unit normal along x or z, upright.
            EXPECT_EQ(wall.plane[1], 0.0);
            EXPECT_NEAR(std::fabs(wall.plane[0]) + std::fabs(wall.plane[2]), 1.0, 1e-6);
            EXPECT_NEAR(std::fabs(wall.plane[0]) * std::fabs(wall.plane[2]), 0.0, 1e-6);
        }
        for (const DetectedPlane& plane : current) {
            const auto known = seen.emplace(plane.id, plane.kind);
            EXPECT_EQ(known.first->second, plane.kind);
        }
        EXPECT_TRUE(driver.lastRemoved().empty()) << step;
    }
    EXPECT_EQ(requestsWithLayout, 10);
    // Five ids throughout, each reported added once.
    EXPECT_EQ(seen.size(), 5u);
    int added = 0;
    for (const auto& report : driver.listener().reports())
        added += report.event == layouttest::RecordingListener::Added ? 1 : 0;
    EXPECT_EQ(added, 5);
}

} // namespace layout_plane_tracker_test
