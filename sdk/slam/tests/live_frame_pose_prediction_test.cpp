// The live frame's pose predictors on a moving device with a known trajectory: each policy
// against the true pose, the fallback order when a source is missing, the blend of two IMU
// integrations, rotation-only integration of an incomplete state and the installation of the
// predictor from the configuration.

#include "slam/world/PosePrediction.h"

#include "pose_prediction_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

using bv::slam::FrameId;
using bv::slam::ImuPredictionState;
using predictiontest::angleBetween;
using predictiontest::distanceBetween;
using predictiontest::kRadiansPerDegree;
using predictiontest::Rig;

using bv::slam::kNaN;
// The IMU predictions on the noise-free stream: 1 mm and 0.01°.
constexpr double kImuPositionTolerance = 1e-3;
constexpr double kImuAngleTolerance = 0.01 * kRadiansPerDegree;
constexpr double kImuVelocityTolerance = 5e-3; // m/s

int32_t poseSourceOf(const Rig& rig) { return rig.world->liveFrameSlot->poseSource; }

void runPolicy(Rig& rig, int32_t policy, bool keepRotation = false)
{
    rig.config.posePredictionPolicy = policy;
    bv::slam::makePosePredictor(rig.config, *rig.world);
    rig.world->posePredictor(rig.config, rig.world.get(), keepRotation);
}

void expectSameValues(const Pose3d& a, const Pose3d& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(a.m[i], b.m[i]) << "value " << i;
}

// The body velocity the live frame should get at t.
bv::slam::Vector3 trueBodyVelocity(const Rig& rig, double t)
{
    bv::slam::Frame probe;
    probe.setPose(rig.truePose(t));
    probe.angularVelocity = rig.bodyRate(t);
    probe.setLinearVelocityFromCamera(rig.imuVelocity(t), predictiontest::cameraExtrinsic());
    return probe.linearVelocity;
}

TEST(LiveFramePosePrediction, EachPolicyAgainstTheTruePose)
{
    struct Row {
        const char* name;
        int32_t policy;
        double gyroBias; // rad/s, in the stream and in the biases given
        double positionTolerance;
        double angleTolerance;
    };
    const Row rows[] = {
        // Constant velocity from the two frames before: the stream's curvature over one frame.
        {"motion model", 1, 0.0, 5e-3, 0.3 * kRadiansPerDegree},
        {"IMU from the previous frame", 3, 0.0, kImuPositionTolerance, kImuAngleTolerance},
        {"IMU blend", 4, 0.0, kImuPositionTolerance, kImuAngleTolerance},
        {"IMU from the previous frame, gyroscope bias given", 3, 0.02, kImuPositionTolerance,
         kImuAngleTolerance},
        {"IMU blend, gyroscope bias given", 4, 0.02, kImuPositionTolerance, kImuAngleTolerance},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(predictiontest::movingDevice(row.gyroBias));
        runPolicy(rig, row.policy);
        EXPECT_EQ(poseSourceOf(rig), row.policy);
        const Pose3d truth = rig.truePose(rig.liveTime());
        EXPECT_LT(distanceBetween(rig.live->pose, truth), row.positionTolerance);
        EXPECT_LT(angleBetween(rig.live->pose, truth), row.angleTolerance);
        if (row.policy >= 3) {
            const bv::slam::Vector3 v = trueBodyVelocity(rig, rig.liveTime());
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(rig.live->linearVelocity[k], v[k], kImuVelocityTolerance);
        }
    }
}

