// Lookups and checks on the SLAM data model: FrameId hashing, the keyframe table, velocities of
// a frame, validity tests, pose setting and the first image of a tracker input.

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "slam/records/DataModelHelpers.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/Map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameIdHash;
using bv::slam::Vector3;

// Builds small SLAM records by hand and compares what their methods return with values worked out
// on paper. Frames are made either on the stack or through frameWithId, which gives the shared
// pointer that Map stores; rotationAboutZ supplies poses simple enough to follow by eye. Pose and
// velocity tests depend on call order, since setPose and setLinearVelocity write derived values
// into the camera records at the moment they run. The remaining tests pin defaults, layout,
// precedence and the errors raised for bad indices.
constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();

// A rotation of angle radians about z with a translation.
Pose3d rotationAboutZ(double angle, double tx, double ty, double tz)
{
    // Starting from identity leaves the z row and column at 0, 0, 1, so four entries complete the
    // rotation; m[9] to m[11] hold the translation. At π/2, r(1, 0) is 1 and r(0, 0) is about 0,
    // so body x points along world y.
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(angle);
    pose.r(0, 1) = -std::sin(angle);
    pose.r(1, 0) = std::sin(angle);
    pose.r(1, 1) = std::cos(angle);
    pose.m[9] = tx;
    pose.m[10] = ty;
    pose.m[11] = tz;
    return pose;
}

void expectNear(const Vector3& actual, const Vector3& expected)
{
    // The tolerance is needed because std::cos(M_PI / 2) is about 6e-17 rather than 0, which
    // leaves residue in components expected to vanish.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << "component " << i;
}

std::shared_ptr<Frame> frameWithId(uint64_t session, uint64_t index)
{
    auto frame = std::make_shared<Frame>();
    frame->id = {session, index};
    return frame;
}

TEST(FrameIds, HashIsTheCantorPairingOfTheWords)
{
    struct Case {
        uint64_t w0, w1;
        size_t hash;
    };
    // The pairing is (w0 + w1)(w0 + w1 + 1) / 2 + w1 in wrapping 64-bit arithmetic. {2, 3} gives 5
    // · 6 / 2 + 3 = 18 while {3, 2} gives 15 + 2 = 17, so swapping the words changes the hash.
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {2, 3, 18}, {3, 2, 17},
        // Both words all ones: sum −2, product (−2)(−1) = 2, halved 1, plus −1 wraps to 0.
        {~uint64_t(0), ~uint64_t(0), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrameIdHash()(FrameId{c.w0, c.w1}), c.hash) << c.w0 << ", " << c.w1;
    EXPECT_NE(FrameId({1, 2}), FrameId({2, 1}));
    // The first word decides the order, so a large second word does not lift {1, 9} above {2, 0}.
    EXPECT_LT(FrameId({1, 9}), FrameId({2, 0}));
}

TEST(MatchRecords, LayoutDefaultsAndMake)
{
    const FeatureMatch unset;
    EXPECT_FALSE(unset.frameId.isValid());
    EXPECT_EQ(unset.feature.camera, 2147483647);
    EXPECT_EQ(unset.feature.detection, 2147483647);
    EXPECT_EQ(unset.feature.slot, -1);
    EXPECT_EQ(unset.cameraIndex, 2147483647);
    EXPECT_EQ(unset.keypointIndex, 2147483647);
    EXPECT_EQ(unset.provisional + unset.outlier + unset.matchTag + unset.depthState, 0);
    // These offsets pin the byte layout: a new or wider field that shifts either member fails
    // here, even if code using the names still compiles.
    EXPECT_EQ(offsetof(FeatureMatch, cameraIndex), 48u);
    EXPECT_EQ(offsetof(FeatureMatch, depthState), 68u);

    FeatureRef feature;
    feature.frame = {7, 8};
    feature.camera = FeatureRef::kFrameCamera;
    feature.detection = 12;
    feature.slot = 3;
    // The keypoint index sits in the high 32 bits and the camera index in the low 32, so this word
    // unpacks to keypoint 41 of camera 2, and location() has to pack the same word again.
    const uint64_t location = (uint64_t(41) << 32) | 2u;
    // The trailing 1, 9 and 2 land in provisional, outlier and depthState; matchTag is not passed
    // and stays 0.
    const FeatureMatch match = FeatureMatch::make({5, 6}, location, feature, 1, 9, 2);
    EXPECT_EQ(match.frameId, FrameId({5, 6}));
    EXPECT_EQ(match.feature, feature);
    EXPECT_EQ(match.cameraIndex, 2);
    EXPECT_EQ(match.keypointIndex, 41);
    EXPECT_EQ(match.location(), location);
    EXPECT_EQ(match.provisional, 1);
    EXPECT_EQ(match.outlier, 9);
    EXPECT_EQ(match.matchTag, 0);
    EXPECT_EQ(match.depthState, 2);
}

