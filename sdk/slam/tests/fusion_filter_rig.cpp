/*
 * Sets up a simulated device for the fusion filter tests: a synthetic IMU motion, a camera-to-IMU
 * transform and a filter configured to match. The rig plays the fixture's events into the filter
 * in time order, and vision measurements are built from the true pose at a given time. IMU events
 * have to go in up to a moment before the pose of that moment, which trackAt does in one call. The
 * remaining functions disturb a pose with noise or measure how far two poses are apart.
 */
#include "FusionFilterRig.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>

// The bodies of the rig in FusionFilterRig.h, compiled once. Each definition names its namespace,
// so that the files sharing a unity batch with this one meet no file-level names of it.

Pose3d fusiontest::leverCameraToImu()
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{0.3, -0.2, 1.4});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.03, -0.02, 0.01});
}

Pose3d fusiontest::turnedCameraToImu()
{
    Pose3d p = leverCameraToImu();
    // Elements 9 to 11 hold the translation, so only the rotation of the lever transform is left.
    p.m[9] = p.m[10] = p.m[11] = 0.0;
    return p;
}

kvtest::ImuFixtureSettings fusiontest::swayingMotion(double duration)
{
    kvtest::ImuFixtureSettings s;
    s.startTime = 100.0;
    s.duration = duration;
    s.gyroRate = 200.0;
    s.accelRate = 200.0;
    s.motionRate = 0.0;
    // Scales the axis to unit length: n is about 0.99, giving roughly (0.30, 0.51, 0.81).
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

bv::ImuFusionFilterSettings fusiontest::filterSettings(const Pose3d& cameraToImu, bool estimateExtrinsics)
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

// The filter starts from the same transform the rig keeps. A test that wants a wrong one calls
// setCameraToImu on the filter afterwards, and the rig's own value stays the reference.
fusiontest::FusionFilterRig::FusionFilterRig(const kvtest::ImuFixtureSettings& motion,
                                             const Pose3d& cameraToImu_, bool estimateExtrinsics)
    : fixture(motion)
    , cameraToImu(cameraToImu_)
    , filter(std::make_unique<bv::ImuFusionFilter>(filterSettings(cameraToImu_, estimateExtrinsics)))
{
}

void fusiontest::FusionFilterRig::feedUntil(double t)
{
    const auto& events = fixture.events();
    // nextEvent persists between calls, so an event goes out once, and a t earlier than the last
    // one delivers nothing. An event exactly at t is included.
    for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
        // Works on a copy, so the added bias does not build up in the fixture's events.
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

void fusiontest::FusionFilterRig::handOver(bv::ImuFusionFilter& f, const kvtest::ImuFixture::Event& e)
{
    if (e.kind == kvtest::ImuFixture::Gyroscope)
        f.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
    else if (e.kind == kvtest::ImuFixture::Accelerometer)
        f.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
}

bv::VisionPoseMeasurement fusiontest::FusionFilterRig::visionAt(double t, double rotationSigma,
                                                                double translationSigma) const
{
    bv::VisionPoseMeasurement m;
    // The pose is exact; the sigmas only set the variances reported with it, 0.001 becoming 1e-6.
    // Callers add actual noise with noisyPose.
    m.pose = truthAt(t);
    m.time = t;
    for (int i = 0; i < 3; ++i) {
        m.rotationVariance[i] = rotationSigma * rotationSigma;
        m.translationVariance[i] = translationSigma * translationSigma;
    }
    return m;
}

int32_t fusiontest::FusionFilterRig::trackAt(double t, double rotationSigma, double translationSigma)
{
    feedUntil(t);
    return filter->addVisionPose(visionAt(t, rotationSigma, translationSigma));
}

double fusiontest::positionError(const Pose3d& a, const Pose3d& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double fusiontest::rotationError(const Pose3d& a, const Pose3d& b)
{
    double trace = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            trace += a.r(k, i) * b.r(k, i);
    // The trace of the relative rotation is 1 + 2 cos(angle): equal rotations give 3, hence 0
    // radians. Rounding can push the cosine just past 1, where acos would return NaN, so it is
    // clamped.
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0)));
}

Pose3d fusiontest::noisyPose(const Pose3d& p, std::mt19937& random, double rotationSigma,
                             double translationSigma)
{
    std::normal_distribution<double> normal(0.0, 1.0);
    // Braces evaluate their elements left to right, so the same generator state gives the same
    // noise on the same axes.
    const BVVector4<double> q = quaternionFromRotationVector3d(
        {rotationSigma * normal(random), rotationSigma * normal(random), rotationSigma * normal(random)});
    const Pose3d turn = Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.0, 0.0, 0.0});
    Pose3d out = p * turn;
    for (int i = 9; i < 12; ++i)
        out.m[i] += translationSigma * normal(random);
    return out;
}