// When the pending samples start after the previous frame, the integration takes the session
// chain's samples first; without them it cannot start and the motion model predicts.
TEST(LiveFramePosePrediction, IntegrationReachesBackIntoTheChain)
{
    for (bool chainHoldsSamples : {true, false}) {
        SCOPED_TRACE(chainHoldsSamples ? "chain with samples" : "chain without samples");
        Rig rig;
        // A keyframe interval that closed between the previous and the live frame took the
        // samples before its end out of the pending list.
        const double end = Rig::frameTime(predictiontest::kPreviousIndex) + 0.02;
        auto interval = std::make_shared<bv::slam::ImuInterval>(
            FrameId{predictiontest::kSession, 0}, FrameId{predictiontest::kSession, 99},
            Rig::frameTime(0), end);
        bv::slam::IMUData pending;
        pending.gyroscope = rig.world->imuSamples;
        pending.accelerometer = rig.world->imuSamplesAux;
        interval->fillSamples(pending, false, kNaN);
        ASSERT_GT(pending.firstTime(), Rig::frameTime(predictiontest::kPreviousIndex));
        rig.world->imuSamples = pending.gyroscope;
        rig.world->imuSamplesAux = pending.accelerometer;
        if (!chainHoldsSamples)
            interval->samples().clear();
        ASSERT_TRUE(rig.world->imuChains.at(predictiontest::kSession)->append(interval));

        runPolicy(rig, 3);
        const Pose3d truth = rig.truePose(rig.liveTime());
        if (chainHoldsSamples) {
            EXPECT_EQ(poseSourceOf(rig), 3);
            EXPECT_LT(distanceBetween(rig.live->pose, truth), kImuPositionTolerance);
            EXPECT_LT(angleBetween(rig.live->pose, truth), kImuAngleTolerance);
        } else {
            EXPECT_EQ(poseSourceOf(rig), 1);
        }
    }
}

TEST(LiveFramePosePrediction, PreviousFrameAndExternalPoseAreTakenAsTheyAre)
{
    Rig rig;
    runPolicy(rig, 0);
    EXPECT_EQ(poseSourceOf(rig), 0);
    expectSameValues(rig.live->pose, rig.previous->pose);
    EXPECT_EQ(rig.live->linearVelocity, rig.previous->linearVelocity);

    Rig external;
    external.world->externalPoseF = external.truePose(external.liveTime()).toFloat();
    runPolicy(external, 2);
    EXPECT_EQ(poseSourceOf(external), 2);
    expectSameValues(external.live->pose, external.world->externalPoseF.toPose3d());
    EXPECT_EQ(external.live->linearVelocity, external.previous->linearVelocity);
}

TEST(LiveFramePosePrediction, KeepRotationKeepsTheLiveRotationBitForBit)
{
    Rig rig;
    const Pose3d own = rig.truePose(rig.liveTime() + 0.3);
    rig.live->setPose(own);
    runPolicy(rig, 0, true);
    EXPECT_EQ(std::memcmp(rig.live->pose.m, own.m, 9 * sizeof(double)), 0);
    for (int i = 9; i < 12; ++i)
        EXPECT_EQ(rig.live->pose.m[i], rig.previous->pose.m[i]);
}

