/*
 * Drives the unscented attitude filter with scripted gyroscope and accelerometer samples and
 * checks what it accepts, what it rejects and what it holds afterwards. The Rig plays the pose
 * history: it owns the records, hands each new one to the filter together with its predecessor,
 * and lets an accelerometer sample trigger the update. A result of 1 means the update was
 * accepted; otherwise the result combines reject bits. Further tests cover reset, saving and
 * restoring the state, and the static integration helpers, whose results are worked out by hand.
 */
#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"

#include "base/geometry/QuaternionMath3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using bv::AccelRecord;
using bv::GyroRecord;
using bv::UnscentedAttitudeFilter;

// The gyroscope and accelerometer values differ, so a filter built with the two exchanged is a
// different filter; the state test makes use of that.
const double kGyroSigma[3] = {0.005, 0.005, 0.005};
const double kAccelSigma[3] = {0.003, 0.003, 0.003};
const double kDown[3] = {0.0, 0.0, -1.0};
constexpr double kPi = 3.14159265358979323846;

// A filter fed by hand the way a pose history feeds it: two gyroscope samples (200 Hz) and one
// accelerometer sample (100 Hz) per step.
struct Rig {
    // 0.7 is the smoothing factor: a running mean keeps 0.7 of its old value and takes 0.3 of the
    // new sample.
    UnscentedAttitudeFilter filter{0.7, kGyroSigma, kAccelSigma, kDown};
    std::vector<GyroRecord> gyro;
    std::vector<AccelRecord> accel;
    // Moved on by addGyro alone, so an accelerometer record carries the time of the gyroscope
    // sample just before it, and one step lasts 0.01 s.
    double time = 10.0;
    bool notUpdated = false;

    void addGyro(const double rate[3])
    {
        time += 0.005;
        GyroRecord r;
        r.time = time;
        std::copy(rate, rate + 3, r.rate);
        // The record is stored only after the call, so back() is still the previous sample here.
        // The pointer is good for this call only, because the push_back below may move the
        // vector's storage.
        filter.processGyroscope(r.time, gyro.empty() ? nullptr : &gyro.back());
        gyro.push_back(r);
    }
    int addAccel(const double a[3], int32_t deviceId)
    {
        AccelRecord r;
        r.time = time;
        std::copy(a, a + 3, r.raw);
        r.deviceCode = deviceId;
        // Receives the whole gyroscope history, so the samples up to this time have to be in the
        // vector already. The result is either 1 or reject bits joined by OR.
        const int code = filter.processAccelerometer(r, accel.empty() ? nullptr : &accel.back(), gyro,
                                                     notUpdated);
        accel.push_back(r);
        return code;
    }
    int step(const double rate[3], const double a[3], int32_t deviceId = 0)
    {
        addGyro(rate);
        addGyro(rate);
        return addAccel(a, deviceId);
    }
    // n steps of one kind; the result of the last.
    int steps(int n, const double rate[3], const double a[3], int32_t deviceId = 0)
    {
        // Only the last result is returned; earlier ones, such as the rejections during start-up,
        // are dropped.
        int code = 0;
        for (int i = 0; i < n; ++i)
            code = step(rate, a, deviceId);
        return code;
    }
};

const double kStill[3] = {0.0, 0.0, 0.0};
const double kLevel[3] = {0.0, 0.0, -1.0};

// The angle of a unit quaternion's rotation.
double turnAngle(const double q[4]) { return 2.0 * std::acos(std::min(1.0, std::fabs(q[3]))); }

