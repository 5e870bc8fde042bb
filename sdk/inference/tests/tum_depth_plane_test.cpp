// The depth plane detector on the recorded slow TUM stretch (a handheld Kinect over a desk): the
// sparse tracker in its road configuration, visual only with the recording's accelerometer
// handed over as events, tracks every frame, and every tenth frame the detector looks at the
// tracker's live depth frame. Visual only, the tracker gives its keyframes no gravity (its motion
// model takes no inertial samples), so the first case gives each keyframe the Kinect's gravity
// at its time, as an inertial tracker's frames would carry it, and the World's reference
// direction is their mean in the world. The desk top comes out as a region snapped to that
// direction, and its world plane is followed over the stretch: its own plane (the same request
// without a reference) and the snapped one.

#include "plane_detection_driver.h"

#include "inference/layout/DepthPlaneDetector.h"
#include "inference/layout/RegionPlaneTracker.h"

#include "tum_road_config.h"
#include "tum_tracker_input.h"

#include "frames/camera/UndistortionMapCache.h"
#include "kvtest/ImuFixture.h"
#include "kvtest/TumGravity.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/WorldQueue.h"
#include "slam/world/World.h"

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tum_depth_plane_test {

using bv::layout::DepthPlaneDetector;
using bv::layout::DetectedPlane;
using bv::layout::PlaneKind;
using bv::layout::RegionPlaneTracker;

constexpr size_t kDetectionPeriod = 10; // frames
constexpr double kRadiansToDegrees = 180.0 / M_PI;
// The desk top lies at most this far below the camera; the floor lies farther.
constexpr double kMaxDeskDepthBelowCamera = 1.2; // metres
// Largest angle between a region's own normal and gravity for it to be horizontal.
constexpr double kHorizontalDegrees = 15.0;

Eigen::Vector3d normalOf(const DetectedPlane& plane)
{
    return Eigen::Vector3d(plane.plane[0], plane.plane[1], plane.plane[2]);
}

// The horizontal region nearest below the camera (down: the unit gravity), or null.
const DetectedPlane* deskTop(const std::vector<DetectedPlane>& regions, const Eigen::Vector3d& down,
                             const Eigen::Vector3d& eye)
{
    const DetectedPlane* top = nullptr;
    double nearest = kMaxDeskDepthBelowCamera;
    for (const DetectedPlane& region : regions) {
        const Eigen::Vector3d n = normalOf(region);
        const double cosine = std::min(1.0, std::fabs(n.normalized().dot(down)));
        if (std::acos(cosine) * kRadiansToDegrees > kHorizontalDegrees)
            continue;
        // The plane with its normal turned down: the camera's distance above it.
        const double sense = n.dot(down) > 0 ? 1.0 : -1.0;
        const double above = -sense * (n.dot(eye) + region.plane[3]) / n.norm();
        if (above > 0.0 && above < nearest) {
            nearest = above;
            top = &region;
        }
    }
    return top;
}

// The largest angle (degrees) between one of the unit directions and their mean.
double largestAngleFromMean(const std::vector<Eigen::Vector3d>& directions)
{
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& n : directions)
        mean += n;
    mean.normalize();
    double largest = 0.0;
    for (const Eigen::Vector3d& n : directions)
        largest = std::max(largest, std::acos(std::min(1.0, n.dot(mean))) * kRadiansToDegrees);
    return largest;
}

// Gives every keyframe of the tracker's map that has no gravity the recording's gravity at the
// keyframe's time (its image's mid-exposure time), in the keyframe's camera axes. Returns the
// number of keyframes that carry gravity.
size_t giveKeyframesGravity(bv::SparseTracker& tracker, const kvtest::TumStretch& stretch)
{
    size_t carrying = 0;
    bv::SparseTracker::runOnWorldQueue(
        tracker.config(), tracker.world(), bv::slam::kWorldOperationPriority, "keyframeGravity",
        [&](const bv::SparseConfig&, bv::slam::World* world) {
            for (const auto& entry : world->map.frames()) {
                bv::slam::Frame* keyframe = entry.second.get();
                BVVector3<float> down;
                if (keyframe && std::isnan(keyframe->gravityDirection[0]) &&
                    stretch.gravityDirection(bv::slam::frameTimestamp(*keyframe), down))
                    keyframe->setGravityInBody({down.x, down.y, down.z});
                if (keyframe && !std::isnan(keyframe->gravityDirection[0]))
                    ++carrying;
            }
        });
    return carrying;
}

