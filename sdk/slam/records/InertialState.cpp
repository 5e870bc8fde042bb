#include "slam/records/InertialState.h"

namespace bv {
namespace slam {

namespace {
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
} // namespace

InertialInitResult::InertialInitResult()
{
    estimates.fill(kUnset);
    statistics.fill(kUnset);
    frameTable.max_load_factor(kMaxLoadFactor);
    frameTable.rehash(kInitialBuckets);
}

InertialState::InertialState()
{
    parameterBlockA.fill(kUnset);
    parameterBlockB.fill(kUnset);
    gyroBiasPrior.fill(kUnset);
    accelBiasPrior.fill(kUnset);
}

} // namespace slam
} // namespace bv
