// Frame queries and setters: reference and stereo cameras, gravity and velocity across the camera
// records, the median scene depth and the cached keypoint positions.

#include "slam/records/Frame.h"
#include "slam/records/ImagePyramidSetup.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;
using bv::slam::KeypointSet;
using bv::slam::Vector3;

constexpr int32_t kFrameCamera = Frame::kFrameCamera;

// The translation sits in elements 9 to 11, after the nine rotation values.
Pose3d translation(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// +90 degrees about z: camera x onto body y.
Pose3d quarterTurnAboutZ()
{
    Pose3d pose = Pose3d::identity();
    // The rotation is stored column by column: elements 0 to 2 are the image of x, here (0, 1, 0),
    // and elements 3 to 5 the image of y, here (-1, 0, 0). Reading them as rows would turn the
    // other way.
    pose.m[0] = 0.0;
    pose.m[1] = 1.0;
    pose.m[3] = -1.0;
    pose.m[4] = 0.0;
    return pose;
}

void expectVector(const Vector3& actual, const Vector3& expected)
{
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << i;
}

TEST(FrameQueries, ReferenceAndStereoCameras)
{
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> records; // role, camera kind
        // The index of the last record with role 0: in the second case records 1 and 2 both have
        // it and 2 is expected. A frame with no records answers with its own camera, while one
        // that has records but none of role 0 answers -1.
        int32_t reference;
        // The last record of kind 2 whatever its role, or -1 when there is none.
        int32_t lastStereo;
    };
    const std::vector<Case> cases = {
        {{}, kFrameCamera, -1},
        {{{1, 2}, {0, 3}, {0, 3}}, 2, 0},
        {{{0, 2}, {1, 2}, {1, 3}}, 0, 1},
        {{{1, 3}, {1, 1}}, -1, -1},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        Frame frame;
        for (const auto& [role, kind] : cases[c].records) {
            FrameImageData record;
            record.cameraRole = role;
            record.cameraKind = kind;
            frame.cameras.push_back(record);
        }
        EXPECT_EQ(frame.referenceCameraIndex(), cases[c].reference) << c;
        EXPECT_EQ(frame.lastStereoCameraIndex(), cases[c].lastStereo) << c;
    }
}

TEST(FrameQueries, GravityIsExpressedInEachCamera)
{
    Frame frame;
    frame.cameras.resize(2);
    // Set before the gravity, because setGravityInBody is the call that turns the direction into
    // each camera's coordinates.
    frame.cameras[0].bodyFromCamera = quarterTurnAboutZ();
    frame.cameras[1].bodyFromCamera = translation(1, 2, 3);
    frame.setGravityInBody({1, 0, 0});
    expectVector(frame.gravityDirection, {1, 0, 0});
    // The camera's y axis points along body -x, so body (1, 0, 0) reads as (0, -1, 0) in the
    // camera. The second camera is only shifted, and a shift does not change a direction.
    expectVector(frame.cameras[0].gravityDirection, {0, -1, 0});
    expectVector(frame.cameras[1].gravityDirection, {1, 0, 0});
}

TEST(FrameQueries, BodyVelocityFromACameraVelocity)
{
    Frame frame;
    frame.cameras.resize(2);
    // Needed first: the pose turns the lever arm into the world. Without it the arm would stay (1,
    // 0, 0) and the spin term would point along y.
    frame.setPose(quarterTurnAboutZ());
    frame.angularVelocity = {0, 0, 1};
    // The camera sits 1 m along body x: world lever arm (0, 1, 0), spin (0,0,1)x(0,1,0) = (-1,0,0).
    const Pose3d cameraFromBody = translation(1, 0, 0).inversed();
    frame.setLinearVelocityFromCamera({1, 2, 3}, cameraFromBody);
    // Body velocity is the camera velocity less the spin term: (1, 2, 3) - (-1, 0, 0) = (2, 2, 3).
    // The camera records keep the velocity that was given.
    expectVector(frame.linearVelocity, {2, 2, 3});
    for (const FrameImageData& record : frame.cameras)
        expectVector(record.linearVelocity, {1, 2, 3});
    // The camera velocity implied by the body velocity is the one given.
    expectVector(frame.sensorVelocityInWorld(cameraFromBody), {1, 2, 3});
}