// Acceptance and start-up: what each scripted run answers to its last accelerometer sample, and
// what the filter holds afterwards.
TEST(UnscentedAttitudeFilter, AcceptanceAndStartUp)
{
    struct Case {
        std::string name;
        std::function<int(Rig&)> run;
        int expected;
        // May be empty, for cases where the returned code says everything.
        std::function<void(const Rig&)> check;
    };
    // Used by two runs that differ in the device code alone: code 5 is accepted, while code 0 is
    // rejected for the sample rate and the mean rate. The rate limits therefore depend on the
    // device code.
    const double turning[3] = {0.0, 0.0, 0.2};
    // Start-up needs four earlier samples of each sensor. At the fourth step only three
    // accelerometer samples came before, so that bit alone is left; at the fifth there are four,
    // and the filter initialises and answers 1.
    const Case cases[] = {
        {"no previous accelerometer sample", [](Rig& r) { return r.step(kStill, kLevel); },
         UnscentedAttitudeFilter::kRejectSampleMagnitude, nullptr},
        {"one gyroscope sample", [](Rig& r) { r.addGyro(kStill); return r.addAccel(kLevel, 0); },
         UnscentedAttitudeFilter::kRejectSampleRate, nullptr},
        {"fresh filter",
         [](Rig& r) { return r.steps(2, kStill, kLevel); },
         UnscentedAttitudeFilter::kRejectFewAccel | UnscentedAttitudeFilter::kRejectFewGyro,
         [](const Rig& r) { EXPECT_TRUE(std::isnan(r.filter.attitude().time)); }},
        {"three accelerometer samples seen", [](Rig& r) { return r.steps(4, kStill, kLevel); },
         UnscentedAttitudeFilter::kRejectFewAccel, nullptr},
        {"four of each seen: initialised", [](Rig& r) { return r.steps(5, kStill, kLevel); }, 1,
         [](const Rig& r) {
             const bv::AttitudeEstimate e = r.filter.attitude();
             EXPECT_DOUBLE_EQ(e.time, r.time);
             EXPECT_DOUBLE_EQ(e.orientation[3], 1.0); // measured along the reference: unchanged
         }},
        {"gyroscope step of 0.13 rad/s",
         [](Rig& r) {
             // Twenty still steps bring the filter well past start-up, so the jump from 0 to 0.13
             // rad/s between two consecutive samples is the only reason left to reject.
             r.steps(20, kStill, kLevel);
             const double step[3] = {0.13, 0.0, 0.0};
             r.addGyro(kStill);
             r.addGyro(step);
             return r.addAccel(kLevel, 0);
         },
         UnscentedAttitudeFilter::kRejectGyroStep,
         [](const Rig& r) {
             // Not updated: the last update's innovation is still the one of the step before.
             Rig again;
             // A second rig repeats just the accepted steps. The same inputs give the same
             // arithmetic, so the innovations can be compared exactly.
             again.steps(20, kStill, kLevel);
             EXPECT_EQ(r.filter.state().ukf.lastInnovation, again.filter.state().ukf.lastInnovation);
         }},
        {"steady 0.2 rad/s from IMU 5", [&](Rig& r) { return r.steps(30, turning, kLevel, 5); }, 1,
         [](const Rig& r) {
             const bv::AttitudeEstimate e = r.filter.attitude();
             // Initialisation falls on the fifth step, at 10.0 + 5 * 0.01 = 10.05 s. The run ends
             // at 10.30 s, so 0.25 s at 0.2 rad/s gives 0.05 rad. Gravity along z says nothing
             // about a turn about z, so the angle comes from the gyroscope alone.
             EXPECT_NEAR(2.0 * std::atan2(e.orientation[2], e.orientation[3]), 0.2 * (r.time - 10.05), 1e-9);
         }},
        {"steady 0.2 rad/s from IMU 0", [&](Rig& r) { return r.steps(30, turning, kLevel, 0); },
         UnscentedAttitudeFilter::kRejectSampleRate | UnscentedAttitudeFilter::kRejectMeanRate, nullptr},
        {"gravity measured along +x",
         [](Rig& r) {
             const double x[3] = {1.0, 0.0, 0.0};
             // Five steps are the fewest that initialise the filter, so the check sees the
             // starting orientation itself. It has to turn the measured +x onto the reference -z,
             // a quarter turn.
             return r.steps(5, kStill, x);
         },
         1,
         [](const Rig& r) {
             const bv::AttitudeEstimate e = r.filter.attitude();
             EXPECT_NEAR(turnAngle(e.orientation), kPi / 2.0, 1e-12);
             const double x[3] = {1.0, 0.0, 0.0};
             double world[3];
             bv::rotateByQuaternion3d(e.orientation, x, world);
             EXPECT_NEAR(world[2], -1.0, 1e-12);
         }},
        {"device started upside down",
         [](Rig& r) {
             const double up[3] = {0.0, 0.0, 1.0};
             return r.steps(5, kStill, up);
         },
         1,
         [](const Rig& r) {
             const bv::AttitudeEstimate e = r.filter.attitude();
             // The measured direction is exactly opposite to the reference, where the cross
             // product of the two is zero and gives no rotation axis. Many half turns are correct,
             // so the checks below ask for the angle and the mapped direction but not for a
             // certain axis.
             for (double v : e.orientation)
                 EXPECT_FALSE(std::isnan(v));
             EXPECT_NEAR(turnAngle(e.orientation), kPi, 1e-12);
             const double up[3] = {0.0, 0.0, 1.0};
             double world[3];
             bv::rotateByQuaternion3d(e.orientation, up, world);
             EXPECT_NEAR(world[2], -1.0, 1e-12);
         }},
        {"rejected sample still moves the means and counts",
         [](Rig& r) {
             r.steps(10, kStill, kLevel);
             const double heavy[3] = {0.0, 0.0, -2.0};
             return r.step(kStill, heavy);
         },
         UnscentedAttitudeFilter::kRejectSampleMagnitude | UnscentedAttitudeFilter::kRejectAccelStep,
         [](const Rig& r) {
             // Ten good steps and the rejected one make 11, so a rejected sample is still counted.
             // The mean moves from -1.0 to -1.3.
             EXPECT_EQ(r.filter.state().accelCount, 11);
             EXPECT_NEAR(r.filter.state().accelMean[2], 0.7 * -1.0 + 0.3 * -2.0, 1e-12);
             EXPECT_EQ(r.filter.state().gyroCount, 21);
             // Too few gyroscope samples since the last update to advance without one.
             EXPECT_TRUE(r.notUpdated);
             // The estimate stays at the time of the step before, 0.01 s back.
             EXPECT_DOUBLE_EQ(r.filter.attitude().time, r.time - 0.01);
         }},
        {"non-finite samples are rejected and spoil nothing",
         [](Rig& r) {
             r.steps(10, kStill, kLevel);
             const double broken[3] = {NAN, 0.0, -1.0};
             // Masked to one bit, since a NaN sample may set other reject bits too and these are
             // not the point here.
             EXPECT_EQ(r.step(kStill, broken) & UnscentedAttitudeFilter::kRejectSampleMagnitude,
                       UnscentedAttitudeFilter::kRejectSampleMagnitude);
             // The gyroscope gets its broken sample separately, followed by a good one, so the
             // next update has a NaN among its inputs and must not be accepted.
             r.addGyro(broken);
             r.addGyro(kStill);
             EXPECT_NE(r.addAccel(kLevel, 0), 1);
             // Clean steps afterwards have to end in an accepted update. A NaN that got into a
             // running mean would never leave it, because 0.7 * NaN is NaN again.
             return r.steps(10, kStill, kLevel);
         },
         1,
         [](const Rig& r) {
             const UnscentedAttitudeFilter::State& s = r.filter.state();
             EXPECT_DOUBLE_EQ(s.time, r.time);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_TRUE(std::isfinite(s.accelMean[i]));
                 EXPECT_TRUE(std::isfinite(s.gyroMean[i]));
                 EXPECT_TRUE(std::isfinite(s.gyroBias[i]));
             }
             for (double v : s.orientation)
                 EXPECT_TRUE(std::isfinite(v));
             EXPECT_TRUE(s.ukf.covariance.allFinite());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so samples, counts and time never carry over.
        Rig rig;
        EXPECT_EQ(c.run(rig), c.expected);
        if (c.check)
            c.check(rig);
    }
}

// A fresh filter and a reset one: identity, zero bias, no time, the initial uncertainty.
TEST(UnscentedAttitudeFilter, ResetReturnsToTheStartState)
{
    Rig rig;
    rig.steps(30, kStill, kLevel);
    // Makes sure the filter had really started; otherwise the checks after the reset could pass on
    // a state that was never changed.
    ASSERT_FALSE(std::isnan(rig.filter.attitude().time));
    EXPECT_EQ(rig.filter.reset(), 0);
    const UnscentedAttitudeFilter::State& s = rig.filter.state();
    EXPECT_TRUE(std::isnan(s.time));
    EXPECT_TRUE(std::isnan(s.gyroMean[0]));
    EXPECT_TRUE(std::isnan(s.accelMean[2]));
    EXPECT_EQ(s.gyroCount + s.accelCount, 0);
    EXPECT_DOUBLE_EQ(s.orientation[3], 1.0);
    // The diagonal holds variances, so the 25 degrees are turned into radians and squared, about
    // 0.19.
    EXPECT_DOUBLE_EQ(s.ukf.covariance(0, 0), std::pow(25.0 * kPi / 180.0, 2));
    EXPECT_DOUBLE_EQ(s.ukf.covariance(4, 4), 0.0004);
    EXPECT_EQ(s.ukf.covariance(0, 1), 0.0);
    // Gyroscope samples are usable from the filter time on only.
    EXPECT_FALSE(rig.filter.processGyroscope(100.0, nullptr));
}

// getState hands out a copy that a later setState restores whole, also into another filter.
TEST(UnscentedAttitudeFilter, StateRoundTrip)
{
    Rig rig;
    // Tilted and slowly turning, so the saved orientation is not the identity and a setState that
    // did nothing could not pass for a restored one.
    const double tilted[3] = {0.1, 0.0, -0.995};
    const double slow[3] = {0.01, -0.01, 0.02};
    rig.steps(40, slow, tilted);
    const std::shared_ptr<const bv::AttitudeFilter::State> saved = rig.filter.getState();
    const bv::AttitudeEstimate before = rig.filter.attitude();
    // Moves the filter on after saving. Had the saved state been shared with the filter, it would
    // have moved as well and the comparison below would fail.
    rig.steps(20, slow, kLevel);
    EXPECT_NE(rig.filter.attitude().time, before.time);

    // Built with another smoothing factor and with the two noise arrays exchanged. That it ends up
    // with 0.7 shows that the settings travel with the state and are not kept from the
    // constructor.
    UnscentedAttitudeFilter other(0.5, kAccelSigma, kGyroSigma, kDown);
    other.setState(*saved);
    rig.filter.setState(*saved);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.filter.attitude().orientation[i], before.orientation[i]);
        EXPECT_EQ(other.attitude().orientation[i], before.orientation[i]);
    }
    EXPECT_EQ(other.state().smoothing, 0.7);
    EXPECT_EQ(other.state().ukf.covariance, rig.filter.state().ukf.covariance);

    // A state of another kind of filter changes nothing.
    bv::GravityPullAttitudeFilter builtIn(0.7, kGyroSigma, kAccelSigma, kDown);
    // The temporary pointer lives until the end of this statement, long enough for the reference
    // passed to setState.
    other.setState(*builtIn.getState());
    EXPECT_EQ(other.attitude().time, before.time);
}

