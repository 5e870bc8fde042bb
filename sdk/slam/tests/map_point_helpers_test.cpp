// Map points made from keypoint depths, and the descriptor, normal and distance range that follow
// their observations.

#include "slam/backend/MapPointHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::slam::Descriptor;
using bv::slam::FeatureListenerList;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::MapPointSettings;
using bv::slam::Vector3;
using bv::slam::World;

// Runs the point-creation and point-refresh helpers on small hand-built frames whose expected
// numbers can be worked out on paper. The creation tests fill a frame's parallel keypoint, depth
// and descriptor lists, select keypoints with a bit mask and check the resulting slots, positions
// and listener calls. The update tests start from one hosted point, add observations through the
// World's observation index and read the recomputed fields back from the host frame. World,
// settings and listeners belong to the fixture, so each test starts with fresh ones.
constexpr float kHelperFocal = 100.0f;
constexpr float kCentre = 50.0f;
// Three levels, so a keypoint level of 3 or more has no scale; the out-of-range test relies on
// this.
const std::vector<double> kLevelScales = {1.0, 1.2, 1.44};

// The rotation stays identity, so a world position is simply the camera-space position plus (x, y,
// z).
Pose3d poseAt(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// Pose and inverse are assigned separately here, so a test that changes one afterwards must change
// the other too.
std::shared_ptr<Frame> helperFrameAt(uint64_t index, const Pose3d& pose)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = FrameId{0, index};
    frame->pose = pose;
    frame->inversePose = pose.inversed();
    frame->levelScales = kLevelScales;
    frame->primaryIntrinsics.fx = kHelperFocal;
    frame->primaryIntrinsics.fy = kHelperFocal;
    frame->primaryIntrinsics.cx = kCentre;
    frame->primaryIntrinsics.cy = kCentre;
    return frame;
}

// Appends to all three lists together, because index i must name the same keypoint in each. Tests
// that need lists of unequal length shorten one afterwards.
void addKeypoint(Frame& frame, float x, float y, int32_t level, double depth,
                 const Descriptor& descriptor = Descriptor{})
{
    KeyPoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoint.octave = level;
    frame.detectedKeypoints.keypoints.push_back(keypoint);
    frame.detectedKeypoints.depths.push_back(depth);
    frame.detectedKeypoints.descriptors.push_back(descriptor);
}