// Where a source is missing the predictor falls back; the source says which one set the pose.
TEST(LiveFramePosePrediction, FallbackOrder)
{
    struct Row {
        const char* name;
        int32_t policy;
        std::function<void(Rig&)> damage;
        int32_t expectedSource;
    };
    const Row rows[] = {
        {"IMU without samples: motion model", 3,
         [](Rig& r) {
             r.world->imuSamples.clear();
             r.world->imuSamplesAux.clear();
         },
         1},
        {"IMU without samples nor motion model: previous frame", 3,
         [](Rig& r) {
             r.world->imuSamples.clear();
             r.world->imuSamplesAux.clear();
             r.world->windowSlots.clear();
         },
         0},
        {"IMU ending 2 ms short: motion model", 3,
         [](Rig& r) { r.cutSamplesAt(r.liveTime() - 0.002); }, 1},
        {"IMU ending 0.5 ms short: accepted", 3,
         [](Rig& r) { r.cutSamplesAt(r.liveTime() - 0.0005); }, 3},
        {"IMU without a chain for the session: motion model", 3,
         [](Rig& r) { r.world->imuChains.clear(); }, 1},
        {"motion model over a 1.2 s gap: previous frame", 1,
         [](Rig& r) {
             imutest::setFrameTime(*r.holder,
                                   Rig::frameTime(predictiontest::kPreviousIndex) - 1.2);
         },
         0},
        {"external pose with a NaN: motion model", 2,
         [](Rig& r) { r.world->externalPoseF = Pose3f(); }, 1},
        {"blend with a NaN holder pose: IMU from the previous frame", 4,
         [](Rig& r) { r.holder->setPose(Pose3d()); }, 3},
        {"blend with one window slot: IMU from the previous frame", 4,
         [](Rig& r) { r.world->windowSlots.pop_back(); }, 3},
        {"blend whose integration stops short of the live time: motion model", 4,
         [](Rig& r) { r.cutSamplesAt(r.liveTime() - 0.0005); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.damage(rig);
        runPolicy(rig, row.policy);
        EXPECT_EQ(poseSourceOf(rig), row.expectedSource);
        EXPECT_FALSE(rig.live->pose.hasNaN());
        if (row.expectedSource == 0) {
            expectSameValues(rig.live->pose, rig.previous->pose);
            EXPECT_EQ(rig.live->linearVelocity, rig.previous->linearVelocity);
        }
    }
}

TEST(LiveFramePosePrediction, WithoutPreviousFrameThePoseIsUnset)
{
    for (int32_t policy : {0, 2}) {
        SCOPED_TRACE(policy);
        Rig rig;
        rig.world->previousFrameSlot.reset();
        rig.world->windowSlots.clear();
        runPolicy(rig, policy);
        EXPECT_EQ(poseSourceOf(rig), 0);
        EXPECT_TRUE(rig.live->pose.hasNaN());
        EXPECT_TRUE(std::isnan(rig.live->linearVelocity[0]));
    }
}

// A previous frame that lost tracking has no pose to hand on: every policy that would copy or
// extrapolate it predicts the last tracked pose at rest instead, never a NaN.
TEST(LiveFramePosePrediction, LostPreviousFrameHandsOnTheLastTrackedPose)
{
    for (int32_t policy : {0, 1, 2, 3}) {
        SCOPED_TRACE(policy);
        Rig rig;
        const Pose3d tracked = rig.previous->pose;
        rig.world->lastTrackedPose = tracked;
        rig.previous->setPose(Pose3d());
        rig.world->windowSlots.clear();
        rig.world->imuSamples.clear();
        runPolicy(rig, policy);
        EXPECT_EQ(poseSourceOf(rig), 0);
        expectSameValues(rig.live->pose, tracked);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(rig.live->linearVelocity[k], 0.0);
    }
}

// A relocalised frame starts the motion model afresh: the frame before it holds the pose that
// tracking guessed while lost (here 40 cm off), and extrapolating across the relocalisation would
// throw the next frame as far again. A relocalisation further back changes nothing.
TEST(LiveFramePosePrediction, MotionModelDoesNotExtrapolateAcrossARelocalisation)
{
    {
        SCOPED_TRACE("previous frame relocalised");
        Rig rig;
        Pose3d guessed = rig.holder->pose;
        guessed.m[9] += 0.4;
        rig.holder->setPose(guessed);
        rig.world->previousFrameSlot->relocalised = 1;
        runPolicy(rig, 1);
        // Without a second trusted frame within the gap the previous frame's pose is taken.
        EXPECT_EQ(poseSourceOf(rig), 0);
        expectSameValues(rig.live->pose, rig.previous->pose);
        EXPECT_EQ(bv::slam::recentFramesOf(*rig.world, rig.live.get()).size(), 1u);
    }
    {
        SCOPED_TRACE("frame before the previous one relocalised");
        Rig rig;
        rig.world->windowSlots.front()->relocalised = 1;
        runPolicy(rig, 1);
        EXPECT_EQ(poseSourceOf(rig), 1);
        const Pose3d truth = rig.truePose(rig.liveTime());
        EXPECT_LT(distanceBetween(rig.live->pose, truth), 5e-3);
        EXPECT_LT(angleBetween(rig.live->pose, truth), 0.3 * kRadiansPerDegree);
    }
}

// Without gravity (an incomplete state) the integration gives the rotation only; policy 3 then
// takes the translation from the motion model and keeps the IMU rotation.
// After a relocalisation the prediction keeps the camera moving: two frames relocalised one after
// the other give the velocity between them (a frame before the run, 40 cm off, is still left
// out), and a lone relocalised frame is turned on at the last measured turn rate. Without the
// switch both predict the previous frame standing still.
TEST(LiveFramePosePrediction, MotionGoesOnAfterARelocalisation)
{
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "after relocalisation" : "plain");
        {
            SCOPED_TRACE("run of two relocalised frames");
            Rig rig;
            rig.config.motionModelAfterRelocalisation = after;
            const std::shared_ptr<bv::slam::Frame> guessed =
                rig.frameAt(predictiontest::kPreviousIndex - 2);
            Pose3d off = guessed->pose;
            off.m[9] += 0.4;
            guessed->setPose(off);
            rig.world->windowSlots.push_front(Rig::slotOf(guessed));
            rig.world->windowSlots.back()->relocalised = 1;  // the previous frame
            (*std::next(rig.world->windowSlots.begin()))->relocalised = 1; // the holder
            runPolicy(rig, 1);
            EXPECT_EQ(bv::slam::recentFramesOf(*rig.world, rig.live.get(), after).size(),
                      after ? 2u : 1u);
            if (after) {
                EXPECT_EQ(poseSourceOf(rig), 1);
                const Pose3d truth = rig.truePose(rig.liveTime());
                EXPECT_LT(distanceBetween(rig.live->pose, truth), 5e-3);
                EXPECT_LT(angleBetween(rig.live->pose, truth), 0.3 * kRadiansPerDegree);
            } else {
                EXPECT_EQ(poseSourceOf(rig), 0);
                expectSameValues(rig.live->pose, rig.previous->pose);
            }
        }
        {
            SCOPED_TRACE("lone relocalised frame");
            Rig rig;
            rig.config.motionModelAfterRelocalisation = after;
            rig.world->previousFrameSlot->relocalised = 1;
            const double previousTime = Rig::frameTime(predictiontest::kPreviousIndex);
            rig.world->lastTrackedPose = rig.previous->pose;
            rig.world->lastTrackedTimestamp = previousTime;
            rig.world->lastTrackedTurnRate = rig.bodyRate(previousTime);
            runPolicy(rig, 1);
            EXPECT_EQ(poseSourceOf(rig), 0);
            const Pose3d truth = rig.truePose(rig.liveTime());
            const double stillOff = angleBetween(rig.previous->pose, truth);
            ASSERT_GT(stillOff, 0.1 * kRadiansPerDegree);
            for (int k = 9; k < 12; ++k)
                EXPECT_EQ(rig.live->pose.m[k], rig.previous->pose.m[k]);
            if (after)
                EXPECT_LT(angleBetween(rig.live->pose, truth), 0.25 * stillOff);
            else
                expectSameValues(rig.live->pose, rig.previous->pose);
        }
    }
}