TEST(KeyframeTable, FindsInsertsRemovesAndShares)
{
    bv::slam::Map map;
    EXPECT_FALSE(map.findFrameShared(FrameId()));
    EXPECT_FALSE(map.insert(nullptr));
    EXPECT_FALSE(map.insert(std::make_shared<Frame>())); // unset id

    // The two ids mirror each other, so {1, 1} below shares its index with one and its session
    // with the other. A lookup that compared only one word would wrongly find a frame.
    const auto a = frameWithId(0, 1);
    const auto b = frameWithId(1, 0);
    EXPECT_TRUE(map.insert(a));
    EXPECT_TRUE(map.insert(b));
    EXPECT_FALSE(map.insert(frameWithId(0, 1))); // id taken
    EXPECT_EQ(map.frameCount(), 2u);
    EXPECT_FALSE(map.findFrameShared(FrameId()));
    EXPECT_FALSE(map.findFrameShared({1, 1}));

    std::shared_ptr<Frame> found = map.findFrameShared({0, 1});
    EXPECT_EQ(found, a);
    // Counted after the lookup, so it includes the share that found holds. Erasing must then drop
    // exactly one owner, the table's own.
    const long owners = a.use_count();
    EXPECT_TRUE(map.eraseFrame({0, 1}));
    EXPECT_FALSE(map.eraseFrame({0, 1}));
    EXPECT_EQ(a.use_count(), owners - 1); // the found pointer keeps the frame alive
    EXPECT_FALSE(map.findFrameShared({0, 1}));

    int visited = 0;
    // The counter matters because the check inside the callback would pass unnoticed if the
    // callback did not run.
    map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
        EXPECT_EQ(frame, b);
        ++visited;
    });
    EXPECT_EQ(visited, 1);
    map.clear();
    EXPECT_EQ(map.frameCount(), 0u);
}

TEST(KeyframeTable, CopiesAreDeep)
{
    bv::slam::Map map;
    for (uint64_t i = 0; i < 20; ++i)
        ASSERT_TRUE(map.insert(frameWithId(3, i)));
    map.findFrameShared({3, 4})->keyframeStatus = 2;

    const bv::slam::Map copy(map);
    ASSERT_EQ(copy.frameCount(), 20u);
    for (uint64_t i = 0; i < 20; ++i) {
        const auto original = map.findFrameShared({3, i});
        const auto copied = copy.findFrameShared({3, i});
        ASSERT_TRUE(copied);
        EXPECT_NE(copied, original);
        EXPECT_EQ(copied->id, original->id);
    }
    // Changing the original after the copy shows two things at once: the copy took over the value
    // 2, and it no longer shares the frame that now holds 3.
    map.findFrameShared({3, 4})->keyframeStatus = 3;
    EXPECT_EQ(copy.findFrameShared({3, 4})->keyframeStatus, 2);
}