// The positions are built on first use and then shared. The keypoint count is what tells the set
// that its array is out of date.
TEST(FrameQueries, PositionCachesFollowTheKeypointCount)
{
    KeypointSet set;
    set.keypoints.resize(2);
    set.keypoints[0].x = 1.5f;
    set.keypoints[0].y = 2.5f;
    set.keypoints[0].octave = 3;
    const auto first = set.keypointPositions();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].x, 1.5f);
    EXPECT_EQ((*first)[0].y, 2.5f);
    EXPECT_EQ((*first)[0].level, 3);
    EXPECT_EQ(set.keypointPositions(), first); // unchanged count: the same array

    // Code that edits positions in place therefore goes on reading the old ones until the count
    // changes, as the next line expects.
    set.keypoints[0].x = 9.0f; // a change of values alone keeps the cache
    EXPECT_EQ((*set.keypointPositions())[0].x, 1.5f);
    set.keypoints.resize(3);
    const auto rebuilt = set.keypointPositions();
    EXPECT_NE(rebuilt, first);
    ASSERT_EQ(rebuilt->size(), 3u);
    EXPECT_EQ((*rebuilt)[0].x, 9.0f);
    // The rebuild makes a new array and leaves the old one alone, so a reader that holds the
    // earlier pointer is not disturbed.
    EXPECT_EQ(first->size(), 2u); // an earlier holder keeps its array

    set.secondaryKeypoints.resize(2);
    set.secondaryKeypoints[0] = bv::KeyPoint(4.0f, 5.0f, 7.0f, 0.0f, 0.0f);
    // A size of 0 marks a keypoint without a partner in the second image. Its entry is kept as NaN
    // with level -1, so indices still line up with the keypoints.
    set.secondaryKeypoints[1] = bv::KeyPoint(6.0f, 7.0f, 0.0f, 0.0f, 0.0f); // no size
    const auto second = set.secondImagePositions();
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0].x, 4.0f);
    EXPECT_EQ((*second)[0].level, 0);
    EXPECT_TRUE(std::isnan((*second)[1].x) && std::isnan((*second)[1].y));
    EXPECT_EQ((*second)[1].level, -1);

    set.releaseCaches();
    EXPECT_FALSE(set.handleB || set.handleC || set.handleD);
    set.reserve(50);
    // Reserving changes the capacity only; no descriptors are added.
    EXPECT_GE(set.descriptors.capacity(), 50u);
    EXPECT_GE(set.secondaryDescriptors.capacity(), 50u);
}

// A viewer at the origin observes points owned by a second frame, the anchor, which stands 1 m
// further along z. Depth in the viewer is thus the world z, and a mix-up with the anchor's own
// coordinates shows as an error of 1 m.
class MedianDepth : public ::testing::Test
{
protected:
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<Frame> anchor = std::make_shared<Frame>();
    std::shared_ptr<Frame> viewer = std::make_shared<Frame>();

    void SetUp() override
    {
        anchor->id = FrameId{0, 1};
        anchor->setPose(translation(0, 0, 1)); // points 1 m further from the viewer
        viewer->id = FrameId{0, 2};
        viewer->setPose(Pose3d::identity());
        // Both frames must be in the map, since an observation names the viewer by id and the
        // landmark through its owner.
        ASSERT_TRUE(world.map.insert(anchor));
        ASSERT_TRUE(world.map.insert(viewer));
    }

    // A map point of the anchor at body depth z, observed by the viewer.
    FeatureRef observedPoint(double z)
    {
        // The position is passed in world coordinates: the anchor stands at z = 1, so its body
        // depth z becomes z + 1.
        const FeatureRef ref = anchor->addPointFeature(kFrameCamera, 0, 0, {0.0, 0.0, z + 1.0},
                                                       {}, {0, 0, 1}, 0.1, 10.0);
        // The landmark alone is not enough. The median goes through the observations recorded for
        // the viewer, so each point needs an entry here.
        world.observationIndex.addPointObservation(
            FeatureMatch::make(viewer->id, 0, ref, 0, 0, FeatureMatch::kNoDepth));
        return ref;
    }
};

TEST_F(MedianDepth, TakesTheUpperMiddleDepth)
{
    EXPECT_TRUE(std::isnan(world.medianDepthInFrame(*viewer))); // no observations
    // Added out of order, so the result depends on ordering the depths. World depths 1, 2, 3 and 4
    // give 3, the entry at index 4 / 2, and not the mean of the middle two, 2.5.
    for (const double z : {4.0, 1.0, 3.0, 2.0})
        observedPoint(z - 1.0); // body z of the anchor: world z = that + 1
    EXPECT_NEAR(world.medianDepthInFrame(*viewer), 3.0, 1e-12);
}

TEST_F(MedianDepth, FeaturesThatLeftTheMapAreSkipped)
{
    const FeatureRef gone = observedPoint(5.0);
    const FeatureRef kept = observedPoint(1.0);
    // Only the landmark goes; its observation stays in the index and has to be passed over. The
    // world depths are 6 and 2, so if the removed one still counted, the upper middle would be 6.
    anchor->removePointFeature(gone);
    EXPECT_NEAR(world.medianDepthInFrame(*viewer), 2.0, 1e-12);
    anchor->removePointFeature(kept);
    EXPECT_TRUE(std::isnan(world.medianDepthInFrame(*viewer)));
    observedPoint(1.0);
    // A stronger form of the same situation: the observation now names an owner that can no longer
    // be found, and the answer must again be NaN.
    ASSERT_TRUE(world.map.eraseFrame(anchor->id)); // the anchor frame itself is gone
    EXPECT_TRUE(std::isnan(world.medianDepthInFrame(*viewer)));
}

} // namespace

