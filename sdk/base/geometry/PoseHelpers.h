#pragma once

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"

// Projects a drifted 3x3 matrix (column-major) onto the nearest rotation, in place. With
// M = U·S·Vᵀ (singular values decreasing) the result is U·Vᵀ; when det(U·Vᵀ) is −1 the column of U
// of the smallest singular value is flipped first, which gives the proper rotation nearest to M.
// A matrix holding a NaN or an infinity becomes all NaN.
void orthonormalizeRotation3f(BVMatrix3<float>& matrix);
void orthonormalizeRotation3d(BVMatrix3<double>& matrix);
// The same for nine values inside a larger record (the rotation block of a pose, for instance);
// they are copied out, processed and copied back, so no alignment is needed.
void orthonormalizeRotation3fInPlace(float* nineValues);
void orthonormalizeRotation3dInPlace(double* nineValues);

// The pose that maps world points into the frame of a viewer at eye looking at target: its z axis
// points at the target, its x axis along F × up and its y axis along F × (F × up), so with up =
// (0, 1, 0) and a view along +z the frame's x is the world's −x and its y the world's −y. The
// rotation's rows are those three axes and the translation is −R·eye. When eye equals target or
// the view is parallel to up the pose is unset (all NaN).
Pose3f lookAtPose(const BVVector3<float>& eye, const BVVector3<float>& target,
                  const BVVector3<float>& up);

// The 4x4 matrix of a twist (ωx, ωy, ωz, tx, ty, tz): rows (0, −ωz, ωy, tx), (ωz, 0, −ωx, ty),
// (−ωy, ωx, 0, tz), (0, 0, 0, 0). Written into out, which is also returned.
BVMatrix4<float>& twistHat4f(const float twist[6], BVMatrix4<float>& out);
BVMatrix4<double>& twistHat4d(const double twist[6], BVMatrix4<double>& out);