double norm(const Vector3& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

class MapPointHelpers : public ::testing::Test
{
protected:
    bv::SparseConfig config;
    // Built from config, which therefore has to be declared before it: members are initialised in
    // declaration order.
    World world{config};
    MapPointSettings settings;
    std::shared_ptr<FeatureListenerList> listeners = std::make_shared<FeatureListenerList>();
    std::vector<FeatureRef> notified;

    void SetUp() override
    {
        // Records the references in call order, so a test can compare them directly with the
        // created list.
        listeners->pointListeners.push_back(
            [this](const FeatureRef& ref, const FrameId&) { notified.push_back(ref); });
    }
};

struct DepthCase {
    const char* name;
    double depth;
    bool chainFrame;
    bool limitChainFrame;
    bool created;
};

TEST_F(MapPointHelpers, DepthDecidesWhichKeypointsMakePoints)
{
    // The first two rows pin the default limit as inclusive: 5.0 passes and 5.01 does not.
    // Belonging to an IMU chain lifts the limit unless limitChainFrameDepth is set, but it does
    // not rescue a NaN depth. In the last row the keypoint lies on the optical axis, so its ray is
    // as long as its depth, 0.05 mm.
    const DepthCase cases[] = {
        {"within the limit", 5.0, false, false, true},
        {"beyond the limit", 5.01, false, false, false},
        {"beyond, chain frame", 5.01, true, false, true},
        {"beyond, chain frame limited", 5.01, true, true, false},
        {"no depth", std::nan(""), true, false, false},
        {"ray under 0.1 mm", 5e-5, false, false, false},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A World per case keeps a chain registered by one row from turning the next row's frame
        // into a chain frame.
        World local{config};
        auto source = helperFrameAt(3, poseAt(0, 0, 0));
        addKeypoint(*source, kCentre, kCentre, 0, c.depth);
        if (c.chainFrame) {
            auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
            ASSERT_TRUE(chain->start(source->id));
            local.imuChains[0] = chain;
        }
        MapPointSettings s;
        s.limitChainFrameDepth = c.limitChainFrame;
        std::vector<FeatureRef> created;
        // The frame is both the host of the new points and the source of the keypoints; mask bit 0
        // selects its single keypoint.
        createPointLandmarksFromDepth(s, local, *source, *source, listeners, {1u}, created);
        EXPECT_EQ(created.size(), c.created ? 1u : 0u);
        EXPECT_EQ(source->pointFeatureCount, c.created ? 1 : 0);
    }
}

TEST_F(MapPointHelpers, CreatedPointsSitAtTheirWorldPositionsInFreedSlotsFirst)
{
    auto target = helperFrameAt(1, poseAt(1.0, 2.0, 3.0));
    target->pointFeatures.resize(10);
    // Freed slots are taken from the back of this list: 9, then 4. Once it is empty the third
    // point is appended after the ten existing slots, at index 10.
    target->freePointSlots = {4, 9};
    Descriptor marked{};
    marked[0] = 0xA5;
    addKeypoint(*target, 70.0f, 50.0f, 1, 2.0, marked); // x = 0.4 m at 2 m
    addKeypoint(*target, 50.0f, 30.0f, 0, 1.0);          // y = -0.2 m at 1 m
    addKeypoint(*target, 50.0f, 50.0f, 0, 1.0);          // masked out
    addKeypoint(*target, 50.0f, 50.0f, 2, 4.0);
    std::vector<FeatureRef> created;
    // Bits 0, 1 and 3 are set, so keypoint 2 is skipped and the third created point keeps
    // detection index 3, not 2.
    createPointLandmarksFromDepth(settings, world, *target, *target, listeners, {0b1011u},
                                  created);

    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0].slot, 9);
    EXPECT_EQ(created[1].slot, 4);
    EXPECT_EQ(created[2].slot, 10);
    EXPECT_EQ(created[2].detection, 3);
    EXPECT_EQ(created[0].camera, FeatureRef::kFrameCamera);
    EXPECT_EQ(notified, created);
    EXPECT_EQ(target->pointFeatureCount, 3);
    EXPECT_TRUE(target->freePointSlots.empty());

    const bv::slam::PointFeature* first = target->pointFeature(created[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->descriptor, marked);
    Vector3 worldPoint;
    // Creation worked on the frame passed to it, but the position lookup starts from a reference
    // and finds the frame through the map, so the insertion comes first.
    ASSERT_TRUE(world.map.insert(target));
    ASSERT_TRUE(world.pointFeatureWorldPosition(created[0], worldPoint));
    // Keypoint x 70 gives (70 - 50) / 100 * 2 = 0.4 in the camera, plus the frame's x of 1.0.
    EXPECT_NEAR(worldPoint[0], 1.4, 1e-12);
    EXPECT_NEAR(worldPoint[1], 2.0, 1e-12);
    EXPECT_NEAR(worldPoint[2], 5.0, 1e-12);
    ASSERT_TRUE(world.pointFeatureWorldPosition(created[1], worldPoint));
    EXPECT_NEAR(worldPoint[1], 1.8, 1e-12);
    const double ray = std::sqrt(0.4 * 0.4 + 2.0 * 2.0);
    // The far bound is the ray length times the scale of the keypoint's level, 2.040 * 1.2 =
    // 2.448; the near bound divides that by the last level's scale, 2.448 / 1.44 = 1.700.
    EXPECT_NEAR(first->valueB, ray * 1.2, 1e-12);
    EXPECT_NEAR(first->valueA, ray * 1.2 / 1.44, 1e-12);
    EXPECT_NEAR(first->values[0], 0.4 / ray, 1e-12);
    EXPECT_NEAR(norm(first->values), 1.0, 1e-12);
}

TEST_F(MapPointHelpers, CameraRecordSourceUsesItsPoseAndIndex)
{
    auto target = helperFrameAt(1, poseAt(0, 0, 0));
    Frame::ImageData camera;
    camera.frameId = target->id;
    camera.cameraIndex = 2;
    // The target sits at the origin, so the expected z of 3.0 needs this offset of 1.0 added to
    // the depth of 2.0.
    camera.cameraPose = poseAt(0.0, 0.0, 1.0);
    camera.primaryIntrinsics = target->primaryIntrinsics;
    KeyPoint keypoint;
    keypoint.x = kCentre;
    keypoint.y = kCentre;
    keypoint.octave = 0;
    camera.detectedKeypoints.keypoints = {keypoint};
    camera.detectedKeypoints.depths = {2.0};
    camera.detectedKeypoints.descriptors = {Descriptor{}};
    std::vector<FeatureRef> created;
    createPointLandmarksFromDepth(settings, world, *target, camera, listeners, {1u}, created);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].camera, 2);
    EXPECT_NEAR(target->pointFeature(created[0])->position()[2], 3.0, 1e-12);
}

