// The sparse map's geometry for display and export, and the keypoint cloud of a camera image.

#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/SparseMapExport.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

using bv::slam::kNaN;

FrameId frameId(uint64_t index) { return FrameId{3, index}; }

FeatureRef handle(uint64_t host, int64_t slot)
{
    FeatureRef ref;
    ref.frame = frameId(host);
    ref.camera = FeatureRef::kFrameCamera;
    ref.detection = int32_t(slot);
    ref.slot = slot;
    return ref;
}

void setPose(Frame& frame, const Pose3d& pose)
{
    frame.pose = pose;
    frame.inversePose = pose.hasNaN() ? pose : pose.inversed();
}

// A map of keyframes at the origin (identity poses) whose landmarks are given in world
// coordinates, and a live frame looking down +z from the origin.
class SparseMapExport : public ::testing::Test
{
protected:
    SparseMapExport()
    {
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        live = std::make_shared<Frame>();
        live->frameId() = frameId(100);
        setPose(*live, Pose3d::identity());
        world.liveFrameSlot->frame = live;
    }

    std::shared_ptr<Frame> keyframe(uint64_t index)
    {
        if (auto found = world.map.findFrameShared(frameId(index)))
            return found;
        auto f = std::make_shared<Frame>();
        f->frameId() = frameId(index);
        setPose(*f, Pose3d::identity());
        world.map.insertFrame(f);
        world.observationIndex.addFrame(frameId(index));
        return f;
    }

    FeatureRef addPoint(uint64_t host, double z, std::initializer_list<uint64_t> seenBy, int32_t tracked = 5)
    {
        auto f = keyframe(host);
        const FeatureRef ref = handle(host, int64_t(f->pointFeatures.size()));
        bv::slam::PointFeature point;
        point.ref = ref;
        point.trackedCount = tracked;
        point.assignPosition({0.1, -0.2, z});
        f->pointFeatures.push_back(point);
        for (uint64_t by : seenBy)
            world.observationIndex.addPointObservation(observation(by, ref));
        return ref;
    }

    FeatureRef addLine(uint64_t host, double za, double zb, int32_t kind, double parameter, int observers)
    {
        auto f = keyframe(host);
        const FeatureRef ref = handle(host, int64_t(f->lineFeatures.size()));
        bv::slam::LineFeature line;
        line.ref = ref;
        line.kind = kind;
        line.assignEndpoints({0, 0, za}, {1, 0, zb});
        line.assignSegmentParameters(parameter, parameter);
        f->lineFeatures.push_back(line);
        for (int i = 0; i < observers; ++i)
            world.observationIndex.addLineObservation(observation(host + uint64_t(i), ref));
        return ref;
    }

    static FeatureMatch observation(uint64_t by, const FeatureRef& ref)
    {
        FeatureMatch o;
        o.frameId = frameId(by);
        o.feature = ref;
        o.cameraIndex = 0;
        o.keypointIndex = int32_t(ref.slot);
        return o;
    }

    size_t collectPoints(int32_t minObservations = 0)
    {
        world.localKeyframeIds = {frameId(1), frameId(2)};
        collect(minObservations, true);
        return points.size();
    }

    void collect(int32_t minObservations, bool filterLines)
    {
        bv::slam::collectSparseMapGeometry(world, config, minObservations, points, segments, filterLines, &colours);
    }

    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<Frame> live;
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<float, 6>> segments;
    std::vector<std::array<uint8_t, 3>> colours;
};

TEST_F(SparseMapExport, PointsInFrontOfTheLiveCameraOnceEach)
{
    addPoint(1, 0.002, {1, 2}); // at the limit, seen by both local keyframes
    addPoint(1, 0.0019, {1});   // just short of it
    addPoint(2, -3.0, {2});     // behind
    addPoint(2, 4.0, {2}, 1);   // too few tracked matches for a minimum of 2
    addPoint(5, 4.0, {5});      // seen by a keyframe that is not local
    EXPECT_EQ(collectPoints(), 2u);
    EXPECT_EQ(collectPoints(2), 1u);
    EXPECT_FLOAT_EQ(points[0][2], 0.002f);

    // A stale handle (the slot now holds another landmark) is skipped.
    keyframe(1)->pointFeatures[0].ref.detection = 77;
    EXPECT_EQ(collectPoints(2), 0u);

    // Without a live frame nothing comes out, and the lists are emptied.
    world.liveFrameSlot->frame.reset();
    EXPECT_EQ(collectPoints(), 0u);
}

