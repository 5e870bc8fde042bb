// The World's gyroscope rotation integration between two times against the generator's analytic
// camera rotation, its coverage and step-length failures, and the bias checks.

#include "slam/records/ImuBiasChecks.h"
#include "slam/world/World.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using bv::slam::ImuBiases;
using bv::slam::World;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr uint64_t kGyroSession = 3;
const double kTwoDegrees = 2.0 * M_PI / 180.0;

// The camera sits 2 degrees off the IMU about a slanted axis; the few centimetres of translation
// must not affect a result that is rotation only.
Pose3d smallExtrinsic()
{
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(kTwoDegrees, Eigen::Vector3d(0.3, 1.0, -0.5).normalized())
            .toRotationMatrix();
    BVMatrix3<double> m;
    Eigen::Map<Eigen::Matrix3d>(m.m) = r;
    return Pose3d::fromRotationAndTranslation(m, {0.02, -0.01, 0.03});
}

// A World whose live frame belongs to a session with an empty chain, holding the samples as its
// pending ones.
std::unique_ptr<World> worldWith(const std::vector<ImuEventValues>& gyro,
                                 const std::vector<ImuEventValues>& accel, const Pose3d& extrinsic)
{
    bv::SparseConfig config;
    auto world = std::make_unique<World>(config);
    world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world->liveFrameSlot->frame = bv::slam::makeSharedFrame();
    // The session id is the key into imuChains and has to match the entry added below; without one
    // integrateGyroRotation raises std::out_of_range. The chain stays empty, so the pending
    // samples are the sole source of rates.
    world->liveFrameSlot->frame->id.w0 = kGyroSession;
    world->liveFrameSlot->frame->id.w1 = 7;
    world->imuChains[kGyroSession] = std::make_shared<bv::slam::ImuIntervalChain>();
    world->imuSamples = gyro;
    world->imuSamplesAux = accel;
    world->inertialState.imuFromColor = extrinsic;
    return world;
}

Eigen::Matrix3d rotationOf(const Pose3d& pose)
{
    return Eigen::Map<const Eigen::Matrix3d>(pose.m);
}

TEST(GyroRotationIntegration, MatchesTheTrueCameraRotation)
{
    VisualInertialSettings settings;
    settings.duration = 2.0;
    settings.imuFromCamera = smallExtrinsic();
    settings.gyroBias[1] = 0.02;
    const VisualInertialGenerator generator(settings);
    auto world = worldWith(generator.gyroscope(), generator.accelerometer(),
                           settings.imuFromCamera);
    world->liveFrameSlot->frame->imuBiases.gyroBias = {0.0, 0.02, 0.0};

    const double ta = settings.startTime + 0.5123;
    const double tb = ta + 0.5;
    double q[4] = {0, 0, 0, 0};
    ASSERT_TRUE(world->integrateGyroRotation(ta, tb, q, false));
    const Eigen::Quaterniond result(q[3], q[0], q[1], q[2]);
    // Transposing the first rotation gives the turn from the camera at ta to the camera at tb,
    // expressed in the axes of ta. Swapping the two would compare with the inverse.
    const Eigen::Matrix3d truth =
        rotationOf(generator.cameraPoseAt(ta)).transpose() * rotationOf(generator.cameraPoseAt(tb));
    EXPECT_LT(result.angularDistance(Eigen::Quaterniond(truth)), 1e-4);
    EXPECT_GT(Eigen::AngleAxisd(truth).angle(), 0.05); // the interval does turn

    // Without the bias correction the result is off by about 0.02 rad/s · 0.5 s.
    world->liveFrameSlot->frame->imuBiases.gyroBias = bv::slam::kNaNVector3;
    // A NaN bias does not make the call fail: it integrates the raw rates. The leftover error is
    // near 0.01 rad, twice the threshold checked here.
    ASSERT_TRUE(world->integrateGyroRotation(ta, tb, q, false));
    EXPECT_GT(Eigen::Quaterniond(q[3], q[0], q[1], q[2]).angularDistance(Eigen::Quaterniond(truth)),
              5e-3);
}

TEST(GyroRotationIntegration, EqualTimesGiveTheIdentity)
{
    const VisualInertialGenerator generator(VisualInertialSettings{});
    auto world = worldWith(generator.gyroscope(), generator.accelerometer(), smallExtrinsic());
    const double t = generator.settings().startTime + 1.0;
    // Filled with other values first, so the identity has to be written by the call and cannot be
    // left over.
    double q[4] = {1, 2, 3, 4};
    ASSERT_TRUE(world->integrateGyroRotation(t, t, q, false));
    EXPECT_NEAR(q[0], 0.0, 1e-15);
    EXPECT_NEAR(q[1], 0.0, 1e-15);
    EXPECT_NEAR(q[2], 0.0, 1e-15);
    EXPECT_NEAR(q[3], 1.0, 1e-15);
}

