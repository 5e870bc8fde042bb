#pragma once

// The library start-up's installation of this layer's post-tracking filters into the tracker
// wrapper's default factory record, the one tracker configurations pass.

#include "tracking/inertial/WrapperFilterFactory.h"

namespace bv {

// Sets the three makers of the process-wide default record (called once at library start-up): the
// visual-inertial filter is an ImuFusionFilter (a non-zero mode estimates the camera-to-IMU
// extrinsics online, the 24-value state), the inertial smoother a RelativePoseFusionFilter and the
// floor finder the floor height estimator's.
void installFusionFilters();

} // namespace bv
