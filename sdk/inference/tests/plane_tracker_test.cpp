// The second stage of room-layout estimation through the test driver: the pass-through tracker
// forwards every plane under the detector's id and removes nothing; a tracker value with no
// tracker leaves the pipeline idle; the region tracker matches depth regions on the plane of a
// region known before the request and forgets those unseen for 5 s.

#include "plane_detection_driver.h"

#include "inference/layout/DepthPlaneDetector.h"
#include "inference/layout/MapPlaneDetector.h"
#include "inference/layout/RegionPlaneTracker.h"

#include "frames/depth/DepthFrameData.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace plane_tracker_test {

using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;
using bv::layout::RegionPlaneTracker;
using layouttest::PlaneDetectionDriver;
using layouttest::RecordingListener;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PlaneTrackers, PassThroughForwardsUnderTheDetectorsIdAndNeverRemoves)
{
    // The map detector on an empty map gives nothing; on a map with a floor, one floor at id -1.
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->id = {0, 1};
    keyframe->setPose(Pose3d::identity());
    for (int i = 0; i < 40; ++i)
        keyframe->addPointFeature(bv::slam::Frame::kFrameCamera, i, 0, {0.1 * i, 1.5, 0.05 * i}, {}, {0, 0, 1}, 0.1, 10);
    tracker.world()->map.insert(keyframe);
    PlaneDetectionDriver driver(std::make_unique<bv::layout::MapPlaneDetector>(), bv::layout::createPlaneTracker(2));
    for (int request = 0; request < 3; ++request)
        ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor, PlaneKind::Floor}, true));
    const std::vector<RecordingListener::Report> reports = driver.listener().reports();
    ASSERT_EQ(reports.size(), 6u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].plane.id, -1) << i;
        EXPECT_EQ(reports[i].event, i == 0 ? RecordingListener::Added : RecordingListener::Updated) << i;
    }
    EXPECT_TRUE(driver.lastRemoved().empty());

    // Values without a tracker leave the pipeline idle.
    for (int32_t value : {-1, 3}) {
        PlaneDetectionDriver idle(std::make_unique<bv::layout::MapPlaneDetector>(), bv::layout::createPlaneTracker(value));
        EXPECT_FALSE(idle.onFrame(tracker, {PlaneKind::Floor}, true)) << value;
        EXPECT_EQ(idle.queuedJobs(), 0);
    }
    EXPECT_TRUE(bv::layout::createPlaneTracker(0));
    EXPECT_TRUE(bv::layout::createPlaneTracker(1));
}

// A depth region on the plane n·x + d = 0 (n of any length), seen at time t.
DetectedPlane region(const std::array<double, 3>& n, double d, double t, float score = 1.0f)
{
    DetectedPlane plane(PlaneKind::DepthRegion);
    plane.plane = {n[0], n[1], n[2], d};
    plane.timestamp = t;
    plane.score = score;
    plane.boundary = {{float(d), 0, 0}, {float(d), 1, 0}, {float(d), 0, 1}, {float(d), 1, 1}};
    return plane;
}

std::shared_ptr<RegionPlaneTracker::Snapshot> at(double t)
{
    auto snapshot = std::make_shared<RegionPlaneTracker::Snapshot>();
    snapshot->metadata = DepthImageMetadata::forIntrinsics(KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0), t);
    return snapshot;
}

