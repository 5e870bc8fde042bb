#pragma once

// The error terms the inertial functors share, one template over the scalar type so that the
// double evaluation and the Ceres Jet evaluation run the same steps with the same branches.
// Included only by the functors' own translation units (InertialFunctor.cpp and its siblings),
// which instantiate them for double and for their Jet size.
//
// Poses are parameter blocks in the Se3Pose layout (quaternion x, y, z, w, then translation)
// mapping world coordinates into colour-camera coordinates; composing the IMU-from-colour
// extrinsic on the left gives A, world into IMU coordinates. Every value of the pre-integration
// record enters as a constant.

#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"
#include "slam/geometry/Se3Pose.h"
#include "slam/records/ImuPreintegration.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace bv {
namespace slam {
namespace inertial_errors {

constexpr int kRotationRows = 0;
constexpr int kPositionRows = 3;
constexpr int kVelocityRows = 6;
constexpr int kErrorSize = 9;
constexpr int kMatrix9Stride = 9;
constexpr int kMatrix3Stride = 3;

// The quaternion divided by its norm, the translation unchanged (the stored extrinsic itself is
// never normalised). A zero quaternion gives NaN.
inline Se3Pose<double> normalisedCopy(const Se3Pose<double>& pose)
{
    Se3Pose<double> out = pose;
    const double* q = pose.values;
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i)
        out.values[i] = q[i] / norm;
    return out;
}

// R(q)·v with the pose's quaternion as stored: the rotation of Se3Pose::transformPoint without
// the translation.
template <typename T>
void rotate(const Se3Pose<T>& pose, const T* v, T* out)
{
    Se3Pose<T> rotation = pose;
    for (int i = 0; i < 3; ++i)
        rotation.values[Se3Pose<T>::kTranslation + i] = T(0.0);
    rotation.transformPoint(v, out);
}

// out = M·v for the leading Rows x Cols block of a column-major matrix with the given stride.
template <int Rows, int Cols, typename T>
void multiply(const double* matrix, int stride, const T* v, T* out)
{
    for (int r = 0; r < Rows; ++r) {
        T sum(0.0);
        for (int c = 0; c < Cols; ++c)
            sum += matrix[r + stride * c] * v[c];
        out[r] = sum;
    }
}

// The two frames of a pair seen from the IMU: A_i (world into IMU frame i), the IMU positions
// p_i and p_j in the world (the translations of inverse(A_i) and inverse(A_j)) and the quaternion
// of C = compose(A_j, inverse(A_i)), which maps IMU-frame-i into IMU-frame-j coordinates.
template <typename T>
struct FramePair {
    Se3Pose<T> imuFromWorldI;
    T positionI[3];
    T positionJ[3];
    T relativeRotation[4];
};

// The pair from the two pose blocks and the extrinsic. With a scale block, copies of the poses
// get their translations multiplied by it first (the extrinsic's translation stays as it is).
template <typename T>
FramePair<T> framePair(const Se3Pose<double>& imuFromColor, const T* poseI, const T* poseJ,
                       const T* scale = nullptr)
{
    const Se3Pose<T> extrinsic = normalisedCopy(imuFromColor).template cast<T>();
    Se3Pose<T> colourI = Se3Pose<T>::fromValues(poseI);
    Se3Pose<T> colourJ = Se3Pose<T>::fromValues(poseJ);
    if (scale) {
        for (int i = 0; i < 3; ++i) {
            colourI.translation()[i] = colourI.translation()[i] * scale[0];
            colourJ.translation()[i] = colourJ.translation()[i] * scale[0];
        }
    }
    FramePair<T> pair;
    pair.imuFromWorldI = extrinsic * colourI;
    const Se3Pose<T> imuFromWorldJ = extrinsic * colourJ;
    const Se3Pose<T> worldFromImuI = pair.imuFromWorldI.inverse();
    const Se3Pose<T> worldFromImuJ = imuFromWorldJ.inverse();
    const Se3Pose<T> relative = imuFromWorldJ * worldFromImuI;
    for (int i = 0; i < 3; ++i) {
        pair.positionI[i] = worldFromImuI.translation()[i];
        pair.positionJ[i] = worldFromImuJ.translation()[i];
    }
    for (int i = 0; i < 4; ++i)
        pair.relativeRotation[i] = relative.quaternion()[i];
    return pair;
}

// rR = Log(q_C ⊗ ΔR ⊗ Exp(J_Rg·(b_g − b̄g))), both products plain Hamilton products.
template <typename T>
void rotationError(const ImuPreintegration& record, const T* relativeRotation, const T* gyroBias,
                   T* out)
{
    T offset[3];
    for (int i = 0; i < 3; ++i)
        offset[i] = gyroBias[i] - record.gyroBias[i];
    Eigen::Matrix<T, 3, 1> correction;
    multiply<3, 3>(record.jRotationGyroBias.data(), kMatrix3Stride, offset, correction.data());
    Eigen::Quaternion<T> correctionRotation;
    quaternionExpMap(correctionRotation, correction);
    const Eigen::Quaternion<T> increment(T(record.deltaRotation[3]), T(record.deltaRotation[0]),
                                         T(record.deltaRotation[1]), T(record.deltaRotation[2]));
    const Eigen::Quaternion<T> corrected = increment * correctionRotation;
    const Eigen::Map<const Eigen::Quaternion<T>> relative(relativeRotation);
    const Eigen::Quaternion<T> difference = relative * corrected;
    const Eigen::Matrix<T, 3, 1> error = quaternionLogMap(difference);
    for (int i = 0; i < 3; ++i)
        out[i] = error[i];
}

// An increment corrected to first order for the bias offsets: Δ + J_g·δb_g + J_a·δb_a.
template <typename T>
void correctedIncrement(const Vector3& increment, const Matrix3Values& byGyroBias,
                        const Matrix3Values& byAccelBias, const T* gyroOffset,
                        const T* accelOffset, T* out)
{
    T fromGyro[3];
    T fromAccel[3];
    multiply<3, 3>(byGyroBias.data(), kMatrix3Stride, gyroOffset, fromGyro);
    multiply<3, 3>(byAccelBias.data(), kMatrix3Stride, accelOffset, fromAccel);
    for (int i = 0; i < 3; ++i)
        out[i] = increment[i] + fromGyro[i] + fromAccel[i];
}

// The position error rp = R(q_Ai)·(p_j − p_i − v_i·Δt − ½·g·Δt²) − Δp̃ and, when velocityJ and
// velocityError are given, the velocity error rv = R(q_Ai)·(v_j − v_i − g·Δt) − Δṽ. Velocities
// are in the world frame and already scaled by the caller when a scale applies.
template <typename T>
void translationErrors(const ImuPreintegration& record, const FramePair<T>& pair,
                       const T* velocityI, const T* velocityJ, const T* gyroBias,
                       const T* accelBias, const T* gravity, T* positionError,
                       T* velocityError = nullptr)
{
    const double dt = record.endTime - record.startTime;
    T gyroOffset[3];
    T accelOffset[3];
    for (int i = 0; i < 3; ++i) {
        gyroOffset[i] = gyroBias[i] - record.gyroBias[i];
        accelOffset[i] = accelBias[i] - record.accelBias[i];
    }

    T bracket[3];
    for (int i = 0; i < 3; ++i)
        bracket[i] = pair.positionJ[i] - pair.positionI[i] - velocityI[i] * dt -
                     gravity[i] * 0.5 * dt * dt;
    T rotated[3];
    rotate(pair.imuFromWorldI, bracket, rotated);
    T increment[3];
    correctedIncrement(record.deltaPosition, record.jPositionGyroBias, record.jPositionAccelBias,
                       gyroOffset, accelOffset, increment);
    for (int i = 0; i < 3; ++i)
        positionError[i] = rotated[i] - increment[i];

    if (!velocityJ || !velocityError)
        return;
    for (int i = 0; i < 3; ++i)
        bracket[i] = velocityJ[i] - velocityI[i] - gravity[i] * dt;
    rotate(pair.imuFromWorldI, bracket, rotated);
    correctedIncrement(record.deltaVelocity, record.jVelocityGyroBias, record.jVelocityAccelBias,
                       gyroOffset, accelOffset, increment);
    for (int i = 0; i < 3; ++i)
        velocityError[i] = rotated[i] - increment[i];
}

// residual = weight·(L·error) over the leading Rows x Rows block of a square-root information
// matrix, or L·error when the weight is not applied.
template <int Rows, typename T>
void whiten(const double* sqrtInformation, int stride, bool applyWeight, double weight,
            const T* error, T* residuals)
{
    multiply<Rows, Rows>(sqrtInformation, stride, error, residuals);
    if (!applyWeight)
        return;
    for (int r = 0; r < Rows; ++r)
        residuals[r] = residuals[r] * weight;
}

// The full 9-value error [rR; rp; rv] of a pair, before weighting. With a scale block the pose
// translations and both velocities are multiplied by it.
template <typename T>
void fullError(const ImuPreintegration& record, const Se3Pose<double>& imuFromColor,
               const T* poseI, const T* velocityI, const T* poseJ, const T* velocityJ,
               const T* scale, const T* gyroBias, const T* accelBias, const T* gravity, T* error)
{
    const FramePair<T> pair = framePair(imuFromColor, poseI, poseJ, scale);
    rotationError(record, pair.relativeRotation, gyroBias, error + kRotationRows);
    if (!scale) {
        translationErrors(record, pair, velocityI, velocityJ, gyroBias, accelBias, gravity,
                          error + kPositionRows, error + kVelocityRows);
        return;
    }
    T scaledI[3];
    T scaledJ[3];
    for (int i = 0; i < 3; ++i) {
        scaledI[i] = velocityI[i] * scale[0];
        scaledJ[i] = velocityJ[i] * scale[0];
    }
    translationErrors(record, pair, scaledI, scaledJ, gyroBias, accelBias, gravity,
                      error + kPositionRows, error + kVelocityRows);
}

} // namespace inertial_errors
} // namespace slam
} // namespace bv
