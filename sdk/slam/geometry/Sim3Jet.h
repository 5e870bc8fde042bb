#pragma once

// The similarity over the automatic-differentiation scalar of the window's similarity edges (two
// blocks of seven, ceres::Jet<double, 14>), compiled once in Sim3.cpp: a file that includes this
// header uses that copy instead of compiling its own.

#include "slam/geometry/Sim3.h"

#include <ceres/jet.h>

namespace bv {

extern template struct Sim3<ceres::Jet<double, 14>>;

} // namespace bv
