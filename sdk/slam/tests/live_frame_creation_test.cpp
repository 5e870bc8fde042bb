// The live frame of each input sample: its FrameId and session, the pooled live slot, the
// extrinsics taken over while the device rests, the intensity table, and the assembly from the
// input (camera set-ups, pose prior, biases, gravity, level scales, grid and the depth registered
// on the secondary queue).

#include "slam/frontend/LiveFrameCreation.h"
#include "slam/world/LiveFrameAssembly.h"

#include "slam/records/SparseConfig.h"
#include "slam/world/PosePrediction.h"
#include "slam/world/World.h"

#include "live_input_fixture.h"
#include "slam_record_fixtures.h"

#include "base/dispatch/DispatchQueue.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace live_frame_creation_test {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::World;

constexpr int32_t kCreationWidth = 64;
constexpr int32_t kCreationHeight = 48;
using bv::slam::kNaN;
using livetest::kInstantTimingKind;

Pose3d translation(double x, double y, double z) { return slamtest::poseAt(0.0, x, y, z); }

Pose3f translationF(float x, float y, float z)
{
    return translation(double(x), double(y), double(z)).toFloat();
}

std::shared_ptr<ColorFrameData> payload(float x, double time = 5.0)
{
    return livetest::colourPayload(
        KV::Intrinsics(kCreationWidth, kCreationHeight, 50.0f, 50.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0), x, time);
}

std::shared_ptr<bv::MultiCameraColorFrame> rig(int cameras)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    for (int i = 0; i < cameras; ++i)
        frame->addCamera(payload(0.1f * float(i)));
    return frame;
}

std::unique_ptr<World> makeCreationWorld(const bv::SparseConfig& config = bv::SparseConfig())
{
    return std::make_unique<World>(config);
}

const Frame& liveFrame(const World& world) { return *world.liveFrameSlot->frame; }

TEST(LiveFrameCreation, FrameIdsOfTheSessionAndRecycledSlots)
{
    const bv::SparseConfig config;
    auto world = makeCreationWorld();
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(world->sessionId, 0u);
    ASSERT_EQ(world->imuChains.count(0), 1u);
    EXPECT_EQ(world->sessionStates.count(0), 1u);
    EXPECT_EQ(liveFrame(*world).id, (FrameId{0, 0}));
    bv::slam::LiveFrameSlot* first = world->liveFrameSlot.get();
    first->matchesA.resize(3);

    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(liveFrame(*world).id, (FrameId{0, 1}));
    EXPECT_EQ(world->liveFrameSlot->frameState, config.trackingStateInit);
    // The replaced slot went back to the pool reset; the next frame gets it again.
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(world->liveFrameSlot.get(), first);
    EXPECT_TRUE(world->liveFrameSlot->matchesA.empty());
    EXPECT_EQ(liveFrame(*world).id, (FrameId{0, 2}));

    // With two sessions known and none open, the new one is 2.
    auto later = makeCreationWorld();
    later->imuChains[0] = std::make_shared<bv::slam::ImuIntervalChain>();
    later->imuChains[1] = std::make_shared<bv::slam::ImuIntervalChain>();
    later->nextFrameIndex = 40;
    bv::slam::createLiveFrame(config, later.get());
    EXPECT_EQ(later->sessionId, 2u);
    EXPECT_EQ(liveFrame(*later).id, (FrameId{2, 40}));
    EXPECT_EQ(later->imuChains.size(), 3u);

    // The previous frame's status is the new frame's starting status.
    auto tracked = makeCreationWorld();
    tracked->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    tracked->previousFrameSlot->frame = std::make_shared<Frame>();
    tracked->previousFrameSlot->frame->trackingStatus = 2;
    bv::slam::createLiveFrame(config, tracked.get());
    EXPECT_EQ(liveFrame(*tracked).trackingStatus, 2);
    EXPECT_THROW(bv::slam::createLiveFrame(config, nullptr), std::invalid_argument);
}

