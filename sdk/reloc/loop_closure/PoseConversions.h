#pragma once

// Conversions between the graph's float poses and the optimiser's double transforms.

#include "base/geometry/BVVector.h"

// Makes w non-negative (negating all four values) and the length 1 (when it is above 0).
void normalizeQuaternionPositiveW(BVVector4<double>& quaternion);

// A rotation (doubles, column-major) and a translation as a unit quaternion (x, y, z, w) with
// w >= 0 and the translation.
struct QuaternionPose {
    BVVector4<double> rotation;
    BVVector3<double> translation;
};
QuaternionPose poseFromRotationAndTranslation(const BVMatrix3<double>& rotation,
                                              const BVVector3<double>& translation);
