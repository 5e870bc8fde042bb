#include "slam/records/ImuPreintegration.h"

#include "slam/records/InertialState.h"

namespace bv {
namespace slam {

ImuPreintegration::ImuPreintegration() { deltaRotation.fill(kNaN); }

void ImuPreintegration::assign(const ImuPreintegration& other)
{
    if (this != &other)
        *this = other;
}

int preintegrateImu(double start, double end, const IMUData& samples, const InertialState& state,
                    const ImuBiases& biases, bool flag, ImuPreintegration& out)
{
    (void)state;
    (void)flag;
    if (!samples.covers(start, end)) {
        out.valid = 0;
        return 1;
    }
    out.startTime = start;
    out.endTime = end;
    out.samples = samples;
    out.biases = biases;
    out.valid = 1;
    return 0;
}

} // namespace slam
} // namespace bv