TEST(LiveFrameCreation, StationaryResetCopiesTheFilterPoseWithinTheDistance)
{
    struct Case {
        const char* name;
        bool enabled;
        double distance; // |B|
        bool poseNaN;
        bool copied;
    };
    const Case cases[] = {
        {"at the limit", true, 0.5, false, true},
        {"beyond the limit", true, 0.5000001, false, false},
        {"a NaN pose", true, 0.1, true, false},
        {"switched off", false, 0.1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.stationaryReset() = c.enabled;
        config.stationaryResetDistance() = 0.5;
        auto world = makeCreationWorld();
        const Pose3d filterPose = c.poseNaN ? Pose3d() : translation(0.01, 0.02, 0.03);
        world->setFilterState(filterPose, true, {0.0, 0.0, 0.0}, {0.0, c.distance, 0.0});
        bv::slam::createLiveFrame(config, world.get());
        const Pose3d& extrinsics = world->inertialState.imuFromColor;
        EXPECT_EQ(!extrinsics.hasNaN() && extrinsics.m[11] == 0.03, c.copied);
        EXPECT_EQ(world->inertialState.sensorPoseMode == 1, c.copied);
    }
}

TEST(LiveFrameCreation, IntensityTableIsBuiltOnceFromTheLiveImage)
{
    std::vector<uint8_t> table;
    ASSERT_TRUE(bv::slam::buildIntensityTable(bv::slam::kIntensityTransferSrgb, 0, table));
    ASSERT_EQ(table.size(), 256u);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[10], 1); // 10/255 / 12.92 · 255 = 0.77
    EXPECT_EQ(table[255], 255);
    // BT.709 above a black level of 16 follows its own curve.
    ASSERT_TRUE(bv::slam::buildIntensityTable(bv::slam::kIntensityTransferBt709, 16, table));
    for (const int i : {0, 10, 20, 21, 128, 200, 255}) {
        const double v = i / 255.0;
        const double linear = v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 2.2222223);
        const double expected = std::min(255.0, linear * 255.0 * (255.0 - 16.0) / 255.0 + 16.0);
        EXPECT_NEAR(table[size_t(i)], expected, 0.5 + 1e-3) << i;
    }
    EXPECT_EQ(table[0], 16);
    EXPECT_FALSE(bv::slam::buildIntensityTable(0, 0, table));

    // Through the creation: intensity mode 2 takes the live image's kind once.
    bv::SparseConfig config;
    config.intensityMode = bv::slam::kIntensityModeLinearTable;
    config.cameraSetup() = 1;
    config.autoSetupOverride = 2;
    for (const int32_t kind : {2, 7}) {
        SCOPED_TRACE(kind);
        auto world = makeCreationWorld();
        auto colour = payload(0.0f);
        colour->metadata.setToneCurveKind(kind);
        colour->metadata.setBlackLevel(0);
        colour->setMetadata(colour->metadata);
        world->frameInput.colorFrame = colour;
        bv::slam::createLiveFrame(config, world.get());
        EXPECT_EQ(world->intensityTransferKind, kind);
        EXPECT_EQ(world->intensityTable.size(), kind == 2 ? 256u : 0u);
        // Not tried again, even when a later image has a kind with a table.
        colour->metadata.setToneCurveKind(1);
        colour->setMetadata(colour->metadata);
        bv::slam::createLiveFrame(config, world.get());
        EXPECT_EQ(world->intensityTransferKind, kind);
        EXPECT_EQ(world->intensityTable.size(), kind == 2 ? 256u : 0u);
    }
}

TEST(LiveFrameAssembly, CameraSetUpsGiveTheirFrames)
{
    struct Case {
        int32_t setup;
        int32_t fallback; // autoSetupOverride: what set-up 1 becomes without a reference keyframe
        int32_t cameraKind;
        size_t records;
        bool image;
    };
    const Case cases[] = {
        {0, 0, 1, 0, true}, // the colour frame with depth
        {1, 2, 3, 0, true}, // one image (fallback 2 keeps set-up 1)
        {1, 1, 2, 0, true}, // no reference keyframe: set-up 1 falls back to the stereo pair
        {1, 0, 1, 0, true}, // ... or to the colour frame
        {2, 0, 2, 0, true}, // the stereo pair
        {3, 0, 2, 3, true}, // one record per camera
        {7, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setup << " fallback " << c.fallback);
        bv::SparseConfig config;
        config.cameraSetup() = c.setup;
        config.autoSetupOverride = c.fallback;
        auto world = makeCreationWorld();
        world->frameInput.colorFrame = c.setup <= 1 ? payload(0.0f) : nullptr;
        world->frameInput.multiCameraColorFrame = rig(3);
        bv::slam::createLiveFrame(config, world.get());
        const Frame& f = liveFrame(*world);
        EXPECT_EQ(f.id, (FrameId{0, 0}));
        EXPECT_EQ(f.cameraKind, c.cameraKind);
        EXPECT_EQ(f.cameras.size(), c.records);
        EXPECT_EQ(bool(f.primaryImage), c.image);
        if (c.cameraKind == 2 && c.records == 0) {
            EXPECT_NEAR(f.secondaryExtrinsics[0], -0.1f, 1e-6);
        }
        if (c.cameraKind == 1) { // the values after the exposure window
            EXPECT_EQ(f.primaryMetadata.cameraSettings[0], 0.0f);
        }
    }
    // Set-up 1 without a colour frame takes camera multiCameraIndex of the rig.
    bv::SparseConfig config;
    config.cameraSetup() = 1;
    config.autoSetupOverride = 2;
    config.multiCameraIndex() = 2;
    auto world = makeCreationWorld();
    world->frameInput.multiCameraColorFrame = rig(3);
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(liveFrame(*world).primaryMetadata.cameraPose[0], 0.2f);
    config.multiCameraIndex() = 5;
    EXPECT_THROW(bv::slam::createLiveFrame(config, world.get()), std::out_of_range);
    world->frameInput.multiCameraColorFrame.reset();
    EXPECT_THROW(bv::slam::createLiveFrame(config, world.get()), std::invalid_argument);
}

