#pragma once

#include "base/geometry/BVVector.h"

// A·B of two column-major 3x3 float matrices.
BVMatrix3<float> multiplyMatrix3f(const BVMatrix3<float>& a, const BVMatrix3<float>& b);
