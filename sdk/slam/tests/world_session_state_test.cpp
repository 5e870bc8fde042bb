// The World's per-session inertial entries: the plausibility limits, storing and propagating
// biases, the gravity estimate across sessions, the frame reference counts and the one-time
// extrinsics set-up from the device calibration.

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/mesh/BigMesh.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using bv::slam::FrameId;
using bv::slam::ImuBiases;
using bv::slam::SessionState;
using bv::slam::Vector3;
using bv::slam::World;

using bv::slam::kNaN;
constexpr World::SessionId kSessionSession = 4;

std::unique_ptr<World> makeSessionWorld()
{
    const bv::SparseConfig config;
    return std::make_unique<World>(config);
}

// A World with an open session kSessionSession and a live frame of it.
std::unique_ptr<World> worldWithSession()
{
    auto world = makeSessionWorld();
    world->sessionId = kSessionSession;
    // liveImuBiases and the other live accessors look the session up by sessionId and throw when
    // it has no entry, so the entry has to be opened along with the id.
    world->sessionStates.emplace(kSessionSession, SessionState());
    world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world->liveFrameSlot->frame = bv::slam::makeSharedFrame();
    world->liveFrameSlot->frame->id = FrameId{kSessionSession, 7};
    return world;
}

std::shared_ptr<bv::slam::Frame> addKeyframe(World& world, const FrameId& id)
{
    auto frame = bv::slam::makeSharedFrame();
    // The id has to be set before the insert, because lookups such as imuBiasesOf find the frame
    // by it.
    frame->id = id;
    EXPECT_TRUE(world.map.insert(frame));
    return frame;
}

// The three arguments share one type, so swapping them still compiles. The order is gyroscope
// bias, accelerometer bias, gravity.
ImuBiases biasesWith(const Vector3& gyro, const Vector3& accel, const Vector3& gravity)
{
    ImuBiases biases;
    biases.gyroBias = gyro;
    biases.accelBias = accel;
    biases.gravity = gravity;
    return biases;
}

