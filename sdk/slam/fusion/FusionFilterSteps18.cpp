// The fusion filter's steps for the 18-value state (fixed camera-to-IMU extrinsics).

#include "slam/fusion/FusionFilterStepsBody.h"

namespace bv {

template struct FusionFilterSteps<kFusionStateSize>;

} // namespace bv