namespace {

// Mode 1 holds only while the live frame is in the map with a non-zero status. Otherwise fallback
// 1 gives mode 2, fallback 0 gives 2 or 0 depending on the switch, and any other fallback leaves
// mode 1. Modes 0 and 2 are not touched.
TEST(LiveFrameConfiguration, FrontEndModeFallsBackOutsideTheMap)
{
    // The states differ in one thing at a time: kOutsideMap has status 2 but is not inserted,
    // kStatusZero is inserted with status 0, and kMapKeyframe has both.
    enum Live { kNone, kOutsideMap, kStatusZero, kMapKeyframe };
    struct Case {
        const char* name;
        int32_t mode, fallback;
        bool fallbackSwitch;
        Live live;
        int32_t expected;
    };
    const Case cases[] = {
        {"mode 0 is left alone", 0, 1, false, kOutsideMap, 0},
        {"mode 2 is left alone", 2, 0, false, kOutsideMap, 2},
        {"a map keyframe keeps mode 1", 1, 1, false, kMapKeyframe, 1},
        {"fallback 1 outside the map", 1, 1, false, kOutsideMap, 2},
        {"fallback 1 with status 0", 1, 1, false, kStatusZero, 2},
        {"fallback 1 without a live frame", 1, 1, false, kNone, 2},
        {"fallback 0 with the switch", 1, 0, true, kOutsideMap, 2},
        {"fallback 0 without the switch", 1, 0, false, kOutsideMap, 0},
        {"another fallback keeps mode 1", 1, 5, true, kOutsideMap, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.frontEndMode = c.mode;
        // These accessors return references into the configuration, so a value is stored by
        // assigning to the call.
        config.frontEndFallbackMode() = c.fallback;
        config.frontEndFallbackSwitch() = c.fallbackSwitch;
        bv::slam::World world(config);
        // With kNone the slot itself stays unset, so the adjustment must cope with a missing slot
        // as well as an unsuitable frame.
        if (c.live != kNone) {
            auto frame = std::make_shared<Frame>();
            frame->id = FrameId{1, 4};
            frame->keyframeStatus = c.live == kStatusZero ? 0 : 2;
            if (c.live != kOutsideMap)
                world.map.insert(frame);
            world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
            world.liveFrameSlot->frame = frame;
        }
        // Returns an adjusted copy. The checks below confirm that the source keeps its mode and
        // that an unrelated setting comes through unchanged.
        const bv::SparseConfig adjusted = config.adjustedForLiveFrame(world);
        EXPECT_EQ(adjusted.frontEndMode, c.expected);
        EXPECT_EQ(config.frontEndMode, c.mode); // the original is untouched
        EXPECT_EQ(adjusted.gridCellWidth, config.gridCellWidth);
    }
}

} // namespace

namespace {

// Guards the mapping from extractor settings to the pyramid builder's fields. The flags are a mix
// of true and false, so many ways of swapping two of them would show.
TEST(ImagePyramidSetup, TheFirstExtractorsSettingsInTheirPlaces)
{
    bv::SparseConfig config;
    bv::ExtractorSettings& e = config.primaryExtractor;
    e.pyramidLevels = 5;
    e.scaleFactor = 1.5f;
    e.option38 = true;
    e.switch1 = false;
    e.switch6 = true;
    e.switch4 = false;
    e.option906 = false;
    const bv::PyramidBuilder::Config c = bv::slam::imagePyramidConfig(config);
    EXPECT_EQ(c.levels, 5);
    EXPECT_EQ(c.scaleFactor, 1.5f);
    EXPECT_TRUE(c.smoothBaseLevel);
    EXPECT_TRUE(c.smoothLevels);
    EXPECT_FALSE(c.measuredScale);
    EXPECT_TRUE(c.alternativeOption);
    EXPECT_FALSE(c.resizeLevels);
    EXPECT_FALSE(c.triangleKernel);
    // Nothing in this test sets these three, so they pin the fixed values the setup fills in.
    EXPECT_EQ(c.kind, 0u);
    EXPECT_EQ(c.extraParam1, 1);
    EXPECT_EQ(c.extraParam2, 10);

    // The builder is the CPU one and builds the configured levels.
    const auto builder = bv::slam::makePyramidBuilder(config);
    // The cast gives null for any other kind of builder, and the assertion stops the test before
    // the builder is used.
    ASSERT_NE(dynamic_cast<const bv::CpuPyramidBuilder*>(builder.get()), nullptr);
    auto image = std::make_shared<CameraImage>();
    // Large enough for five levels at factor 1.5: the last is smaller by 1.5⁴ ≈ 5.06, which still
    // leaves about 12 x 9 pixels.
    image->allocate8bit(64, 48);
    std::vector<bv::PyramidLevel> levels;
    builder->build(image, levels);
    EXPECT_EQ(levels.size(), 5u);
}

} // namespace
