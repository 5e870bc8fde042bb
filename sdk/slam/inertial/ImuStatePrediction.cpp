/*
 * Moves a start pose from camera to IMU, advances it by the pre-integrated increments plus
 * constant velocity and gravity terms, and converts the result back to a camera pose.
 */
#include "slam/inertial/ImuStatePrediction.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"

namespace bv {
namespace slam {

void predictImuState(const Pose3d& startPose, const Vector3& startVelocity,
                     const ImuPreintegration& preintegration, const Pose3d& imuFromColor,
                     const ImuBiases& biases, Pose3d& endPose, Vector3& endVelocity)
{
    // The IMU's world pose at the start; its position is taken before the rotation is cleaned.
    const Pose3d imuStart = startPose * imuFromColor.inversed();
    BVMatrix3<double> rotation = imuStart.rotation();
    orthonormalizeRotation3d(rotation);
    const BVVector4<double> qv = quaternionFromRotationMatrix3d(rotation);
    const double qi[4] = {qv.x, qv.y, qv.z, qv.w};

    const double dt = preintegration.endTime - preintegration.startTime;
    const Vector3& g = biases.gravity;

    double qj[4];
    // The increment is a turn in the start IMU's own frame, so it goes on the right of the start
    // rotation.
    quaternionProduct3d(qi, preintegration.deltaRotation.data(), qj);

    double rotatedPosition[3];
    double rotatedVelocity[3];
    rotateByQuaternion3d(qi, preintegration.deltaPosition.data(), rotatedPosition);
    rotateByQuaternion3d(qi, preintegration.deltaVelocity.data(), rotatedVelocity);

    BVVector3<double> position;
    double* p = &position.x;
    Vector3 velocity;
    for (int k = 0; k < 3; ++k) {
        // The increments leave gravity out, so it is added here. With dt 0.1, start velocity 1 and
        // g −9.81 on one axis, position gains 0.1 − 0.049 and velocity becomes 0.019, before the
        // rotated increments.
        p[k] = imuStart.m[9 + k] + startVelocity[k] * dt + 0.5 * g[k] * dt * dt +
               rotatedPosition[k];
        velocity[k] = startVelocity[k] + g[k] * dt + rotatedVelocity[k];
    }
    const Pose3d imuEnd = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d({qj[0], qj[1], qj[2], qj[3]}), position);
    // Written after the last read of the start state, so start and end may be the same objects.
    endPose = imuEnd * imuFromColor;
    endVelocity = velocity;
}

} // namespace slam
} // namespace bv
