/*
 * Supplies the process and measurement models of a filter that estimates the motion over an
 * interval from inertial samples. The filter state holds only an attitude error; the full attitude
 * sits in a nominal RelativePoseState that stays fixed while states are propagated.
 * propagateRelativeState builds a working record from error and nominal, integrates it over the
 * samples and splits the result into a new error and an increment. applyRelativeCorrection folds
 * the error into the nominal and zeroes it, so that it is not counted twice.
 */
#include "slam/fusion/RelativeFusionModels.h"

#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

#include <algorithm>

namespace bv {
namespace {

// Initial variances of the blocks of the state.
constexpr double kAttitudeVariance = 0.4363323129985824;
constexpr double kVelocityVariance = 0.25;
constexpr double kValueBlockVariance = 0.01;
constexpr double kGravityVariance = 0.001;
constexpr double kRelativeMotionVariance = 10.0;

void quaternionOfEuler(double a, double b, double c, double out[4])
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{a, b, c});
    out[0] = q.x;
    out[1] = q.y;
    out[2] = q.z;
    out[3] = q.w;
}

BVVector3<double> eulerOf(const double q[4])
{
    return eulerAnglesFromQuaternion(BVVector4<double>{q[0], q[1], q[2], q[3]});
}

void setEuler(RelativeState& x, int first, const BVVector3<double>& e)
{
    x(first) = e.x;
    x(first + 1) = e.y;
    x(first + 2) = e.z;
}

// The world term of a sample with cached orientation q: R(q)·(a − accelBias).
void cacheRelativeSample(ImuSample& sample, const double q[4], const RelativePoseState& W)
{
    std::copy(q, q + 4, sample.orientation);
    const double f[3] = {sample.accel[0] - W.accelBias[0], sample.accel[1] - W.accelBias[1],
                         sample.accel[2] - W.accelBias[2]};
    // Unlike cacheSampleOrientation, this subtracts the accelerometer bias and leaves gravity in
    // the term; integrateRelativeSample takes gravity off. Samples cached by one refresh therefore
    // do not suit the other's integration steps.
    rotateByQuaternion3d(q, f, sample.worldAcceleration);
}

} // namespace

RelativePoseState RelativePoseState::initial()
{
    RelativePoseState s;
    s.attitude[0] = s.attitude[1] = s.attitude[2] = 0.0;
    s.attitude[3] = 1.0;
    for (double* v : {s.velocity, s.gyroBias, s.accelBias, s.reservedBlock, s.leverArm})
        std::fill(v, v + 3, 0.0);
    s.gravityMagnitude = kRelativeInitialGravity;
    return s;
}

RelativeCovariance initialRelativeCovariance()
{
    RelativeCovariance p = RelativeCovariance::Zero();
    // Indices 0–2 are the attitude error, 3–5 the velocity, 6–17 the biases, reserved block and
    // lever arm, 18 gravity, and from 19 on the increment. propagateRelativeState recomputes the
    // increment entries without reading their old values.
    for (int i = 0; i < kRelativeStateSize; ++i) {
        double v = kValueBlockVariance;
        if (i < 3)
            v = kAttitudeVariance;
        else if (i < 6)
            v = kVelocityVariance;
        else if (i == 18)
            v = kGravityVariance;
        else if (i > 18)
            v = kRelativeMotionVariance;
        p(i, i) = v;
    }
    return p;
}

RelativeState relativeStateFrom(const RelativePoseState& n)
{
    RelativeState x = RelativeState::Zero();
    for (int i = 0; i < 3; ++i) {
        x(3 + i) = n.velocity[i];
        x(6 + i) = n.gyroBias[i];
        x(9 + i) = n.accelBias[i];
        x(12 + i) = n.reservedBlock[i];
        x(15 + i) = n.leverArm[i];
    }
    x(18) = n.gravityMagnitude;
    return x;
}

// Takes the same walk as refreshSampleOrientations but stores the relative filter's world term. It
// overwrites the caches in the buffer, so each covered propagation has to repeat it for its own
// state, and concurrent propagations need separate buffers.
void refreshRelativeSampleOrientations(const RelativePoseState& W, std::vector<ImuSample>& samples, int k0,
                                       double t1, const double gyroNoise[3])
{
    const int n = static_cast<int>(samples.size());
    if (k0 >= 0 && k0 < n) {
        TimedAttitude a{W.time, {W.attitude[0], W.attitude[1], W.attitude[2], W.attitude[3]}};
        const ImuSample* next = k0 + 1 < n ? &samples[k0 + 1] : nullptr;
        integrateAttitudeStep(&samples[k0], next, a, samples[k0].time, W.gyroBias, gyroNoise);
        cacheRelativeSample(samples[k0], a.q, W);
    }
    TimedAttitude a{W.time, {W.attitude[0], W.attitude[1], W.attitude[2], W.attitude[3]}};
    for (int i = k0 + 1; i < n; ++i) {
        if (i > 0 && t1 < samples[i - 1].time)
            break;
        const ImuSample* previous = i > 0 ? &samples[i - 1] : nullptr;
        integrateAttitudeStep(previous, &samples[i], a, samples[i].time, W.gyroBias, gyroNoise);
        cacheRelativeSample(samples[i], a.q, W);
    }
}

