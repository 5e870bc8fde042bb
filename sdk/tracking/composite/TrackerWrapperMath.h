#pragma once

// Small rotation helpers of the tracker wrapper: quaternions of re-orthonormalised pose rotations,
// the warm-up interpolation between two poses, and left-multiplication of a pose's rotation.
// Rotations are 3x3 column by column; quaternions x, y, z, w.

#include "base/geometry/Pose3.h"

namespace bv {
namespace wrappermath {

void setIdentity3(float r[9]);
// The unit quaternion of the nearest rotation to the pose's rotation block.
void quaternionOfPose(const Pose3f& pose, float q[4]);
// The inverse (conjugate over the squared norm; zero for a zero norm) of the quaternion of a
// rotation.
void inverseQuaternionOfRotation(const float rotation[9], double q[4]);
// The rotation matrix of a unit quaternion.
void rotationOfQuaternion(const float q[4], float r[9]);
// q ⊗ p, Hamilton product.
void multiplyQuaternions(const float q[4], const float p[4], float out[4]);
// The rotation of angle (radians) about a unit axis.
void rotationOfAxisAngle(const float axis[3], float angle, float r[9]);
// c = a · b for 3x3 rotations.
void multiply3(const float a[9], const float b[9], float c[9]);
// pose's rotation := left · re-orthonormalised rotation of pose; translation unchanged.
void rotateLeft(const float left[9], Pose3f& pose);
// From pose a (weight 0) to pose b (weight 1): linear translation, spherical rotation (linear
// weights when the quaternions are nearly parallel); a below 0.001 gives a, above 0.999 gives b.
Pose3f interpolatePoses(const Pose3f& a, const Pose3f& b, double weight);

} // namespace wrappermath
} // namespace bv
