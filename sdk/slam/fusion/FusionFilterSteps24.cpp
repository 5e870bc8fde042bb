// The fusion filter's steps for the 24-value state (estimated camera-to-IMU extrinsics).

#include "slam/fusion/FusionFilterStepsBody.h"

namespace bv {

template struct FusionFilterSteps<kFusionStateSizeWithExtrinsics>;
// The filter core of this size, shared with every file that includes FusionModels.h.
template class UnscentedKalmanFilter<kFusionStateSizeWithExtrinsics, kFusionNoiseSize>;
template bool FusionFilter24::update<6>(const FusionFilter24::MeasurementVector<6>&,
                                        const FusionFilter24::MeasurementMatrix<6>&,
                                        const FusionFilter24::MeasurementModel<6>&, FusionFilter24::FixUp);
template bool FusionFilter24::update<7>(const FusionFilter24::MeasurementVector<7>&,
                                        const FusionFilter24::MeasurementMatrix<7>&,
                                        const FusionFilter24::MeasurementModel<7>&, FusionFilter24::FixUp);
template bool FusionFilter24::update<10>(const FusionFilter24::MeasurementVector<10>&,
                                         const FusionFilter24::MeasurementMatrix<10>&,
                                         const FusionFilter24::MeasurementModel<10>&, FusionFilter24::FixUp);

} // namespace bv