void integrateRelativeSample(const ImuSample* p, const ImuSample* s, double x, const double gyroNoise[3],
                             const double accelNoise[3], RelativePoseState& W, double a[3])
{
    const double t0 = W.time;
    const double dt = x - t0;
    double rate[3], w0[3], w1[3];
    if (p && s) {
        const double d = s->time - p->time;
        // Example: samples at 0 and 10 ms and a step from 2 to 6 ms give h = 0.6 for the rate at
        // the mid-point, 4 ms, and f0 = 0.8 and f1 = 0.4 for the world terms at the two ends.
        const double h = (s->time - (t0 + x) / 2.0) / d;
        const double f0 = (s->time - t0) / d;
        const double f1 = (s->time - x) / d;
        for (int i = 0; i < 3; ++i) {
            rate[i] = h * p->gyro[i] + (1.0 - h) * s->gyro[i];
            w0[i] = (1.0 - f0) * s->worldAcceleration[i] + f0 * p->worldAcceleration[i];
            w1[i] = (1.0 - f1) * s->worldAcceleration[i] + f1 * p->worldAcceleration[i];
        }
    } else {
        const ImuSample& only = s ? *s : *p;
        for (int i = 0; i < 3; ++i) {
            rate[i] = only.gyro[i];
            w0[i] = w1[i] = only.worldAcceleration[i];
        }
    }
    const BVVector4<double> step = quaternionFromRotationVector3d(BVVector3<double>{
        (rate[0] - W.gyroBias[0] + gyroNoise[0]) * dt, (rate[1] - W.gyroBias[1] + gyroNoise[1]) * dt,
        (rate[2] - W.gyroBias[2] + gyroNoise[2]) * dt});
    const double e[4] = {step.x, step.y, step.z, step.w};
    quaternionProduct3d(W.attitude, e, W.attitude);
    const double gravity[3] = {0.0, W.gravityMagnitude, 0.0};
    for (int i = 0; i < 3; ++i) {
        const double a0 = accelNoise[i] - (w0[i] - gravity[i]);
        const double a1 = accelNoise[i] - (w1[i] - gravity[i]);
        // The caller's position in a is advanced first, because it needs the velocity from before
        // the update below.
        a[i] += W.velocity[i] * dt + (a0 / 3.0 + a1 / 6.0) * dt * dt;
        W.velocity[i] += (a0 + a1) / 2.0 * dt;
    }
    W.time = x;
}

