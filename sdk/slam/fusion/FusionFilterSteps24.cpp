// The fusion filter's steps for the 24-value state (estimated camera-to-IMU extrinsics).

#include "slam/fusion/FusionFilterStepsBody.h"

namespace bv {

template struct FusionFilterSteps<kFusionStateSizeWithExtrinsics>;

} // namespace bv