TEST(RegionPlaneTracker, MatchesRegionsOnTheSamePlaneKnownBeforeTheRequest)
{
    const double cos40 = std::cos(40.0 * M_PI / 180.0);
    const double sin40 = std::sin(40.0 * M_PI / 180.0);
    struct Case {
        const char* name;
        DetectedPlane first;  // stored by a first update
        std::vector<DetectedPlane> second; // detected in the next update
        std::vector<int64_t> ids;          // of the current planes after the second update
        size_t keptGeometry;               // current planes carrying the first's plane
    };
    const Case cases[] = {
        {"40° apart never match, whatever their offset", region({0, 1, 0}, -1.0, 1.0),
         {region({0, cos40, sin40}, -1.0, 1.1)}, {0, 1}, 1},
        {"parallel, 0.4 apart: one id, the first's plane", region({0, 1, 0}, -1.0, 1.0),
         {region({0, -2, 0}, 2.8, 1.1)}, {0}, 1},
        {"parallel, 0.6 apart: two ids", region({0, 1, 0}, -1.0, 1.0), {region({0, 1, 0}, -1.6, 1.1)}, {0, 1}, 1},
        {"two matching one stored: both take its id", region({0, 1, 0}, -1.0, 1.0),
         {region({0, 1, 0}, -1.1, 1.1, 0.25f), region({0, 1, 0}, -0.9, 1.1, 0.75f)}, {0}, 1},
        {"an unseen kind is ignored", region({0, 1, 0}, -1.0, 1.0), {DetectedPlane(PlaneKind::Floor)}, {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionPlaneTracker tracker;
        std::vector<DetectedPlane> current;
        std::vector<DetectedPlane> removed{DetectedPlane(PlaneKind::Wall)};
        tracker.update({c.first}, at(1.0), current, removed);
        ASSERT_EQ(current.size(), 1u);
        EXPECT_EQ(current[0].id, 0);
        EXPECT_TRUE(removed.empty());
        tracker.update(c.second, at(1.1), current, removed);
        std::vector<int64_t> ids;
        size_t kept = 0;
        for (const DetectedPlane& plane : current) {
            ids.push_back(plane.id);
            kept += plane.plane == c.first.plane && plane.boundary == c.first.boundary ? 1 : 0;
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(kept, c.keptGeometry);
    }
    // The later of two matching detections is the one stored: its score and time, the first's plane.
    RegionPlaneTracker tracker;
    std::vector<DetectedPlane> current, removed;
    tracker.update({region({0, 1, 0}, -1.0, 1.0)}, at(1.0), current, removed);
    tracker.update({region({0, 1, 0}, -1.1, 1.1, 0.25f), region({0, 1, 0}, -0.9, 1.2, 0.75f)}, at(1.2), current, removed);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].score, 0.75f);
    EXPECT_EQ(current[0].timestamp, 1.2);
    EXPECT_EQ(current[0].plane[3], -1.0);

    // Detections of one request are never compared with each other.
    RegionPlaneTracker fresh;
    fresh.update({region({0, 1, 0}, -1.0, 1.0), region({0, 1, 0}, -1.0, 1.0)}, at(1.0), current, removed);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].id, 0);
    EXPECT_EQ(current[1].id, 1);
    // A reset forgets them and starts the ids again.
    fresh.reset();
    EXPECT_TRUE(fresh.regions().empty());
    fresh.update({region({1, 0, 0}, -2.0, 1.0)}, at(1.0), current, removed);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].id, 0);
}

TEST(RegionPlaneTracker, ARegionUnseenFor5SecondsIsRemoved)
{
    struct Case {
        const char* name;
        double seen;
        double now;
        bool current;
    };
    const Case cases[] = {
        {"seen 4.9 s ago", 10.0, 14.9, true},
        {"seen 5.0 s ago", 10.0, 15.0, false},
        {"seen at a NaN time", kNaN, 15.0, false},
        {"an update at a NaN time", 10.0, kNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionPlaneTracker tracker;
        std::vector<DetectedPlane> current, removed;
        // A region seen at a NaN time is removed by the update that stores it.
        tracker.update({region({0, 1, 0}, -1.0, c.seen)}, at(std::isnan(c.seen) ? c.now : c.seen), current, removed);
        if (!std::isnan(c.seen))
            tracker.update({}, at(c.now), current, removed);
        EXPECT_EQ(current.size(), c.current ? 1u : 0u);
        ASSERT_EQ(removed.size(), c.current ? 0u : 1u);
        if (!c.current) {
            // Only its kind and id; the store forgets it.
            EXPECT_EQ(removed[0].kind, PlaneKind::DepthRegion);
            EXPECT_EQ(removed[0].id, 0);
            EXPECT_TRUE(std::isnan(removed[0].score) && std::isnan(removed[0].timestamp));
            EXPECT_EQ(removed[0].plane, (std::array<double, 4>{0, 0, 0, 0}));
            EXPECT_TRUE(removed[0].boundary.empty());
            EXPECT_TRUE(tracker.regions().empty());
        }
    }
}

TEST(RegionPlaneTracker, PrepareNeedsTheLiveDepthFrame)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    RegionPlaneTracker regions;
    EXPECT_FALSE(regions.prepare({PlaneKind::DepthRegion}, tracker, nullptr));
    auto live = std::make_shared<DepthFrameData>();
    live->metadata = DepthImageMetadata::forIntrinsics(KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0), 7.25);
    tracker.world()->frameInput.primaryFrame = live;
    Pose3f initial = Pose3f::identity();
    initial.m[10] = 1.5f;
    tracker.setInitialCameraPose(initial, 1);
    const auto snapshot = regions.prepare({PlaneKind::DepthRegion}, tracker, nullptr);
    ASSERT_TRUE(snapshot);
    const auto& own = static_cast<const RegionPlaneTracker::Snapshot&>(*snapshot);
    EXPECT_EQ(bv::layout::depthFrameTime(own.metadata), 7.25);
    // An initial pose of the colour camera (kind 1) is the camera pose as it is.
    EXPECT_EQ(own.cameraPose.m[10], 1.5f);
}

} // namespace plane_tracker_test
