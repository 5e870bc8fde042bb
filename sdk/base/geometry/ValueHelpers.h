#pragma once

#include "base/geometry/BVVector.h"

#include <string>

// A·B of two column-major 3x3 double matrices.
BVMatrix3<double> multiplyMatrix3d(const BVMatrix3<double>& a, const BVMatrix3<double>& b);
BVMatrix3<float> multiplyMatrix3f(const BVMatrix3<float>& a, const BVMatrix3<float>& b);

// Bracketed text forms of small vectors for log lines, numbers in a text stream's default format
// (six significant digits, shortest notation): "[ 1 2 3 4 5 6 ]" for six values, "[1 2 3 ]" for
// three.
std::string formatVector6d(const double values[6]);
std::string formatVector3f(const BVVector3<float>& v);
std::string formatVector3d(const BVVector3<double>& v);