TEST(LiveFrameAssembly, PosePriorBySelector)
{
    bv::slam::FrameInput input;
    input.posePrior = translationF(1, 0, 0);
    input.poseB = translationF(0, 2, 0);
    input.poseC = translationF(0, 0, 3);
    struct Case {
        uint8_t kind;
        int32_t selector;
        bool defined;
        double x, y, z;
    };
    const Case cases[] = {
        {0, 0, true, 1, 2, 0},  // P · B
        {0, 1, true, 1, 0, 0},  // P
        {0, 4, true, 1, 0, 0},
        {0, 2, true, 1, 2, -3}, // P · C⁻¹ · B
        {0, 3, false, 0, 0, 0},
        {1, 3, true, 1, 0, 0}, // kinds 1, 2, 3 and 6: the prior itself
        {6, 0, true, 1, 0, 0},
        {4, 0, false, 0, 0, 0},
        {255, 1, false, 0, 0, 0}, // unset
    };
    for (const Case& c : cases) {
        input.poseSelector = c.selector;
        const Pose3d prior = bv::slam::posePriorOf(input, c.kind);
        SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " selector " << c.selector);
        ASSERT_EQ(!prior.hasNaN(), c.defined);
        if (c.defined) {
            EXPECT_NEAR(prior.m[9], c.x, 1e-6);
            EXPECT_NEAR(prior.m[10], c.y, 1e-6);
            EXPECT_NEAR(prior.m[11], c.z, 1e-6);
        }
    }
    // Through the assembly the flag is set even when the prior is NaN.
    bv::SparseConfig config;
    auto world = makeCreationWorld();
    world->frameInput = input;
    world->frameInput.hasImages = true;
    bv::slam::createLiveFrame(config, world.get()); // poseCameraKind unset
    EXPECT_TRUE(liveFrame(*world).hasPosePrior);
    EXPECT_TRUE(liveFrame(*world).pose.hasNaN());
    world->poseCameraKind = 1;
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(liveFrame(*world).pose.m[9], 1.0);
}

TEST(LiveFrameAssembly, BiasesGravityAndLevelScales)
{
    // The filter's biases for a tracked frame when asked; a NaN time leaves them unset.
    for (const double time : {3.0, kNaN}) {
        bv::SparseConfig config;
        config.biasesFromFilterState = true;
        auto world = makeCreationWorld();
        world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->previousFrameSlot->frame = std::make_shared<Frame>();
        world->previousFrameSlot->frame->trackingStatus = 2;
        bv::slam::ImuBiases biases;
        biases.gyroBias = {0.01, 0.0, 0.0};
        biases.accelBias = {0.1, 0.0, 0.0};
        biases.gravity = {0.0, 0.0, -9.81};
        world->setExternalBiases(biases, time);
        bv::slam::createLiveFrame(config, world.get());
        EXPECT_EQ(liveFrame(*world).imuBiases.gyroBias[0] == 0.01, !std::isnan(time));
    }

    // The input's gravity, and the pyramid's level scales.
    bv::SparseConfig config;
    config.primaryExtractor.pyramidLevels = 3;
    config.primaryExtractor.scaleFactor = 1.5f;
    auto world = makeCreationWorld();
    world->frameInput.gravity = {0.0f, -1.0f, 0.0f};
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(liveFrame(*world).gravityDirection, (bv::slam::Vector3{0.0, -1.0, 0.0}));
    EXPECT_EQ(liveFrame(*world).levelScales, (std::vector<double>{1.0, 1.5, 2.25}));
    EXPECT_EQ(bv::slam::pyramidLevelScales(1, 1.2f), std::vector<double>{1.0});
    EXPECT_TRUE(bv::slam::pyramidLevelScales(0, 1.2f).empty());
}

