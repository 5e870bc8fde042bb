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
Pose3d fixtureToFilterWorld();

inline Eigen::Matrix3d isotropic(double sigma) { return sigma * sigma * Eigen::Matrix3d::Identity(); }

struct RelativeFusionRig {
    kvtest::ImuFixture fixture;
    Pose3d cameraToImu;
    std::unique_ptr<bv::RelativePoseFusionFilter> filter;
    size_t nextEvent = 0;
    double accelBiasG[3] = {0.0, 0.0, 0.0}; // added to every accelerometer reading (g)
    double accelScale = 1.0;                // multiplies every accelerometer reading first

    RelativeFusionRig(const kvtest::ImuFixtureSettings& motion, const Pose3d& cameraToImu_);

    void feedUntil(double t);

    // The true camera pose in the filter's world.
    Pose3d truthAt(double t) const { return fixtureToFilterWorld() * fixture.cameraPoseAt(t, cameraToImu); }

    // The camera's attitude in the filter's world (x, y, z, w).
    void attitudeAt(double t, double q[4]) const;

    // One step from t0 to t1 measuring `motion` (the camera motion between them), chained onto
    // reference; the result in output.
    int step(double t0, double t1, const Pose3d& motion, double rotationSigma, double translationSigma,
             const Pose3f& reference, Pose3f& output, bool predictOnly = false);

    // The true camera motion from t0 to t1.
    Pose3d trueMotion(double t0, double t1) const { return truthAt(t0).inversed() * truthAt(t1); }
};

} // namespace relativetest
