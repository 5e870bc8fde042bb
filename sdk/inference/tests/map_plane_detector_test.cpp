// The map plane detector on maps built in a sparse tracker's World: a 4 × 5 m room whose floor
// is 1.5 m below the camera (y down) with points on the floor and line segments along the walls
// at five heights. The floor comes out within one height bin; four walls face the camera with
// outlines and scores; of coplanar candidates only the best is emitted; a re-fitted wall has no
// vertical normal component and is not renormalised.

#include "layout_test_map.h"
#include "plane_detection_driver.h"

#include "inference/layout/MapPlaneDetector.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/dense/variants/planes/HeightHistogramPlane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace map_plane_detector_test {

using bv::layout::DetectedPlane;
using bv::layout::MapPlaneDetector;
using bv::layout::PlaneKind;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::Vector3;
using layouttest::buildRoom;
using layouttest::kFloorY;
using layouttest::kHalfDepth;
using layouttest::kHalfWidth;
using layouttest::MapWorld;

std::vector<DetectedPlane> detectOnce(MapPlaneDetector& detector, bv::SparseTracker& tracker,
                                      const std::vector<PlaneKind>& kinds)
{
    const std::shared_ptr<bv::layout::PlaneDetector::Snapshot> snapshot = detector.prepare(kinds, tracker);
    EXPECT_TRUE(snapshot);
    return snapshot ? detector.detect(kinds, snapshot) : std::vector<DetectedPlane>{};
}

TEST(MapPlaneDetector, RoomGivesItsFloorAndFourWallsFacingTheCamera)
{
    MapWorld map;
    buildRoom(map);
    // A longer segment on the wall at x = -2 scores higher than its five coplanar neighbours.
    const FeatureRef longest = map.addSegment({-kHalfWidth, 0.15, -2.2}, {-kHalfWidth, 0.15, 2.2});
    layouttest::PlaneDetectionDriver driver(std::make_unique<MapPlaneDetector>());
    ASSERT_TRUE(driver.onFrame(map.finished(), {PlaneKind::Floor, PlaneKind::Wall}, true));
    const std::vector<DetectedPlane> planes = driver.lastDetected();
    ASSERT_EQ(planes.size(), 5u);

    const DetectedPlane& floor = planes[0];
    EXPECT_EQ(floor.kind, PlaneKind::Floor);
    EXPECT_EQ(floor.id, -1);
    EXPECT_EQ(floor.plane[0], 0.0);
    EXPECT_EQ(floor.plane[1], -1.0);
    EXPECT_EQ(floor.plane[2], 0.0);
    EXPECT_NEAR(floor.plane[3], kFloorY, MapPlaneDetector::kFloorBinWidth);
    EXPECT_TRUE(floor.boundary.empty());
    EXPECT_TRUE(std::isnan(floor.score));

    // Walls: the unit normal, the offset (the camera is at the origin) and the outline's span.
    struct Wall {
        std::array<double, 3> normal;
        double offset;
        double halfLength;
    };
    const Wall expected[] = {{{1, 0, 0}, kHalfWidth, 2.2},
                             {{-1, 0, 0}, kHalfWidth, 2.0},
                             {{0, 0, -1}, kHalfDepth, 1.5},
                             {{0, 0, 1}, kHalfDepth, 1.5}};
    for (const Wall& w : expected) {
        SCOPED_TRACE(testing::Message() << "wall " << w.normal[0] << " " << w.normal[2]);
        const DetectedPlane* found = nullptr;
        for (size_t i = 1; i < planes.size(); ++i)
            if (std::fabs(planes[i].plane[0] * w.normal[0] + planes[i].plane[2] * w.normal[2] - 1.0) < 1e-6)
                found = &planes[i];
        ASSERT_TRUE(found);
        EXPECT_EQ(found->kind, PlaneKind::Wall);
        EXPECT_EQ(found->plane[1], 0.0);
        EXPECT_NEAR(found->plane[3], w.offset, 1e-5); // positive: the camera is in front
        EXPECT_TRUE(std::isfinite(found->score));
        EXPECT_GT(found->score, 3.0f);
        ASSERT_EQ(found->sourceIds.size(), 1u);
        ASSERT_EQ(found->boundary.size(), 4u);
        // Two pairs across the wall: P1-P2 and P3-P4 are its vertical edges, top then bottom.
        const auto& b = found->boundary;
        EXPECT_NEAR(b[0][1], 1.4, 1e-5);
        EXPECT_NEAR(b[1][1], -0.6, 1e-5);
        EXPECT_NEAR(b[2][1], 1.4, 1e-5);
        EXPECT_NEAR(b[3][1], -0.6, 1e-5);
        const double along0 = w.normal[0] != 0 ? b[0][2] : b[0][0];
        const double along2 = w.normal[0] != 0 ? b[2][2] : b[2][0];
        EXPECT_NEAR(std::fabs(along2 - along0), 2 * w.halfLength, 1e-5);
        for (const auto& p : b)
            EXPECT_NEAR(p[0] * found->plane[0] + p[1] * found->plane[1] + p[2] * found->plane[2] + found->plane[3],
                        0.0, 1e-5);
    }
    // The wall at x = -2 comes from its longest segment, with the score of its terms: a perfect
    // fit (1), ln(4.4 / 0.5) and ln(2.0 + 1).
    for (size_t i = 1; i < planes.size(); ++i)
        if (planes[i].plane[0] > 0.5) {
            EXPECT_EQ(planes[i].sourceIds[0], longest);
            EXPECT_NEAR(planes[i].score, 1.0 + std::log(4.4 / 0.5) + std::log(3.0), 1e-4);
        }
    // Every new id (all -1) is reported once as added, then as updated.
    const auto reports = driver.listener().reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].event, layouttest::RecordingListener::Added);
    EXPECT_EQ(reports[1].event, layouttest::RecordingListener::Updated);
}