TEST(GyroRotationIntegration, LongGapFailsUnlessAllowed)
{
    // 100 Hz samples with a 0.15 s gap between 1.0 s and 1.15 s, turning at 0.5 rad/s about z.
    std::vector<ImuEventValues> gyro, accel;
    // Both streams get a sample at the same time; the accelerometer one is copied from the
    // gyroscope one to inherit its timestamp before its axes are replaced.
    auto add = [&](double t) {
        ImuEventValues g;
        g.x = 0.0, g.y = 0.0, g.z = 0.5;
        g.setTimestamp(t, 0.0);
        ImuEventValues a = g;
        a.x = 0.0, a.y = 1.0, a.z = 0.0;
        gyro.push_back(g);
        accel.push_back(a);
    };
    for (int k = 0; k <= 100; ++k)
        add(k * 0.01);
    for (int k = 0; k <= 85; ++k)
        add(1.15 + k * 0.01);
    auto world = worldWith(gyro, accel, Pose3d::identity());

    double q[4] = {0, 0, 0, 1};
    // Both end times are covered, so the 0.15 s step alone makes this fail. The failure overwrites
    // q, which started as the identity, with NaN.
    EXPECT_FALSE(world->integrateGyroRotation(0.5, 1.5, q, false));
    for (double v : q)
        EXPECT_TRUE(std::isnan(v));

    // With the last argument true the gap is bridged. The rate is constant, so nothing is lost:
    // 0.5 rad/s over 1 s gives 0.5 rad.
    ASSERT_TRUE(world->integrateGyroRotation(0.5, 1.5, q, true));
    const Eigen::Quaterniond result(q[3], q[0], q[1], q[2]);
    EXPECT_LT(result.angularDistance(
                  Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()))),
              1e-9);

    // Times the samples do not cover: false, rotation untouched.
    double untouched[4] = {1, 2, 3, 4};
    // The samples end at 2.0 s. Unlike the long step, missing coverage leaves the array alone, so
    // a caller must go by the returned bool and not look for NaN.
    EXPECT_FALSE(world->integrateGyroRotation(1.5, 2.5, untouched, true));
    EXPECT_EQ(untouched[0], 1.0);
    EXPECT_EQ(untouched[3], 4.0);
}

TEST(GyroRotationIntegration, NoLiveFrameOrChainRaises)
{
    bv::SparseConfig config;
    World world(config);
    double q[4];
    EXPECT_THROW(world.integrateGyroRotation(0.0, 1.0, q, false), std::out_of_range);
    // The frame exists here but its session will have no chain. The samples are empty too, yet the
    // call raises instead of returning false, so the lookup comes before the coverage check.
    auto withFrame = worldWith({}, {}, Pose3d::identity());
    withFrame->imuChains.clear();
    EXPECT_THROW(withFrame->integrateGyroRotation(0.0, 1.0, q, false), std::out_of_range);
}

TEST(ImuBiasChecks, LevelsAgainstMissingValues)
{
    struct Row {
        int level;
        bool gyroNaN;
        bool accelNaN;
        bool gyroMissing;
        bool accelMissing;
    };
    // Level 0 expects no estimates, level 1 the gyroscope bias, level 2 both. A NaN bias counts as
    // missing only where the level asks for it, so at level 1 a NaN accelerometer bias is
    // accepted.
    const Row rows[] = {
        {0, true, true, false, false},   {0, false, false, false, false},
        {1, true, true, true, false},    {1, false, true, false, false},
        {1, true, false, true, false},   {2, true, true, true, true},
        {2, false, true, false, true},   {2, true, false, true, false},
        {2, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "level " << row.level << " gyro NaN " << row.gyroNaN
                                        << " accel NaN " << row.accelNaN);
        bv::SparseConfig config;
        config.imuEstimationLevel() = row.level;
        ImuBiases biases;
        biases.gyroBias = row.gyroNaN ? bv::slam::kNaNVector3 : bv::slam::Vector3{0.1, 0, 0};
        biases.accelBias = row.accelNaN ? bv::slam::kNaNVector3 : bv::slam::Vector3{0, 0.2, 0};
        EXPECT_EQ(bv::slam::gyroBiasMissing(biases, config), row.gyroMissing);
        EXPECT_EQ(bv::slam::accelBiasMissing(biases, config), row.accelMissing);
        EXPECT_EQ(bv::slam::hasMissingEstimate(biases, config),
                  row.gyroMissing || row.accelMissing);
    }
    // Only the first component counts.
    bv::SparseConfig config;
    // Level 2 asks for both biases, so the check would fail if the NaN in the second and third
    // components were looked at. A zero first component counts as an estimate.
    config.imuEstimationLevel() = 2;
    ImuBiases biases;
    biases.gyroBias = {0.0, bv::slam::kNaN, bv::slam::kNaN};
    biases.accelBias = {0.0, bv::slam::kNaN, bv::slam::kNaN};
    EXPECT_FALSE(bv::slam::hasMissingEstimate(biases, config));
}

} // namespace