// The World reads the cameras' extrinsics from the process-wide calibration registry.
class WorldSessionState : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own scope object
    // around the calibrations it publishes.
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(WorldSessionState, PlausibilityLimits)
{
    // This is 15 degrees in radians. The limit itself is already rejected, as the first row shows.
    const double limit = 0.2617993877991494;
    const Vector3 ok = {0.0, 0.0, 0.0};
    const Vector3 gravity = {0.0, 0.0, 9.81};
    struct Row {
        const char* what;
        ImuBiases biases;
        bool within;
    };
    // Gravity must differ from 9.81 by less than 1 in length, whatever its direction: 9.0 along y
    // passes, while 8.81 and 10.81 do not. A vector with a NaN passes even beside a 100, because a
    // NaN length compares false with a limit. Turning the check round to "length < limit" would
    // reject those rows, and with them a state that has not been estimated yet.
    const Row rows[] = {
        {"gyroscope bias at the limit", biasesWith({limit, 0.0, 0.0}, ok, gravity), false},
        {"gyroscope bias just below", biasesWith({0.26, 0.0, 0.0}, ok, gravity), true},
        {"huge gyroscope bias with a NaN", biasesWith({100.0, kNaN, 0.0}, ok, gravity), true},
        {"accelerometer bias of norm 3", biasesWith(ok, {0.0, 3.0, 0.0}, gravity), false},
        {"accelerometer bias of norm 2.9", biasesWith(ok, {0.0, 2.9, 0.0}, gravity), true},
        {"gravity 8.81", biasesWith(ok, ok, {0.0, 0.0, 8.81}), false},
        {"gravity 10.81", biasesWith(ok, ok, {0.0, 0.0, -10.81}), false},
        {"gravity 9.0", biasesWith(ok, ok, {0.0, 9.0, 0.0}), true},
        {"gravity with a NaN", biasesWith(ok, ok, {kNaN, 0.0, 100.0}), true},
        {"nothing estimated", ImuBiases{}, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(World::isImuStateWithinLimits(row.biases), row.within) << row.what;
}

TEST_F(WorldSessionState, RejectedStoreLeavesTheEntry)
{
    auto world = worldWithSession();
    bv::slam::ImuUncertainty uncertainty;
    uncertainty.values.fill(0.5);
    uncertainty.block.fill(0.25);
    const ImuBiases good = biasesWith({0.01, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 0.0, 9.8});
    ASSERT_TRUE(world->storeSessionImuState(kSessionSession, good, uncertainty));
    const SessionState& entry = world->sessionStates.at(kSessionSession);
    EXPECT_EQ(entry.biases.accelBias[0], 0.1);
    EXPECT_EQ(entry.uncertainty.block[35], 0.25);

    const ImuBiases badAccel = biasesWith({0.01, 0.0, 0.0}, {5.0, 0.0, 0.0}, {0.0, 0.0, 9.8});
    bv::slam::ImuUncertainty other;
    other.values.fill(9.0);
    EXPECT_FALSE(world->storeSessionImuState(kSessionSession, badAccel, other));
    EXPECT_EQ(entry.biases.accelBias[0], 0.1);
    EXPECT_EQ(entry.uncertainty.values[0], 0.5);
    EXPECT_FALSE(entry.biasesPerFrame);

    // Within the limits but without an entry: the standard message, nothing inserted.
    try {
        // The lookup has to throw instead of using operator[], which would quietly open an entry
        // for a session that does not exist.
        world->storeSessionImuState(99, good, uncertainty);
        FAIL() << "a missing session must raise";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
    }
    EXPECT_EQ(world->sessionStates.count(99), 0u);
    // Out of the limits, nothing is looked up.
    EXPECT_FALSE(world->storeSessionImuState(99, badAccel, uncertainty));
}

TEST_F(WorldSessionState, MissingSessionRaisesTheStandardMessage)
{
    auto world = makeSessionWorld();
    EXPECT_EQ(world->sessionCount(), 0);
    // Runs one call and requires std::out_of_range with the exact text. ADD_FAILURE records a call
    // that returns normally and lets the remaining calls run.
    const auto expectMissing = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "a missing session must raise";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid unordered_map<K, T> key");
        }
    };
    // No session has been opened, so the live accessors find no entry for the World's current
    // sessionId either.
    expectMissing([&] { world->liveImuBiases(); });
    expectMissing([&] { world->liveTimeOffset(); });
    expectMissing([&] { world->liveTimeOffsetEstimate(); });
    expectMissing([&] { world->sessionStateById(3); });
    expectMissing([&] { world->biasesPerFrame(3); });
    expectMissing([&] { world->imuBiasesOf(FrameId{3, 1}); });
    expectMissing([&] { world->propagateLiveBiasesToKeyframes(bv::SparseConfig()); });
    // None of the failed lookups may leave an entry behind, or the next call for that session
    // would succeed with NaN values.
    EXPECT_TRUE(world->sessionStates.empty());

    // clearBiasesPerFrame opens the entry it needs.
    world->clearBiasesPerFrame(3);
    // The same query threw a few lines above. It now answers false because the entry exists.
    EXPECT_FALSE(world->biasesPerFrame(3));
}

TEST_F(WorldSessionState, PropagationMovesTheBiasesIntoEveryFrame)
{
    auto world = worldWithSession();
    const ImuBiases stored = biasesWith({0.01, 0.02, 0.03}, {0.1, 0.2, 0.3}, {0.0, 0.0, 9.81});
    world->sessionStates.at(kSessionSession).biases = stored;
    // A keyframe of an older session gets them as well.
    const auto keyframe = addKeyframe(*world, FrameId{kSessionSession, 2});
    const auto older = addKeyframe(*world, FrameId{1, 5});
    auto windowSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    // This frame is reachable through its window slot only, not through the map. The slots without
    // a frame check that the propagation skips them instead of dereferencing null.
    windowSlot->frame = bv::slam::makeSharedFrame();
    world->windowSlots.push_back(windowSlot);
    world->windowSlots.push_back(std::make_shared<bv::slam::LiveFrameSlot>()); // no frame
    world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();

    // The accessor returns a reference, and comparing addresses shows which object answers: the
    // session's entry before the propagation, the live frame's own biases after it.
    EXPECT_EQ(&world->liveImuBiases(), &world->sessionStates.at(kSessionSession).biases);
    world->propagateLiveBiasesToKeyframes(bv::SparseConfig());

    const SessionState& entry = world->sessionStates.at(kSessionSession);
    EXPECT_TRUE(entry.biasesPerFrame);
    // The biases move instead of being copied. The entry and its uncertainty go back to NaN, so a
    // reader that ignores biasesPerFrame gets NaN and not an outdated estimate.
    EXPECT_TRUE(std::isnan(entry.biases.gyroBias[0]) && std::isnan(entry.biases.gravity[2]));
    EXPECT_TRUE(std::isnan(entry.uncertainty.values[8]) && std::isnan(entry.uncertainty.block[0]));
    for (const auto& frame : {keyframe, older, windowSlot->frame, world->liveFrameSlot->frame})
        EXPECT_EQ(frame->imuBiases.accelBias[1], 0.2);
    EXPECT_EQ(&world->liveImuBiases(), &world->liveFrameSlot->frame->imuBiases);
    EXPECT_EQ(&world->imuBiasesOf(keyframe->id), &keyframe->imuBiases);
    // Once biases are kept per frame, a frame id that cannot be found has no biases to fall back
    // on, so the lookup throws even though the session has an entry.
    EXPECT_THROW(world->imuBiasesOf(FrameId{kSessionSession, 99}), std::out_of_range);

    // Without a live frame the entry answers again.
    world->liveFrameSlot->frame.reset();
    // The per-frame flag is still set here. The missing live frame alone makes the accessor fall
    // back to the entry, which now holds NaN.
    EXPECT_EQ(&world->liveImuBiases(), &entry.biases);
    world->clearBiasesPerFrame(kSessionSession);
    EXPECT_FALSE(world->liveBiasesPerFrame());
}