TEST(MapPlaneDetector, ARefittedWallHasNoVerticalComponentAndKeepsItsShortenedNormal)
{
    // A wall leaning 0.2 m per metre of height: x = -2 + 0.2 y.
    const auto leaning = [](double y, double z) { return Vector3{-2.0 + 0.2 * y, y, z}; };
    for (const bool refine : {true, false}) {
        SCOPED_TRACE(refine ? "re-fitted" : "as grown");
        MapWorld map;
        for (double y : {0.0, 0.3, 0.6, 0.9, 1.2})
            map.addSegment(leaning(y, -2.0), leaning(y, 2.0));
        MapPlaneDetector::Settings settings;
        settings.refineWalls = refine;
        MapPlaneDetector detector(settings);
        const std::vector<DetectedPlane> walls = detectOnce(detector, map.finished(), {PlaneKind::Wall});
        ASSERT_EQ(walls.size(), 1u);
        const std::array<double, 4>& p = walls[0].plane;
        EXPECT_EQ(p[1], 0.0);
        EXPECT_NEAR(p[2], 0.0, 1e-9);
        if (refine) {
            // The least-squares normal ∝ (1, -0.2, 0) without its vertical part.
            // The least-squares normal, turned towards the camera like the grown wall's.
            EXPECT_NEAR(p[0], 1.0 / std::sqrt(1.04), 1e-5);
            EXPECT_NEAR(p[3], p[0] * (2.0 - 0.2 * 0.6), 1e-5);
        } else {
            EXPECT_EQ(p[0], 1.0);
        }
        // The outline lies on the plane, spanning the support's heights.
        ASSERT_EQ(walls[0].boundary.size(), 4u);
        for (const auto& c : walls[0].boundary)
            EXPECT_NEAR((c[0] * p[0] + c[1] * p[1] + c[2] * p[2] + p[3]) / std::hypot(p[0], p[2]), 0.0, 1e-5);
        EXPECT_NEAR(walls[0].boundary[0][1] - walls[0].boundary[1][1], 1.2, 1e-5);
    }
}

