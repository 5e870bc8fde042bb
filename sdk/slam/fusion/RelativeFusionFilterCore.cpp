// The relative-pose fusion filter's unscented steps (RelativeFusionModels.h), compiled once.

#include "slam/fusion/RelativeFusionModels.h"

namespace bv {

template class UnscentedKalmanFilter<kRelativeStateSize, kRelativeNoiseSize>;
template bool RelativeFusionCore::update<kRelativeMeasurementSize>(
    const RelativeFusionCore::MeasurementVector<kRelativeMeasurementSize>&,
    const RelativeFusionCore::MeasurementMatrix<kRelativeMeasurementSize>&,
    const RelativeFusionCore::MeasurementModel<kRelativeMeasurementSize>&, RelativeFusionCore::FixUp);

} // namespace bv
