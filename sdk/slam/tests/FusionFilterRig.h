#pragma once

// A fusion filter fed from an IMU fixture in lock-step: IMU events are handed over up to a time,
// vision poses come from the fixture's truth (optionally with noise), and errors are measured
// against the truth. For the tests of the filter's updates and queries.

#include "slam/fusion/FusionFilterCore.h"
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
inline Pose3d leverCameraToImu()
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.3, -0.2, 1.4});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.03, -0.02, 0.01});
}

// The same turn without the lever arm.
inline Pose3d turnedCameraToImu()
{
    Pose3d p = leverCameraToImu();
    p.m[9] = p.m[10] = p.m[11] = 0.0;
    return p;
}

// A 6-DoF motion: a wobbling turn about a tilted axis and a sway on all three axes.
inline kvtest::ImuFixtureSettings swayingMotion(double duration)
{
    kvtest::ImuFixtureSettings s;
    s.startTime = 100.0;
    s.duration = duration;
    s.gyroRate = 200.0;
    s.accelRate = 200.0;
    s.motionRate = 0.0;
    const double n = std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.8 * 0.8);
    s.axis[0] = 0.3 / n;
    s.axis[1] = 0.5 / n;
    s.axis[2] = 0.8 / n;
    s.spinRate = 0.3;
    s.wobbleAmplitude = 0.4;
    s.wobbleFrequency = 0.4;
    s.velocity[0] = 0.2;
    s.velocity[1] = -0.1;
    s.sway[0] = 0.15;
    s.sway[1] = 0.1;
    s.sway[2] = 0.08;
    s.swayFrequency = 0.5;
    return s;
}

// Filter settings matching the fixture: no pose yet, gravity of the fixture's world.
inline bv::ImuFusionFilterSettings filterSettings(const Pose3d& cameraToImu, bool estimateExtrinsics)
{
    bv::ImuFusionFilterSettings s;
    s.cameraToImu = cameraToImu;
    s.estimateExtrinsics = estimateExtrinsics;
    for (int i = 0; i < 3; ++i) {
        s.attitudeSigma[i] = 0.1;
        s.gyroBiasSigma[i] = 0.01;
        s.gyroNoiseSigma[i] = 0.01;
        s.translationSigma[i] = 0.1;
        s.velocitySigma[i] = 0.5;
        s.accelBiasSigma[i] = 0.05;
        s.accelNoiseSigma[i] = 0.02;
        s.gravitySigma[i] = 0.05;
    }
    s.gravity[0] = 0.0;
    s.gravity[1] = 0.0;
    s.gravity[2] = kFixtureGravityZ;
    s.time = NAN;
    return s;
}

struct FusionFilterRig {
    kvtest::ImuFixture fixture;
    Pose3d cameraToImu;
    std::unique_ptr<bv::ImuFusionFilter> filter;
    size_t nextEvent = 0;
    double accelBiasG[3] = {0.0, 0.0, 0.0}; // added to every accelerometer reading (g)
    // Delivers one event to the filter; the default hands it over on the calling thread.
    std::function<void(const kvtest::ImuFixture::Event&)> deliver;

    FusionFilterRig(const kvtest::ImuFixtureSettings& motion, const Pose3d& cameraToImu_,
                    bool estimateExtrinsics = false)
        : fixture(motion)
        , cameraToImu(cameraToImu_)
        , filter(std::make_unique<bv::ImuFusionFilter>(filterSettings(cameraToImu_, estimateExtrinsics)))
    {
    }

    // Hands the filter every IMU event up to and including time t.
    void feedUntil(double t)
    {
        const auto& events = fixture.events();
        for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
            kvtest::ImuFixture::Event e = events[nextEvent];
            if (e.kind == kvtest::ImuFixture::Accelerometer) {
                e.values.x += accelBiasG[0];
                e.values.y += accelBiasG[1];
                e.values.z += accelBiasG[2];
            }
            if (deliver)
                deliver(e);
            else
                handOver(*filter, e);
        }
    }

    static void handOver(bv::ImuFusionFilter& f, const kvtest::ImuFixture::Event& e)
    {
        if (e.kind == kvtest::ImuFixture::Gyroscope)
            f.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
        else if (e.kind == kvtest::ImuFixture::Accelerometer)
            f.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
    }

    Pose3d truthAt(double t) const { return fixture.cameraPoseAt(t, cameraToImu); }

    // The true camera pose at t as a measurement with the given sigmas (rad, m).
    bv::VisionPoseMeasurement visionAt(double t, double rotationSigma = 1e-3, double translationSigma = 1e-3) const
    {
        bv::VisionPoseMeasurement m;
        m.pose = truthAt(t);
        m.time = t;
        for (int i = 0; i < 3; ++i) {
            m.rotationVariance[i] = rotationSigma * rotationSigma;
            m.translationVariance[i] = translationSigma * translationSigma;
        }
        return m;
    }

    // Feeds the IMU up to t and adds the true pose at t.
    int32_t trackAt(double t, double rotationSigma = 1e-3, double translationSigma = 1e-3)
    {
        feedUntil(t);
        return filter->addVisionPose(visionAt(t, rotationSigma, translationSigma));
    }
};

// Distance between two poses' translations.
inline double positionError(const Pose3d& a, const Pose3d& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angle (rad) of the rotation between two poses.
inline double rotationError(const Pose3d& a, const Pose3d& b)
{
    double trace = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            trace += a.r(k, i) * b.r(k, i);
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0)));
}

// A camera pose perturbed by Gaussian noise: a small rotation vector on the right and a shift.
inline Pose3d noisyPose(const Pose3d& p, std::mt19937& random, double rotationSigma, double translationSigma)
{
    std::normal_distribution<double> normal(0.0, 1.0);
    const BVVector4<double> q = quaternionFromRotationVector3d(
        {rotationSigma * normal(random), rotationSigma * normal(random), rotationSigma * normal(random)});
    const Pose3d turn = Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.0, 0.0, 0.0});
    Pose3d out = p * turn;
    for (int i = 9; i < 12; ++i)
        out.m[i] += translationSigma * normal(random);
    return out;
}

} // namespace fusiontest
