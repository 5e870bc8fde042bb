// The gyroscope-rate estimator on its own: its candidate grid and selection with the parabola,
// the pose gap rule, the storage limit of the rotation fit, the results kept across configure, the
// rotation, bias and rate-scale fit, and the gyroscope interpolation it relies on.

#include "slam/inertial/GyroRateEstimator.h"
#include "slam/records/ImuChainMotion.h"

#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::slam::GyroRateEstimator;
using bv::slam::IMUData;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

std::shared_ptr<IMUData> samplesOf(const VisualInertialGenerator& generator)
{
    auto samples = std::make_shared<IMUData>();
    samples->gyroscope = generator.gyroscope();
    samples->accelerometer = generator.accelerometer();
    return samples;
}

// Feeds the generator's camera poses at its frame times.
void feedFrames(const VisualInertialGenerator& generator, GyroRateEstimator& estimator)
{
    // Times and poses are parallel arrays, and the order matters: a pose no later than the one
    // before it forms no pair (see PoseGapRule).
    for (size_t f = 0; f < generator.frameTimes().size(); ++f)
        estimator.addPose(generator.cameraPoses()[f], generator.frameTimes()[f]);
}

Pose3d rotationPose(const Eigen::Matrix3d& r)
{
    BVMatrix3<double> m;
    // The map writes Eigen's column-major layout straight into m.m; filling that array row by row
    // instead would give the inverse rotation.
    Eigen::Map<Eigen::Matrix3d>(m.m) = r;
    return Pose3d::fromRotationAndTranslation(m, {0.0, 0.0, 0.0});
}

Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double degrees)
{
    return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

// Gyroscope samples every 5 ms over [t0, t1] turning at a constant rate about z.
std::shared_ptr<IMUData> constantRate(double t0, double t1, double rate)
{
    auto samples = std::make_shared<IMUData>();
    // Adding 0.005 again and again gathers rounding error; the 1e-9 slack keeps the sample at t1
    // from being dropped when t ends up a hair above it.
    for (double t = t0; t <= t1 + 1e-9; t += 0.005) {
        ImuEventValues s;
        s.x = 0.0;
        s.y = 0.0;
        s.z = rate;
        s.correctedTimestamp = s.deviceTimestamp = t;
        samples->gyroscope.push_back(s);
    }
    return samples;
}

Pose3d turnedAboutZ(double angle) { return rotationPose(rotationAbout({0, 0, 1}, angle * 180.0 / M_PI)); }

} // namespace

