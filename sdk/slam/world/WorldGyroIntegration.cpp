// World::integrateGyroRotation: the colour camera's rotation between two times from the gyroscope
// samples of the live frame's IMU chain and the World's pending samples.

#include "slam/world/World.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Samples are gathered from this long before the start time, seconds.
constexpr double kGatherMargin = 0.1;
// Longest integration step without allowLongSteps, seconds.
constexpr double kLongestGyroStep = 0.1;

} // namespace

// Writes the quaternion as x, y, z, w. If the samples do not span ta to tb, the result is false
// and `rotation` is untouched; a step that is too long gives false and NaN values. With tb not
// after ta no step runs and the rotation is the identity.
bool World::integrateGyroRotation(double ta, double tb, double rotation[4],
                                  bool allowLongSteps) const
{
    if (!liveFrameSlot || !liveFrameSlot->frame)
        throw std::out_of_range("no live frame to integrate the gyroscope for");
    const Frame& live = *liveFrameSlot->frame;
    const auto chain = imuChains.find(live.id.w0);
    if (chain == imuChains.end() || !chain->second)
        throw std::out_of_range("the live frame's session has no IMU chain");

    IMUData pending;
    pending.gyroscope = imuSamples;
    pending.accelerometer = imuSamplesAux;
    IMUData samples;
    // The margin is there to find a sample at or before ta, which the check below demands.
    chain->second->collectSamplesAfter(ta - kGatherMargin, &pending, samples);
    const auto& gyro = samples.gyroscope;
    if (gyro.empty() || IMUData::timeOf(gyro.front()) > ta || tb > IMUData::timeOf(gyro.back()))
        return false;

    rotation[0] = rotation[1] = rotation[2] = 0.0;
    rotation[3] = 1.0;
    const Vector3& bias = live.imuBiases.gyroBias;
    // A NaN in the first component means no bias is known, and the rates are used uncorrected.
    const bool biasSet = !std::isnan(bias[0]);
    double tau = ta;
    for (size_t i = 1; tb > tau && i < gyro.size(); ++i) {
        const double ti = IMUData::timeOf(gyro[i]);
        if (tau >= ti)
            continue;
        const double tauEnd = std::min(tb, ti);
        const double dt = tauEnd - tau;
        if (!allowLongSteps && dt > kLongestGyroStep) {
            std::fill(rotation, rotation + 4, std::numeric_limits<double>::quiet_NaN());
            return false;
        }
        // Weight of the earlier sample at the middle of the step. With samples at 0 and 0.01 and a
        // step from 0.004 to 0.01, the middle is 0.007 and w is 0.3, so the rate is 0.7 b + 0.3 a.
        const double w = (ti - 0.5 * (tau + tauEnd)) / (ti - IMUData::timeOf(gyro[i - 1]));
        const ImuEventValues& a = gyro[i - 1];
        const ImuEventValues& b = gyro[i];
        const BVVector3<double> turn = {((1.0 - w) * b.x + w * a.x - (biasSet ? bias[0] : 0.0)) * dt,
                                        ((1.0 - w) * b.y + w * a.y - (biasSet ? bias[1] : 0.0)) * dt,
                                        ((1.0 - w) * b.z + w * a.z - (biasSet ? bias[2] : 0.0)) * dt};
        const BVVector4<double> step = quaternionFromRotationVector3d(turn);
        const double stepValues[4] = {step.x, step.y, step.z, step.w};
        // Each step is multiplied on the right because the rates are measured in the turning IMU's
        // own axes. The result overwrites an input, which quaternionProduct3d has to allow.
        quaternionProduct3d(rotation, stepValues, rotation);
        tau = tauEnd;
    }

    // From IMU terms into colour-camera terms: q_c⁻¹ ⊗ rotation ⊗ q_c.
    BVMatrix3<double> extrinsic = inertialState.imuFromColor.rotation();
    // The conversion to a quaternion expects a true rotation matrix, so small deviations are
    // removed first.
    orthonormalizeRotation3d(extrinsic);
    const BVVector4<double> qc = quaternionFromRotationMatrix3d(extrinsic);
    const double camera[4] = {qc.x, qc.y, qc.z, qc.w};
    double inverse[4];
    quaternionInverse3d(camera, inverse);
    quaternionProduct3d(inverse, rotation, rotation);
    quaternionProduct3d(rotation, camera, rotation);
    return true;
}

} // namespace slam
} // namespace bv