TEST_F(WorldSessionState, GravityFallsBackToTheNewestOlderSession)
{
    auto world = worldWithSession();
    // Opens a session's IMU chain at the given first frame. The fallback reads that frame's biases
    // when the session keeps them per frame.
    const auto chainFrom = [&](World::SessionId session, uint64_t firstIndex) {
        auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
        chain->start(FrameId{session, firstIndex});
        world->imuChains[session] = chain;
    };
    EXPECT_TRUE(std::isnan(world->gravityEstimate()[0]));

    // The live session (4) has no gravity; session 2 keeps it in its entry, session 3 in its
    // first keyframe, session 1 has one too but is older.
    chainFrom(kSessionSession, 0);
    chainFrom(1, 0);
    chainFrom(2, 0);
    // The gravities of 1, 2 and 3 name the session they come from. They are far from 9.81, so
    // gravityEstimate evidently returns them without applying the plausibility limits.
    world->sessionStates[1].biases.gravity = {0.0, 0.0, 1.0};
    world->sessionStates[2].biases.gravity = {0.0, 0.0, 2.0};
    EXPECT_EQ(world->sessionCount(), 3);
    EXPECT_EQ(world->gravityEstimate()[2], 2.0);

    chainFrom(3, 5);
    // With biasesPerFrame set, the value has to come from the keyframe at the chain's start. That
    // start is index 5, so a lookup that assumed index 0 would miss it. Session 3 then beats
    // session 2 because it is newer.
    world->sessionStates[3].biasesPerFrame = true;
    addKeyframe(*world, FrameId{3, 5})->imuBiases.gravity = {0.0, 0.0, 3.0};
    EXPECT_EQ(world->gravityEstimate()[2], 3.0);

    // A chain without a first frame is skipped.
    world->imuChains[5] = std::make_shared<bv::slam::ImuIntervalChain>();
    world->sessionStates[5].biases.gravity = {0.0, 0.0, 5.0};
    EXPECT_EQ(world->gravityEstimate()[2], 3.0);

    // The live gravity wins.
    world->sessionStates.at(kSessionSession).biases.gravity = {0.0, 0.0, 9.0};
    EXPECT_EQ(world->gravityEstimate()[2], 9.0);
}

// Each frame has separate counts per kind of user, and it is unreferenced when none of them is
// above zero. Releasing down to zero keeps the entry, which is how collectUnreferencedFrames can
// still report the frame.
TEST_F(WorldSessionState, FrameReferenceCounts)
{
    auto world = makeSessionWorld();
    const FrameId a{1, 1}, b{1, 2}, c{1, 3};
    world->addOptimisationRef(a);
    world->addOptimisationRef(a);
    world->releaseOptimisationRef(a);
    EXPECT_TRUE(world->isFrameReferenced(a));
    world->releaseOptimisationRef(a);
    EXPECT_FALSE(world->isFrameReferenced(a));

    // A release without an entry changes nothing; one below zero counts as unreferenced.
    world->releaseTriangulationRef(b);
    EXPECT_EQ(world->frameReferenceCounts.count(b), 0u);
    world->addTriangulationRef(b);
    world->releaseTriangulationRef(b);
    world->releaseTriangulationRef(b);
    // Index 0 counts triangulation references. One add and two releases leave it at -1, so the
    // test for being referenced must be "above zero" and not "not zero".
    EXPECT_EQ(world->frameReferenceCounts.at(b)[0], -1);
    EXPECT_FALSE(world->isFrameReferenced(b));

    // The keyframe-task reference is taken once per frame.
    world->addKeyframeTaskRef(c);
    world->addKeyframeTaskRef(c);
    // Index 2 is the keyframe-task count. It stays at 1 after two adds, so the single release
    // further down is enough to free the frame.
    EXPECT_EQ(world->frameReferenceCounts.at(c)[2], 1);
    EXPECT_TRUE(world->isFrameReferenced(c));

    // The vector starts with an unrelated id to show that the call replaces the contents instead
    // of appending. Frame c is still held, which leaves a and b, in an order that is not fixed.
    std::vector<FrameId> unreferenced = {FrameId{9, 9}};
    world->collectUnreferencedFrames(unreferenced);
    ASSERT_EQ(unreferenced.size(), 2u);
    EXPECT_TRUE((unreferenced[0] == a && unreferenced[1] == b) ||
                (unreferenced[0] == b && unreferenced[1] == a));
    world->releaseKeyframeTaskRef(c);
    EXPECT_FALSE(world->isFrameReferenced(c));
}