// Each row runs samples, grid, poses, then evaluate. The parabola needs a candidate on both sides
// of the best one, so a lone candidate or one at either end comes back as the plain grid value.
TEST(GyroRateEstimator, CandidateSelectionAndParabola)
{
    struct Case {
        const char* name;
        double trueOffset;
        double halfRange, step, centre;
        double expected; // NaN: a grid value, named by expectIndex
        int expectIndex; // -1: the last one
        double tolerance;
    };
    // Row two has nine candidates from -0.02 to 0.02. The true 0.007 is nearest to 0.005 at index
    // 5, and the parabola has to bring the answer within 0.0005 of it. Rows three and four put the
    // true offset at three times the half range.
    const Case cases[] = {
        {"one candidate", 0.007, 0.0, 0.002, 0.0, 0.0, 0, 0.0},
        {"offset between candidates", 0.007, 0.02, 0.005, 0.0, 0.007, 5, 0.0005},
        {"best at the grid's start", -0.012, 0.004, 0.002, 0.0, -0.004, 0, 0.0},
        {"best at the grid's end", 0.012, 0.004, 0.002, 0.0, 0.004, -1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisualInertialSettings settings;
        settings.duration = 6.0;
        settings.timeOffset = c.trueOffset;
        const VisualInertialGenerator generator(settings);
        GyroRateEstimator estimator;
        estimator.setSamples(samplesOf(generator));
        estimator.configure(Pose3d::identity(), c.halfRange, c.step, false, false, c.centre);
        feedFrames(generator, estimator);
        ASSERT_TRUE(estimator.evaluate());
        const int last = static_cast<int>(estimator.offsets().size()) - 1;
        const int index = c.expectIndex < 0 ? last : c.expectIndex;
        if (c.tolerance == 0.0) {
            EXPECT_EQ(estimator.bestIndex(), index);
            EXPECT_EQ(estimator.bestOffset(), estimator.offsets()[static_cast<size_t>(index)]);
        } else {
            EXPECT_NEAR(estimator.bestOffset(), c.expected, c.tolerance);
            // The parabola moved it off the grid value.
            EXPECT_NE(estimator.bestOffset(), estimator.offsets()[estimator.bestIndex()]);
        }
        // The floor of 1e-12 absorbs rounding in the computed candidates, which need not equal a
        // literal such as -0.004 exactly.
        EXPECT_NEAR(estimator.bestOffset(), c.expected, std::max(c.tolerance, 1e-12));
        EXPECT_TRUE(std::isfinite(estimator.residual()));
        EXPECT_GT(estimator.minCount(), 100);
    }
}

TEST(GyroRateEstimator, GridFollowsTheRangeAndRefusesBadParameters)
{
    GyroRateEstimator estimator;
    estimator.configure(Pose3d::identity(), 0.08, 0.002, false, false, 0.0);
    // Both ends count: 2 * 0.08 / 0.002 + 1 = 81. The next grid has 2 * 0.004 / 0.0005 + 1 = 17
    // candidates around 0.01, hence 0.006 to 0.014.
    EXPECT_EQ(estimator.offsets().size(), 81u);
    estimator.configure(Pose3d::identity(), 0.004, 0.0005, true, false, 0.01);
    ASSERT_EQ(estimator.offsets().size(), 17u);
    EXPECT_NEAR(estimator.offsets().front(), 0.006, 1e-12);
    EXPECT_NEAR(estimator.offsets().back(), 0.014, 1e-9);

    const double nan = std::nan("");
    // Each row holds half range, step and centre. The last one has valid signs but asks for about
    // 2e9 candidates, so the size of the grid is bounded as well.
    const double bad[][3] = {{0.08, 0.0, 0.0},  {0.08, -0.002, 0.0}, {nan, 0.002, 0.0},
                             {0.08, nan, 0.0},  {0.08, 0.002, nan},  {-0.01, 0.002, 0.0},
                             {1000.0, 1e-6, 0.0}};
    for (const auto& p : bad) {
        estimator.configure(Pose3d::identity(), p[0], p[1], true, true, p[2]);
        // The estimator still held a grid from the call before the loop, so an empty list shows
        // that a refused configure drops the old candidates instead of keeping them.
        EXPECT_TRUE(estimator.offsets().empty());
        estimator.setSamples(constantRate(0.0, 1.0, 0.5));
        estimator.addPose(Pose3d::identity(), 0.2);
        // These poses turn 0.01 rad in 0.02 s, the 0.5 rad/s of the samples, and lie well inside
        // them. The failure can therefore come only from the empty grid.
        estimator.addPose(turnedAboutZ(0.01), 0.22);
        EXPECT_FALSE(estimator.evaluate());
    }
}

TEST(GyroRateEstimator, PoseGapRule)
{
    struct Case {
        const char* name;
        double t0, t1;
        int expectedCount;
    };
    // A pair counts when its time difference is above zero and at most 0.1 s. The limit is tested
    // from 0.0 because 0.1 - 0.0 is exactly the double 0.1, while 0.6 - 0.5 comes out slightly
    // below it.
    const Case cases[] = {
        {"0.09 s apart", 0.5, 0.59, 1},
        {"a computed difference of exactly 0.1", 0.0, 0.1, 1},
        {"0.1001 s apart", 0.5, 0.6001, 0},
        {"the same time", 0.5, 0.5, 0},
        {"going back in time", 0.6, 0.5, 0},
        {"no time", 0.5, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GyroRateEstimator estimator;
        estimator.setSamples(constantRate(-1.0, 2.0, 0.5));
        estimator.configure(Pose3d::identity(), 0.0, 0.001, false, false, 0.0);
        estimator.addPose(Pose3d::identity(), c.t0);
        // The turn matches the gyroscope's 0.5 rad/s over the gap, for example 0.045 rad in 0.09
        // s, so an accepted pair has no error.
        estimator.addPose(turnedAboutZ(0.5 * (c.t1 - c.t0)), c.t1);
        EXPECT_EQ(estimator.errors()[0].count, c.expectedCount);
        EXPECT_EQ(estimator.evaluate(), c.expectedCount > 0);
        if (c.expectedCount > 0) {
            EXPECT_NEAR(estimator.residual(), 0.0, 1e-9); // camera and gyroscope rates agree
        }
        // A pose without a time also clears the stored one, so the next pose has nothing to pair
        // with. After a refused gap there is still a previous pose to go on from.
        EXPECT_EQ(estimator.hasPreviousPose(), !std::isnan(c.t1));
    }
}

TEST(GyroRateEstimator, RatePairsBeyondTheCapacityCountButAreNotStored)
{
    const double rate = 0.5;
    const double dt = 0.01;
    // One more than the store holds. The loop adds this many poses, which form pairs - 1 pairs and
    // fill the store exactly; the pose after it makes the first pair that does not fit.
    const int pairs = GyroRateEstimator::kRateCapacity + 1;
    GyroRateEstimator estimator;
    estimator.setSamples(constantRate(-0.1, pairs * dt + 0.1, rate));
    estimator.configure(Pose3d::identity(), 0.0, 0.001, true, false, 0.0);
    for (int k = 0; k < pairs; ++k)
        estimator.addPose(turnedAboutZ(rate * k * dt), k * dt);
    EXPECT_EQ(estimator.errors()[0].count, pairs - 1);
    EXPECT_EQ(estimator.storedPairs(0), pairs - 1);
    // The last pair disagrees with the gyroscope: it still counts in the error sum.
    estimator.addPose(turnedAboutZ(rate * (pairs - 1) * dt + 0.01), pairs * dt);
    // The earlier pairs agree with the gyroscope and add almost nothing, so the sum checked below
    // is the last pair's squared rate difference: (1 - 0.5)^2 = 0.25.
    EXPECT_EQ(estimator.errors()[0].count, pairs);
    EXPECT_EQ(estimator.storedPairs(0), GyroRateEstimator::kRateCapacity);
    // 0.01 rad more over 0.01 s: the camera turns at 1 rad/s against the gyroscope's 0.5.
    EXPECT_NEAR(estimator.errors()[0].sum, 0.25, 1e-6);
    ASSERT_TRUE(estimator.evaluate());
}

TEST(GyroRateEstimator, MaximaAndResultsSurviveConfigure)
{
    VisualInertialSettings settings;
    settings.duration = 3.0;
    const VisualInertialGenerator generator(settings);
    GyroRateEstimator estimator;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(estimator.maxCameraRate()[k], 0.0);
        EXPECT_EQ(estimator.maxGyroRate()[k], 0.0);
    }
    EXPECT_TRUE(std::isnan(estimator.bestOffset()));

    estimator.setSamples(samplesOf(generator));
    estimator.configure(Pose3d::identity(), 0.01, 0.002, false, true, 0.0);
    feedFrames(generator, estimator);
    ASSERT_TRUE(estimator.evaluate());
    const double offset = estimator.bestOffset();
    const auto maxCamera = estimator.maxCameraRate();
    const auto maxGyro = estimator.maxGyroRate();
    EXPECT_GT(maxCamera[0], 0.05);
    EXPECT_GT(maxGyro[2], 0.05);

    // Re-configured around another centre without any pose: the evaluation fails and keeps all.
    estimator.configure(Pose3d::identity(), 0.01, 0.002, false, true, 0.05);
    // configure discards the gathered pairs, so there is nothing to evaluate. A caller that
    // ignores the returned false would read the offset of the earlier run.
    EXPECT_FALSE(estimator.evaluate());
    EXPECT_EQ(estimator.bestOffset(), offset);
    EXPECT_EQ(estimator.maxCameraRate(), maxCamera);
    EXPECT_EQ(estimator.maxGyroRate(), maxGyro);

    // A later success overwrites the results.
    feedFrames(generator, estimator);
    // The samples are not set again: they outlive configure. The new grid covers 0.04 to 0.06 and
    // the first one -0.01 to 0.01, so the two best offsets cannot coincide.
    ASSERT_TRUE(estimator.evaluate());
    EXPECT_NE(estimator.bestOffset(), offset);
    EXPECT_EQ(estimator.maxCameraRate(), maxCamera); // the same frames again
}

TEST(GyroRateEstimator, FitsRotationBiasAndRateScales)
{
    struct Case {
        const char* name;
        Eigen::Matrix3d imuFromCamera;
        Eigen::Vector3d bias;
        Eigen::Vector3d scales;
        bool rotationFit;
        // The rigid fit cannot take per-axis scales: they leak into its rotation and offset.
        double rotationToleranceDeg;
        double biasTolerance;
    };
    const Case cases[] = {
        {"rotation and bias", rotationAbout({0.3, 1.0, -0.5}, 5.0), {0.01, -0.02, 0.005},
         {1.0, 1.0, 1.0}, true, 0.05, 1e-3},
        {"per-axis scales", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
         {1.03, 0.97, 1.0}, true, 0.5, 3e-3},
        {"bias alone, one candidate", Eigen::Matrix3d::Identity(), {0.01, 0.0, -0.01},
         {1.0, 1.0, 1.0}, false, 0.0, 1e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisualInertialSettings settings;
        settings.duration = 8.0;
        settings.imuFromCamera = rotationPose(c.imuFromCamera);
        for (int k = 0; k < 3; ++k)
            settings.gyroBias[k] = c.bias[k];
        const VisualInertialGenerator generator(settings);
        auto samples = samplesOf(generator);
        // Scaling acts on the finished sample, bias included. No row combines the two; a new row
        // with both would see its bias scaled as well.
        for (ImuEventValues& s : samples->gyroscope) {
            s.x *= c.scales.x();
            s.y *= c.scales.y();
            s.z *= c.scales.z();
        }
        GyroRateEstimator estimator;
        estimator.setSamples(samples);
        // The prior extrinsic is the identity: the fit has to find the whole rotation.
        estimator.configure(Pose3d::identity(), 0.0, 0.0005, c.rotationFit, true, 0.0);
        feedFrames(generator, estimator);
        ASSERT_TRUE(estimator.evaluate());
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(estimator.gyroBias()[k], c.bias[k], c.biasTolerance) << "axis " << k;
        // Without the rotation fit, scales and rotation are NaN and not a neutral one or identity,
        // so they must not be applied unchecked.
        if (!c.rotationFit) {
            EXPECT_TRUE(std::isnan(estimator.rateScales()[0]));
            EXPECT_TRUE(std::isnan(estimator.fitRotation()[0]));
            continue;
        }
        const auto& q = estimator.fitRotation();
        // fitRotation is the inverse of the rotation from camera rates to gyroscope rates.
        const Eigen::Quaterniond fitted = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).inverse();
        EXPECT_LT(fitted.angularDistance(Eigen::Quaterniond(c.imuFromCamera)) * 180.0 / M_PI,
                  c.rotationToleranceDeg);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(estimator.rateScales()[k], c.scales[k], 5e-3) << "axis " << k;
        // The vector belongs to fitRotation as stored, not to its inverse. In the 5 degree row it
        // is about 0.087 rad long and points against the row's axis.
        const Eigen::AngleAxisd angleAxis(Eigen::Quaterniond(q[3], q[0], q[1], q[2]));
        const Eigen::Vector3d vector = angleAxis.angle() * angleAxis.axis();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(estimator.fitRotationVector()[k], vector[k], 1e-9);
    }
}

TEST(GyroRateEstimator, GyroscopeInterpolation)
{
    IMUData samples;
    for (int k = 0; k < 4; ++k) {
        ImuEventValues s;
        s.x = k;
        s.y = 2.0 * k;
        s.z = -k;
        s.correctedTimestamp = 1.0 + k;
        samples.gyroscope.push_back(s);
    }
    struct Case {
        const char* name;
        double t;
        double x; // NaN: no value
    };
    const double nan = std::nan("");
    // At 2.25 the value lies a quarter of the way from x = 1 to x = 2, hence 1.25. Interpolation
    // needs a sample after the time, so the last sample's own time gives none.
    const Case cases[] = {
        {"at the first sample", 1.0, 0.0}, {"at an inner sample", 3.0, 2.0},
        {"between samples", 2.25, 1.25},   {"at the last sample", 4.0, nan},
        {"after the last", 4.5, nan},      {"before the first", 0.5, nan},
        {"not a number", nan, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t hint = 0;
        const auto v = bv::slam::interpolateGyroscope(samples, c.t, hint);
        if (std::isnan(c.x)) {
            EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]));
        } else {
            EXPECT_NEAR(v[0], c.x, 1e-12);
            EXPECT_NEAR(v[1], 2.0 * c.x, 1e-12);
            EXPECT_NEAR(v[2], -c.x, 1e-12);
        }
    }
    // A hint past the time gives no value.
    size_t hint = 3;
    // Index 3 is the sample at 4.0 s, and the search does not step back to the interval around
    // 1.5. A caller whose times go backwards has to reset the hint.
    EXPECT_TRUE(std::isnan(bv::slam::interpolateGyroscope(samples, 1.5, hint)[0]));

    // Coverage includes both ends, so 1.0 to 4.0 counts as covered although interpolateGyroscope
    // has no value at 4.0 itself.
    const struct {
        double t0, t1;
        bool covered;
    } cover[] = {{1.0, 4.0, true}, {0.9, 4.0, false}, {1.0, 4.1, false}, {nan, 2.0, false}};
    for (const auto& c : cover)
        EXPECT_EQ(bv::slam::imuSamplesCover(c.t0, c.t1, samples), c.covered) << c.t0 << " " << c.t1;
    samples.gyroscope.resize(1);
    // A single sample covers nothing, not even its own time.
    EXPECT_FALSE(bv::slam::imuSamplesCover(1.0, 1.0, samples));
}