TEST(MapPlaneDetector, EmptyMapsAndUnusableSegmentsGiveNothing)
{
    {
        MapWorld empty;
        MapPlaneDetector detector;
        EXPECT_TRUE(detectOnce(detector, empty.finished(), {PlaneKind::Floor, PlaneKind::Wall}).empty());
    }
    // Vertical, steep and short segments are no wall, even with plenty of evidence; a request
    // for depth regions gives nothing either.
    MapWorld map;
    for (double z = -2.0; z <= 2.0; z += 0.5)
        map.addSegment({-2.0, -0.6, z}, {-2.0, 1.4, z});
    map.addSegment({-2.0, 0.0, -1.0}, {-2.0, 1.0, 1.0}); // 27° from the vertical
    map.addSegment({-2.0, 0.0, 0.0}, {-2.0, 0.0, 0.4});  // 0.4 m
    MapPlaneDetector detector;
    EXPECT_TRUE(detectOnce(detector, map.finished(), {PlaneKind::Wall, PlaneKind::DepthRegion}).empty());
    // Without endpoints as evidence no wall is grown.
    MapWorld room;
    buildRoom(room);
    MapPlaneDetector::Settings settings;
    settings.useEndpoints = false;
    MapPlaneDetector withoutEndpoints(settings);
    EXPECT_TRUE(detectOnce(withoutEndpoints, room.finished(), {PlaneKind::Wall}).empty());
}

TEST(MapPlaneDetector, TheFloorFitterIsFixedUntilAResetAndSnapshotsKeepTheirOwn)
{
    MapWorld map;
    buildRoom(map);
    bv::SparseTracker& tracker = map.finished();
    MapPlaneDetector detector;
    EXPECT_FALSE(detector.settings().floorFitter);
    const auto first = detector.prepare({PlaneKind::Floor}, tracker);
    ASSERT_TRUE(detector.settings().floorFitter);
    const HeightHistogramParameters& range = detector.settings().floorFitter->histogram;
    EXPECT_EQ(range.binWidth, 0.05f);
    EXPECT_EQ(range.minHeight, 0.0f);
    EXPECT_EQ(range.maxHeight, 2.0f);
    EXPECT_EQ(range.minBinCount, 0);
    EXPECT_EQ(range.peakFraction, 0.2f);
    EXPECT_FALSE(range.refit);

    // A new initial pose leaves the fitter as it is until a reset builds it afresh.
    Pose3f raised = Pose3f::identity();
    raised.m[10] = 1.0f;
    tracker.setInitialCameraPose(raised, 0);
    detector.prepare({PlaneKind::Floor}, tracker);
    EXPECT_EQ(detector.settings().floorFitter->histogram.minHeight, 0.0f);
    detector.reset();
    EXPECT_FALSE(detector.settings().floorFitter);

    // The snapshot taken before the reset still holds its fitter and finds the floor with it.
    const std::vector<DetectedPlane> floor = detector.detect({PlaneKind::Floor}, first);
    ASSERT_EQ(floor.size(), 1u);
    EXPECT_NEAR(floor[0].plane[3], kFloorY, MapPlaneDetector::kFloorBinWidth);
    // Its settings copy and its own share are the only owners left.
    EXPECT_EQ(static_cast<const MapPlaneDetector::Snapshot&>(*first).floorFitter.use_count(), 2);

    detector.prepare({PlaneKind::Floor}, tracker);
    ASSERT_TRUE(detector.settings().floorFitter);
    EXPECT_EQ(detector.settings().floorFitter->histogram.minHeight, 1.0f);
    EXPECT_EQ(detector.settings().floorFitter->histogram.maxHeight, 3.0f);
    // From 1 m down the floor still lies within the range; a request without Floor builds none.
    detector.reset();
    detector.prepare({PlaneKind::Wall}, tracker);
    EXPECT_FALSE(detector.settings().floorFitter);
}

} // namespace map_plane_detector_test