TEST_F(MapPointHelpers, ListsTooShortRaiseOutOfRange)
{
    auto target = helperFrameAt(1, poseAt(0, 0, 0));
    addKeypoint(*target, kCentre, kCentre, 0, 1.0);
    addKeypoint(*target, kCentre, kCentre, 7, 1.0); // level beyond the scales
    std::vector<FeatureRef> created;
    EXPECT_THROW(createPointLandmarksFromDepth(settings, world, *target, *target, listeners,
                                               {0b11u}, created),
                 std::out_of_range);
    // The point made from keypoint 0 before the exception remains in the list: a failure part way
    // does not undo earlier points.
    EXPECT_EQ(created.size(), 1u);
    target->detectedKeypoints.depths.pop_back();
    EXPECT_THROW(createPointLandmarksFromDepth(settings, world, *target, *target, listeners,
                                               {0b11u}, created),
                 std::out_of_range);
    EXPECT_THROW(createPointLandmarksFromDepth(settings, world, *target, *target, listeners, {},
                                               created),
                 std::out_of_range);
}

TEST_F(MapPointHelpers, KeypointsWithoutAnyDepthMakeNoPoints)
{
    // A colour-only frame: keypoints, no depth list.
    auto target = helperFrameAt(1, poseAt(0, 0, 0));
    addKeypoint(*target, kCentre, kCentre, 0, 1.0);
    addKeypoint(*target, kCentre, kCentre, 0, 2.0);
    // Emptied completely, not just shortened: an entirely missing depth list is accepted and
    // yields no points.
    target->detectedKeypoints.depths.clear();
    std::vector<FeatureRef> created;
    EXPECT_NO_THROW(createPointLandmarksFromDepth(settings, world, *target, *target, listeners,
                                                  {0b11u}, created));
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(target->pointFeatures.empty());
}

// A point of frame 1 at (0, 0, 2) observed by frame 1 at the origin, frame 2 at (2, 0, 0) and
// frame 3 at (0, 0, 0), each through its own keypoint 0.
class ObservedPoint : public MapPointHelpers
{
protected:
    FeatureRef point;
    std::shared_ptr<Frame> host;

    void SetUp() override
    {
        // The base set-up registers the listener and would otherwise be skipped, as this override
        // hides it.
        MapPointHelpers::SetUp();
        host = helperFrameAt(1, poseAt(0, 0, 0));
        world.map.insert(host);
        world.map.insert(helperFrameAt(2, poseAt(2, 0, 0)));
        world.map.insert(helperFrameAt(3, poseAt(0, 0, 0)));
        // Starts with an empty descriptor and a zero distance range, so a value written by an
        // update stands out.
        point = host->addPointFeature(FeatureRef::kFrameCamera, 0, 0, {0.0, 0.0, 2.0},
                                      Descriptor{}, {0.0, 0.0, 1.0}, 0.0, 0.0);
    }

    // The frame index must be 1, 2 or 3, as the lookup result is used unchecked. The keypoint is
    // put at the image centre even for frame 2, which would see the point elsewhere; the expected
    // normals follow from the frame positions, not from the pixel.
    void observe(uint64_t frameIndex, const Descriptor& descriptor, int32_t level = 0)
    {
        auto frame = world.map.findFrameShared(FrameId{0, frameIndex});
        addKeypoint(*frame, kCentre, kCentre, level, 2.0, descriptor);
        FeatureMatch match;
        match.frameId = frame->id;
        match.feature = point;
        match.cameraIndex = FeatureRef::kFrameCamera;
        match.keypointIndex = static_cast<int32_t>(frame->detectedKeypoints.keypoints.size() - 1);
        world.observationIndex.addPointObservation(match);
    }
};