TEST(LiveFramePosePrediction, IncompleteStatePredictsRotationOnly)
{
    Rig rig;
    rig.world->sessionStates.at(predictiontest::kSession).biases.gravity = bv::slam::kNaNVector3;
    ImuPredictionState start;
    start.timestamp = bv::slam::frameTimestamp(*rig.previous);
    start.pose = rig.previous->pose;
    start.velocity = rig.previous->sensorVelocityInWorld(rig.world->inertialState.imuFromColor);
    ImuPredictionState out;
    ASSERT_TRUE(bv::slam::integrateImuToTime(rig.config, *rig.world, rig.world->liveImuBiases(),
                                             start, false, rig.live->id, rig.liveTime(), out));
    EXPECT_EQ(out.timestamp, rig.liveTime());
    const Pose3d truth = rig.truePose(rig.liveTime());
    EXPECT_LT(angleBetween(out.pose, truth), kImuAngleTolerance);
    for (int i = 9; i < 12; ++i)
        EXPECT_TRUE(std::isnan(out.pose.m[i]));
    EXPECT_TRUE(std::isnan(out.velocity[0]));

    runPolicy(rig, 3);
    EXPECT_EQ(poseSourceOf(rig), 3);
    EXPECT_LT(angleBetween(rig.live->pose, truth), kImuAngleTolerance);
    EXPECT_LT(distanceBetween(rig.live->pose, truth), 5e-3); // the motion model's translation
}

