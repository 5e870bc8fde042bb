#pragma once

// A relative-pose fusion filter fed from an IMU fixture in lock-step: IMU events are handed over
// up to a time, and each step measures the camera motion between two frame times from the
// fixture's truth (optionally with noise on the motion), chaining the output onto the previous
// one. The filter's world has gravity along +y; the fixture's along −z: the camera poses are
// turned by Rx(+90°) between the two.

#include "FusionFilterRig.h"

#include "slam/fusion/RelativePoseFusionFilter.h"

#include <Eigen/Core>

#include <memory>
#include <random>

namespace relativetest {

constexpr double kFrameStep = 1.0 / 30.0;
constexpr double kImuLead = 0.01; // IMU delivered this far past a frame before it is stepped
// The wrapper's sensor noise sigmas.
constexpr double kGyroSigma = 0.01;
constexpr double kAccelSigma = 0.01962;

// From the fixture's world (gravity −z) to the filter's (gravity +y).
inline Pose3d fixtureToFilterWorld()
{
    const BVVector4<double> q = quaternionFromRotationVector3d({M_PI / 2.0, 0.0, 0.0});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.0, 0.0, 0.0});
}

inline Eigen::Matrix3d isotropic(double sigma) { return sigma * sigma * Eigen::Matrix3d::Identity(); }

struct RelativeFusionRig {
    kvtest::ImuFixture fixture;
    Pose3d cameraToImu;
    std::unique_ptr<bv::RelativePoseFusionFilter> filter;
    size_t nextEvent = 0;
    double accelBiasG[3] = {0.0, 0.0, 0.0}; // added to every accelerometer reading (g)
    double accelScale = 1.0;                // multiplies every accelerometer reading first

    RelativeFusionRig(const kvtest::ImuFixtureSettings& motion, const Pose3d& cameraToImu_)
        : fixture(motion)
        , cameraToImu(cameraToImu_)
    {
        const double gyro[3] = {kGyroSigma, kGyroSigma, kGyroSigma};
        const double accel[3] = {kAccelSigma, kAccelSigma, kAccelSigma};
        filter = std::make_unique<bv::RelativePoseFusionFilter>(cameraToImu, gyro, accel);
    }

    void feedUntil(double t)
    {
        const auto& events = fixture.events();
        for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
            kvtest::ImuFixture::Event e = events[nextEvent];
            if (e.kind == kvtest::ImuFixture::Gyroscope) {
                filter->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            } else if (e.kind == kvtest::ImuFixture::Accelerometer) {
                e.values.x = e.values.x * accelScale + accelBiasG[0];
                e.values.y = e.values.y * accelScale + accelBiasG[1];
                e.values.z = e.values.z * accelScale + accelBiasG[2];
                filter->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
            }
        }
    }

    // The true camera pose in the filter's world.
    Pose3d truthAt(double t) const { return fixtureToFilterWorld() * fixture.cameraPoseAt(t, cameraToImu); }

    // The camera's attitude in the filter's world (x, y, z, w).
    void attitudeAt(double t, double q[4]) const
    {
        const BVVector4<double> v = quaternionFromRotationMatrix3d(truthAt(t).rotation());
        q[0] = v.x;
        q[1] = v.y;
        q[2] = v.z;
        q[3] = v.w;
    }

    // One step from t0 to t1 measuring `motion` (the camera motion between them), chained onto
    // reference; the result in output.
    int step(double t0, double t1, const Pose3d& motion, double rotationSigma, double translationSigma,
             const Pose3f& reference, Pose3f& output, bool predictOnly = false)
    {
        feedUntil(t1 + kImuLead);
        double q[4];
        attitudeAt(t0, q);
        return filter->predictAndUpdate(motion, Pose3d::identity(), t0, q, t1, isotropic(rotationSigma),
                                        isotropic(translationSigma), predictOnly, reference, output);
    }

    // The true camera motion from t0 to t1.
    Pose3d trueMotion(double t0, double t1) const { return truthAt(t0).inversed() * truthAt(t1); }
};

} // namespace relativetest