RelativeState propagateRelativeState(const RelativeState& x, const RelativeNoise& w, double t1,
                                     std::vector<ImuSample>& samples, const RelativePoseState& nominal,
                                     bool continuePastLast)
{
    double start[4];
    quaternionOfEuler(x(0), x(1), x(2), start);
    // The error multiplies the nominal attitude from the left, so the split at the end has to
    // multiply by the nominal's inverse from the right.
    quaternionProduct3d(start, nominal.attitude, start);

    RelativePoseState W;
    W.time = nominal.time;
    std::copy(start, start + 4, W.attitude);
    for (int i = 0; i < 3; ++i) {
        W.velocity[i] = x(3 + i);
        W.gyroBias[i] = x(6 + i) + w(3 + i);
        W.accelBias[i] = x(9 + i) + w(9 + i);
    }
    W.gravityMagnitude = x(18) + w(12);
    const double lever[3] = {x(15), x(16), x(17)};
    double a[3];
    // The position starts at the rotated lever arm, and the arm at the final attitude is
    // subtracted at the end. Without a turn the two cancel; from an identity start, a half turn
    // about y with a lever of 0.1 along z adds 0.2 along z.
    rotateByQuaternion3d(start, lever, a);
    const double gyroNoise[3] = {w(0), w(1), w(2)};
    const double accelNoise[3] = {w(6), w(7), w(8)};

    const int n = static_cast<int>(samples.size());
    const int k = findFirstSampleAfter(samples, W.time);
    // When a front sample at or before W.time is followed by a later one, k is at least 1, so the
    // first covered step has a sample on both sides.
    const bool covered =
        !(n < 2 || k < 0 || samples.front().time > W.time || (!continuePastLast && t1 > samples.back().time));
    if (!covered) {
        // The rate and acceleration are those of the noise alone.
        ImuSample synthetic;
        synthetic.time = W.time;
        // A rate equal to the bias and a world term equal to gravity cancel inside
        // integrateRelativeSample, so with zero noise the velocity and attitude stay constant.
        for (int i = 0; i < 3; ++i)
            synthetic.gyro[i] = W.gyroBias[i];
        synthetic.worldAcceleration[0] = 0.0;
        synthetic.worldAcceleration[1] = W.gravityMagnitude;
        synthetic.worldAcceleration[2] = 0.0;
        integrateRelativeSample(nullptr, &synthetic, t1, gyroNoise, accelNoise, W, a);
    } else {
        refreshRelativeSampleOrientations(W, samples, k - 1, t1, gyroNoise);
        // Example: samples at 1, 2 and 3 with W.time = 1.5 and t1 = 2.5 step to 2 and then to 2.5.
        // With t1 = 3.5 and continuePastLast set, the steps end at 2 and 3, and the last sample is
        // then held up to 3.5.
        for (int i = k;; ++i) {
            if (i == n) {
                if (t1 > W.time)
                    integrateRelativeSample(&samples[n - 1], nullptr, t1, gyroNoise, accelNoise, W, a);
                break;
            }
            if (!(t1 > W.time))
                break;
            const ImuSample* previous = i > 0 ? &samples[i - 1] : nullptr;
            integrateRelativeSample(previous, &samples[i], std::min(t1, samples[i].time), gyroNoise, accelNoise, W,
                                    a);
        }
    }

    // Camera displacement: the IMU's less the turn of the lever arm.
    double arm[3];
    rotateByQuaternion3d(W.attitude, lever, arm);
    double d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = a[i] - arm[i];

    RelativeState out;
    double inverse[4], q[4];
    quaternionInverse3d(nominal.attitude, inverse);
    // The nominal attitude has not moved with the samples, so this error contains the whole
    // rotation of the interval as well as the incoming error.
    quaternionProduct3d(W.attitude, inverse, q);
    setEuler(out, 0, eulerOf(q));
    for (int i = 0; i < 3; ++i) {
        out(3 + i) = W.velocity[i];
        out(6 + i) = W.gyroBias[i];
        out(9 + i) = W.accelBias[i];
        out(12 + i) = x(12 + i);
        out(15 + i) = x(15 + i);
    }
    out(18) = W.gravityMagnitude;
    double startInverse[4], inStart[3];
    quaternionInverse3d(start, startInverse);
    // The increment is expressed in the axes of this state's own starting attitude, not the
    // nominal one.
    rotateByQuaternion3d(startInverse, d, inStart);
    for (int i = 0; i < 3; ++i)
        out(19 + i) = inStart[i];
    quaternionProduct3d(startInverse, W.attitude, q);
    setEuler(out, 22, eulerOf(q));
    return out;
}

RelativeMeasurement measureRelativePose(const RelativeState& x)
{
    RelativeMeasurement z;
    // Rotation comes first and displacement second, the reverse of their order in the state;
    // measurement vectors and their noise must follow this order.
    z << x.segment<3>(22), x.segment<3>(19);
    return z;
}

void applyRelativeCorrection(RelativeState& x, RelativeCovariance& P, RelativePoseState& nominal)
{
    double correction[4];
    quaternionOfEuler(x(0), x(1), x(2), correction);
    quaternionProduct3d(correction, nominal.attitude, nominal.attitude);
    quaternionNormalize3d(nominal.attitude);
    for (int i = 0; i < 3; ++i) {
        nominal.velocity[i] = x(3 + i);
        nominal.gyroBias[i] = x(6 + i);
        nominal.accelBias[i] = x(9 + i);
        nominal.reservedBlock[i] = x(12 + i);
        nominal.leverArm[i] = x(15 + i);
    }
    nominal.gravityMagnitude = x(18);
    // Only the attitude entries are errors; the others are full values and stay. Clearing has to
    // follow the fold into the nominal, and without it the next propagation would apply the
    // correction again.
    x.head<3>().setZero();
    // Each call raises the diagonal, so a repeated call changes P even when the correction is
    // zero.
    P.diagonal().array() += kRelativeCovarianceInflation;
}

Pose3d relativeIncrementOf(const RelativeState& x)
{
    const BVVector4<double> q = quaternionFromEulerAngles(BVVector3<double>{x(22), x(23), x(24)});
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {x(19), x(20), x(21)});
}

} // namespace bv
