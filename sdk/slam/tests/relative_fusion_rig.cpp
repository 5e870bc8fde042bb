/*
 * Drives a relative-pose fusion filter with synthetic inertial events and hands it one measured
 * motion at a time. A step first feeds the readings up to a lead beyond its end time, then takes
 * the start attitude from the fixture's truth and runs the filter. The position in the event list
 * moves forward with each feed, so steps have to come in time order.
 */
#include "RelativeFusionRig.h"

// The bodies of the rig in RelativeFusionRig.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

Pose3d relativetest::fixtureToFilterWorld()
{
    const BVVector4<double> q = quaternionFromRotationVector3d({M_PI / 2.0, 0.0, 0.0});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.0, 0.0, 0.0});
}

relativetest::RelativeFusionRig::RelativeFusionRig(const kvtest::ImuFixtureSettings& motion,
                                                 const Pose3d& cameraToImu_)
    : fixture(motion)
    , cameraToImu(cameraToImu_)
{
    const double gyro[3] = {kGyroSigma, kGyroSigma, kGyroSigma};
    const double accel[3] = {kAccelSigma, kAccelSigma, kAccelSigma};
    filter = std::make_unique<bv::RelativePoseFusionFilter>(cameraToImu, gyro, accel);
}

void relativetest::RelativeFusionRig::feedUntil(double t)
{
    const auto& events = fixture.events();
    for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
        // A copy, because scale and bias are applied to it while the fixture's own events stay as
        // they are.
        kvtest::ImuFixture::Event e = events[nextEvent];
        if (e.kind == kvtest::ImuFixture::Gyroscope) {
            filter->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
        } else if (e.kind == kvtest::ImuFixture::Accelerometer) {
            // The bias is added after scaling: a reading of 1 with scale 1.02 and bias 0.01
            // becomes 1.03.
            e.values.x = e.values.x * accelScale + accelBiasG[0];
            e.values.y = e.values.y * accelScale + accelBiasG[1];
            e.values.z = e.values.z * accelScale + accelBiasG[2];
            filter->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        }
    }
}

void relativetest::RelativeFusionRig::attitudeAt(double t, double q[4]) const
{
    const BVVector4<double> v = quaternionFromRotationMatrix3d(truthAt(t).rotation());
    // The filter takes attitudes with the scalar part last.
    q[0] = v.x;
    q[1] = v.y;
    q[2] = v.z;
    q[3] = v.w;
}

int relativetest::RelativeFusionRig::step(double t0, double t1, const Pose3d& motion, double rotationSigma,
                                          double translationSigma, const Pose3f& reference, Pose3f& output,
                                          bool predictOnly)
{
    feedUntil(t1 + kImuLead);
    double q[4];
    attitudeAt(t0, q);
    // The filter's code is passed through, 0 for an accepted step.
    return filter->predictAndUpdate(motion, Pose3d::identity(), t0, q, t1, isotropic(rotationSigma),
                                    isotropic(translationSigma), predictOnly, reference, output);
}
