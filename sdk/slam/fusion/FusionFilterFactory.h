#pragma once

// The post-tracking filters of this layer as the tracker wrapper's factory record, and the
// library start-up's installation of that record as the default that tracker configurations pass.

#include "tracking/inertial/WrapperFilterFactory.h"

namespace bv {

// Sets the record's three makers: the visual-inertial filter is an ImuFusionFilter (a non-zero
// mode estimates the camera-to-IMU extrinsics online, the 24-value state), the inertial smoother a
// RelativePoseFusionFilter and the floor finder the floor height estimator's.
void addFusionFilters(WrapperFilterFactory& factory);
// A record with the three makers of addFusionFilters.
WrapperFilterFactory fusionFilterFactory();
// Adds the fusion filters to the process-wide default record (called once at library start-up).
void installFusionFilters();

} // namespace bv
