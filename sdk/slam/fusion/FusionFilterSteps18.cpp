// The fusion filter's steps for the 18-value state (fixed camera-to-IMU extrinsics).

#include "slam/fusion/FusionFilterStepsBody.h"

namespace bv {

template struct FusionFilterSteps<kFusionStateSize>;
// The filter core of this size, shared with every file that includes FusionModels.h.
template class UnscentedKalmanFilter<kFusionStateSize, kFusionNoiseSize>;
template bool FusionFilter18::update<6>(const FusionFilter18::MeasurementVector<6>&,
                                        const FusionFilter18::MeasurementMatrix<6>&,
                                        const FusionFilter18::MeasurementModel<6>&, FusionFilter18::FixUp);
template bool FusionFilter18::update<7>(const FusionFilter18::MeasurementVector<7>&,
                                        const FusionFilter18::MeasurementMatrix<7>&,
                                        const FusionFilter18::MeasurementModel<7>&, FusionFilter18::FixUp);
template bool FusionFilter18::update<10>(const FusionFilter18::MeasurementVector<10>&,
                                         const FusionFilter18::MeasurementMatrix<10>&,
                                         const FusionFilter18::MeasurementModel<10>&, FusionFilter18::FixUp);

} // namespace bv
