#pragma once

// A fusion filter fed from an IMU fixture in lock-step: IMU events are handed over up to a time,
// vision poses come from the fixture's truth (optionally with noise), and errors are measured
// against the truth. For the tests of the filter's updates and queries.

#include "slam/fusion/ImuFusionFilter.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"

#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace fusiontest {

// The fixture's world: gravity along −z (the accelerometer reads R ᵀ·(−a − g) in g).
constexpr double kFixtureGravityZ = -9.81;

// A camera-to-IMU transform with a turn of the axes and a lever arm of a few centimetres.
Pose3d leverCameraToImu();

// The same turn without the lever arm.
Pose3d turnedCameraToImu();

// A 6-DoF motion: a wobbling turn about a tilted axis and a sway on all three axes.
kvtest::ImuFixtureSettings swayingMotion(double duration);

// Filter settings matching the fixture: no pose yet, gravity of the fixture's world.
bv::ImuFusionFilterSettings filterSettings(const Pose3d& cameraToImu, bool estimateExtrinsics);

struct FusionFilterRig {
    kvtest::ImuFixture fixture;
    Pose3d cameraToImu;
    std::unique_ptr<bv::ImuFusionFilter> filter;
    size_t nextEvent = 0;
    double accelBiasG[3] = {0.0, 0.0, 0.0}; // added to every accelerometer reading (g)
    // Delivers one event to the filter; the default hands it over on the calling thread.
    std::function<void(const kvtest::ImuFixture::Event&)> deliver;

    FusionFilterRig(const kvtest::ImuFixtureSettings& motion, const Pose3d& cameraToImu_,
                    bool estimateExtrinsics = false);

    // Hands the filter every IMU event up to and including time t.
    void feedUntil(double t);

    static void handOver(bv::ImuFusionFilter& f, const kvtest::ImuFixture::Event& e);

    Pose3d truthAt(double t) const { return fixture.cameraPoseAt(t, cameraToImu); }

    // The true camera pose at t as a measurement with the given sigmas (rad, m).
    bv::VisionPoseMeasurement visionAt(double t, double rotationSigma = 1e-3, double translationSigma = 1e-3) const;

    // Feeds the IMU up to t and adds the true pose at t.
    int32_t trackAt(double t, double rotationSigma = 1e-3, double translationSigma = 1e-3);
};

// Distance between two poses' translations.
double positionError(const Pose3d& a, const Pose3d& b);

// Angle (rad) of the rotation between two poses.
double rotationError(const Pose3d& a, const Pose3d& b);

// A camera pose perturbed by Gaussian noise: a small rotation vector on the right and a shift.
Pose3d noisyPose(const Pose3d& p, std::mt19937& random, double rotationSigma, double translationSigma);

} // namespace fusiontest