TEST_F(WorldSessionState, ExternalInputsAndSwitches)
{
    auto world = makeSessionWorld();
    Pose3d pose = Pose3d::identity();
    world->setFilterState(pose, true, {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0});
    EXPECT_TRUE(world->filterStateB.flag);
    EXPECT_EQ(world->filterStateB.vectorB[2], 6.0);
    EXPECT_EQ(world->filterPoseA.m[0], 1.0);
    world->setExternalBiases(biasesWith({0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 9.8}), 12.5);
    EXPECT_EQ(world->externalBiasesTime, 12.5);
    EXPECT_EQ(world->externalBiases.gyroBias[0], 0.1);
    world->setImuChainsEnabled(false);
    world->setTrackingReferenceEnabled(false);
    world->setMatchingEnabled(false);
    EXPECT_FALSE(world->imuChainsEnabled || world->trackingReferenceEnabled ||
                 world->matchingEnabled);
}

// The extrinsics set-up, one World per camera kind, against calibrations published to every
// slot with the slot's number as the translation's x.
TEST_F(WorldSessionState, ExtrinsicsFromTheCalibrationSlotOfTheCameraKind)
{
    // With x equal to the slot number, the translation read back tells which slot was used. Small
    // integers are exact in float, so the result can be compared for equality.
    for (int32_t slot = 0; slot < DeviceCalibrationRegistry::kSlotCount; ++slot) {
        DeviceCalibrationRecord record;
        record.slot = slot;
        record.kind = kImuExtrinsicsRecordKind;
        record.firstPose = Pose3f::fromTranslation(float(slot), 0.0f, 0.0f);
        DeviceCalibrationRegistry::instance().publish(record);
    }
    struct Row {
        uint8_t kind;
        double expectedX; // NaN: the device model's defaults
    };
    // The camera kind is not the slot number: kind 6 reads slot 5, and kinds 1 and 7 share slot 2.
    // Kind 4 ends with the defaults although every slot has been published.
    const Row rows[] = {{0, 0.0}, {3, 3.0}, {4, kNaN}, {6, 5.0}, {1, 2.0}, {7, 2.0}};
    bv::SparseConfig config;
    config.imuNoise1IntervalConstant = true;
    for (const Row& row : rows) {
        auto world = makeSessionWorld();
        auto colour = std::make_shared<ColorFrameData>();
        colour->metadata.cameraKind = row.kind;
        colour->metadata.deviceModelIndex = -1;
        world->frameInput.colorFrame = colour;
        world->refreshExtrinsicsFromCalibration(config);
        const bv::slam::InertialState& state = world->inertialState;
        // NaN is never equal to itself, so the row's marker has to be recognised with isnan.
        if (std::isnan(row.expectedX)) {
            // An unknown model: the fixed rotation, no translation, not valid.
            EXPECT_EQ(state.sensorPoseMode, 0) << int(row.kind);
            EXPECT_EQ(state.imuFromColor.r(0, 1), -1.0);
            EXPECT_EQ(state.imuFromColor.r(2, 2), -1.0);
            EXPECT_EQ(state.imuFromColor.m[9], 0.0);
        } else {
            EXPECT_EQ(state.sensorPoseMode, 1) << int(row.kind);
            EXPECT_EQ(state.imuFromColor.m[9], row.expectedX) << int(row.kind);
        }
        // Priors: 0.02² rad² and 0.4² m² per axis, then the second block.
        EXPECT_NEAR(state.noiseVariances1[0], 0.0004, 1e-15);
        EXPECT_NEAR(state.noiseVariances1[5], 0.16, 1e-15);
        EXPECT_NEAR(state.noiseVariances2[3], 0.015 * 0.015, 1e-15);
        EXPECT_TRUE(state.noise1IntervalConstant);
        // The refresh clears the pending flag even when it had to use the defaults, so it is not
        // repeated for later frames.
        EXPECT_FALSE(world->extrinsicsRefreshPending);
    }
}