// The integration helpers against the rule they implement.
TEST(UnscentedAttitudeFilter, OrientationIntegration)
{
    std::vector<GyroRecord> samples(3);
    for (int i = 0; i < 3; ++i) {
        samples[i].time = 1.0 + 0.01 * i;
        samples[i].rate[0] = samples[i].rate[1] = 0.0;
        samples[i].rate[2] = 1.0 + i; // 1, 2, 3 rad/s about z
    }
    const double zero[3] = {0.0, 0.0, 0.0};
    const double bias[3] = {0.0, 0.0, 0.5};
    bv::AttitudeEstimate e;
    e.time = 0.995;
    std::copy(bias, bias + 3, e.gyroBias);
    // From 0.995: [0.995, 1.0] at sample 0's rate; [1.0, 1.01] and [1.01, 1.02] at the rates
    // interpolated at each midpoint (1.5 and 2.5); [1.02, 1.05] at the last rate; each minus the
    // bias.
    UnscentedAttitudeFilter::integrateGyroSamples(samples, 0, zero, 1.05, e);
    // The sum is 0.0025 + 0.01 + 0.02 + 0.075 = 0.1075 rad. All rates are about z, so the partial
    // rotations add up as plain angles.
    const double expected = 0.005 * 0.5 + 0.01 * 1.0 + 0.01 * 2.0 + 0.03 * 2.5;
    EXPECT_DOUBLE_EQ(e.time, 1.05);
    EXPECT_NEAR(2.0 * std::atan2(e.orientation[2], e.orientation[3]), expected, 1e-12);

    // An extra rate adds to every interval; an end inside the samples stops there.
    bv::AttitudeEstimate f;
    f.time = 1.0;
    const double extra[3] = {0.0, 0.0, 0.25};
    // Starts with sample 1 because f is already at sample 0's time; the interval up to 1.01 is cut
    // off at 1.005. No bias is set on f, and the expected angle relies on it starting at zero.
    UnscentedAttitudeFilter::integrateGyroSamples(samples, 1, extra, 1.005, f);
    EXPECT_DOUBLE_EQ(f.time, 1.005);
    // Rate at the midpoint 1.0025: 1.25, plus 0.25.
    EXPECT_NEAR(2.0 * std::atan2(f.orientation[2], f.orientation[3]), 0.005 * 1.5, 1e-12);

    bv::AttitudeEstimate g;
    g.time = 2.0;
    const double rate[3] = {0.0, 0.0, 0.3};
    // The last argument is a duration, not an end time as in the call above: 0.5 s takes the
    // estimate from 2.0 to 2.5 and turns it by 0.3 * 0.5 = 0.15 rad.
    UnscentedAttitudeFilter::integrateConstantRate(g, rate, 0.5);
    EXPECT_DOUBLE_EQ(g.time, 2.5);
    EXPECT_NEAR(2.0 * std::atan2(g.orientation[2], g.orientation[3]), 0.15, 1e-12);

    bv::AttitudeEstimate h;
    h.time = 1.0;
    // A single interval between two neighbouring samples, without bias or extra rate: the midpoint
    // rate of 1.5 rad/s over 0.01 s gives 0.015 rad.
    UnscentedAttitudeFilter::integrateGyroInterval(&samples[0], samples[1], h, 1.01, zero, zero);
    EXPECT_NEAR(2.0 * std::atan2(h.orientation[2], h.orientation[3]), 0.015, 1e-12);
    EXPECT_DOUBLE_EQ(h.time, 1.01);
}

} // namespace