// The centre of the camera of the tracker's last frame, world coordinates.
Eigen::Vector3d lastCameraCentre(bv::SparseTracker& tracker)
{
    Pose3f camera;
    tracker.lastFramePose(camera, nullptr);
    return Eigen::Vector3d(camera.m[9], camera.m[10], camera.m[11]);
}

TEST(TumDepthPlane, TheDeskTopIsARegionSnappedToTheReferenceDirection)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || stretch.size() == 0)
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    const std::vector<kvtest::TumStretch::AccelerometerSample>& log = stretch.accelerometerSamples();

    bv::SparseTracker tracker(tumroad::maintainedRoadConfig(), nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    layouttest::PlaneDetectionDriver driver(std::make_unique<DepthPlaneDetector>());
    DepthPlaneDetector unsnapped;

    size_t nextSample = 0;
    size_t requests = 0;
    std::vector<Eigen::Vector3d> ownNormals;     // turned down
    std::vector<Eigen::Vector3d> snappedNormals; // unit
    std::vector<double> offsets;             // of the snapped plane, along the unit reference
    std::vector<double> ownOffsets;          // of the own plane, along its normal turned down
    for (size_t i = 0; i < stretch.size(); ++i) {
        const kvtest::TumFrameFiles& files = stretch.frame(i);
        for (; nextSample < log.size() && log[nextSample].time <= files.colourTime; ++nextSample) {
            const auto& s = log[nextSample];
            tracker.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(
                kvtest::ImuFixture::imuValues(s.time, s.value[0], s.value[1], s.value[2])));
        }
        tumtracker::TrackerInput input;
        ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
        Pose3f pose;
        ASSERT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
        if (i % kDetectionPeriod != 0)
            continue;
        ASSERT_GT(giveKeyframesGravity(tracker, stretch), 0u) << i;
        ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::DepthRegion}, true)) << i;
        ++requests;
        // The same request without a reference keeps the region's own plane.
        const auto snapshot = unsnapped.prepare({PlaneKind::DepthRegion}, tracker);
        ASSERT_TRUE(snapshot);
        DepthPlaneDetector::Snapshot own = static_cast<const DepthPlaneDetector::Snapshot&>(*snapshot);
        const Eigen::Vector3d reference(own.referenceDirection[0], own.referenceDirection[1],
                                        own.referenceDirection[2]);
        ASSERT_TRUE(reference.allFinite()) << i;
        const Eigen::Vector3d down = reference.normalized();
        const Eigen::Vector3d eye = lastCameraCentre(tracker);
        const std::vector<DetectedPlane> regions = driver.lastDetected();
        const DetectedPlane* top = deskTop(regions, down, eye);
        if (!top)
            continue;
        // Snapped: the reference itself (as floats) is its normal.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(top->plane[k], double(float(reference[k]))) << i;
        snappedNormals.push_back(normalOf(*top).normalized());
        offsets.push_back(top->plane[3] / normalOf(*top).norm());

        own.referenceDirection = {NAN, NAN, NAN};
        const std::vector<DetectedPlane> ownRegions = DepthPlaneDetector::detectRegions(own);
        const DetectedPlane* ownTop = deskTop(ownRegions, down, eye);
        ASSERT_TRUE(ownTop) << i;
        const double sense = normalOf(*ownTop).dot(down) > 0 ? 1.0 : -1.0;
        ownNormals.push_back(sense * normalOf(*ownTop).normalized());
        ownOffsets.push_back(sense * ownTop->plane[3] / normalOf(*ownTop).norm());
    }
    EXPECT_EQ(requests, (stretch.size() + kDetectionPeriod - 1) / kDetectionPeriod);
    ASSERT_GE(offsets.size(), requests / 2);

    const double largestAngle = largestAngleFromMean(ownNormals);
    const double snappedAngle = largestAngleFromMean(snappedNormals);
    const auto spreadOf = [](const std::vector<double>& values) {
        const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
        return *highest - *lowest;
    };
    const double ownSpread = spreadOf(ownOffsets);
    const double snappedSpread = spreadOf(offsets);
    ::testing::Test::RecordProperty("desk sightings", int(offsets.size()));
    ::testing::Test::RecordProperty("requests", int(requests));
    ::testing::Test::RecordProperty("own normal from its mean, millidegrees", int(std::lround(largestAngle * 1000)));
    ::testing::Test::RecordProperty("snapped normal from its mean, millidegrees",
                                    int(std::lround(snappedAngle * 1000)));
    ::testing::Test::RecordProperty("own offset spread, mm", int(std::lround(ownSpread * 1000)));
    ::testing::Test::RecordProperty("snapped offset spread, mm", int(std::lround(snappedSpread * 1000)));
    std::printf("desk top in %zu of %zu requests: own normal within %.2f deg of its mean, snapped normal within "
                "%.2f deg of its mean, own offset spread %.1f mm, snapped offset spread %.1f mm\n",
                offsets.size(), requests, largestAngle, snappedAngle, ownSpread * 1000, snappedSpread * 1000);
    // The region is the same desk top in every sighting and its own plane fits its points; it
    // holds within the tracker's drift. The last sighting is tracked after the fast part of the
    // turn: the ground truth's gravity seen through its tracked pose lies 6.4° from the
    // reference (0.5° to 4.6° for the other sightings from the second keyframe on), and the
    // desk's own normal 5.7° from the sightings' mean (the others within 1.9°).
    EXPECT_LE(largestAngle, 6.0);
    EXPECT_LE(ownSpread, 0.045);
    // The snapped normal is the reference, which turns as keyframes join the mean: while the map
    // holds one keyframe it is one hand-held accelerometer reading, 5.4° to 5.8° off the ground
    // truth's gravity; over the sightings from the second keyframe to frame 180 it turns 1.9° at
    // most.
    EXPECT_LE(snappedAngle, 5.0);
    // The snapped plane goes through the centre of the desk's points, 0.75 to 1.2 m from the
    // camera, so each degree the reference turns or lies off the desk's own normal moves its
    // offset by 1.3 to 2.1 cm. The first two sightings (one keyframe) and the last (the turned
    // camera) lie 3 to 5 cm beyond the others, which spread 2.5 cm.
    EXPECT_LE(snappedSpread, 0.08);
}