TEST(LiveFramePosePrediction, StrictModeTakesTheTranslationFromTheMotionModel)
{
    Rig strict;
    strict.config.predictionStrictMode = true; // the previous frame has no uncertainty block
    runPolicy(strict, 3);
    Rig plain;
    runPolicy(plain, 3);
    Rig motion;
    runPolicy(motion, 1);
    EXPECT_EQ(poseSourceOf(strict), 3);
    EXPECT_EQ(std::memcmp(strict.live->pose.m, plain.live->pose.m, 9 * sizeof(double)), 0);
    for (int i = 9; i < 12; ++i) {
        EXPECT_EQ(strict.live->pose.m[i], motion.live->pose.m[i]);
        EXPECT_NE(strict.live->pose.m[i], plain.live->pose.m[i]);
    }
    EXPECT_EQ(strict.live->linearVelocity, motion.live->linearVelocity);
}

// The integration reports every missing input by false (a predictor then falls back).
TEST(LiveFramePosePrediction, IntegrationFailsWithoutItsInputs)
{
    struct Row {
        const char* name;
        std::function<void(Rig&, ImuPredictionState&)> damage;
    };
    const Row rows[] = {
        {"no chain for the session",
         [](Rig& r, ImuPredictionState&) { r.world->imuChains.clear(); }},
        {"a chain without a first frame",
         [](Rig& r, ImuPredictionState&) {
             r.world->imuChains[predictiontest::kSession] =
                 std::make_shared<bv::slam::ImuIntervalChain>();
         }},
        {"no pending sample",
         [](Rig& r, ImuPredictionState&) {
             r.world->imuSamples.clear();
             r.world->imuSamplesAux.clear();
         }},
        {"a start at the target time",
         [](Rig& r, ImuPredictionState& start) { start.timestamp = r.liveTime(); }},
        {"unknown extrinsics: no rotation",
         [](Rig& r, ImuPredictionState&) { r.world->inertialState.imuFromColor = Pose3d(); }},
        {"a start before every sample",
         [](Rig&, ImuPredictionState& start) { start.timestamp = 99.0; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ImuPredictionState start;
        start.timestamp = bv::slam::frameTimestamp(*rig.previous);
        start.pose = rig.previous->pose;
        start.velocity = rig.previous->sensorVelocityInWorld(rig.world->inertialState.imuFromColor);
        row.damage(rig, start);
        for (bool gravityModel : {false, true}) {
            ImuPredictionState out;
            EXPECT_FALSE(bv::slam::integrateImuToTime(rig.config, *rig.world,
                                                      rig.world->liveImuBiases(), start,
                                                      gravityModel, rig.live->id, rig.liveTime(),
                                                      out))
                << (gravityModel ? "gravity model" : "pre-integration");
        }
    }
}

TEST(LiveFramePosePrediction, GravityModelIntegrationFollowsTheDevice)
{
    Rig rig;
    ImuPredictionState start;
    start.timestamp = bv::slam::frameTimestamp(*rig.previous);
    start.pose = rig.previous->pose;
    start.velocity = rig.previous->sensorVelocityInWorld(rig.world->inertialState.imuFromColor);
    ImuPredictionState out;
    ASSERT_TRUE(bv::slam::integrateImuToTime(rig.config, *rig.world, rig.world->liveImuBiases(),
                                             start, true, rig.live->id, rig.liveTime(), out));
    const Pose3d truth = rig.truePose(rig.liveTime());
    EXPECT_LT(angleBetween(out.pose, truth), 0.1 * kRadiansPerDegree);
    EXPECT_LT(distanceBetween(out.pose, truth), 5e-3);
}

TEST(LiveFramePosePrediction, BlendWeightsAndSphericalInterpolation)
{
    EXPECT_EQ(bv::slam::blendWeightOfPrevious(1.0, 0.9, 0.9), 0.5);
    EXPECT_NEAR(bv::slam::blendWeightOfPrevious(1.0, 0.9, 0.8), 2.0 / 3.0, 1e-15);
    EXPECT_EQ(bv::slam::blendWeightOfPrevious(1.0, 0.9, 1.5), 1.0); // capped

    const auto aboutZ = [](double angle, double x) {
        return Pose3d::fromRotationAndTranslation(
            rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({0.0, 0.0, angle})),
            {x, 0.0, 0.0});
    };
    struct Row {
        double angle1, angle2, w1, expectedAngle;
    };
    const Row rows[] = {
        {0.2, 0.2, 0.3, 0.2},                            // equal rotations: q1 itself
        {0.2, 1.0, 0.5, 0.6},                            // halfway
        {0.2, 3.0, 0.25, 0.25 * 0.2 + 0.75 * 3.0},       // a long way round the short side
        {0.2, -3.0, 0.25, 0.2 + 0.75 * (predictiontest::kTwoPi - 3.2)}, // the shorter arc crosses ±π
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expectedAngle);
        const Pose3d blended =
            bv::slam::blendPoses(aboutZ(row.angle1, 1.0), aboutZ(row.angle2, 3.0), row.w1);
        EXPECT_LT(angleBetween(blended, aboutZ(row.expectedAngle, 0.0)), 1e-12);
        EXPECT_NEAR(blended.m[9], row.w1 * 1.0 + (1.0 - row.w1) * 3.0, 1e-15);
    }
}