TEST_F(SparseMapExport, ANaNPoseShowsEverythingWithoutRecordsAndNothingWithOne)
{
    addPoint(1, -3.0, {1});
    addPoint(1, 2.0, {1});
    setPose(*live, Pose3d());
    EXPECT_EQ(collectPoints(), 2u);
    live->cameras.resize(1);
    live->cameras[0].bodyFromCamera = Pose3d::identity();
    EXPECT_EQ(collectPoints(), 0u);
    // A usable camera record looking down +z.
    setPose(*live, Pose3d::identity());
    EXPECT_EQ(collectPoints(), 1u);
}

TEST_F(SparseMapExport, EstablishedSegmentsWithTheirColours)
{
    keyframe(1);
    const FeatureRef established = addLine(1, -1.0, 2.0, 1, 0.0001, 3); // half behind: whole
    addLine(1, 1.0, 2.0, 1, 0.5, 3);    // parameters beyond the limit
    addLine(1, 1.0, 2.0, 0, 0.5, 1);    // kind 0, failing both tests
    addLine(1, -1.0, -2.0, 1, 0.0001, 3); // behind the camera
    collect(0, true);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0][2], -1.0f);
    EXPECT_FLOAT_EQ(segments[0][5], 2.0f);
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0], bv::slam::segmentColour(established.frame.w1, established.detection));

    config.keepKindZeroLines = true;
    collect(0, true);
    EXPECT_EQ(segments.size(), 2u);
    collect(0, false);
    EXPECT_EQ(segments.size(), 3u);
    EXPECT_EQ(colours.size(), 1u + 2u + 3u); // colours are appended, never emptied

    const std::array<uint8_t, 3> expected{41, 17, 199};
    EXPECT_EQ(bv::slam::segmentColour(256 + 2, 5), expected);
}

TEST_F(SparseMapExport, KeypointCloudOfTheFrameCamera)
{
    Frame& frame = *live;
    frame.primaryIntrinsics = KV::Intrinsics(640, 480, 500, 400, 320, 240, 0, 0, 0, 0, 0);
    frame.primaryMetadata.intrinsics.width = 99;
    const FeatureRef landmark = addPoint(1, 3.0, {1});
    bv::slam::KeypointSet& set = frame.detectedKeypoints;
    for (int i = 0; i < 3; ++i) {
        bv::KeyPoint k;
        k.x = 320 + 500;
        k.y = 240;
        set.keypoints.push_back(k);
        bv::slam::Descriptor d{};
        d.fill(uint8_t(10 + i));
        set.descriptors.push_back(d);
    }
    set.depths = {2.0, kNaN, 5.0};
    FeatureMatch matched = observation(100, landmark);
    matched.cameraIndex = FeatureRef::kFrameCamera;
    matched.keypointIndex = 2; // keypoint 2 has a depth too: it comes once, as the landmark
    FeatureMatch otherCamera = matched;
    otherCamera.cameraIndex = 0;
    otherCamera.keypointIndex = 0;

    std::vector<std::array<float, 3>> cloud;
    PixelImage descriptors;
    ImageMetadata metadata;
    Pose3f pose;
    bv::slam::extractFrameKeypointCloud(world, frame, {matched, otherCamera}, cloud, descriptors, metadata, pose);
    ASSERT_EQ(cloud.size(), 2u);
    EXPECT_FLOAT_EQ(cloud[0][2], 3.0f); // the landmark, in this camera (identity poses)
    EXPECT_FLOAT_EQ(cloud[1][0], 2.0f);
    EXPECT_FLOAT_EQ(cloud[1][1], 0.0f);
    EXPECT_FLOAT_EQ(cloud[1][2], 2.0f);
    ASSERT_EQ(descriptors.width, 32);
    ASSERT_EQ(descriptors.height, 2);
    EXPECT_EQ(descriptors.pixels.data()[0], 12);  // row 0: keypoint 2
    EXPECT_EQ(descriptors.pixels.data()[32], 10); // row 1: keypoint 0
    EXPECT_EQ(metadata.intrinsics.width, 640);
    EXPECT_FLOAT_EQ(metadata.intrinsics.fy, 400.0f);

    // Same count again: the descriptor image keeps its buffer.
    const uint8_t* buffer = descriptors.pixels.data();
    cloud.clear();
    bv::slam::extractFrameKeypointCloud(world, frame, {matched}, cloud, descriptors, metadata, pose);
    EXPECT_EQ(descriptors.pixels.data(), buffer);

    // A NaN pose leaves every output as it was.
    setPose(frame, Pose3d());
    bv::slam::extractFrameKeypointCloud(world, frame, {}, cloud, descriptors, metadata, pose);
    EXPECT_EQ(cloud.size(), 2u);
    EXPECT_EQ(descriptors.height, 2);
}

} // namespace