// The detector alone: the same frames at their ground-truth poses in the gravity-aligned world
// (y down) of the accelerometer log, the reference its down axis, so the snapped plane's offset
// is the desk's height at the centre of the desk's points. The region's own plane fits its
// points, yet it tilts up to 4.8° from down from frame to frame, mostly about the recording's x
// axis, as if turned about the camera: the centre of the points lies 0.4 to 0.9 m out from the
// camera, and its height follows the tilt (about 6 mm a degree of the x lean). The heights
// spread 4.6 cm; the median height of the desk's points itself spreads 3.9 cm, and a reference
// along the normal fitted to the desk's points of all frames leaves 4.7 cm. The poses and the
// depth frames disagree in time: with each pose taken 20 ms before its depth frame's stamp the
// tilt stays within 3.1° of its mean and the heights spread 3.0 cm.
TEST(TumDepthPlane, AtTheTruePosesTheSnappedHeightFollowsTheDesksOwnTilt)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    Eigen::Matrix3d alignment;
    ASSERT_TRUE(kvtest::tumGravityAlignment(stretch, alignment));
    const Eigen::Vector3d down = Eigen::Vector3d::UnitY();

    DepthPlaneDetector::Snapshot snapshot;
    snapshot.segmentation = std::make_shared<const PlaneSegmenterConfig>();
    snapshot.intrinsics = kvtest::TumStretch::intrinsics();
    std::vector<double> heights, ownAngles;
    size_t frames = 0;
    for (size_t i = 0; i < stretch.size(); i += kDetectionPeriod, ++frames) {
        DepthImage depth;
        Pose3f truth;
        ASSERT_TRUE(stretch.loadDepth(i, depth)) << i;
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(i).depthTime, truth)) << i;
        snapshot.cameraPose = kvtest::rotatedPose(alignment, truth);
        snapshot.metadata = depth.metadata;
        snapshot.points.resize(depth.width, depth.height);
        bv::unprojectDepthMillimetersToPoints(depth, snapshot.intrinsics, snapshot.points, {});
        const Eigen::Vector3d eye(snapshot.cameraPose.m[9], snapshot.cameraPose.m[10], snapshot.cameraPose.m[11]);

        snapshot.referenceDirection = {0.0, 1.0, 0.0};
        const std::vector<DetectedPlane> regions = DepthPlaneDetector::detectRegions(snapshot);
        const DetectedPlane* top = deskTop(regions, down, eye);
        snapshot.referenceDirection = {NAN, NAN, NAN};
        const std::vector<DetectedPlane> ownRegions = DepthPlaneDetector::detectRegions(snapshot);
        const DetectedPlane* ownTop = deskTop(ownRegions, down, eye);
        ASSERT_EQ(!top, !ownTop) << i;
        if (!top)
            continue;
        EXPECT_EQ(normalOf(*top), down) << i;
        heights.push_back(-top->plane[3]);
        const double cosine = std::fabs(normalOf(*ownTop).normalized().dot(down));
        ownAngles.push_back(std::acos(std::min(1.0, cosine)) * kRadiansToDegrees);
    }
    ASSERT_GE(heights.size(), frames / 2);
    const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
    const double spread = *highest - *lowest;
    const double tilt = *std::max_element(ownAngles.begin(), ownAngles.end());
    ::testing::Test::RecordProperty("desk sightings", int(heights.size()));
    ::testing::Test::RecordProperty("own normal from down, largest, millidegrees", int(std::lround(tilt * 1000)));
    ::testing::Test::RecordProperty("snapped height spread, mm", int(std::lround(spread * 1000)));
    std::printf("true poses: desk top in %zu of %zu frames, own normal at most %.2f deg from down, snapped "
                "height spread %.1f mm\n",
                heights.size(), frames, tilt, spread * 1000);
    EXPECT_LE(tilt, 5.5);
    EXPECT_LE(spread, 0.05);
}