TEST(LiveFrameAssembly, InertialCheckOrientsGravityByThePredictionOnly)
{
    bv::SparseConfig config;
    config.checkFrameInertial = true;
    config.posePredictionPolicy = 0; // the previous frame's pose
    auto world = makeCreationWorld();
    // A session with a gravity estimate, a previous frame turned 90° about x.
    world->sessionId = 0;
    bv::slam::SessionState session;
    session.biases.gravity = {0.0, 0.0, -9.81};
    world->sessionStates.emplace(0, session);
    world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world->previousFrameSlot->frame = std::make_shared<Frame>();
    Pose3d turned = Pose3d::identity();
    turned.m[4] = 0.0;
    turned.m[5] = 1.0;
    turned.m[7] = -1.0;
    turned.m[8] = 0.0;
    world->previousFrameSlot->frame->setPose(turned);
    world->previousFrameSlot->frame->linearVelocity = {0.0, 0.0, 0.0};
    world->previousFrameSlot->frame->trackingStatus = 2;

    // No predictor: the step cannot orient gravity.
    world->posePredictor = nullptr;
    EXPECT_THROW(bv::slam::createLiveFrame(config, world.get()), std::bad_function_call);

    bv::slam::makePosePredictor(config, *world);
    bv::slam::createLiveFrame(config, world.get());
    const Frame& f = liveFrame(*world);
    EXPECT_TRUE(f.pose.hasNaN());
    EXPECT_TRUE(std::isnan(f.linearVelocity[0]));
    EXPECT_EQ(world->liveFrameSlot->poseSource, 0);
    // World gravity −z seen from a body turned +90° about x: along −y of the body.
    EXPECT_NEAR(f.gravityDirection[0], 0.0, 1e-12);
    EXPECT_NEAR(f.gravityDirection[1], -1.0, 1e-12);
    EXPECT_NEAR(f.gravityDirection[2], 0.0, 1e-12);
}

TEST(LiveFrameAssembly, LinesOnlyDetectsNothingButBuildsTheGrid)
{
    bv::SparseConfig config;
    config.cameraSetup() = 1;
    config.autoSetupOverride = 2;
    auto world = makeCreationWorld();
    world->trackedFeatureKinds = 2;
    world->frameInput.colorFrame = payload(0.0f);
    // No extractor: detection would raise; with lines only it never runs.
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_TRUE(liveFrame(*world).detectedKeypoints.keypoints.empty());
    EXPECT_GT(liveFrame(*world).featureGrid.reservedCells(), 0u);

    world->trackedFeatureKinds = 1;
    EXPECT_THROW(bv::slam::createLiveFrame(config, world.get()), std::logic_error);
}

TEST(LiveFrameAssembly, DepthRegistrationOnTheSecondaryQueueIsJoined)
{
    bv::SparseConfig config; // set-up 0: the colour frame with depth
    auto world = makeCreationWorld();
    world->createTaskSlots(false);
    world->frameInput.colorFrame = payload(0.0f);
    auto depth = std::make_shared<DepthFrameData>();
    depth->metadata.intrinsics =
        KV::Intrinsics(kCreationWidth, kCreationHeight, 50.0f, 50.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0);
    depth->metadata.recordedIntrinsics = depth->metadata.intrinsics;
    const float atOrigin[7] = {0, 0, 0, 0, 0, 0, 1};
    depth->metadata.setReference(kInstantTimingKind, atOrigin, false); // not registered yet
    DepthImage& mm = depth->millimeterImage;
    mm.resetTo(kCreationWidth, kCreationHeight);
    for (int y = 0; y < kCreationHeight; ++y)
        for (int x = 0; x < kCreationWidth; ++x)
            reinterpret_cast<float*>(mm.pixels.data() + y * mm.stride)[x] = 1500.0f;
    world->frameInput.primaryFrame = depth;

    // The secondary queue is busy for a while before the registration starts.
    cxx_dispatch_async(world->secondaryQueue, 0,
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    bv::slam::createLiveFrame(config, world.get());
    const Frame& f = liveFrame(*world);
    ASSERT_TRUE(f.depthFrame);
    EXPECT_NE(f.depthFrame, depth); // the registered copy
    const DepthImage& registered = f.depthFrame->millimeterImage;
    ASSERT_EQ(registered.width, kCreationWidth);
    const float centre =
        reinterpret_cast<const float*>(registered.pixels.data() + 24 * registered.stride)[32];
    EXPECT_NEAR(centre, 1500.0f, 1.0f);
    EXPECT_TRUE(f.depthFrame->metadata.isRegisteredTo(kInstantTimingKind));

    // A depth frame registered to the colour camera already is taken as it is.
    depth->metadata.setReference(kInstantTimingKind, atOrigin, true);
    bv::slam::createLiveFrame(config, world.get());
    EXPECT_EQ(liveFrame(*world).depthFrame, depth);
}

} // namespace live_frame_creation_test