// Two such descriptors differ in exactly as many bits as their counts do: 3 gives 0x07 and 5 gives
// 0x1F in the first byte, a distance of 2.
Descriptor withLowBits(int count)
{
    Descriptor d{};
    for (int bit = 0; bit < count; ++bit)
        d[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return d;
}

TEST_F(ObservedPoint, MostDistinctiveDescriptorHasTheSmallestRowMedian)
{
    // Distances 0-1: 3, 0-2: 5, 1-2: 2, so the row medians are 3, 2, 2: the second wins.
    observe(1, withLowBits(0));
    // With the zero distance to itself counted, this row sorts to 0, 2, 3 and the third to 0, 2,
    // 5. Both medians are 2, and the tie goes to the earlier one.
    observe(2, withLowBits(3));
    observe(3, withLowBits(5));
    settings.descriptorMode = MapPointSettings::kBinaryDescriptors;
    updateMapPointDescriptor(settings, world, point);
    EXPECT_EQ(host->pointFeature(point)->descriptor, withLowBits(3));
}

TEST_F(ObservedPoint, DescriptorStaysWithoutBinaryDescriptorsAndFailsWithoutObservations)
{
    // This descriptor differs from the point's own, so an unwanted update in the default mode
    // would show.
    observe(2, withLowBits(3));
    updateMapPointDescriptor(settings, world, point);
    EXPECT_EQ(host->pointFeature(point)->descriptor, Descriptor{});

    settings.descriptorMode = MapPointSettings::kBinaryDescriptors;
    FeatureRef unobserved = host->addPointFeature(FeatureRef::kFrameCamera, 1, 0, {0, 0, 1},
                                                  Descriptor{}, {0, 0, 1}, 0, 0);
    EXPECT_THROW(updateMapPointDescriptor(settings, world, unobserved), std::out_of_range);
}

TEST_F(ObservedPoint, NormalIsTheMeanViewingDirectionAndRangeFollowsTheLevel)
{
    observe(1, Descriptor{}, 2);
    observe(2, Descriptor{});
    const auto xy = updateMapPointNormal(world, point);
    // Directions (0, 0, 1) and (-1, 0, 1) / sqrt(2): their bisector lies 22.5 degrees off z.
    const double angle = M_PI / 8.0;
    // The mean is scaled back to unit length: the plain average of the two directions has z =
    // 0.854, while the expected value is cos(22.5°) = 0.924.
    EXPECT_NEAR(xy.first, -std::sin(angle), 1e-12);
    EXPECT_NEAR(xy.second, 0.0, 1e-12);
    EXPECT_NEAR(host->pointFeature(point)->values[2], std::cos(angle), 1e-12);

    refreshMapPoint(settings, world, point);
    // The range comes from the host's observation: distance 2 at level 2 gives 2 * 1.44 = 2.88,
    // and dividing by the last scale gives 2. Frame 2, at distance 2.83 and level 0, would give
    // 2.83 instead.
    EXPECT_NEAR(host->pointFeature(point)->valueB, 2.0 * 1.44, 1e-12);
    EXPECT_NEAR(host->pointFeature(point)->valueA, 2.0, 1e-12);
}

TEST_F(ObservedPoint, UnknownPointsArePassedOverAndBadIndicesRaise)
{
    FeatureRef stale = point;
    // The host frame exists but has no such slot, whereas the second reference names a frame
    // absent from the map; both are passed over quietly.
    stale.slot = 5;
    EXPECT_EQ(updateMapPointNormal(world, stale), std::make_pair(0.0, 0.0));
    EXPECT_NO_THROW(refreshMapPoint(settings, world, stale));
    FeatureRef elsewhere = point;
    elsewhere.frame = FrameId{0, 42};
    EXPECT_NO_THROW(refreshMapPoint(settings, world, elsewhere));

    FeatureMatch broken;
    broken.frameId = FrameId{0, 2};
    broken.feature = point;
    broken.cameraIndex = FeatureRef::kFrameCamera;
    // Frame 2 has no keypoints at this stage, so the index reaches past its lists. Unlike an
    // unknown point, a known point with such an observation raises.
    broken.keypointIndex = 99;
    world.observationIndex.addPointObservation(broken);
    settings.descriptorMode = MapPointSettings::kBinaryDescriptors;
    EXPECT_THROW(refreshMapPoint(settings, world, point), std::out_of_range);
}

} // namespace