TEST(FrameVelocities, SensorVelocityAddsTheSpinAtTheLeverArm)
{
    Frame frame;
    // The translation must not enter any velocity; only the quarter turn does.
    frame.pose = rotationAboutZ(M_PI / 2, 4.0, 5.0, 6.0);
    frame.linearVelocity = {0.5, 0.0, 0.25};
    frame.angularVelocity = {0.0, 0.0, 1.0};

    expectNear(frame.angularVelocityInWorld(), {0.0, 0.0, 1.0});
    // Zero lever arm (a sensor turned but not moved): the body's velocity.
    expectNear(frame.sensorVelocityInWorld(rotationAboutZ(0.3, 0.0, 0.0, 0.0)),
               frame.linearVelocity);
    // Sensor 1 m along body x: in the world along +y; ω × r = z × y = −x.
    const Pose3d bodyFromSensor = rotationAboutZ(0.0, 1.0, 0.0, 0.0);
    // The argument maps body to sensor, hence the inverse. The spin contributes −1 along x, so 0.5
    // − 1 = −0.5, and the z part stays 0.25.
    expectNear(frame.sensorVelocityInWorld(bodyFromSensor.inversed()), {-0.5, 0.0, 0.25});

    // A body spinning about body x while turned: R·ω is world y.
    frame.angularVelocity = {2.0, 0.0, 0.0};
    expectNear(frame.angularVelocityInWorld(), {0.0, 2.0, 0.0});
}

TEST(FrameVelocities, CameraRecordsFollowTheBody)
{
    Frame frame;
    frame.cameras.resize(2);
    frame.cameras[0].bodyFromCamera = Pose3d::identity();
    frame.cameras[1].bodyFromCamera = rotationAboutZ(0.0, 0.0, 1.0, 0.0);
    frame.setPose(Pose3d::identity());
    // The spin has to be set before setLinearVelocity, which stores the camera velocities as it
    // runs; with no spin they would come out as (1, 0, 0).
    frame.angularVelocity = {0.0, 0.0, 1.0};
    // Every camera record takes the velocity of the point the sensor pose places: here camera 1.
    frame.setLinearVelocity({1.0, 0.0, 0.0}, frame.cameras[1].bodyFromCamera.inversed());
    expectNear(frame.linearVelocity, {1.0, 0.0, 0.0});
    expectNear(frame.cameras[0].linearVelocity, {0.0, 0.0, 0.0}); // z × y = −x cancels
    expectNear(frame.cameras[1].linearVelocity, {0.0, 0.0, 0.0});
}

TEST(FramePoses, SetPoseUpdatesInverseCamerasAndListeners)
{
    // Shared ownership is what lets the listeners receive a pointer to this very frame.
    auto frame = std::make_shared<Frame>();
    frame->cameras.resize(1);
    frame->cameras[0].bodyFromCamera = rotationAboutZ(0.0, 0.1, 0.0, 0.0);
    std::shared_ptr<Frame> seen;
    int calls = 0;
    frame->poseListeners = std::make_shared<bv::slam::PoseListenerList>();
    frame->poseListeners->push_back([&](const std::shared_ptr<Frame>& f) {
        seen = f;
        ++calls;
    });

    const Pose3d pose = rotationAboutZ(0.5, 1.0, 2.0, 3.0);
    frame->setPose(pose);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, frame);
    const Pose3d roundTrip = frame->pose * frame->inversePose;
    // World from body times body from camera: the camera's 0.1 offset is turned by 0.5 rad, which
    // puts it near (1.088, 2.048, 3).
    const Pose3d cameraPose = pose * frame->cameras[0].bodyFromCamera;
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(roundTrip.m[i], Pose3d::identity().m[i], 1e-12);
        EXPECT_NEAR(frame->cameras[0].cameraPose.m[i], cameraPose.m[i], 1e-12);
        EXPECT_NEAR(frame->cameras[0].inverseCameraPose.m[i], cameraPose.inversed().m[i], 1e-12);
    }
    // A frame that no shared pointer holds hands its listeners an empty pointer.
    Frame plain;
    // Both frames use one listener list, so the count goes on from 1 to 2, and seen has to change
    // from the first frame to empty.
    plain.poseListeners = frame->poseListeners;
    plain.setPose(pose);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(seen);
}