TEST(LiveFramePosePrediction, PolicyIsInstalledFromTheConfiguration)
{
    for (int32_t policy = 0; policy <= 4; ++policy) {
        SCOPED_TRACE(policy);
        Rig rig;
        rig.world->externalPoseF = rig.truePose(rig.liveTime()).toFloat();
        runPolicy(rig, policy);
        EXPECT_EQ(poseSourceOf(rig), policy);
    }

    Rig rig;
    rig.config.posePredictionPolicy = 5;
    try {
        bv::slam::makePosePredictor(rig.config, *rig.world);
        FAIL() << "an unknown policy was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("posePredictionPolicy"), std::string::npos);
    }
    EXPECT_THROW(rig.world->posePredictor(rig.config, rig.world.get(), false),
                 std::bad_function_call);
}

TEST(LiveFramePosePrediction, CameraVelocityIsTheInverseOfTheSensorVelocity)
{
    Rig rig;
    bv::slam::Frame frame = *rig.previous;
    frame.cameras.resize(2);
    const bv::slam::Vector3 sensor = {0.4, -0.1, 0.25};
    frame.setLinearVelocityFromCamera(sensor, predictiontest::cameraExtrinsic());
    const bv::slam::Vector3 back = frame.sensorVelocityInWorld(predictiontest::cameraExtrinsic());
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(back[k], sensor[k], 1e-15);
        EXPECT_NE(frame.linearVelocity[k], sensor[k]); // the lever arm turns
    }
    for (const auto& camera : frame.cameras)
        EXPECT_EQ(camera.linearVelocity, sensor);

    // A sensor at the body origin needs no angular velocity.
    frame.angularVelocity = bv::slam::kNaNVector3;
    frame.setLinearVelocityFromCamera(sensor, Pose3d::identity());
    EXPECT_EQ(frame.linearVelocity, sensor);
}

} // namespace
