#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"

#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"
#include "tracking/history/PoseHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::PoseHistory;
using kvtest::ImuFixture;

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr double kRestSeconds = 3.0;
constexpr double kBias = 0.01;
// The filter's IMU: device id 5 accepts rates up to 0.3 rad/s.
constexpr int32_t kDeviceId = 5;

// One device: still for three seconds, then turning at 0.25 rad/s about its own tilted z axis for
// four, with a gyroscope bias of 0.01 rad/s on every axis and noise on both sensors. The start
// orientation has a yaw that gravity cannot reveal.
struct RestThenMotion {
    kvtest::ImuFixtureSettings rest;
    kvtest::ImuFixtureSettings motion;
    std::unique_ptr<ImuFixture> still;
    std::unique_ptr<ImuFixture> turning;
    std::vector<const ImuFixture::Event*> events;

    RestThenMotion()
    {
        const BVVector4<double> q0 = quaternionFromEulerAngles({0.2, -0.15, 0.5});
        for (kvtest::ImuFixtureSettings* s : {&rest, &motion}) {
            s->initialOrientation[0] = q0.x;
            s->initialOrientation[1] = q0.y;
            s->initialOrientation[2] = q0.z;
            s->initialOrientation[3] = q0.w;
            std::fill(s->gyroBias, s->gyroBias + 3, kBias);
            s->gyroNoise = 0.003;
            s->accelNoise = 0.002;
            s->motionRate = 0.0;
            s->deviceCode = kDeviceId;
        }
        rest.duration = kRestSeconds;
        motion.startTime = rest.startTime + kRestSeconds + 0.005;
        motion.duration = 4.0;
        motion.spinRate = 0.25;
        motion.seed = 2;
        still = std::make_unique<ImuFixture>(rest);
        turning = std::make_unique<ImuFixture>(motion);
        for (const ImuFixture::Event& e : still->events())
            if (e.time < motion.startTime)
                events.push_back(&e);
        for (const ImuFixture::Event& e : turning->events())
            events.push_back(&e);
    }

    void truthAt(double t, double q[4]) const
    {
        (t < motion.startTime ? still : turning)->orientationAt(t, q);
    }
};

void feed(PoseHistory& history, const ImuFixture::Event& event)
{
    if (event.kind == ImuFixture::Gyroscope)
        history.addGyroscope(ImuFixture::gyroscopeEvent(event.values));
    else if (event.kind == ImuFixture::Accelerometer)
        history.addAccelerometer(ImuFixture::accelerometerEvent(event.values), true);
}

BVVector3<double> euler(const double q[4]) { return eulerAnglesFromQuaternion(BVVector4<double>{q[0], q[1], q[2], q[3]}); }

double wrap(double angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

class AttitudeFilterInHistory : public testing::Test
{
protected:
    // What the library does when it starts.
    void SetUp() override { bv::UnscentedAttitudeFilter::install(); }
    void TearDown() override { bv::AttitudeFilter::setCreationHook(nullptr); }
};

// Through the real pose history: roll and pitch follow the truth, yaw keeps the offset it started
// with (only the gyroscope moves it), and at rest the bias estimate finds the mean rate.
TEST_F(AttitudeFilterInHistory, FollowsRollAndPitchAndLearnsTheBias)
{
    const RestThenMotion device;
    PoseHistory history;
    {
        const std::unique_ptr<PoseHistory::State> state(
            static_cast<PoseHistory::State*>(history.getState().release()));
        ASSERT_NE(dynamic_cast<const bv::UnscentedAttitudeFilter::State*>(state->filterSnapshot.get()), nullptr);
    }
    double worstTilt = 0.0, worstYawDrift = 0.0, yawOffset = NAN;
    int checked = 0;
    bool restChecked = false;
    for (const ImuFixture::Event* event : device.events) {
        if (!restChecked && event->time >= device.motion.startTime) {
            const bv::PoseHistoryStatistics stats = history.statistics();
            ASSERT_TRUE(stats.biasReady);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(stats.gyroBias[i], kBias, 1.5e-3) << i;
            restChecked = true;
        }
        feed(history, *event);
        if (event->kind != ImuFixture::Accelerometer)
            continue;
        const bv::PoseHistoryStatistics stats = history.statistics();
        if (!stats.filterReady)
            continue;
        const bv::OrientationRecord& o = stats.newestFilterOrientation;
        double truth[4];
        device.truthAt(o.time, truth);
        const BVVector3<double> e = euler(o.q), t = euler(truth);
        worstTilt = std::max({worstTilt, std::fabs(wrap(e.x - t.x)), std::fabs(wrap(e.y - t.y))});
        const double offset = wrap(e.z - t.z);
        if (std::isnan(yawOffset))
            yawOffset = offset;
        worstYawDrift = std::max(worstYawDrift, std::fabs(wrap(offset - yawOffset)));
        ++checked;
    }
    EXPECT_TRUE(restChecked);
    EXPECT_GT(checked, 500);
    EXPECT_LT(worstTilt, 0.5 * kDegree); 
    // Gravity shows no yaw: the start yaw stays missing, and the gyroscope (less its bias) turns
    // the estimate along with the device.
    EXPECT_NEAR(yawOffset, -0.5, 3.0 * kDegree);
    EXPECT_LT(worstYawDrift, 1.0 * kDegree);
}

// A snapshot taken during the motion and restored into another history reproduces every later
// estimate exactly.
TEST_F(AttitudeFilterInHistory, SnapshotRestoresTheFilterExactly)
{
    const RestThenMotion device;
    PoseHistory original;
    size_t next = 0;
    const double snapshotTime = device.motion.startTime + 1.5;
    for (; next < device.events.size() && device.events[next]->time < snapshotTime; ++next)
        feed(original, *device.events[next]);
    const std::unique_ptr<bv::StateSnapshot> snapshot = original.getState();

    PoseHistory restored;
    restored.setState(*snapshot);
    int compared = 0;
    for (; next < device.events.size(); ++next) {
        feed(original, *device.events[next]);
        feed(restored, *device.events[next]);
        if (device.events[next]->kind != ImuFixture::Accelerometer)
            continue;
        const bv::PoseHistoryStatistics a = original.statistics();
        const bv::PoseHistoryStatistics b = restored.statistics();
        ASSERT_EQ(a.newestFilterOrientation.time, b.newestFilterOrientation.time);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(a.newestFilterOrientation.q[i], b.newestFilterOrientation.q[i]) << i;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(a.gyroBias[i], b.gyroBias[i]);
        ++compared;
    }
    EXPECT_GT(compared, 200);
}

} // namespace