// A rig's camera other than the first composes the calibration with its pose in the rig.
TEST_F(WorldSessionState, ExtrinsicsOfARigCamera)
{
    DeviceCalibrationRecord record;
    record.slot = kSlotMakerFamilyB; // the slot of camera kinds without their own
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::fromTranslation(2.0f, 0.0f, 0.0f);
    DeviceCalibrationRegistry::instance().publish(record);

    auto rig = std::make_shared<bv::MultiCameraColorFrame>();
    for (float x : {0.0f, 0.5f}) {
        auto camera = std::make_shared<ColorFrameData>();
        camera->metadata.cameraKind = 1;
        // The seven values are the position followed by a quaternion with its scalar part last,
        // here the identity. Only x differs between the two cameras.
        const float pose[7] = {x, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        std::copy(pose, pose + 7, camera->metadata.cameraPose);
        rig->addCamera(camera);
    }
    bv::SparseConfig config;
    config.cameraSetup() = 1;
    // Index 1 selects the camera at x = 0.5. With both rotations the identity, the translations
    // add up: 2.0 from the calibration plus 0.5 from the rig gives 2.5.
    config.multiCameraIndex() = 1;
    auto world = makeSessionWorld();
    world->frameInput.multiCameraColorFrame = rig;
    world->refreshExtrinsicsFromCalibration(config);
    EXPECT_EQ(world->inertialState.sensorPoseMode, 1);
    EXPECT_NEAR(world->inertialState.imuFromColor.m[9], 2.5, 1e-6);

    // The first camera, or another camera set-up, takes the calibration as it is.
    config.multiCameraIndex() = 0;
    auto first = makeSessionWorld();
    first->frameInput.multiCameraColorFrame = rig;
    first->refreshExtrinsicsFromCalibration(config);
    EXPECT_NEAR(first->inertialState.imuFromColor.m[9], 2.0, 1e-6);
}

TEST_F(WorldSessionState, ExtrinsicsRefreshRunsOnceAndLoadsTheReferenceMesh)
{
    // mkdtemp writes the final name over the X characters, so the path has to be a writable array
    // and not a pointer to a literal.
    char directory[] = "/tmp/world_mesh_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    // The extension is in capitals to check that the choice of mesh reader ignores case.
    const std::string path = std::string(directory) + "/reference.PLY";
    bv::BigMesh box;
    box.addBox({0.0f, 0.0f, 1.0f}, {0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f});
    ASSERT_TRUE(box.writePly(path, true));

    bv::SparseConfig config;
    config.referenceMeshPath() = path;
    auto world = makeSessionWorld(); // no colour frame at all: kind unknown, no time
    world->refreshExtrinsicsFromCalibration(config);
    ASSERT_TRUE(world->mesh);
    // A box has 8 corners, and its 6 sides are split into two triangles each, which makes 12
    // faces.
    EXPECT_EQ(world->mesh->vertexCount(), 8);
    EXPECT_EQ(world->mesh->faceCount(), 12);
    EXPECT_TRUE(std::isnan(world->extrinsicsTimestamp));

    // Not pending any more: a second call changes nothing.
    world->inertialState.sensorPoseMode = 42;
    world->refreshExtrinsicsFromCalibration(config);
    EXPECT_EQ(world->inertialState.sensorPoseMode, 42);

    // A path that is neither PLY nor OBJ leaves an empty mesh.
    config.referenceMeshPath() = std::string(directory) + "/reference.stl";
    // A new World is needed because the first one no longer has a refresh pending. The mesh object
    // must exist even though nothing was loaded, so that having a path always yields a mesh to
    // query.
    auto other = makeSessionWorld();
    other->refreshExtrinsicsFromCalibration(config);
    ASSERT_TRUE(other->mesh);
    EXPECT_EQ(other->mesh->vertexCount(), 0);

    // rmdir removes only an empty directory, so the mesh file has to go first.
    std::remove(path.c_str());
    rmdir(directory);
}

} // namespace
