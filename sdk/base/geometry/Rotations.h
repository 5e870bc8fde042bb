#pragma once

#include "base/geometry/BVVector.h"

// Rotation conversions shared by the library. Conventions:
// - quaternions are BVVector4 (x, y, z, w) with the scalar part w; rotations are unit quaternions;
// - Euler angles (x, y, z) are radians unless a name says degrees and mean R = Rz(z)·Ry(y)·Rx(x):
//   the rotation about x is applied first, then about y, then about z;
// - a rotation vector is the rotation axis scaled by the angle in radians;
// - 3x3 and 4x4 matrices are column-major (BVMatrix3, BVMatrix4).
// NaN inputs give NaN outputs; nothing here reports an error.

// Euler angles and a translation: angles about x, y and z in degrees, then tx, ty, tz.
struct EulerDegreesAndTranslation {
    float angleX, angleY, angleZ;
    float tx, ty, tz;
};

// Rz·Ry·Rx, each factor made from an angle-axis quaternion about its coordinate axis.
BVMatrix3<float> rotationMatrixFromEulerAngles3f(const BVVector3<float>& angles);
BVMatrix3<double> rotationMatrixFromEulerAngles3d(const BVVector3<double>& angles);

// The Euler angles of a rotation: z = atan2(R10, R00), y = atan2(−R20, R00·cos z + R10·sin z),
// x = atan2(R02·sin z − R12·cos z, R11·cos z − R01·sin z).
BVVector3<float> eulerAnglesFromRotationMatrix3f(const BVMatrix3<float>& rotation);
BVVector3<double> eulerAnglesFromRotationMatrix3d(const BVMatrix3<double>& rotation);

// A rigid 4x4 matrix from Euler angles in degrees and a translation, and back. The round trip
// returns the angles for pitch (angleY) strictly between −90 and 90 degrees.
BVMatrix4<float> matrix4FromEulerDegreesAndTranslation(const EulerDegreesAndTranslation& pose);
EulerDegreesAndTranslation poseToEulerAndTranslation(const BVMatrix4<float>& matrix);

// The unit quaternion of a rotation by angle (radians) about axis (any non-zero length). Angles
// of at most 1e-8 in magnitude, and a zero axis, give the identity (0, 0, 0, 1).
BVVector4<float> quaternionFromAngleAxis(float angle, const BVVector3<float>& axis);
BVVector4<double> quaternionFromAngleAxis(double angle, const BVVector3<double>& axis);

// The unit quaternion of Rz(z)·Ry(y)·Rx(x).
BVVector4<double> quaternionFromEulerAngles(const BVVector3<double>& angles);

// The Euler angles of a unit quaternion; near pitch ±90 degrees they are taken from its rotation
// matrix so that they still rebuild the same rotation.
BVVector3<float> eulerAnglesFromQuaternion(const BVVector4<float>& quaternion);
BVVector3<double> eulerAnglesFromQuaternion(const BVVector4<double>& quaternion);

// The rotation vector of a unit quaternion, its angle wrapped into [−π, π] (a quaternion with w < 0
// gives the shorter, negative angle about the same axis); below 1e-5 rad the first-order form
// 2·(x, y, z).
BVVector3<float> rotationVectorFromQuaternion3f(const BVVector4<float>& quaternion);
BVVector3<double> rotationVectorFromQuaternion3d(const BVVector4<double>& quaternion);

// The unit quaternion of a rotation vector; vectors with a squared length of at most 1e-16 give
// exactly the identity.
BVVector4<float> quaternionFromRotationVector3f(const BVVector3<float>& rotationVector);
BVVector4<double> quaternionFromRotationVector3d(const BVVector3<double>& rotationVector);

// The unit quaternion of the shortest rotation that turns direction a onto direction b (any
// non-zero lengths). Opposite directions give a half turn about an axis perpendicular to a; a
// zero-length input gives the identity.
BVVector4<float> quaternionFromTwoVectors(const BVVector3<float>& a, const BVVector3<float>& b);

// Unit quaternion from a rotation matrix (trace method, from the largest diagonal element when the
// trace is not positive) and the rotation matrix of a unit quaternion (not normalised first).
BVVector4<float> quaternionFromRotationMatrix3f(const BVMatrix3<float>& rotation);
BVVector4<double> quaternionFromRotationMatrix3d(const BVMatrix3<double>& rotation);
BVMatrix3<float> rotationMatrixFromQuaternion3f(const BVVector4<float>& quaternion);
BVMatrix3<double> rotationMatrixFromQuaternion3d(const BVVector4<double>& quaternion);
