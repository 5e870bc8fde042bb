/*
 * NaN is the mark for an unset value: the tests look for it, and a new estimate block starts
 * filled with it.
 */
#include "slam/records/FrameParts.h"

#include <cmath>

namespace bv {

bool hasNaN3d(const double v[3]) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

namespace slam {

bool ImuBiases::isValid() const
{
    return !std::isnan(gyroBias[0]) && !std::isnan(accelBias[0]) && !std::isnan(gravity[0]);
}

EstimateBlock::EstimateBlock()
{
    blockA.fill(kNaN);
    blockB.fill(kNaN);
    blockC.fill(kNaN);
}

} // namespace slam
} // namespace bv
