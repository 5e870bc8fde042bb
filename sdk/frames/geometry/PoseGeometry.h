#pragma once

// Small geometric routines over poses shared by trackers, keyframe selection and relocalisation:
// blending two poses, moving a pose part of the way to another, measuring how far two poses are
// apart, building an orientation from a viewing direction, and estimating how much of a camera's
// view survives a motion. Values only; nothing allocates or reports errors.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

// The pose a fraction t of the way from a (t = 0) to b (t = 1): spherical rotation blend along
// the shorter arc, linear translation.
Pose3f interpolatePoses(const Pose3f& a, const Pose3f& b, float t);
// a moved by the fraction t of the relative motion b·a⁻¹ (shorter rotation direction).
Pose3f interpolatePoseExponential(const Pose3f& a, const Pose3f& b, float t);
// p moved by the fraction t of the relative rotation q·p⁻¹.
BVMatrix3<float> interpolateRotationExponential(const BVMatrix3<float>& p,
                                                const BVMatrix3<float>& q, float t);

struct PoseDifference {
    float squaredDistance; // metres² in the poses' unit
    float cosAngle;        // cosine of the rotation angle between them, at most 1
};
// |ta − tb|² and the cosine of the angle of Ra·Rbᵀ.
PoseDifference poseDifference(const Pose3f& a, const Pose3f& b);
// The squared translation and the angle cosine of a·b⁻¹.
PoseDifference relativePoseDifference(const Pose3f& a, const Pose3f& b);

// Replaces the pose's rotation by one whose second column is direction (taken as it is) and whose
// third column is perpendicular to it and to up. When forced, or when direction and up are nearly
// parallel (|d·u| > 0.95), the first column is taken perpendicular to d in the horizontal plane
// instead; a direction along z then takes the x axis.
void rotationFromDirectionAndUp(Pose3f& pose, const BVVector3<float>& direction, bool force,
                                const BVVector3<float>& up);
// The same with up = (r.y, −r.x, 0) / |(r.x, r.y)|.
void rotationFromDirectionAndHorizontal(Pose3f& pose, const BVVector3<float>& direction,
                                        bool force, const BVVector3<float>& reference);
// p + (R·v) × w with R the pose's rotation.
BVVector3<float> addLeverArmVelocity(const Pose3f& pose, const BVVector3<float>& v,
                                     const BVVector3<float>& p, const BVVector3<float>& w);
// The angle between two vectors in radians (0 for equal directions, π for opposite ones).
double angleBetweenVectors(const BVVector3<double>& a, const BVVector3<double>& b);
// The fraction of a grid of sample pixels (step width/32, at least one pixel) that stays inside
// the image after back-projecting them at depth (NaN: a pure rotation at depth 1) and moving them
// by the pose (inverted first when its tz is positive).
float visibleFractionAfterMotion(const KV::Intrinsics& intrinsics, const Pose3f& pose,
                                 float depth);

// The rigid 3x4 transform of a 4x4 matrix: its upper three rows (rotation block column by
// column, then the translation); the bottom row is dropped without a check.
Pose3f toAffine3x4(const KV::Matrix4& matrix);