TEST(FrameCameras, ReferenceCameraAndKeypointSetsByIndex)
{
    Frame frame;
    // Comparing addresses proves that a reference to the member comes back, not a copy.
    EXPECT_EQ(&frame.detectedKeypointsOfCamera(Frame::kFrameCamera), &frame.detectedKeypoints);
    EXPECT_THROW(frame.detectedKeypointsOfCamera(0), std::out_of_range);
    frame.cameras.resize(3);
    // A new camera record does not have role 0, so no reference is found yet.
    EXPECT_EQ(frame.referenceCameraIndex(), -1);
    frame.cameras[0].cameraRole = 0;
    // With two records in role 0 the later one wins, which is why 1 is expected and not 0.
    frame.cameras[1].cameraRole = 0;
    EXPECT_EQ(frame.referenceCameraIndex(), 1);
    EXPECT_EQ(&frame.detectedKeypointsOfCamera(2), &frame.cameras[2].detectedKeypoints);
    EXPECT_THROW(frame.detectedKeypointsOfCamera(3), std::out_of_range);
    // A negative index is an error too; the frame's own keypoints are reached through kFrameCamera
    // alone.
    EXPECT_THROW(frame.detectedKeypointsOfCamera(-1), std::out_of_range);
}

TEST(ValidityTests, NaNAndBiasChecks)
{
    struct NaNCase {
        double v[3];
        bool hasNaN;
    };
    const NaNCase nanCases[] = {
        {{0.0, 1.0, 2.0}, false},        {{kNaNValue, 1.0, 2.0}, true},
        {{0.0, kNaNValue, 2.0}, true},   {{0.0, 1.0, kNaNValue}, true},
        {{INFINITY, -1.0, 0.0}, false},
    };
    for (const NaNCase& c : nanCases)
        EXPECT_EQ(bv::hasNaN3d(c.v), c.hasNaN) << c.v[0] << " " << c.v[1] << " " << c.v[2];

    // The record becomes valid only once the gyroscope, accelerometer and gravity x components
    // have all been set, and a NaN in one of them revokes it.
    bv::slam::ImuBiases biases;
    EXPECT_FALSE(biases.isValid());
    biases.gyroBias[0] = 0.0;
    biases.accelBias[0] = 0.0;
    EXPECT_FALSE(biases.isValid());
    biases.gravity[0] = 0.0;
    EXPECT_TRUE(biases.isValid()); // only the x components are tested
    biases.accelBias[0] = kNaNValue;
    EXPECT_FALSE(biases.isValid());
}

TEST(TrackerInputs, FirstAvailableFrameInOrder)
{
    bv::TrackerInputSample input;
    EXPECT_FALSE(bv::slam::firstAvailableFrame(input));
    // An empty input yields a reference to one shared empty pointer. It cannot lie inside the
    // input, or the reference taken from the temporary would differ and dangle.
    EXPECT_EQ(&bv::slam::firstAvailableFrame(input),
              &bv::slam::firstAvailableFrame(bv::TrackerInputSample()));

    auto multi = std::make_shared<bv::MultiCameraColorFrame>();
    const auto camera0 = std::make_shared<ColorFrameData>();
    const auto camera1 = std::make_shared<ColorFrameData>();
    multi->addCamera(camera0);
    multi->addCamera(camera1);
    multi->setCurrentCameraIndex(1);
    input.multiCameraFrame = multi;
    EXPECT_EQ(bv::slam::firstAvailableFrame(input), camera1);
    // The setter accepts an index one past the last camera; the error appears only when the frame
    // is looked up.
    multi->setCurrentCameraIndex(2);
    EXPECT_THROW(bv::slam::firstAvailableFrame(input), std::out_of_range);

    // The multi-camera index is still out of range here, so the absence of a throw shows that the
    // second colour frame is taken before the multi-camera frame is consulted.
    input.secondColourFrame = std::make_shared<ColorFrameData>();
    EXPECT_EQ(bv::slam::firstAvailableFrame(input), input.secondColourFrame);
    input.colourFrame = std::make_shared<ColorFrameData>();
    EXPECT_EQ(bv::slam::firstAvailableFrame(input), input.colourFrame);
}

} // namespace