TEST(TumDepthPlane, TheRegionTrackerKeepsTheDeskTopsIdUntilItGoesUnseenFor5Seconds)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || stretch.size() == 0)
        GTEST_SKIP() << "the TUM stretch is not in the shared data";
    float gravity[3];
    ASSERT_TRUE(stretch.gravityInCameraAt(stretch.frame(0).colourTime, gravity));
    const Eigen::Vector3d down(gravity[0], gravity[1], gravity[2]);
    const Eigen::Vector3d reference{double(gravity[0]), double(gravity[1]), double(gravity[2])};

    bv::SparseTracker tracker(tumroad::maintainedRoadConfig(), nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    tracker.world()->referenceDirectionCache = {down.x(), down.y(), down.z()};
    layouttest::PlaneDetectionDriver driver(std::make_unique<DepthPlaneDetector>(),
                                            std::make_unique<bv::layout::RegionPlaneTracker>());
    std::vector<int64_t> deskIds;
    double lastTime = 0.0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        tumtracker::TrackerInput input;
        ASSERT_TRUE(tumtracker::loadTrackerInput(stretch, i, input)) << i;
        // The depth frame carries its recorded time, the regions' time.
        input.depth->metadata.timestamp = stretch.frame(i).depthTime;
        Pose3f pose;
        ASSERT_TRUE(tracker.trackFrames(input.depth.get(), input.colour, pose)) << i;
        lastTime = stretch.frame(i).depthTime;
        if (i % kDetectionPeriod != 0)
            continue;
        ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::DepthRegion}, true)) << i;
        const Eigen::Vector3d eye = lastCameraCentre(tracker);
        // The desk: among this frame's detections, then the current region seen now on its plane.
        const std::vector<DetectedPlane> detected = driver.lastDetected();
        const DetectedPlane* top = deskTop(detected, down, eye);
        if (!top)
            continue;
        for (const DetectedPlane& region : driver.lastCurrent())
            if (region.timestamp == lastTime && normalOf(region) == normalOf(*top) &&
                std::fabs(region.plane[3] - top->plane[3]) < RegionPlaneTracker::kMaxOriginPointDistance) {
                deskIds.push_back(region.id);
                break;
            }
        EXPECT_EQ(normalOf(*top), reference) << i;
    }
    ASSERT_GE(deskIds.size(), 10u);
    for (size_t i = 1; i < deskIds.size(); ++i)
        EXPECT_EQ(deskIds[i], deskIds[0]) << i;
    ::testing::Test::RecordProperty("desk sightings with one id", int(deskIds.size()));

    // An update 5 s after the last frame reports it removed.
    auto later = std::make_shared<bv::layout::RegionPlaneTracker::Snapshot>();
    later->metadata.timestamp = lastTime + RegionPlaneTracker::kForgetAfterSeconds;
    std::vector<DetectedPlane> current, removed;
    driver.tracker().update({}, later, current, removed);
    bool deskRemoved = false;
    for (const DetectedPlane& plane : removed)
        deskRemoved = deskRemoved || plane.id == deskIds[0];
    EXPECT_TRUE(deskRemoved);
    EXPECT_TRUE(current.empty());
}

} // namespace tum_depth_plane_test
